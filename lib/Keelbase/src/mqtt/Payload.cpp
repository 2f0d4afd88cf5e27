/*
 * Parses a received MQTT payload into JSON through the shared bounded reader, and logs a warning
 * when the size or depth bounds refuse it.
 */
#include "mqtt/Payload.h"

#include "Log.h"

namespace MQTT
{

nlohmann::json readPayload(const std::string& payload)
{
    nlohmann::json document;
    const JsonReader::Outcome outcome = JsonReader::read(payload, PayloadLimits, document);
    // Text that is not JSON is returned as the reader left it, without a log line; only the two
    // bound refusals are logged.
    if (outcome == JsonReader::Outcome::TooLarge)
        Log::warning("[MQTT] Payload refused: %zu bytes, more than %zu", payload.size(), MaxPayloadBytes);
    else if (outcome == JsonReader::Outcome::TooDeep)
        Log::warning("[MQTT] Payload refused: nested deeper than %d levels (%zu bytes)", MaxPayloadDepth,
                     payload.size());
    return document;
}

} // namespace MQTT
