// Stopping a board transaction: the stop lock, the stop with its refusal's
// cancel and second stop, the wait for a running drop or escrow move and for
// the board's report of the end, and the status checks of the transaction
// record and the chain head. What the board's records come to after a stop is
// the take-over's (TakeOver).

#include "engine/Engine.h"
#include "engine/EngineShared.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "String.h"
#include "common/MD5.h"
#include "engine/Completion.h"

namespace {

using namespace EngineShared;
using CoinBoard::Transaction::Action;
using TransactionState = CoinBoard::Transaction::State;

// How often a stop tries the lock that another stop holds.
constexpr auto StopLockRetry = std::chrono::milliseconds(5);
// A transaction's end as it reaches the stop waiting for it.
struct TransactionReport {
    Common::ErrorCode ec = Common::Success;
    uint64_t id = 0;
    uint32_t timestamp = 0;
    TransactionState state;
};

} // namespace

// ---- Stopping a transaction -------------------------------------------------------

// Another stop holds the lock for at most its own bounded wait for the board,
// which a stop that meets it waits out; never past the engine stop's deadline.
// Tried in a loop, as the flow lock is: std::timed_mutex waits in
// pthread_mutex_clocklock, which this tool chain's thread sanitizer does not
// intercept.
bool Engine::takeStopLock(std::unique_lock<std::mutex>& lock)
{
    lock = std::unique_lock<std::mutex>(stopMutex, std::defer_lock);
    const auto deadline = stopClock.stopLockDeadline();
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log(Log::Error, " - Transaction Stop: another stop is still waiting for the board");
            return false;
        }
        std::this_thread::sleep_for(StopLockRetry);
    }
    return true;
}

// Stops are serialised, so two callers that stop one transaction at once
// (a flow's stop beside the safe stop of a shutdown) chain it only once: the
// second finds it no longer active and returns without a word to the board.
Common::ErrorCode Engine::transactionPackagedStop(uint64_t id, bool ignoreStateError)
{
    log(Log::Info, " - Transaction Stop: ...");
    std::unique_lock<std::mutex> stopLock;
    if (!takeStopLock(stopLock)) {
        return Common::TransactionInProgress;
    }
    return stopHoldingLock(id, ignoreStateError);
}

// The wait for the board's report is bounded: a board that reports nothing
// and whose record cannot be read leaves the transaction open, in the
// register and on the board, for the take-over of the status pass or the
// next initialisation.
Common::ErrorCode Engine::stopHoldingLock(uint64_t id, bool ignoreStateError)
{
    if (!coinRegister.hasActiveTransaction() || coinRegister.getLastTransactionId() != id) {
        log(Log::Warning, " - Transaction Stop: no active transaction");
        return Common::Success;
    }
    if (!driver.isActive()) {
        // The link comes back with a new session after an exchange whose
        // answers were lost.
        const auto deadline = stopClock.recordDeadline();
        while (running && !driver.isActive() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(PollInterval);
        }
        if (!driver.isActive()) {
            log(Log::Error, " - Transaction Stop: Skipped - Device inactive");
            boardCameBack(BoardReturn::Seen::RecordsInDoubt);
            return Common::TransmissionTimeout;
        }
    }
    // A stopping engine that has given up on the board sends it nothing
    // more: the next start's initialisation closes the transaction.
    if (stopClock.stopDeadlinePassed()) {
        log(Log::Error, " - Transaction Stop: Skipped - engine stopping");
        return Common::TransmissionTimeout;
    }
    awaitRunningAction(id);

    auto completion = std::make_shared<Completion<TransactionReport>>();
    const int slot = transactionFinished.connect(
        [this, completion](Common::ErrorCode ec, uint64_t reportedId, uint32_t timestamp, TransactionState state) {
            completion->offer(TransactionReport {ec, reportedId, timestamp, state});
            wakeWaiters();
        });

    const Common::ErrorCode first = sendStop(id);

    const auto deadline = stopClock.boardWaitDeadline();
    std::thread waiter([this, id, deadline] {
        const auto waited = stopClock.waitedFor();
        transactionAsyncWait(id, deadline);
    });
    pollUntil([&completion] { return completion->isFilled(); }, deadline);
    transactionFinished.disconnect(slot);
    waiter.join();

    RecordJudge::Situation situation = recordSituation(RecordJudge::Question::StopEnd, id);
    situation.exchange = first;
    const std::optional<TransactionReport> reported = completion->report();
    if (reported) {
        situation.report = reported->ec;
        situation.reportState = reported->state;
    }
    situation.errorExcused = ignoresStateError(id, ignoreStateError);
    // No report, or a waiter that could not read: the board's record tells.
    const RecordJudge::Judgement judgement = judgeRecords(situation, stopClock.recordDeadline());
    switch (judgement.verdict) {
    case RecordJudge::Verdict::CloseForgotten:
        return boardTakeOver.closeForgotten(takeOverLink(), id);
    case RecordJudge::Verdict::Fail:
        if (judgement.reading == RecordJudge::Reading::StatusRefused) {
            log(Log::Error, " - Transaction Stop: Response error - %s", ecName(reported->ec).c_str());
        } else {
            log(Log::Error, " - Transaction Stop: Timeout");
        }
        return judgement.answer;
    default:
        break;
    }
    BoardFinish finish {id, reported ? reported->timestamp : 0, situation.reportState};
    if (!reported || reported->ec != Common::Success) {
        finish.timestamp = situation.transaction->timestamp;
        finish.state = situation.transaction->state;
    }
    RecordJudge::TransactionRecord board;

    // What the stop ended on the board (a pending input, an action whose
    // report the link lost) is read back: the board hashed its final
    // records, so the chain record must hold them too.
    const Common::ErrorCode taken =
        boardTakeOver.takeOverActions(takeOverLink(), id, board, stopClock.recordDeadline());
    if (taken != Common::Success) {
        // A proof the take-over searches for with its locks let go comes
        // back here.
        if (!boardTakeOver.recovery().proofNeeded()) {
            log(Log::Error, " - Transaction Stop: transaction %zu stays open until its record is read",
                static_cast<size_t>(id));
        }
        return taken;
    }
    const Common::ErrorCode chained = boardTakeOver.transactionChain(takeOverLink(), finish);
    return chained != Common::Success ? chained : first;
}

// A drop or an escrow move the board still runs is let finish before the
// stop: a board stops what still runs, and the customer's coins would stay
// in the escrow of a return cut short. Its end is the board's record, which
// the take-over after the stop books; a board that does not finish it
// within one answer wait (or the stop's time) is stopped all the same, and
// the record says what it did; an action that had its answer wait from the
// engine's stop already is not waited for again. A pending input is the
// stop's to end.
void Engine::awaitRunningAction(uint64_t id)
{
    if (!coinRegister.hasActions() || coinRegister.isLastActionDone() || coinRegister.isLastActionInput()) {
        return;
    }
    const auto k = static_cast<uint8_t>(coinRegister.getActionCount());
    if (stopClock.isOverdue(id, k)) {
        log(Log::Warning, " - Transaction Stop: action %zu had its answer wait; stopping all the same",
            static_cast<size_t>(k));
        return;
    }
    const auto finishedOnBoard = [this, id, k] {
        if (isActionDone(k)) {
            return true;
        }
        Action read;
        const Common::ErrorCode ec = parser.transactionActionStatus(id, k, read);
        // A record the board refuses (never taken) runs nothing; a read
        // lost on the line is tried again.
        return ec == Common::Success ? read.state.isFinished() : !Common::isTransmissionFailure(ec);
    };
    if (finishedOnBoard()) {
        return;
    }
    log(Log::Info, " - Transaction Stop: action %zu still runs on the board; its end is awaited",
        static_cast<size_t>(k));
    if (!pollUntil(finishedOnBoard, stopClock.boardWaitDeadline())) {
        log(Log::Warning, " - Transaction Stop: action %zu has not ended; stopping all the same",
            static_cast<size_t>(k));
        stopClock.noteOverdue(id, k);
    }
}

// A stop whose answers were lost may have stopped the transaction all the
// same; one the board refused gets the cancel and the second stop, and
// raises the tamper flag.
Common::ErrorCode Engine::sendStop(uint64_t id)
{
    Common::ErrorCode ec = parser.transactionStop(id);
    for (int attempt = 0; ec != Common::Success && Common::isTransmissionFailure(ec) && attempt < 2; ++attempt) {
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::LostStop, id);
        situation.exchange = ec;
        const RecordJudge::Judgement judgement = judgeRecords(situation, stopClock.recordDeadline());
        if (judgement.verdict != RecordJudge::Verdict::SendAgain) {
            if (judgement.reading == RecordJudge::Reading::Finished) {
                log(Log::Warning, " - Transaction Stop: answer lost - %s, the board finished the transaction",
                    ecName(ec).c_str());
            } else {
                log(Log::Error, " - Transaction Stop: answer lost - %s, the board's record not read",
                    ecName(ec).c_str());
            }
            return judgement.answer;
        }
        log(Log::Warning, " - Transaction Stop: answer lost - %s, stopping again", ecName(ec).c_str());
        ec = parser.transactionStop(id);
    }
    if (ec == Common::Success || Common::isTransmissionFailure(ec)) {
        return Common::Success;
    }
    RecordJudge::Situation situation = recordSituation(RecordJudge::Question::RefusedStop, id);
    situation.exchange = ec;
    const RecordJudge::Judgement judgement = judgeRecords(situation, stopClock.recordDeadline());
    if (judgement.verdict == RecordJudge::Verdict::CancelAndStopAgain) {
        log(Log::Warning, " - Transaction Stop: failed - %s. Attempting to cancel transaction", ecName(ec).c_str());
        cancelAndStopAgain(id);
    }
    return judgement.answer;
}

// After a refused stop. On a link that went down with it, or past the
// deadline of a stopping engine, the two would each wait for an answer (and a
// new session) that cannot come in time: they are left out.
void Engine::cancelAndStopAgain(uint64_t id)
{
    for (const bool cancel : {true, false}) {
        if (!driver.isActive() || stopClock.stopDeadlinePassed()) {
            log(Log::Error, " - Transaction Stop: %s skipped - %s", cancel ? "canceling" : "re-stopping",
                driver.isActive() ? "engine stopping" : "Device inactive");
            return;
        }
        const Common::ErrorCode ec = cancel ? parser.transactionCancel(id) : parser.transactionStop(id);
        if (ec != Common::Success) {
            log(Log::Error, cancel ? " - Transaction Stop: canceling failed - %s"
                                   : " - Transaction Stop: re-stopping failed - %s",
                ecName(ec).c_str());
        }
    }
}

// A read the board answered with an error ends the wait at once; a read lost
// on the line is tried again while the link comes back.
void Engine::transactionAsyncWait(uint64_t id, std::chrono::steady_clock::time_point deadline)
{
    log(Log::Debug, " # TransactionWait: start");
    bool inactive = true;
    while (driver.isActive()) {
        std::this_thread::sleep_for(PollInterval);
        // The stop waits no longer: it has given up on the board's report.
        if (!running || std::chrono::steady_clock::now() >= deadline) {
            inactive = false;
            break;
        }
        const Cache::TransactionStatus status = cacheTransactionStatus(id);
        if (status.ec != Common::Success) {
            if (Common::isTransmissionFailure(status.ec)) {
                continue;
            }
            log(Log::Warning, " # TransactionWait: Failed - %s", ecName(status.ec).c_str());
            transactionFinished.emit(Common::TransmissionTimeout, id, 0, TransactionState());
            return;
        }
        if (coinRegister.getLastTransactionId() == id && coinRegister.getLastTransactionState().isFinished()) {
            inactive = false;
            break;
        }
        if (status.state.isFinished()) {
            log(Log::Info, " # TransactionWait: emitting");
            transactionFinished.emit(Common::Success, id, status.timestamp, status.state);
            return;
        }
    }
    if (inactive) {
        log(Log::Warning, " # TransactionWait: Skipped - Device inactive");
        transactionFinished.emit(Common::TransmissionTimeout, id, 0, TransactionState());
    }
    log(Log::Debug, " # TransactionWait: done");
}

void Engine::onIndicationTransactionFinished(uint64_t id, uint32_t timestamp, TransactionState state, uint8_t count)
{
    const uint64_t expected = coinRegister.getLastTransactionId();
    if (id != expected) {
        log(Log::Error,
            " > event=TransactionFinished: ignored: refers to unknown transaction id index (expected=%zu, actual=%zu)",
            static_cast<size_t>(expected), static_cast<size_t>(id));
        // A transaction the register does not know was closed on the board.
        boardCameBack(BoardReturn::Seen::RecordsInDoubt);
        return;
    }
    if (!state.isFinished()) {
        log(Log::Warning, " > event=TransactionFinished: ignored: action has not finished");
        return;
    }
    const size_t actions = coinRegister.getActionCount();
    if (count != actions) {
        log(Log::Error, " > event=TransactionFinished: ignored: unexpected action count (expected=%zu, actual=%zu)",
            actions, static_cast<size_t>(count));
        return;
    }
    log(Log::Info, " > event=TransactionFinished");
    transactionFinished.emit(Common::Success, id, timestamp, state);
}

// ---- Status checks ----------------------------------------------------------------------

// After a failed read the record holds its code and zeros.
Cache::TransactionStatus Engine::cacheTransactionStatus(uint64_t id)
{
    const Cache::TransactionStatus status = readTransactionStatus(parser, id);
    cache.write([&](Cache::Data& data) { data.transactionStatus = status; });
    return status;
}

Common::ErrorCode Engine::cacheManagementTransactionStatus()
{
    uint64_t id = 0;
    bool tampered = false;
    CoinBoard::HardwareId head {};
    const Common::ErrorCode ec = parser.managementTransactionStatus(id, tampered, head);
    if (ec != Common::Success) {
        id = 0;
        tampered = false;
        head.fill(0);
    }
    log(Log::Debug, "Cached transaction id: %zu", static_cast<size_t>(id));
    cache.write([&](Cache::Data& data) {
        data.boardTransactionId = {ec, id};
        data.boardTransactionHead = {ec, head};
        data.boardTampered = {ec, tampered};
    });
    // Seen while the board is set up, the report is the set-up's own cause.
    if (tampered) {
        raiseTamper(initializing ? TamperCause::BoardReportedAtInitialization : TamperCause::BoardReportsTampered);
    }
    return ec;
}

Common::ErrorCode Engine::transactionCheckHash()
{
    const auto remote = boardChainStatus(cache);
    if (remote.ec != Common::Success) {
        return remote.ec;
    }
    const auto local = blockchain.getHead();
    log(Log::Info, "Local transaction HEAD:  %s", Common::MD5::toString(local).c_str());
    log(Log::Info, "Remote transaction HEAD: %s", Common::MD5::toString(remote.head).c_str());
    if (local != remote.head) {
        log(Log::Warning, "Transaction HEAD mismatch");
        return Common::TransactionTampered;
    }
    return Common::Success;
}

Common::ErrorCode Engine::transactionCheckNotFinished()
{
    const auto remote = boardChainStatus(cache);
    if (remote.ec != Common::Success) {
        log(Log::Warning, "TransactionCheckNotFinished: could not get status");
        return remote.ec;
    }
    if (remote.id == 0) {
        log(Log::Info, "TransactionCheckNotFinished: no active transaction");
        return Common::Success;
    }
    const Cache::TransactionStatus status = cacheTransactionStatus(remote.id);
    if (status.ec != Common::Success) {
        return status.ec;
    }
    if (!status.state.isFinished()) {
        log(Log::Warning, "TransactionCheckNotFinished: transaction was not finished");
        return Common::TransactionTampered;
    }
    return Common::Success;
}
