#pragma once

#include <functional>
#include <mutex>
#include <thread>

#include "Semaphore.h"
#include "Signal.h"

// A countdown on a thread of its own. Every expiry emits `timeout` and then
// calls the plain callback, both on the timer's thread; when the thread ends
// it emits `stopped`. The next period of a periodic timer starts once the
// slots have returned, so a slow slot never overlaps itself.
//
// An exception escaping a slot or the callback is logged as an error and the
// timer keeps running: whatever runs on this thread must not end the process.
//
// The timer must not be destroyed from its own thread (from a slot of its
// signals or from its callback).
class Timer
{
public:
    enum Type : int {
        SingleShot = 0,
        Periodic = 1,
    };

    using Callback = void (*)(void*);

    Signal<> timeout;
    Signal<> stopped;

    explicit Timer(Type type);
    Timer(Type type, Callback callback, void* callbackData);
    Timer(Type type, const std::function<void()>& onTimeout,
          const std::function<void()>& onStopped = [] {});
    ~Timer();

    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // Starts the countdown with ms, or restarts it from now with ms when the
    // timer is running. A negative interval waits without firing until the
    // next start or stop. Throws std::system_error when the thread cannot be
    // created; the timer then stays stopped and can be started again.
    Signal<>& start(int ms);
    // Asks the thread to end; it emits `stopped` and ends. Does not wait, so
    // it may be called from the timer's own slots.
    Signal<>& stop();

    bool running() const;
    int interval() const;
    Type type() const;

    // Emits `timeout` and calls the callback on the calling thread; the
    // countdown is not touched. Exceptions reach the caller.
    void notify();

private:
    void threadMain();
    void fire();
    void announceStopped();
    static double nowMillis();

    mutable std::mutex mutex;
    int intervalMs = 0;
    int remaining = 0;
    bool isRunning = false;
    double startTime = 0;
    const Type timerType;
    Semaphore wake;
    Callback callback = nullptr;
    void* callbackData = nullptr;

    // Bumped by every start, so a single shot knows it was started again
    // from its own slot, also with an interval of 0.
    unsigned long starts = 0;
    // The countdown thread exists and has not yet decided to end; while set,
    // a start lets that thread carry on instead of creating another.
    bool threadAlive = false;
    // Set by the destructor: a slot that starts the timer again while it is
    // being destroyed must not keep its thread alive.
    bool closing = false;
    std::thread worker;
};
