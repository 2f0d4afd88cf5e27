// The engine's limits: what its callers and its tests may count on of how
// long its stop, its waits for a lock and its reboot take, and the bounds of
// its status period.

#pragma once

#include <chrono>
#include <cstdint>

#include "coinboard/Driver.h"
#include "coinboard/HardwareConfiguration.h"
#include "engine/Config.h"

struct EngineLimits {
    // Written into scratchpad slot 3 by every board initialisation; a board
    // that restarted has lost it.
    static constexpr uint32_t RestartMarker = 0xA5C3F00D;
    static constexpr uint8_t RestartMarkerSlot = 3;
    // What a stop gives the flows that move the customer's coins: the
    // largest one (every action a board transaction holds, and a pay-out's
    // escrow move), each action finished within one answer wait.
    static constexpr std::chrono::milliseconds StopActionsTime {
        (CoinBoard::HardwareConfiguration::TransactionActionLimit + 1) * CoinBoard::Driver::DefaultAnswerWait};
    // The longest a stop takes, whatever the board does: the flows' time and
    // the safe stop's own exchanges after it. The disk's time is not the
    // board's: the flushes the stop waits for come on top.
    static constexpr std::chrono::milliseconds StopWaitLimit {StopActionsTime + std::chrono::milliseconds(15000)};
    // The timer period is kept within these bounds (milliseconds).
    static constexpr uint64_t MinStatusPeriod = Config::MinStatusPeriod;
    static constexpr uint64_t MaxStatusPeriod = Config::MaxStatusPeriod;
    // The longest a request that no running operation excludes waits for
    // flowMutex (held by an initialisation, or by a flow letting go of it
    // after its end) or for an input flow to end, before it answers 150;
    // the initialisation waits as long for it.
    static constexpr std::chrono::milliseconds FlowLockWait {5000};
    // The longest a reboot waits for the board's initialisation; after it
    // the reboot no longer keeps other operations out.
    static constexpr std::chrono::seconds RebootWaitLimit {30};
    // While a file or firmware transfer runs, the status poller makes one
    // pass per this period at most: the pass still gets its exchanges, the
    // transfer keeps most of the line.
    static constexpr std::chrono::milliseconds TransferStatusPeriod {2000};
};
