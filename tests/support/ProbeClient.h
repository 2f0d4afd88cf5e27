#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

// A plain Paho client that tests use to talk to the client under test and
// to watch what it publishes: every message received is recorded with its
// topic, payload, QoS, retain flag and arrival time.
class ProbeClient : public virtual mqtt::callback
{
public:
    struct Received
    {
        std::string topic;
        std::string payload;
        int qos = 0;
        bool retained = false;
        std::chrono::steady_clock::time_point at;
    };

    ProbeClient(const std::string& url, const std::string& clientId = "probe");
    ~ProbeClient() override;

    bool connect(const std::string& username = std::string(), const std::string& password = std::string());
    bool subscribe(const std::string& filter, int qos = 2);
    bool publish(const std::string& topic, const std::string& payload, int qos = 0, bool retained = false);
    // Hands a QoS 0 message over without waiting for it to go out: many in a
    // row make a burst.
    bool send(const std::string& topic, const std::string& payload);

    // The first recorded message on the topic that no earlier wait took.
    std::optional<Received> waitFor(const std::string& topic, int timeoutMs = 5000);
    // The same for the first message whose topic begins with the prefix.
    std::optional<Received> waitForPrefix(const std::string& prefix, int timeoutMs = 5000);
    // True when count messages on the topic were recorded in time.
    bool waitForCount(const std::string& topic, std::size_t count, int timeoutMs = 5000);
    // The same for all topics that begin with the prefix.
    bool waitForPrefixCount(const std::string& prefix, std::size_t count, int timeoutMs = 5000);
    std::vector<Received> messages() const;
    std::vector<Received> messagesOn(const std::string& topic) const;

    void message_arrived(mqtt::const_message_ptr message) override;

private:
    std::optional<Received> waitUntil(const std::function<bool(const std::string&)>& matches, int timeoutMs);

    mqtt::async_client client;
    mutable std::mutex mutex;
    std::condition_variable arrived;
    std::vector<Received> received;
    std::vector<bool> taken;
};
