/*
 * Converts between the QoS enum and MQTT's numeric levels 0 to 2, and names each message content;
 * an unknown value falls back to level 0, AtMostOnce or "message".
 */
#include "mqtt/Message.h"

namespace MQTT
{

int toLevel(QoS qos)
{
    switch (qos) {
    case QoS::AtLeastOnce: return 1;
    case QoS::ExactlyOnce: return 2;
    default: return 0;
    }
}

// A level outside 1 and 2, such as 3 or -1, becomes AtMostOnce rather than failing.
QoS fromLevel(int level)
{
    switch (level) {
    case 1: return QoS::AtLeastOnce;
    case 2: return QoS::ExactlyOnce;
    default: return QoS::AtMostOnce;
    }
}

Retained fromRetainFlag(bool retained)
{
    return retained ? Retained::Yes : Retained::No;
}

const char* contentName(Content content)
{
    switch (content) {
    case Content::Reply: return "reply";
    case Content::Event: return "event";
    case Content::Node: return "node";
    case Content::Completion: return "completion";
    default: return "message";
    }
}

} // namespace MQTT
