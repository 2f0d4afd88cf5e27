#include "mqtt/MQTTConnection.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Log.h"
#include "String.h"
#include "mqtt/Config.h"
#include "mqtt/MQTTClient.h"
#include "mqtt/MQTTClientListener.h"
#include "mqtt/Payload.h"

namespace
{
// The C++ client keeps the C library's handle to itself, and offers no way
// to see a message before it has copied the payload. An explicit
// instantiation may name a private member: this one hands out the handle's
// member pointer, checked for its type by the compiler.
MQTTAsync mqtt::async_client::*libraryHandle();

template <MQTTAsync mqtt::async_client::*Member>
struct LibraryHandle
{
    friend MQTTAsync mqtt::async_client::*libraryHandle() { return Member; }
};

template struct LibraryHandle<&mqtt::async_client::cli_>;

// The inodes of the process's established TCP connections to `port`, from
// the kernel's tables: nothing here touches a descriptor another thread may
// be closing.
std::set<std::string> connectionsTo(uint16_t port)
{
    std::set<std::string> inodes;
    for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout
                  >> inode))
                continue;
            const std::size_t colon = remote.rfind(':');
            if (state != "01" || colon == std::string::npos)
                continue;
            if (std::strtoul(remote.c_str() + colon + 1, nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

// The client library leaves Nagle's algorithm on, so a small publication that
// follows another one closely waits for the broker's delayed acknowledgement
// of the first (40 ms here): a coin event right after an answer would reach
// its subscribers that much late. The library does not hand out its socket;
// it is found among the process's descriptors as a connection to the
// broker's port. Any other connection to that port only gets the same
// setting, which changes no data.
void sendSmallPacketsAtOnce(uint16_t brokerPort)
{
    if (brokerPort == 0)
        return;
    const std::set<std::string> inodes = connectionsTo(brokerPort);
    if (inodes.empty())
        return;
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr)
        return;
    while (const dirent* entry = readdir(fds)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0')
            continue;
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        const ssize_t length = readlink(link.c_str(), target, sizeof target - 1);
        if (length <= 0)
            continue;
        // "socket:[INODE]"
        const std::string name(target, static_cast<std::size_t>(length));
        if (name.rfind("socket:[", 0) != 0 || name.back() != ']' || inodes.count(name.substr(8, name.size() - 9)) == 0)
            continue;
        const int one = 1;
        setsockopt(static_cast<int>(fd), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    closedir(fds);
}
} // namespace

MQTTConnection::MQTTConnection(MQTTClient& transport, const std::string& url, const std::string& clientId,
                               mqtt::iclient_persistence* persistence)
    : transport(transport)
    , brokerPort(MQTT::Config::urlPort(url))
    , connectListener(*this)
    , disconnectListener(*this)
    , subscribeListener(*this)
    , unsubscribeListener(*this)
    , publishListener(*this)
    , library(std::make_unique<mqtt::async_client>(url, clientId, MQTTClient::createOptions(), persistence))
{
    takeCallbacks();
}

MQTTConnection::~MQTTConnection()
{
    // The library may still fail pending requests while it is destroyed;
    // those outcomes land in the listeners, which are still here.
    retire();
    library.reset();
}

// The only place that sets callbacks of the library object.
void MQTTConnection::takeCallbacks()
{
    const MQTTAsync handle = (*library).*libraryHandle();
    int code = MQTTAsync_setCallbacks(handle, this, &connectionLostCallback, &messageArrivedCallback,
                                      &deliveryCompleteCallback);
    if (code == MQTTASYNC_SUCCESS)
        code = MQTTAsync_setConnected(handle, this, &connectedCallback);
    if (code != MQTTASYNC_SUCCESS)
        throw mqtt::exception(code);
}

mqtt::token_ptr MQTTConnection::connect(mqtt::connect_options options)
{
    options.set_mqtt_version(ProtocolVersion);
    return library->connect(options, nullptr, connectListener);
}

mqtt::token_ptr MQTTConnection::disconnect(int timeoutMs)
{
    return library->disconnect(timeoutMs, nullptr, disconnectListener);
}

mqtt::token_ptr MQTTConnection::subscribe(const std::vector<std::string>& topics, int qos)
{
    return library->subscribe(mqtt::string_collection::create(topics),
                              mqtt::iasync_client::qos_collection(topics.size(), qos), nullptr, subscribeListener);
}

mqtt::token_ptr MQTTConnection::unsubscribe(const std::string& topic)
{
    return library->unsubscribe(topic, nullptr, unsubscribeListener);
}

mqtt::delivery_token_ptr MQTTConnection::publish(const mqtt::const_message_ptr& message, void* context)
{
    return library->publish(message, context, publishListener);
}

bool MQTTConnection::isConnected() const
{
    return library->is_connected();
}

void MQTTConnection::retire()
{
    std::lock_guard<std::mutex> lock(mutex);
    retired = true;
}

bool MQTTConnection::idle() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return retired && active == 0;
}

void MQTTConnection::waitIdle()
{
    std::unique_lock<std::mutex> lock(mutex);
    idleCondition.wait(lock, [this] { return active == 0; });
}

bool MQTTConnection::enter()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (retired)
        return false;
    ++active;
    return true;
}

void MQTTConnection::leave()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (--active == 0)
        idleCondition.notify_all();
}

void MQTTConnection::report(const std::function<void(MQTTClientListener&)>& call)
{
    if (!enter())
        return;
    try {
        const MQTTClient::CallbackMark mark(transport);
        transport.deliver(call);
    } catch (...) {
        // deliver already keeps exceptions in; nothing may reach the library.
    }
    leave();
}

// The library owns cause (a literal of its own, or null): it is read, never
// freed.
void MQTTConnection::connectedCallback(void* context, char* cause)
{
    const std::string text = cause == nullptr ? std::string() : std::string(cause);
    if (context != nullptr)
        static_cast<MQTTConnection*>(context)->connected(text);
}

void MQTTConnection::connectionLostCallback(void* context, char* cause)
{
    const std::string text = cause == nullptr ? std::string() : std::string(cause);
    if (context != nullptr)
        static_cast<MQTTConnection*>(context)->connectionLost(text);
}

int MQTTConnection::messageArrivedCallback(void* context, char* topicName, int topicLength,
                                           MQTTAsync_message* message)
{
    if (context != nullptr && message != nullptr)
        static_cast<MQTTConnection*>(context)->arrived(topicName, topicLength, *message);
    // Taken, whatever became of it: the library never offers it again.
    MQTTAsync_freeMessage(&message);
    MQTTAsync_free(topicName);
    return 1;
}

void MQTTConnection::deliveryCompleteCallback(void* context, MQTTAsync_token token)
{
    if (context != nullptr)
        static_cast<MQTTConnection*>(context)->delivered(token);
}

void MQTTConnection::connected(const std::string& cause)
{
    sendSmallPacketsAtOnce(brokerPort);
    report([&](MQTTClientListener& listener) {
        transport.log(Log::Debug, "Connected (cause=%s).", cause.c_str());
        listener.onConnected();
    });
}

void MQTTConnection::connectionLost(const std::string& cause)
{
    report([&](MQTTClientListener& listener) {
        transport.log(Log::Debug, "Disconnected (cause=%s)!", cause.c_str());
        listener.onDisconnected();
    });
}

void MQTTConnection::arrived(const char* topicName, int topicLength, const MQTTAsync_message& message)
{
    // A length of 0 means a topic ended by a null character.
    const std::string topic = topicName == nullptr ? std::string()
        : topicLength > 0                          ? std::string(topicName, static_cast<std::size_t>(topicLength))
                                                   : std::string(topicName);
    const std::size_t payloadBytes = message.payloadlen > 0 ? static_cast<std::size_t>(message.payloadlen) : 0;
    const int qos = message.qos;
    const bool retained = message.retained != 0;
    const bool duplicate = message.dup != 0;
    // The payload is judged by its size before anything copies it: a
    // message beyond the bound costs no more than the library's own read.
    const bool tooLarge = payloadBytes > MQTT::MaxPayloadBytes;
    const std::string payload =
        tooLarge || payloadBytes == 0 ? std::string() : std::string(static_cast<const char*>(message.payload), payloadBytes);
    report([&](MQTTClientListener& listener) {
        if (transport.logEnabled()) {
            transport.log(Log::Debug, "New message received.");
            transport.log(Log::Debug, "Topic     = %s", String::excerpt(topic).c_str());
            transport.log(Log::Debug, "QoS       = %d", qos);
            transport.log(Log::Debug, "Retained  = %s", retained ? "yes" : "no");
            transport.log(Log::Debug, "Duplicate = %s", duplicate ? "yes" : "no");
            if (tooLarge)
                transport.log(Log::Debug, "Data      = (%zu bytes, not read)", payloadBytes);
            else
                transport.log(Log::Debug, "Data      = '%s'", transport.loggablePayload(topic, payload).c_str());
        }
        if (tooLarge)
            listener.onMessageTooLarge(topic, payloadBytes, qos, retained);
        else
            listener.onMessageReceived(topic, payload, qos, retained);
    });
}

void MQTTConnection::delivered(int messageId)
{
    report([&](MQTTClientListener& listener) {
        transport.log(Log::Debug, "Message delivered (id=%d)", messageId);
        listener.onMessageDelivered(messageId);
    });
}
