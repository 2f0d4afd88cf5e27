#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Logger.h"

namespace CoinBoard {

// Settings of the board link: the object "driver" of the device section.
// Keys that are missing or not unsigned integers keep their defaults.
class DriverConfig : public Common::Logger {
public:
    static constexpr uint64_t DefaultBaudRate = 115200;
    static constexpr uint64_t DefaultMaxTimeoutExtensionMs = 30;
    static constexpr uint64_t DefaultSerialTimeout = 200;
    static constexpr uint64_t DefaultTimeoutExtensionMs = 5;
    // The port waits for a byte in tenths of a second, at most 255 of them.
    static constexpr uint64_t MaxSerialTimeout = 25500;
    // The extensions are milliseconds of a signed 32-bit count.
    static constexpr uint64_t MaxTimeoutExtensionMs = 2147483647;

    DriverConfig();
    explicit DriverConfig(const nlohmann::json& value);
    ~DriverConfig() override;
    DriverConfig(const DriverConfig&) = default;
    DriverConfig& operator=(const DriverConfig&) = default;

    // The field takes the member's value only when value is an object whose
    // member key holds a non-negative integer.
    static void setIfExists(const nlohmann::json& value, const std::string& key, uint64_t& field);

    // The first of the four keys whose member the JSON constructor would
    // not take as it is: not a non-negative integer, a baud rate the serial
    // port cannot set, or a time beyond its field; empty when every one fits
    // (also for a value that is no object). Other keys are not looked at.
    static std::string misfit(const nlohmann::json& value);

    void defaults();

    uint64_t getBaudRate() const { return baudRate; }
    uint64_t getMaxTimeoutExtensionMs() const { return maxTimeoutExtensionMs; }
    uint64_t getSerialTimeout() const { return serialTimeout; }
    uint64_t getTimeoutExtensionMs() const { return timeoutExtensionMs; }

    nlohmann::json toJson() const;

private:
    uint64_t baudRate = DefaultBaudRate;
    uint64_t maxTimeoutExtensionMs = DefaultMaxTimeoutExtensionMs;
    uint64_t serialTimeout = DefaultSerialTimeout;
    uint64_t timeoutExtensionMs = DefaultTimeoutExtensionMs;
};

} // namespace CoinBoard
