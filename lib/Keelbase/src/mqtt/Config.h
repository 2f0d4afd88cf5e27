#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "Log.h"
#include "SettingStore.h"

namespace MQTT
{

// Settings of the MQTT client: broker address, credentials, client id, topic
// root, keep-alive and the switches of the client's log lines. The JSON form
// is what the configuration file keeps as its "mqtt" section.
//
// No lock of its own: the client guards its copy, and copies handed out
// belong to their caller.
class Config : public SettingStore
{
public:
    // MQTT carries the keep-alive in 16 bits.
    static constexpr uint32_t MaxKeepAliveSec = 65535;
    // MQTT carries a topic's length in 16 bits; a broker drops a client
    // that sends a longer one.
    static constexpr std::size_t MaxTopicBytes = 65535;
    // So it carries every string and binary field of CONNECT (client id,
    // user name, password): a longer one makes the packet a protocol error
    // at the broker, and no connection is ever made.
    static constexpr std::size_t MaxFieldBytes = 65535;
    // What a topic root leaves for the topics below it: the longest topic
    // a client registers there is far shorter.
    static constexpr std::size_t TopicRoomBelowBase = 1024;

    Config(const std::string& base, const std::string& name);
    Config(const Config& other) = default;
    // Keeps this object's change signal and its slots (see SettingStore).
    Config& operator=(const Config& other) = default;
    ~Config() override = default;

    // Writes every default; logs exactly one line in the logfmt form.
    void loadDefaults();

    std::string getUrl() const;
    void setUrl(const std::string& url);
    std::string getUsername() const;
    void setUsername(const std::string& username);
    std::string getPassword() const;
    void setPassword(const std::string& password);
    std::string getClientId() const;
    void setClientId(const std::string& clientId);
    std::string getBase() const;
    void setBase(const std::string& base);
    uint32_t getKeepAlive() const;
    void setKeepAlive(uint32_t seconds);
    bool getLogPayload() const;
    void setLogPayload(bool on);
    bool getLogPublished() const;
    void setLogPublished(bool on);
    bool getLogSubscriptions() const;
    void setLogSubscriptions(bool on);
    bool getLogReceived() const;
    void setLogReceived(bool on);
    bool getLogfmt() const;
    void setLogfmt(bool on);
    bool getLogLowLevel() const;
    void setLogLowLevel(bool on);

    // A broker address the client can connect to: HOST[:PORT] (plain TCP)
    // or SCHEME://HOST[:PORT] with the scheme tcp or mqtt (plain TCP), ssl
    // or mqtts (TLS); HOST a name, an IPv4 address or an IPv6 address in
    // brackets; PORT 1 to 65535.
    static bool isValidUrl(const std::string& url);
    // The broker's port in such an address (1883 for tcp and mqtt, 8883 for
    // ssl and mqtts when none is given); 0 for an address isValidUrl refuses.
    static uint16_t urlPort(const std::string& url);
    // A topic a client may publish on without being dropped by the broker:
    // 1 to MaxTopicBytes bytes of well-formed UTF-8 without a wildcard ('+',
    // '#'), a NUL, a control character (U+0001 to U+001F, U+007F to U+009F)
    // or a non-character (U+FDD0 to U+FDEF, U+nFFFE, U+nFFFF).
    static bool isTopicName(const std::string& topic);
    // A client id the broker lets connect: empty (the client then uses its
    // process id) or text as a topic name holds it, wildcards allowed.
    static bool isClientId(const std::string& clientId);
    // A user name the broker can read: text as a client id holds it.
    static bool isUsername(const std::string& username);
    // A password CONNECT can carry: at most MaxFieldBytes bytes of any kind
    // (MQTT carries it as binary data).
    static bool isPassword(const std::string& password);
    // A topic root every topic of the client can be built on: a topic name
    // that leaves TopicRoomBelowBase bytes, does not begin with '$' (the
    // broker's own topics) and has no empty level.
    static bool isValidBase(const std::string& base);

    // The topic root and log name given at construction.
    const std::string& rootDefault() const { return base; }
    const std::string& logName() const { return name; }

    // One line of the settings themselves; never shows a setting's value.
    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    std::string base;
    std::string name;
    bool logLowLevel = false;
};

// Doubles every '%' so that a name can be put into a printf format.
std::string formatSafe(const std::string& text);

} // namespace MQTT
