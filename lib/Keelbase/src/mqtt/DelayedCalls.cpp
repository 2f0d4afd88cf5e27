/*
 * Runs callbacks after a delay on a single-shot timer. Pending calls sit in a multimap ordered by
 * due time, and arm sets the timer for the earliest. When the timer fires, fire takes every call
 * now due off the map under mutex, runs them without it, then arms again. callMutex is held across
 * the run so shutdown can wait for it, and closed stops schedule and fire once shut down.
 */
#include "mqtt/DelayedCalls.h"

#include <exception>
#include <vector>

#include "Log.h"

namespace MQTT
{

DelayedCalls::DelayedCalls()
    : timer(Timer::SingleShot, [this] { fire(); })
{
}

DelayedCalls::~DelayedCalls()
{
    shutdown();
}

void DelayedCalls::schedule(const std::string& key, int ms, const Call& call)
{
    std::lock_guard<std::mutex> lock(mutex);
    // After shutdown a call is dropped without notice.
    if (closed)
        return;
    if (!key.empty()) {
        for (auto it = due.begin(); it != due.end();) {
            if (it->second.key == key)
                it = due.erase(it);
            else
                ++it;
        }
    }
    // Calls due at the same time run in the order they were scheduled, since emplace puts them
    // after equal keys. A negative ms makes the call due at once.
    due.emplace(Clock::now() + std::chrono::milliseconds(ms), Entry{key, call});
    arm();
}

void DelayedCalls::cancel(const std::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    // An empty key removes every call scheduled without a key.
    for (auto it = due.begin(); it != due.end();) {
        if (it->second.key == key)
            it = due.erase(it);
        else
            ++it;
    }
}

void DelayedCalls::cancelAll()
{
    std::lock_guard<std::mutex> lock(mutex);
    due.clear();
}

void DelayedCalls::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        due.clear();
    }
    timer.stop();
    // A call already taken off the list finishes before this returns.
    std::lock_guard<std::mutex> running(callMutex);
}

void DelayedCalls::arm()
{
    if (due.empty())
        return;
    // Rounding up keeps the timer from firing before the earliest due time, and a time already
    // past starts it at 0. If start throws, the calls stay in the map until a later schedule or
    // fire arms the timer.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due.begin()->first - Clock::now());
    try {
        timer.start(wait.count() > 0 ? static_cast<int>(wait.count()) : 0);
    } catch (const std::exception& e) {
        Log::error("DelayedCalls: timer could not start: %s", e.what());
    }
}

void DelayedCalls::fire()
{
    std::lock_guard<std::mutex> running(callMutex);
    std::vector<Call> ready;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return;
        const auto now = Clock::now();
        while (!due.empty() && due.begin()->first <= now) {
            ready.push_back(std::move(due.begin()->second.call));
            due.erase(due.begin());
        }
    }
    // The calls run outside mutex, so a call may schedule or cancel without deadlock. A call taken
    // off the map still runs even if it is cancelled meanwhile, and one that throws does not stop
    // the rest.
    for (const auto& call : ready) {
        try {
            call();
        } catch (const std::exception& e) {
            Log::error("DelayedCalls: a call failed: %s", e.what());
        }
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (!closed)
        arm();
}

} // namespace MQTT
