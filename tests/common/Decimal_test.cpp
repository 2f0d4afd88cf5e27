/*
 * Tests Decimal::read, which parses an unsigned base-ten number against an upper bound and writes
 * the output only on success. The cases show that leading zeros stay decimal, and that signs,
 * spaces, hex, fractions, exponents and an embedded NUL all fail. A value above the bound fails,
 * as does one past 64 bits. The typed overload takes its bound from the target type.
 */
#include <gtest/gtest.h>

#include "common/Decimal.h"

using Common::Decimal;

TEST(Decimal, ReadsBaseTenDigitsOnly)
{
    struct Case {
        const char* text;
        uint64_t max;
        bool ok;
        uint64_t value;
    };
    const Case cases[] = {
        { "0", 255, true, 0 },
        { "7", 255, true, 7 },
        { "010", 255, true, 10 },   // a leading zero is not octal
        { "08", 255, true, 8 },
        { "0000000000000000000000255", 255, true, 255 },
        { "255", 255, true, 255 },
        { "256", 255, false, 0 },
        { "260", 255, false, 0 },
        { "5", 4, false, 0 },
        { "0", 0, true, 0 },
        { "1", 0, false, 0 },
        { "18446744073709551615", UINT64_MAX, true, UINT64_MAX },
        { "18446744073709551616", UINT64_MAX, false, 0 },
        { "99999999999999999999", UINT64_MAX, false, 0 },
        { "", 255, false, 0 },
        { "-3", 255, false, 0 },
        { "+3", 255, false, 0 },
        { " 3", 255, false, 0 },
        { "3 ", 255, false, 0 },
        { "3\n", 255, false, 0 },
        { "0x10", 255, false, 0 },
        { "1.0", 255, false, 0 },
        { "1e2", 255, false, 0 },
    };
    for (const auto& c : cases) {
        // Seeded with 12345 so that every failing case shows the output left untouched.
        uint64_t v = 12345;
        EXPECT_EQ(Decimal::read(c.text, c.max, v), c.ok) << c.text;
        EXPECT_EQ(v, c.ok ? c.value : 12345u) << c.text;
    }
}

TEST(Decimal, EmbeddedNulIsNotADigit)
{
    uint64_t v = 0;
    // The explicit length keeps the NUL inside the string, so the reader sees three characters.
    EXPECT_FALSE(Decimal::read(std::string("1\0" "2", 3), UINT64_MAX, v));
}

TEST(Decimal, TypedReadUsesTheFieldRange)
{
    uint8_t byte = 0;
    EXPECT_TRUE(Decimal::read("255", byte));
    EXPECT_EQ(byte, 255);
    EXPECT_FALSE(Decimal::read("256", byte));
    uint32_t word = 0;
    EXPECT_TRUE(Decimal::read("4294967295", word));
    EXPECT_EQ(word, 4294967295u);
    EXPECT_FALSE(Decimal::read("4294967296", word));
}
