/*
 * Stores the library's persisted entries in one ordered map, each value being the buffers handed
 * to put joined end to end; every method that touches the map holds the one mutex, so the
 * library's threads may call them together.
 */
#include "mqtt/MQTTMemoryPersistence.h"

#include <mqtt/exception.h>

namespace
{
// The library's code for a persistence error.
const int PersistenceError = -2;
} // namespace

// No file or handle exists, so opening and closing do nothing and leave the map as it is.
void MQTTMemoryPersistence::open(const mqtt::string&, const mqtt::string&) {}

void MQTTMemoryPersistence::close() {}

void MQTTMemoryPersistence::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    entries.clear();
}

bool MQTTMemoryPersistence::contains_key(const mqtt::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    return entries.count(key) != 0;
}

mqtt::string_collection MQTTMemoryPersistence::keys() const
{
    std::lock_guard<std::mutex> lock(mutex);
    mqtt::string_collection result;
    for (const auto& entry : entries)
        result.push_back(entry.first);
    return result;
}

void MQTTMemoryPersistence::put(const mqtt::string& key, const std::vector<mqtt::string_view>& bufs)
{
    // The buffers are joined before the lock is taken, keeping the copy outside it; a key put
    // twice keeps only the later value, and buffers "ab" and "c" store "abc".
    std::string value;
    for (const auto& buf : bufs)
        value.append(buf.data(), buf.size());
    std::lock_guard<std::mutex> lock(mutex);
    entries[key] = std::move(value);
}

mqtt::string MQTTMemoryPersistence::get(const mqtt::string& key) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = entries.find(key);
    if (found == entries.end())
        throw mqtt::persistence_exception(PersistenceError, "MQTTMemoryPersistance::get(): Key not found.");
    return found->second;
}

void MQTTMemoryPersistence::remove(const mqtt::string& key)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (entries.erase(key) == 0)
        throw mqtt::persistence_exception(PersistenceError, "MQTTMemoryPersistance::remove(): Key not found.");
}
