#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace CoinBoard {

// A 16-byte board identifier: the board's device identifier or the
// identifier of one of its transaction records.
using HardwareId = std::array<uint8_t, 16>;

// Four little-endian 32-bit words as eight lower-case hex digits each,
// joined by '-' (35 characters).
std::string hardwareIdToStr(HardwareId id);

} // namespace CoinBoard
