/*
 * Helpers for tests that wait on a live client. SignalRecorder and TopicRecorder connect a lambda
 * to a signal, and that lambda records each emission in a State kept behind a shared_ptr. The
 * lambda holds its own copy of that pointer, and each record wakes every waiter. settingsFor
 * starts from the client's current config, so only the URL and client id change.
 */
#include "support/ClientSupport.h"

bool SignalRecorder::waitFor(std::size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // The predicate checks the total recorded, so emissions from before the call count too.
    // Returns false if the count is not reached in time.
    return state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                   [&] { return state->stamps.size() >= count; });
}

std::size_t SignalRecorder::count() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->stamps.size();
}

std::vector<SignalRecorder::Clock::time_point> SignalRecorder::times() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->stamps;
}

void SignalRecorder::State::record()
{
    std::lock_guard<std::mutex> lock(mutex);
    stamps.push_back(Clock::now());
    changed.notify_all();
}

TopicRecorder::TopicRecorder(Signal<std::string>& signal)
    : signal(signal)
    , state(std::make_shared<State>())
{
    // Captures the shared state rather than this, so the lambda never reaches back into the
    // recorder itself.
    id = signal.connect([s = state](std::string topic) {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->seen.emplace_back(topic, std::chrono::steady_clock::now());
        s->changed.notify_all();
    });
}

TopicRecorder::~TopicRecorder()
{
    // Disconnects by the id from the constructor, so the signal stops calling into this recorder.
    signal.disconnect(id);
}

bool TopicRecorder::waitFor(const std::string& topic, std::size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(state->mutex);
    // Counts matching entries over the whole history on every wake-up; other topics in between do
    // not matter.
    return state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t n = 0;
        for (const auto& entry : state->seen)
            n += entry.first == topic ? 1 : 0;
        return n >= count;
    });
}

std::vector<TopicRecorder::Entry> TopicRecorder::entries() const
{
    std::lock_guard<std::mutex> lock(state->mutex);
    return state->seen;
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
