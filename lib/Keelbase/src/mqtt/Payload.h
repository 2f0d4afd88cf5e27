#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "JsonReader.h"

namespace MQTT
{

// Every JSON payload that arrives over MQTT is read within these bounds; no
// request of the service needs more than a few kilobytes or a few levels.
constexpr std::size_t MaxPayloadBytes = 256 * 1024;
constexpr int MaxPayloadDepth = 64;
constexpr JsonReader::Limits PayloadLimits{MaxPayloadBytes, MaxPayloadDepth};

// The one reader of received payloads: the document, or a discarded value
// when the payload is no JSON text (the empty text included) or exceeds the
// bounds. A payload refused by the bounds is logged with its size only.
nlohmann::json readPayload(const std::string& payload);

} // namespace MQTT
