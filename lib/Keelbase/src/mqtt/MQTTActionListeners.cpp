#include "mqtt/MQTTActionListeners.h"

#include <mqtt/delivery_token.h>
#include <mqtt/exception.h>

#include "Log.h"
#include "mqtt/MQTTClient.h"
#include "mqtt/MQTTClientListener.h"
#include "mqtt/MQTTConnection.h"

namespace
{
std::string firstTopic(const mqtt::token& token)
{
    const auto topics = token.get_topics();
    if (!topics || topics->empty())
        return std::string();
    return (*topics)[0];
}
} // namespace

void MQTTConnectListener::on_failure(const mqtt::token& token)
{
    const std::string reason = MQTTClient::reasonText(token.get_return_code());
    connection.report([&](MQTTClientListener& listener) { listener.onConnectFailed(reason); });
}

void MQTTConnectListener::on_success(const mqtt::token&)
{
    // The connected callback announces the connection.
}

void MQTTDisconnectListener::on_failure(const mqtt::token&)
{
    Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTDisconnectListener::on_success(const mqtt::token&)
{
    connection.report([](MQTTClientListener& listener) { listener.onDisconnected(); });
}

void MQTTSubscribeListener::on_failure(const mqtt::token& token)
{
    const std::string topic = firstTopic(token);
    connection.report([&](MQTTClientListener& listener) { listener.onSubscribeFailed(topic); });
}

void MQTTSubscribeListener::on_success(const mqtt::token& token)
{
    const std::string topic = firstTopic(token);
    connection.report([&](MQTTClientListener& listener) { listener.onSubscribed(topic); });
}

void MQTTUnSubscribeListener::on_failure(const mqtt::token& token)
{
    const std::string topic = firstTopic(token);
    connection.report([&](MQTTClientListener& listener) { listener.onUnsubscribeFailed(topic); });
}

void MQTTUnSubscribeListener::on_success(const mqtt::token& token)
{
    const std::string topic = firstTopic(token);
    connection.report([&](MQTTClientListener& listener) { listener.onUnsubscribed(topic); });
}

void MQTTPublishListener::on_failure(const mqtt::token& token)
{
    const int id = token.get_message_id();
    std::string topic;
    if (const auto* delivery = dynamic_cast<const mqtt::delivery_token*>(&token)) {
        if (const auto message = delivery->get_message())
            topic = message->get_topic();
    }
    const int tag = MQTTClient::tagOf(token.get_user_context());
    const std::string reason = mqtt::exception::error_str(token.get_return_code());
    connection.report([&](MQTTClientListener& listener) { listener.onMessageSendFailed(id, topic, tag, reason); });
}

void MQTTPublishListener::on_success(const mqtt::token& token)
{
    const int id = token.get_message_id();
    connection.report([&](MQTTClientListener& listener) { listener.onMessageSent(id); });
}
