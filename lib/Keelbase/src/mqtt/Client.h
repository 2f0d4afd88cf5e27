#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "Semaphore.h"
#include "Signal.h"
#include "mqtt/Config.h"
#include "mqtt/DelayedCalls.h"
#include "mqtt/LambdaTree.h"
#include "mqtt/MQTTClient.h"
#include "mqtt/MQTTClientListener.h"
#include "mqtt/Message.h"
#include "mqtt/RequestQueue.h"
#include "mqtt/SettingsTrial.h"
#include "mqtt/TreePublisher.h"
#include "mqtt/WarningThrottle.h"

namespace MQTT
{

// The MQTT client: one broker connection that recovers (a new attempt 2 s
// after every lost connection or failed attempt while running), RPC and
// command handlers under a topic root, JSON reply envelopes, the "error"
// topic, and outgoing RPCs and commands that wait for their answers.
//
// A handler runs on the MQTT library's delivery thread, one message after
// the other, with no lock of the client held: a handler may call any
// operation of the client, but one that blocks holds up every delivery. A
// handler that may wait (for a device) is registered as queued: it runs on
// the client's request thread, in arrival order, and its reply goes out when
// it returns; a request that finds the queue full is refused at once. The
// setters of the state tree run there, outside the tree's lock.
class Client : public MQTTClientListener
{
public:
    enum class Handling
    {
        Inline,
        Queued,
        // Queued on a request thread of its own, apart from the other queued
        // requests: for requests that wait only for their own exchanges
        // and must not wait behind another request's.
        QueuedApart,
    };

    // Requests that may wait on the request thread behind the running one.
    static constexpr std::size_t QueuedRequests = 64;
    // Topic filters of one SUBSCRIBE packet, by their encoded size.
    static constexpr std::size_t SubscribePacketBytes = 32 * 1024;
    // How long the probe of settings on trial may take to come back.
    static constexpr std::chrono::milliseconds ProbeWait{5000};
    // Refused subscriptions are asked for again after a pause that doubles
    // from the first to the last.
    static constexpr std::chrono::milliseconds FirstResubscribePause{2000};
    static constexpr std::chrono::milliseconds LastResubscribePause{60000};
    // How long a stop waits for the queued requests already received to be
    // answered before it leaves the broker.
    static constexpr std::chrono::milliseconds QueuedRequestsWait{3000};

    struct RpcData
    {
        std::string issuer;
        std::string name;
        std::string id;
    };

    // Returns the reply payload; a standard exception becomes a failure
    // envelope on the reply topic.
    using RpcHandler = std::function<std::string(const std::string& name, const std::string& payload,
                                                 const std::string& id)>;
    using CommandHandler = std::function<void(const Message& message)>;

    // Raised once every topic registered at the connection is subscribed
    // (or the connection ended first).
    Signal<> connected;
    Signal<> connectFailed;
    Signal<> disconnected;
    Signal<> starting;
    Signal<> stopping;
    Signal<std::string> subscribed;
    Signal<std::string> subscribeFailed;
    // Settings on trial did not serve and the client went back to those
    // that last served (see setSettingsTrial). Raised on a thread of the
    // client, once it reconnects with them.
    Signal<> settingsRestored;

    explicit Client(const std::string& root, const std::string& logName = "MQTT");
    ~Client() override;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    void start();
    void stop();
    void restart();
    bool isRunning() const;
    bool isConnected() const;
    // Connected, the broker confirmed every topic registered when the
    // connection was made and, for settings on trial, the probe came back:
    // a request sent now reaches its handler. False from the moment the
    // client begins to leave the broker (a stop, a restart).
    bool isReady() const;
    // Takes one of the counts posted at each established connection.
    bool waitConnected(int ms);

    Config getConfig() const;
    // Restarts a running client when the settings' JSON form changed. From a
    // handler, the settings change at once and the restart follows on a
    // thread of the client once the handler's reply was handed over.
    bool setConfig(const Config& config);
    // Settings given to setConfig (and those in force at start) are on
    // trial for at most this long. They serve once connected, with every
    // topic subscribed confirmed and a probe (a message the client sends to
    // one of its own request topics, never taken as a request) come back.
    // Settings that do not serve by then, or that show before it that they
    // will not (a refused subscription, a probe not back within ProbeWait,
    // a connection dropped before they served), give way to the settings
    // that last served, and settingsRestored is raised; when none ever
    // served, the client keeps trying them. Zero, the default: no trial,
    // settings stay in force whatever comes of them.
    void setSettingsTrial(std::chrono::milliseconds trial);

    void setLogName(const std::string& name);
    std::string getLogName() const;

    // Payloads on this topic (relative to the root) and below it show in the
    // log only as the password mask.
    void addSecretTopic(const std::string& relativeTopic);

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // Topics, registration and envelopes.
    // True whatever the transport answers. A publication that fails, at once
    // or later, leaves a warning naming its topic and its content; those of
    // other content than completions are rate-limited. A topic the broker
    // would drop the connection for (Config::isTopicName) is not sent: false.
    bool publish(const Message& message, bool relative, Content content = Content::Message);
    // Runs then once the handler running on this thread has returned and its
    // reply has been handed over; at once when no handler runs here.
    static void afterReply(std::function<void()> then);
    // The first registration of a name stays in force.
    bool subscribeRpc(const std::string& name, const RpcHandler& handler, Handling handling = Handling::Inline);
    template <typename T>
    bool subscribeRpc(const std::string& name, T* object,
                      std::string (T::*member)(const std::string&, const std::string&, const std::string&))
    {
        return subscribeRpc(name, [object, member](const std::string& n, const std::string& p, const std::string& i) {
            return object ? (object->*member)(n, p, i) : std::string();
        });
    }
    bool unsubscribeRpc(const std::string& name);
    // The registered RPC names, in ascending order.
    std::vector<std::string> rpcNames() const;
    bool subscribeCommand(const std::string& topic, const CommandHandler& handler, bool internal = true,
                          Handling handling = Handling::Inline);
    // What a queued request is refused with when the queue is full: the
    // error of its failure envelope, or of the error message of a command.
    void setBusyError(const nlohmann::json& error);
    // What a request whose payload is beyond MaxPayloadBytes is refused
    // with, the moment it arrives: the error of its failure envelope, or of
    // the error message of a command.
    void setTooLargeError(const nlohmann::json& error);
    bool unsubscribeCommand(const std::string& topic, bool internal = true);

    RpcData parseRpcTopicRequest(const std::string& topic) const;
    RpcData parseRpcTopicResponse(const std::string& topic) const;
    static bool topicMatch(const std::string& topic, const std::string& filter);
    static std::string removeTopicPart(const std::string& topic, const std::string& part);
    static std::string makeRpcCompleted(const nlohmann::json& data);
    static std::string makeRpcFailed(const nlohmann::json& error, const nlohmann::json& data = nullptr);
    Message makeErrorMessage(const nlohmann::json& error, const std::string& topic) const;

    // Outgoing calls; both block the caller up to the time-out.
    std::pair<bool, std::string> rpc(const std::string& topic, const std::string& payload, int timeoutMs);
    std::pair<bool, std::string> command(const std::string& requestTopic, const std::string& responseTopic,
                                         const std::string& payload, int timeoutMs);
    bool subscribeExpectedRpc(const std::string& topic);
    bool subscribeExpectedResponse(const std::string& topic);
    bool unsubscribeExpectedRpc(const std::string& topic);
    bool unsubscribeExpectedResponse(const std::string& topic);

    // The master state tree, exposed as get, set and monitor topics: a
    // readable node P answers P/get, a writable one P/set, one tied to a
    // change signal P/monitor, each as an RPC and as an internal command.
    // Copies the given tree's children under the path; while running, also
    // registers their topics.
    bool subscribeLambdaTree(const LambdaTree& tree, const std::string& path);
    // Refreshes the subtree and registers the topics of its nodes; with the
    // flag, also unregisters those of nodes that went away.
    bool updateLambdaTreeSubscriptions(const std::string& path, bool unregister);
    bool unsubscribeLambdaTree(const std::string& path);
    // Every node publication goes through the publisher thread, which reads
    // and publishes one node after the other: a later read of a node is
    // never overtaken by an earlier one. True once queued. On the delivery
    // thread it waits (bounded) until the node went out, so that it goes
    // before the running handler's reply, unless that thread holds the tree
    // (a setter's slot). A retained node that finds no connection goes out
    // after the next one.
    bool publishLambdaTreeNode(const std::string& path, Retained retained, QoS qos);

    std::string handleLambdaTreeRpcGet(const std::string& nodePath, const std::string& name,
                                       const std::string& payload, const std::string& id);
    std::string handleLambdaTreeRpcSet(const std::string& nodePath, const std::string& name,
                                       const std::string& payload, const std::string& id);
    std::string handleLambdaTreeRpcMonitor(const std::string& nodePath, const std::string& name,
                                           const std::string& payload, const std::string& id);
    void handleLambdaTreeGet(const std::string& nodePath, const Message& message);
    void handleLambdaTreeSet(const std::string& nodePath, const Message& message);
    void handleLambdaTreeMonitor(const std::string& nodePath, const Message& message);

    void logReceived(Log::Level level, const Message& message) const;
    void logPublished(Log::Level level, const Message& message) const;

    // The transport's reports.
    void onConnected() override;
    void onDisconnected() override;
    void onSubscribed(const std::string& topic) override;
    void onUnsubscribed(const std::string& topic) override;
    void onMessageSent(int messageId) override;
    void onMessageDelivered(int messageId) override;
    void onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained) override;
    void onMessageTooLarge(const std::string& topic, std::size_t payloadBytes, int qos, bool retained) override;
    void onConnectFailed(const std::string& reason) override;
    void onSubscribeFailed(const std::string& topic) override;
    void onUnsubscribeFailed(const std::string& topic) override;
    void onMessageSendFailed(int messageId, const std::string& topic, int tag, const std::string& reason) override;

protected:
    bool handleReceivedCommandResponse(const Message& message);
    bool handleReceivedCommandInternal(const Message& message);
    bool handleReceivedCommandExternal(const Message& message);
    bool handleReceivedRpcRequest(const Message& message);
    bool handleReceivedRpcResponse(const Message& message);

private:
    class CallbackScope;
    class ChangeNotifier;
    class TreeLock;
    class WriteScope;

    template <typename Handler>
    struct Registered
    {
        Handler handler;
        Handling handling;
    };

    // Node paths of a subtree, relative to it, by ability.
    struct TreeTopics
    {
        std::vector<std::string> get;
        std::vector<std::string> set;
        std::vector<std::string> monitor;
    };

    void startSteps();
    void stopSteps();
    void scheduleReconnect();
    void restartAfterConfig();
    void endSettingsTrial();
    // The broker showed that the settings on trial will not serve: their
    // trial ends now rather than when its time is over.
    void trialFailed(const std::string& reason);
    // Sends the probe of settings on trial and waits for it; true when it
    // came back on this connection.
    bool probeBroker(uint64_t connection);
    // A round of the subscriptions the broker refused on this connection.
    void resubscribeRefused(uint64_t connection);
    // Waits (bounded) until no queued request is waiting or running.
    void waitQueuedRequests();
    void subscriptionFunction(uint64_t connection);
    void subscriptionsThreadMain(uint64_t connection);
    // Sends the filters in SUBSCRIBE packets of many filters each, counted
    // into packets; a batch the library refuses at once is offered again a
    // while later, while the connection lasts (false then).
    bool subscribeBatches(const std::vector<std::string>& filters, uint64_t connection, std::size_t* packets);
    // A filter the broker confirmed or that no longer needs to be waited for.
    void settleSubscription(const std::string& topic);
    void endSubscriptionWait();
    bool offerQueued(const RequestQueue::Job& job, Handling handling = Handling::Queued);
    // A queued command that finds the queue full is answered on "error".
    void runCommand(const Registered<CommandHandler>& command, const Message& message, const std::string& topic);
    nlohmann::json busyError() const;
    nlohmann::json tooLargeError() const;
    // True when the topic is that of a probe of settings on trial, which is
    // no request; with back, the message counts as the probe come back.
    bool isProbe(const std::string& topic, bool back);
    void dispatch(const Message& message);
    bool publishUnder(const std::string& root, const Message& message, bool relative,
                      Content content = Content::Message);

    // Copies taken under the settings lock.
    Config configCopy() const;
    std::string root() const;
    bool logSwitch(bool (Config::*getter)() const) const;
    // The payload as it may appear in a log line.
    std::string loggablePayload(const std::string& topic, const std::string& payload) const;
    std::string relativeTopic(const std::string& topic) const;

    bool onDeliveryThread() const;
    // The awaited topics of outgoing calls: explicit ones stay until they are
    // unsubscribed; one that calls added stays until the last of them ends.
    bool awaitTopic(std::set<std::string>& awaited, std::map<std::string, std::size_t>& calls,
                    const std::string& topic, const std::string& subscription, const char* what);
    bool stopAwaiting(std::set<std::string>& awaited, const std::string& topic, const std::string& subscription);
    void joinCalls(std::set<std::string>& awaited, std::map<std::string, std::size_t>& calls,
                   const std::string& topic, const std::string& subscription, const char* what);
    void leaveCalls(std::set<std::string>& awaited, std::map<std::string, std::size_t>& calls,
                    const std::string& topic, const std::string& subscription);
    // Into the handler tables only: the subscriptions thread subscribes them
    // with everything else.
    void registerLambdaTreeOnce();
    bool updateTreeTopics(const std::string& path, bool unregister, bool subscribe);
    // Callers hold treeMutex.
    TreeTopics collectTreeTopics(const std::string& path) const;
    void dropMonitor(const std::string& nodePath);
    bool registerTreeTopics(const std::string& path, const TreeTopics& topics, bool subscribe);
    // The node's set, its setters run outside treeMutex.
    LambdaTree::ErrorMap writeNode(const std::string& path, const nlohmann::json& value);
    bool unregisterTreeTopics(const std::string& path, const TreeTopics& topics);
    // Runs the getters of the node and reads its value; false when there
    // is no such node.
    bool refreshNode(const std::string& path, nlohmann::json& value);
    void publishQueuedNode(const TreePublisher::Entry& entry);
    void republishHeldNodes();
    void publishNodeValue(const std::string& path, const nlohmann::json& value);
    void startMonitor(const std::string& nodePath, std::size_t skipMs);
    void stopMonitor(const std::string& nodePath, std::size_t skipMs);

    std::atomic<bool> running{false};
    // Between the broker's connection and its loss, as reported: the
    // library's own answer waits for any callback of it that is running.
    std::atomic<bool> brokerConnected{false};
    std::string logName;
    MQTTClient transport;
    Config config;
    std::minstd_rand0 rng;
    Semaphore connectedSemaphore;
    mutable std::mutex mutex;
    std::map<std::string, Registered<CommandHandler>> commands;
    std::map<std::string, Registered<CommandHandler>> externalCommands;
    std::map<std::string, Registered<RpcHandler>> rpcHandlers;
    std::set<std::string> expectedRpcs;
    std::set<std::string> expectedResponses;
    // Awaited topics that running calls added, with the number of calls on
    // each; under mutex.
    std::map<std::string, std::size_t> rpcCalls;
    std::map<std::string, std::size_t> commandCalls;
    std::mutex pendingRpcsMutex;
    std::map<std::string, CommandHandler> pendingRpcs;
    std::mutex pendingCommandsMutex;
    std::map<std::string, CommandHandler> pendingCommands;
    std::thread subscriptionsThread;

    // The subscriptions of the current connection: numbered by onConnected;
    // the filters the broker has yet to confirm; whether it has confirmed
    // them all.
    std::mutex subscriptionsMutex;
    std::condition_variable subscriptionsSettled;
    uint64_t connectionNumber = 0;        // under subscriptionsMutex
    std::chrono::steady_clock::time_point connectedAt;  // under subscriptionsMutex
    std::set<std::string> unconfirmed;    // under subscriptionsMutex
    std::atomic<bool> ready{false};
    // Filters the broker refused on this connection, awaiting their next
    // round, and the rounds so far; under subscriptionsMutex.
    std::set<std::string> refused;
    unsigned refusalRounds = 0;
    bool refusalRoundDue = false;
    // The probe of this connection's settings on trial: its topic and
    // whether it came back; under subscriptionsMutex.
    std::deque<std::string> probeTopics;
    bool probeBack = false;

    // Queued requests not yet done (waiting or running).
    std::mutex queuedMutex;
    std::condition_variable queuedDone;
    std::size_t queuedRequests = 0;  // under queuedMutex

    // Set once the first subscriptions thread registered the master tree.
    std::atomic<bool> lambdaTreeSubscribed{false};
    std::mutex lambdaTreeRegistration;
    // Declared before the tree: it outlives the change notifiers that queue
    // on it; its thread is stopped in the destructor before the tree goes.
    TreePublisher publisher;
    // Retained node publications that found no connection.
    std::mutex heldNodesMutex;
    std::vector<TreePublisher::Entry> heldNodes;
    // Guards tree and monitors, including the getters and setters run inside
    // a walk; taken before mutex, never waited for inside a signal emission.
    std::recursive_mutex treeMutex;
    LambdaTree tree;
    std::map<std::string, uint64_t> monitors;
    // Sets whose setters run outside treeMutex: a subtree is removed only
    // once none runs (its setters' owner may go right after).
    std::mutex writesMutex;
    std::condition_variable writesEnded;
    int writesRunning = 0;  // under writesMutex

    WarningThrottle sendFailures;

    std::atomic<long long> settingsTrialMs{0};
    // Innermost lock: settings, their trial, log name, secret topics and the
    // busy error.
    mutable std::mutex configMutex;
    SettingsTrial trial;
    std::set<std::string> secretTopics;
    nlohmann::json queueFullError;
    nlohmann::json payloadTooLargeError;
    // Serialises start, stop, restart and setConfig.
    std::recursive_mutex lifecycleMutex;
    // Subscriptions threads still running; the destructor waits for them.
    std::mutex threadsMutex;
    std::condition_variable threadsDone;
    int subscriptionThreads = 0;
    // Its thread runs requests into the members above; shut down first.
    RequestQueue requests{QueuedRequests};
    RequestQueue apartRequests{QueuedRequests};
    // Last member: its thread runs calls into the members above.
    DelayedCalls delayed;
};

} // namespace MQTT
