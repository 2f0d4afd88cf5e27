#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace CoinBoard {

// A 16-byte link key: the handshake's R-, C- and P-Keys and the session key.
using LinkKey = std::array<uint8_t, 16>;

// The link packet carried by one frame:
//   flags | sequence | size | CRC-8 of the payload | payload | zero fill
// The fill makes everything after the flags byte whole 8-byte blocks, so
// that it can be XTEA-enciphered block by block under the session key; the
// flags byte always travels plain.
class LinkPacket {
public:
    static constexpr size_t FlagsOffset = 0;
    static constexpr size_t SequenceOffset = 1;
    static constexpr size_t SizeOffset = 2;
    static constexpr size_t CrcOffset = 3;
    static constexpr size_t HeaderSize = 4;
    static constexpr size_t CipherBlockSize = 8;
    static constexpr size_t MaxCommandSize = 200;
    static constexpr size_t MinCommandSize = 2;

    // Smallest length of the form 1 + 8k (k >= 1) that holds the header and
    // the payload.
    static size_t packetLength(size_t payloadSize);

    // The plain packet for a payload of at most 255 bytes, zero-filled.
    static std::vector<uint8_t> build(uint8_t flags, uint8_t sequence, const std::vector<uint8_t>& payload);

    static uint8_t crc8(const uint8_t* data, size_t length);

    // Block by block with 16-cycle XTEA, words and key least significant
    // byte first. Throw std::runtime_error for a length that is not a
    // multiple of 8.
    static std::vector<uint8_t> encipher(const LinkKey& key, const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> decipher(const LinkKey& key, const std::vector<uint8_t>& bytes);

    // Enciphers or deciphers bytes 1 to the end in place (the flags byte
    // stays plain); false, and nothing changed, when they are not whole blocks.
    static bool encipherBody(const LinkKey& key, std::vector<uint8_t>& packet);
    static bool decipherBody(const LinkKey& key, std::vector<uint8_t>& packet);

    // Checks on a received (deciphered) packet of at least HeaderSize bytes.
    static bool sizeFits(const std::vector<uint8_t>& packet);
    // The payload bytes; only valid when sizeFits().
    static std::vector<uint8_t> payload(const std::vector<uint8_t>& packet);
    static bool crcMatches(const std::vector<uint8_t>& packet);
};

} // namespace CoinBoard
