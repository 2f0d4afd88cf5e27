/*
 * Runs MQTT connections for a single MQTTClientListener without blocking its caller. Settings are
 * kept under one mutex and copied into each connection attempt. Requests go to the current
 * MQTTConnection, and outcomes reach the listener through deliver. connect starts a detached
 * thread that builds a new connection object, and a request serial lets a later connect,
 * disconnect or close overtake an attempt that is still running. Replaced connection objects are
 * retired into a list and released once they are idle and unshared; close disconnects, waits for
 * running attempts and releases every retired object.
 */
#include "mqtt/MQTTClient.h"

#include <cstdarg>
#include <map>
#include <system_error>
#include <thread>

#include "String.h"
#include "mqtt/MQTTClientListener.h"
#include "mqtt/MQTTConnection.h"
#include "mqtt/PayloadMask.h"

namespace
{
// Applied in the constructor. setKeepAlive can override it later.
const int DefaultKeepAliveSec = 20;
const int ConnectTimeoutSec = 5;
// close waits up to this long for the last request, and again for its own disconnect;
// CloseDisconnectTimeoutMs is passed to that disconnect itself.
const std::chrono::milliseconds CloseWait(1000);
const int CloseDisconnectTimeoutMs = 500;
// A replaced connection object is kept at least this long, so that a
// callback the library was just starting for it has long returned.
const std::chrono::milliseconds RetiredGrace(1000);
// When the transport queue is full, publish retries at this interval until RoomWait has passed.
const std::chrono::milliseconds RoomPoll(2);
// The reason passed to onMessageSendFailed when publish finds no connection object.
const char* const NotConnected = "not connected";

// The return codes for which publish waits and retries instead of failing: the buffer is full, the
// in-flight window is full, or no message id is free.
bool queueFull(int code)
{
    return code == MQTTASYNC_MAX_BUFFERED_MESSAGES || code == MQTTASYNC_MAX_MESSAGES_INFLIGHT
        || code == MQTTASYNC_NO_MORE_MSGIDS;
}

// Set by CallbackMark while a callback runs. It is per thread, so a thread inside one client's
// callback does not count as being on another client's callback thread.
thread_local const MQTTClient* callbackTransport = nullptr;
} // namespace

MQTTClient::CallbackMark::CallbackMark(const MQTTClient& transport)
    : previous(callbackTransport)
{
    callbackTransport = &transport;
}

MQTTClient::CallbackMark::~CallbackMark()
{
    callbackTransport = previous;
}

bool MQTTClient::onCallbackThread() const
{
    // True only while this thread is inside a CallbackMark for this very client. publish uses it
    // to decide whether it may wait for room.
    return callbackTransport == this;
}

mqtt::create_options MQTTClient::createOptions()
{
    mqtt::create_options options;
    options.set_max_buffered_messages(MaxBufferedMessages);
    // Publishing while disconnected is refused outright instead of being queued.
    options.set_send_while_disconnected(false);
    // A full queue refuses the new publication, which the caller then
    // handles; the library never drops an older one on its own.
    options.set_delete_oldest_messages(false);
    // QoS 0 publications are never restored: no copy of each goes to the
    // persistence.
    options.set_persist_qos0(false);
    return options;
}

void* MQTTClient::contextOf(int tag)
{
    // The tag travels as a pointer-sized integer, not as an address, and tagOf reverses the
    // conversion: tag 7 becomes the pointer value 7 and comes back as 7.
    return reinterpret_cast<void*>(static_cast<intptr_t>(tag));
}

int MQTTClient::tagOf(void* context)
{
    return static_cast<int>(reinterpret_cast<intptr_t>(context));
}

MQTTClient::MQTTClient(MQTTClientListener* listener)
    : listener(listener)
{
    // Defaults: clean session, keep-alive of DefaultKeepAliveSec, connect timeout of
    // ConnectTimeoutSec, and an in-flight limit of MaxInflightMessages.
    connectOptions.set_keep_alive_interval(DefaultKeepAliveSec);
    connectOptions.set_clean_session(true);
    connectOptions.set_connect_timeout(ConnectTimeoutSec);
    connectOptions.set_max_inflight(MaxInflightMessages);
}

MQTTClient::~MQTTClient()
{
    // close returns at once if it has already run. Otherwise it waits for attempts and frees every
    // connection object before the members are destroyed.
    close();
}

void MQTTClient::setClientId(const std::string& clientId)
{
    std::lock_guard<std::mutex> lock(mutex);
    // Takes effect at the next connect, because attempt copies id, url and options under the
    // mutex.
    m_clientId = clientId;
}

std::string MQTTClient::clientId() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_clientId;
}

void MQTTClient::setUrl(const std::string& url)
{
    std::lock_guard<std::mutex> lock(mutex);
    m_url = url;
}

std::string MQTTClient::url() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return m_url;
}

void MQTTClient::setKeepAlive(int seconds)
{
    std::lock_guard<std::mutex> lock(mutex);
    connectOptions.set_keep_alive_interval(seconds);
}

void MQTTClient::setCleanSession(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    connectOptions.set_clean_session(on);
}

void MQTTClient::setUsername(const std::string& username)
{
    std::lock_guard<std::mutex> lock(mutex);
    connectOptions.set_user_name(username);
}

std::string MQTTClient::username() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return connectOptions.get_user_name();
}

void MQTTClient::setPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex);
    connectOptions.set_password(password);
}

std::string MQTTClient::password() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return connectOptions.get_password_str();
}

void MQTTClient::attachSsl()
{
    // Caller holds the mutex. sslOptions is copied into connectOptions after every change, so
    // connectOptions carries all SSL settings made so far.
    connectOptions.set_ssl(sslOptions);
}

void MQTTClient::setTrustStore(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    sslOptions.set_trust_store(path);
    attachSsl();
}

void MQTTClient::setKeyStore(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    sslOptions.set_key_store(path);
    attachSsl();
}

void MQTTClient::setPrivateKey(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    sslOptions.set_private_key(path);
    attachSsl();
}

void MQTTClient::setPrivateKeyPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex);
    sslOptions.set_private_key_password(password);
    attachSsl();
}

void MQTTClient::setEnabledCipherSuites(const std::string& suites)
{
    std::lock_guard<std::mutex> lock(mutex);
    sslOptions.set_enabled_cipher_suites(suites);
    attachSsl();
}

void MQTTClient::setEnableServerCertAuth(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    sslOptions.set_enable_server_cert_auth(on);
    attachSsl();
}

void MQTTClient::setVerifyHostName(bool on)
{
    std::lock_guard<std::mutex> lock(mutex);
    sslOptions.set_verify(on);
    attachSsl();
}

void MQTTClient::setWill(const std::string& topic, const std::string& payload, int qos, bool retained)
{
    std::lock_guard<std::mutex> lock(mutex);
    willOptions.set_topic(topic);
    willOptions.set_payload(payload);
    willOptions.set_retained(retained);
    willOptions.set_qos(qos);
    // The will is copied into connectOptions, so it applies only to connections made later.
    connectOptions.set_will(willOptions);
}

void MQTTClient::setLogEnabled(bool on)
{
    logSwitch = on;
}

void MQTTClient::setPayloadFilter(const PayloadFilter& filter)
{
    std::lock_guard<std::mutex> lock(mutex);
    // A set filter replaces the default password masking in loggablePayload.
    payloadFilter = filter;
}

std::shared_ptr<MQTTConnection> MQTTClient::currentConnection() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // Returns a shared copy, so the caller can keep using the object after the lock is released,
    // even if a connect replaces it meanwhile.
    return connection;
}

// Caller holds the mutex.
void MQTTClient::retireCurrent()
{
    if (!connection)
        return;
    // The object is retired, then kept with a timestamp, so that releaseRetired frees it only
    // after RetiredGrace.
    connection->retire();
    retired.push_back({connection, std::chrono::steady_clock::now()});
    connection.reset();
    // Cleared so that isConnecting stops following the old object's connect.
    connectToken.reset();
}

// Returns true once the attempt thread has started, not when the connection is made; the outcome
// arrives through the listener.
bool MQTTClient::connect()
{
    log(Log::Debug, "Connecting to '%s'", url().c_str());
    uint64_t serial = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing)
            return false;
        // Each connect takes a new serial, and an attempt whose serial is no longer the latest
        // does not install its object.
        serial = ++requestSerial;
        // From now on the old connection object's reports are history.
        retireCurrent();
        // Counted before the thread exists, so close, which waits for zero, cannot miss this
        // attempt.
        ++attemptsRunning;
    }
    try {
        // The thread is detached; close learns that it has finished through attemptsRunning and
        // attemptsDone, not through a join.
        std::thread(&MQTTClient::attempt, this, serial).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Thread creation failed, so the count is undone and close is woken in case it is
            // waiting for zero.
            --attemptsRunning;
        }
        attemptsDone.notify_all();
        log(Log::Error, "[ERROR] %s", e.what());
        return false;
    }
    return true;
}

// The serial is checked twice: once before building the object, and again under the lock before
// installing it, because building runs unlocked. For example, connect takes serial 1 and
// disconnect then takes 2, so attempt 1 builds its object but does not install it.
void MQTTClient::attempt(uint64_t serial)
{
    std::string url;
    std::string id;
    mqtt::connect_options options;
    bool current = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        current = !closing && serial == requestSerial;
        url = m_url;
        id = m_clientId;
        // Copied under one lock, so the attempt uses a consistent snapshot even if setters run
        // meanwhile.
        options = connectOptions;
    }

    std::string failure;
    if (current) {
        try {
            auto fresh = std::make_shared<MQTTConnection>(*this, url, id, &persistence);
            {
                std::lock_guard<std::mutex> lock(mutex);
                current = !closing && serial == requestSerial;
                if (current)
                    connection = fresh;
            }
            if (current) {
                // Runs unlocked. lastToken always takes the token, but connectToken does so only
                // if fresh is still the current object, since another connect may have retired it
                // in between.
                auto token = fresh->connect(options);
                std::lock_guard<std::mutex> lock(mutex);
                lastToken = token;
                if (connection == fresh)
                    connectToken = token;
            }
            // Overtaken before it was used: it was never connected and has
            // no callback running, so it goes here.
        } catch (const std::exception& e) {
            failure = e.what();
        }
    }

    // Only exceptions from building or starting the connection are reported here; a refused
    // connection is reported by MQTTConnectListener.
    if (!failure.empty()) {
        log(Log::Error, "[ERROR] %s", failure.c_str());
        reportConnectFailed(failure);
    }
    // Each attempt also frees any retired objects whose grace period has passed.
    releaseRetired(false);

    std::lock_guard<std::mutex> lock(mutex);
    // Decremented last, after any report, so close cannot go on while this attempt may still be
    // using the listener.
    --attemptsRunning;
    attemptsDone.notify_all();
}

void MQTTClient::reportConnectFailed(const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Dropped once closing has begun, so no report races close.
        if (closing)
            return;
    }
    // close() waits for this attempt, so the listener is still there.
    deliver([&](MQTTClientListener& l) { l.onConnectFailed(reason); });
}

void MQTTClient::releaseRetired(bool all)
{
    // With all false, only entries older than RetiredGrace, idle and held solely by this list are
    // freed; with all true, every entry is freed. The objects are waited for and destroyed outside
    // the lock.
    std::vector<std::shared_ptr<MQTTConnection>> released;
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        for (auto it = retired.begin(); it != retired.end();) {
            // Only this list may hold it, so no request can pick it up again.
            if (all || (now - it->since >= RetiredGrace && it->connection->idle() && it->connection.use_count() == 1)) {
                released.push_back(std::move(it->connection));
                it = retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& old : released) {
        old->waitIdle();
        old.reset();
    }
}

bool MQTTClient::requestFailed(const char* what)
{
    // Logs and returns false, so request methods can return its result directly.
    log(Log::Error, "[ERROR] %s", what);
    return false;
}

bool MQTTClient::disconnect(int timeoutMs)
{
    log(Log::Debug, "Disconnecting from '%s'", url().c_str());
    std::shared_ptr<MQTTConnection> current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An attempt still being built must not connect after this.
        ++requestSerial;
        current = connection;
    }
    if (!current) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try {
        auto token = current->disconnect(timeoutMs);
        std::lock_guard<std::mutex> lock(mutex);
        lastToken = token;
        return true;
    } catch (const std::exception& e) {
        return requestFailed(e.what());
    }
}

bool MQTTClient::subscribe(const std::string& topic, int qos)
{
    log(Log::Debug, "Subscribing to '%s' (qos=%d)", topic.c_str(), qos);
    return subscribeFilters({topic}, qos);
}

bool MQTTClient::subscribe(const std::vector<std::string>& topics, int qos)
{
    log(Log::Debug, "Subscribing to %zu topics (qos=%d)", topics.size(), qos);
    return subscribeFilters(topics, qos);
}

bool MQTTClient::subscribeFilters(const std::vector<std::string>& topics, int qos)
{
    auto current = currentConnection();
    if (!current) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try {
        // All filters go in one request, and MQTTSubscribeListener splits the outcome per filter.
        auto token = current->subscribe(topics, qos);
        std::lock_guard<std::mutex> lock(mutex);
        lastToken = token;
        return true;
    } catch (const std::exception& e) {
        return requestFailed(e.what());
    }
}

bool MQTTClient::unsubscribe(const std::string& topic)
{
    log(Log::Debug, "Unsubscribing from '%s'", topic.c_str());
    auto current = currentConnection();
    if (!current) {
        log(Log::Error, "Client not connected.");
        return false;
    }
    try {
        auto token = current->unsubscribe(topic);
        std::lock_guard<std::mutex> lock(mutex);
        lastToken = token;
        return true;
    } catch (const std::exception& e) {
        return requestFailed(e.what());
    }
}

// Failures are both logged and passed to onMessageSendFailed with id 0. When the transport queue
// is full, publish retries off callback threads until RoomWait has passed.
bool MQTTClient::publish(const std::string& topic, const std::string& payload, int qos, bool retained, int tag)
{
    if (logSwitch) {
        log(Log::Debug, "Publishing message.");
        log(Log::Debug, "Topic     = %s", String::excerpt(topic).c_str());
        log(Log::Debug, "QoS       = %d", qos);
        log(Log::Debug, "Retained  = %s", retained ? "yes" : "no");
        log(Log::Debug, "Data      = '%s'", loggablePayload(topic, payload).c_str());
    }
    auto current = currentConnection();
    if (!current) {
        log(Log::Error, "Client not connected.");
        reportSendFailed(topic, tag, NotConnected);
        return false;
    }
    const auto message = mqtt::make_message(topic, payload, qos, retained);
    // On a callback the queue cannot drain: waiting there would only hold
    // everything up.
    const bool mayWait = !onCallbackThread();
    // The deadline is fixed before the first try, so RoomWait bounds the whole wait rather than
    // each retry.
    const auto giveUp = std::chrono::steady_clock::now() + RoomWait;
    for (;;) {
        try {
            auto token = current->publish(message, contextOf(tag));
            {
                std::lock_guard<std::mutex> lock(mutex);
                lastToken = token;
            }
            log(Log::Debug, "ID        = '%d'", token ? token->get_message_id() : 0);
            return true;
        } catch (const mqtt::exception& e) {
            // Any other error, a call made on a callback thread, or a passed deadline ends the
            // loop with a report.
            if (!mayWait || !queueFull(e.get_return_code()) || std::chrono::steady_clock::now() >= giveUp) {
                requestFailed(e.what());
                reportSendFailed(topic, tag, e.what());
                return false;
            }
        } catch (const std::exception& e) {
            requestFailed(e.what());
            reportSendFailed(topic, tag, e.what());
            return false;
        }
        std::this_thread::sleep_for(RoomPoll);
    }
}

void MQTTClient::reportSendFailed(const std::string& topic, int tag, const std::string& reason)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closing)
            return;
    }
    // Id 0, because the message was never given one.
    deliver([&](MQTTClientListener& l) { l.onMessageSendFailed(0, topic, tag, reason); });
}

bool MQTTClient::isConnected() const
{
    auto current = currentConnection();
    return current && current->isConnected();
}

bool MQTTClient::isConnecting() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // True while any attempt thread runs, or while the current object's connect token is not yet
    // complete.
    if (attemptsRunning > 0)
        return true;
    return connection && connectToken && !connectToken->is_complete();
}

// Waits on the most recent request of any kind. An ms of -1 waits without limit, any other value
// of 0 or below only polls, and a positive value waits up to ms milliseconds. Returns false when
// there is no request yet or when waiting throws.
bool MQTTClient::wait(int ms)
{
    mqtt::token_ptr token;
    {
        std::lock_guard<std::mutex> lock(mutex);
        token = lastToken;
    }
    if (!token)
        return false;
    try {
        if (ms == -1) {
            token->wait();
            return true;
        }
        if (ms <= 0)
            return token->try_wait();
        return token->wait_for(std::chrono::milliseconds(ms));
    } catch (const std::exception& e) {
        log(Log::Error, "ERROR: MQTTClient::wait() : %s", e.what());
        return false;
    }
}

void MQTTClient::close()
{
    std::shared_ptr<MQTTConnection> current;
    mqtt::token_ptr token;
    {
        std::unique_lock<std::mutex> lock(mutex);
        if (closing)
            return;
        // closing and a new serial stop new attempts. The wait on attemptsDone then ensures that
        // no attempt thread still runs or reports before teardown.
        closing = true;
        ++requestSerial;
        attemptsDone.wait(lock, [this] { return attemptsRunning == 0; });
        current = connection;
        token = lastToken;
        if (current)
            current->retire();
    }

    try {
        // The last request gets up to CloseWait to finish before the disconnect is sent.
        if (token && !token->is_complete())
            token->wait_for(CloseWait);
    } catch (const std::exception&) {
        // A failed last request needs no further handling here.
    }
    try {
        // Retired already: the outcome reaches nobody.
        if (current && current->isConnected()) {
            auto done = current->disconnect(CloseDisconnectTimeoutMs);
            if (done)
                done->wait_for(CloseWait);
        }
    } catch (const std::exception&) {
        // Already gone: nothing left to close.
    }

    {
        std::lock_guard<std::mutex> lock(mutex);
        // Moves the object to the retired list. Once the local copy is dropped,
        // releaseRetired(true) waits for each retired object to become idle and then frees it.
        retireCurrent();
        lastToken.reset();
    }
    current.reset();
    releaseRetired(true);
}

std::string MQTTClient::reasonText(int code)
{
    static const std::map<int, std::string> reasons = {
        {0, "Connection accepted"},
        {1, "Unacceptable protocol version"},
        {2, "Identifier rejected"},
        {3, "Service unavailable"},
        {4, "Bad user name or password"},
        {5, "Not authorized"},
        {-1, "Connection timeout"},
    };
    const auto found = reasons.find(code);
    // Codes outside the table give "Unknown reason".
    return found == reasons.end() ? std::string("Unknown reason") : found->second;
}

void MQTTClient::log(Log::Level level, const char* format, ...) const
{
    // While logging is off, every line is dropped. Otherwise the format is nested into a prefixed
    // one, so "Connecting to '%s'" becomes "[MQTTClient] Connecting to '%s'" before the arguments
    // are applied.
    if (!logSwitch)
        return;
    const std::string prefixed = String::format("[MQTTClient] %s", format);
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Log::vprint(level, prefixed.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
}

void MQTTClient::deliver(const std::function<void(MQTTClientListener&)>& call)
{
    // With no listener, reports go nowhere.
    if (!listener)
        return;
    // A listener's exception is caught and logged here, so it reaches neither the transport
    // callback nor the caller.
    try {
        call(*listener);
    } catch (const std::exception& e) {
        Log::error("[MQTTClient] A report ended with an exception: %s", e.what());
    } catch (...) {
        Log::error("[MQTTClient] A report ended with an unknown exception.");
    }
}

std::string MQTTClient::loggablePayload(const std::string& topic, const std::string& payload) const
{
    PayloadFilter filter;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Copied under the lock and called without it. With no filter set, passwords are masked
        // and the payload is shortened to an excerpt.
        filter = payloadFilter;
    }
    return filter ? filter(topic, payload) : String::excerpt(MQTT::maskPasswords(payload));
}
