#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The JSON form shared by the coin-count maps: an object whose member names
// are keys in plain decimal and whose values are unsigned counts.
class CountJson
{
public:
    CountJson() = delete;

    // Checks every member before anything is returned: a name that is not
    // plain decimal within maxKey, or a value that is not an unsigned
    // integer, writes one error line and gives false. Not an object: false
    // without a line.
    static bool read(const nlohmann::json& j, uint64_t maxKey, std::vector<std::pair<uint64_t, uint64_t>>& entries);

    // A non-negative integer JSON number (however the library holds it).
    static bool readCount(const nlohmann::json& j, uint64_t& count);
};
