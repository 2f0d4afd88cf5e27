// Topics, registration, dispatch of received messages and reply envelopes.
#include "mqtt/Client.h"

#include <exception>

#include "String.h"
#include "Utils.h"
#include "mqtt/PayloadMask.h"

namespace MQTT
{

namespace
{
// Every subscription made in this file uses QoS 0.
const int SubscriptionQoS = 0;
const char* const RequestPart = "/request/";
const char* const ResponsePart = "/response/";
const char* const ErrorTopic = "error";
const char* const UnknownTopic = "Unknown topic";

// An excerpt as logfmt quotes it: its double quotes escaped as well.
std::string quotesEscaped(const std::string& excerpt)
{
    // Only double quotes get a backslash, so a"b becomes a\"b.
    std::string out;
    out.reserve(excerpt.size() + 8);
    for (const char c : excerpt) {
        if (c == '"')
            out += '\\';
        out += c;
    }
    return out;
}

// Null, an empty object and an empty array all count as empty, so the reply envelopes leave such
// members out.
bool isEmptyJson(const nlohmann::json& value)
{
    return value.is_null() || (value.is_object() && value.empty()) || (value.is_array() && value.empty());
}

// The request grammar below one root: ROOT/NAME/request/ID or
// ROOT/NAME/request/ISSUER/ID.
Client::RpcData parseRequest(const std::string& base, const std::string& topic)
{
    // Returns an empty RpcData when the topic does not fit the grammar. With base "r",
    // "r/set/request/42" gives name "set" and id "42", and "r/set/request/me/42" also gives issuer
    // "me". A topic not below "r/", or with nothing after "/request/", gives nothing.
    Client::RpcData data;
    std::size_t start = 0;
    if (!base.empty()) {
        if (topic.compare(0, base.size(), base) != 0 || topic.size() <= base.size() || topic[base.size()] != '/')
            return data;
        start = base.size() + 1;
    }
    // The search starts at the slash after the base, so a "/request/" right there (an empty name)
    // is found and rejected by the next test.
    const std::size_t request = topic.find(RequestPart, start > 0 ? start - 1 : 0);
    if (request == std::string::npos || request < start)
        return data;
    const std::string name = topic.substr(start, request - start);
    const std::string rest = topic.substr(request + std::string(RequestPart).size());
    // Only the first slash splits off the issuer, so "me/4/2" gives issuer "me" and id "4/2".
    const std::size_t slash = rest.find('/');
    if (slash == std::string::npos) {
        if (rest.empty())
            return data;
        data.name = name;
        data.id = rest;
        return data;
    }
    const std::string issuer = rest.substr(0, slash);
    const std::string id = rest.substr(slash + 1);
    if (issuer.empty() || id.empty())
        return data;
    data.name = name;
    data.issuer = issuer;
    data.id = id;
    return data;
}

// A handler's reply; a standard exception it throws is answered as failed.
std::string answer(const Client::RpcHandler& handler, const Client::RpcData& data, const std::string& payload)
{
    try {
        // With no handler the reply is an empty string. A std::exception becomes a failed envelope
        // whose error holds its what() text as "description".
        return handler ? handler(data.name, payload, data.id) : std::string();
    } catch (const std::exception& e) {
        return Client::makeRpcFailed({{"description", std::string(e.what())}});
    }
}
} // namespace

bool Client::publish(const Message& message, bool relative, Content content)
{
    return publishUnder(root(), message, relative, content);
}

// When relative is true, the base and the topic are joined with Utils::combinePath. Returns false
// without sending when the joined topic is invalid, and true once the message is handed to the
// transport.
bool Client::publishUnder(const std::string& base, const Message& message, bool relative, Content content)
{
    const std::string topic = relative ? Utils::combinePath(base, message.topic) : message.topic;
    // The broker drops the connection of a client that publishes on a topic
    // it cannot take: such a message is not sent at all.
    if (!Config::isTopicName(topic)) {
        log(Log::Error, "Not published: '%s' (%zu bytes) is no topic a broker takes", String::excerpt(topic).c_str(),
            topic.size());
        return false;
    }
    // The content kind reaches the transport as an int.
    transport.publish(topic, message.payload, toLevel(message.qos), message.retained == Retained::Yes,
                      static_cast<int>(content));
    logPublished(Log::Info, message);
    return true;
}

// The handler is recorded first, and when the client is not running only the record is made. The
// two subscriptions cover ROOT/NAME/request/ID and ROOT/NAME/request/ISSUER/ID. If the first
// subscription fails, the second is not tried.
bool Client::subscribeRpc(const std::string& name, const RpcHandler& handler, Handling handling)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        rpcHandlers.emplace(name, Registered<RpcHandler>{handler, handling});
    }
    if (!running)
        return true;
    const std::string prefix = Utils::combinePath(root(), name);
    const std::string one = Utils::combinePath(prefix, "request/+");
    const std::string two = Utils::combinePath(prefix, "request/+/+");
    if (logSwitch(&Config::getLogSubscriptions)) {
        log(Log::Debug, "Subscribing to rpc '%s'...", two.c_str());
        log(Log::Debug, "Subscribing to rpc '%s'...", one.c_str());
    }
    bool answer = transport.subscribe(one, SubscriptionQoS);
    if (answer)
        answer = transport.subscribe(two, SubscriptionQoS);
    return answer;
}

// Returns false, and unsubscribes nothing, when no handler is registered under the name.
bool Client::unsubscribeRpc(const std::string& name)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (rpcHandlers.erase(name) == 0)
            return false;
    }
    if (!running)
        return true;
    const std::string prefix = Utils::combinePath(root(), name);
    bool answer = transport.unsubscribe(Utils::combinePath(prefix, "request/+"));
    if (answer)
        answer = transport.unsubscribe(Utils::combinePath(prefix, "request/+/+"));
    return answer;
}

// Returns a snapshot of the registered names taken under the mutex.
std::vector<std::string> Client::rpcNames() const
{
    std::vector<std::string> names;
    std::lock_guard<std::mutex> lock(mutex);
    names.reserve(rpcHandlers.size());
    for (const auto& entry : rpcHandlers)
        names.push_back(entry.first);
    return names;
}

// Internal command topics are relative to the root and subscribed as ROOT/TOPIC, while external
// ones are subscribed as given. The handler is recorded even when the client is not running.
bool Client::subscribeCommand(const std::string& topic, const CommandHandler& handler, bool internal,
                              Handling handling)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        (internal ? commands : externalCommands).emplace(topic, Registered<CommandHandler>{handler, handling});
    }
    if (!running)
        return true;
    const std::string subscription = internal ? Utils::combinePath(root(), topic) : topic;
    if (logSwitch(&Config::getLogSubscriptions))
        log(Log::Debug, "Subscribing to command '%s'...", subscription.c_str());
    return transport.subscribe(subscription, SubscriptionQoS);
}

bool Client::unsubscribeCommand(const std::string& topic, bool internal)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if ((internal ? commands : externalCommands).erase(topic) == 0)
            return false;
    }
    if (!running)
        return true;
    return transport.unsubscribe(internal ? Utils::combinePath(root(), topic) : topic);
}

Client::RpcData Client::parseRpcTopicRequest(const std::string& topic) const
{
    return parseRequest(root(), topic);
}

// Splits at the first "/response/", so "dev/x/response/12345" gives name "dev/x" and id "12345".
// Without that part, both fields stay empty and issuer is never set.
Client::RpcData Client::parseRpcTopicResponse(const std::string& topic) const
{
    RpcData data;
    const std::size_t response = topic.find(ResponsePart);
    if (response == std::string::npos)
        return data;
    data.name = topic.substr(0, response);
    data.id = topic.substr(response + std::string(ResponsePart).size());
    return data;
}

// Matches level by level: "+" stands for one level, and a level ending in "#" ends the match as a
// success. For example, "a/b/c" matches "a/+/c" and "a/#" but not "a/+".
bool Client::topicMatch(const std::string& topic, const std::string& filter)
{
    if (topic == filter)
        return true;
    // A filter with no wildcard can only match exactly, and that case was already checked above.
    if ((filter.empty() || filter.back() != '#') && filter.find('+') == std::string::npos)
        return false;

    const std::vector<std::string> topicLevels = String::tokenizeV(topic, "/");
    const std::vector<std::string> filterLevels = String::tokenizeV(filter, "/");
    std::size_t index = 0;
    for (const auto& level : filterLevels) {
        if (!level.empty() && level.back() == '#')
            return true;
        if (index >= topicLevels.size())
            return false;
        if ((level.empty() || level.back() != '+') && level != topicLevels[index])
            return false;
        ++index;
    }
    // The topic may not have more levels than the filter: "a/b/c" against "a/+" stops with index 2
    // of 3.
    return index == topicLevels.size();
}

// Removes the first occurrence of part, then collapses doubled slashes and drops a leading slash.
// For example, "x/dev/y" minus "dev" gives "x/y", and "dev/y" minus "dev" gives "y".
std::string Client::removeTopicPart(const std::string& topic, const std::string& part)
{
    if (topic.empty() || part.empty())
        return topic;
    const std::size_t found = topic.find(part);
    if (found == std::string::npos)
        return topic;
    std::string result = topic;
    result.erase(found, part.size());
    for (std::size_t doubled = result.find("//"); doubled != std::string::npos; doubled = result.find("//"))
        result.erase(doubled, 1);
    if (!result.empty() && result.front() == '/')
        result.erase(0, 1);
    return result;
}

// Builds {"completed":true}, adding "data" only when data is not empty.
std::string Client::makeRpcCompleted(const nlohmann::json& data)
{
    nlohmann::json envelope = {{"completed", true}};
    if (!isEmptyJson(data))
        envelope["data"] = data;
    return compactJson(envelope);
}

// Builds {"completed":false}, adding "error" and "data" each only when it is not empty.
std::string Client::makeRpcFailed(const nlohmann::json& error, const nlohmann::json& data)
{
    nlohmann::json envelope = {{"completed", false}};
    if (!isEmptyJson(error))
        envelope["error"] = error;
    if (!isEmptyJson(data))
        envelope["data"] = data;
    return compactJson(envelope);
}

// Logs a warning and returns a non-retained QoS 0 message on "error", relative to the base it is
// later published under. Its payload names the failing topic and the error.
Message Client::makeErrorMessage(const nlohmann::json& error, const std::string& topic) const
{
    const std::string errorText = String::excerpt(compactJson(error));
    log(Log::Warning, "Handling of topic '%s' failed: %s", String::excerpt(topic).c_str(), errorText.c_str());
    const nlohmann::json payload = {{"command", topic}, {"error", error}};
    return Message(ErrorTopic, compactJson(payload), Retained::No, QoS::AtMostOnce);
}

// Hands a message to the first handler that claims it. Waiting command responses come first; then,
// for non-retained messages only, internal commands, external commands, RPC requests and RPC
// responses. A message nobody claims gets an "Unknown topic" error. A retained message can still
// complete a waiting command or RPC.
void Client::dispatch(const Message& message)
{
    // The root is read once, so an error raised by a handler is reported under the root the
    // message came in on.
    const std::string base = root();
    try {
        if (handleReceivedCommandResponse(message))
            return;
        if (message.retained == Retained::Yes) {
            // A request the broker kept is stale: it is neither run nor answered.
            if (handleReceivedRpcResponse(message))
                return;
            log(Log::Warning, "Ignoring retained message on topic '%s'.", String::excerpt(message.topic).c_str());
            return;
        }
        if (handleReceivedCommandInternal(message) || handleReceivedCommandExternal(message)
            || handleReceivedRpcRequest(message) || handleReceivedRpcResponse(message))
            return;
        publishUnder(base, makeErrorMessage(UnknownTopic, message.topic), true);
    } catch (const std::exception& e) {
        // Publishing the error report can itself throw; a std::exception from it is only logged.
        try {
            publishUnder(base, makeErrorMessage(nlohmann::json(std::string(e.what())), message.topic), true);
        } catch (const std::exception& inner) {
            Log::error("[MQTT::Client] Error message not sent: %s", inner.what());
        }
    } catch (...) {
        try {
            publishUnder(base, makeErrorMessage("Unknown exception", message.topic), true);
        } catch (...) {
            Log::error("[MQTT::Client] Error message not sent.");
        }
    }
}

// Returns the topic below the root, or empty when it is not below it; with an empty root, the
// topic comes back unchanged. With root "home/dev", "home/dev/set" gives "set" and "home/device"
// gives "".
std::string Client::relativeTopic(const std::string& topic) const
{
    const std::string base = root();
    if (base.empty())
        return topic;
    if (topic.size() > base.size() && topic.compare(0, base.size(), base) == 0 && topic[base.size()] == '/')
        return topic.substr(base.size() + 1);
    return std::string();
}

// Internal commands are matched against the topic relative to the root, and the handler sees that
// relative topic. Error reports use the full topic.
bool Client::handleReceivedCommandInternal(const Message& message)
{
    const std::string relative = relativeTopic(message.topic);
    if (relative.empty())
        return false;
    Registered<CommandHandler> command{};
    std::string key;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : commands) {
            if (topicMatch(relative, entry.first)) {
                key = entry.first;
                command = entry.second;
                break;
            }
        }
    }
    if (key.empty())
        return false;
    log(Log::Debug, "Detected internal command '%s'", key.c_str());
    Message local = message;
    local.topic = relative;
    runCommand(command, local, message.topic);
    return true;
}

// External commands are matched against the full topic and receive the message unchanged.
bool Client::handleReceivedCommandExternal(const Message& message)
{
    Registered<CommandHandler> command{};
    std::string key;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : externalCommands) {
            if (topicMatch(message.topic, entry.first)) {
                key = entry.first;
                command = entry.second;
                found = true;
                break;
            }
        }
    }
    if (!found)
        return false;
    log(Log::Debug, "Detected command '%s'", key.c_str());
    runCommand(command, message, message.topic);
    return true;
}

// A command without a handler is dropped silently, though the caller still counts it as handled.
// An oversized payload is refused with an error message. Inline handlers run on the dispatching
// thread, so their exceptions reach dispatch; queued jobs catch std::exception themselves and
// report it.
void Client::runCommand(const Registered<CommandHandler>& command, const Message& message, const std::string& topic)
{
    if (!command.handler)
        return;
    if (message.tooLargeBytes > 0) {
        publishUnder(root(), makeErrorMessage(tooLargeError(), message.topic), true);
        return;
    }
    if (command.handling == Handling::Inline) {
        command.handler(message);
        return;
    }
    const std::string base = root();
    // The handler is copied so the queued job does not depend on the registration still existing.
    const CommandHandler handler = command.handler;
    const bool queued = offerQueued(
        [this, handler, message, topic, base] {
            try {
                handler(message);
            } catch (const std::exception& e) {
                publishUnder(base, makeErrorMessage(nlohmann::json(std::string(e.what())), topic), true);
            }
        },
        command.handling);
    // A refused job turns into a busy error on the command's full topic.
    if (!queued) {
        log(Log::Warning, "Command '%s' refused: %zu requests wait already", String::excerpt(topic).c_str(),
            QueuedRequests);
        publishUnder(base, makeErrorMessage(busyError(), topic), true);
    }
}

// Returns false only when the topic is no request or no registered name matches. Every other
// outcome, refusals included, consumes the message. The reply goes to NAME/response/[ISSUER/]ID
// under the same root, non-retained and with the request's QoS.
bool Client::handleReceivedRpcRequest(const Message& message)
{
    const std::string base = root();
    const RpcData data = parseRequest(base, message.topic);
    if (data.name.empty())
        return false;
    Registered<RpcHandler> rpc{};
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : rpcHandlers) {
            if (topicMatch(data.name, entry.first)) {
                rpc = entry.second;
                found = true;
                break;
            }
        }
    }
    if (!found)
        return false;
    log(Log::Debug, "Detected RPC command '%s' with id '%s' from issuer '%s'", data.name.c_str(),
        String::excerpt(data.id).c_str(), String::excerpt(data.issuer).c_str());

    // For example, "r/set/request/me/42" is answered on "set/response/me/42", which is published
    // as "r/set/response/me/42".
    std::string replyTopic = data.name + ResponsePart;
    if (!data.issuer.empty())
        replyTopic += data.issuer + "/";
    replyTopic += data.id;
    // A request that could not be answered is not run: its reply, one byte
    // longer than the request's topic, would cost the connection.
    const std::size_t replyBytes = Utils::combinePath(base, replyTopic).size();
    if (replyBytes > Config::MaxTopicBytes) {
        log(Log::Warning, "Request not run: its reply topic would be %zu bytes, more than an MQTT topic holds: '%s'",
            replyBytes, String::excerpt(message.topic).c_str());
        return true;
    }

    // Under the root the request came in on, also when a handler has just
    // changed the settings.
    const QoS qos = message.qos;
    // An oversized payload gets a failed reply without running the handler.
    if (message.tooLargeBytes > 0) {
        publishUnder(base, Message(replyTopic, makeRpcFailed(tooLargeError()), Retained::No, qos), true,
                     Content::Reply);
        return true;
    }
    // Inline handlers run here, and their reply is published at once.
    if (rpc.handling == Handling::Inline) {
        publishUnder(base, Message(replyTopic, answer(rpc.handler, data, message.payload), Retained::No, qos), true,
                     Content::Reply);
        return true;
    }
    // The job holds its own copies of the handler, payload and reply fields, so it does not depend
    // on the message or the registration.
    const RpcHandler handler = rpc.handler;
    const std::string payload = message.payload;
    const bool queued = offerQueued(
        [this, handler, data, payload, base, replyTopic, qos] {
            publishUnder(base, Message(replyTopic, answer(handler, data, payload), Retained::No, qos), true,
                         Content::Reply);
        },
        rpc.handling);
    // When the job is refused, the requester still gets a failed reply with the busy error.
    if (!queued) {
        log(Log::Warning, "Request '%s' with id '%s' refused: %zu requests wait already", data.name.c_str(),
            String::excerpt(data.id).c_str(), QueuedRequests);
        publishUnder(base, Message(replyTopic, makeRpcFailed(busyError()), Retained::No, qos), true, Content::Reply);
    }
    return true;
}

// The payload is masked whole when any topic level is exactly "password", or when the topic
// relative to the root equals a secretTopics entry or lies below it. With entry "wifi",
// "ROOT/wifi/key" is masked but "ROOT/wifiX" is not. An empty secret payload stays empty, and
// other payloads become an excerpt after maskPasswords.
std::string Client::loggablePayload(const std::string& topic, const std::string& payload) const
{
    bool secret = false;
    for (const auto& level : String::tokenizeV(topic, "/")) {
        if (level == "password")
            secret = true;
    }
    if (!secret) {
        const std::string base = root();
        std::string relative = topic;
        if (!base.empty() && topic.size() > base.size() && topic.compare(0, base.size(), base) == 0
            && topic[base.size()] == '/')
            relative = topic.substr(base.size() + 1);
        // secretTopics is read under configMutex.
        std::lock_guard<std::mutex> lock(configMutex);
        for (const auto& prefix : secretTopics) {
            if (relative == prefix || relative.compare(0, prefix.size() + 1, prefix + "/") == 0)
                secret = true;
        }
    }
    if (secret)
        return payload.empty() ? payload : std::string(SettingStore::PasswordMask);
    return String::excerpt(maskPasswords(payload));
}

// Logs only when the level is enabled and received logging is on, and adds the payload only when
// payload logging is on. The settings choose between one logfmt line and a readable sentence.
void Client::logReceived(Log::Level level, const Message& message) const
{
    // Masking the payload is the costly part: not for a line nobody sees.
    if (!Log::enabled(level))
        return;
    // The switches below all come from this single copy of the settings.
    const Config settings = configCopy();
    if (!settings.getLogReceived())
        return;
    const bool withPayload = settings.getLogPayload();
    const std::string payload = withPayload ? loggablePayload(message.topic, message.payload) : std::string();
    const int qos = static_cast<int>(message.qos);
    if (settings.getLogfmt()) {
        // The payload is already an excerpt with its control characters
        // escaped; logfmt quotes it, so its quotes are escaped as well.
        const std::string suffix =
            withPayload ? " payload=\"" + quotesEscaped(payload) + "\"" : std::string();
        Log::print(level, "lib=keelbase module=mqtt class=Client client=\"%s\" method=received topic=%s qos=%d retained=%s%s",
                   getLogName().c_str(), String::excerpt(message.topic).c_str(), qos,
                   message.retained == Retained::Yes ? "true" : "false", suffix.c_str());
    } else {
        const std::string suffix = withPayload ? " : " + payload : std::string();
        log(level, "%s message received (qos=%d): %s%s", message.retained == Retained::Yes ? "Retained" : "New", qos,
            String::excerpt(message.topic).c_str(), suffix.c_str());
    }
}

// Works as logReceived does, for published messages and switched by getLogPublished.
void Client::logPublished(Log::Level level, const Message& message) const
{
    // Masking the payload is the costly part: not for a line nobody sees.
    if (!Log::enabled(level))
        return;
    const Config settings = configCopy();
    if (!settings.getLogPublished())
        return;
    const bool withPayload = settings.getLogPayload();
    const std::string payload = withPayload ? loggablePayload(message.topic, message.payload) : std::string();
    const int qos = static_cast<int>(message.qos);
    if (settings.getLogfmt()) {
        // The payload is already an excerpt with its control characters
        // escaped; logfmt quotes it, so its quotes are escaped as well.
        const std::string suffix =
            withPayload ? " payload=\"" + quotesEscaped(payload) + "\"" : std::string();
        Log::print(level, "lib=keelbase module=mqtt class=Client client=\"%s\" method=publish topic=%s qos=%d retained=%s%s",
                   getLogName().c_str(), String::excerpt(message.topic).c_str(), qos,
                   message.retained == Retained::Yes ? "true" : "false", suffix.c_str());
    } else {
        const std::string suffix = withPayload ? " : " + payload : std::string();
        log(level, "Publishing%s message (qos=%d): %s%s", message.retained == Retained::Yes ? " retained" : "", qos,
            String::excerpt(message.topic).c_str(), suffix.c_str());
    }
}

} // namespace MQTT
