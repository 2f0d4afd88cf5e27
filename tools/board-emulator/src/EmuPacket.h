#pragma once

// The board's side of the link packet: flags, sequence, size, CRC-8 of the plain payload,
// payload, zero fill to a length of 1 + 8k; when flagged 0x02 everything after the flags byte
// is enciphered block by block under the session key.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "EmuCipher.h"

namespace BoardEmu {

constexpr uint8_t FlagIndication = 0x01;
constexpr uint8_t FlagEnciphered = 0x02;
constexpr uint8_t FlagAuthenticationFailed = 0x04;
constexpr size_t PacketHeaderLength = 4;

// Deliberate damage to a packet being built.
struct PacketOptions {
    bool wrongCrc = false;          // CRC-8 byte off by one bit
    bool sizeTooLarge = false;      // size byte one more than the packet can hold
    size_t minimumLength = 0;       // zero fill up to at least this length (kept at 1 + 8k)
};

// Total length of a packet for a payload of `payloadSize` bytes: the smallest 1 + 8k (k >= 1)
// that holds 4 + payloadSize bytes.
size_t packetLength(size_t payloadSize);

// Builds a packet; enciphers bytes 1.. under `key` when flags has 0x02 (the key must then be given).
std::vector<uint8_t> buildPacket(uint8_t flags, uint8_t sequence, const std::vector<uint8_t>& payload,
                                 const Key* key, const PacketOptions& options = {});

struct DecodedPacket {
    uint8_t flags = 0;
    uint8_t sequence = 0;
    bool deciphered = false;        // flagged 0x02 and deciphered (key given, whole blocks)
    bool sizeOk = false;            // 4 + size fits in the packet
    bool crcOk = false;             // size fits and the CRC-8 matches
    std::vector<uint8_t> plain;     // the packet after deciphering (as received when not deciphered)
    std::vector<uint8_t> payload;   // empty unless sizeOk
};

// Reads a packet of at least 4 bytes (fewer: std::nullopt). An enciphered packet is
// deciphered only when `key` is given.
std::optional<DecodedPacket> decodePacket(const std::vector<uint8_t>& packet, const Key* key);

}  // namespace BoardEmu
