/*
 * These tests pin down how a 16-bit bootloader flag word converts to and from JSON. Only the low
 * eight bits have names; toJson always writes all eight as booleans, and the high byte survives in
 * toRaw but never appears in JSON. Building from JSON starts from an empty word, applies members
 * one at a time, and stops at the first bad one, recording InvalidArgument. That error code
 * belongs only to the object that did the conversion: copies, moves and assignments do not carry
 * it over.
 */
#include <gtest/gtest.h>

#include <utility>

#include "coinboard/BootloaderFlags.h"

using CoinBoard::BootloaderFlags;
using Common::ErrorCode;
using nlohmann::json;

TEST(BootloaderFlags, WordsAndTheirJson)
{
    // The default word 0x0030 sets bits 4 and 5, which are allowReinstall and allowDowngrade in
    // the JSON.
    const BootloaderFlags standard;
    EXPECT_EQ(standard.toRaw(), 0x0030);
    EXPECT_EQ(standard.getErrorCode(), ErrorCode::Success);
    EXPECT_EQ(standard.getName(), "BootloaderFlags");
    EXPECT_EQ(standard.toJson().dump(),
              R"({"allowDowngrade":true,"allowReinstall":true,"ignoreBoard":false,"ignoreBuild":false,)"
              R"("ignoreFirmware":false,"ignoreFwHeader":false,"ignoreRevision":false,"noBackup":false})");

    // The high byte has no names: all eight members read false, yet toRaw still keeps 0xFF00.
    const BootloaderFlags high(0xFF00);
    EXPECT_EQ(high.toRaw(), 0xFF00);
    const auto highJson = high.toJson();
    for (const auto& member : highJson.items()) {
        EXPECT_FALSE(member.value().get<bool>()) << member.key();
    }
    EXPECT_EQ(high.toJson().size(), 8u);

    // The names are listed in bit order from bit 0, so each single-bit word must turn on exactly
    // one name. For example, 0x0084 is ignoreBoard (bit 2) plus noBackup (bit 7).
    const char* const names[] = {"ignoreFwHeader", "ignoreFirmware", "ignoreBoard", "ignoreRevision",
                                 "allowReinstall", "allowDowngrade", "ignoreBuild", "noBackup"};
    for (unsigned bit = 0; bit < 8; ++bit) {
        const auto j = BootloaderFlags(static_cast<uint16_t>(1u << bit)).toJson();
        for (unsigned other = 0; other < 8; ++other) {
            EXPECT_EQ(j.at(names[other]).get<bool>(), other == bit) << bit << ' ' << names[other];
        }
    }
}

TEST(BootloaderFlags, FromJson)
{
    // Missing members count as false, so {} gives 0 rather than the default 0x0030. Values must be
    // JSON booleans, names are case-sensitive, and anything but an object is refused with the word
    // left at 0.
    const struct {
        const char* text;
        ErrorCode ec;
        uint16_t word;
    } cases[] = {
        {R"({"noBackup": true, "ignoreBoard": true})", ErrorCode::Success, 0x0084},
        {R"({})", ErrorCode::Success, 0x0000},
        {R"({"allowReinstall": false})", ErrorCode::Success, 0x0000},
        {R"({"ignoreFwHeader": true, "ignoreFirmware": true, "ignoreBoard": true, "ignoreRevision": true,
             "allowReinstall": true, "allowDowngrade": true, "ignoreBuild": true, "noBackup": true})",
         ErrorCode::Success, 0x00FF},
        {R"({"noBackup": 1})", ErrorCode::InvalidArgument, 0x0000},
        {R"({"NoBackup": true})", ErrorCode::InvalidArgument, 0x0000},
        {R"({"nobackup": true})", ErrorCode::InvalidArgument, 0x0000},
        {R"({"noBackup": null})", ErrorCode::InvalidArgument, 0x0000},
        {R"({"noBackup": "true"})", ErrorCode::InvalidArgument, 0x0000},
        {R"([])", ErrorCode::InvalidArgument, 0x0000},
        {R"(["noBackup"])", ErrorCode::InvalidArgument, 0x0000},
        {R"("noBackup")", ErrorCode::InvalidArgument, 0x0000},
        {R"(null)", ErrorCode::InvalidArgument, 0x0000},
        {R"(48)", ErrorCode::InvalidArgument, 0x0000},
        // Members apply in key order up to the first bad one.
        {R"({"allowDowngrade": true, "bogus": true})", ErrorCode::InvalidArgument, 0x0020},
        {R"({"zzz": true, "allowDowngrade": true})", ErrorCode::InvalidArgument, 0x0020},
        {R"({"ignoreBuild": true, "ignoreFirmware": "yes", "noBackup": true})", ErrorCode::InvalidArgument, 0x0040},
    };
    for (const auto& c : cases) {
        const BootloaderFlags flags(json::parse(c.text));
        EXPECT_EQ(flags.getErrorCode(), c.ec) << c.text;
        EXPECT_EQ(flags.toRaw(), c.word) << c.text;
    }
}

TEST(BootloaderFlags, JsonRoundTripKeepsTheNamedBits)
{
    // Stepping by 0x0101 visits 256 words whose two bytes are equal. A round trip through JSON
    // keeps only the low byte, so 0x1212 comes back as 0x0012.
    for (unsigned word = 0; word < 0x10000; word += 0x0101) {
        const BootloaderFlags back(BootloaderFlags(static_cast<uint16_t>(word)).toJson());
        EXPECT_EQ(back.getErrorCode(), ErrorCode::Success);
        EXPECT_EQ(back.toRaw(), word & 0x00FF);
    }
}

TEST(BootloaderFlags, ErrorCodeStaysWithTheObjectThatConverted)
{
    const BootloaderFlags failed(json::parse(R"({"allowDowngrade": true, "x": true})"));
    ASSERT_EQ(failed.getErrorCode(), ErrorCode::InvalidArgument);

    // A copy, a move or an assignment takes the word but reports Success, while assigning into a
    // failed object keeps its InvalidArgument along with the new word 0x1234.
    const BootloaderFlags copy(failed);
    EXPECT_EQ(copy.getErrorCode(), ErrorCode::Success);
    EXPECT_EQ(copy.toRaw(), 0x0020);
    EXPECT_EQ(copy.toJson(), failed.toJson());

    BootloaderFlags failedToo(json::array());
    BootloaderFlags moved(std::move(failedToo));
    EXPECT_EQ(moved.getErrorCode(), ErrorCode::Success);
    EXPECT_EQ(moved.toRaw(), 0x0000);

    BootloaderFlags target(0x00FF);
    target = failed;
    EXPECT_EQ(target.getErrorCode(), ErrorCode::Success);
    EXPECT_EQ(target.toRaw(), 0x0020);

    BootloaderFlags failedTarget(json(nullptr));
    failedTarget = BootloaderFlags(0x1234);
    EXPECT_EQ(failedTarget.getErrorCode(), ErrorCode::InvalidArgument);
    EXPECT_EQ(failedTarget.toRaw(), 0x1234);
    EXPECT_EQ(failedTarget.toJson().size(), 8u);

    // Self-assignment through a reference must leave the word unchanged.
    BootloaderFlags& self = target;
    target = self;
    EXPECT_EQ(target.toRaw(), 0x0020);
}
