#pragma once

// The values both ends of the board link must share that are ours to choose.
// They are kept here, and only here, so that the board maker's values can
// replace them in one place.

#include <array>
#include <cstdint>

namespace CoinBoard {
namespace LinkSecrets {

// Key derivation: word i of the C-Key mixes the CRC-32 of R-Key bytes
// 4i..4i+3 with the word assembled, least significant byte first, from the
// R-Key bytes at positions 4i..4i+3 of this table.
constexpr std::array<uint8_t, 16> KeyDerivationPermutation = {7, 12, 1, 14, 3, 8, 15, 2, 11, 4, 9, 0, 13, 6, 5, 10};

// The board reboots only when its reboot command carries this word.
constexpr uint32_t RebootGuardWord = 0xB00710ADu;

} // namespace LinkSecrets
} // namespace CoinBoard
