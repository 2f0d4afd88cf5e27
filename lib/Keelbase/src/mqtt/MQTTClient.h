#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <mqtt/async_client.h>

#include "Log.h"
#include "mqtt/MQTTMemoryPersistence.h"

class MQTTClientListener;
class MQTTConnection;

// The transport under the MQTT client: holds the connection settings, makes
// each connection attempt with a fresh library connection object on a
// short-lived thread, turns requests into asynchronous library requests and
// reports every outcome and callback to one listener.
//
// Requests answer only whether the library took them; outcomes arrive later
// at the listener. Connection objects are shared: a request keeps the one it
// uses alive, and a replaced one is released on a later attempt (never on
// one of its own callbacks), its reports ignored from the moment a new
// attempt is asked for.
//
// The library sends nothing while one of its callbacks runs: a publication
// made on a callback (an RPC reply) waits in the library's queue until the
// callback returns. The queue is therefore sized for bursts, and a thread
// other than a callback waits for room when it is full.
class MQTTClient
{
public:
    // Publications the library queues for sending before it refuses more:
    // ten bursts of a thousand replies, at most a few tens of megabytes.
    static constexpr int MaxBufferedMessages = 10000;
    // QoS 1 and 2 publications waiting for the broker's acknowledgement.
    static constexpr int MaxInflightMessages = 10000;
    // How long a publication refused for a full queue is offered again, off
    // the library's callbacks, before it counts as failed.
    static constexpr std::chrono::milliseconds RoomWait{2000};

    // Gives the text written in place of a payload in the transport's log.
    using PayloadFilter = std::function<std::string(const std::string& topic, const std::string& payload)>;

    explicit MQTTClient(MQTTClientListener* listener);
    ~MQTTClient();

    MQTTClient(const MQTTClient&) = delete;
    MQTTClient& operator=(const MQTTClient&) = delete;

    void setClientId(const std::string& clientId);
    std::string clientId() const;
    void setUrl(const std::string& url);
    std::string url() const;
    void setKeepAlive(int seconds);
    void setCleanSession(bool on);
    // Both set also when empty. The password is never logged.
    void setUsername(const std::string& username);
    std::string username() const;
    void setPassword(const std::string& password);
    std::string password() const;

    // Each sets its TLS option and attaches the TLS options to the connection.
    void setTrustStore(const std::string& path);
    void setKeyStore(const std::string& path);
    void setPrivateKey(const std::string& path);
    void setPrivateKeyPassword(const std::string& password);
    void setEnabledCipherSuites(const std::string& suites);
    void setEnableServerCertAuth(bool on);
    // Checks that the server's certificate names the host of the URL.
    void setVerifyHostName(bool on);

    void setWill(const std::string& topic, const std::string& payload, int qos, bool retained);

    void setLogEnabled(bool on);
    bool logEnabled() const { return logSwitch; }
    // Set before the first connect.
    void setPayloadFilter(const PayloadFilter& filter);

    bool connect();
    bool disconnect(int timeoutMs);
    bool subscribe(const std::string& topic, int qos);
    // One SUBSCRIBE packet for all the filters, each at the level given; the
    // listener hears of each filter on its own.
    bool subscribe(const std::vector<std::string>& topics, int qos);
    bool unsubscribe(const std::string& topic);
    // A failure, at once or later, reaches the listener's onMessageSendFailed
    // with the topic and the tag.
    bool publish(const std::string& topic, const std::string& payload, int qos, bool retained, int tag = 0);

    bool isConnected() const;
    // An attempt is being built or waits for the broker's answer.
    bool isConnecting() const;
    // -1 waits without limit, 0 and other negatives only test.
    bool wait(int ms);

    // Ends every report to the listener, waits (1 s at most) for the last
    // request, disconnects (waiting 1 s at most) and releases every
    // connection object. The owner calls it before its own members go; the
    // transport cannot be used afterwards. Must not run on a library
    // callback of this transport.
    void close();

    static std::string reasonText(int code);

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    // For the connection objects.
    void deliver(const std::function<void(MQTTClientListener&)>& call);
    std::string loggablePayload(const std::string& topic, const std::string& payload) const;
    // The library's create options: the limits above, and nothing kept
    // while disconnected (QoS 0, clean session).
    static mqtt::create_options createOptions();
    // A publication's tag travels as the library request's user context.
    static void* contextOf(int tag);
    static int tagOf(void* context);

    // Marks the calling thread as running one of this transport's library
    // callbacks for as long as it lives.
    class CallbackMark
    {
    public:
        explicit CallbackMark(const MQTTClient& transport);
        ~CallbackMark();
        CallbackMark(const CallbackMark&) = delete;
        CallbackMark& operator=(const CallbackMark&) = delete;

    private:
        const MQTTClient* const previous;
    };
    bool onCallbackThread() const;

private:
    struct Retired
    {
        std::shared_ptr<MQTTConnection> connection;
        std::chrono::steady_clock::time_point since;
    };

    std::shared_ptr<MQTTConnection> currentConnection() const;
    void attempt(uint64_t serial);
    void attachSsl();
    void retireCurrent();
    void releaseRetired(bool all);
    void reportConnectFailed(const std::string& reason);
    void reportSendFailed(const std::string& topic, int tag, const std::string& reason);
    bool requestFailed(const char* what);
    // One SUBSCRIBE packet.
    bool subscribeFilters(const std::vector<std::string>& topics, int qos);

    std::atomic<bool> logSwitch{false};
    MQTTClientListener* listener;
    PayloadFilter payloadFilter;

    mutable std::mutex mutex;
    std::string m_clientId = "vesk_mqtt_client";
    std::string m_url;
    mqtt::token_ptr lastToken;
    // The current connection's connect request.
    mqtt::token_ptr connectToken;
    mqtt::connect_options connectOptions;
    mqtt::ssl_options sslOptions;
    mqtt::will_options willOptions;
    MQTTMemoryPersistence persistence;
    std::shared_ptr<MQTTConnection> connection;
    std::vector<Retired> retired;
    // Bumped by every connect and disconnect: an attempt that finds it
    // moved on was overtaken and gives up.
    uint64_t requestSerial = 0;
    bool closing = false;
    int attemptsRunning = 0;
    std::condition_variable attemptsDone;
};
