#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "Timer.h"

namespace MQTT
{

// Calls made a while later on one timer thread of its own. The MQTT library
// runs the callbacks of every client of the process on a few shared
// threads, so a pause there would hold up every other client: the client's
// pauses (a new connection attempt, a repeated subscription) wait here.
class DelayedCalls
{
public:
    using Call = std::function<void()>;

    DelayedCalls();
    ~DelayedCalls();

    DelayedCalls(const DelayedCalls&) = delete;
    DelayedCalls& operator=(const DelayedCalls&) = delete;

    // Runs the call after ms milliseconds, in order of due time. A key that
    // is not empty replaces a pending call under the same key.
    void schedule(const std::string& key, int ms, const Call& call);
    void cancel(const std::string& key);
    void cancelAll();
    // Cancels everything, refuses further calls and waits for a call that
    // is running. Not from a call itself.
    void shutdown();

private:
    using Clock = std::chrono::steady_clock;
    struct Entry
    {
        std::string key;
        Call call;
    };

    void fire();
    // Caller holds the mutex.
    void arm();

    std::mutex mutex;
    // Held while calls run, so that shutdown can wait for them.
    std::mutex callMutex;
    std::multimap<Clock::time_point, Entry> due;
    bool closed = false;
    Timer timer;
};

} // namespace MQTT
