/*
 * Checks that hardwareIdToStr prints a 16-byte id as four dash-separated groups of eight lowercase
 * hex digits, each group reading its four bytes as a little-endian word. It also checks that the
 * escrow directions keep their one-byte board values.
 */
#include <gtest/gtest.h>

#include "coinboard/EscrowDirection.h"
#include "coinboard/HardwareId.h"

using namespace CoinBoard;

TEST(HardwareId, FourLittleEndianWords)
{
    HardwareId counting{};
    // Bytes 0 to 15 in order, so the first group, bytes 00 01 02 03, reads back as 03020100.
    for (size_t i = 0; i < counting.size(); ++i) {
        counting[i] = static_cast<uint8_t>(i);
    }
    const struct {
        HardwareId id;
        const char* text;
    } cases[] = {
        {counting, "03020100-07060504-0b0a0908-0f0e0d0c"},
        {HardwareId{}, "00000000-00000000-00000000-00000000"},
        {HardwareId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         "ffffffff-ffffffff-ffffffff-ffffffff"},
        {HardwareId{0x01, 0, 0, 0, 0, 0, 0, 0xA0, 0, 0, 0, 0, 0, 0, 0, 0}, "00000001-a0000000-00000000-00000000"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hardwareIdToStr(c.id), c.text);
    }
}

TEST(EscrowDirection, BoardBytes)
{
    EXPECT_EQ(static_cast<uint8_t>(EscrowDirection::Coinbox), 0x01);
    EXPECT_EQ(static_cast<uint8_t>(EscrowDirection::User), 0x02);
    EXPECT_EQ(sizeof(EscrowDirection), 1u);
}
