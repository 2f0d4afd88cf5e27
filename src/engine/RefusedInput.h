// The pending coin input whose cancel the board refused, and from when its
// flow waits for it no more. The refusal is one input's of one register
// transaction: once the register holds that transaction open no more
// (closed, or register/set loaded other books), it is nobody's, even where a
// board that restarted without its records numbers a later transaction and
// action the same.

#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/ErrorCode.h"

class RefusedInput
{
public:
    // Notes the refusal of input k of transaction id, its flow's wait given
    // up once grace has passed; false when that input's refusal stands
    // already.
    bool note(uint64_t id, uint8_t k, Common::ErrorCode ec, std::chrono::steady_clock::duration grace);
    // Input k's refusal while the register holds transaction id open with
    // it (`open`); forgotten once it does not.
    struct Refusal {
        Common::ErrorCode ec = Common::General;
        bool givenUp = false;
    };
    std::optional<Refusal> of(uint64_t id, uint8_t k, bool open) const;
    // Whether a refusal stands in transaction id.
    bool in(uint64_t id) const;
    // A new input is sent: a refusal of an earlier one is not its.
    void forget();

private:
    struct Noted {
        uint64_t id = 0;
        uint8_t index = 0;
        Common::ErrorCode ec = Common::General;
        std::chrono::steady_clock::time_point givenUpAt {};
    };
    mutable std::mutex mutex;
    mutable std::optional<Noted> noted;   // under mutex
};
