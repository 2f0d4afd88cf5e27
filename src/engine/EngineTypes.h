// The values the engine's operations pass between their steps: what a
// flow's start asks, what one board action came to and how its report was
// booked, how a board transaction ended, and an emptying's plan and progress.

#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include "coinboard/Peripheral.h"
#include "coinboard/TransactionAction.h"
#include "coinboard/TransactionState.h"
#include "common/ErrorCode.h"
#include "common/PositionMap.h"
#include "common/StorageMap.h"
#include "engine/Operations.h"
#include "engine/TransactionPlan.h"

namespace EngineTypes {

using Type = CoinBoard::Peripheral::Type;
using Position = CoinBoard::Peripheral::Position;
using Action = CoinBoard::Transaction::Action;
using TransactionState = CoinBoard::Transaction::State;

// Result of a loop that drops coins one board action at a time.
struct OutputReport {
    Common::ErrorCode ec = Common::Success;
    PositionMap dropped;
    // The position whose drop failed, with count 1; empty when none did.
    PositionMap failed;
};

// How long a flow holds the stop: until its worker began, or until it ended
// its transaction on its own.
enum class FlowHold { UntilBegun, UntilEnd };

struct FlowStart {
    const char* name = "Flow";
    FlowHold hold = FlowHold::UntilBegun;
    // The flow runs once the board has opened its transaction, even when
    // the engine began stopping before its worker did (a pay-out: its
    // request was taken, the customer waits for the change).
    bool runsOnceOpened = false;
    std::function<Common::ErrorCode()> checks;
    TransactionPlan plan;
    std::function<void(uint64_t id, Operations::Ticket& ticket)> flow;
    std::function<void(Common::ErrorCode)> dropped;
};

// What the board says of its own tampering, read once its records are in.
struct BoardTamper {
    Common::ErrorCode ec = Common::Success;
    bool tampered = false;
};

// What one board action came to.
struct ActionOutcome {
    Common::ErrorCode ec = Common::Success;
    // The board ran the action and reports it failed: a drop's coin is
    // the flow's to book lost. Never set for a command the board did not
    // take, nor for an action whose end the board could not tell.
    bool failedOnBoard = false;
    // A drop the register counted: its coin went from the position into
    // the escrow.
    bool counted = false;
};

// What booking one action's report did.
struct Booked {
    // The register holds no record of that index.
    bool missing = false;
    // Another thread booked the report first; nothing was booked now.
    bool already = false;
    // The record as the register holds it after the booking.
    Action record;
    // The result the flow takes from the report.
    ActionOutcome outcome;
};

// An action's report as it reaches the operation waiting for it. The
// operation that waits for action k takes reports of its own or a later
// index: an earlier action's late report is not this one's.
struct ActionReport {
    Common::ErrorCode ec = Common::Success;
    uint8_t index = 0;
    Action action;
};

// Inside bookAction's register operation: the coin of a finished input.
struct InputCoin {
    uint64_t value = 0;
    Type type = Type::carousel;
    Position position = 0;
};

// How a board transaction ended, as the board reported it.
struct BoardFinish {
    uint64_t id = 0;
    uint32_t timestamp = 0;
    TransactionState state;
};

// What an emptying moves, worked out at its start.
struct EmptyingPlan {
    uint64_t held = 0;        // coins the register counts there
    uint64_t total = 0;       // drops asked of the board
    uint64_t expected = 0;    // coins expected to drop
    uint64_t groupSize = 0;   // drops of one board transaction
    uint64_t groups = 0;
};

// How far it has come, and what it reports.
struct EmptyingProgress {
    uint64_t requested = 0;
    uint64_t dropped = 0;
    uint64_t lost = 0;
    StorageMap lostEscrow;
    Common::ErrorCode code = Common::Success;
};

} // namespace EngineTypes
