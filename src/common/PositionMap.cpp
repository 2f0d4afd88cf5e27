/*
 * Keeps coin counts per peripheral position and does their arithmetic and JSON exchange without
 * letting a count wrap round: total and the difference write an error line and clamp instead.
 * fromJson hands the checking of every member to CountJson::read before this map is touched, and
 * toJson writes the form fromJson reads.
 */
#include "common/PositionMap.h"

#include <limits>
#include <string>
#include <vector>

#include "Log.h"
#include "common/CountJson.h"
#include "common/Decimal.h"

PositionMap::PositionMap(const std::pair<CoinBoard::Peripheral::Position, uint64_t>& entry)
{
    emplace(entry.first, entry.second);
}

uint64_t PositionMap::total() const
{
    // Comparing against most - sum before adding tests for overflow without ever overflowing; a
    // sum of 10 and a count of most - 5 return most at once.
    constexpr uint64_t most = std::numeric_limits<uint64_t>::max();
    uint64_t sum = 0;
    for (const auto& entry : *this) {
        if (entry.second > most - sum) {
            Log::error("Position count total overflows, taken as %llu", static_cast<unsigned long long>(most));
            return most;
        }
        sum += entry.second;
    }
    return sum;
}

PositionMap PositionMap::operator-(const PositionMap& other) const
{
    PositionMap result;
    // Only this map's positions are visited, so a position held only by other is left out: {1:5,
    // 2:3} minus {1:5, 2:4, 3:7} gives {2:0}.
    for (const auto& entry : *this) {
        const auto found = other.find(entry.first);
        const uint64_t theirs = (found == other.end()) ? 0 : found->second;
        if (entry.second == theirs) {
            continue;
        }
        if (entry.second < theirs) {
            Log::error("Position %d count difference is negative (%llu - %llu), taken as 0",
                static_cast<int>(entry.first), static_cast<unsigned long long>(entry.second),
                static_cast<unsigned long long>(theirs));
            result[entry.first] = 0;
        } else {
            result[entry.first] = entry.second - theirs;
        }
    }
    return result;
}

nlohmann::json PositionMap::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    for (const auto& entry : *this) {
        // The cast to unsigned makes the member name the decimal digits of the position number.
        j[std::to_string(static_cast<unsigned>(entry.first))] = entry.second;
    }
    return j;
}

bool PositionMap::fromJson(const nlohmann::json& j)
{
    std::vector<std::pair<uint64_t, uint64_t>> entries;
    if (!CountJson::read(j, 0xFF, entries)) {
        return false;
    }
    // A position already held is overwritten and positions absent from the JSON keep their counts.
    for (const auto& entry : entries) {
        (*this)[static_cast<CoinBoard::Peripheral::Position>(entry.first)] = entry.second;
    }
    return true;
}
