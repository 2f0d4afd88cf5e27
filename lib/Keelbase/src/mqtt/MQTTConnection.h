#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "mqtt/MQTTActionListeners.h"

class MQTTClient;
class MQTTClientListener;

// One library connection object of the transport with the callbacks and
// request outcomes that belong to it. Once retired (replaced by a newer
// connection object, or the transport closing) its reports are dropped; it
// may be destroyed only when no report of it runs any more, and never on
// one of its own callbacks, since the library cannot destroy a client from
// inside that client's callback.
//
// The C++ client copies every payload into a message object before anyone
// can look at its size, so this object takes the C library's callbacks
// itself, once, at construction, and the C++ client's callbacks are never
// set. The C++ client stays inside: nothing outside can set its callbacks
// and so bring the copy back.
class MQTTConnection
{
public:
    // MQTT 3.1.1, asked for at every connection. Without it the library
    // falls back to MQTT 3.1 when an attempt fails (a broker that hangs).
    static constexpr int ProtocolVersion = MQTTVERSION_3_1_1;

    // Takes the library's callbacks. Throws mqtt::exception when the library
    // refuses the URL or client id.
    MQTTConnection(MQTTClient& transport, const std::string& url, const std::string& clientId,
                   mqtt::iclient_persistence* persistence);
    ~MQTTConnection();

    MQTTConnection(const MQTTConnection&) = delete;
    MQTTConnection& operator=(const MQTTConnection&) = delete;

    // The library's requests; each outcome reaches this object's listeners.
    // They throw what the library throws.
    mqtt::token_ptr connect(mqtt::connect_options options);
    mqtt::token_ptr disconnect(int timeoutMs);
    mqtt::token_ptr subscribe(const std::vector<std::string>& topics, int qos);
    mqtt::token_ptr unsubscribe(const std::string& topic);
    mqtt::delivery_token_ptr publish(const mqtt::const_message_ptr& message, void* context);
    bool isConnected() const;

    void retire();
    // Retired and no report running: safe to destroy off its callbacks.
    bool idle() const;
    void waitIdle();

    // Hands one report to the transport's listener unless retired. Nothing
    // thrown by the listener leaves: this runs on the library's threads.
    void report(const std::function<void(MQTTClientListener&)>& call);

private:
    // The C library's callbacks, with this object as their context.
    static void connectedCallback(void* context, char* cause);
    static void connectionLostCallback(void* context, char* cause);
    static int messageArrivedCallback(void* context, char* topicName, int topicLength, MQTTAsync_message* message);
    static void deliveryCompleteCallback(void* context, MQTTAsync_token token);

    void takeCallbacks();
    void connected(const std::string& cause);
    void connectionLost(const std::string& cause);
    void arrived(const char* topicName, int topicLength, const MQTTAsync_message& message);
    void delivered(int messageId);

    bool enter();
    void leave();

    MQTTClient& transport;
    mutable std::mutex mutex;
    std::condition_variable idleCondition;
    int active = 0;
    bool retired = false;
    const uint16_t brokerPort;
    MQTTConnectListener connectListener;
    MQTTDisconnectListener disconnectListener;
    MQTTSubscribeListener subscribeListener;
    MQTTUnSubscribeListener unsubscribeListener;
    MQTTPublishListener publishListener;
    std::unique_ptr<mqtt::async_client> library;
};
