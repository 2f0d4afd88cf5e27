/*
 * Tests the text forms of peripheral data: kind names, opto position names, status names for every
 * kind and byte, and the colon-separated hex form of an identifier. Each name function is driven
 * over its valid values and past them to check the fallback text. The status check walks all 256
 * bytes for the seven kinds and also requires the per-kind status functions to agree with the
 * generic one. Identifier tests cover formatting, parsing in either letter case, and a rejected
 * parse leaving the target identifier untouched.
 */
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <map>
#include <string>

#include "coinboard/Peripheral.h"

using namespace CoinBoard::Peripheral;
using Common::ErrorCode;

namespace {

// Casts a raw number to Type so that values outside the named kinds can be passed in.
Type kind(unsigned value) { return static_cast<Type>(value); }

} // namespace

TEST(Peripheral, KindAndPlaceNames)
{
    const char* const kinds[] = {"antipin", "validator", "carousel", "escrow", "coinbox", "hopper", "opto"};
    // Kinds 0 to 6 are named in value order, so index v of the array is the expected name.
    for (unsigned v = 0; v < 7; ++v) {
        EXPECT_EQ(typeToStr(kind(v)), kinds[v]);
    }
    // 7 is the first value past the last kind and 255 the largest byte; both fall back to
    // "Undefined".
    EXPECT_EQ(typeToStr(kind(7)), "Undefined");
    EXPECT_EQ(typeToStr(kind(255)), "Undefined");

    const char* const places[] = {"antipin", "carousel_output", "carousel_reject", "coin_pocket"};
    for (unsigned v = 0; v < 4; ++v) {
        EXPECT_EQ(optoToStr(static_cast<OptoPosition>(v)), places[v]);
    }
    // Opto positions use their own fallback text, "Undefined-opto-position", not the plain
    // "Undefined".
    EXPECT_EQ(optoToStr(static_cast<OptoPosition>(4)), "Undefined-opto-position");
    EXPECT_EQ(optoToStr(static_cast<OptoPosition>(0xFF)), "Undefined-opto-position");
}

// The whole status table: one row per byte, one column per kind in the
// order of their values (antipin, validator, carousel, escrow, coinbox,
// hopper, opto). Empty cells are "Undefined".
TEST(Peripheral, StatusNamesForEveryKindAndByte)
{
    const std::map<uint8_t, std::array<const char*, 7>> table = {
        {0x00, {"Ok", "Ok", "Ok", "Ok", "Ok", "Ok", "Ok"}},
        {0x01, {"", "", "", "", "", "Low", "Triggered"}},
        {0x02, {"", "", "", "", "", "Full", ""}},
        {0x40, {"", "", "Removed", "", "Removed", "Removed", ""}},
        {0x80, {"GeneralError", "GeneralError", "GeneralError", "GeneralError", "GeneralError", "GeneralError", "GeneralError"}},
        {0x81, {"", "RejectError", "NoCoinError", "", "BusError", "SensorError", ""}},
        {0x82, {"", "", "ShutterError", "", "", "CoinError", ""}},
        {0x83, {"", "", "DrumError", "", "", "LevelError", ""}},
        {0x84, {"", "", "OptoError", "", "", "BusError", ""}},
        {0x85, {"", "", "I2cError", "", "", "", ""}},
        {0x86, {"", "", "IdError", "", "", "", ""}},
    };
    // Every byte is tried, so any byte absent from the table must name as "Undefined" for all
    // seven kinds.
    for (unsigned byte = 0; byte < 256; ++byte) {
        const auto row = table.find(static_cast<uint8_t>(byte));
        for (unsigned k = 0; k < 7; ++k) {
            std::string expected = "Undefined";
            // An empty cell is detected by its first character being the terminator and keeps the
            // "Undefined" default.
            if (row != table.end() && *row->second[k] != '\0') {
                expected = row->second[k];
            }
            const auto b = static_cast<uint8_t>(byte);
            // ASSERT stops at the first mismatch instead of reporting up to 1792 (256 × 7)
            // failures.
            ASSERT_EQ(statusToStr(kind(k), b), expected) << "kind " << k << " byte " << byte;
        }
        // The per-kind functions give the same names.
        const auto b = static_cast<uint8_t>(byte);
        EXPECT_EQ(antipinStatusToStr(static_cast<AntipinStatus>(b)), statusToStr(Type::antipin, b));
        EXPECT_EQ(validatorStatusToStr(static_cast<ValidatorStatus>(b)), statusToStr(Type::validator, b));
        EXPECT_EQ(carouselStatusToStr(static_cast<CarouselStatus>(b)), statusToStr(Type::carousel, b));
        EXPECT_EQ(escrowStatusToStr(static_cast<EscrowStatus>(b)), statusToStr(Type::escrow, b));
        EXPECT_EQ(coinboxStatusToStr(static_cast<CoinboxStatus>(b)), statusToStr(Type::coinbox, b));
        EXPECT_EQ(hopperStatusToStr(static_cast<HopperStatus>(b)), statusToStr(Type::hopper, b));
        EXPECT_EQ(optoStatusToStr(static_cast<OptoStatus>(b)), statusToStr(Type::opto, b));
        // Unknown kinds have no names at all.
        EXPECT_EQ(statusToStr(kind(9), b), "Undefined");
        // 7 is one past opto, the highest named kind.
        EXPECT_EQ(statusToStr(kind(7), b), "Undefined");
    }
}

TEST(Peripheral, IdentifierText)
{
    Id counting{};
    // Byte i gets value i, so the expected text reads as a count from 00 to 17 in hex.
    for (size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<uint8_t>(i);
    }
    // Each byte becomes two lowercase hex digits, six bytes to a group, four groups joined by
    // colons: 48 digits plus 3 colons, 51 characters.
    EXPECT_EQ(idToStr(counting), "000102030405:060708090a0b:0c0d0e0f1011:121314151617");

    const std::string zeros = "000000000000:000000000000:000000000000:000000000000";
    EXPECT_EQ(idToStr(Id{}), zeros);

    Id read;
    // Prefilled with 0xEE so that a successful parse of the all-zero text must overwrite every
    // byte.
    read.fill(0xEE);
    EXPECT_EQ(idFromStr(zeros, read), ErrorCode::Success);
    EXPECT_EQ(read, Id{});

    Id high;
    // 0xAB produces letter digits, so the lower- and uppercase texts really differ.
    high.fill(0xAB);
    const std::string lower = idToStr(high);
    std::string upper = lower;
    for (auto& c : upper) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    Id fromLower{};
    Id fromUpper{};
    EXPECT_EQ(idFromStr(lower, fromLower), ErrorCode::Success);
    EXPECT_EQ(idFromStr(upper, fromUpper), ErrorCode::Success);
    EXPECT_EQ(fromLower, high);
    EXPECT_EQ(fromUpper, high);

    // Where the colons stand is not checked.
    Id moved{};
    // Three colons first, then 48 ones: 51 characters with three colons, parsed as 24 bytes of
    // 0x11 although no colon is where a formatted identifier puts it.
    EXPECT_EQ(idFromStr(":::" + std::string(48, '1'), moved), ErrorCode::Success);
    Id ones;
    ones.fill(0x11);
    EXPECT_EQ(moved, ones);
}

TEST(Peripheral, MalformedIdentifierTextLeavesTheIdentifierAlone)
{
    const std::string good = "000102030405:060708090a0b:0c0d0e0f1011:121314151617";
    std::string withG = good;
    withG[5] = 'g';
    std::string fourColons = good;
    fourColons[1] = ':';
    std::string twoColons = good;
    twoColons[12] = '0';
    // Cases: empty, 50 and 52 characters, a non-hex letter, a fourth colon, only two colons, no
    // colons, nothing but colons, a 0x prefix, a space, and a trailing NUL counted in the length.
    const std::string bad[] = {
        "",
        good.substr(0, 50),
        good + "0",
        withG,
        fourColons,
        twoColons,
        std::string(51, '0'),
        std::string(51, ':'),
        "0x0102030405:060708090a0b:0c0d0e0f1011:1213141516",
        "00010203040 :060708090a0b:0c0d0e0f1011:121314151617",
        std::string("000102030405:060708090a0b:0c0d0e0f1011:12131415161\0", 51),
    };
    for (const auto& text : bad) {
        Id id;
        // Filled with 0x5A before the failing parse; comparing against an equally filled
        // identifier shows no byte was written.
        id.fill(0x5A);
        EXPECT_EQ(idFromStr(text, id), ErrorCode::InvalidArgument) << '"' << text << '"';
        Id untouched;
        untouched.fill(0x5A);
        EXPECT_EQ(id, untouched);
    }
}
