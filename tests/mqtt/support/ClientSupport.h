#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "Signal.h"
#include "mqtt/Client.h"

// Records each emission of a signal with its time, for waits with a time-out.
class SignalRecorder
{
public:
    using Clock = std::chrono::steady_clock;

    template <typename... Args>
    explicit SignalRecorder(Signal<Args...>& signal)
    {
        const int id = signal.connect([this](Args...) { record(); });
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
    void record();

    std::function<void()> detach;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Clock::time_point> stamps;
};

// Records the topics of a signal carrying one.
class TopicRecorder
{
public:
    explicit TopicRecorder(Signal<std::string>& signal);
    ~TopicRecorder();

    // True once the topic was recorded count times in all.
    bool waitFor(const std::string& topic, std::size_t count = 1, int timeoutMs = 10000);
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> entries() const;

private:
    Signal<std::string>& signal;
    int id;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> seen;
};

// Settings pointing at the broker, with a client id of their own.
MQTT::Config settingsFor(const MQTT::Client& client, const std::string& url, const std::string& clientId);

// Milliseconds between two instants.
long long millisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to);
