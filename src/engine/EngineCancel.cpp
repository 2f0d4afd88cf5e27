// Cancelling an action, the refusal of a pending input's cancel and its
// give-up, and the action waiter and indication that report a finished
// action.

#include "engine/Engine.h"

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

// How long a refused cancel looks for its action finished after all.
constexpr auto CancelRaceWait = std::chrono::milliseconds(1000);

void storeActionStatus(Cache& cache, uint8_t index, Common::ErrorCode ec, const Action& action)
{
    cache.write([&](Cache::Data& data) { data.actionStatuses[index] = Cache::ActionStatus {ec, action}; });
}

} // namespace

// ---- Cancelling an action ------------------------------------------------------------

Common::ErrorCode Engine::transactionPackagedCancel(uint64_t id, uint8_t k)
{
    const std::string prefix = String::format(" - index=%02zu cancel", static_cast<size_t>(k));
    log(Log::Info, "%s: start", prefix.c_str());
    // The link comes back with a new session after an exchange whose answers
    // were lost, or a board restart: a pause or a stop must not miss the
    // pending input for that.
    const auto linkDeadline = stopClock.recordDeadline();
    while (running && !driver.isActive() && !stopClock.stopDeadline()
           && std::chrono::steady_clock::now() < linkDeadline) {
        std::this_thread::sleep_for(PollInterval);
    }
    if (!driver.isActive()) {
        log(Log::Warning, "%s: Skipped - Device inactive", prefix.c_str());
        transactionFinished.emit(Common::TransmissionTimeout, id, 0, TransactionState());
        return Common::TransmissionTimeout;
    }
    if (stopClock.stopDeadlinePassed()) {
        log(Log::Warning, "%s: Skipped - engine stopping", prefix.c_str());
        return Common::TransmissionTimeout;
    }

    auto completion = std::make_shared<Completion<ActionReport>>();
    const size_t minimumIndex = coinRegister.getActionCount();
    const int slot = actionFinished.connect(
        [this, completion, prefix, minimumIndex](Common::ErrorCode ec, uint8_t index, const Action& action) {
            log(Log::Info, "%s: Action callback received (ec=%s, index=%zu, action=%s)", prefix.c_str(),
                ecName(ec).c_str(), static_cast<size_t>(index), Action::typeToStr(action.type).c_str());
            if (index >= minimumIndex) {
                completion->offer(ActionReport {ec, index, action});
            }
            wakeWaiters();
        });

    Common::ErrorCode ec = parser.transactionActionCancel(id, k);
    for (int attempt = 0; ec != Common::Success && Common::isTransmissionFailure(ec) && attempt < 2; ++attempt) {
        // Whether the cancel reached the board, its record of the action
        // says; one that did not (the link lost its session with a board
        // that restarted) goes out again.
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::LostCancel, id, k);
        situation.exchange = ec;
        const RecordJudge::Judgement judgement = judgeRecords(situation, stopClock.recordDeadline());
        if (judgement.verdict == RecordJudge::Verdict::Fail) {
            break;
        }
        if (judgement.verdict == RecordJudge::Verdict::Book) {
            log(Log::Warning, "%s: answer lost - %s, the action has finished", prefix.c_str(), ecName(ec).c_str());
            completion->offer(ActionReport {Common::Success, k, situation.action->action});
            ec = judgement.answer;
            break;
        }
        log(Log::Warning, "%s: not taken - %s, cancelling again", prefix.c_str(), ecName(ec).c_str());
        ec = parser.transactionActionCancel(id, k);
    }
    if (ec != Common::Success) {
        log(Log::Error, "%s: Could not cancel: %s", prefix.c_str(), ecName(ec).c_str());
        actionFinished.disconnect(slot);
        // A board refuses to cancel an action that finished meanwhile (a
        // coin landing as the cancel went out); the action's own wait books
        // its report shortly.
        const auto deadline = stopClock.withinStop(std::chrono::steady_clock::now() + CancelRaceWait);
        while (!isActionDone(k) && std::chrono::steady_clock::now() < deadline && driver.isActive() && running) {
            std::this_thread::sleep_for(PollInterval);
        }
        if (isActionDone(k)) {
            log(Log::Info, "%s: action had already finished", prefix.c_str());
            return Common::Success;
        }
        return ec;
    }

    if (!completion->isFilled()) {
        startActionWaiter(id, k);
    }
    // The action's report may have reached only its own wait (its waiter then
    // ends without a word to this one): the register shows it done.
    pollUntil([this, &completion, k] { return completion->isFilled() || isActionDone(k); },
              stopClock.boardWaitDeadline());
    actionFinished.disconnect(slot);
    if (!completion->isFilled() || completion->report()->ec != Common::Success) {
        if (isActionDone(k)) {
            log(Log::Info, "%s: action had already finished", prefix.c_str());
            return Common::Success;
        }
        // The board's record tells what the report did not.
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::CancelUnreported, id, k);
        const RecordJudge::Judgement judgement = judgeRecords(situation, stopClock.boardWaitDeadline());
        if (judgement.verdict != RecordJudge::Verdict::Book) {
            log(Log::Error, "%s: Timeout", prefix.c_str());
            return judgement.answer;
        }
        completion->reset();
        completion->offer(ActionReport {Common::Success, k, situation.action->action});
    }
    const ActionReport taken = *completion->report();
    RecordJudge::Situation reported = recordSituation(RecordJudge::Question::ActionReported, id, k);
    reported.answeredIndex = taken.index;
    reported.action = RecordJudge::ActionRecord {Common::Success, taken.action};
    // A cancel takes the report of whatever the action at its index is.
    reported.registerType.reset();
    const RecordJudge::Judgement judgement = judgeRecords(reported, stopClock.recordDeadline());
    if (judgement.verdict != RecordJudge::Verdict::Book) {
        logUnexpectedReport(prefix, judgement.reading, k, taken.action.type, taken);
        return judgement.answer;
    }
    // A coin that landed before the cancel is booked here when the flow's
    // own wait has not booked it yet: whoever comes first books it.
    const Booked booked = bookAction(id, k, taken.action, prefix, isFeedTransaction(id));
    const Action& action = booked.record;
    if (action.failed()) {
        const Common::ErrorCode e = failureCode(action);
        log(Log::Error, "%s: %s", prefix.c_str(), ecName(e).c_str());
        return action.state.isExecuted() ? e : Common::ActionAborted;
    }
    log(Log::Info, "%s: done", prefix.c_str());
    return Common::Success;
}

// Cancels the pending coin input k of a sale or a feed for whoever wants
// it ended (a pause, a feed's stop, the supervisor, the flag). A cancel
// the board refuses raises the flag for `refused` (unless no cause is
// given: the flag stands already), and the flow's wait for that input
// ends once the board has had one answer wait more to end it (another
// cancel, a coin): the flow then closes its transaction, and the board's
// records settle what the input took.
Common::ErrorCode Engine::cancelPendingInput(uint64_t id, uint8_t k, std::optional<TamperCause> refused)
{
    const Common::ErrorCode ec = transactionPackagedCancel(id, k);
    if (ec == Common::Success) {
        return ec;
    }
    // Raised before the flow may go on: the flag's cause is the refusal,
    // not what the flow meets after it.
    if (refused) {
        raiseTamper(*refused);
    }
    // A cancel lost on the line, or one a stopping engine gave up, is no
    // refusal: the flow's own wait rides out the link and ends with the stop.
    if (Common::isTransmissionFailure(ec) || isActionDone(k) || !running) {
        return ec;
    }
    const auto grace = driver.answerWait();
    if (refusedInput.note(id, k, ec, grace)) {
        log(Log::Warning, " - index=%02zu cancel: refused - %s; its flow waits %lld ms more for it",
            static_cast<size_t>(k), ecName(ec).c_str(),
            static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(grace).count()));
    }
    wakeWaiters();
    return ec;
}

std::optional<RefusedInput::Refusal> Engine::refusalOf(uint64_t id, uint8_t k) const
{
    const bool open = coinRegister.hasActiveTransaction() && coinRegister.getLastTransactionId() == id
        && coinRegister.getActionCount() >= k;
    return refusedInput.of(id, k, open);
}

std::optional<Common::ErrorCode> Engine::inputGivenUp(uint64_t id, uint8_t k) const
{
    const auto refused = refusalOf(id, k);
    if (!refused || !refused->givenUp) {
        return std::nullopt;
    }
    return refused->ec;
}

std::optional<Common::ErrorCode> Engine::inputCancelRefusal(uint64_t id, uint8_t k) const
{
    const auto refused = refusalOf(id, k);
    if (!refused) {
        return std::nullopt;
    }
    return refused->ec;
}

// ---- Action waiter and action indication ------------------------------------------

void Engine::startActionWaiter(uint64_t id, uint8_t k)
{
    spawnWorker([this, id, k] { transactionAsyncActionWait(id, k); });
}

// The waiter only reports: a read it cannot make, or a link that stays away,
// ends it with an empty report, and the action's own wait asks the board's
// record before it concludes anything.
void Engine::transactionAsyncActionWait(uint64_t id, uint8_t k)
{
    const std::string prefix = String::format(" - index=%02zu wait", static_cast<size_t>(k));
    log(Log::Info, "%s (TransactionId=%zu)", prefix.c_str(), static_cast<size_t>(id));
    Action record;
    TroubleWindow trouble;
    const auto troubled = [this, &trouble] {
        return trouble.rideOut(driver.answerWait()) && !stopClock.stopDeadline();
    };
    while (true) {
        // A stopping engine waits for this thread: it ends without a report.
        if (!running) {
            log(Log::Debug, "%s: engine stopping", prefix.c_str());
            return;
        }
        if (!driver.isActive()) {
            if (troubled()) {
                std::this_thread::sleep_for(PollInterval);
                continue;
            }
            break;
        }
        std::this_thread::sleep_for(PollInterval);
        if (!running) {
            log(Log::Debug, "%s: engine stopping", prefix.c_str());
            return;
        }
        if (coinRegister.getLastTransactionId() != id) {
            log(Log::Info, "%s: check finished after new Transaction was started (action=%s, TId=%zu)",
                prefix.c_str(), Action::typeToStr(record.type).c_str(), static_cast<size_t>(id));
            return;
        }
        Action read;
        const Common::ErrorCode b = parser.transactionActionStatus(id, k, read);
        if (b == Common::Success) {
            record = read;
        }
        if (coinRegister.getLastTransactionId() != id) {
            log(Log::Info, "%s: check finished after new Transaction was started (action=%s, TId=%zu)",
                prefix.c_str(), Action::typeToStr(record.type).c_str(), static_cast<size_t>(id));
            return;
        }
        if (k < coinRegister.getActionCount()) {
            log(Log::Info, "%s: check finished after new Action was started (action=%s)", prefix.c_str(),
                Action::typeToStr(record.type).c_str());
            return;
        }
        if (isActionDone(k)) {
            log(Log::Info, "%s: was done (action=%s)", prefix.c_str(), Action::typeToStr(record.type).c_str());
            return;
        }
        if (b != Common::Success && Common::isTransmissionFailure(b) && troubled()) {
            log(Log::Warning, "%s: read failed - %s, reading it again", prefix.c_str(), ecName(b).c_str());
            continue;
        }
        if (b != Common::Success) {
            storeActionStatus(cache, k, b, Action());
            log(Log::Warning, "%s: Failed - %s", prefix.c_str(), ecName(b).c_str());
            actionFinished.emit(Common::TransmissionTimeout, k, Action());
            return;
        }
        trouble.allWell();
        storeActionStatus(cache, k, Common::Success, record);
        if (!record.state.isFinished()) {
            log(Log::Debug, "%s: pending...", prefix.c_str());
            continue;
        }
        log(Log::Info, "%s: emitting (action=%s)", prefix.c_str(), Action::typeToStr(record.type).c_str());
        actionFinished.emit(Common::Success, k, record);
        log(Log::Debug, "%s: done", prefix.c_str());
        return;
    }
    log(Log::Warning, "%s: Skipped - Device inactive", prefix.c_str());
    actionFinished.emit(Common::TransmissionTimeout, k, Action());
}

void Engine::onIndicationActionFinished(uint64_t id, uint8_t k, const Action& action)
{
    const std::string prefix = String::format(" > index=%02zu event=finished", static_cast<size_t>(k));
    const uint64_t expected = coinRegister.getLastTransactionId();
    if (id != expected) {
        log(Log::Error, "%s: ignored: refers to unknown transaction id (expected=%zu, actual=%zu)", prefix.c_str(),
            static_cast<size_t>(expected), static_cast<size_t>(id));
        return;
    }
    if (k > coinRegister.getActionCount()) {
        log(Log::Info, "%s: Skipping duplicate", prefix.c_str());
        return;
    }
    if (!action.state.isFinished()) {
        log(Log::Warning, "%s: ignored: action has not finished", prefix.c_str());
        return;
    }
    if (coinRegister.isLastActionDone()) {
        log(Log::Info, "%s: Skipping duplicate", prefix.c_str());
        return;
    }
    log(Log::Info, "%s: (action=%s)", prefix.c_str(), Action::typeToStr(action.type).c_str());
    actionFinished.emit(Common::Success, k, action);
}
