// The escrow's coins a flow left behind: owed to the customer whose flow
// could not hand them back, kept in the intent's journal, and settled by the
// status pass once the board and the disk answer (back to the user within
// the bound, into the coin box after it), in a board transaction of their
// own. No flow that moves the escrow opens over them meanwhile.

#include "engine/Engine.h"
#include "engine/EngineShared.h"

#include <algorithm>
#include <memory>

namespace {

using EngineShared::ecName;

uint64_t valueOf(const StorageMap& map)
{
    uint64_t value = 0;
    for (const auto& entry : map) {
        value += entry.first * entry.second;
    }
    return value;
}

} // namespace

StorageMap Engine::oweEscrowReturn(uint64_t id)
{
    const StorageMap held = withoutZeros(coinRegister.getPhysicalEscrow());
    if (held.empty()) {
        return held;
    }
    log(Log::Warning,
        "The escrow's coins %s (value %llu) of transaction %zu did not go back: owed to its customer, returned once "
        "the board and the disk answer (within %lld s), else moved into the coin box for a refund",
        held.toJson().dump().c_str(), static_cast<unsigned long long>(valueOf(held)), static_cast<size_t>(id),
        static_cast<long long>(OwedEscrow::ReturnBound.count()));
    boardTakeOver.recovery().owe(OwedEscrow {held, id, OwedEscrow::clockNow()});
    return held;
}

bool Engine::escrowLeftBehind()
{
    if (coinRegister.getPhysicalEscrow().total() > 0) {
        return !coinRegister.hasActiveTransaction();
    }
    if (boardTakeOver.recovery().owedReturn()) {
        log(Log::Info, "The escrow holds none of the coins owed any more: the return owed is settled");
        boardTakeOver.recovery().owedSettled();
    }
    escrowRefusalLogged = false;
    return false;
}

// Under the poller's lock, the board answering and set up.
void Engine::settleEscrow()
{
    if (!running || stopping || !initialized || escrowSettling) {
        return;
    }
    if (std::chrono::steady_clock::now().time_since_epoch().count() < escrowRetryAt) {
        return;
    }
    if (!escrowLeftBehind() || operations.refusing(Operations::Kind::EscrowReturn) || !booksOnDisk()) {
        return;
    }
    escrowSettling = true;
    if (!spawnWorker([this] { settleEscrowOnWorker(); })) {
        escrowSettling = false;
    }
}

void Engine::settleEscrowOnWorker()
{
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> settled(
        &escrowSettling, [](std::atomic<bool>* flag) { *flag = false; });
    // A board that keeps refusing is not asked every pass: each attempt is
    // a transaction in its chain.
    const auto retryLater = [this] {
        const unsigned refusals = std::min(escrowRefusals++, 5u);
        const auto wait = std::min<std::chrono::steady_clock::duration>(EscrowRetryPeriod * (1u << refusals),
                                                                         EscrowRetryLimit);
        escrowRetryAt = (std::chrono::steady_clock::now() + wait).time_since_epoch().count();
    };
    Operations::Ticket ticket = operations.begin(Operations::Kind::EscrowReturn);
    if (!ticket) {
        return;
    }
    std::unique_lock<std::mutex> flow = takeFlowMutexBounded();
    if (!flow.owns_lock() || !escrowLeftBehind()) {
        return;
    }
    // Its transaction is the customer's coins': the engine's stop lets it
    // end, and opens none once it has begun.
    if (!holdStop(ticket)) {
        return;
    }
    const std::optional<Recovery::Owed> owed = boardTakeOver.recovery().owedReturn();
    const bool toUser = owed && std::chrono::steady_clock::now() < owed->returnsUntil;
    const auto direction = toUser ? CoinBoard::EscrowDirection::User : CoinBoard::EscrowDirection::Coinbox;
    const StorageMap held = withoutZeros(coinRegister.getPhysicalEscrow());
    const char* const name = toUser ? "Escrow Return" : "Escrow To Coinbox";
    log(Log::Warning, "## Flow %s: the escrow holds %s (value %llu) with no transaction open", name,
        held.toJson().dump().c_str(), static_cast<unsigned long long>(valueOf(held)));
    TransactionPlan plan;
    plan.escrow = static_cast<uint32_t>(direction);
    const Common::ErrorCode opened = transactionPackagedStart(name, plan);
    if (opened != Common::Success) {
        log(Log::Error, "## Flow %s: no transaction - %s; tried again", name, ecName(opened).c_str());
        retryLater();
        return;
    }
    const uint64_t id = coinRegister.getLastTransactionId();
    ticket.setTransaction(id);
    const Common::ErrorCode moved = transactionPackagedEscrow(id, direction);
    const Common::ErrorCode closed = transactionPackagedStop(id, false);
    ticket.letStop();
    if (coinRegister.getPhysicalEscrow().total() > 0) {
        log(Log::Error, "## Flow %s: the escrow's coins did not move - %s (stop: %s); tried again", name,
            ecName(moved).c_str(), ecName(closed).c_str());
        retryLater();
        return;
    }
    EscrowWent went = toUser ? EscrowWent::User : EscrowWent::Coinbox;
    if (moved != Common::Success) {
        went = EscrowWent::Lost;
        log(Log::Error, "## Flow %s: the board reports the escrow's move failed - %s: %s booked lost", name,
            ecName(moved).c_str(), held.toJson().dump().c_str());
    } else if (toUser) {
        log(Log::Warning, "## Flow %s: the escrow's coins owed to the customer of transaction %zu went back: %s",
            name, static_cast<size_t>(owed->record.transaction), held.toJson().dump().c_str());
    } else if (owed) {
        log(Log::Error,
            "## Flow %s: the escrow's coins owed to the customer of transaction %zu did not go back within %lld s: "
            "%s moved into the coin box and booked there; refund the customer %llu",
            name, static_cast<size_t>(owed->record.transaction),
            static_cast<long long>(OwedEscrow::ReturnBound.count()), held.toJson().dump().c_str(),
            static_cast<unsigned long long>(valueOf(held)));
    } else {
        log(Log::Warning,
            "## Flow %s: the escrow's coins no return on record names: %s moved into the coin box and booked "
            "there; a customer who claims them is owed %llu",
            name, held.toJson().dump().c_str(), static_cast<unsigned long long>(valueOf(held)));
    }
    boardTakeOver.recovery().owedSettled();
    escrowRefusalLogged = false;
    escrowRefusals = 0;
    ticket.complete([&] { escrowSettled.emit(held, went); });
}
