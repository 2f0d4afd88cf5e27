#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Signal.h"
#include "mqtt/Client.h"

// Records each emission of a signal with its time, for waits with a time-out.
// The state lives on the heap: ThreadSanitizer would take a later mutex at
// the same stack address for this one.
class SignalRecorder
{
public:
    using Clock = std::chrono::steady_clock;

    template <typename... Args>
    explicit SignalRecorder(Signal<Args...>& signal)
        : state(std::make_shared<State>())
    {
        const int id = signal.connect([s = state](Args...) { s->record(); });
        detach = [&signal, id] { signal.disconnect(id); };
    }
    ~SignalRecorder() { detach(); }

    SignalRecorder(const SignalRecorder&) = delete;
    SignalRecorder& operator=(const SignalRecorder&) = delete;

    // True once count emissions in all were recorded.
    bool waitFor(std::size_t count, int timeoutMs = 10000);
    std::size_t count() const;
    std::vector<Clock::time_point> times() const;

private:
    struct State
    {
        void record();
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Clock::time_point> stamps;
    };

    std::shared_ptr<State> state;
    std::function<void()> detach;
};

// Records the topics of a signal carrying one.
class TopicRecorder
{
public:
    using Entry = std::pair<std::string, std::chrono::steady_clock::time_point>;

    explicit TopicRecorder(Signal<std::string>& signal);
    ~TopicRecorder();

    TopicRecorder(const TopicRecorder&) = delete;
    TopicRecorder& operator=(const TopicRecorder&) = delete;

    // True once the topic was recorded count times in all.
    bool waitFor(const std::string& topic, std::size_t count = 1, int timeoutMs = 10000);
    std::vector<Entry> entries() const;

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<Entry> seen;
    };

    Signal<std::string>& signal;
    std::shared_ptr<State> state;
    int id;
};

// Settings pointing at the broker, with a client id of their own.
MQTT::Config settingsFor(const MQTT::Client& client, const std::string& url, const std::string& clientId);

// Milliseconds between two instants.
long long millisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);

// Sanitizer builds run several times slower; bounds on delays widen there.
constexpr int slowdown()
{
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    return 5;
#else
    return 1;
#endif
}
