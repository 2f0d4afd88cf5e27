#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace MQTT
{

// A payload as it may be written to the log: a JSON document with every
// non-empty text member named "password" (at any depth) replaced by the
// password mask; any other payload unchanged.
std::string maskPasswords(const std::string& payload);

// Compact text without blanks, non-ASCII characters as they are; invalid
// UTF-8 is replaced instead of throwing, so that this is safe on error paths.
std::string compactJson(const nlohmann::json& value);

} // namespace MQTT
