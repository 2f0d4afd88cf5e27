#pragma once

#include <pthread.h>

#include <atomic>

#include "Semaphore.h"

// A POSIX thread running either a plain function or the virtual task().
//
// The destructor asks a thread that still runs to end (see terminated) and
// waits for it, so the thread never outlives the object. A derived class
// whose task() uses its own members must do the same in its own destructor,
// since those members are gone by the time this destructor runs. An object
// must not be destroyed from its own thread.
class Thread
{
public:
    using Function = void (*)(void*);

    explicit Thread(Function function = nullptr, void* data = nullptr);
    virtual ~Thread();

    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // The body used when no function was given; does nothing here.
    virtual void task(void* data);

    // Creates the thread; false when the body is still running or the
    // creation failed. A null stored data is replaced by the argument.
    bool run(void* data = nullptr);
    // False when called from the thread itself or when no thread is started.
    bool join();
    bool detach();
    bool running() const;
    bool yield();

    // Suspends the calling thread for ms milliseconds (nothing for ms <= 0).
    static void sleep(int ms);

    // Asks the body to end; the body polls terminated().
    bool terminate();
    // For the body: true when an end was asked for (ms = 0 only tests,
    // ms > 0 waits up to ms, ms < 0 waits without limit). A true result
    // consumes the request.
    bool terminated(int ms = 0);

private:
    static void* entry(void* self);

    Function function;
    void* data;
    // Set by run before the thread exists and cleared by the thread as the
    // last thing it does with this object.
    std::atomic<int> isRunning{0};
    std::atomic<bool> started{false};
    pthread_t handle{};
    Semaphore terminateRequest;
};
