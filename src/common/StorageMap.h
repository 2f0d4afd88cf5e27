#pragma once

#include <cstdint>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

// Coins counted per coin value (physical escrow, coin box, lost store), in
// the smallest currency unit; iteration visits the largest value first.
class StorageMap : public std::map<uint64_t, uint64_t, std::greater<uint64_t>>
{
public:
    using Base = std::map<uint64_t, uint64_t, std::greater<uint64_t>>;
    using Base::Base;

    StorageMap() = default;

    // Sums stop at the largest count with an error line rather than wrap
    // round, as PositionMap::total does.
    uint64_t total() const;

    StorageMap& operator+=(const StorageMap& other);
    StorageMap operator+(const StorageMap& other) const;

    // {"<coin value>": count, ...}
    nlohmann::json toJson() const;

    // Merges the JSON form into this map under the rules of PositionMap,
    // with coin values up to the full unsigned 64-bit range.
    bool fromJson(const nlohmann::json& j);
};
