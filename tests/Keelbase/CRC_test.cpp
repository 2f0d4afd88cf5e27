/*
 * Checks CRC32, CRC16 and CRC8, in the vector form on CRC and the pointer-and-length C form,
 * against fixed check values for the nine bytes "123456789". Each function carries a running
 * value: input fed in pieces gives the same result as input fed whole, and empty input returns the
 * seed unchanged.
 */
#include "CRC.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<uint8_t> bytes(const std::string& text)
{
    // Copies the characters as raw bytes with no terminating zero, so "123456789" yields exactly
    // nine bytes.
    return std::vector<uint8_t>(text.begin(), text.end());
}

const std::vector<uint8_t> Check = bytes("123456789");

} // namespace

TEST(CRC, CatalogueCheckValues)
{
    EXPECT_EQ(CRC::CRC32_update(0, Check), 0xCBF43926u);
    // The seed is used as given: the same input from 0xFFFFFFFF gives a different result than from
    // 0.
    EXPECT_EQ(CRC::CRC32_update(0xFFFFFFFFu, Check), 0xD202D277u);
    EXPECT_EQ(CRC::CRC16_update(0xFFFF, Check), 0x6F91u);
    EXPECT_EQ(CRC::CRC16_update(0, Check), 0x2189u);
    EXPECT_EQ(CRC::CRC8_update(0, Check), 0xA1u);
    EXPECT_EQ(CRC::CRC8_update(0, bytes("abc")), 0x42u);

    // The C forms share the arithmetic.
    EXPECT_EQ(CRC32_update(0, Check.data(), 9), 0xCBF43926u);
    EXPECT_EQ(CRC16_update(0xFFFF, Check.data(), 9), 0x6F91u);
    EXPECT_EQ(CRC8_update(0, Check.data(), 9), 0xA1u);
}

TEST(CRC, ChainsThroughTheRunningValue)
{
    // Seeding the second call with the first result must match the one-shot value, so nothing is
    // inverted or reset between calls.
    const uint32_t crc32 = CRC::CRC32_update(CRC::CRC32_update(0, bytes("1234")), bytes("56789"));
    EXPECT_EQ(crc32, 0xCBF43926u);

    uint16_t crc16 = 0xFFFF;
    uint8_t crc8 = 0;
    for (uint8_t b : Check) {
        crc16 = CRC16_update(crc16, &b, 1);
        crc8 = CRC8_update(crc8, &b, 1);
    }
    EXPECT_EQ(crc16, 0x6F91u);
    EXPECT_EQ(crc8, 0xA1u);
}

TEST(CRC, FrameCheckSequenceResidue)
{
    // The link sends the complement low byte first; folding it in too leaves
    // the good-frame residue.
    const uint16_t fcs = static_cast<uint16_t>(~CRC16_update(0xFFFF, Check.data(), 9));
    EXPECT_EQ(fcs, 0x906Eu);
    std::vector<uint8_t> frame = Check;
    frame.push_back(static_cast<uint8_t>(fcs & 0xFF));
    frame.push_back(static_cast<uint8_t>(fcs >> 8));
    EXPECT_EQ(CRC::CRC16_update(0xFFFF, frame), 0xF0B8u);
}

TEST(CRC, EmptyInputKeepsTheRunningValue)
{
    const std::vector<uint8_t> none;
    EXPECT_EQ(CRC::CRC32_update(0x12345678u, none), 0x12345678u);
    EXPECT_EQ(CRC::CRC16_update(0xBEEF, none), 0xBEEFu);
    EXPECT_EQ(CRC::CRC8_update(0x5A, none), 0x5Au);
    // A null pointer with zero length is accepted and returns the seed unchanged.
    EXPECT_EQ(CRC32_update(0x12345678u, nullptr, 0), 0x12345678u);
    EXPECT_EQ(CRC16_update(0xBEEF, nullptr, 0), 0xBEEFu);
    EXPECT_EQ(CRC8_update(0x5A, nullptr, 0), 0x5Au);
}
