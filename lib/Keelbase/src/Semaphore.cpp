/*
 * Wraps an unnamed, process-private POSIX semaphore held by a unique_ptr whose deleter destroys it
 * and frees it. Each operation first checks that creation succeeded. Post() adds counts one
 * sem_post at a time, Wait() chooses between an unbounded wait, a single try and a monotonic-clock
 * deadline, and Try() never blocks.
 */
#include "Semaphore.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <ctime>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace
{
// ThreadSanitizer sees sem_post but not sem_clockwait; without this it would
// miss the ordering a bounded wait gives and report races that are not there.
inline void announceAcquired(sem_t* sem)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(sem);
#else
    (void)sem;
#endif
}
} // namespace

void Semaphore::Destroyer::operator()(sem_t* sem) const
{
    sem_destroy(sem);
    delete sem;
}

Semaphore::Semaphore(const std::string& name, unsigned initial, unsigned max)
    : name(name)
    , maxCount(max)
{
    // The 0 passed to sem_init shares the semaphore only among this process's threads. If sem_init
    // fails, the unique_ptr frees the memory and the handle stays empty.
    std::unique_ptr<sem_t> sem(new sem_t);
    if (sem_init(sem.get(), 0, std::min(initial, max)) == 0)
        handle.reset(sem.release());
}

Semaphore::~Semaphore() = default;

bool Semaphore::Post(unsigned count)
{
    if (!handle)
        return false;
    if (count == 0)
        count = 1;
    for (unsigned i = 0; i < count; ++i)
        if (sem_post(handle.get()) != 0)
            return false;
    return true;
}

bool Semaphore::Wait(int ms)
{
    if (!handle)
        return false;
    if (ms < 0)
        return sem_wait(handle.get()) == 0;
    if (ms == 0)
        return Try();

    timespec deadline{};
    if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0)
        return false;
    // The deadline is now plus ms, with whole seconds carried over. With tv_nsec 900000000 and ms
    // 250, nanos is 1150000000, so tv_sec gains 1 and tv_nsec becomes 150000000.
    int64_t nanos = static_cast<int64_t>(deadline.tv_nsec) + static_cast<int64_t>(ms) * 1000000;
    if (nanos >= 1000000000) {
        deadline.tv_sec += static_cast<time_t>(nanos / 1000000000);
        nanos %= 1000000000;
    }
    deadline.tv_nsec = static_cast<long>(nanos);

    for (;;) {
        if (sem_clockwait(handle.get(), CLOCK_MONOTONIC, &deadline) == 0) {
            announceAcquired(handle.get());
            return true;
        }
        // A signal restarts the wait toward the same absolute deadline, so the total wait does not
        // grow. A time-out or any other error returns false.
        if (errno != EINTR)
            return false;
    }
}

bool Semaphore::Try()
{
    if (!handle)
        return false;
    return sem_trywait(handle.get()) == 0;
}

unsigned Semaphore::GetMaxCount() const
{
    return maxCount;
}

std::string Semaphore::GetName() const
{
    return name;
}
