#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

// Checks of what a request from outside names and counts, made before the
// engine is called: a request that fails one is answered 201 and changes
// nothing.
class RequestChecks
{
public:
    // What the file system takes: one name component, and a whole path.
    static constexpr std::size_t MaxNameComponent = 255;
    static constexpr std::size_t MaxPathLength = 4096;

    RequestChecks() = delete;

    // A local or board file name, or a firmware path: no control character
    // (below 0x20, or 0x7F), no component longer than MaxNameComponent
    // bytes and at most MaxPathLength bytes in all. Which directory it may
    // lead to is the engine's to check.
    static bool isAcceptableName(const std::string& name);

    // A JSON number without sign, fraction or exponent.
    static bool isUnsigned(const nlohmann::json& value);
    // isUnsigned and at most max; the value only then.
    static bool readUnsigned(const nlohmann::json& value, uint64_t max, uint64_t& out);
};
