#pragma once

#include <array>
#include <cstdint>

// XTEA block cipher as the coin board runs it: 16 cycles (32 Feistel rounds),
// not the customary 32 cycles. Callers holding bytes load each word least
// significant byte first.
namespace xtea {

using Block = std::array<uint32_t, 2>; // y, z
using Key = std::array<uint32_t, 4>;   // k0..k3

constexpr unsigned Cycles = 16;
constexpr uint32_t Delta = 0x9E3779B9u;

void encipher(Block& block, const Key& key);
void decipher(Block& block, const Key& key);

// The same round function with another cycle count, so that it can be checked
// against the published 32-cycle vectors. The link never uses it.
void encipher(Block& block, const Key& key, unsigned cycles);
void decipher(Block& block, const Key& key, unsigned cycles);

} // namespace xtea
