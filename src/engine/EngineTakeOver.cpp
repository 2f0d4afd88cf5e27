// The engine's side of the take-over (TakeOver owns it): the reads of the
// board's records, the register's side of a question about them, the
// judgement every flow asks through the recovery, and the close of a parked
// operation whose transaction the board no longer holds. What a record or
// an answer means is RecordJudge's to say: judgeRecords() asks it and raises
// what it finds.

#include "engine/EngineRecoveryLink.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "String.h"
#include "common/MD5.h"

namespace {

using namespace EngineShared;
using CoinBoard::Transaction::Action;
using TransactionState = CoinBoard::Transaction::State;

// An emptying ends on a drop that finds no coin; its transaction's error
// state says only that. Such a transaction has no input and no other failure.
bool onlyNoCoinFailures(const std::vector<Action>& actions)
{
    for (const Action& action : actions) {
        if (action.type == Action::Type::Input) {
            return false;
        }
        if (action.failed() && (action.type == Action::Type::Escrow || action.code != Action::Code::CoinError)) {
            return false;
        }
    }
    return true;
}

// A read that quick-fails while another exchange retransmits, or goes out on
// a link without a session, is tried again until the deadline, unless the
// engine gives up on the board meanwhile (`goOn` false); one the board
// refused is tried once more at once: one refused answer must not hold a
// transaction back.
enum class Refusal { ReadAgain, Final };

template <typename Read, typename GoOn>
Common::ErrorCode readUntil(const Read& read, const GoOn& goOn, std::chrono::steady_clock::time_point deadline,
                            Refusal refusal = Refusal::ReadAgain)
{
    bool refusedOnce = refusal == Refusal::Final;
    for (;;) {
        const Common::ErrorCode ec = read();
        if (ec == Common::Success || !goOn()) {
            return ec;
        }
        if (!Common::isTransmissionFailure(ec)) {
            if (refusedOnce) {
                return ec;
            }
            refusedOnce = true;
        } else if (std::chrono::steady_clock::now() + PollInterval >= deadline) {
            return ec;
        }
        std::this_thread::sleep_for(PollInterval);
    }
}

} // namespace

// ---- Reading the board's records --------------------------------------------------

// A stop that has given up on the board (it has passed the stop's deadline,
// or the board left an exchange of the stop unanswered and is still silent)
// reads nothing again.
bool Engine::readsGoOn() const
{
    return running && !stopClock.stopDeadlinePassed();
}



Cache::TransactionStatus Engine::readTransactionRecord(uint64_t id, std::chrono::steady_clock::time_point deadline)
{
    Cache::TransactionStatus status;
    readUntil(
        [&] {
            status = cacheTransactionStatus(id);
            if (status.ec != Common::Success) {
                log(Log::Warning, "Transaction %zu not read - %s, reading it again", static_cast<size_t>(id),
                    ecName(status.ec).c_str());
            }
            return status.ec;
        },
        [this] { return readsGoOn(); }, deadline);
    return status;
}

Common::ErrorCode Engine::readActionRecord(uint64_t id, uint8_t index, Action& action,
                                           std::chrono::steady_clock::time_point deadline)
{
    return readUntil(
        [&] {
            Action read;
            const Common::ErrorCode ec = parser.transactionActionStatus(id, index, read);
            cache.write([&](Cache::Data& data) {
                data.actionStatuses[index] = Cache::ActionStatus {ec, ec == Common::Success ? read : Action()};
            });
            if (ec == Common::Success) {
                action = read;
            } else {
                log(Log::Warning, "Action %zu of transaction %zu not read - %s, reading it again",
                    static_cast<size_t>(index), static_cast<size_t>(id), ecName(ec).c_str());
            }
            return ec;
        },
        [this] { return readsGoOn(); }, deadline);
}

Common::ErrorCode Engine::readBoardChain(std::chrono::steady_clock::time_point deadline)
{
    return readUntil(
        [&] { return cacheManagementTransactionStatus(); },
        [this] { return readsGoOn(); }, deadline, Refusal::Final);
}

// ---- Judging the board's records ------------------------------------------------

RecordJudge::Situation Engine::recordSituation(RecordJudge::Question question, uint64_t id, size_t index) const
{
    RecordJudge::Situation situation;
    situation.question = question;
    situation.id = id;
    situation.index = index;
    situation.registerId = coinRegister.getLastTransactionId();
    situation.registerOpen = coinRegister.hasActiveTransaction();
    const auto actions = coinRegister.getActions();
    situation.registerActions = actions.size();
    if (index >= 1 && index <= actions.size()) {
        situation.registerType = actions[index - 1].type;
        situation.registerBooked = actions[index - 1].state.isFinished();
        situation.registerForeign = isOthers(actions[index - 1]);
    }
    situation.localHead = blockchain.getHead();
    situation.stopping = stopping;
    situation.linkActive = driver.isActive();
    situation.boardRead = boardRead;
    situation.recoverable = boardTakeOver.recovery().standsIn(id);
    return situation;
}

RecordJudge::Judgement Engine::judgeRecords(RecordJudge::Situation& situation,
                                            std::chrono::steady_clock::time_point deadline)
{
    return boardTakeOver.recovery().judge(*recoveryLink, *recoveryLink, situation, deadline);
}

// ---- The take-over ----------------------------------------------------------------

::TakeOver::Link Engine::takeOverLink()
{
    return recoveryLink->link();
}

Common::ErrorCode Engine::transactionTakeOver(uint64_t id, ::TakeOver::How how, bool ignoreStateError)
{
    return boardTakeOver.transactionTakeOver(takeOverLink(), id, how, ignoreStateError);
}

bool Engine::booksOnDisk()
{
    return boardTakeOver.booksOnDisk(*recoveryLink);
}

// The emptying's stop ignores the error state its no-coin drops leave; a
// take-over after a restart knows no flow and tells the emptying by its
// actions.
bool Engine::ignoresStateError(uint64_t id, bool asked) const
{
    if (asked || isEmptyingTransaction(id)) {
        return true;
    }
    const bool knownFlow = isFeedTransaction(id) || (coinRegister.getLastTransactionId() == id && isDriven(id));
    return !knownFlow && onlyNoCoinFailures(coinRegister.getActions());
}

bool Engine::isFeedTransaction(uint64_t id) const
{
    return id != 0 && operations.kindIn(id) == Operations::Kind::Feed;
}

bool Engine::isEmptyingTransaction(uint64_t id) const
{
    const auto kind = operations.kindIn(id);
    return id != 0 && (kind == Operations::Kind::Emptying || kind == Operations::Kind::Align);
}

// ---- Transactions nobody drives ----------------------------------------------------

bool Engine::isDriven(uint64_t id) const
{
    return operations.stopHeld() || operations.isRunning(Operations::Kind::Sale) || pausedSale() == id;
}

// Under the poller's lock, once the board answers again. A parked operation
// waits for its client, who may never come back to it: the transaction it
// holds, gone from the board, would keep the machine from selling until then.
void Engine::closeForgottenParked()
{
    BoardReturn::Taken parkedNote = boardReturn.take(BoardReturn::Due::Parked);
    for (const Operations::Parked& parked : operations.parkedInTransactions()) {
        std::unique_lock<std::mutex> flow(flowMutex, std::try_to_lock);
        if (!flow.owns_lock() || !driver.isActive() || stopping) {
            return;
        }
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::ParkedHeld, parked.transaction);
        const RecordJudge::Judgement judgement = judgeRecords(situation, stopClock.recordDeadline());
        if (judgement.verdict == RecordJudge::Verdict::Fail) {
            return;
        }
        if (judgement.verdict != RecordJudge::Verdict::TakeOver) {
            continue;
        }
        // Its client's accept or cancel may have taken it up meanwhile.
        Operations::Ticket ticket = operations.take(parked.kind, parked.transaction);
        if (!ticket) {
            continue;
        }
        log(Log::Error, "The board no longer holds transaction %zu of the %s; taking it over",
            static_cast<size_t>(parked.transaction), Operations::name(parked.kind));
        const Common::ErrorCode closed = transactionTakeOver(parked.transaction, TakeOver::How::Close);
        if (coinRegister.hasActiveTransaction() && coinRegister.getLastTransactionId() == parked.transaction) {
            // Looked at again at the next pass.
            operations.park(std::move(ticket), parked.kind);
            return;
        }
        ticket.complete([&] {
            if (parked.kind == Operations::Kind::PausedSale) {
                endForgottenSale(closed);
            }
        });
    }
    parkedNote.looked();
}
