/*
 * Tests the name functions for the SD card, configuration and device status bytes over all 256
 * values, and the mapping between configuration bytes and error codes in both directions. Bytes
 * without a name must give "UnknownValue", and codes without a configuration byte must give 0xFF.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "coinboard/Status.h"

using namespace CoinBoard;
using Common::ErrorCode;

TEST(Status, NamesOfEveryByte)
{
    const std::map<uint8_t, std::string> sdCard = {{0x00, "Missing"}, {0x01, "Mounted"}, {0x80, "ErrorMounting"}};
    const std::map<uint8_t, std::string> configuration = {
        {0x00, "Ok"}, {0x01, "Loading"}, {0x80, "ErrorGeneral"}, {0x81, "ErrorNotFound"},
        {0x82, "ErrorSyntax"}, {0x83, "ErrorSize"}, {0x84, "ErrorIo"}, {0x85, "ErrorCorrupt"}};
    const std::map<uint8_t, std::string> devices = {
        {0x00, "Ok"}, {0x01, "Init"}, {0x81, "NoConfig"}, {0x82, "InvalidData"},
        {0x83, "Duplicate"}, {0x84, "Unknown"}, {0x85, "ParseError"}};
    // Looks the byte up in one of the tables and returns "UnknownValue" when it is absent, which
    // is the expected text for every unnamed byte.
    const auto name = [](const std::map<uint8_t, std::string>& table, unsigned byte) {
        const auto found = table.find(static_cast<uint8_t>(byte));
        return found == table.end() ? std::string("UnknownValue") : found->second;
    };
    for (unsigned byte = 0; byte < 256; ++byte) {
        const auto b = static_cast<uint8_t>(byte);
        EXPECT_EQ(Status::sdCardToStr(static_cast<Status::SdCard>(b)), name(sdCard, byte)) << byte;
        EXPECT_EQ(Status::configurationToStr(static_cast<Status::Configuration>(b)), name(configuration, byte)) << byte;
        EXPECT_EQ(Status::devicesToStr(static_cast<Status::Devices>(b)), name(devices, byte)) << byte;
    }
    // 0x80 is named for the SD card and configuration but not for devices, so the same byte gives
    // "UnknownValue" here; STREQ shows these functions return C strings.
    EXPECT_STREQ(Status::devicesToStr(static_cast<Status::Devices>(0x80)), "UnknownValue");
    EXPECT_STREQ(Status::sdCardToStr(static_cast<Status::SdCard>(0x02)), "UnknownValue");
}

TEST(Status, ConfigurationCodesBothWays)
{
    // Configuration byte to numeric error code: 0x00 maps to 0 and the seven named fault bytes to
    // 400 through 406 in order.
    const std::map<uint8_t, int> toEc = {{0x00, 0}, {0x01, 400}, {0x80, 401}, {0x81, 402},
                                         {0x82, 403}, {0x83, 404}, {0x84, 405}, {0x85, 406}};
    for (unsigned byte = 0; byte < 256; ++byte) {
        const auto found = toEc.find(static_cast<uint8_t>(byte));
        // 999 is expected for every unnamed byte, and the check below expects
        // CodeTranslationMissing for 0x86, so both pass only if that code is 999.
        const int expected = found == toEc.end() ? 999 : found->second;
        EXPECT_EQ(Status::configurationToEc(static_cast<Status::Configuration>(byte)), expected) << byte;
    }
    // Runs a range of codes around the 0 to 406 span, so unmapped codes on both sides are tried.
    for (int code = -1; code <= 1000; ++code) {
        uint8_t expected = 0xFF;
        for (const auto& [byte, ec] : toEc) {
            // Code 0 is left out: 0x00 translates forward to 0, but Success has no byte going back
            // and yields 0xFF.
            if (ec == code && code != 0) {
                expected = byte;
            }
        }
        EXPECT_EQ(static_cast<uint8_t>(Status::ecToConfigurationByte(static_cast<ErrorCode>(code))), expected) << code;
    }
    EXPECT_EQ(Status::configurationToEc(static_cast<Status::Configuration>(0x86)), ErrorCode::CodeTranslationMissing);
    EXPECT_EQ(static_cast<uint8_t>(Status::ecToConfigurationByte(ErrorCode::Success)), 0xFF);
    // 0x85 is the byte paired with 406 in the table, so ConfigCorrupt must carry that value.
    EXPECT_EQ(static_cast<uint8_t>(Status::ecToConfigurationByte(ErrorCode::ConfigCorrupt)), 0x85);
}
