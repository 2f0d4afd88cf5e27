#pragma once

#include <cstdint>
#include <vector>

// The three checksums of the coin-board link. All are reflected and take the
// running value first, so that a long input can be fed in pieces: each call
// starts from the previous call's result.
//   CRC-32 (IEEE 802.3): complemented on entry and exit, so chains from 0.
//   CRC-16 (reflected CCITT 0x8408): no complement; the framing adds it.
//   CRC-8 (Dallas/Maxim 0x8C): no complement.
class CRC
{
public:
    static uint32_t CRC32_update(uint32_t crc, const std::vector<uint8_t>& data);
    static uint16_t CRC16_update(uint16_t crc, const std::vector<uint8_t>& data);
    static uint8_t CRC8_update(uint8_t crc, const std::vector<uint8_t>& data);
};

extern "C" {
uint32_t CRC32_update(uint32_t crc, const uint8_t* data, unsigned int length);
uint16_t CRC16_update(uint16_t crc, const uint8_t* data, unsigned int length);
uint8_t CRC8_update(uint8_t crc, const uint8_t* data, unsigned int length);
}
