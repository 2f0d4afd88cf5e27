/*
 * Computes three reflected CRCs byte by byte over raw buffers. The C-linkage functions do the work
 * and the CRC class's vector overloads forward to them. CRC-32 uses a 256-entry table built at
 * compile time, while CRC-16 and CRC-8 shift one bit at a time. Each function takes the running
 * value first and returns the new one, so a buffer fed in pieces gives the same result as the
 * buffer fed whole.
 */
#include "CRC.h"

#include <array>

namespace {

constexpr uint32_t Crc32Polynomial = 0xEDB88320u;
constexpr uint16_t Crc16Polynomial = 0x8408u;
constexpr uint8_t Crc8Polynomial = 0x8Cu;

// Each entry is its byte value shifted right eight times, with the polynomial folded in whenever a
// 1 bit drops off the low end.
constexpr std::array<uint32_t, 256> makeCrc32Table()
{
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t value = i;
        for (int bit = 0; bit < 8; ++bit) {
            value = (value & 1u) ? (value >> 1) ^ Crc32Polynomial : value >> 1;
        }
        table[i] = value;
    }
    return table;
}

constexpr std::array<uint32_t, 256> Crc32Table = makeCrc32Table();
// Pinning two entries makes a change to the generator fail the build instead of silently changing
// the checksums.
static_assert(Crc32Table[1] == 0x77073096u, "CRC-32 table");
static_assert(Crc32Table[255] == 0x2D02EF8Du, "CRC-32 table");

} // namespace

extern "C" uint32_t CRC32_update(uint32_t crc, const uint8_t* data, unsigned int length)
{
    // A zero length returns the running value untouched; the two complements would cancel to the
    // same value anyway.
    if (length == 0) {
        return crc;
    }
    // Undoing the previous call's final complement is what lets update(update(0, a), b) equal
    // update(0, a followed by b).
    crc = ~crc;
    for (unsigned int i = 0; i < length; ++i) {
        crc = Crc32Table[(crc ^ data[i]) & 0xFFu] ^ (crc >> 8);
    }
    return ~crc;
}

extern "C" uint16_t CRC16_update(uint16_t crc, const uint8_t* data, unsigned int length)
{
    for (unsigned int i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1u) ? static_cast<uint16_t>((crc >> 1) ^ Crc16Polynomial) : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

extern "C" uint8_t CRC8_update(uint8_t crc, const uint8_t* data, unsigned int length)
{
    for (unsigned int i = 0; i < length; ++i) {
        uint8_t byte = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            // Bits are fed least significant first: the low bits of register and byte together
            // decide whether the polynomial is folded in.
            const uint8_t mix = (crc ^ byte) & 1u;
            crc >>= 1;
            if (mix) {
                crc ^= Crc8Polynomial;
            }
            byte >>= 1;
        }
    }
    return crc;
}

uint32_t CRC::CRC32_update(uint32_t crc, const std::vector<uint8_t>& data)
{
    // An empty vector passes length zero, so the loops never read through its data pointer.
    return ::CRC32_update(crc, data.data(), static_cast<unsigned int>(data.size()));
}

uint16_t CRC::CRC16_update(uint16_t crc, const std::vector<uint8_t>& data)
{
    return ::CRC16_update(crc, data.data(), static_cast<unsigned int>(data.size()));
}

uint8_t CRC::CRC8_update(uint8_t crc, const std::vector<uint8_t>& data)
{
    return ::CRC8_update(crc, data.data(), static_cast<unsigned int>(data.size()));
}
