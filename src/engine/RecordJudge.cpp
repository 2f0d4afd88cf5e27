// What the board's records and answers mean for the books: one judgement per
// question, from what was read.

#include "engine/RecordJudge.h"

#include <stdexcept>

namespace RecordJudge {

namespace {

using Common::ErrorCode;
using T = TamperCause;

constexpr ErrorCode Ok = Common::Success;
constexpr ErrorCode Tampered = Common::TransactionTampered;

// What the board said, or the record it must be asked for first.
struct Look {
    Reading reading = Reading::Any;
    std::optional<Verdict> read;
};

Look need(Verdict read)
{
    return Look {Reading::Any, read};
}

Look is(Reading reading)
{
    return Look {reading, std::nullopt};
}

Reading failedRead(ErrorCode ec)
{
    return Common::isTransmissionFailure(ec) ? Reading::Unread : Reading::Refused;
}

// A take-over's read where the register's files may lack what the board
// did (the transaction's record, or an action beyond the register's): a
// board that refuses it leaves nothing to wait for. The record of an action
// the register holds is asked for again later.
Reading failedMissingRead(const Situation& s, ErrorCode ec)
{
    const Reading reading = failedRead(ec);
    const bool missing = s.index == 0 || s.index > s.registerActions;
    return reading == Reading::Refused && s.recoverable && missing ? Reading::RecordsRefused : reading;
}

Reading transactionEnd(const TransactionState& state, bool errorExcused)
{
    return state.hasError() && !errorExcused ? Reading::FinishedInError : Reading::Finished;
}

// A board whose own record of the transaction is gone refuses its id as an
// invalid argument and names another as its current transaction, or none.
std::optional<Look> forgotten(const Situation& s)
{
    if (s.transaction->ec != Common::InvalidArgument) {
        return std::nullopt;
    }
    if (!s.chain) {
        return need(Verdict::ReadChain);
    }
    if (s.chain->ec == Ok && s.chain->id != s.id) {
        return is(Reading::Forgotten);
    }
    return std::nullopt;
}

// An action's record: read or not, and finished or not.
Look actionRecord(const Situation& s)
{
    if (!s.action) {
        return need(Verdict::ReadAction);
    }
    if (s.action->ec != Ok) {
        return is(failedRead(s.action->ec));
    }
    return is(s.action->action.state.isFinished() ? Reading::Finished : Reading::Open);
}

Look lostStart(const Situation& s)
{
    if (!s.chain) {
        return need(Verdict::ReadChain);
    }
    if (s.chain->ec != Ok) {
        return is(Reading::ChainUnread);
    }
    if (s.id == 0 || s.id == s.registerId) {
        if (s.stopping) {
            return is(Reading::EngineStopping);
        }
        return is(s.sentAgain ? Reading::NothingOpenedAgain : Reading::NothingOpened);
    }
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    const TransactionRecord& t = *s.transaction;
    if (t.ec != Ok) {
        return is(failedRead(t.ec));
    }
    if (t.state.isActive() && t.actions == 0) {
        return is(Reading::Open);
    }
    return is(t.state.isFinished() ? Reading::Finished : Reading::OpenUsed);
}

Look lostAction(const Situation& s)
{
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    if (s.transaction->ec != Ok) {
        return is(s.stopping ? Reading::EngineStopping : failedRead(s.transaction->ec));
    }
    return is(s.transaction->actions >= s.index ? Reading::Taken : Reading::NotTaken);
}

Look actionAnswered(const Situation& s)
{
    if (s.answeredIndex == s.index) {
        return is(Reading::Taken);
    }
    return is(s.answeredIndex > s.index ? Reading::AfterOthers : Reading::Misnumbered);
}

// A report under another index, or of another type than the register's
// record (where the asker names one), is not this action's end.
Look actionReported(const Situation& s)
{
    if (!s.action) {
        return need(Verdict::ReadAction);
    }
    if (s.answeredIndex != s.index) {
        return is(Reading::Misnumbered);
    }
    if (s.registerType && s.action->action.type != *s.registerType) {
        return is(Reading::Mismatched);
    }
    return is(Reading::Finished);
}

Look actionUnreported(const Situation& s)
{
    if (s.stopping) {
        return is(Reading::EngineStopping);
    }
    return actionRecord(s);
}

Look openOrFinished(const Situation& s)
{
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    if (s.transaction->ec != Ok) {
        return is(failedRead(s.transaction->ec));
    }
    return is(s.transaction->state.isFinished() ? Reading::Finished : Reading::Open);
}

// A board that no longer knows the transaction cannot stop it.
Look refusedStop(const Situation& s)
{
    if (s.exchange == Common::InvalidArgument) {
        if (!s.transaction) {
            return need(Verdict::ReadTransaction);
        }
        if (const auto gone = forgotten(s)) {
            return *gone;
        }
    }
    return is(Reading::Refused);
}

Look stopEnd(const Situation& s)
{
    if (s.report && *s.report == Ok) {
        return is(transactionEnd(s.reportState, s.errorExcused));
    }
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    if (const auto gone = forgotten(s)) {
        return *gone;
    }
    const TransactionRecord& t = *s.transaction;
    if (t.ec != Ok) {
        return is(s.report && !Common::isTransmissionFailure(t.ec) ? Reading::StatusRefused : failedRead(t.ec));
    }
    if (!t.state.isFinished()) {
        return is(Reading::Open);
    }
    return is(transactionEnd(t.state, s.errorExcused));
}

Look takeOver(const Situation& s)
{
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    const TransactionRecord& t = *s.transaction;
    if (t.ec != Ok) {
        if (s.registerId == s.id) {
            if (const auto gone = forgotten(s)) {
                return *gone;
            }
        }
        return is(failedMissingRead(s, t.ec));
    }
    if (s.registerId != s.id) {
        if (s.registerOpen) {
            return is(Reading::Busy);
        }
        if (t.state.isFinished()) {
            // Chained on the board: the local chain must hold it too, unless
            // it does already.
            if (!s.chain) {
                return need(Verdict::ReadChain);
            }
            if (s.chain->ec != Ok) {
                return is(Reading::ChainUnread);
            }
            if (s.chain->head == s.localHead) {
                return is(Reading::AlreadyChained);
            }
        }
        return is(Reading::Unknown);
    }
    if (!s.registerOpen) {
        return is(Reading::RegisterClosed);
    }
    return is(t.state.isFinished() ? Reading::Finished : Reading::Open);
}

// Only an input has no arguments that the board does not report: any other
// action the register never recorded cannot be chained as the board chained
// it, nor booked.
Look takeOverAction(const Situation& s)
{
    if (s.index <= s.registerActions && s.registerForeign) {
        return is(Reading::Foreign);
    }
    if (s.index <= s.registerActions && s.registerBooked) {
        return is(Reading::Booked);
    }
    // Beyond the register's actions of a transaction the board finished,
    // where the register's files may have lost them: only the board's chain
    // can tell what the host attached to them.
    if (s.recoverable && s.index > s.registerActions && s.transaction && s.transaction->ec == Ok
        && s.transaction->state.isFinished()) {
        return is(Reading::Missing);
    }
    const Look record = actionRecord(s);
    if (record.read) {
        return record;
    }
    if (record.reading == Reading::Refused) {
        return is(failedMissingRead(s, s.action->ec));
    }
    if (record.reading != Reading::Open && record.reading != Reading::Finished) {
        return record;
    }
    const Action& read = s.action->action;
    if (s.index > s.registerActions) {
        if (s.recoverable) {
            return is(Reading::Unsaved);
        }
        if (read.type != Action::Type::Input) {
            return is(Reading::Foreign);
        }
        return is(read.state.isFinished() ? Reading::ForeignInputFinished : Reading::ForeignInput);
    }
    if (s.registerType != read.type) {
        return is(Reading::Mismatched);
    }
    return record;
}

Look takeOverCount(const Situation& s)
{
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    if (s.registerActions <= s.transaction->actions) {
        return is(Reading::InStep);
    }
    return is(s.registerBooked ? Reading::Surplus : Reading::Untaken);
}

Look takeOverEnd(const Situation& s)
{
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    if (!s.transaction->state.isFinished()) {
        return is(Reading::Open);
    }
    return is(transactionEnd(s.transaction->state, s.errorExcused));
}

Look headAgainstRecord(const Situation& s)
{
    if (!s.chain) {
        return need(Verdict::ReadChain);
    }
    if (s.chain->ec != Ok) {
        return is(Reading::ChainUnread);
    }
    return is(s.expectedHead && *s.expectedHead == s.chain->head ? Reading::HeadMatches : Reading::HeadDiffers);
}

// The register's files lack actions of a transaction the board finished
// (the disk refused them, or the whole transaction): the board's records
// are booked only when the transaction's chain record, the arguments the
// engine found included, on the local head is the board's head.
Look takeOverMissing(const Situation& s)
{
    if (s.action && s.action->ec != Ok) {
        return is(failedMissingRead(s, s.action->ec));
    }
    return headAgainstRecord(s);
}

Look chain(const Situation& s)
{
    if (s.registerId != s.id || !s.registerOpen) {
        return is(Reading::RegisterClosed);
    }
    return headAgainstRecord(s);
}

// The host may have gone down between the register's end of a transaction
// and HEAD: the board's head is then the transaction's record on the local
// head.
Look catchUp(const Situation& s)
{
    if (s.id == 0) {
        return is(Reading::NothingOpened);
    }
    if (!s.chain) {
        return need(Verdict::ReadChain);
    }
    if (s.chain->ec != Ok) {
        return is(Reading::ChainUnread);
    }
    if (s.chain->head == s.localHead) {
        return is(Reading::AlreadyChained);
    }
    if (s.registerId != s.id || s.registerOpen) {
        return is(Reading::Busy);
    }
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    if (s.transaction->ec != Ok) {
        return is(failedRead(s.transaction->ec));
    }
    if (!s.transaction->state.isFinished()) {
        return is(Reading::Open);
    }
    return headAgainstRecord(s);
}

// A sale the board has finished is no longer open: only its chain record is
// missing.
Look safeStopOpen(const Situation& s)
{
    if (!s.boardRead) {
        return is(Reading::BoardUnread);
    }
    if (s.linkActive) {
        if (!s.transaction) {
            return need(Verdict::ReadTransaction);
        }
        if (s.transaction->ec == Ok && s.transaction->state.isFinished()) {
            return is(Reading::Finished);
        }
    }
    return is(s.sale ? Reading::SaleOpen : Reading::Open);
}

Look safeStopBoard(const Situation& s)
{
    if (!s.boardRead) {
        return is(Reading::BoardUnread);
    }
    if (!s.chain) {
        return need(Verdict::ReadChain);
    }
    if (s.chain->ec != Ok) {
        return is(Reading::ChainUnread);
    }
    if (s.id == 0) {
        return is(Reading::NothingOpened);
    }
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    const TransactionRecord& t = *s.transaction;
    if (t.ec != Ok) {
        return is(failedRead(t.ec));
    }
    if (!t.state.isActive()) {
        return is(Reading::Idle);
    }
    return is(t.actions > 0 && s.id != s.registerId ? Reading::Foreign : Reading::Open);
}

// A board replaced, or restarted without its records, no longer knows the
// transaction a paused sale waits in; any other answer leaves the sale be.
Look parkedHeld(const Situation& s)
{
    if (!s.transaction) {
        return need(Verdict::ReadTransaction);
    }
    if (const auto gone = forgotten(s)) {
        return *gone;
    }
    if (s.transaction->ec != Ok) {
        return is(failedRead(s.transaction->ec));
    }
    return is(s.transaction->state.isFinished() ? Reading::Finished : Reading::Open);
}

Look look(const Situation& s)
{
    switch (s.question) {
    case Question::LostStart:
        return lostStart(s);
    case Question::ActionAnswered:
        return actionAnswered(s);
    case Question::LostAction:
        return lostAction(s);
    case Question::ActionReported:
        return actionReported(s);
    case Question::ActionUnreported:
        return actionUnreported(s);
    case Question::LostCancel:
    case Question::CancelUnreported:
        return actionRecord(s);
    case Question::LostStop:
        return openOrFinished(s);
    case Question::RefusedStop:
        return refusedStop(s);
    case Question::StopEnd:
        return stopEnd(s);
    case Question::TakeOver:
        return takeOver(s);
    case Question::TakeOverRecord:
        return openOrFinished(s);
    case Question::TakeOverAction:
        return takeOverAction(s);
    case Question::TakeOverCount:
        return takeOverCount(s);
    case Question::TakeOverMissing:
        return takeOverMissing(s);
    case Question::TakeOverEnd:
        return takeOverEnd(s);
    case Question::Chain:
        return chain(s);
    case Question::CatchUp:
        return catchUp(s);
    case Question::SafeStopOpen:
        return safeStopOpen(s);
    case Question::SafeStopBoard:
        return safeStopBoard(s);
    case Question::ParkedHeld:
        return parkedHeld(s);
    }
    throw std::logic_error("record question without its look");
}

ErrorCode readCode(const Situation& s, Reading reading)
{
    if (reading == Reading::ChainUnread) {
        return s.chain->ec;
    }
    switch (s.question) {
    case Question::ActionReported:
    case Question::ActionUnreported:
    case Question::LostCancel:
    case Question::CancelUnreported:
    case Question::TakeOverAction:
    case Question::TakeOverMissing:
        return s.action->ec;
    default:
        return s.transaction->ec;
    }
}

using Q = Question;
using R = Reading;
using V = Verdict;
using A = AnswerFrom;

const std::vector<Rule> Rules = {
    // A start whose answers were lost: a transaction the board opened for it
    // is the start's; one it finished already, or cannot show, is taken over
    // and the start still fails. A start the board never took (a board that
    // restarted as it came, and could not read it) goes out once more; once
    // only, so a board that keeps losing it ends the flow with the line's
    // code. Nothing opened, nothing can be opened twice.
    {Q::LostStart, R::ChainUnread, V::Fail, {}, A::Exchange, Ok, true},
    {Q::LostStart, R::NothingOpened, V::SendAgain, {}, A::Exchange, Ok, false},
    {Q::LostStart, R::NothingOpenedAgain, V::Fail, {}, A::Exchange, Ok, false},
    {Q::LostStart, R::EngineStopping, V::Fail, {}, A::Exchange, Ok, false},
    {Q::LostStart, R::Open, V::Adopt, {}, A::Fixed, Ok, false},
    {Q::LostStart, R::Any, V::TakeOver, {}, A::Exchange, Ok, false},

    // An action's command the board answered under another index than the
    // register's: the register's record no longer follows the board's.
    {Q::ActionAnswered, R::Taken, V::Proceed, {}, A::Fixed, Ok, false},
    // Another sender's actions stand before it on the board: the register
    // keeps records of them (booking nothing) so that this side's action,
    // and the flow's after it, are booked under the board's numbers.
    {Q::ActionAnswered, R::AfterOthers, V::MakeRoom, {}, A::Fixed, Ok, false},
    {Q::ActionAnswered, R::Any, V::Fail, {T::ActionIndexMismatch}, A::Fixed, Tampered, false},
    // A report that is not of the action waited for is not booked.
    {Q::ActionReported, R::Finished, V::Book, {}, A::Fixed, Ok, false},
    {Q::ActionReported, R::Any, V::Fail, {}, A::Fixed, Tampered, false},

    // An action's command whose answers were lost: the board's count of
    // actions says whether it took it. Unknown is as a report that cannot
    // be read, unless the engine stops.
    {Q::LostAction, R::Taken, V::Proceed, {}, A::Fixed, Ok, false},
    {Q::LostAction, R::NotTaken, V::TakeBack, {}, A::Exchange, Ok, false},
    {Q::LostAction, R::EngineStopping, V::Fail, {}, A::Exchange, Ok, true},
    {Q::LostAction, R::Any, V::Fail, {T::ActionStatusUnread}, A::Fixed, Tampered, true},

    // An action whose report did not come: its record tells. Nothing is
    // booked on a guess, nor lost: the take-over books it once the board
    // can be read.
    {Q::ActionUnreported, R::Finished, V::Book, {}, A::Fixed, Ok, false},
    {Q::ActionUnreported, R::Open, V::Proceed, {}, A::Fixed, Ok, false},
    {Q::ActionUnreported, R::EngineStopping, V::Fail, {}, A::Fixed, Common::TransmissionTimeout, false},
    {Q::ActionUnreported, R::Any, V::Fail, {T::ActionStatusUnread}, A::Fixed, Tampered, true},

    // A cancel whose answers were lost reached the board when the action
    // has finished; one that did not goes out again.
    {Q::LostCancel, R::Finished, V::Book, {}, A::Fixed, Ok, false},
    {Q::LostCancel, R::Open, V::SendAgain, {}, A::Exchange, Ok, false},
    {Q::LostCancel, R::Any, V::Fail, {}, A::Exchange, Ok, false},
    {Q::CancelUnreported, R::Finished, V::Book, {}, A::Fixed, Ok, false},
    {Q::CancelUnreported, R::Any, V::Fail, {}, A::Fixed, Common::TransmissionTimeout, false},

    // A stop whose answers were lost may have stopped the transaction all
    // the same; the wait for its end tells when the record does not.
    {Q::LostStop, R::Open, V::SendAgain, {}, A::Exchange, Ok, false},
    {Q::LostStop, R::Any, V::Proceed, {}, A::Fixed, Ok, false},
    // A stop the board refused: the cancel and a second stop, and the flag,
    // unless the board no longer knows the transaction (the take-over
    // closes it).
    {Q::RefusedStop, R::Forgotten, V::Fail, {}, A::Exchange, Ok, false},
    {Q::RefusedStop, R::Any, V::CancelAndStopAgain, {T::StopRefused}, A::Exchange, Ok, false},

    // The stop's end, from its report or the board's record. A board that
    // refused the stop said why the transaction is still open: its answer,
    // not the wait that followed it.
    {Q::StopEnd, R::Forgotten, V::CloseForgotten, {T::TransactionStatusUnread}, A::Fixed, Tampered, false},
    {Q::StopEnd, R::StatusRefused, V::Fail, {T::TransactionStatusUnread, T::StopCompletionError}, A::Fixed, Tampered,
     false},
    {Q::StopEnd, R::Finished, V::Chain, {}, A::Fixed, Ok, false},
    {Q::StopEnd, R::FinishedInError, V::Chain, {T::FinalStateError}, A::Fixed, Ok, false},
    {Q::StopEnd, R::Any, V::Fail, {}, A::ExchangeElseFixed, Common::TransmissionTimeout, true},

    // The take-over of a transaction, before its actions.
    {Q::TakeOver, R::Forgotten, V::CloseForgotten, {T::TransactionStatusUnread}, A::Fixed, Tampered, false},
    {Q::TakeOver, R::Unread, V::Fail, {}, A::Read, Ok, true},
    {Q::TakeOver, R::Refused, V::Fail, {}, A::Read, Ok, true},
    // Where the register's files may lack what the board did, a board that
    // refuses the transaction's record leaves it unproven: judged once.
    {Q::TakeOver, R::RecordsRefused, V::Fail, {T::BoardRecordsUnproven}, A::Fixed, Tampered, false},
    {Q::TakeOver, R::Busy, V::Fail, {}, A::Fixed, Common::TransactionInProgress, false},
    {Q::TakeOver, R::ChainUnread, V::Fail, {}, A::Read, Ok, false},
    {Q::TakeOver, R::AlreadyChained, V::Skip, {}, A::Fixed, Ok, false},
    {Q::TakeOver, R::Unknown, V::Adopt, {}, A::Fixed, Ok, false},
    {Q::TakeOver, R::RegisterClosed, V::ChainBehind, {}, A::Fixed, Ok, false},
    {Q::TakeOver, R::Any, V::Proceed, {}, A::Fixed, Ok, false},

    // One action of the board's record. Every action of this side goes into
    // the register before its command; an input the register lacks in a
    // transaction the board holds open was not this side's.
    {Q::TakeOverRecord, R::Unread, V::Fail, {}, A::Read, Ok, true},
    {Q::TakeOverRecord, R::Refused, V::Fail, {}, A::Read, Ok, true},
    {Q::TakeOverRecord, R::Any, V::Proceed, {}, A::Fixed, Ok, false},
    {Q::TakeOverAction, R::Booked, V::Skip, {}, A::Fixed, Ok, false},
    {Q::TakeOverAction, R::Finished, V::Book, {}, A::Fixed, Ok, false},
    {Q::TakeOverAction, R::Open, V::Skip, {}, A::Fixed, Ok, false},
    {Q::TakeOverAction, R::ForeignInput, V::AddInput, {T::RecordMismatch}, A::Fixed, Ok, false},
    {Q::TakeOverAction, R::ForeignInputFinished, V::AddInputAndBook, {T::RecordMismatch}, A::Fixed, Ok, false},
    // Actions the register's files may have lost (the disk refused them
    // before a power cut or a stop) in a transaction the board finished: its
    // chain proves what they moved. One that is no input, in a transaction
    // the board still holds open: its stop comes first. Anywhere else the
    // register's memory holds every action this side sent: one it lacks is
    // another sender's, and nothing of it is booked as this side's.
    {Q::TakeOverAction, R::Missing, V::ProveMissing, {}, A::Fixed, Ok, false},
    {Q::TakeOverAction, R::Unsaved, V::LeaveToStop, {}, A::Fixed, Ok, false},
    {Q::TakeOverAction, R::Foreign, V::Fail, {T::RecordMismatch}, A::Fixed, Tampered, false},
    // A board that refuses the record of one the files may lack leaves it
    // unproven: judged once, left to register/set.
    {Q::TakeOverAction, R::RecordsRefused, V::Fail, {T::BoardRecordsUnproven}, A::Fixed, Tampered, false},
    {Q::TakeOverAction, R::Mismatched, V::Fail, {T::RecordMismatch}, A::Fixed, Tampered, false},
    {Q::TakeOverAction, R::Any, V::Fail, {}, A::Read, Ok, true},
    // The board's records of what the register lacks are the truth for
    // money once its chain proves them: the record they make with the
    // arguments found, on the local head, is the board's head. What they
    // cannot prove (the chain does not follow the local head, more than one
    // transaction is missing, the board refuses the records) is left as the
    // register holds it, for register/set.
    {Q::TakeOverMissing, R::HeadMatches, V::Book, {}, A::Fixed, Ok, false},
    {Q::TakeOverMissing, R::Unread, V::Fail, {}, A::Read, Ok, true},
    {Q::TakeOverMissing, R::ChainUnread, V::Fail, {}, A::Read, Ok, true},
    {Q::TakeOverMissing, R::Any, V::Fail, {T::BoardRecordsUnproven}, A::Fixed, Tampered, false},
    // Records that went into the register ahead of commands the board never
    // took are taken back; a booked one the board lacks contradicts it.
    {Q::TakeOverCount, R::Untaken, V::TakeBack, {}, A::Fixed, Ok, false},
    {Q::TakeOverCount, R::Surplus, V::Fail, {T::RecordMismatch}, A::Fixed, Tampered, false},
    {Q::TakeOverCount, R::Any, V::Skip, {}, A::Fixed, Ok, false},
    {Q::TakeOverEnd, R::Finished, V::Chain, {}, A::Fixed, Ok, false},
    {Q::TakeOverEnd, R::FinishedInError, V::Chain, {T::FinalStateError}, A::Fixed, Ok, false},
    {Q::TakeOverEnd, R::Any, V::Proceed, {}, A::Fixed, Ok, false},

    // The chain takes the record only when the board's head is its digest on
    // the local head: the board chained exactly this.
    {Q::Chain, R::RegisterClosed, V::Skip, {}, A::Fixed, Ok, false},
    {Q::Chain, R::ChainUnread, V::Fail, {T::BoardHeadUnread}, A::Read, Ok, true},
    {Q::Chain, R::HeadDiffers, V::ResetChain, {T::HeadMismatchAfterStop}, A::Fixed, Common::BlockchainNotMatch,
     false},
    {Q::Chain, R::HeadMatches, V::Chain, {}, A::Fixed, Ok, false},
    {Q::CatchUp, R::HeadMatches, V::Chain, {}, A::Fixed, Ok, false},
    {Q::CatchUp, R::Any, V::Skip, {}, A::Fixed, Ok, false},

    // The safe stop: a sale open is the part of the machine a customer waits
    // on, as a transaction the board holds with actions the register never
    // heard of is.
    {Q::SafeStopOpen, R::BoardUnread, V::Skip, {}, A::Fixed, Ok, false},
    {Q::SafeStopOpen, R::Finished, V::TakeOver, {}, A::Fixed, Ok, false},
    {Q::SafeStopOpen, R::SaleOpen, V::CancelThenTakeOver, {T::SaleOpenAtSafeStop}, A::Fixed, Ok, false},
    {Q::SafeStopOpen, R::Any, V::CancelThenTakeOver, {}, A::Fixed, Ok, false},
    {Q::SafeStopBoard, R::BoardUnread, V::Skip, {}, A::Fixed, Ok, false},
    {Q::SafeStopBoard, R::Foreign, V::TakeOver, {T::BoardTransactionOpenAtSafeStop}, A::Fixed, Ok, false},
    {Q::SafeStopBoard, R::Open, V::TakeOver, {}, A::Fixed, Ok, false},
    {Q::SafeStopBoard, R::Any, V::Skip, {}, A::Fixed, Ok, false},

    // A parked operation's transaction after the board was away: one the
    // board no longer knows is closed through the take-over, which raises
    // the flag; an unread one is looked at again.
    {Q::ParkedHeld, R::Forgotten, V::TakeOver, {}, A::Fixed, Ok, false},
    {Q::ParkedHeld, R::Unread, V::Fail, {}, A::Read, Ok, true},
    {Q::ParkedHeld, R::Any, V::Skip, {}, A::Fixed, Ok, false},
};

} // namespace

const std::vector<Rule>& rules()
{
    return Rules;
}

Judgement judge(const Situation& situation)
{
    const Look seen = look(situation);
    Judgement judgement;
    if (seen.read) {
        judgement.verdict = *seen.read;
        return judgement;
    }
    judgement.reading = seen.reading;
    for (const Rule& rule : Rules) {
        if (rule.question != situation.question || (rule.reading != seen.reading && rule.reading != Reading::Any)) {
            continue;
        }
        judgement.verdict = rule.verdict;
        judgement.tamper = rule.tamper;
        judgement.checkLater = rule.checkLater;
        switch (rule.from) {
        case AnswerFrom::Fixed:
            judgement.answer = rule.code;
            break;
        case AnswerFrom::Exchange:
            judgement.answer = situation.exchange;
            break;
        case AnswerFrom::ExchangeElseFixed:
            judgement.answer = situation.exchange != Ok ? situation.exchange : rule.code;
            break;
        case AnswerFrom::Read:
            judgement.answer = readCode(situation, seen.reading);
            break;
        }
        return judgement;
    }
    throw std::logic_error("record question without a row for its reading");
}

const char* toStr(Reading reading)
{
    switch (reading) {
    case Reading::Any: return "any";
    case Reading::ChainUnread: return "chain unread";
    case Reading::NothingOpened: return "nothing opened";
    case Reading::NothingOpenedAgain: return "nothing opened again";
    case Reading::Unread: return "unread";
    case Reading::Refused: return "refused";
    case Reading::Forgotten: return "forgotten";
    case Reading::StatusRefused: return "status refused";
    case Reading::EngineStopping: return "engine stopping";
    case Reading::BoardUnread: return "board not read yet";
    case Reading::Open: return "open";
    case Reading::OpenUsed: return "open with actions";
    case Reading::SaleOpen: return "sale open";
    case Reading::Idle: return "idle";
    case Reading::Finished: return "finished";
    case Reading::FinishedInError: return "finished in error";
    case Reading::Taken: return "taken";
    case Reading::NotTaken: return "not taken";
    case Reading::Busy: return "busy";
    case Reading::Unknown: return "unknown";
    case Reading::RegisterClosed: return "register closed";
    case Reading::AlreadyChained: return "already chained";
    case Reading::Booked: return "booked";
    case Reading::Foreign: return "foreign";
    case Reading::Unsaved: return "unsaved";
    case Reading::Missing: return "missing";
    case Reading::RecordsRefused: return "records refused";
    case Reading::ForeignInput: return "foreign input";
    case Reading::ForeignInputFinished: return "foreign input finished";
    case Reading::Mismatched: return "mismatched";
    case Reading::Misnumbered: return "misnumbered";
    case Reading::AfterOthers: return "after others";
    case Reading::Surplus: return "surplus";
    case Reading::Untaken: return "untaken";
    case Reading::InStep: return "in step";
    case Reading::HeadMatches: return "head matches";
    case Reading::HeadDiffers: return "head differs";
    }
    return "?";
}

const char* toStr(Verdict verdict)
{
    switch (verdict) {
    case Verdict::ReadTransaction: return "read transaction";
    case Verdict::ReadAction: return "read action";
    case Verdict::ReadChain: return "read chain";
    case Verdict::Fail: return "fail";
    case Verdict::Proceed: return "proceed";
    case Verdict::Skip: return "skip";
    case Verdict::SendAgain: return "send again";
    case Verdict::TakeBack: return "take back";
    case Verdict::Adopt: return "adopt";
    case Verdict::TakeOver: return "take over";
    case Verdict::CancelThenTakeOver: return "cancel then take over";
    case Verdict::Book: return "book";
    case Verdict::ProveMissing: return "prove missing";
    case Verdict::LeaveToStop: return "leave to stop";
    case Verdict::AddInput: return "add input";
    case Verdict::AddInputAndBook: return "add input and book";
    case Verdict::MakeRoom: return "make room";
    case Verdict::CloseForgotten: return "close forgotten";
    case Verdict::ChainBehind: return "chain behind";
    case Verdict::Chain: return "chain";
    case Verdict::ResetChain: return "reset chain";
    case Verdict::CancelAndStopAgain: return "cancel and stop again";
    }
    return "?";
}

} // namespace RecordJudge
