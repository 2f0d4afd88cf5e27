#include "support/ClientSupport.h"

bool SignalRecorder::waitFor(std::size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return stamps.size() >= count; });
}

std::size_t SignalRecorder::count() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stamps.size();
}

std::vector<SignalRecorder::Clock::time_point> SignalRecorder::times() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return stamps;
}

void SignalRecorder::record()
{
    std::lock_guard<std::mutex> lock(mutex);
    stamps.push_back(Clock::now());
    changed.notify_all();
}

TopicRecorder::TopicRecorder(Signal<std::string>& signal)
    : signal(signal)
{
    id = signal.connect([this](std::string topic) {
        std::lock_guard<std::mutex> lock(mutex);
        seen.emplace_back(topic, std::chrono::steady_clock::now());
        changed.notify_all();
    });
}

TopicRecorder::~TopicRecorder()
{
    signal.disconnect(id);
}

bool TopicRecorder::waitFor(const std::string& topic, std::size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t n = 0;
        for (const auto& entry : seen)
            n += entry.first == topic ? 1 : 0;
        return n >= count;
    });
}

std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> TopicRecorder::entries() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return seen;
}

MQTT::Config settingsFor(const MQTT::Client& client, const std::string& url, const std::string& clientId)
{
    MQTT::Config config = client.getConfig();
    config.setUrl(url);
    config.setClientId(clientId);
    return config;
}

long long millisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}
