#pragma once

#include <cstdint>

namespace CoinBoard {

// Where an escrow action sends the escrowed coins; sent as one byte.
// Scoped: CoinBoard::Coinbox names the coin box of the hardware layout.
enum class EscrowDirection : uint8_t {
    Coinbox = 0x01,
    User = 0x02,
};

} // namespace CoinBoard
