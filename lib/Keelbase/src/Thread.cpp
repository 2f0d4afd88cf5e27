#include "Thread.h"

#include <cxxabi.h>
#include <sched.h>

#include <cerrno>
#include <ctime>
#include <exception>

#include "Log.h"

Thread::Thread(Function function, void* data)
    : function(function)
    , data(data)
    , terminateRequest("", 0, 1)
{
}

Thread::~Thread()
{
    const bool self = pthread_equal(pthread_self(), handle) != 0;
    if (self)
        return; // cannot wait for ourselves; destroying from the body is not supported

    if (started.load()) {
        terminate();
        join();
    } else if (isRunning.load()) {
        // Detached but still running: it reads this object until it clears
        // its running flag, so wait for that.
        terminate();
        while (isRunning.load())
            sleep(1);
    }
}

void Thread::task(void*)
{
}

void* Thread::entry(void* arg)
{
    Thread* self = static_cast<Thread*>(arg);
    try {
        if (self->function)
            self->function(self->data);
        else
            self->task(self->data);
    } catch (abi::__forced_unwind&) {
        self->isRunning.store(0);
        throw;
    } catch (const std::exception& e) {
        Log::error("Thread: body failed: %s", e.what());
    } catch (...) {
        Log::error("Thread: body failed with an unknown exception");
    }
    // Last touch of the object: after this the owner may destroy it.
    self->isRunning.store(0);
    return nullptr;
}

bool Thread::run(void* arg)
{
    int idle = 0;
    if (!isRunning.compare_exchange_strong(idle, 1))
        return false;

    // A previous body has ended but was never joined: reap it before the
    // handle is reused, so no finished thread is leaked.
    if (started.load()) {
        pthread_join(handle, nullptr);
        started = false;
    }

    if (data == nullptr)
        data = arg;
    pthread_t created;
    if (pthread_create(&created, nullptr, &Thread::entry, this) != 0) {
        isRunning.store(0);
        return false;
    }
    handle = created;
    started = true;
    return true;
}

bool Thread::join()
{
    if (!started.load() || pthread_equal(pthread_self(), handle))
        return false;
    started = false;
    if (pthread_join(handle, nullptr) != 0) {
        started = true;
        return false;
    }
    return true;
}

bool Thread::detach()
{
    if (!started.load() || pthread_detach(handle) != 0)
        return false;
    started = false;
    return true;
}

bool Thread::running() const
{
    return isRunning.load() == 1;
}

bool Thread::yield()
{
    return sched_yield() == 0;
}

void Thread::sleep(int ms)
{
    if (ms <= 0)
        return;
    timespec left{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

bool Thread::terminate()
{
    return terminateRequest.Post(1);
}

bool Thread::terminated(int ms)
{
    if (ms == 0)
        return terminateRequest.Try();
    return terminateRequest.Wait(ms);
}
