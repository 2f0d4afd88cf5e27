#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "coinboard/HardwareConfiguration.h"
#include "coinboard/Peripheral.h"
#include "common/PositionMap.h"

// What a flow means to move in the board transaction it opens, as far as the
// board's records cannot tell it: the positions its carousel and hopper drops
// take, in the order the flow takes them, and how many coins each may give.
// It goes to the disk with the transaction's opening record, while the disk
// still takes writes, so that a start after a power cut can find the
// arguments of drops whose records the disk refused among a handful of
// candidates instead of every position of the layout.
class TransactionPlan
{
public:
    using Position = CoinBoard::Peripheral::Position;

    // One position's share of the flow's drops of one kind.
    struct Run {
        Position position = 0;
        uint64_t coins = 0;
    };

    std::vector<Run> carousels;
    std::vector<Run> hoppers;
    // Where the flow sends the escrow's coins when it ends well (1 coin
    // box, 2 user); 0 when it names no way.
    uint32_t escrow = 0;

    TransactionPlan() = default;
    // Runs in ascending position, as every flow drops them; positions with
    // no coin are left out.
    TransactionPlan(const PositionMap& carouselCoins, const PositionMap& hopperCoins);

    bool empty() const;

    // {"carousel": {"<position>": coins, ...}, "hopper": {...}, "escrow": n};
    // null for an empty plan.
    nlohmann::json toJson() const;
    // The plan a transaction record or an intent carries. It comes from a
    // file: anything but that form, a position the layout lacks, or more
    // coins than the escrow takes (what no one request asks) is no plan
    // (empty), never a partial one.
    static TransactionPlan fromJson(const nlohmann::json& document,
                                    const CoinBoard::HardwareConfiguration& layout);
    // The same, telling a plan that does not read (none) from the empty one
    // a flow that drops nothing writes (null).
    static std::optional<TransactionPlan> read(const nlohmann::json& document,
                                               const CoinBoard::HardwareConfiguration& layout);

    bool operator==(const TransactionPlan& other) const;
};
