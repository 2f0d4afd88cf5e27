/*
 * Checks the xtea block routines three ways: against a published 32-cycle vector with words loaded
 * big-endian, against an expected result with little-endian words and the default cycle count, and
 * by round-tripping 200 pseudo-random keys and blocks. The two loaders build each word from four
 * bytes in either order, so the same key and plain bytes feed both forms.
 */
#include "common/xtea.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace {

uint32_t loadLittle(const uint8_t* p)
{
    // Least significant byte first: bytes 01 02 03 04 give 0x04030201.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16)
           | (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t loadBig(const uint8_t* p)
{
    // Most significant byte first: bytes 01 02 03 04 give 0x01020304.
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) | (static_cast<uint32_t>(p[2]) << 8)
           | static_cast<uint32_t>(p[3]);
}

const uint8_t KeyBytes[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                              0x08, 0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
const uint8_t PlainBytes[8] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};

} // namespace

TEST(Xtea, RoundFunctionMatchesPublished32CycleVector)
{
    // The published vectors load words big-endian and run 32 cycles.
    xtea::Key key{loadBig(KeyBytes), loadBig(KeyBytes + 4), loadBig(KeyBytes + 8), loadBig(KeyBytes + 12)};
    xtea::Block block{loadBig(PlainBytes), loadBig(PlainBytes + 4)};
    xtea::encipher(block, key, 32);
    EXPECT_EQ(block[0], 0x497df3d0u);
    EXPECT_EQ(block[1], 0x72612cb5u);
    xtea::decipher(block, key, 32);
    EXPECT_EQ(block[0], loadBig(PlainBytes));
    EXPECT_EQ(block[1], loadBig(PlainBytes + 4));
}

TEST(Xtea, SixteenCyclesWithLittleEndianWords)
{
    // The board's form: 16 cycles, words loaded least significant byte first.
    const xtea::Key key{loadLittle(KeyBytes), loadLittle(KeyBytes + 4), loadLittle(KeyBytes + 8), loadLittle(KeyBytes + 12)};
    xtea::Block block{loadLittle(PlainBytes), loadLittle(PlainBytes + 4)};
    xtea::encipher(block, key);

    const uint8_t expected[8] = {0x75, 0x69, 0xfc, 0x2c, 0xf1, 0x2f, 0x54, 0x1a};
    EXPECT_EQ(block[0], loadLittle(expected));
    EXPECT_EQ(block[1], loadLittle(expected + 4));

    xtea::Block thirtyTwo{loadLittle(PlainBytes), loadLittle(PlainBytes + 4)};
    xtea::encipher(thirtyTwo, key, 32);
    // The same input run for 32 cycles must differ, which shows the default count used above is
    // not 32.
    EXPECT_NE(thirtyTwo, block);

    xtea::decipher(block, key);
    EXPECT_EQ(block[0], loadLittle(PlainBytes));
    EXPECT_EQ(block[1], loadLittle(PlainBytes + 4));
}

TEST(Xtea, DecipherUndoesEncipher)
{
    uint32_t seed = 0x12345678u;
    auto next = [&seed] {
        // A linear congruential step that wraps modulo 2^32, so the fixed seed gives the same keys
        // and blocks on every run.
        seed = seed * 1664525u + 1013904223u;
        return seed;
    };
    for (int i = 0; i < 200; ++i) {
        const xtea::Key key{next(), next(), next(), next()};
        const xtea::Block plain{next(), next()};
        xtea::Block block = plain;
        xtea::encipher(block, key);
        EXPECT_NE(block, plain);
        xtea::decipher(block, key);
        EXPECT_EQ(block, plain);
    }
}
