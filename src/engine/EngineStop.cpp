// The engine's stop: its deadlines come from the stop's clock (StopClock),
// which the engine only asks; the flows admitted before the stop are let
// finish what they owe the customer, the engine's threads are waited for
// within the clock's bound, and the safe stop closes the transaction the
// register still holds open.

#include "engine/EngineRecoveryLink.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "String.h"
#include "engine/Completion.h"
#include "engine/EngineShared.h"

namespace {

using CoinBoard::Transaction::Action;
using TransactionState = CoinBoard::Transaction::State;
using namespace EngineShared;

} // namespace

void Engine::stopLocked()
{
    if (!running) {
        return;
    }
    log(Log::Info, "Stopping...");
    const auto begun = std::chrono::steady_clock::now();
    // The stop's own waits for the disk move its deadlines on.
    const auto waited = stopClock.waitedFor();
    // The link's limits, and their watch: ended on every way out of the
    // stop, a throw's included.
    stopClock.begin();
    const std::unique_ptr<StopClock, void (*)(StopClock*)> watchEnds(&stopClock,
                                                                       [](StopClock* clock) { clock->endWatch(); });
    {
        // No transaction opens from here on.
        std::lock_guard<std::mutex> lock(workersMutex);
        stopping = true;
        operations.refuseStopHolds(true);
        stopClock.arm();
        // A running transfer ends at its next segment: the stop's exchanges
        // and the end of every engine thread do not wait for it.
        parser.haltTransfers(true);
    }

    // A transaction being opened, and one that a flow closes by itself (an
    // accept, a cancel, a pay-out, an emptying group, the feed's stop), is
    // waited for while the board goes on finishing its actions, so that the
    // customer's coins reach the customer and the safe stop below neither
    // misses the transaction nor closes it under its flow.
    waitForAdmittedFlows();

    // While still running: the safe stop waits for the board as every stop
    // does, bounded by the stop's deadline.
    const Common::ErrorCode safeStop = transactionPackagedStopSafe();
    if (coinRegister.hasActiveTransaction()) {
        log(Log::Error, "Transaction %zu left open (%s): the next start's initialization closes it",
            static_cast<size_t>(coinRegister.getLastTransactionId()), Common::ec2str(safeStop).c_str());
    }
    // A reboot still waiting for the board ends here: the next start
    // initialises the board whatever it did.
    operations.take(Operations::Kind::Reboot).release();

    running = false;
    startEnded = false;
    statusTimer.stop();
    stopClock.endWatch();

    if (!waitForEngineThreads(stopClock.threadsEnd())) {
        log(Log::Error, "Engine threads still running after %lld ms; closing the link anyway",
            static_cast<long long>(
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun)
                    .count()));
    }
    // The last chance for the files a full or failing disk left behind the
    // books; what is still not written is lost to the next start, and HEAD
    // stays behind with them, so that the start takes the board's records
    // over.
    if (!booksOnDisk()) {
        log(Log::Error, "Stopping with register files the disk refused: the next start loads what reached it");
        if (blockchain.isStorePending()) {
            log(Log::Error, "HEAD stays at the last transaction whose books reached the disk");
        }
    }
    std::this_thread::sleep_for(StopClock::SettleTime);

    driver.stop();
    stopped.emit();
    log(Log::Info, "Stopped!");
}

std::chrono::steady_clock::duration Engine::stopDiskWait() const
{
    return StopClock::hungDisk();
}

bool Engine::waitForEngineThreads(std::chrono::steady_clock::time_point deadline)
{
    // A pass in progress ends at its next board command's answer, a new one
    // sees running cleared and ends at once; a flow's waits end with running.
    // The locks are only tried, so that a thread that does not end cannot
    // hold the stop for longer than the deadline.
    const auto free = [deadline](auto& mutex) {
        return waitBounded(
            [&mutex] {
                if (!mutex.try_lock()) {
                    return false;
                }
                mutex.unlock();
                return true;
            },
            deadline);
    };
    if (!free(pollerMutex) || !free(flowMutex)) {
        return false;
    }

    std::unique_lock<std::mutex> lock(workersMutex);
    return workersIdle.wait_until(lock, deadline, [this] { return liveWorkers == 0 && !timerThreadAlive; });
}

// A flow that opens or closes its own board transaction holds the
// engine's stop off meanwhile (its ticket's hold): only while the engine
// runs and is not stopping; the stop waits until no flow holds it, so
// that it neither misses a transaction being opened nor closes one
// under its flow.
bool Engine::holdStop(Operations::Ticket& ticket)
{
    return running && ticket.holdStop();
}

// Waits, until the stop's time for the flows (moved by the disk's time)
// is over, for the admitted flows to close their transactions; a running feed is stopped as its
// own stop does first. A drop or an escrow move the board does not
// finish within one answer wait of its own exchange is waited for no
// longer.
void Engine::waitForAdmittedFlows()
{
    bool feedStopSent = false;
    const auto settled = [this, &feedStopSent] {
        if (!operations.stopHeld() && !saleOwesReturn()) {
            return true;
        }
        if (!feedStopSent && operations.isRunning(Operations::Kind::Feed)) {
            // A feed is an operator's, not a customer's: it ends as its
            // own stop ends it, with its transaction closed and reported.
            feedStopSent = true;
            log(Log::Info, "Stopping the running feed");
            uint64_t feed = 0;
            {
                std::lock_guard<std::mutex> pause(pauseMutex);
                operations.askStop(Operations::Kind::Feed, false, &feed);
            }
            transactionLogicFeedStop(feed);
        }
        return false;
    };
    // A flow waits no longer for a board the stop has given up on: it is
    // given the threads' margin to end its steps, not the deadline's rest.
    const auto givenUp = [this] { return stopClock.flowsGivenUp(); };
    const auto outOfTime = [this] { return stopClock.flowsOutOfTime(); };
    while (!settled() && !givenUp()) {
        if (const auto overdue = stopClock.actionOverdue()) {
            log(Log::Warning, "Transaction %zu has not moved on within one answer wait (action %zu); the stop goes on",
                static_cast<size_t>(overdue->first), static_cast<size_t>(overdue->second));
            stopClock.noteOverdue(overdue->first, overdue->second);
            break;
        }
        if (outOfTime()) {
            break;
        }
        std::this_thread::sleep_for(BoundedWaitInterval);
    }
    if (operations.stopHeld()) {
        log(Log::Error, "A flow is still opening or closing its transaction");
    }
}


bool Engine::saleOwesReturn() const
{
    if (!operations.isRunning(Operations::Kind::Sale)) {
        return false;
    }
    if (saleReturning) {
        return true;
    }
    const uint64_t sale = operations.transactionOf(Operations::Kind::Sale);
    return refusedInput.in(sale);
}

// A sale the stop finds open is the part of the machine that a customer
// waits on: it raises the tamper flag, as a transaction the board holds with
// actions the register never heard of does. Anything else left open (a flow
// whose link went away) is taken over from the board's record.
Common::ErrorCode Engine::transactionPackagedStopSafe()
{
    using RecordJudge::Reading;
    using RecordJudge::Verdict;
    if (coinRegister.hasActiveTransaction()) {
        const uint64_t id = coinRegister.getLastTransactionId();
        const auto actions = coinRegister.getActions();
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::SafeStopOpen, id);
        situation.sale = !isFeedTransaction(id) && !actions.empty() && actions.front().type == Action::Type::Input;
        const RecordJudge::Judgement judgement = judgeRecords(situation, stopClock.boardWaitDeadline());
        if (judgement.reading == Reading::BoardUnread) {
            log(Log::Warning, "Transaction %zu left open: the board was not read yet, the next start takes it over",
                static_cast<size_t>(id));
            return Common::Success;
        }
        if (judgement.reading == Reading::Finished) {
            log(Log::Info, "Transaction %zu was finished on the board; chaining it", static_cast<size_t>(id));
        } else if (judgement.reading == Reading::SaleOpen) {
            log(Log::Warning, "Transaction %zu was still active", static_cast<size_t>(id));
        } else {
            log(Log::Warning, "Transaction %zu was left open; taking it over", static_cast<size_t>(id));
        }
        if (judgement.verdict == Verdict::CancelThenTakeOver && driver.isActive()) {
            // A drop or an escrow move still running carries the customer's
            // coins: it is let finish first, as every stop of a transaction
            // does; only what it leaves running is cancelled.
            awaitRunningAction(id);
        }
        if (judgement.verdict == Verdict::CancelThenTakeOver && coinRegister.hasActions()
            && !coinRegister.isLastActionDone() && driver.isActive()) {
            log(Log::Warning, "Canceling active action");
            const auto k = static_cast<uint8_t>(coinRegister.getActionCount());
            // An input the board will not cancel is given up by its flow,
            // which then owes the customer the escrow's return.
            if (coinRegister.isLastActionInput()) {
                cancelPendingInput(id, k, std::nullopt);
            } else {
                transactionPackagedCancel(id, k);
            }
        }
        if (judgement.reading == Reading::SaleOpen && !endSaleForStop(id)) {
            return Common::Success;
        }
        return transactionTakeOver(id, TakeOver::How::Close);
    }

    // Nothing could be asked: every read would wait for an answer that the
    // link cannot bring. The next initialisation looks at the board again.
    if (!driver.isActive()) {
        log(Log::Warning, "Safe stop: link inactive, the board's transaction is left to the next initialization");
        boardCameBack(BoardReturn::Seen::RecordsInDoubt);
        return Common::Success;
    }
    RecordJudge::Situation situation = recordSituation(RecordJudge::Question::SafeStopBoard, 0);
    if (RecordJudge::judge(situation).reading == Reading::BoardUnread) {
        log(Log::Warning, "Safe stop: the board was not read yet, its transaction is left to the next start");
        return Common::Success;
    }
    const auto deadline = stopClock.boardWaitDeadline();
    situation.chain = recoveryLink->readChain(deadline);
    situation.id = situation.chain->id;
    if (situation.chain->ec == Common::Success) {
        // One look: a board that does not answer it at once is left to the
        // next initialisation.
        const Cache::TransactionStatus status = cacheTransactionStatus(situation.id);
        situation.transaction =
            RecordJudge::TransactionRecord {status.ec, status.timestamp, status.state, status.actionCount};
    }
    const RecordJudge::Judgement judgement = judgeRecords(situation, deadline);
    if (judgement.verdict != Verdict::TakeOver) {
        return Common::Success;
    }
    if (judgement.reading == Reading::Foreign) {
        log(Log::Error, "Transaction %zu was still active on the board", static_cast<size_t>(situation.id));
    }
    return transactionTakeOver(situation.id, TakeOver::How::Close);
}

// A sale open at the safe stop gives the customer the escrow's coins back
// before its transaction stops, as a failed input's recovery does, and the
// carousels keep theirs: one still taking coins recovers on its own worker
// once its input is cancelled, and is waited for (within the stop's time, or
// a flow lock's wait when the engine is not stopping, as long as the board
// finishes each of its actions within one answer wait); a paused one is
// ended here the same way. True when its transaction is still open for the
// take-over.
bool Engine::endSaleForStop(uint64_t id)
{
    if (operations.isRunning(Operations::Kind::Sale)) {
        const auto notStopping = std::chrono::steady_clock::now() + FlowLockWait;
        const auto overdue = [this] { return stopClock.actionOverdue().has_value(); };
        const auto inTime = [this, notStopping] {
            return std::chrono::steady_clock::now() < stopClock.stopDeadline().value_or(notStopping);
        };
        while (operations.isRunning(Operations::Kind::Sale) && inTime() && !overdue()) {
            std::this_thread::sleep_for(BoundedWaitInterval);
        }
        if (operations.isRunning(Operations::Kind::Sale)) {
            log(Log::Warning, "Transaction %zu: the sale's return of the escrow did not end in time",
                static_cast<size_t>(id));
        }
    } else {
        endPausedSale(id, "the service's stop");
    }
    return coinRegister.hasActiveTransaction() && coinRegister.getLastTransactionId() == id;
}
