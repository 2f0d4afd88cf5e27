/*
 * Provides the emulator's checksums and block cipher: a caller-seeded 8-bit CRC, a one-octet step
 * of a 16-bit FCS, a CRC-32, and a 16-cycle XTEA over 8-byte blocks. All multi-byte values are
 * read and written little-endian, independent of host byte order. `encipherBlocks` and
 * `decipherBlocks` transform a buffer in place from a given offset. `deriveCKey` builds a cipher
 * key from an R-Key using the CRC-32 and the key permutation table.
 */
#include "EmuCipher.h"

namespace BoardEmu {

namespace {

constexpr uint8_t Crc8Polynomial = 0x8C;
constexpr uint16_t FcsPolynomial = 0x8408;
constexpr uint32_t Crc32Polynomial = 0xEDB88320u;
constexpr uint32_t XteaDelta = 0x9E3779B9u;
constexpr int XteaCycles = 16;
constexpr size_t BlockSize = 8;

// Which R-Key byte goes into which byte of the four words XORed into the CRCs, least
// significant byte of word 0 first.
constexpr std::array<uint8_t, 16> KeyPermutation = {7, 12, 1, 14, 3, 8, 15, 2, 11, 4, 9, 0, 13, 6, 5, 10};

uint32_t load32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

std::array<uint32_t, 4> keyWords(const Key& key)
{
    return {load32(&key[0]), load32(&key[4]), load32(&key[8]), load32(&key[12])};
}

// Rejects an offset beyond the end, or a tail that is not a whole number of blocks, leaving the
// bytes untouched. An empty tail succeeds doing nothing; a 20-byte buffer from offset 4 gets two
// blocks.
bool applyBlocks(std::vector<uint8_t>& bytes, size_t from, const Key& key, bool encipher)
{
    if (from > bytes.size() || (bytes.size() - from) % BlockSize != 0)
        return false;
    for (size_t i = from; i < bytes.size(); i += BlockSize) {
        if (encipher)
            xteaEncipher(&bytes[i], key);
        else
            xteaDecipher(&bytes[i], key);
    }
    return true;
}

}  // namespace

// Processes each octet least significant bit first; the caller supplies the start value, so a long
// input can be fed in pieces.
uint8_t crc8(const uint8_t* data, size_t length, uint8_t value)
{
    for (size_t i = 0; i < length; ++i) {
        uint8_t octet = data[i];
        for (int bit = 0; bit < 8; ++bit) {
            const bool mix = ((value ^ octet) & 1) != 0;
            value >>= 1;
            if (mix)
                value ^= Crc8Polynomial;
            octet >>= 1;
        }
    }
    return value;
}

uint8_t crc8(const std::vector<uint8_t>& data)
{
    return crc8(data.data(), data.size(), 0);
}

// Folds one octet; the start value and any final complement are left to the caller.
uint16_t fcsFold(uint16_t fcs, uint8_t octet)
{
    fcs ^= octet;
    for (int bit = 0; bit < 8; ++bit)
        fcs = (fcs & 1) ? uint16_t((fcs >> 1) ^ FcsPolynomial) : uint16_t(fcs >> 1);
    return fcs;
}

// Starts from all ones and complements the result, so an empty input returns 0.
uint32_t crc32(const uint8_t* data, size_t length)
{
    uint32_t value = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        value ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ Crc32Polynomial : value >> 1;
    }
    return ~value;
}

void xteaEncipher(uint8_t* block, const Key& key)
{
    const auto k = keyWords(key);
    uint32_t y = load32(block), z = load32(block + 4), sum = 0;
    // Unsigned additions wrap modulo 2^32, which decipher relies on to undo them exactly.
    for (int i = 0; i < XteaCycles; ++i) {
        y += (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
        sum += XteaDelta;
        z += (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
    }
    store32(block, y);
    store32(block + 4, z);
}

void xteaDecipher(uint8_t* block, const Key& key)
{
    const auto k = keyWords(key);
    // Starts at the sum encipher ends with and runs the rounds backwards, undoing z before y.
    uint32_t y = load32(block), z = load32(block + 4), sum = XteaDelta * uint32_t(XteaCycles);
    for (int i = 0; i < XteaCycles; ++i) {
        z -= (((y << 4) ^ (y >> 5)) + y) ^ (sum + k[(sum >> 11) & 3]);
        sum -= XteaDelta;
        y -= (((z << 4) ^ (z >> 5)) + z) ^ (sum + k[sum & 3]);
    }
    store32(block, y);
    store32(block + 4, z);
}

bool encipherBlocks(std::vector<uint8_t>& bytes, size_t from, const Key& key)
{
    return applyBlocks(bytes, from, key, true);
}

bool decipherBlocks(std::vector<uint8_t>& bytes, size_t from, const Key& key)
{
    return applyBlocks(bytes, from, key, false);
}

Key deriveCKey(const Key& rKey)
{
    Key cKey{};
    // Word i is the CRC-32 of R-Key bytes 4i to 4i+3, XORed with a word built from the four bytes
    // that `KeyPermutation` entries 4i to 4i+3 select, least significant first.
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t crc = crc32(&rKey[4 * i], 4);
        const uint8_t mixed[4] = {rKey[KeyPermutation[4 * i]], rKey[KeyPermutation[4 * i + 1]],
                                  rKey[KeyPermutation[4 * i + 2]], rKey[KeyPermutation[4 * i + 3]]};
        store32(&cKey[4 * i], crc ^ load32(mixed));
    }
    return cKey;
}

}  // namespace BoardEmu
