// Board transactions: starting them, their actions with the completion
// waits, and the booking of an action's report.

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

// ---- Starting a transaction -------------------------------------------------------

Common::ErrorCode Engine::transactionPackagedStart(const char* flow, const TransactionPlan& plan, DuringStop duringStop)
{
    log(Log::Info, "%s", "");
    log(Log::Info, " - Transaction Start: ...");
    // A transaction opened now would outlive the flow that wanted it, unless
    // the stop waits for that flow: what it owes the customer is part of it.
    const auto refusedByStop = [this, duringStop] {
        return !running || (stopping && (duringStop != DuringStop::Owed || stopClock.stopDeadlinePassed()));
    };
    if (refusedByStop()) {
        log(Log::Error, " - Transaction Start: engine stopping");
        return Common::General;
    }
    if (coinRegister.hasActiveTransaction()) {
        log(Log::Error, " - Transaction Start: has active transaction");
        return Common::TransactionInProgress;
    }
    // No new coin moves on books the disk refused: their transaction's
    // record could not be stored, and a power cut would leave the board's
    // records to tell what the register lost.
    if (!booksOnDisk()) {
        log(Log::Error, " - Transaction Start: the register files are behind the books (the disk refuses writes)");
        return Common::FileErrorGeneral;
    }
    // Another sender's transaction on the board refuses the start before its
    // intent is written: an intent on disk would name that transaction.
    std::optional<Recovery::BoardMark> before;
    const Common::ErrorCode others = boardTakeOver.othersBeforeStart(takeOverLink(), before);
    if (others != Common::Success) {
        return others;
    }
    // This side's intent reaches the disk before the start goes out: should
    // the disk refuse the opening record once the board has answered, the
    // next start still finds the transaction named as this side's, with the
    // plan its proof needs. The write is the disk's test before every start.
    const nlohmann::json planRecord = plan.toJson();
    const uint64_t known = coinRegister.getLastTransactionId();
    if (!boardTakeOver.recovery().writeIntent(flow, plan, before)) {
        // The write may have reached the file before the disk refused the
        // rest (the folder's flush): no start goes out, so none may stay
        // named.
        log(Log::Error, " - Transaction Start: the register's disk refuses writes");
        boardTakeOver.recovery().withdrawIntent();
        return Common::FileErrorGeneral;
    }
    // The write may have taken a while on a slow disk: a stop that began
    // meanwhile must find no new transaction to close.
    if (refusedByStop()) {
        log(Log::Error, " - Transaction Start: engine stopping");
        boardTakeOver.recovery().withdrawIntent();
        return Common::General;
    }
    RecordJudge::Judgement judgement;
    uint64_t opened = 0;
    for (bool sentAgain = false;; sentAgain = true) {
        uint64_t id = 0;
        const Common::ErrorCode ec = parser.transactionStart(id);
        if (ec == Common::Success) {
            coinRegister.transactionStartWithPlan(id, planRecord);
            boardTakeOver.recovery().heldInMemory(id);
            log(Log::Info, " - Transaction Start: done");
            return Common::Success;
        }
        if (!Common::isTransmissionFailure(ec)) {
            boardTakeOver.recovery().withdrawIntent();
            return boardTakeOver.othersAfterRefusedStart(takeOverLink(), ec);
        }

        // The answers were lost: the board may have opened the transaction
        // all the same, and then holds one the register does not know. Its
        // record tells; a transaction it opened for this start is this
        // start's, and a start it never took may go out once more.
        const auto deadline = stopClock.recordDeadline();
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::LostStart, 0);
        situation.exchange = ec;
        situation.registerId = known;
        situation.sentAgain = sentAgain;
        situation.chain = recoveryLink->readChain(deadline);
        situation.id = situation.chain->id;
        // Read once the board's record is in: a stop that began while it
        // was on its way sends no start, first or again.
        situation.stopping = stopping || !running;
        judgement = judgeRecords(situation, deadline);
        opened = situation.id;
        if (judgement.verdict != RecordJudge::Verdict::SendAgain) {
            break;
        }
        log(Log::Warning, " - Transaction Start: %s; the board opened no transaction, the start goes out once more",
            ecName(ec).c_str());
    }
    switch (judgement.verdict) {
    case RecordJudge::Verdict::Fail:
        if (judgement.reading == RecordJudge::Reading::ChainUnread) {
            // The intent stands: the board may yet show the transaction.
            log(Log::Error, " - Transaction Start: answer lost and the board's transaction status unknown");
        } else {
            log(Log::Warning, " - Transaction Start: answer lost; the board opened no transaction");
            boardTakeOver.recovery().withdrawIntent();
        }
        return judgement.answer;
    case RecordJudge::Verdict::Adopt:
        log(Log::Warning, " - Transaction Start: answer lost; the board opened transaction %zu",
            static_cast<size_t>(opened));
        coinRegister.transactionStartWithPlan(opened, planRecord);
        boardTakeOver.recovery().heldInMemory(opened);
        log(Log::Info, " - Transaction Start: done");
        return judgement.answer;
    default:
        break;
    }
    // Finished already (the board closed it while the answers were lost),
    // used, or not readable now: the board's chain holds it or will, so HEAD
    // must too. This side sent none of its actions, whoever opened it: the
    // take-over closes and chains it as another sender's; the start still
    // fails. Its outcome known, the intent names nothing.
    log(Log::Warning, " - Transaction Start: answer lost; the board's transaction %zu is taken over",
        static_cast<size_t>(opened));
    boardTakeOver.recovery().heldInMemory(opened);
    boardTakeOver.recovery().withdrawIntent();
    const Common::ErrorCode closed = transactionTakeOver(opened, TakeOver::How::Close);
    if (closed != Common::Success) {
        log(Log::Error, " - Transaction Start: transaction %zu of the lost answer not closed - %s",
            static_cast<size_t>(opened), ecName(closed).c_str());
        boardCameBack(BoardReturn::Seen::RecordsInDoubt);
    }
    return judgement.answer;
}

// ---- Waiting ----------------------------------------------------------------------

// A report reaching a completion wakes the wait at once: a coin's event must
// not lag its indication by a poll period. The period stays as the bound for
// what nothing signals (the link going down, the register written elsewhere).
// The generation is read before `done` is asked, so a report landing between
// the two is never slept through.
bool Engine::pollUntil(const std::function<bool()>& done, std::optional<std::chrono::steady_clock::time_point> deadline,
                       LinkLoss linkLoss)
{
    TroubleWindow linkLost;
    while (true) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            seen = wakeGeneration;
        }
        if (done()) {
            return true;
        }
        if (!running) {
            return false;
        }
        if (!driver.isActive()) {
            // The link drops its session after an exchange whose answers were
            // lost and comes back with a new one: a wait inside a flow rides
            // that out for one answer wait.
            if (linkLoss == LinkLoss::Ends || stopClock.stopDeadline() || !linkLost.rideOut(driver.answerWait())) {
                return false;
            }
        } else {
            linkLost.allWell();
        }
        auto wait = std::chrono::steady_clock::duration(PollInterval);
        if (deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *deadline) {
                return false;
            }
            wait = std::min(wait, *deadline - now);
        }
        std::unique_lock<std::mutex> lock(wakeMutex);
        wakeCondition.wait_for(lock, wait, [this, seen] { return wakeGeneration != seen; });
    }
}

void Engine::wakeWaiters()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        ++wakeGeneration;
    }
    wakeCondition.notify_all();
}

bool Engine::isActionDone(uint8_t index) const
{
    if (index == 0) {
        return false;
    }
    const auto actions = coinRegister.getActions();
    return index <= actions.size() && actions[index - 1].state.isFinished();
}

// ---- Actions ----------------------------------------------------------------------

Common::ErrorCode Engine::transactionPackagedInput(uint64_t id, bool toCarousel)
{
    return transactionPackagedAction(id, Action::Type::Input, 0, toCarousel).ec;
}

Common::ErrorCode Engine::transactionPackagedCarousel(uint64_t id, CoinBoard::Peripheral::Position position,
                                                      bool expecting)
{
    return carouselDrop(id, position, expecting).ec;
}

Common::ErrorCode Engine::transactionPackagedHopper(uint64_t id, CoinBoard::Peripheral::Position position,
                                                    bool expecting)
{
    return hopperDrop(id, position, expecting).ec;
}

Engine::ActionOutcome Engine::carouselDrop(uint64_t id, Position position, bool expecting)
{
    return transactionPackagedAction(id, Action::Type::Carousel, position, expecting);
}

Engine::ActionOutcome Engine::hopperDrop(uint64_t id, Position position, bool expecting)
{
    return transactionPackagedAction(id, Action::Type::Hopper, position, expecting);
}

// What a failed escrow action left booked as lost. The register books the
// escrow's coins lost only where the board reports the action failed; an
// escrow refused, never executed or left unanswered leaves them where they
// were, and a completion that called them lost would tell a caller to make
// good coins the machine still holds.
StorageMap Engine::escrowBookedLost(const StorageMap& before) const
{
    return coinRegister.getPhysicalEscrow().total() == 0 ? before : StorageMap();
}

Common::ErrorCode Engine::transactionPackagedEscrow(uint64_t id, CoinBoard::EscrowDirection direction)
{
    return transactionPackagedAction(id, Action::Type::Escrow, static_cast<uint8_t>(direction), false).ec;
}

// One action from the command to the booking of the board's report. `argument`
// is the position (drops) or the direction (escrow); `flag` is toCarousel
// (input) or expecting (drops).
Engine::ActionOutcome Engine::transactionPackagedAction(uint64_t id, Action::Type type, uint8_t argument, bool flag)
{
    const size_t n = coinRegister.getActionCount();
    const std::string prefix = actionStart(type, n + 1, argument, flag);
    ActionOutcome outcome;
    if (!resolvePreviousAction(id, n, prefix)) {
        outcome.ec = Common::TransmissionTimeout;
        return outcome;
    }
    if (!driver.isActive()) {
        log(Log::Warning, "%s: Skipped - Device inactive", prefix.c_str());
        transactionFinished.emit(Common::TransmissionTimeout, id, 0, TransactionState());
        outcome.ec = Common::TransmissionTimeout;
        return outcome;
    }

    // Connected before the command goes out, so that an indication arriving
    // ahead of the command's answer is not missed. Only reports of this
    // action's index or later count: where the board numbered it after
    // another sender's actions, from its own number on.
    auto completion = std::make_shared<Completion<ActionReport>>();
    auto from = std::make_shared<std::atomic<size_t>>(n + 1);
    const int slot = actionFinished.connect(
        [this, completion, from, prefix](Common::ErrorCode ec, uint8_t index, const Action& action) {
            log(Log::Info, "%s: Action callback received (ec=%s, index=%zu, action=%s)", prefix.c_str(),
                ecName(ec).c_str(), static_cast<size_t>(index), Action::typeToStr(action.type).c_str());
            if (index >= *from) {
                completion->offer(ActionReport {ec, index, action});
            }
            wakeWaiters();
        });
    const auto disconnect = [this, slot] { actionFinished.disconnect(slot); };

    auto k = static_cast<uint8_t>(n + 1);
    uint8_t answered = 0;
    auto answeredAt = StopClock::now();
    Common::ErrorCode ec = Common::Success;
    {
        std::unique_lock<std::mutex> pauseLock(pauseMutex, std::defer_lock);
        if (type == Action::Type::Input) {
            pauseLock.lock();
            // No coin is asked for while the flag stands: the flow ends as
            // when its pending input is cancelled for the flag.
            const bool tampered = coinRegister.isTampered();
            if (operations.stopAskedIn(id) || tampered) {
                if (tampered) {
                    log(Log::Warning, "%s: Skipped - register tampered", prefix.c_str());
                }
                disconnect();
                outcome.ec = Common::ActionCanceled;
                return outcome;
            }
        }
        if (type == Action::Type::Input) {
            // A refusal of an earlier input is not this one's, also where a
            // board that restarted without its records numbers it the same.
            refusedInput.forget();
        }
        ec = pushAndSend(id, type, argument, k, prefix, answered, answeredAt);
        if (ec == Common::Success) {
            // Still under the pause's lock: the register takes the board's
            // numbering before the flag this raises has a pending input
            // cancelled by the register's count.
            RecordJudge::Situation numbered = recordSituation(RecordJudge::Question::ActionAnswered, id, k);
            numbered.answeredIndex = answered;
            const RecordJudge::Judgement answer = judgeRecords(numbered, stopClock.recordDeadline());
            if (answer.verdict == RecordJudge::Verdict::MakeRoom && makeRoomForOthers(id, k, answered, prefix)) {
                *from = answered;
                const std::optional<ActionReport> early = completion->report();
                if (early && early->index < answered) {
                    completion->reset();
                }
                k = answered;
                raiseTamper(TamperCause::ActionIndexMismatch);
            } else if (answer.verdict != RecordJudge::Verdict::Proceed) {
                log(Log::Error, "%s: Unexpected action index (expected=%zu, actual=%zu)", prefix.c_str(),
                    static_cast<size_t>(k), static_cast<size_t>(answered));
                raiseTamper(TamperCause::ActionIndexMismatch);
                ec = answer.answer != Common::Success ? answer.answer : Common::TransactionTampered;
            }
        }
    }
    if (ec != Common::Success) {
        disconnect();
        outcome.ec = ec;
        return outcome;
    }
    // The flow running in the transaction has what it asked the board for
    // under way (a sale's start is answered once its first input is).
    operations.actionTaken(id);

    // From here until its report the action is the board's: what the stop
    // measures it by, apart from the register and its disk.
    const bool input = type == Action::Type::Input;
    StopClock::ActionOnBoard onBoard;
    onBoard.id = id;
    onBoard.index = k;
    onBoard.input = input;
    onBoard.answered = answeredAt;
    onBoard.reported = [completion] {
        const std::optional<ActionReport> report = completion->report();
        return report && report->ec == Common::Success;
    };
    if (input) {
        // A sale's input whose cancel the board refused is none the stop can
        // end: the sale gives it up within one answer wait and goes on to the
        // escrow's return it owes the customer. A feed owes nothing of the
        // kind.
        onBoard.endsBySelf = [this, id, k] {
            return operations.kindIn(id) == Operations::Kind::Sale && inputCancelRefusal(id, k).has_value();
        };
    }
    stopClock.actionOnBoard(std::move(onBoard));
    std::optional<ActionReport> report;
    outcome.ec = awaitActionReport(id, k, input, *completion, prefix, report);
    stopClock.actionOffBoard(id, k);
    disconnect();
    if (outcome.ec != Common::Success) {
        return outcome;
    }
    return bookActionReport(id, k, type, flag, report, prefix);
}

Engine::ActionOutcome Engine::bookActionReport(uint64_t id, uint8_t k, Action::Type type, bool flag,
                                               const std::optional<ActionReport>& report, const std::string& prefix)
{
    Booked booked;
    if (report) {
        RecordJudge::Situation reported = recordSituation(RecordJudge::Question::ActionReported, id, k);
        reported.answeredIndex = report->index;
        reported.action = RecordJudge::ActionRecord {Common::Success, report->action};
        reported.registerType = type;
        const RecordJudge::Judgement judgement = judgeRecords(reported, stopClock.recordDeadline());
        if (judgement.verdict != RecordJudge::Verdict::Book) {
            logUnexpectedReport(prefix, judgement.reading, k, type, *report);
            ActionOutcome outcome;
            outcome.ec = judgement.answer;
            return outcome;
        }
        booked = bookAction(id, k, report->action, prefix, type == Action::Type::Input && flag);
    } else {
        // Booked already by a cancel or a take-over of the transaction.
        booked.record = coinRegister.getActions().at(k - 1);
        booked.outcome = outcomeOf(booked.record);
    }
    logActionOutcome(prefix, type, flag, booked.record);
    return booked.outcome;
}

std::string Engine::actionStart(Action::Type type, size_t index, uint8_t argument, bool flag)
{
    std::string prefix;
    switch (type) {
    case Action::Type::Input:
        prefix = String::format(" - index=%02zu action=input", index);
        log(Log::Info, "%s: start", prefix.c_str());
        break;
    case Action::Type::Escrow:
        prefix = String::format(" - index=%02zu action=escrow", index);
        log(Log::Info, "%s: start (direction=%s)", prefix.c_str(),
            argument == static_cast<uint8_t>(CoinBoard::EscrowDirection::Coinbox) ? "coinbox" : "user");
        break;
    case Action::Type::Carousel:
        prefix = String::format(" - index=%02zu action=carousel position=%zu", index, static_cast<size_t>(argument));
        log(Log::Info, "%s: start (expecting=%s)", prefix.c_str(), boolText(flag));
        break;
    case Action::Type::Hopper:
        prefix = String::format(" - index=%02zu action=hopper position=%zu", index, static_cast<size_t>(argument));
        log(Log::Info, "%s: start (expecting=%s)", prefix.c_str(), boolText(flag));
        break;
    }
    return prefix;
}

// Another sender's actions stood before this side's on the board (it numbered
// this side's action `answered`, the register `k`): the register takes the
// board's numbering, with a record of each of them between, so that this
// side's action and every later one is booked under its own number. Those
// records carry no argument (the service never sent them) and book no coin:
// whoever looks at them (the stop's take-over, the status pass) finds them
// another sender's, and the transaction is left to register/set.
bool Engine::makeRoomForOthers(uint64_t id, uint8_t k, uint8_t answered, const std::string& prefix)
{
    std::lock_guard<std::mutex> records(recordMutex);
    std::vector<Action> others;
    for (size_t j = k; j < answered; ++j) {
        Action read;
        Action other;
        // Unread, it stays a record of nothing this side did.
        other.type = Action::Type::Escrow;
        if (readActionRecord(id, static_cast<uint8_t>(j), read, stopClock.recordDeadline()) == Common::Success) {
            other = read;
        }
        other.args.clear();
        others.push_back(other);
    }
    bool made = false;
    coinRegister.atomically([&] {
        if (coinRegister.getActionCount() != k) {
            return;
        }
        const Action mine = coinRegister.getActions().back();
        coinRegister.actionPop();
        for (const Action& other : others) {
            coinRegister.actionPush(other);
        }
        coinRegister.actionPush(mine);
        made = true;
    });
    if (made) {
        log(Log::Error, "%s: the board numbered it %zu, after %zu actions another sender appended; booked as %zu",
            prefix.c_str(), static_cast<size_t>(answered), others.size(), static_cast<size_t>(answered));
    }
    return made;
}

bool Engine::isOthers(const Action& record)
{
    return record.type != Action::Type::Input && record.args.empty();
}

// The board numbers actions in order, and a new one must not stand behind
// one it may never have taken.
bool Engine::resolvePreviousAction(uint64_t id, size_t previous, const std::string& prefix)
{
    const auto index = static_cast<uint8_t>(previous);
    if (previous == 0 || isActionDone(index)) {
        return true;
    }
    transactionTakeOver(id, TakeOver::How::Book);
    if (coinRegister.getActionCount() != previous || !isActionDone(index)) {
        log(Log::Error, "%s: the previous action is unresolved", prefix.c_str());
        return false;
    }
    return true;
}

// The action's record goes into the register before its command goes out:
// the chain record holds the action's arguments, which the board does not
// report back, so a host that went down once the board had taken the command
// could not build it again. A command the board did not take is taken back,
// and sent once more: after a board restart the first one meets a link
// without its session.
Common::ErrorCode Engine::pushAndSend(uint64_t id, Action::Type type, uint8_t argument, uint8_t k,
                                      const std::string& prefix, uint8_t& answered,
                                      StopClock::Moment& answeredAt)
{
    Action record;
    record.type = type;
    if (type != Action::Type::Input) {
        record.args.push_back(argument);
    }
    Common::ErrorCode ec = Common::Success;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::unique_lock<std::mutex> records(recordMutex);
        coinRegister.actionPush(record);
        ec = sendAction(id, type, argument, answered);
        answeredAt = StopClock::now();
        if (ec == Common::Success) {
            return ec;
        }
        if (!Common::isTransmissionFailure(ec)) {
            coinRegister.actionPop();
            return ec;
        }
        log(Log::Warning, "%s: answer lost - %s, asking the board", prefix.c_str(), ecName(ec).c_str());
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::LostAction, id, k);
        situation.exchange = ec;
        const RecordJudge::Judgement judgement = judgeRecords(situation, stopClock.recordDeadline());
        switch (judgement.verdict) {
        case RecordJudge::Verdict::Proceed:
            log(Log::Warning, "%s: the board took the command", prefix.c_str());
            answered = k;
            answeredAt = StopClock::now();
            return judgement.answer;
        case RecordJudge::Verdict::TakeBack:
            coinRegister.atomically([&] {
                if (coinRegister.getActionCount() == k && !isActionDone(k)) {
                    coinRegister.actionPop();
                }
            });
            log(Log::Warning, "%s: the board did not take the command", prefix.c_str());
            if (stopping || !running) {
                return ec;
            }
            break;
        default:
            // The board's record could not be read within the action's
            // bound, as when its report cannot be read. Left for the
            // take-over, which finds the record the board has or takes this
            // one back.
            log(Log::Error, "%s: whether the board took the command is unknown", prefix.c_str());
            return judgement.answer;
        }
    }
    return ec;
}

Common::ErrorCode Engine::awaitActionReport(uint64_t id, uint8_t k, bool input, Completion<ActionReport>& completion,
                                            const std::string& prefix, std::optional<ActionReport>& report)
{
    // Only a coin input is ever given up: no drop, move or other action
    // takes a refused cancel's give-up for its own.
    const auto givenUp = [this, id, k, input]() -> std::optional<Common::ErrorCode> {
        return input ? inputGivenUp(id, k) : std::nullopt;
    };
    startActionWaiter(id, k);
    for (;;) {
        pollUntil([this, &completion, k, &givenUp] { return completion.isFilled() || isActionDone(k) || givenUp(); },
            std::nullopt, LinkLoss::RideOut);
        const std::optional<ActionReport> taken = completion.report();
        if (taken && taken->ec == Common::Success) {
            report = taken;
            return Common::Success;
        }
        if (isActionDone(k)) {
            return Common::Success;
        }
        // A coin input the board would not end for whoever asked: the flow
        // goes to its end, whose stop of the transaction ends the input on
        // the board and books what its record says it took.
        if (const std::optional<Common::ErrorCode> refused = givenUp()) {
            log(Log::Error, "%s: the board refused to cancel it - %s; no longer waited for", prefix.c_str(),
                ecName(*refused).c_str());
            return *refused;
        }
        // No report came (the link stayed away, the waiter could not read,
        // the engine stops): the board's record of the action tells.
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::ActionUnreported, id, k);
        situation.stopping = !running || stopping;
        const RecordJudge::Judgement judgement = judgeRecords(situation, stopClock.recordDeadline());
        switch (judgement.verdict) {
        case RecordJudge::Verdict::Book:
            report = ActionReport {Common::Success, k, situation.action->action};
            return judgement.answer;
        case RecordJudge::Verdict::Fail:
            if (judgement.reading == RecordJudge::Reading::EngineStopping) {
                log(Log::Warning, "%s: engine stopping, the action is left to the stop", prefix.c_str());
            } else {
                log(Log::Warning, "%s: Failed - %s", prefix.c_str(), ecName(situation.action->ec).c_str());
                log(Log::Error, "%s: Response error - %s", prefix.c_str(),
                    ecName(Common::TransmissionTimeout).c_str());
            }
            return judgement.answer;
        default:
            log(Log::Info, "%s: still pending on the board", prefix.c_str());
            completion.reset();
            startActionWaiter(id, k);
            break;
        }
    }
}

void Engine::logUnexpectedReport(const std::string& prefix, RecordJudge::Reading reading, uint8_t k,
                                 Action::Type type, const ActionReport& report)
{
    if (reading == RecordJudge::Reading::Misnumbered) {
        log(Log::Error, "%s: Unexpected async action index (expected=%zu, actual=%zu)", prefix.c_str(),
            static_cast<size_t>(k), static_cast<size_t>(report.index));
    } else {
        log(Log::Error, "%s: Unexpected async action type (expected=%s, actual=%s)", prefix.c_str(),
            Action::typeToStr(type).c_str(), Action::typeToStr(report.action.type).c_str());
    }
}

void Engine::logActionOutcome(const std::string& prefix, Action::Type type, bool expecting, const Action& action)
{
    if (action.failed()) {
        const bool quiet = (type == Action::Type::Carousel || type == Action::Type::Hopper) && !expecting
                           && failureCode(action) == Common::ActionCoin;
        log(quiet ? Log::Info : Log::Error, "%s: %s", prefix.c_str(), ecName(failureCode(action)).c_str());
        return;
    }
    if (type != Action::Type::Input && movedNothing(action)) {
        log(Log::Warning, "%s: not executed (code=0x%02x, state=0x%02x)", prefix.c_str(),
            static_cast<unsigned>(action.code), static_cast<unsigned>(action.state.value()));
        return;
    }
    if (type == Action::Type::Input) {
        if (action.payload.empty()) {
            log(Log::Info, "%s: Canceled", prefix.c_str());
        }
        return;
    }
    log(Log::Info, "%s: done", prefix.c_str());
}

Common::ErrorCode Engine::sendAction(uint64_t id, Action::Type type, uint8_t argument, uint8_t& index)
{
    switch (type) {
    case Action::Type::Input:
        return parser.transactionActionInput(id, index);
    case Action::Type::Carousel:
        return parser.transactionActionCarousel(id, argument, index);
    case Action::Type::Hopper:
        return parser.transactionActionHopper(id, argument, index);
    case Action::Type::Escrow:
        return parser.transactionActionEscrow(id, static_cast<CoinBoard::EscrowDirection>(argument), index);
    }
    return Common::InvalidArgument;
}

// ---- Booking a report ------------------------------------------------------------

// The coin movement follows the report and the kind of transaction: a coin
// a carousel takes is the customer's during a sale (virtual escrow) and
// stock during a feed; a coin dropped from a carousel that holds coins of the
// sale comes out of the virtual escrow (a sale's return), any other from the
// stock, counted while the register has coins there or the carousel output
// sensor confirms every coin.
Engine::Booked Engine::bookAction(uint64_t id, uint8_t index, const Action& report, const std::string& prefix,
                                  bool inputToCarousel)
{
    Booked booked;
    std::optional<InputCoin> coin;
    const bool countedAlways =
        hardwareConfiguration.getOptos().count(CoinBoard::Peripheral::OptoPosition::carousel_output) != 0;
    coinRegister.atomically([&] {
        const auto actions = coinRegister.getActions();
        if (coinRegister.getLastTransactionId() != id || index == 0 || index > actions.size()) {
            booked.missing = true;
            return;
        }
        const Action& held = actions[index - 1];
        if (held.state.isFinished()) {
            booked.already = true;
            booked.record = held;
            booked.outcome = outcomeOf(held);
            return;
        }
        coinRegister.actionUpdate(index, report);
        Action record = held;
        record.code = report.code;
        record.state = report.state;
        record.payload = report.payload;
        booked.record = record;
        booked.outcome = outcomeOf(record);

        const uint8_t argument = record.args.empty() ? 0 : static_cast<uint8_t>(record.args.front());
        if (record.failed()) {
            if (record.type == Action::Type::Escrow) {
                coinRegister.escrowLost();
            }
            return;
        }
        if (movedNothing(record) && record.type != Action::Type::Input) {
            return;
        }
        switch (record.type) {
        case Action::Type::Input:
            booked.outcome.ec = bookInputCoin(prefix, record, inputToCarousel, coin);
            break;
        case Action::Type::Carousel: {
            const PositionMap customers = coinRegister.getVirtualEscrow();
            const auto held = customers.find(argument);
            if (held != customers.end() && held->second > 0) {
                coinRegister.virtualEscrowToEscrow(argument, 1);
                booked.outcome.counted = true;
            } else if (countedAlways || coinRegister.getCarouselCount(argument) > 0) {
                coinRegister.carouselToEscrow(argument, 1);
                booked.outcome.counted = true;
            }
            break;
        }
        case Action::Type::Hopper:
            coinRegister.hopperToEscrow(argument, 1);
            booked.outcome.counted = true;
            break;
        case Action::Type::Escrow:
            if (argument == static_cast<uint8_t>(CoinBoard::EscrowDirection::Coinbox)) {
                coinRegister.escrowToCoinbox();
            } else {
                coinRegister.escrowToUser();
            }
            break;
        }
    });
    if (booked.missing) {
        log(Log::Error, "%s: no record of the action to book", prefix.c_str());
        booked.outcome.ec = Common::TransactionTampered;
    }
    if (coin) {
        coinInserted.emit(coin->value, coin->type, coin->position);
    }
    return booked;
}

Engine::ActionOutcome Engine::outcomeOf(const Action& record) const
{
    ActionOutcome outcome;
    if (record.failed()) {
        const Common::ErrorCode e = failureCode(record);
        // An escrow that failed has booked its coins lost whether or not it
        // ran, and says so.
        if (record.type == Action::Type::Escrow || record.state.isExecuted()) {
            outcome.ec = e;
            outcome.failedOnBoard = record.type != Action::Type::Escrow;
        } else {
            outcome.ec = Common::ActionAborted;
        }
        return outcome;
    }
    if (record.type == Action::Type::Input) {
        outcome.ec = record.payload.empty() ? Common::ActionCanceled : Common::Success;
        return outcome;
    }
    outcome.ec = movedNothing(record) ? Common::ActionAborted : Common::Success;
    return outcome;
}

// Books the coin of a finished input action. A report that names no coin this
// machine knows is kept in the action record only: nothing is booked and
// nothing announced. Runs inside bookAction's register operation; the coin
// is announced once that has ended.
Common::ErrorCode Engine::bookInputCoin(const std::string& prefix, const Action& report, bool toCarousel,
                                       std::optional<InputCoin>& coin)
{
    const std::vector<uint8_t>& payload = report.payload;
    if (payload.empty()) {
        return Common::ActionCanceled;
    }
    if (payload.size() < 3) {
        log(Log::Error, "%s: Ignoring coin input indication with a short payload (size=%zu)", prefix.c_str(),
            payload.size());
        return Common::TransmissionResponseMalformed;
    }
    const uint8_t channel = payload[0];
    const auto peripheral = static_cast<CoinBoard::Peripheral::Type>(payload[1]);
    const CoinBoard::Peripheral::Position position = payload[2];
    const auto& values = hardwareConfiguration.getChannelValues();

    if (peripheral == CoinBoard::Peripheral::Type::carousel) {
        const auto& carousels = hardwareConfiguration.getCarousels();
        const auto carousel = carousels.find(position);
        if (carousel == carousels.end()) {
            log(Log::Error, "%s: Ignoring coin input indication referencing unknown carousel (position=%zu)",
                prefix.c_str(), static_cast<size_t>(position));
            return unplacedCoin();
        }
        const auto value = values.find(carousel->second.channel);
        if (value == values.end()) {
            log(Log::Error, "%s: Ignoring coin input indication referencing channel without value (channel=%zu)",
                prefix.c_str(), static_cast<size_t>(carousel->second.channel));
            return unplacedCoin();
        }
        if (toCarousel) {
            coinRegister.userToCarousel(position);
        } else {
            coinRegister.userToVirtualEscrow(position);
        }
        const bool overflow = coinRegister.lastInputHadOverflow();
        log(Log::Info, "%s: received carousel (channel=%zu position=%zu value=%zu overflow=%s)", prefix.c_str(),
            static_cast<size_t>(carousel->second.channel), static_cast<size_t>(position),
            static_cast<size_t>(value->second), boolText(overflow));
        coin = overflow ? InputCoin {value->second, CoinBoard::Peripheral::Type::coinbox, 0}
                        : InputCoin {value->second, CoinBoard::Peripheral::Type::carousel, position};
        return Common::Success;
    }

    if (peripheral == CoinBoard::Peripheral::Type::escrow) {
        const auto value = values.find(channel);
        if (value == values.end()) {
            log(Log::Error, "%s: Ignoring coin input indication referencing channel without value (channel=%zu)",
                prefix.c_str(), static_cast<size_t>(channel));
            return unplacedCoin();
        }
        coinRegister.userToEscrow(channel);
        log(Log::Info, "%s: received escrow (channel=%zu, value=%zu)", prefix.c_str(), static_cast<size_t>(channel),
            static_cast<size_t>(value->second));
        coin = InputCoin {value->second, CoinBoard::Peripheral::Type::escrow, position};
        return Common::Success;
    }

    log(Log::Error, "%s: Ignoring coin input indication referencing wrong peripheral type (type=%s)", prefix.c_str(),
        CoinBoard::Peripheral::typeToStr(peripheral).c_str());
    return unplacedCoin();
}

// The board took a coin this machine has no place or value for: no movement
// of the register fits it, so the register's counts are no longer the
// machine's until someone counts them.
Common::ErrorCode Engine::unplacedCoin()
{
    raiseTamper(TamperCause::UnplacedCoin);
    return Common::TransmissionResponseMalformed;
}
