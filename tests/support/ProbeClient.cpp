/*
 * An MQTT test client over the mqtt library's asynchronous client. connect, subscribe and publish
 * each block on the operation's token for a bounded time and turn a thrown exception into false.
 * The client registers itself as the callback, so message_arrived appends every incoming message
 * with its arrival time to received. A parallel taken vector marks the messages waitUntil has
 * already handed out. The wait methods all sleep on arrived under mutex, and each arrival wakes
 * them.
 */
#include "support/ProbeClient.h"

namespace
{
// A burst of requests goes out whole instead of being refused once a
// hundred wait in the library's queue.
mqtt::create_options burstOptions()
{
    mqtt::create_options options;
    options.set_max_buffered_messages(10000);
    return options;
}
} // namespace

ProbeClient::ProbeClient(const std::string& url, const std::string& clientId)
    : client(url, clientId, burstOptions())
{
    // Set before any subscription, so no message that arrives afterwards goes unrecorded.
    client.set_callback(*this);
}

ProbeClient::~ProbeClient()
{
    // A destructor must not throw, so any failure of the disconnect is swallowed, and it waits 2 s
    // at most.
    try {
        if (client.is_connected())
            client.disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const std::exception&) {
        // The broker may be gone already.
    }
}

bool ProbeClient::connect(const std::string& username, const std::string& password)
{
    mqtt::connect_options options;
    // A clean session starts with no subscriptions or queued messages left from an earlier session
    // with the same client id.
    options.set_clean_session(true);
    options.set_connect_timeout(5);
    if (!username.empty()) {
        options.set_user_name(username);
        options.set_password(password);
    }
    try {
        // The token wait is 6 s, one second longer than the library's own 5 s connect time-out.
        return client.connect(options)->wait_for(std::chrono::seconds(6));
    } catch (const std::exception&) {
        return false;
    }
}

bool ProbeClient::subscribe(const std::string& filter, int qos)
{
    try {
        return client.subscribe(filter, qos)->wait_for(std::chrono::seconds(15));
    } catch (const std::exception&) {
        return false;
    }
}

bool ProbeClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    try {
        return client.publish(topic, payload.data(), payload.size(), qos, retained)->wait_for(std::chrono::seconds(15));
    } catch (const std::exception&) {
        return false;
    }
}

bool ProbeClient::send(const std::string& topic, const std::string& payload)
{
    try {
        // The token is dropped, so true only means the library took the message into its queue,
        // which holds up to 10000 messages per burstOptions.
        client.publish(topic, payload.data(), payload.size(), 0, false);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void ProbeClient::message_arrived(mqtt::const_message_ptr message)
{
    Received entry;
    entry.topic = message->get_topic();
    entry.payload = message->get_payload_str();
    entry.qos = message->get_qos();
    entry.retained = message->is_retained();
    entry.at = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(mutex);
    received.push_back(entry);
    // Growing taken together with received keeps their indexes matched.
    taken.push_back(false);
    arrived.notify_all();
}

std::optional<ProbeClient::Received> ProbeClient::waitFor(const std::string& topic, int timeoutMs)
{
    return waitUntil([&](const std::string& candidate) { return candidate == topic; }, timeoutMs);
}

std::optional<ProbeClient::Received> ProbeClient::waitForPrefix(const std::string& prefix, int timeoutMs)
{
    return waitUntil([&](const std::string& candidate) { return candidate.compare(0, prefix.size(), prefix) == 0; },
                     timeoutMs);
}

std::optional<ProbeClient::Received> ProbeClient::waitUntil(const std::function<bool(const std::string&)>& matches,
                                                            int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    std::optional<Received> result;
    // The earliest untaken match wins and is marked inside the predicate. For example, with two
    // messages on "a", the first waitFor("a") gets the first, the second gets the second, and a
    // third times out with an empty optional.
    arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (std::size_t i = 0; i < received.size(); ++i) {
            if (!taken[i] && matches(received[i].topic)) {
                taken[i] = true;
                result = received[i];
                return true;
            }
        }
        return false;
    });
    return result;
}

bool ProbeClient::waitForCount(const std::string& topic, std::size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // Counts every message on the topic, taken or not, rescanning the whole list on each wake.
    return arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        std::size_t seen = 0;
        for (const auto& entry : received)
            seen += entry.topic == topic ? 1 : 0;
        return seen >= count;
    });
}

bool ProbeClient::waitForPrefixCount(const std::string& prefix, std::size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(mutex);
    // scanned and seen outlive each predicate call, so a wake only examines messages new since the
    // last one. After three arrivals and then two more, only indexes 3 and 4 are checked.
    std::size_t scanned = 0;
    std::size_t seen = 0;
    return arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (; scanned < received.size(); ++scanned)
            seen += received[scanned].topic.compare(0, prefix.size(), prefix) == 0 ? 1 : 0;
        return seen >= count;
    });
}

std::vector<ProbeClient::Received> ProbeClient::messages() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a copy that includes messages already taken by waitFor.
    return received;
}

std::vector<ProbeClient::Received> ProbeClient::messagesOn(const std::string& topic) const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Received> result;
    for (const auto& entry : received) {
        if (entry.topic == topic)
            result.push_back(entry);
    }
    return result;
}
