// Outgoing RPCs and commands, and the responses they wait for.
#include "mqtt/Client.h"

#include <chrono>
#include <condition_variable>
#include <memory>

#include "String.h"
#include "Utils.h"

namespace MQTT
{

namespace
{
// Every subscription made here for answers uses QoS 0, whatever QoS the request itself is
// published with.
const int SubscriptionQoS = 0;
// Request ids are drawn from this closed range, so each id has five digits, from 10000 to 99999.
const int FirstRequestId = 10000;
const int LastRequestId = 99999;

// The answer slot of one call. Completions share it, so an answer that
// arrives after the call gave up lands here without effect.
struct Answer
{
    std::mutex mutex;
    std::condition_variable arrived;
    bool done = false;
    std::string payload;

    // Only the first completion stores a payload and wakes the waiter; any later one returns
    // without changing the slot.
    void complete(const Message& message)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (done)
            return;
        done = true;
        payload = message.payload;
        arrived.notify_all();
    }

    // Blocks until complete has run or the time is up. A timeout of zero or less does not block
    // and succeeds only if the answer is already there. On timeout the pair is false with an empty
    // payload.
    std::pair<bool, std::string> wait(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (!arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs > 0 ? timeoutMs : 0), [this] { return done; }))
            return {false, std::string()};
        return {true, payload};
    }
};

// For topic "dev/x" the filter is "dev/x/response/+", so exactly one level of id follows
// "response".
std::string responseFilter(const std::string& topic)
{
    return Utils::combinePath(topic, "response/+");
}
} // namespace

// Makes a topic awaited for good, outside any running call. Erasing its call count first means a
// later leaveCalls finds no entry and keeps the subscription. A topic already awaited returns true
// without a second subscription, and while the client is not running only the record is made.
bool Client::awaitTopic(std::set<std::string>& awaited, std::map<std::string, std::size_t>& calls,
                        const std::string& topic, const std::string& subscription, const char* what)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Awaited for good from now on, also when running calls added it.
        calls.erase(topic);
        if (!awaited.insert(topic).second)
            return true;
    }
    if (!running)
        return true;
    if (logSwitch(&Config::getLogSubscriptions))
        log(Log::Debug, "Subscribing to expected %s '%s'...", what, subscription.c_str());
    return transport.subscribe(subscription, SubscriptionQoS);
}

// Returns true when the topic was not awaited or the client is not running; otherwise it returns
// the transport's answer to unsubscribing.
bool Client::stopAwaiting(std::set<std::string>& awaited, const std::string& topic, const std::string& subscription)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (awaited.erase(topic) == 0)
            return true;
    }
    if (!running)
        return true;
    return transport.unsubscribe(subscription);
}

// Counts the calls that need a topic's answers, and only the first of them subscribes. For
// example, two rpc calls on "dev/x" leave rpcCalls["dev/x"] at 2 with a single subscription.
void Client::joinCalls(std::set<std::string>& awaited, std::map<std::string, std::size_t>& calls,
                       const std::string& topic, const std::string& subscription, const char* what)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto users = calls.find(topic);
        if (users != calls.end()) {
            ++users->second;
            return;
        }
        // Awaited for good already: the calls leave it as it is.
        if (!awaited.insert(topic).second)
            return;
        calls[topic] = 1;
    }
    if (!running)
        return;
    if (logSwitch(&Config::getLogSubscriptions))
        log(Log::Debug, "Subscribing to expected %s '%s'...", what, subscription.c_str());
    transport.subscribe(subscription, SubscriptionQoS);
}

// Undoes one joinCalls, and only the last call out erases the count and unsubscribes. With the
// count at 2, the first leave just lowers it to 1. If awaitTopic took the topic over in the
// meantime, no count is left and nothing changes.
void Client::leaveCalls(std::set<std::string>& awaited, std::map<std::string, std::size_t>& calls,
                        const std::string& topic, const std::string& subscription)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto entry = calls.find(topic);
        if (entry == calls.end() || --entry->second > 0)
            return;
        calls.erase(entry);
        if (awaited.erase(topic) == 0)
            return;
    }
    if (running)
        transport.unsubscribe(subscription);
}

// RPC answers arrive on the topic's response subtree, while command answers arrive on the topic
// itself.
bool Client::subscribeExpectedRpc(const std::string& topic)
{
    return awaitTopic(expectedRpcs, rpcCalls, topic, responseFilter(topic), "rpc");
}

bool Client::subscribeExpectedResponse(const std::string& topic)
{
    return awaitTopic(expectedResponses, commandCalls, topic, topic, "response");
}

bool Client::unsubscribeExpectedRpc(const std::string& topic)
{
    return stopAwaiting(expectedRpcs, topic, responseFilter(topic));
}

bool Client::unsubscribeExpectedResponse(const std::string& topic)
{
    return stopAwaiting(expectedResponses, topic, topic);
}

// Publishes TOPIC/request/ID and blocks until the answer on TOPIC/response/ID arrives or the
// timeout passes. The pair tells whether an answer came and holds its payload.
std::pair<bool, std::string> Client::rpc(const std::string& topic, const std::string& payload, int timeoutMs)
{
    std::string id;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The id is drawn under the client mutex, which also guards the shared generator rng.
        std::uniform_int_distribution<int> ids(FirstRequestId, LastRequestId);
        id = std::to_string(ids(rng));
    }
    // The response subscription exists before the request goes out, so a fast answer can reach
    // this client.
    joinCalls(expectedRpcs, rpcCalls, topic, responseFilter(topic), "rpc");

    // The slot is shared with the completion stored below, so it outlives this call when an answer
    // arrives late.
    auto answer = std::make_shared<Answer>();
    {
        std::lock_guard<std::mutex> lock(pendingRpcsMutex);
        // The completion is registered before publishing, so an answer that arrives before wait
        // starts is still taken.
        pendingRpcs[id] = [answer](const Message& message) { answer->complete(message); };
    }
    // With relative false, the topic is used as given and not placed under the root.
    publish(Message(topic + "/request/" + id, payload, Retained::No, QoS::ExactlyOnce), false);
    const auto result = answer->wait(timeoutMs);
    {
        std::lock_guard<std::mutex> lock(pendingRpcsMutex);
        // Once the entry is erased, a late answer with this id is logged as unexpected and
        // dropped.
        pendingRpcs.erase(id);
    }
    leaveCalls(expectedRpcs, rpcCalls, topic, responseFilter(topic));
    return result;
}

// Follows the same sequence as rpc, but the caller gives both topics. The pending completion is
// keyed by the response topic, which handleReceivedCommandResponse matches as a filter.
std::pair<bool, std::string> Client::command(const std::string& requestTopic, const std::string& responseTopic,
                                             const std::string& payload, int timeoutMs)
{
    joinCalls(expectedResponses, commandCalls, responseTopic, responseTopic, "response");

    auto answer = std::make_shared<Answer>();
    {
        std::lock_guard<std::mutex> lock(pendingCommandsMutex);
        pendingCommands[responseTopic] = [answer](const Message& message) { answer->complete(message); };
    }
    publish(Message(requestTopic, payload, Retained::No, QoS::ExactlyOnce), false);
    const auto result = answer->wait(timeoutMs);
    {
        std::lock_guard<std::mutex> lock(pendingCommandsMutex);
        pendingCommands.erase(responseTopic);
    }
    leaveCalls(expectedResponses, commandCalls, responseTopic, responseTopic);
    return result;
}

// Returns true when the message belongs to a waiting command, even when it is not passed on. The
// first pending entry whose filter matches takes it.
bool Client::handleReceivedCommandResponse(const Message& message)
{
    CommandHandler completion;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(pendingCommandsMutex);
        for (const auto& entry : pendingCommands) {
            if (topicMatch(message.topic, entry.first)) {
                key = entry.first;
                // The completion is copied so it runs after pendingCommandsMutex is released. The
                // copy holds its own share of the Answer.
                completion = entry.second;
                break;
            }
        }
    }
    if (!completion)
        return false;
    if (message.tooLargeBytes > 0) {
        // The call waits out its time: no answer came that it could read.
        log(Log::Warning, "Command response '%s' not taken: its payload was refused", key.c_str());
        return true;
    }
    log(Log::Debug, "Detected command response '%s'", key.c_str());
    completion(message);
    return true;
}

// Returns false when the topic has no "/response/" or its name matches no awaited RPC topic, so
// dispatch keeps looking. A matching name with an unknown id is consumed and dropped.
bool Client::handleReceivedRpcResponse(const Message& message)
{
    const RpcData data = parseRpcTopicResponse(message.topic);
    if (data.id.empty())
        return false;
    bool expected = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : expectedRpcs) {
            if (topicMatch(data.name, entry)) {
                expected = true;
                break;
            }
        }
    }
    if (!expected)
        return false;

    CommandHandler completion;
    {
        std::lock_guard<std::mutex> lock(pendingRpcsMutex);
        const auto found = pendingRpcs.find(data.id);
        if (found != pendingRpcs.end())
            completion = found->second;
    }
    if (!completion) {
        log(Log::Debug, "Detected RPC response '%s' with unexpected id '%s', ignoring...", data.name.c_str(),
            data.id.c_str());
        return true;
    }
    if (message.tooLargeBytes > 0) {
        log(Log::Warning, "RPC response '%s' with id '%s' not taken: its payload was refused",
            String::excerpt(data.name).c_str(), String::excerpt(data.id).c_str());
        return true;
    }
    log(Log::Debug, "Detected RPC response '%s' with id '%s'", data.name.c_str(), data.id.c_str());
    completion(message);
    return true;
}

} // namespace MQTT
