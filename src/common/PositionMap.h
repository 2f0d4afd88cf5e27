#pragma once

#include <cstdint>
#include <map>
#include <utility>

#include <nlohmann/json.hpp>

#include "coinboard/Peripheral.h"

// Coins counted per peripheral position (carousels, hoppers, the virtual
// escrow per carousel), iterated in ascending position. A position present
// with count 0 is an entry like any other.
class PositionMap : public std::map<CoinBoard::Peripheral::Position, uint64_t>
{
public:
    using Base = std::map<CoinBoard::Peripheral::Position, uint64_t>;
    using Base::Base;

    PositionMap() = default;
    PositionMap(const std::pair<CoinBoard::Peripheral::Position, uint64_t>& entry);

    // Sum of all counts. A sum beyond 64 bits (only a corrupt count can
    // reach it) gives the largest count and an error line, never a small
    // number that wrapped round.
    uint64_t total() const;

    // Per-position difference of the positions this map holds; equal counts
    // are left out. A count below the other's gives 0 and an error line:
    // a difference never wraps round.
    PositionMap operator-(const PositionMap& other) const;

    // {"<position>": count, ...}
    nlohmann::json toJson() const;

    // Merges the JSON form into this map. Member names must be plain
    // decimal positions (0 to 255) and counts unsigned integers; on the
    // first bad member an error line is written and the map is unchanged.
    bool fromJson(const nlohmann::json& j);
};
