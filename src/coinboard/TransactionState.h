#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

namespace CoinBoard {
namespace Transaction {

// The board's one-byte transaction state. Bits without a name are kept as
// they came, because the raw byte also goes into the hash chain record.
class State
{
public:
    static constexpr uint8_t Active = 0x01;
    static constexpr uint8_t Stop = 0x02;
    static constexpr uint8_t Finished = 0x04;
    static constexpr uint8_t Timeout = 0x40;
    static constexpr uint8_t Error = 0x80;

    State(uint8_t bits = 0);

    uint8_t value() const;

    bool isIdle() const;
    bool isActive() const;
    bool isStopped() const;
    bool isFinished() const;
    bool isTimedout() const;
    bool hasError() const;

    nlohmann::json toJson() const;

    // Applies the JSON form on top of the current bits. Bits changed by
    // members examined before a fault stay changed: callers apply the
    // state only when the result is true.
    bool fromJson(const nlohmann::json& j);

    bool operator==(const State& other) const;
    bool operator!=(const State& other) const;

private:
    uint8_t bits;
};

} // namespace Transaction
} // namespace CoinBoard
