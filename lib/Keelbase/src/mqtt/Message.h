#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace MQTT
{

// The numbers are not MQTT's: Yes is 0.
enum class Retained : int32_t {
    Yes = 0,
    No = 1,
};

// The numbers are not the MQTT levels; see toLevel and fromLevel.
enum class QoS : int32_t {
    AtLeastOnce = 0,
    AtMostOnce = 1,
    ExactlyOnce = 2,
};

// MQTT level to publish with: AtLeastOnce 1, ExactlyOnce 2, anything else 0.
int toLevel(QoS qos);
// A received level: 1 AtLeastOnce, 2 ExactlyOnce, anything else AtMostOnce.
QoS fromLevel(int level);
Retained fromRetainFlag(bool retained);

// What a publication carries, as the warning of a failed one names it.
enum class Content : int32_t {
    Message = 0,
    Reply = 1,
    Event = 2,
    Node = 3,
    // The end of a long operation, under the id of the request that
    // started it: its failure is always logged.
    Completion = 4,
};

const char* contentName(Content content);

// One MQTT message; the topic is absolute, or relative to the client's topic
// root when it is published with the relative flag.
struct Message
{
    Message(const std::string& topic, const std::string& payload, Retained retained, QoS qos)
        : topic(topic)
        , payload(payload)
        , retained(retained)
        , qos(qos)
    {
    }

    std::string topic;
    std::string payload;
    Retained retained;
    QoS qos;
    // A received message whose payload was beyond MaxPayloadBytes: its size.
    // Its payload was never kept (empty here); it is refused, not handled.
    std::size_t tooLargeBytes = 0;
};

} // namespace MQTT
