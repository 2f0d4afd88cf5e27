#pragma once

#include <semaphore.h>

#include <memory>
#include <string>

// Counting semaphore private to this process, with waits bounded in
// milliseconds. Bounded waits run on the monotonic clock, so stepping the
// system clock neither shortens nor lengthens them.
class Semaphore
{
public:
    // The count starts at min(initial, max). A failed creation leaves the
    // semaphore without a handle: every operation then returns false.
    Semaphore(const std::string& name, unsigned initial, unsigned max);
    ~Semaphore();

    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Adds count (0 counts as 1). max is nominal and never caps the count.
    bool Post(unsigned count = 1);
    // Takes one count: ms < 0 waits without limit, 0 only tries, ms > 0 waits
    // at most ms milliseconds. True when a count was taken.
    bool Wait(int ms = -1);
    bool Try();

    unsigned GetMaxCount() const;
    std::string GetName() const;

private:
    struct Destroyer
    {
        void operator()(sem_t* sem) const;
    };

    std::string name;
    std::unique_ptr<sem_t, Destroyer> handle;
    unsigned maxCount;
};
