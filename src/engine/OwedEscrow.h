// The escrow's coins a flow could not hand back to its customer: a sale's
// cancel or recovery, or a pay-out's change, whose escrow move the board
// refused, left unanswered or never got (the board silent, the disk
// refusing the return's transaction). The coins lie in the escrow, booked
// there, and are the customer's: they go back to the user once the board
// and the disk answer again, for a bounded time while the customer may
// still be at the machine, and into the coin box after it, booked and
// logged for a refund. Kept in the intent's journal until settled.

#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "coinboard/HardwareConfiguration.h"
#include "common/StorageMap.h"

struct OwedEscrow {
    // How long an owed return goes back to the user; past it, the coins
    // go into the coin box.
    static constexpr std::chrono::seconds ReturnBound {120};

    // The coins as the escrow held them when they became owed, by value.
    StorageMap escrow;
    // The board transaction of the flow that owes them.
    uint64_t transaction = 0;
    // The machine's clock when they became owed, in seconds since the
    // epoch: the bound outlives a restart of the process.
    uint64_t since = 0;

    // {"escrow": {...}, "transaction": id, "since": seconds}
    nlohmann::json toJson() const;
    // The record as the journal holds it. It comes from a file: anything
    // but that form, a coin value the layout lacks, or more coins than the
    // escrow takes is no record (why says which), never a partial one.
    static std::optional<OwedEscrow> read(const nlohmann::json& record, const CoinBoard::HardwareConfiguration& layout,
                                          std::string& why);
    // The time of the bound left at the machine's clock now (seconds since
    // the epoch): none once it has passed, and none for a clock behind the
    // record's, which cannot tell how long the machine was off.
    std::chrono::seconds boundLeft(uint64_t now) const;
    static uint64_t clockNow();
};
