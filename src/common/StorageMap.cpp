/*
 * Keeps coin counts per coin value and adds them up, stopping at the largest 64-bit count with an
 * error line instead of wrapping round. toJson and fromJson convert to and from the JSON object
 * form, and fromJson relies on CountJson::read to check every member first.
 */
#include "common/StorageMap.h"

#include <limits>
#include <string>
#include <vector>

#include "Log.h"
#include "common/CountJson.h"

uint64_t StorageMap::total() const
{
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    uint64_t sum = 0;
    for (const auto& entry : *this) {
        if (entry.second > most - sum) {
            Log::error("Coin count total overflows, taken as %llu", static_cast<unsigned long long>(most));
            return most;
        }
        sum += entry.second;
    }
    return sum;
}

StorageMap& StorageMap::operator+=(const StorageMap& other)
{
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    for (const auto& entry : other) {
        // operator[] creates a value this map lacks with count 0, so every value of other ends up
        // in this map.
        uint64_t& count = (*this)[entry.first];
        if (entry.second > most - count) {
            Log::error("Value %llu count sum overflows (%llu + %llu), taken as %llu",
                static_cast<unsigned long long>(entry.first), static_cast<unsigned long long>(count),
                static_cast<unsigned long long>(entry.second), static_cast<unsigned long long>(most));
            count = most;
        } else {
            count += entry.second;
        }
    }
    return *this;
}

StorageMap StorageMap::operator+(const StorageMap& other) const
{
    // Summing into a fresh map leaves both operands unchanged: {100:2} + {100:3, 50:1} gives
    // {100:5, 50:1}.
    StorageMap result;
    result += other;
    result += *this;
    return result;
}

nlohmann::json StorageMap::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    // nlohmann::json objects order member names as text by default, so "100" comes before "50" and
    // the largest-first order is not kept in the output.
    for (const auto& entry : *this) {
        j[std::to_string(entry.first)] = entry.second;
    }
    return j;
}

bool StorageMap::fromJson(const nlohmann::json& j)
{
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    if (!CountJson::read(j, std::numeric_limits<uint64_t>::max(), entries)) {
        return false;
    }
    for (const auto& entry : entries) {
        (*this)[entry.first] = entry.second;
    }
    return true;
}
