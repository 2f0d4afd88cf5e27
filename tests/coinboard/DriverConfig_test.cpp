/*
 * Checks DriverConfig's four numeric settings: their defaults, their JSON form, a round trip
 * through JSON, and the rule that a key is taken from JSON only when its value is a non-negative
 * integer under its exact name. Any other value, a wrong case in the name, or a non-object
 * document leaves the default in place.
 */
#include "coinboard/DriverConfig.h"

#include <gtest/gtest.h>

using CoinBoard::DriverConfig;

TEST(DriverConfig, DefaultsAndJsonForm)
{
    const DriverConfig config;
    EXPECT_EQ(115200u, config.getBaudRate());
    EXPECT_EQ(30u, config.getMaxTimeoutExtensionMs());
    EXPECT_EQ(200u, config.getSerialTimeout());
    EXPECT_EQ(5u, config.getTimeoutExtensionMs());
    EXPECT_EQ(R"({"baudRate":115200,"maxTimeoutExtensionMs":30,"serialTimeout":200,"timeoutExtensionMs":5})",
              config.toJson().dump());
    // Rebuilding from its own JSON must give back the same four values.
    EXPECT_EQ(config.toJson(), DriverConfig(config.toJson()).toJson());
}

TEST(DriverConfig, OnlyUnsignedIntegersAreTaken)
{
    // Each case lists the JSON and the four values expected after it, in the order baudRate,
    // maxTimeoutExtensionMs, serialTimeout, timeoutExtensionMs.
    struct Case {
        const char* json;
        uint64_t baudRate, maxExtension, serialTimeout, extension;
    } cases[] = {
        {R"({"baudRate": 9600, "serialTimeout": "300"})", 9600, 30, 200, 5},
        {R"({"baudRate": -1})", 115200, 30, 200, 5},
        {R"({"baudRate": 115200.0})", 115200, 30, 200, 5},
        {R"({"baudRate": 1.5, "maxTimeoutExtensionMs": true, "timeoutExtensionMs": null})", 115200, 30, 200, 5},
        {R"({"baudRate": 57600, "maxTimeoutExtensionMs": 60, "serialTimeout": 500, "timeoutExtensionMs": 10})", 57600,
         60, 500, 10},
        {R"({"serialTimeout": 18446744073709551615})", 115200, 30, 18446744073709551615ull, 5},
        {R"([9600])", 115200, 30, 200, 5},
        {R"("driver")", 115200, 30, 200, 5},
        {R"({"BaudRate": 9600, "extra": 1})", 115200, 30, 200, 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const DriverConfig config(nlohmann::json::parse(c.json));
        EXPECT_EQ(c.baudRate, config.getBaudRate());
        EXPECT_EQ(c.maxExtension, config.getMaxTimeoutExtensionMs());
        EXPECT_EQ(c.serialTimeout, config.getSerialTimeout());
        EXPECT_EQ(c.extension, config.getTimeoutExtensionMs());
    }

    // Built in code from signed integers: non-negative values count.
    const DriverConfig built(nlohmann::json {{"baudRate", 9600}, {"timeoutExtensionMs", -5}});
    EXPECT_EQ(9600u, built.getBaudRate());
    EXPECT_EQ(5u, built.getTimeoutExtensionMs());
}
