#include "mqtt/Client.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <exception>
#include <limits>
#include <system_error>

#include "String.h"
#include "Thread.h"
#include "Utils.h"
#include "mqtt/Payload.h"
#include "mqtt/PayloadMask.h"

namespace MQTT
{

namespace
{
const int ReconnectPauseMs = 2000;
const int StopPauseMs = 200;
const int RepeatPauseMs = 2000;
const int SubscriptionQoS = 0;
const int StopDisconnectTimeoutMs = 0;
// Longest wait for queued node publications when stopping.
const int PublisherDrainMs = 1000;
// Warnings of failed publications: at most this many per period.
const std::size_t SendFailureLines = 5;
const std::chrono::milliseconds SendFailurePeriod(10000);
const char* const ReconnectKey = "reconnect";
const char* const RestartKey = "restart";
const char* const TrialKey = "trial";
const char* const ResubscribeKey = "resubscribe";
// Probe topics of earlier connections kept, so that a late probe is still
// known as one.
const std::size_t ProbeTopicsKept = 8;
// Encoded size of a filter in a SUBSCRIBE packet beside its text: its
// length (2 octets) and its requested level (1 octet).
const std::size_t FilterOverhead = 3;

int64_t elapsedMs(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

unsigned long rngSeed()
{
    const auto ticks = std::chrono::system_clock::now().time_since_epoch().count();
    const unsigned long seed = static_cast<unsigned long>(ticks % 2147483647);
    return seed == 0 ? 1 : seed;
}

bool hasScheme(const std::string& url)
{
    return url.find("://") != std::string::npos;
}

bool isTlsUrl(const std::string& url)
{
    return url.rfind("ssl://", 0) == 0 || url.rfind("mqtts://", 0) == 0;
}

// A slot that throws must not break the client's own sequence.
template <typename... Args>
void raise(const char* name, Signal<Args...>& signal, Args... args)
{
    try {
        signal.emit(args...);
    } catch (const std::exception& e) {
        Log::error("[MQTT::Client] A slot of '%s' failed: %s", name, e.what());
    }
}
} // namespace

// Marks the time a library callback of a client runs on this thread; a
// settings change made inside it restarts the client only once the callback
// has finished (and the reply of a handler was handed over), on the client's
// own thread.
class Client::CallbackScope
{
public:
    explicit CallbackScope(Client* client)
        : client(client)
        , previous(current)
    {
        current = this;
    }

    ~CallbackScope()
    {
        current = previous;
        for (const auto& then : afterwards) {
            try {
                then();
            } catch (const std::exception& e) {
                Log::error("[MQTT::Client] A continuation after a reply failed: %s", e.what());
            }
        }
        if (restartPending)
            client->delayed.schedule(RestartKey, 0, [c = client] { c->restartAfterConfig(); });
    }

    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;

    static CallbackScope* active() { return current; }

    Client* const client;
    bool restartPending = false;
    // Run once the callback is over, its reply handed over.
    std::vector<std::function<void()>> afterwards;

private:
    CallbackScope* const previous;
    static thread_local CallbackScope* current;
};

thread_local Client::CallbackScope* Client::CallbackScope::current = nullptr;

Client::Client(const std::string& root, const std::string& logName)
    : logName(logName)
    , transport(this)
    , config(root, logName)
    , rng(rngSeed())
    , connectedSemaphore("", 0, 1)
    , publisher([this](const TreePublisher::Entry& entry) { publishQueuedNode(entry); })
    , sendFailures(SendFailureLines, SendFailurePeriod)
    , queueFullError(nlohmann::json{{"description", "Too many requests waiting"}})
    , payloadTooLargeError(nlohmann::json{{"description", "Payload too large"}})
{
    transport.setPayloadFilter(
        [this](const std::string& topic, const std::string& payload) { return loggablePayload(topic, payload); });
}

Client::~Client()
{
    {
        std::lock_guard<std::recursive_mutex> life(lifecycleMutex);
        if (running)
            stopSteps();
    }
    // A queued request may schedule a restart: before the delayed calls end.
    requests.shutdown();
    apartRequests.shutdown();
    delayed.shutdown();
    publisher.shutdown();
    {
        std::unique_lock<std::mutex> lock(threadsMutex);
        threadsDone.wait(lock, [this] { return subscriptionThreads == 0; });
    }
    // Reports stop here, before the members they use go.
    transport.close();
}

void Client::start()
{
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex);
    if (running)
        return;
    startSteps();
}

void Client::stop()
{
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex);
    if (!running)
        return;
    stopSteps();
}

void Client::restart()
{
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex);
    if (!running)
        return;
    stopSteps();
    startSteps();
}

void Client::startSteps()
{
    log(Log::Info, "Starting...");
    raise("starting", starting);
    running = true;

    const long long trialMs = settingsTrialMs;
    bool onTrial = false;
    const Config settings = [&] {
        std::lock_guard<std::mutex> lock(configMutex);
        onTrial = trial.started(config);
        return config;
    }();
    std::string clientId = settings.getClientId();
    if (clientId.empty())
        clientId = Utils::getProcessId();
    const std::string url = settings.getUrl();
    log(Log::Info, "Connecting to broker:%s with clientId: %s).", url.c_str(), clientId.c_str());

    transport.setClientId(clientId);
    transport.setUrl(hasScheme(url) ? url : "tcp://" + url);
    transport.setUsername(settings.getUsername());
    transport.setPassword(settings.getPassword());
    transport.setKeepAlive(static_cast<int>(settings.getKeepAlive()));
    transport.setLogEnabled(settings.getLogLowLevel());
    if (isTlsUrl(url)) {
        transport.setEnableServerCertAuth(true);
        transport.setVerifyHostName(true);
    }
    transport.connect();
    if (onTrial && trialMs > 0) {
        log(Log::Info,
            "Settings on trial: unless they serve within %lld ms (connected, every topic subscribed, a probe back) "
            "the client goes back to those that last served",
            trialMs);
        delayed.schedule(TrialKey, static_cast<int>(trialMs), [this] { endSettingsTrial(); });
    }
    log(Log::Info, "Started!");
}

void Client::stopSteps()
{
    log(Log::Info, "Stopping...");
    // Not ready from here on: what the slots of stopping publish says that
    // the client leaves this broker.
    endSubscriptionWait();
    raise("stopping", stopping);
    Thread::sleep(StopPauseMs);
    // The requests this broker delivered are answered on it, before it is
    // left.
    waitQueuedRequests();
    // The state published at shutdown still leaves.
    if (!publisher.drain(PublisherDrainMs))
        log(Log::Warning, "Node publications still queued at stop");
    running = false;
    // No attempt and no repetition follows a stop.
    delayed.cancelAll();
    // Before the disconnect: its report is no loss of the connection.
    brokerConnected = false;
    transport.disconnect(StopDisconnectTimeoutMs);
    endSubscriptionWait();
    log(Log::Info, "Stopped!");
}

void Client::restartAfterConfig()
{
    std::lock_guard<std::recursive_mutex> life(lifecycleMutex);
    if (!running)
        return;
    stopSteps();
    startSteps();
}

void Client::endSettingsTrial()
{
    {
        std::lock_guard<std::recursive_mutex> life(lifecycleMutex);
        if (!running)
            return;
        const long long trialMs = settingsTrialMs;
        Config back = configCopy();
        std::string failure;
        std::string url;
        std::string user;
        SettingsTrial::Verdict verdict = SettingsTrial::Verdict::Settled;
        {
            std::lock_guard<std::mutex> lock(configMutex);
            url = String::excerpt(config.getUrl());
            user = String::excerpt(config.getUsername());
            verdict = trial.expired(back, failure);
            if (verdict == SettingsTrial::Verdict::GoBack)
                config = back;
        }
        if (failure.empty())
            failure = String::format("not served within %lld ms", trialMs);
        switch (verdict) {
        case SettingsTrial::Verdict::Settled:
            return;
        case SettingsTrial::Verdict::NothingToGoBackTo:
            log(Log::Warning,
                "The settings in force did not serve (broker '%s', user '%s': %s), and no earlier settings ever "
                "served: the attempts go on with these",
                url.c_str(), user.c_str(), failure.c_str());
            return;
        case SettingsTrial::Verdict::GoBack:
            log(Log::Warning,
                "The new settings did not serve (broker '%s', user '%s': %s): back to the settings that last served "
                "(broker '%s', user '%s')",
                url.c_str(), user.c_str(), failure.c_str(), String::excerpt(back.getUrl()).c_str(),
                String::excerpt(back.getUsername()).c_str());
            stopSteps();
            startSteps();
            break;
        }
    }
    // Outside the lifecycle lock: a slot may write the settings away, under
    // a lock of its own that is held around setConfig elsewhere.
    raise("settingsRestored", settingsRestored);
}

void Client::trialFailed(const std::string& reason)
{
    if (settingsTrialMs <= 0)
        return;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        if (!trial.judging())
            return;
        trial.failed(reason);
    }
    // Replaces the pending end of the trial: it is judged now.
    delayed.schedule(TrialKey, 0, [this] { endSettingsTrial(); });
}

void Client::scheduleReconnect()
{
    delayed.schedule(ReconnectKey, ReconnectPauseMs, [this] {
        std::lock_guard<std::recursive_mutex> life(lifecycleMutex);
        // A connection made meanwhile (a restart) is kept, and so is one
        // still waiting for the broker: a second attempt under the same
        // client id would make the broker drop the first. Should that one
        // fail, its failure schedules the next attempt.
        if (running && !transport.isConnected() && !transport.isConnecting())
            transport.connect();
    });
}

bool Client::isRunning() const
{
    return running;
}

bool Client::isConnected() const
{
    return transport.isConnected();
}

bool Client::isReady() const
{
    return ready && brokerConnected;
}

bool Client::waitConnected(int ms)
{
    return connectedSemaphore.Wait(ms);
}

Config Client::getConfig() const
{
    return configCopy();
}

Config Client::configCopy() const
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config;
}

bool Client::setConfig(const Config& newConfig)
{
    bool same = false;
    try {
        same = configCopy().toJson() == newConfig.toJson();
    } catch (const std::exception&) {
        same = false;
    }
    if (same)
        return true;

    CallbackScope* scope = CallbackScope::active();
    if (scope) {
        // On a library callback: no pause and no connection change here.
        {
            std::lock_guard<std::mutex> lock(configMutex);
            config = newConfig;
            trial.offered();
        }
        if (running) {
            if (scope->client == this)
                scope->restartPending = true;
            else
                delayed.schedule(RestartKey, 0, [this] { restartAfterConfig(); });
        }
        return true;
    }

    std::lock_guard<std::recursive_mutex> life(lifecycleMutex);
    {
        std::lock_guard<std::mutex> lock(configMutex);
        config = newConfig;
        trial.offered();
    }
    if (running) {
        stopSteps();
        startSteps();
    }
    return true;
}

void Client::setSettingsTrial(std::chrono::milliseconds trialTime)
{
    // The client's timer counts in int milliseconds.
    settingsTrialMs = std::clamp<long long>(trialTime.count(), 0, std::numeric_limits<int>::max());
}

void Client::setLogName(const std::string& name)
{
    std::lock_guard<std::mutex> lock(configMutex);
    logName = name;
}

std::string Client::getLogName() const
{
    std::lock_guard<std::mutex> lock(configMutex);
    return logName;
}

void Client::addSecretTopic(const std::string& relativeTopic)
{
    std::lock_guard<std::mutex> lock(configMutex);
    secretTopics.insert(relativeTopic);
}

std::string Client::root() const
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config.getBase();
}

bool Client::logSwitch(bool (Config::*getter)() const) const
{
    std::lock_guard<std::mutex> lock(configMutex);
    return (config.*getter)();
}

void Client::log(Log::Level level, const char* format, ...) const
{
    bool logfmt = false;
    std::string name;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        logfmt = config.getLogfmt();
        name = formatSafe(logName);
    }
    std::string outer;
    if (logfmt)
        outer = String::format("lib=keelbase module=mqtt class=Client client=\"%s\" message=\"%s\"", name.c_str(),
                               format);
    else
        outer = String::format("[%s::Client] %s", name.c_str(), format);

    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Log::vprint(level, outer.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
}

void Client::onConnected()
{
    CallbackScope scope(this);
    const std::string url = configCopy().getUrl();
    log(Log::Info, "Connected to broker: '%s'", url.c_str());
    if (!running) {
        // Stopped while the attempt was under way.
        transport.disconnect(StopDisconnectTimeoutMs);
        return;
    }
    brokerConnected = true;
    uint64_t connection = 0;
    {
        std::lock_guard<std::mutex> lock(subscriptionsMutex);
        connection = ++connectionNumber;
        connectedAt = std::chrono::steady_clock::now();
        unconfirmed.clear();
        ready = false;
        refused.clear();
        refusalRounds = 0;
        refusalRoundDue = false;
    }

    std::lock_guard<std::mutex> lock(threadsMutex);
    try {
        subscriptionsThread = std::thread(&Client::subscriptionsThreadMain, this, connection);
    } catch (const std::system_error& e) {
        log(Log::Error, "Subscriptions thread could not start: %s", e.what());
        return;
    }
    ++subscriptionThreads;
    connectedSemaphore.Post(1);
    subscriptionsThread.detach();
}

void Client::subscriptionsThreadMain(uint64_t connection)
{
    log(Log::Info, "Subscriptions thread started!");
    registerLambdaTreeOnce();
    subscriptionFunction(connection);
    log(Log::Info, "Subscriptions thread ended!");
    raise("connected", connected);
    // After what the connected signal's slots publish, which goes first.
    republishHeldNodes();

    std::lock_guard<std::mutex> lock(threadsMutex);
    --subscriptionThreads;
    threadsDone.notify_all();
}

// Handlers and the library's other reports of this client run here.
bool Client::onDeliveryThread() const
{
    const CallbackScope* scope = CallbackScope::active();
    return scope && scope->client == this;
}

// The master tree's topics go into the handler tables once; later
// connections subscribe them again from the tables.
void Client::registerLambdaTreeOnce()
{
    std::lock_guard<std::mutex> lock(lambdaTreeRegistration);
    if (lambdaTreeSubscribed)
        return;
    updateTreeTopics(std::string(), false, false);
    lambdaTreeSubscribed = true;
}

// Everything in few SUBSCRIBE packets, then the wait for the broker's
// confirmation of each filter: only then does a request on any of them reach
// its handler, and only then is the client ready.
void Client::subscriptionFunction(uint64_t connection)
{
    const std::string base = root();
    const bool verbose = logSwitch(&Config::getLogSubscriptions);
    std::vector<std::string> topics;
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : externalCommands) {
            if (!running)
                return;
            if (verbose)
                log(Log::Debug, "Subscribing to external command '%s'...", entry.first.c_str());
            topics.push_back(entry.first);
        }
        for (const auto& entry : commands) {
            if (!running)
                return;
            const std::string topic = Utils::combinePath(base, entry.first);
            if (verbose)
                log(Log::Debug, "Subscribing to command '%s'...", topic.c_str());
            topics.push_back(topic);
        }
        for (const auto& entry : rpcHandlers) {
            if (!running)
                return;
            const std::string name = Utils::combinePath(base, entry.first);
            for (const char* suffix : {"request/+", "request/+/+"}) {
                const std::string topic = Utils::combinePath(name, suffix);
                if (verbose)
                    log(Log::Debug, "Subscribing to rpc '%s'...", topic.c_str());
                topics.push_back(topic);
            }
        }
        for (const auto& entry : expectedRpcs) {
            if (!running)
                return;
            if (verbose)
                log(Log::Debug, "Subscribing to expected rpc '%s'...", entry.c_str());
            topics.push_back(Utils::combinePath(entry, "/response/+"));
        }
        for (const auto& entry : expectedResponses) {
            if (!running)
                return;
            if (verbose)
                log(Log::Debug, "Subscribing to expected response '%s'...", entry.c_str());
            topics.push_back(entry);
        }
    }
    {
        std::lock_guard<std::mutex> lock(subscriptionsMutex);
        if (connection != connectionNumber)
            return;
        unconfirmed.insert(topics.begin(), topics.end());
    }
    std::size_t packets = 0;
    subscribeBatches(topics, connection, &packets);
    int64_t sinceConnection = 0;
    {
        std::unique_lock<std::mutex> lock(subscriptionsMutex);
        subscriptionsSettled.wait(lock, [&] { return connection != connectionNumber || unconfirmed.empty(); });
        if (connection != connectionNumber)
            return;
        sinceConnection = elapsedMs(connectedAt);
    }
    log(Log::Info, "All %zu topics subscribed in %zu SUBSCRIBE packets, %lld ms after the connection", topics.size(),
        packets, static_cast<long long>(sinceConnection));

    bool onTrial = false;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        onTrial = trial.judging();
    }
    if (onTrial && settingsTrialMs > 0 && !probeBroker(connection))
        return;
    std::lock_guard<std::mutex> lock(subscriptionsMutex);
    if (connection != connectionNumber)
        return;
    ready = true;
    // Under the subscriptions lock: a stop, which a start with other
    // settings follows, cannot come between the check above and this.
    std::lock_guard<std::mutex> settings(configMutex);
    trial.served();
}

// A broker may confirm every subscription and still deliver nothing to this
// user (a read the ACL denies): only a message that comes back shows that
// requests reach the client.
bool Client::probeBroker(uint64_t connection)
{
    std::string name;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // A name that stands for many (a wildcard level) is no topic to send on.
        for (const auto& entry : rpcHandlers) {
            if (entry.first.find_first_of("+#") == std::string::npos) {
                name = entry.first;
                break;
            }
        }
        if (name.empty())
            return true;
    }
    const std::string nonce = String::format(
        "settings-probe-%llu-%llu", static_cast<unsigned long long>(connection),
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()));
    const std::string topic = Utils::combinePath(Utils::combinePath(root(), name), "request/" + nonce);
    {
        std::lock_guard<std::mutex> lock(subscriptionsMutex);
        if (connection != connectionNumber)
            return false;
        probeTopics.push_back(topic);
        if (probeTopics.size() > ProbeTopicsKept)
            probeTopics.pop_front();
        probeBack = false;
    }
    const auto waitMs = static_cast<long long>(ProbeWait.count());
    if (transport.publish(topic, nonce, SubscriptionQoS, false)) {
        std::unique_lock<std::mutex> lock(subscriptionsMutex);
        subscriptionsSettled.wait_for(lock, ProbeWait, [&] { return connection != connectionNumber || probeBack; });
        if (connection != connectionNumber)
            return false;
        if (probeBack) {
            log(Log::Info, "The probe came back after %lld ms: the broker serves",
                static_cast<long long>(elapsedMs(connectedAt)));
            return true;
        }
    }
    trialFailed(String::format("a message sent to its own request topic did not come back within %lld ms", waitMs));
    return false;
}

bool Client::subscribeBatches(const std::vector<std::string>& filters, uint64_t connection, std::size_t* packets)
{
    bool handedOver = true;
    std::vector<std::string> batch;
    std::size_t bytes = 0;
    const auto send = [&] {
        if (batch.empty())
            return;
        if (packets)
            ++*packets;
        if (!transport.subscribe(batch, SubscriptionQoS)) {
            handedOver = false;
            // Refused before it left: offered again while this connection
            // lasts (the next one subscribes everything anyway).
            delayed.schedule("", RepeatPauseMs, [this, batch, connection] {
                bool current = false;
                {
                    std::lock_guard<std::mutex> lock(subscriptionsMutex);
                    current = connection == connectionNumber;
                }
                if (running && current)
                    subscribeBatches(batch, connection, nullptr);
            });
        }
        batch.clear();
        bytes = 0;
    };
    for (const auto& filter : filters) {
        const std::size_t size = filter.size() + FilterOverhead;
        if (!batch.empty() && bytes + size > SubscribePacketBytes)
            send();
        batch.push_back(filter);
        bytes += size;
    }
    send();
    return handedOver;
}

void Client::settleSubscription(const std::string& topic)
{
    std::lock_guard<std::mutex> lock(subscriptionsMutex);
    if (unconfirmed.erase(topic) > 0 && unconfirmed.empty())
        subscriptionsSettled.notify_all();
}

// The connection ended (or the client stops): its subscriptions thread stops
// waiting, and nothing is ready until the next one confirmed all.
void Client::endSubscriptionWait()
{
    std::lock_guard<std::mutex> lock(subscriptionsMutex);
    ++connectionNumber;
    unconfirmed.clear();
    ready = false;
    subscriptionsSettled.notify_all();
}

void Client::afterReply(std::function<void()> then)
{
    CallbackScope* scope = CallbackScope::active();
    if (scope == nullptr) {
        then();
        return;
    }
    scope->afterwards.push_back(std::move(then));
}

bool Client::offerQueued(const RequestQueue::Job& job, Handling handling)
{
    {
        std::lock_guard<std::mutex> lock(queuedMutex);
        ++queuedRequests;
    }
    // Counted until the job is done, or dropped without running.
    const std::shared_ptr<void> pending(nullptr, [this](void*) {
        std::lock_guard<std::mutex> lock(queuedMutex);
        --queuedRequests;
        queuedDone.notify_all();
    });
    // Run as the delivery thread runs handlers: a settings change made by
    // one restarts the client only once its reply is handed over.
    RequestQueue& queue = handling == Handling::QueuedApart ? apartRequests : requests;
    return queue.offer([this, job, pending] {
        CallbackScope scope(this);
        job();
    });
}

void Client::waitQueuedRequests()
{
    // A request that stops the client itself cannot wait for its own end.
    if (CallbackScope::active())
        return;
    std::unique_lock<std::mutex> lock(queuedMutex);
    if (!queuedDone.wait_for(lock, QueuedRequestsWait, [this] { return queuedRequests == 0; }))
        log(Log::Warning, "%zu queued request(s) still waiting or running when leaving the broker", queuedRequests);
}

void Client::setBusyError(const nlohmann::json& error)
{
    std::lock_guard<std::mutex> lock(configMutex);
    queueFullError = error;
}

nlohmann::json Client::busyError() const
{
    std::lock_guard<std::mutex> lock(configMutex);
    return queueFullError;
}

void Client::setTooLargeError(const nlohmann::json& error)
{
    std::lock_guard<std::mutex> lock(configMutex);
    payloadTooLargeError = error;
}

nlohmann::json Client::tooLargeError() const
{
    std::lock_guard<std::mutex> lock(configMutex);
    return payloadTooLargeError;
}

void Client::onDisconnected()
{
    CallbackScope scope(this);
    // False already when the client itself left the broker.
    const bool lost = brokerConnected.exchange(false);
    endSubscriptionWait();
    log(Log::Info, "Disconnected from broker.");
    raise("disconnected", disconnected);
    if (running) {
        if (lost)
            trialFailed("the broker ended the connection before the settings served");
        scheduleReconnect();
    }
}

void Client::onConnectFailed(const std::string& reason)
{
    CallbackScope scope(this);
    brokerConnected = false;
    endSubscriptionWait();
    log(Log::Error, "Connection failed (reason=%s).", reason.c_str());
    {
        std::lock_guard<std::mutex> lock(configMutex);
        trial.failed(reason);
    }
    raise("connectFailed", connectFailed);
    if (running)
        scheduleReconnect();
}

void Client::onSubscribed(const std::string& topic)
{
    CallbackScope scope(this);
    if (logSwitch(&Config::getLogSubscriptions))
        log(Log::Info, "Subscribed to topic '%s'.", topic.c_str());
    // Every confirmation is announced before the connection's connected.
    raise("subscribed", subscribed, topic);
    settleSubscription(topic);
}

void Client::onSubscribeFailed(const std::string& topic)
{
    CallbackScope scope(this);
    if (subscribeFailed.slotCount() > 0) {
        // Its slot answers for it: the connection's wait does not.
        raise("subscribeFailed", subscribeFailed, topic);
        settleSubscription(topic);
        return;
    }
    trialFailed(String::format("the broker refused the subscription of '%s'", String::excerpt(topic).c_str()));
    // A broker that refuses one filter usually refuses them all, at every
    // try: the refusals of a round are asked for again together, after a
    // pause that grows from round to round.
    uint64_t connection = 0;
    std::chrono::milliseconds pause(0);
    {
        std::lock_guard<std::mutex> lock(subscriptionsMutex);
        if (!running || !brokerConnected)
            return;
        refused.insert(topic);
        if (refusalRoundDue)
            return;
        refusalRoundDue = true;
        connection = connectionNumber;
        pause = std::min<std::chrono::milliseconds>(FirstResubscribePause * (1LL << std::min(refusalRounds, 5u)),
                                                    LastResubscribePause);
    }
    delayed.schedule(ResubscribeKey, static_cast<int>(pause.count()),
                     [this, connection] { resubscribeRefused(connection); });
}

void Client::resubscribeRefused(uint64_t connection)
{
    std::vector<std::string> again;
    unsigned round = 0;
    {
        std::lock_guard<std::mutex> lock(subscriptionsMutex);
        if (!running || connection != connectionNumber)
            return;
        again.assign(refused.begin(), refused.end());
        refused.clear();
        refusalRoundDue = false;
        round = ++refusalRounds;
    }
    if (again.empty())
        return;
    log(Log::Error, "The broker refused %zu subscription(s) (the first '%s'): asking again (round %u)", again.size(),
        String::excerpt(again.front()).c_str(), round);
    subscribeBatches(again, connection, nullptr);
}

void Client::onUnsubscribed(const std::string& topic)
{
    CallbackScope scope(this);
    if (logSwitch(&Config::getLogSubscriptions))
        log(Log::Info, "Unsubscribed from topic '%s'.", topic.c_str());
}

void Client::onUnsubscribeFailed(const std::string& topic)
{
    CallbackScope scope(this);
    log(Log::Error, "Failed to unsubscribe from topic '%s'", topic.c_str());
    delayed.schedule("", RepeatPauseMs, [this, topic] {
        if (running)
            transport.unsubscribe(topic);
    });
}

void Client::onMessageSent(int) {}

void Client::onMessageDelivered(int) {}

// Also called on the publishing thread, for a publication refused at once.
void Client::onMessageSendFailed(int messageId, const std::string& topic, int tag, const std::string& reason)
{
    const Content content = tag >= 0 && tag <= static_cast<int>(Content::Completion) ? static_cast<Content>(tag)
                                                                                      : Content::Message;
    const std::string id = messageId != 0 ? String::format(" (id=%d)", messageId) : std::string();
    // Each is the only trace of an answer its caller waits for, and there is
    // at most one per request.
    if (content == Content::Completion) {
        log(Log::Warning, "Completion on '%s'%s not delivered: %s", String::excerpt(topic).c_str(), id.c_str(),
            String::excerpt(reason).c_str());
        return;
    }
    std::size_t held = 0;
    if (!sendFailures.admit(held))
        return;
    const std::string more =
        held > 0 ? String::format(" (%zu more failed publications not logged)", held) : std::string();
    log(Log::Warning, "Publishing %s on '%s'%s failed: %s%s", contentName(content), String::excerpt(topic).c_str(),
        id.c_str(), String::excerpt(reason).c_str(), more.c_str());
}

bool Client::isProbe(const std::string& topic, bool back)
{
    std::lock_guard<std::mutex> lock(subscriptionsMutex);
    if (std::find(probeTopics.begin(), probeTopics.end(), topic) == probeTopics.end())
        return false;
    if (back && topic == probeTopics.back()) {
        probeBack = true;
        subscriptionsSettled.notify_all();
    }
    return true;
}

void Client::onMessageReceived(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    CallbackScope scope(this);
    if (isProbe(topic, true))
        return;
    const Message message(topic, payload, fromRetainFlag(retained), fromLevel(qos));
    try {
        logReceived(Log::Info, message);
    } catch (const std::exception& e) {
        Log::error("[MQTT::Client] Received message not logged: %s", e.what());
    }
    dispatch(message);
}

void Client::onMessageTooLarge(const std::string& topic, std::size_t payloadBytes, int qos, bool retained)
{
    CallbackScope scope(this);
    // Never taken as a request, nor as the probe, which is small.
    if (isProbe(topic, false))
        return;
    log(Log::Warning, "Message on '%s' refused on arrival: payload of %zu bytes, more than %zu",
        String::excerpt(topic).c_str(), payloadBytes, MaxPayloadBytes);
    Message message(topic, std::string(), fromRetainFlag(retained), fromLevel(qos));
    message.tooLargeBytes = payloadBytes;
    dispatch(message);
}

} // namespace MQTT
