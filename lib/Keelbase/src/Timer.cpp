#include "Timer.h"

#include <chrono>
#include <exception>
#include <system_error>

#include "Log.h"

namespace
{
// Runs one handler of the timer's thread. The status poll runs there, so an
// exception that escaped would end the whole service.
template <typename F>
void guarded(const char* what, F&& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        Log::error("Timer: %s failed: %s", what, e.what());
    } catch (...) {
        Log::error("Timer: %s failed with an unknown exception", what);
    }
}
} // namespace

Timer::Timer(Type type)
    : timerType(type)
    , wake("", 0, 1)
{
}

Timer::Timer(Type type, Callback callback, void* callbackData)
    : timerType(type)
    , wake("", 0, 1)
    , callback(callback)
    , callbackData(callbackData)
{
}

Timer::Timer(Type type, const std::function<void()>& onTimeout, const std::function<void()>& onStopped)
    : Timer(type)
{
    timeout.connect(onTimeout);
    stopped.connect(onStopped);
}

Timer::~Timer()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closing = true;
        if (isRunning) {
            isRunning = false;
            wake.Post(1);
        }
    }
    // The thread uses the semaphore and the signals until its very end.
    if (worker.joinable())
        worker.join();
}

double Timer::nowMillis()
{
    // Monotonic, so that stepping the system clock does not bend a countdown.
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

Signal<>& Timer::start(int ms)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (closing)
        return timeout;
    intervalMs = ms;
    remaining = ms;
    ++starts;

    if (isRunning || threadAlive) {
        // Either the countdown runs, or its thread was asked to stop and has
        // not ended yet: in both cases that thread carries on with the new
        // countdown, so there is never a second one.
        isRunning = true;
        startTime = nowMillis();
        wake.Post(1);
        return timeout;
    }

    // A thread that has ended is only left to be reaped; it no longer takes
    // the mutex, so joining here cannot block on us.
    if (worker.joinable())
        worker.join();

    isRunning = true;
    threadAlive = true;
    try {
        worker = std::thread(&Timer::threadMain, this);
    } catch (...) {
        isRunning = false;
        threadAlive = false;
        throw;
    }
    return timeout;
}

Signal<>& Timer::stop()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (isRunning) {
        isRunning = false;
        wake.Post(1);
    }
    return stopped;
}

bool Timer::running() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return isRunning;
}

int Timer::interval() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return intervalMs;
}

Timer::Type Timer::type() const
{
    return timerType;
}

void Timer::notify()
{
    timeout.emit();
    if (callback)
        callback(callbackData);
}

void Timer::fire()
{
    guarded("timeout slot", [this] { timeout.emit(); });
    if (callback)
        guarded("timeout callback", [this] { callback(callbackData); });
}

void Timer::announceStopped()
{
    guarded("stopped slot", [this] { stopped.emit(); });
}

void Timer::threadMain()
{
    std::unique_lock<std::mutex> lock(mutex);
    startTime = nowMillis();
    for (;;) {
        bool ending = false;
        if (isRunning) {
            const int wait = remaining;
            lock.unlock();
            wake.Wait(wait);
            lock.lock();
        }

        if (!isRunning) {
            ending = true;
        } else if (remaining < 0) {
            // No countdown: only a start or a stop wakes the thread usefully.
            continue;
        } else {
            const int left = static_cast<int>(remaining - (nowMillis() - startTime));
            if (left > 0) {
                // Woken early by a restart or a stale post.
                remaining = left;
                startTime = nowMillis();
                continue;
            }

            remaining = 0;
            const unsigned long startsBefore = starts;
            lock.unlock();
            fire();
            lock.lock();

            if (timerType == Periodic) {
                remaining = intervalMs;
                startTime = nowMillis();
                continue;
            }
            if (starts != startsBefore && isRunning) {
                // Started again from a slot or from another thread.
                startTime = nowMillis();
                continue;
            }
            isRunning = false;
            ending = true;
        }

        if (ending) {
            lock.unlock();
            announceStopped();
            lock.lock();
            if (isRunning) {
                // Started again while we were ending: carry on as the timer's
                // thread rather than leave the new start without one.
                startTime = nowMillis();
                continue;
            }
            threadAlive = false;
            return;
        }
    }
}
