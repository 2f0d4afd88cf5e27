#pragma once

#include <cstddef>
#include <string>

// What the transport reports to its owner. Called on the MQTT library's
// threads (and on the transport's own attempt threads; a publication the
// library refuses at once is reported on the publishing thread); an
// implementation must return quickly, since the library runs the callbacks
// of every client of the process on a few shared threads.
class MQTTClientListener
{
public:
    virtual ~MQTTClientListener() = default;

    virtual void onConnected() = 0;
    virtual void onDisconnected() = 0;
    virtual void onSubscribed(const std::string& topic) = 0;
    virtual void onUnsubscribed(const std::string& topic) = 0;
    virtual void onMessageSent(int messageId) = 0;
    virtual void onMessageDelivered(int messageId) = 0;
    // qos is the MQTT level as received.
    virtual void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) = 0;
    // A message whose payload is larger than MQTT::MaxPayloadBytes: only its
    // size is told, its bytes were never copied and are gone.
    virtual void onMessageTooLarge(const std::string& topic, std::size_t payloadBytes, int qos, bool retained) = 0;
    virtual void onConnectFailed(const std::string& reason) = 0;
    virtual void onSubscribeFailed(const std::string& topic) = 0;
    virtual void onUnsubscribeFailed(const std::string& topic) = 0;
    // tag is what the publisher handed to MQTTClient::publish; reason is the
    // library's error text.
    virtual void onMessageSendFailed(int messageId, const std::string& topic, int tag, const std::string& reason) = 0;
};
