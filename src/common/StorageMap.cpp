#include "common/StorageMap.h"

#include <limits>
#include <string>
#include <vector>

#include "common/CountJson.h"

uint64_t StorageMap::total() const
{
    uint64_t sum = 0;
    for (const auto& entry : *this) {
        sum += entry.second;
    }
    return sum;
}

StorageMap& StorageMap::operator+=(const StorageMap& other)
{
    for (const auto& entry : other) {
        (*this)[entry.first] += entry.second;
    }
    return *this;
}

StorageMap StorageMap::operator+(const StorageMap& other) const
{
    StorageMap result;
    result += other;
    result += *this;
    return result;
}

nlohmann::json StorageMap::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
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
