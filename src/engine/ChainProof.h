#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "coinboard/HardwareId.h"
#include "coinboard/TransactionAction.h"
#include "coinboard/TransactionState.h"
#include "engine/TransactionPlan.h"
#include "register/Blockchain.h"

// What the host attached to actions whose records the register's files lack
// (a carousel's or a hopper's position, an escrow's direction), found from
// the board's chain: the board's records of those actions tell everything
// else, and the board's head is the digest of the transaction's chain record,
// the arguments included, on the head before it. The arguments whose record
// gives the board's head are the ones the board ran with; the head proves
// both them and that the board's chain follows the local one.
//
// The search walks the actions in order and hashes the record's shared
// beginning once per branch. Drops take the positions of a plan in the
// plan's order, staying on a position while it still has coins for them,
// which is what every flow does: the flow's own course is the first record
// tried, a detour (a drop that failed and ended a run early) costs a few
// more, and only a search without any plan of the flow grows with the
// number of drops.
class ChainProof
{
public:
    using Action = CoinBoard::Transaction::Action;
    using Digest = Blockchain::Digest;

    struct Question {
        uint64_t id = 0;
        CoinBoard::HardwareId deviceId {};
        uint32_t timestamp = 0;
        CoinBoard::Transaction::State state;
        // The register's actions of the transaction, arguments included.
        std::vector<Action> known;
        // The board's records of the actions after them, in order.
        std::vector<Action> records;
        Digest previousHead {};
        Digest boardHead {};
        // Tried in order, each on its own budget.
        std::vector<TransactionPlan> plans;
    };

    struct Answer {
        bool proven = false;
        // The records with the arguments found, when proven.
        std::vector<Action> actions;
        // Action parts hashed, over every plan tried.
        std::size_t steps = 0;
    };

    // Each plan gives up once it has hashed its budget of action parts:
    // layoutBudget for a plan without limits (everyPosition), planBudget
    // for any other.
    static Answer prove(const Question& question, std::size_t planBudget, std::size_t layoutBudget);

    // A plan without limits: every position of the layout, any number of
    // coins each; the search of last resort.
    static TransactionPlan everyPosition(const CoinBoard::HardwareConfiguration& layout);
    // The carousel positions a sale's coins went to (its inputs' records),
    // with their counts: where the cancel of that sale drops them from.
    static TransactionPlan saleCoins(const std::vector<Action>& known, const std::vector<Action>& records);
};
