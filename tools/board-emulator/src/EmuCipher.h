#pragma once

// The board's own checksums, block cipher and key derivation. Written separately from the
// host's code on purpose, so that a misreading on one side cannot hide behind shared code;
// published test vectors pin both.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace BoardEmu {

using Key = std::array<uint8_t, 16>;

// CRC-8, Dallas/Maxim, reflected polynomial 0x8C, no complement (packets start it from 0).
uint8_t crc8(const uint8_t* data, size_t length, uint8_t value = 0);
uint8_t crc8(const std::vector<uint8_t>& data);
// One octet folded into the RFC 1662 frame check sequence (reflected 0x8408, no complement).
uint16_t fcsFold(uint16_t fcs, uint8_t octet);
// CRC-32 of IEEE 802.3 over the bytes, started from 0 (complemented on entry and exit).
uint32_t crc32(const uint8_t* data, size_t length);

// XTEA with 16 cycles on one 8-byte block in place; words loaded least significant byte first.
void xteaEncipher(uint8_t* block, const Key& key);
void xteaDecipher(uint8_t* block, const Key& key);
// Every 8-byte block of bytes[from..] on its own; false (nothing changed) when the bytes after
// `from` are not whole blocks.
bool encipherBlocks(std::vector<uint8_t>& bytes, size_t from, const Key& key);
bool decipherBlocks(std::vector<uint8_t>& bytes, size_t from, const Key& key);

// The handshake's C-Key derived from the host's R-Key.
Key deriveCKey(const Key& rKey);

}  // namespace BoardEmu
