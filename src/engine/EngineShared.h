// What the engine's sources share about the board: how often a wait looks
// again, a code's name for the log, how long a wait rides out trouble on the
// link, what an action's report says it moved, and the board's transaction
// and head as last read.

#pragma once

#include <chrono>
#include <string>

#include "common/ErrorCode.h"
#include "coinboard/HardwareId.h"
#include "coinboard/Parser.h"
#include "coinboard/Transaction.h"
#include "engine/Cache.h"

namespace EngineShared {

constexpr auto PollInterval = std::chrono::milliseconds(50);

inline const char* boolText(bool value)
{
    return value ? "true" : "false";
}

inline std::string ecName(Common::ErrorCode ec)
{
    return Common::ec2str(ec);
}

// A report without an error that still moved nothing: the board interrupted
// the action (a cancel, the transaction's stop), would not run it, or
// finished it without running it (no executed bit, stopped or not). Only an
// action the board ran moves a coin; its record is the truth for the books.
inline bool movedNothing(const CoinBoard::Transaction::Action& action)
{
    using CoinBoard::Transaction::Action;
    return action.code == Action::Code::Interrupt || action.code == Action::Code::Inhibit
        || !action.state.isExecuted();
}

// The result of a failed action. An error bit beside a success code still is
// a failure, never a success.
inline Common::ErrorCode failureCode(const CoinBoard::Transaction::Action& action)
{
    using CoinBoard::Transaction::Action;
    const Common::ErrorCode e = Action::codeToEc(action.code);
    return e == Common::Success ? Common::General : e;
}

// How long a wait rides out trouble on the link (the link lost, or its reads
// failing on the line): for one length from the first trouble on, the length
// as it stands then; a look with all well starts it over.
class TroubleWindow
{
public:
    // Trouble now: true while it has lasted less than the window.
    bool rideOut(std::chrono::steady_clock::duration length)
    {
        const auto now = std::chrono::steady_clock::now();
        if (until == std::chrono::steady_clock::time_point {}) {
            until = now + length;
        }
        return now < until;
    }

    void allWell() { until = {}; }

private:
    // Zero while all is well.
    std::chrono::steady_clock::time_point until {};
};

// The board's transaction and head as the cache last read them.
struct BoardChainStatus {
    Common::ErrorCode ec = Common::Success;
    uint64_t id = 0;
    CoinBoard::HardwareId head {};
};

inline BoardChainStatus boardChainStatus(const Cache& cache)
{
    return cache.read([](const Cache::Data& data) {
        return BoardChainStatus {data.boardTransactionId.ec, data.boardTransactionId.value,
                                 data.boardTransactionHead.value};
    });
}

// A transaction's record as the board reports it; after a failed read, its
// code and zeros.
inline Cache::TransactionStatus readTransactionStatus(CoinBoard::Parser& parser, uint64_t id)
{
    Cache::TransactionStatus status;
    CoinBoard::HardwareId uuid {};
    CoinBoard::HardwareId head {};
    status.ec = parser.transactionStatus(id, status.timestamp, uuid, head, status.state, status.dirty,
                                         status.actionCount);
    if (status.ec != Common::Success) {
        Cache::TransactionStatus failed;
        failed.ec = status.ec;
        return failed;
    }
    return status;
}

} // namespace EngineShared
