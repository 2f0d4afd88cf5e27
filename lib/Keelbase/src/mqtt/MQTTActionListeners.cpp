/*
 * Turns the transport's completion callbacks for connect, disconnect, subscribe, unsubscribe and
 * publish requests into calls on MQTTClientListener. Each call goes through the report method of
 * the MQTTConnection that the listener belongs to. Topics are read from the request's token.
 * firstTopic yields the first topic or an empty string. allTopics yields every topic, or a single
 * empty one, so a token without topics still produces exactly one report. A successful subscribe
 * packet is split into one report per filter using the broker's reason codes. A failed publish
 * recovers its topic from the delivery token's message, and its caller's tag from the user context
 * through MQTTClient::tagOf.
 */
#include "mqtt/MQTTActionListeners.h"

#include <mqtt/delivery_token.h>
#include <mqtt/exception.h>

#include <string>
#include <vector>

#include "Log.h"
#include "mqtt/MQTTClient.h"
#include "mqtt/MQTTClientListener.h"
#include "mqtt/MQTTConnection.h"

namespace
{
// The lowest code of a SUBACK that refuses a filter.
const int RefusedFilter = 0x80;

// Returns an empty string when the token has no topic list or an empty one. When there are several
// topics, only the first is returned.
std::string firstTopic(const mqtt::token& token)
{
    const auto topics = token.get_topics();
    if (!topics || topics->empty())
        return std::string();
    return (*topics)[0];
}

// Copies the token's topics in order. With none, the result holds one empty string, so callers
// report once rather than not at all; a token without topics gives {""} and a single
// onSubscribeFailed("").
std::vector<std::string> allTopics(const mqtt::token& token)
{
    std::vector<std::string> result;
    if (const auto topics = token.get_topics()) {
        for (std::size_t i = 0; i < topics->size(); ++i)
            result.push_back((*topics)[i]);
    }
    if (result.empty())
        result.emplace_back();
    return result;
}
} // namespace

void MQTTConnectListener::on_failure(const mqtt::token& token)
{
    // reasonText maps the token's return code to text, and codes outside its table become "Unknown
    // reason".
    const std::string reason = MQTTClient::reasonText(token.get_return_code());
    connection.report([&](MQTTClientListener& listener) { listener.onConnectFailed(reason); });
}

void MQTTConnectListener::on_success(const mqtt::token&)
{
    // The connected callback announces the connection.
}

void MQTTDisconnectListener::on_failure(const mqtt::token&)
{
    // Only logged: no listener is told of a failed disconnect.
    Log::error("[MQTTClient] Disconnect failed.");
}

void MQTTDisconnectListener::on_success(const mqtt::token&)
{
    connection.report([](MQTTClientListener& listener) { listener.onDisconnected(); });
}

void MQTTSubscribeListener::on_failure(const mqtt::token& token)
{
    // Reports one onSubscribeFailed per topic, so each filter of a failed multi-filter packet is
    // reported.
    for (const std::string& topic : allTopics(token))
        connection.report([&](MQTTClientListener& listener) { listener.onSubscribeFailed(topic); });
}

// A packet of several filters succeeds as a whole; the broker's answer holds
// one code per filter, and one of 0x80 or above refuses that filter.
void MQTTSubscribeListener::on_success(const mqtt::token& token)
{
    const std::vector<std::string> topics = allTopics(token);
    std::vector<int> codes;
    // Reason codes are read only for packets of two or more filters. For a single filter, codes
    // stays empty and the loop below reports onSubscribed.
    if (topics.size() > 1) {
        try {
            const mqtt::subscribe_response response = token.get_subscribe_response();
            for (const auto code : response.get_reason_codes())
                codes.push_back(static_cast<int>(code));
        } catch (const std::exception&) {
            // If reading the response throws, the partial list is discarded, so every filter
            // counts as subscribed instead of some being judged on an incomplete list.
            codes.clear();
        }
    }
    for (std::size_t i = 0; i < topics.size(); ++i) {
        const std::string& topic = topics[i];
        // A topic with no code at its index, because the list is shorter than the topics, is
        // reported as subscribed. For example, topics {a, b} with codes {0x01, 0x80} give
        // onSubscribed(a) and onSubscribeFailed(b).
        if (i < codes.size() && codes[i] >= RefusedFilter)
            connection.report([&](MQTTClientListener& listener) { listener.onSubscribeFailed(topic); });
        else
            connection.report([&](MQTTClientListener& listener) { listener.onSubscribed(topic); });
    }
}

void MQTTUnSubscribeListener::on_failure(const mqtt::token& token)
{
    // Only the first topic is reported, so a request carrying several topics gets a single report.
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
    // The topic stays empty unless the token is a delivery token that still holds its message.
    if (const auto* delivery = dynamic_cast<const mqtt::delivery_token*>(&token)) {
        if (const auto message = delivery->get_message())
            topic = message->get_topic();
    }
    // The tag is the integer the caller gave MQTTClient::publish, carried through the token's user
    // context.
    const int tag = MQTTClient::tagOf(token.get_user_context());
    const std::string reason = mqtt::exception::error_str(token.get_return_code());
    connection.report([&](MQTTClientListener& listener) { listener.onMessageSendFailed(id, topic, tag, reason); });
}

void MQTTPublishListener::on_success(const mqtt::token& token)
{
    const int id = token.get_message_id();
    // Success reports only the message id, with no topic or tag.
    connection.report([&](MQTTClientListener& listener) { listener.onMessageSent(id); });
}
