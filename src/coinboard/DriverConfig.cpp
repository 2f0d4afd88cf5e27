/*
 * Reads the driver's four unsigned settings from a JSON object, reports the first key a candidate
 * object would not fit, and writes the settings back out. The JSON constructor starts from the
 * defaults and overwrites only the keys it can take, but it applies no bound; misfit checks the
 * bounds separately. For example, {"serialTimeout": 30000} is stored as 30000 by the constructor,
 * while misfit returns "serialTimeout" because 30000 is above MaxSerialTimeout (25500).
 */
#include "coinboard/DriverConfig.h"

#include <limits>

#include "SerialPort.h"

namespace CoinBoard {

namespace {
const char* const BaudRateKey = "baudRate";
const char* const MaxTimeoutExtensionKey = "maxTimeoutExtensionMs";
const char* const SerialTimeoutKey = "serialTimeout";
const char* const TimeoutExtensionKey = "timeoutExtensionMs";
} // namespace

DriverConfig::DriverConfig() : Common::Logger("CoinBoard::DriverConfig") {}

// Delegating first sets the logger name and every field to its default, so a key that is absent or
// unusable keeps its default.
DriverConfig::DriverConfig(const nlohmann::json& value) : DriverConfig()
{
    setIfExists(value, BaudRateKey, baudRate);
    setIfExists(value, MaxTimeoutExtensionKey, maxTimeoutExtensionMs);
    setIfExists(value, SerialTimeoutKey, serialTimeout);
    setIfExists(value, TimeoutExtensionKey, timeoutExtensionMs);
}

DriverConfig::~DriverConfig() = default;

void DriverConfig::setIfExists(const nlohmann::json& value, const std::string& key, uint64_t& field)
{
    if (!value.is_object()) {
        return;
    }
    const auto member = value.find(key);
    if (member == value.end()) {
        return;
    }
    // Floats, strings, booleans, null and negative integers match neither branch, so the field
    // keeps its value.
    if (member->is_number_unsigned()) {
        field = member->get<uint64_t>();
    } else if (member->is_number_integer() && member->get<int64_t>() >= 0) {
        // A value built in code from a signed integer; parsed text gives
        // unsigned numbers for everything non-negative.
        field = static_cast<uint64_t>(member->get<int64_t>());
    }
}

std::string DriverConfig::misfit(const nlohmann::json& value)
{
    if (!value.is_object()) {
        return std::string();
    }
    struct Field {
        const char* key;
        uint64_t max;
    };
    const Field fields[] = {
        {BaudRateKey, std::numeric_limits<unsigned>::max()},
        {MaxTimeoutExtensionKey, MaxTimeoutExtensionMs},
        {SerialTimeoutKey, MaxSerialTimeout},
        {TimeoutExtensionKey, MaxTimeoutExtensionMs},
    };
    for (const Field& field : fields) {
        const auto member = value.find(field.key);
        if (member == value.end()) {
            continue;
        }
        // The || stops at the first true and the && at the first false, so get<uint64_t> runs only
        // on a member already known to be a non-negative integer; a negative value returns the key
        // through !nonNegative.
        const bool nonNegative =
            member->is_number_unsigned() || (member->is_number_integer() && member->get<int64_t>() >= 0);
        if (!nonNegative || member->get<uint64_t>() > field.max) {
            return field.key;
        }
        // Comparing pointers works because fields holds the very BaudRateKey pointer. The bound
        // check above has already limited the value to unsigned max, so get<unsigned> does not cut
        // it short before supportsSpeed sees it.
        if (field.key == BaudRateKey && !SerialPort::supportsSpeed(member->get<unsigned>())) {
            return field.key;
        }
    }
    return std::string();
}

void DriverConfig::defaults()
{
    log(Log::Info, "Loading default configuration.");
    // Resets all four fields, including any set by the JSON constructor.
    baudRate = DefaultBaudRate;
    maxTimeoutExtensionMs = DefaultMaxTimeoutExtensionMs;
    serialTimeout = DefaultSerialTimeout;
    timeoutExtensionMs = DefaultTimeoutExtensionMs;
}

nlohmann::json DriverConfig::toJson() const
{
    nlohmann::json value = nlohmann::json::object();
    value[BaudRateKey] = baudRate;
    value[MaxTimeoutExtensionKey] = maxTimeoutExtensionMs;
    value[SerialTimeoutKey] = serialTimeout;
    value[TimeoutExtensionKey] = timeoutExtensionMs;
    return value;
}

} // namespace CoinBoard
