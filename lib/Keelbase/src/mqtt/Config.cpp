/*
 * Keeps the MQTT client's settings in the inherited setting store under fixed keys, and checks
 * candidate values against what MQTT and a broker accept. The constructor records the topic root
 * and the log name, then loadDefaults writes every key, so each getter has a value from the start.
 * The setters store whatever they are given; the static checks (isValidUrl, urlPort, isTopicName
 * and the rest) stand apart from them. Broker addresses go through splitUrl, and text fields
 * through isBrokerText, which decodes UTF-8 by hand. log puts the client's name in front of the
 * caller's format and hands both to Log::vprint.
 */
#include "mqtt/Config.h"

#include <cstdarg>

#include "String.h"

namespace MQTT
{

namespace
{
const char* const UrlKey = "url";
const char* const UsernameKey = "username";
const char* const PasswordKey = "password";
const char* const ClientIdKey = "clientId";
const char* const BaseKey = "base";
const char* const KeepAliveKey = "keepAliveSec";
const char* const LogPayloadKey = "log/payload";
const char* const LogSubscriptionsKey = "log/subscriptions";
const char* const LogPublishedKey = "log/published";
const char* const LogReceivedKey = "log/received";
const char* const LogfmtKey = "log/logfmt";

// Carries no scheme, so splitUrl reads it as tcp; the port is given explicitly.
const char* const DefaultUrl = "127.0.0.1:1883";
const int DefaultKeepAliveSec = 20;
} // namespace

namespace
{
// Splits SCHEME://HOST[:PORT] or HOST[:PORT]; false when the address is not
// one the client can connect to (see Config::isValidUrl).
bool splitUrl(const std::string& url, std::string& scheme, std::string& host, std::string& port)
{
    std::string rest = url;
    scheme = "tcp";
    const std::size_t schemeEnd = url.find("://");
    if (schemeEnd != std::string::npos) {
        scheme = url.substr(0, schemeEnd);
        if (scheme != "tcp" && scheme != "mqtt" && scheme != "ssl" && scheme != "mqtts")
            return false;
        rest = url.substr(schemeEnd + 3);
    }
    // Any byte up to space, DEL, or one of / @ ? # refuses the address, so no path, user info,
    // query or fragment can follow the host. Bytes above 0x7F pass.
    for (const char c : rest) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F || c == '/' || c == '@' || c == '?' || c == '#')
            return false;
    }
    host = rest;
    port.clear();
    // A bracketed IPv6 host is returned without its brackets: "[::1]:8883" gives host "::1" and
    // port "8883". Anything after ']' other than ":PORT" is refused.
    if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos)
            return false;
        host = rest.substr(1, close - 1);
        const std::string after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            port = after.substr(1);
            if (port.empty())
                return false;
        }
    } else {
        // The first colon splits host from port, so a bare IPv6 address is refused: "::1" gives an
        // empty host. A trailing colon, as in "host:", is refused as an empty port.
        const std::size_t colon = rest.find(':');
        if (colon != std::string::npos) {
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (port.empty())
                return false;
        }
    }
    if (host.empty())
        return false;
    if (port.empty())
        return true;
    // At most five digits, so the stoul below can neither throw nor overflow. The range test then
    // refuses "0" and "70000".
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long number = std::stoul(port);
    return number >= 1 && number <= 65535;
}
} // namespace

bool Config::isValidUrl(const std::string& url)
{
    std::string scheme;
    std::string host;
    std::string port;
    return splitUrl(url, scheme, host, port);
}

uint16_t Config::urlPort(const std::string& url)
{
    std::string scheme;
    std::string host;
    std::string port;
    if (!splitUrl(url, scheme, host, port))
        return 0;
    if (port.empty())
        return scheme == "tcp" || scheme == "mqtt" ? 1883 : 8883;
    return static_cast<uint16_t>(std::stoul(port));
}

namespace
{
// Text a broker takes in a topic or a client id: well-formed UTF-8 without
// control characters or non-characters (the broker drops a client that sends
// anything else), and without the wildcards when they are not allowed.
bool isBrokerText(const std::string& text, bool wildcards)
{
    // Each pass decodes one UTF-8 sequence. The lead byte sets the length, its payload bits and
    // the least code point that length may carry. Leads 0x80 to 0xC1 (stray continuation bytes or
    // overlong two-byte forms) and 0xF5 to 0xFF are refused, and ASCII is taken as itself.
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        uint32_t code = lead;
        uint32_t least = 0;
        if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07u;
            least = 0x10000;
        } else if (lead >= 0xE0) {
            length = lead <= 0xEF ? 3 : 0;
            code = lead & 0x0Fu;
            least = 0x800;
        } else if (lead >= 0xC2) {
            length = 2;
            code = lead & 0x1Fu;
            least = 0x80;
        } else if (lead >= 0x80) {
            return false;
        }
        // Also refuses a sequence that the end of the text cuts short.
        if (length == 0 || i + length > text.size())
            return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0u) != 0x80u)
                return false;
            code = (code << 6) | (next & 0x3Fu);
        }
        i += length;
        // least catches overlong forms: E0 80 80 decodes to 0, below 0x800. Values above 0x10FFFF
        // and UTF-16 surrogates are refused. control covers NUL and the C1 range, and the mask
        // test hits every code point ending in FFFE or FFFF in any plane, such as U+1FFFF.
        const bool wellFormed = code >= least && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
        const bool control = code < 0x20 || (code >= 0x7F && code <= 0x9F);
        const bool nonCharacter = (code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFEu) == 0xFFFEu;
        if (!wellFormed || control || nonCharacter || (!wildcards && (code == '+' || code == '#')))
            return false;
    }
    return true;
}
} // namespace

bool Config::isTopicName(const std::string& topic)
{
    // The limit counts bytes, not characters.
    return !topic.empty() && topic.size() <= MaxTopicBytes && isBrokerText(topic, false);
}

bool Config::isClientId(const std::string& clientId)
{
    // Empty passes, since isBrokerText accepts empty text.
    return clientId.size() <= MaxFieldBytes && isBrokerText(clientId, true);
}

bool Config::isUsername(const std::string& username)
{
    return username.size() <= MaxFieldBytes && isBrokerText(username, true);
}

bool Config::isPassword(const std::string& password)
{
    // Only the length is checked: NUL and invalid UTF-8 are allowed.
    return password.size() <= MaxFieldBytes;
}

bool Config::isValidBase(const std::string& base)
{
    // isTopicName runs first and refuses empty text, so front and back always have a character.
    // The longest base is 65535 - 1024 = 64511 bytes, and "a//b" is refused for its empty level.
    if (!isTopicName(base) || base.size() > MaxTopicBytes - TopicRoomBelowBase || base.front() == '$')
        return false;
    return base.front() != '/' && base.back() != '/' && base.find("//") == std::string::npos;
}

std::string formatSafe(const std::string& text)
{
    // Example: "50%" becomes "50%%", which a printf format prints back as "50%".
    return String::replace(text, "%", "%%");
}

Config::Config(const std::string& base, const std::string& name)
    : base(base)
    , name(name)
{
    // base and name must be set first: the defaults store base as the topic root, and loadDefaults
    // logs through log, which reads name.
    loadDefaults();
}

void Config::loadDefaults()
{
    set(LogfmtKey, Variant(true));
    // The logfmt switch is turned on just before this line so that it prints in logfmt form. The
    // last set below stores its default of false.
    log(Log::Info, "Loading default configuration.");
    set(UrlKey, Variant(DefaultUrl));
    set(UsernameKey, Variant(""));
    set(PasswordKey, Variant(""));
    set(ClientIdKey, Variant(""));
    set(BaseKey, Variant(base));
    set(KeepAliveKey, Variant(DefaultKeepAliveSec));
    set(LogPayloadKey, Variant(false));
    set(LogSubscriptionsKey, Variant(false));
    set(LogPublishedKey, Variant(false));
    set(LogReceivedKey, Variant(false));
    set(LogfmtKey, Variant(false));
}

std::string Config::getUrl() const { return get(UrlKey).toString(); }
void Config::setUrl(const std::string& url) { set(UrlKey, Variant(url)); }
std::string Config::getUsername() const { return get(UsernameKey).toString(); }
void Config::setUsername(const std::string& username) { set(UsernameKey, Variant(username)); }
std::string Config::getPassword() const { return get(PasswordKey).toString(); }
void Config::setPassword(const std::string& password) { set(PasswordKey, Variant(password)); }
std::string Config::getClientId() const { return get(ClientIdKey).toString(); }
void Config::setClientId(const std::string& clientId) { set(ClientIdKey, Variant(clientId)); }
std::string Config::getBase() const { return get(BaseKey).toString(); }
void Config::setBase(const std::string& base) { set(BaseKey, Variant(base)); }

uint32_t Config::getKeepAlive() const
{
    // The stored value is narrowed to 32 bits; nothing here holds it to MaxKeepAliveSec.
    return static_cast<uint32_t>(get(KeepAliveKey).toUInt());
}

void Config::setKeepAlive(uint32_t seconds) { set(KeepAliveKey, Variant(static_cast<unsigned int>(seconds))); }
bool Config::getLogPayload() const { return get(LogPayloadKey).toBool(); }
void Config::setLogPayload(bool on) { set(LogPayloadKey, Variant(on)); }
bool Config::getLogPublished() const { return get(LogPublishedKey).toBool(); }
void Config::setLogPublished(bool on) { set(LogPublishedKey, Variant(on)); }
bool Config::getLogSubscriptions() const { return get(LogSubscriptionsKey).toBool(); }
void Config::setLogSubscriptions(bool on) { set(LogSubscriptionsKey, Variant(on)); }
bool Config::getLogReceived() const { return get(LogReceivedKey).toBool(); }
void Config::setLogReceived(bool on) { set(LogReceivedKey, Variant(on)); }
bool Config::getLogfmt() const { return get(LogfmtKey).toBool(); }
void Config::setLogfmt(bool on) { set(LogfmtKey, Variant(on)); }
// logLowLevel is a plain member, not a key of the store, so loadDefaults does not reset it.
bool Config::getLogLowLevel() const { return logLowLevel; }
void Config::setLogLowLevel(bool on) { logLowLevel = on; }

void Config::log(Log::Level level, const char* format, ...) const
{
    // outer becomes the format string for vprint, so a '%' in the name would be read as a
    // conversion unless it is doubled. The caller's format is pasted in unchanged, so its
    // conversions still use the variadic arguments. Example: name "a%b" and format "x=%d" with 5
    // give outer "[a%%b::Config] x=%d", printed "[a%b::Config] x=5".
    const std::string safeName = formatSafe(name);
    std::string outer;
    if (getLogfmt())
        outer = String::format("lib=keelbase module=mqtt class=Config client=\"%s\" message=\"%s\"",
                               safeName.c_str(), format);
    else
        outer = String::format("[%s::Config] %s", safeName.c_str(), format);

    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Log::vprint(level, outer.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
}

} // namespace MQTT
