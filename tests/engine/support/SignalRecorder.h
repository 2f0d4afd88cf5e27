/*
 * Each recorder connects a slot to the signal in its constructor and disconnects it by the stored
 * id in its destructor, so the signal must outlive the recorder. The slot appends decayed copies
 * of the emission's arguments under the mutex and wakes every waiter. count, calls and waitCount
 * all read that same list.
 */
#pragma once

// Records every emission of one signal with its arguments, so that a test can
// wait for emissions with a time-out and look at them afterwards.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <tuple>
#include <type_traits>
#include <vector>

#include "Signal.h"

namespace EngineTest {

template <typename... Args>
class SignalRecorder {
public:
    using Call = std::tuple<std::decay_t<Args>...>;

    explicit SignalRecorder(const Signal<Args...>& signal)
        : signal(signal)
    {
        id = signal.connect([this](Args... args) {
            std::lock_guard<std::mutex> lock(mutex);
            recorded.emplace_back(args...);
            changed.notify_all();
        });
    }

    ~SignalRecorder() { signal.disconnect(id); }

    SignalRecorder(const SignalRecorder&) = delete;
    SignalRecorder& operator=(const SignalRecorder&) = delete;

    size_t count() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded.size();
    }

    // Returns true once at least n calls have been recorded in total, including those recorded
    // before this call, or false when timeoutMs passes first; clear() brings the total back to
    // zero.
    bool waitCount(size_t n, int timeoutMs = 5000) const
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return recorded.size() >= n; });
    }

    std::vector<Call> calls() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return recorded;
    }

    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        recorded.clear();
    }

private:
    const Signal<Args...>& signal;
    int id = 0;
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    std::vector<Call> recorded;
};

}  // namespace EngineTest
