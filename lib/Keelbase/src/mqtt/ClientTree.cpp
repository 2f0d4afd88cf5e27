// The master state tree exposed as get, set and monitor topics.
//
// Lock rules: treeMutex guards the tree and the monitors and is released
// before anything is published or (un)registered. Nothing that runs inside
// another component's signal emission, or on a thread that may hold another
// component's lock, waits for treeMutex: change notifiers and
// publishLambdaTreeNode hand the node to the publisher thread, whose queue
// lock is innermost. Only the delivery thread waits for the publisher, and
// never while it holds treeMutex.
#include "mqtt/Client.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "String.h"
#include "Utils.h"
#include "mqtt/Payload.h"
#include "mqtt/PayloadMask.h"

namespace MQTT
{

namespace
{
const char* const GetAction = "get";
const char* const SetAction = "set";
const char* const MonitorAction = "monitor";
const char* const MalformedJson = "Malformed json";
const char* const ActiveNotBoolean = "'active' must be boolean";
const char* const ActiveKey = "active";
const char* const SkipKey = "skipChangesForMs";
const char* const DescriptionKey = "description";

nlohmann::json errorObject(const LambdaTree::ErrorMap& errors)
{
    if (errors.empty())
        return nullptr;
    nlohmann::json object = nlohmann::json::object();
    for (const auto& error : errors)
        object[error.first] = error.second;
    return object;
}

struct MonitorRequest
{
    std::string error;
    bool active = true;
    std::size_t skipMs = 0;
};

// An empty payload starts monitoring without throttle; a skip time that is
// not an unsigned integer counts as 0.
MonitorRequest parseMonitorRequest(const std::string& payload)
{
    MonitorRequest request;
    if (payload.empty())
        return request;
    const nlohmann::json json = readPayload(payload);
    if (json.is_discarded()) {
        request.error = MalformedJson;
        return request;
    }
    if (!json.is_object() || !json.contains(ActiveKey) || !json[ActiveKey].is_boolean()) {
        request.error = ActiveNotBoolean;
        return request;
    }
    request.active = json[ActiveKey].get<bool>();
    const auto skip = json.find(SkipKey);
    if (skip != json.end() && skip->is_number_unsigned())
        request.skipMs = skip->get<std::size_t>();
    return request;
}

std::vector<std::string> missingFrom(const std::vector<std::string>& list, const std::vector<std::string>& other)
{
    std::vector<std::string> result;
    for (const auto& entry : list)
        if (std::find(other.begin(), other.end(), entry) == other.end())
            result.push_back(entry);
    return result;
}

// Longest wait of the delivery thread for a node it asked to publish.
const int PublishedWaitMs = 2000;

// How many tree locks (of any client) this thread holds.
thread_local int treeHolds = 0;
// How many sets (of any client) this thread is running the setters of.
thread_local int writesHere = 0;

int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}
} // namespace

// treeMutex, counted per thread: a thread that holds it must not wait for
// the publisher thread, which needs it to read a node.
class Client::TreeLock
{
public:
    explicit TreeLock(Client& client)
        : lock(client.treeMutex)
    {
        ++treeHolds;
    }
    ~TreeLock() { --treeHolds; }

    TreeLock(const TreeLock&) = delete;
    TreeLock& operator=(const TreeLock&) = delete;

private:
    std::lock_guard<std::recursive_mutex> lock;
};

// A set whose setters run, outside treeMutex. Begun under treeMutex, so that
// a subtree removed after the set's plan waits for it.
class Client::WriteScope
{
public:
    explicit WriteScope(Client& client)
        : client(client)
    {
        std::lock_guard<std::mutex> lock(client.writesMutex);
        ++client.writesRunning;
        ++writesHere;
    }
    ~WriteScope()
    {
        {
            std::lock_guard<std::mutex> lock(client.writesMutex);
            --client.writesRunning;
            --writesHere;
        }
        client.writesEnded.notify_all();
    }

    WriteScope(const WriteScope&) = delete;
    WriteScope& operator=(const WriteScope&) = delete;

    // Waits until no set runs its setters, unless this thread runs one.
    static void waitNone(Client& client)
    {
        if (writesHere > 0)
            return;
        std::unique_lock<std::mutex> lock(client.writesMutex);
        client.writesEnded.wait(lock, [&client] { return client.writesRunning == 0; });
    }

private:
    Client& client;
};

// One monitor's listener. Shared by the copies of the listener that the
// tree hands to emitting threads; the throttle reads the steady clock, so a
// step of the wall clock never silences a monitor.
class Client::ChangeNotifier
{
public:
    ChangeNotifier(Client* client, const std::string& path, std::size_t skipMs)
        : client(client)
        , path(path)
        , skipMs(skipMs)
    {
    }

    void operator()()
    {
        const int64_t now = steadyMs();
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Compared unsigned: the steady clock never goes back, and a skip
            // time past the signed range means "never again", not "always".
            if (published && static_cast<uint64_t>(now - lastPublication) <= skipMs)
                return;
            published = true;
            lastPublication = now;
        }
        client->log(Log::Debug, "Notified of change under %s. Notifying!", path.c_str());
        client->publisher.enqueue(TreePublisher::Entry{path, Retained::No, QoS::AtMostOnce});
    }

private:
    Client* const client;
    const std::string path;
    const std::size_t skipMs;
    std::mutex mutex;
    bool published = false;
    int64_t lastPublication = 0;
};

bool Client::subscribeLambdaTree(const LambdaTree& given, const std::string& path)
{
    {
        const TreeLock lock(*this);
        LambdaTree* node = &tree;
        for (const auto& level : String::tokenizeV(path, "/"))
            node = &node->insert({level, LambdaTree()}).first->second;
        for (const auto& child : given)
            node->insert(child);
    }
    if (!running)
        return true;
    bool ok = true;
    for (const auto& child : given)
        ok = updateLambdaTreeSubscriptions(Utils::combinePath(path, child.first), false) && ok;
    return ok;
}

Client::TreeTopics Client::collectTreeTopics(const std::string& path) const
{
    TreeTopics topics;
    topics.get = tree.topicDump(path, LambdaTree::Get);
    topics.set = tree.topicDump(path, LambdaTree::Set);
    topics.monitor = tree.topicDump(path, LambdaTree::Notify);
    return topics;
}

bool Client::updateLambdaTreeSubscriptions(const std::string& path, bool unregister)
{
    return updateTreeTopics(path, unregister, true);
}

bool Client::updateTreeTopics(const std::string& path, bool unregister, bool subscribe)
{
    bool ok = true;
    TreeTopics dropped;
    TreeTopics added;
    {
        const TreeLock lock(*this);
        if (tree.size() == 0 || (!path.empty() && !tree.topicExists(path)))
            return false;

        TreeTopics before;
        if (unregister)
            before = collectTreeTopics(path);
        log(Log::Debug, "Collected %d topics of '%s' before the update",
            static_cast<int>(before.get.size() + before.monitor.size() + before.set.size()), path.c_str());

        log(Log::Debug, "Calling update on '%s'...", path.c_str());
        if (!tree.update(path).empty())
            ok = false;

        const TreeTopics after = collectTreeTopics(path);
        log(Log::Debug, "Collected %d get topics of '%s' after the update", static_cast<int>(after.get.size()),
            path.c_str());
        log(Log::Debug, "Collected %d set topics of '%s' after the update", static_cast<int>(after.set.size()),
            path.c_str());
        log(Log::Debug, "Collected %d notify topics of '%s' after the update",
            static_cast<int>(after.monitor.size()), path.c_str());

        log(Log::Debug, "Filtering topics to unsubscribe");
        dropped.get = missingFrom(before.get, after.get);
        dropped.set = missingFrom(before.set, after.set);
        dropped.monitor = missingFrom(before.monitor, after.monitor);
        log(Log::Debug, "Filtering topics to subscribe");
        added.get = missingFrom(after.get, before.get);
        added.set = missingFrom(after.set, before.set);
        added.monitor = missingFrom(after.monitor, before.monitor);
    }

    log(Log::Debug, "Unsubscribing...");
    ok = unregisterTreeTopics(path, dropped) && ok;
    log(Log::Debug, "Subscribing...");
    ok = registerTreeTopics(path, added, subscribe) && ok;
    return ok;
}

bool Client::unregisterTreeTopics(const std::string& path, const TreeTopics& topics)
{
    bool ok = true;
    const std::pair<const std::vector<std::string>*, const char*> lists[] = {
        {&topics.get, GetAction}, {&topics.set, SetAction}, {&topics.monitor, MonitorAction}};
    for (const auto& list : lists) {
        for (const auto& entry : *list.first) {
            const std::string topic = Utils::combinePath(Utils::combinePath(path, entry), list.second);
            ok = unsubscribeRpc(topic) && ok;
            ok = unsubscribeCommand(topic, true) && ok;
        }
    }
    return ok;
}

// The handlers go into the tables; with subscribe, their filters then go out
// together, in few SUBSCRIBE packets. A set runs queued: its setter may wait
// for a device.
bool Client::registerTreeTopics(const std::string& path, const TreeTopics& topics, bool subscribe)
{
    using Rpc = Registered<RpcHandler>;
    using Command = Registered<CommandHandler>;
    struct Kind
    {
        const std::vector<std::string>& nodes;
        const char* action;
        Handling handling;
        std::string (Client::*rpc)(const std::string&, const std::string&, const std::string&, const std::string&);
        void (Client::*command)(const std::string&, const Message&);
    };
    const Kind kinds[] = {
        {topics.get, GetAction, Handling::Inline, &Client::handleLambdaTreeRpcGet, &Client::handleLambdaTreeGet},
        {topics.set, SetAction, Handling::Queued, &Client::handleLambdaTreeRpcSet, &Client::handleLambdaTreeSet},
        {topics.monitor, MonitorAction, Handling::Inline, &Client::handleLambdaTreeRpcMonitor,
         &Client::handleLambdaTreeMonitor},
    };
    std::vector<std::pair<std::string, Rpc>> rpcs;
    std::vector<std::pair<std::string, Command>> internal;
    for (const Kind& kind : kinds) {
        for (const auto& entry : kind.nodes) {
            const std::string node = Utils::combinePath(path, entry);
            const std::string topic = Utils::combinePath(node, kind.action);
            const auto rpc = kind.rpc;
            const auto command = kind.command;
            rpcs.push_back({topic, Rpc{[this, node, rpc](const std::string& name, const std::string& payload,
                                                         const std::string& id) {
                                           return (this->*rpc)(node, name, payload, id);
                                       },
                                       kind.handling}});
            internal.push_back(
                {topic, Command{[this, node, command](const Message& message) { (this->*command)(node, message); },
                                kind.handling}});
        }
    }

    const std::string base = root();
    std::vector<std::string> filters;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& rpc : rpcs) {
            rpcHandlers.emplace(rpc.first, rpc.second);
            const std::string prefix = Utils::combinePath(base, rpc.first);
            filters.push_back(Utils::combinePath(prefix, "request/+"));
            filters.push_back(Utils::combinePath(prefix, "request/+/+"));
        }
        for (const auto& command : internal) {
            commands.emplace(command.first, command.second);
            filters.push_back(Utils::combinePath(base, command.first));
        }
    }
    if (!subscribe || !running || filters.empty())
        return true;
    if (logSwitch(&Config::getLogSubscriptions)) {
        for (const auto& filter : filters)
            log(Log::Debug, "Subscribing to '%s'...", filter.c_str());
    }
    uint64_t connection = 0;
    {
        std::lock_guard<std::mutex> lock(subscriptionsMutex);
        connection = connectionNumber;
    }
    return subscribeBatches(filters, connection, nullptr);
}

bool Client::unsubscribeLambdaTree(const std::string& path)
{
    TreeTopics topics;
    {
        const TreeLock lock(*this);
        const std::vector<std::string> levels = String::tokenizeV(path, "/");
        if (levels.empty() || !tree.topicExists(path))
            return false;
        topics = collectTreeTopics(path);
        LambdaTree* node = &tree;
        for (std::size_t i = 0; i + 1 < levels.size(); ++i)
            node = &node->at(levels[i]);
        node->erase(levels.back());
        // Their listeners went with the nodes; a later node of the same
        // path starts without a monitor.
        const std::string removed = String::join(levels, "/");
        for (auto monitor = monitors.begin(); monitor != monitors.end();) {
            if (monitor->first == removed || monitor->first.rfind(removed + "/", 0) == 0)
                monitor = monitors.erase(monitor);
            else
                ++monitor;
        }
    }
    // Its setters run outside the tree: none may be left running once the
    // caller (their owner, about to go) has this answer.
    WriteScope::waitNone(*this);
    return unregisterTreeTopics(path, topics);
}

// A setter may wait for a device: the tree stays free for every get and
// publication meanwhile.
LambdaTree::ErrorMap Client::writeNode(const std::string& path, const nlohmann::json& value)
{
    LambdaTree::PlannedSet plan;
    std::optional<WriteScope> writing;
    {
        const TreeLock lock(*this);
        plan = tree.planSet(path, value);
        writing.emplace(*this);
    }
    const LambdaTree::Outcomes outcomes = LambdaTree::runWrites(plan.writes);
    writing.reset();
    const TreeLock lock(*this);
    return tree.settleSet(plan, outcomes);
}

bool Client::refreshNode(const std::string& path, nlohmann::json& value)
{
    const TreeLock lock(*this);
    if (!tree.topicExists(path))
        return false;
    tree.update(path);
    value = tree.get(path);
    return true;
}

bool Client::publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos)
{
    uint64_t ticket = 0;
    if (!publisher.enqueue(TreePublisher::Entry{path, retained, qos}, &ticket))
        return false;
    if (onDeliveryThread() && treeHolds == 0)
        publisher.waitPublished(ticket, PublishedWaitMs);
    return true;
}

void Client::publishQueuedNode(const TreePublisher::Entry& entry)
{
    // A retained node reads its latest value when the connection is back;
    // publishing it now would only fail.
    if (entry.retained == Retained::Yes) {
        // Looked at under the lock the reconnect's republication takes after
        // setting it, so that a node held now is never missed by it.
        std::lock_guard<std::mutex> lock(heldNodesMutex);
        if (!brokerConnected) {
            log(Log::Debug, "Node '%s' is published after the next connection", entry.path.c_str());
            if (std::find(heldNodes.begin(), heldNodes.end(), entry) == heldNodes.end())
                heldNodes.push_back(entry);
            return;
        }
    }
    nlohmann::json value;
    try {
        if (!refreshNode(entry.path, value)) {
            log(Log::Debug, "Node '%s' to publish does not exist", entry.path.c_str());
            return;
        }
    } catch (const std::exception& e) {
        log(Log::Error, "Node '%s' could not be read: %s", entry.path.c_str(), e.what());
        return;
    }
    publish(Message(entry.path, compactJson(value), entry.retained, entry.qos), true, Content::Node);
}

void Client::republishHeldNodes()
{
    std::vector<TreePublisher::Entry> held;
    {
        std::lock_guard<std::mutex> lock(heldNodesMutex);
        held.swap(heldNodes);
    }
    for (const auto& entry : held)
        publisher.enqueue(entry);
}

void Client::publishNodeValue(const std::string& path, const nlohmann::json& value)
{
    publish(Message(path, compactJson(value), Retained::No, QoS::AtMostOnce), true, Content::Node);
}

std::string Client::handleLambdaTreeRpcGet(const std::string& nodePath, const std::string&,
                                           const std::string& payload, const std::string&)
{
    log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", nodePath.c_str(),
        loggablePayload(nodePath, payload).c_str());
    nlohmann::json error;
    nlohmann::json value;
    {
        const TreeLock lock(*this);
        error = errorObject(tree.update(nodePath));
        value = tree.get(nodePath);
    }
    return error.is_null() ? makeRpcCompleted(value) : makeRpcFailed(error, value);
}

std::string Client::handleLambdaTreeRpcSet(const std::string& nodePath, const std::string&,
                                           const std::string& payload, const std::string&)
{
    log(Log::Debug, "Handling LambdaTree RPC '%s' '%s'", nodePath.c_str(),
        loggablePayload(nodePath, payload).c_str());
    nlohmann::json error;
    if (!payload.empty()) {
        const nlohmann::json parsed = readPayload(payload);
        if (parsed.is_discarded())
            return makeRpcFailed(nlohmann::json{{DescriptionKey, MalformedJson}});
        error = errorObject(writeNode(nodePath, parsed));
    }
    // The node's publication goes out before the reply.
    publishLambdaTreeNode(nodePath, Retained::No, QoS::AtMostOnce);
    nlohmann::json value;
    {
        const TreeLock lock(*this);
        value = tree.get(nodePath);
    }
    return error.is_null() ? makeRpcCompleted(value) : makeRpcFailed(error, value);
}

std::string Client::handleLambdaTreeRpcMonitor(const std::string& nodePath, const std::string&,
                                               const std::string& payload, const std::string&)
{
    const MonitorRequest request = parseMonitorRequest(payload);
    if (!request.error.empty())
        return makeRpcFailed(nlohmann::json{{DescriptionKey, request.error}});
    if (!request.active) {
        stopMonitor(nodePath, request.skipMs);
        return makeRpcCompleted(nlohmann::json{{ActiveKey, false}});
    }
    startMonitor(nodePath, request.skipMs);
    return makeRpcCompleted(nlohmann::json{{ActiveKey, true}, {SkipKey, request.skipMs}});
}

void Client::handleLambdaTreeGet(const std::string& nodePath, const Message&)
{
    nlohmann::json error;
    nlohmann::json value;
    {
        const TreeLock lock(*this);
        error = errorObject(tree.update(nodePath));
        value = tree.get(nodePath);
    }
    // The error names the node itself, not the command topic.
    if (!error.is_null())
        publish(makeErrorMessage(error, nodePath), true);
    publishNodeValue(nodePath, value);
}

void Client::handleLambdaTreeSet(const std::string& nodePath, const Message& message)
{
    if (message.payload.empty()) {
        publishLambdaTreeNode(nodePath, Retained::No, QoS::AtMostOnce);
        return;
    }
    const nlohmann::json parsed = readPayload(message.payload);
    if (parsed.is_discarded()) {
        publish(makeErrorMessage(MalformedJson, message.topic), true);
        return;
    }
    const nlohmann::json error = errorObject(writeNode(nodePath, parsed));
    if (!error.is_null())
        publish(makeErrorMessage(error, message.topic), true);
    log(Log::Debug, "Publishing node '%s'", nodePath.c_str());
    publishLambdaTreeNode(nodePath, Retained::No, QoS::AtMostOnce);
}

void Client::handleLambdaTreeMonitor(const std::string& nodePath, const Message& message)
{
    const MonitorRequest request = parseMonitorRequest(message.payload);
    if (!request.error.empty()) {
        publish(makeErrorMessage(request.error, message.topic), true);
        return;
    }
    if (!request.active) {
        stopMonitor(nodePath, request.skipMs);
        return;
    }
    startMonitor(nodePath, request.skipMs);
    nlohmann::json value;
    {
        const TreeLock lock(*this);
        value = tree.get(nodePath);
    }
    publishNodeValue(nodePath, value);
}

void Client::stopMonitor(const std::string& nodePath, std::size_t skipMs)
{
    log(Log::Info, "Requested monitor %s '%s' (skipChangesForMs=%zums)", "disable", nodePath.c_str(), skipMs);
    log(Log::Info, "Stopping monitor '%s'", nodePath.c_str());
    const TreeLock lock(*this);
    dropMonitor(nodePath);
}

void Client::startMonitor(const std::string& nodePath, std::size_t skipMs)
{
    log(Log::Info, "Requested monitor %s '%s' (skipChangesForMs=%zums)", "enable", nodePath.c_str(), skipMs);
    const TreeLock lock(*this);
    if (monitors.count(nodePath) > 0) {
        log(Log::Warning, "Monitor '%s' already enabled. Disabling", nodePath.c_str());
        dropMonitor(nodePath);
    }
    log(Log::Info, "Activating monitor for '%s'", nodePath.c_str());
    auto notifier = std::make_shared<ChangeNotifier>(this, nodePath, skipMs);
    monitors[nodePath] = tree.connect(nodePath, [notifier] { (*notifier)(); });
}

// Caller holds treeMutex. The node may have been rebuilt or removed since
// the monitor started: its listener went with it, and the entry goes now.
void Client::dropMonitor(const std::string& nodePath)
{
    const auto monitor = monitors.find(nodePath);
    if (monitor == monitors.end())
        return;
    if (tree.topicExists(nodePath))
        tree.disconnect(nodePath, static_cast<int>(monitor->second));
    monitors.erase(monitor);
}

} // namespace MQTT
