#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace MQTT
{

// A payload as it may be written to the log: a JSON document with every
// member named "password" (at any depth) that is not null or an empty text,
// whatever its type, replaced by the
// password mask; a payload that cannot be read (not JSON, or beyond the
// payload bounds) and that may hold a password, even a spelled-out one,
// only as its length; any other payload unchanged. Callers cut what they
// log (String::excerpt).
std::string maskPasswords(const std::string& payload);

// Replaces every member named "password", at any depth, that is not null or
// an empty text (an array or object included) by the password mask; true when it replaced one. Walks without recursion.
bool maskPasswordsIn(nlohmann::json& document);

// Compact text without blanks, non-ASCII characters as they are; invalid
// UTF-8 is replaced instead of throwing, so that this is safe on error paths.
std::string compactJson(const nlohmann::json& value);

} // namespace MQTT
