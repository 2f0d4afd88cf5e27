#pragma once

#include <map>
#include <mutex>
#include <string>

#include <mqtt/iclient_persistence.h>

// In-flight messages of the MQTT library, kept in memory only. Shared by
// every connection object of one transport and called on the library's
// threads, hence the lock.
class MQTTMemoryPersistence : public virtual mqtt::iclient_persistence
{
public:
    ~MQTTMemoryPersistence() override = default;

    void open(const mqtt::string& clientId, const mqtt::string& serverURI) override;
    void close() override;
    void clear() override;
    bool contains_key(const mqtt::string& key) override;
    mqtt::string_collection keys() const override;
    void put(const mqtt::string& key, const std::vector<mqtt::string_view>& bufs) override;
    // A missing key raises mqtt::persistence_exception with the library's
    // persistence error code.
    mqtt::string get(const mqtt::string& key) const override;
    void remove(const mqtt::string& key) override;

private:
    mutable std::mutex mutex;
    std::map<std::string, std::string> entries;
};
