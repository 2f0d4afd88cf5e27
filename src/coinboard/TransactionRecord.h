#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "coinboard/TransactionState.h"

namespace CoinBoard {

// The board's 48-byte transaction record: the payload of a transaction
// indication (kind byte 0x10) and the answer to the transaction status
// command (code byte first). Byte 0 is not part of the decoded fields.
struct TransactionRecord
{
    static constexpr size_t Size = 48;

    static constexpr size_t IdOffset = 1;
    static constexpr size_t TimestampOffset = 9;
    static constexpr size_t UuidOffset = 13;
    static constexpr size_t HeadOffset = 29;
    static constexpr size_t StateOffset = 45;
    static constexpr size_t DirtyOffset = 46;
    static constexpr size_t ActionCountOffset = 47;

    uint64_t id = 0;
    uint32_t timestamp = 0;
    std::array<uint8_t, 16> uuid{};
    std::array<uint8_t, 16> head{};
    Transaction::State state;
    bool dirty = false;
    uint8_t actionCount = 0;

    // False, with nothing written, when fewer than Size bytes are given;
    // bytes after the record are ignored.
    static bool decode(const std::vector<uint8_t>& bytes, TransactionRecord& out);

    // The bytes of the record with the given first byte (the indication
    // kind or an answer's code byte).
    std::vector<uint8_t> encode(uint8_t first) const;

    // "id=..., timestamp=..., dirty=..., actions=..., state=[0x...]{...}, head=..."
    // as the indication and status log lines show it.
    std::string describe() const;
};

} // namespace CoinBoard
