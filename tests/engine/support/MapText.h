#pragma once

#include <cstdint>
#include <sstream>
#include <string>

namespace EngineTest {

// Maps as "{k:v,...}", counts of 0 left out (a missing entry counts as 0).
template <typename Map>
std::string text(const Map& map)
{
    std::ostringstream out;
    out << '{';
    bool first = true;
    for (const auto& entry : map) {
        if (entry.second == 0) {
            continue;
        }
        out << (first ? "" : ",") << static_cast<uint64_t>(entry.first) << ':' << entry.second;
        first = false;
    }
    out << '}';
    return out.str();
}

}  // namespace EngineTest
