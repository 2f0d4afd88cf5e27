#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
class MQTTConnection : public virtual mqtt::callback
{
public:
    // Takes the library's callbacks. Throws mqtt::exception when the library
    // refuses the URL or client id.
    MQTTConnection(MQTTClient& transport, const std::string& url, const std::string& clientId,
                   mqtt::iclient_persistence* persistence);
    ~MQTTConnection() override;

    MQTTConnection(const MQTTConnection&) = delete;
    MQTTConnection& operator=(const MQTTConnection&) = delete;

    mqtt::async_client& client() { return *library; }

    void retire();
    // Retired and no report running: safe to destroy off its callbacks.
    bool idle() const;
    void waitIdle();

    // Hands one report to the transport's listener unless retired. Nothing
    // thrown by the listener leaves: this runs on the library's threads.
    void report(const std::function<void(MQTTClientListener&)>& call);

    void connected(const mqtt::string& cause) override;
    void connection_lost(const mqtt::string& cause) override;
    void delivery_complete(mqtt::delivery_token_ptr token) override;

    MQTTConnectListener connectListener;
    MQTTDisconnectListener disconnectListener;
    MQTTSubscribeListener subscribeListener;
    MQTTUnSubscribeListener unsubscribeListener;
    MQTTPublishListener publishListener;

private:
    // The C library's message callback, in place of the C++ wrapper's, which
    // copies every payload into a message object before anyone can look at
    // its size.
    static int messageArrived(void* context, char* topicName, int topicLength, MQTTAsync_message* message);
    void arrived(const char* topicName, int topicLength, const MQTTAsync_message& message);

    bool enter();
    void leave();

    MQTTClient& transport;
    mutable std::mutex mutex;
    std::condition_variable idleCondition;
    int active = 0;
    bool retired = false;
    const uint16_t brokerPort;
    std::unique_ptr<mqtt::async_client> library;
};
