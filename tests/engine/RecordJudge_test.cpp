// The judge of the board's records, without a board: each row is what the
// board answered and what its records say at one question, and what the
// engine must make of it: what it does, the tamper causes it raises and the
// code it answers.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "engine/RecordJudge.h"

using namespace RecordJudge;

namespace {

using Ec = Common::ErrorCode;
using TxState = CoinBoard::Transaction::State;

// The transaction id the register holds in every row unless the row sets another; rows use Id + 1
// for a transaction the register did not open, and 0 where the board names no transaction.
constexpr uint64_t Id = 7;
// The code for an exchange or a read whose answers were lost; rows expect it to be answered back
// as it came, often with checkLater set.
constexpr Ec Lost = Common::TransmissionTimeout;
// The code the rows use for a board that refused an exchange or a read; where the register may
// lack records, a refused read leaves them unproven instead of being retried.
constexpr Ec Refusal = Common::General;
// The code the rows use for a board that does not know the transaction; with the chain read, it
// separates a forgotten transaction from one the board still names.
constexpr Ec Unknown = Common::InvalidArgument;

// Three board states the rows choose from: open, finished, and finished with the error bit set,
// which raises FinalStateError unless the error is excused.
const TxState OpenTx(TxState::Active);
const TxState DoneTx(TxState::Stop | TxState::Finished);
const TxState DoneInError(TxState::Stop | TxState::Finished | TxState::Error);

// A transaction record the board answered with Success, in the given state and counting the given
// number of actions; LostAction and TakeOverCount compare that count with the action's index and
// the register's count.
TransactionRecord tx(TxState state, size_t actions = 0)
{
    return TransactionRecord {Common::Success, 0, state, actions};
}

// A transaction record whose read failed with ec; state and action count are left empty, so only
// the code tells the judge apart, e.g. Lost asks to check later, Unknown points to a forgotten
// transaction.
TransactionRecord txFailed(Ec ec)
{
    return TransactionRecord {ec, 0, TxState(), 0};
}

// An action record holding only a type and a state: Finished when finished, else Init; the rows
// book a finished one and leave an Init one pending.
ActionRecord action(Action::Type type, bool finished)
{
    ActionRecord record;
    record.action.type = type;
    record.action.state = Action::State(finished ? Action::State::Finished : Action::State::Init);
    return record;
}

// An action record whose read failed with ec; its type and state are left as constructed, so the
// judge must go by ec alone.
ActionRecord actionFailed(Ec ec)
{
    ActionRecord record;
    record.ec = ec;
    return record;
}

// A chain record naming transaction id, with only the first head byte set; the rows tell heads
// apart by that byte, e.g. chain(Id, 5) and chain(Id, 6) differ, while chain(Id, 5) twice gives
// equal heads.
ChainRecord chain(uint64_t id, uint8_t head = 0)
{
    ChainRecord record;
    record.id = id;
    record.head[0] = head;
    return record;
}

// A chain record whose read failed with ec; the rows expect its code, e.g. Lost, to be answered
// back instead of any head being compared.
ChainRecord chainFailed(Ec ec)
{
    ChainRecord record;
    record.ec = ec;
    return record;
}

// The register's transaction Id open with one action.
Situation ask(Question question, std::function<void(Situation&)> arrange = {})
{
    // Fields the rows do not set keep Situation's own defaults; records left unset mean the board
    // was not asked yet, and the judge may ask for them with a Read verdict.
    Situation s;
    s.question = question;
    s.id = Id;
    s.registerId = Id;
    s.registerOpen = true;
    s.registerActions = 1;
    // The row's arrangement runs last, so it can override the defaults above, e.g. clear
    // registerOpen or move the id to Id + 1.
    if (arrange) {
        arrange(s);
    }
    return s;
}

// One expected judgement: name becomes the test's name; tamper lists causes in the order the judge
// must raise them; checkLater is false unless the row says otherwise.
struct Row {
    const char* name;
    Situation situation;
    Verdict verdict;
    std::vector<TamperCause> tamper;
    Ec answer;
    bool checkLater = false;
};

// GoogleTest calls this to print a parameter, so a failing row shows only its name instead of the
// raw bytes of the struct.
void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class Judged : public ::testing::TestWithParam<Row> {};

TEST_P(Judged, AsTheBoardSaid)
{
    // Each row is judged on its own; the judge is given the whole situation and nothing else, so
    // the rows need no board.
    const Row& row = GetParam();
    const Judgement judgement = judge(row.situation);
    // Verdicts are compared through their names so a mismatch reads plainly, and the judge's
    // reading is printed alongside to show which way it took.
    EXPECT_EQ(toStr(judgement.verdict), std::string(toStr(row.verdict))) << "reading " << toStr(judgement.reading);
    // Compared as a whole vector: the same causes in another order, or one cause too many, fail
    // the row.
    EXPECT_EQ(judgement.tamper, row.tamper);
    // Codes are compared as strings through ec2str, so a failure names both codes.
    EXPECT_EQ(Common::ec2str(judgement.answer), Common::ec2str(row.answer));
    EXPECT_EQ(judgement.checkLater, row.checkLater);
}

// Each row fixes one question and one board answer; rows under a heading differ from their
// neighbours in one or two fields, so the neighbour shows which field turns the verdict.
const std::vector<Row> Rows = {
    // A start whose answers were lost.
    {"LostStartAsksTheChainFirst", ask(Question::LostStart), Verdict::ReadChain, {}, Common::Success},
    {"LostStartChainUnread", ask(Question::LostStart, [](Situation& s) {
         // Both the exchange and the chain read were lost: the engine has nothing to judge the
         // board by, so it fails with Lost and asks to check later.
         s.exchange = Lost;
         s.chain = chainFailed(Lost);
     }), Verdict::Fail, {}, Lost, true},
    // A start the board never took goes out once more, and once only; not
    // while the engine stops.
    {"LostStartNothingOpenedSendsAgain", ask(Question::LostStart, [](Situation& s) {
         // The chain still names the register's own Id, so the board opened nothing; the start
         // goes out again and the exchange's own code is answered, whatever that code was.
         s.exchange = Common::TransmissionAuthenticationFailed;
         s.chain = chain(Id);
     }), Verdict::SendAgain, {}, Common::TransmissionAuthenticationFailed},
    {"LostStartNoTransactionOnTheBoardSendsAgain", ask(Question::LostStart, [](Situation& s) {
         // The board names no transaction at all, id and chain both 0: as above, nothing was
         // opened and the start is sent again.
         s.id = 0;
         s.exchange = Lost;
         s.chain = chain(0);
     }), Verdict::SendAgain, {}, Lost},
    {"LostStartNothingOpenedAgain", ask(Question::LostStart, [](Situation& s) {
         // Same board as the row before last, but the start has already gone out once more: it
         // fails with Lost instead of a third send.
         s.exchange = Lost;
         s.sentAgain = true;
         s.chain = chain(Id);
     }), Verdict::Fail, {}, Lost},
    {"LostStartNothingOpenedWhileStopping", ask(Question::LostStart, [](Situation& s) {
         // Nothing opened, but the engine is stopping: no new start is sent, and the lost
         // exchange's code is answered.
         s.exchange = Lost;
         s.stopping = true;
         s.chain = chain(Id);
     }), Verdict::Fail, {}, Lost},
    {"LostStartSentAgainAdoptsWhatTheBoardOpened", ask(Question::LostStart, [](Situation& s) {
         // The board opened Id + 1 and its record is open with no actions: the engine adopts it
         // and answers Success, as if the start had been answered.
         s.id = Id + 1;
         s.exchange = Lost;
         s.sentAgain = true;
         s.chain = chain(Id + 1);
         s.transaction = tx(OpenTx);
     }), Verdict::Adopt, {}, Common::Success},
    {"LostStartReadsWhatTheBoardOpened", ask(Question::LostStart, [](Situation& s) {
         // The chain names a new transaction but its record has not been read: the judge asks for
         // it before deciding anything, answering Success for now.
         s.id = Id + 1;
         s.chain = chain(Id + 1);
     }), Verdict::ReadTransaction, {}, Common::Success},
    {"LostStartAdoptsAnEmptyTransaction", ask(Question::LostStart, [](Situation& s) {
         // Not sent again, yet the same adoption as above: an open transaction with no actions is
         // taken as the engine's own start.
         s.id = Id + 1;
         s.exchange = Lost;
         s.chain = chain(Id + 1);
         s.transaction = tx(OpenTx);
     }), Verdict::Adopt, {}, Common::Success},
    {"LostStartTakesOverOneWithActions", ask(Question::LostStart, [](Situation& s) {
         // The new transaction already holds 2 actions, so it cannot be the engine's fresh start:
         // it is taken over and the lost code answered.
         s.id = Id + 1;
         s.exchange = Lost;
         s.chain = chain(Id + 1);
         s.transaction = tx(OpenTx, 2);
     }), Verdict::TakeOver, {}, Lost},
    {"LostStartTakesOverAFinishedOne", ask(Question::LostStart, [](Situation& s) {
         // A finished transaction, and below one whose record could not be read, are also taken
         // over rather than adopted.
         s.id = Id + 1;
         s.exchange = Lost;
         s.chain = chain(Id + 1);
         s.transaction = tx(DoneTx);
     }), Verdict::TakeOver, {}, Lost},
    {"LostStartTakesOverAnUnreadOne", ask(Question::LostStart, [](Situation& s) {
         s.id = Id + 1;
         s.exchange = Lost;
         s.chain = chain(Id + 1);
         s.transaction = txFailed(Lost);
     }), Verdict::TakeOver, {}, Lost},

    // An action's command answered, and its report.
    {"ActionAnsweredUnderItsIndex", ask(Question::ActionAnswered, [](Situation& s) {
         // The board answered under the index the engine sent: nothing to flag.
         s.index = 2;
         s.answeredIndex = 2;
     }), Verdict::Proceed, {}, Common::Success},
    {"ActionAnsweredUnderAnEarlierIndex", ask(Question::ActionAnswered, [](Situation& s) {
         // Sent as action 3 but answered as 2: an index below the one sent raises
         // ActionIndexMismatch and answers TransactionTampered.
         s.index = 3;
         s.answeredIndex = 2;
     }), Verdict::Fail, {TamperCause::ActionIndexMismatch}, Common::TransactionTampered},
    // Numbered after another sender's actions: the register makes room for
    // them, the engine raises the flag once it has.
    {"ActionAnsweredAfterAnotherSendersActions", ask(Question::ActionAnswered, [](Situation& s) {
         // Answered as 3 for an action sent as 2: no cause raised yet and Success answered.
         s.index = 2;
         s.answeredIndex = 3;
     }), Verdict::MakeRoom, {}, Common::Success},
    // A record the register keeps of another sender's action is never booked.
    {"TakeOverOfARecordOfAnotherSendersAction", ask(Question::TakeOverAction, [](Situation& s) {
         // The register's action at index 1 is marked as another sender's: even with the board
         // finished, the take-over fails with RecordMismatch instead of booking it.
         s.index = 1;
         s.registerType = Action::Type::Carousel;
         s.registerForeign = true;
         s.transaction = tx(DoneTx, 2);
     }), Verdict::Fail, {TamperCause::RecordMismatch}, Common::TransactionTampered},
    {"ActionReported", ask(Question::ActionReported, [](Situation& s) {
         // Report under the sent index, with the type the register holds and a finished state: the
         // action is booked.
         s.index = 1;
         s.answeredIndex = 1;
         s.registerType = Action::Type::Hopper;
         s.action = action(Action::Type::Hopper, true);
     }), Verdict::Book, {}, Common::Success},
    {"ActionReportedUnderAnotherIndex", ask(Question::ActionReported, [](Situation& s) {
         // A report under another index answers TransactionTampered yet raises no cause in this
         // question.
         s.index = 1;
         s.answeredIndex = 2;
         s.action = action(Action::Type::Hopper, true);
     }), Verdict::Fail, {}, Common::TransactionTampered},
    {"ActionReportedOfAnotherType", ask(Question::ActionReported, [](Situation& s) {
         // Register says Carousel, board reports Hopper: the same tampered answer with no cause
         // raised.
         s.index = 1;
         s.answeredIndex = 1;
         s.registerType = Action::Type::Carousel;
         s.action = action(Action::Type::Hopper, true);
     }), Verdict::Fail, {}, Common::TransactionTampered},

    // An action's command whose answers were lost.
    {"LostActionTaken", ask(Question::LostAction, [](Situation& s) {
         // The board counts 2 actions and the lost command was action 2, so the board took it: the
         // engine proceeds.
         s.index = 2;
         s.exchange = Lost;
         s.transaction = tx(OpenTx, 2);
     }), Verdict::Proceed, {}, Common::Success},
    {"LostActionNotTaken", ask(Question::LostAction, [](Situation& s) {
         // The board still counts 1 action: the command never arrived, so the register takes it
         // back and answers Lost.
         s.index = 2;
         s.exchange = Lost;
         s.transaction = tx(OpenTx, 1);
     }), Verdict::TakeBack, {}, Lost},
    {"LostActionUnread", ask(Question::LostAction, [](Situation& s) {
         // The transaction record could not be read, so whether the command was taken is unknown:
         // ActionStatusUnread is raised and the case is checked later.
         s.index = 2;
         s.exchange = Lost;
         s.transaction = txFailed(Lost);
     }), Verdict::Fail, {TamperCause::ActionStatusUnread}, Common::TransactionTampered, true},
    {"LostActionRefused", ask(Question::LostAction, [](Situation& s) {
         // A refused read is judged the same as a lost one here.
         s.index = 2;
         s.exchange = Lost;
         s.transaction = txFailed(Refusal);
     }), Verdict::Fail, {TamperCause::ActionStatusUnread}, Common::TransactionTampered, true},
    {"LostActionUnreadWhileStopping", ask(Question::LostAction, [](Situation& s) {
         // While stopping, the unread status raises no cause: the engine fails with the plain Lost
         // code, still checking later.
         s.index = 2;
         s.exchange = Lost;
         s.stopping = true;
         s.transaction = txFailed(Lost);
     }), Verdict::Fail, {}, Lost, true},

    // An action whose report did not come.
    {"UnreportedActionAsksItsRecord", ask(Question::ActionUnreported, [](Situation& s) { s.index = 1; }),
     Verdict::ReadAction, {}, Common::Success},
    {"UnreportedActionFinished", ask(Question::ActionUnreported, [](Situation& s) {
         // A finished record for a report that never came is booked as if reported; a pending one
         // lets the engine go on waiting.
         s.index = 1;
         s.action = action(Action::Type::Input, true);
     }), Verdict::Book, {}, Common::Success},
    {"UnreportedActionPending", ask(Question::ActionUnreported, [](Situation& s) {
         s.index = 1;
         s.action = action(Action::Type::Input, false);
     }), Verdict::Proceed, {}, Common::Success},
    {"UnreportedActionUnread", ask(Question::ActionUnreported, [](Situation& s) {
         // The action record could not be read: ActionStatusUnread, tampered answer, check later.
         s.index = 1;
         s.action = actionFailed(Lost);
     }), Verdict::Fail, {TamperCause::ActionStatusUnread}, Common::TransactionTampered, true},
    {"UnreportedActionWhileStopping", ask(Question::ActionUnreported, [](Situation& s) { s.stopping = true; }),
     Verdict::Fail, {}, Common::TransmissionTimeout},

    // A cancel.
    {"LostCancelFinished", ask(Question::LostCancel, [](Situation& s) {
         // The cancel's answers were lost but the action reads finished: the cancel took, and it
         // is booked.
         s.exchange = Lost;
         s.action = action(Action::Type::Input, true);
     }), Verdict::Book, {}, Common::Success},
    {"LostCancelNotThere", ask(Question::LostCancel, [](Situation& s) {
         // The action is not finished, so the cancel did not reach the board: it is sent again.
         s.exchange = Lost;
         s.action = action(Action::Type::Input, false);
     }), Verdict::SendAgain, {}, Lost},
    {"LostCancelUnread", ask(Question::LostCancel, [](Situation& s) {
         // Action record unread after a lost cancel: the engine fails with Lost, with no cause
         // raised and no later check.
         s.exchange = Lost;
         s.action = actionFailed(Lost);
     }), Verdict::Fail, {}, Lost},
    {"UnreportedCancelFinished", ask(Question::CancelUnreported, [](Situation& s) {
         // No report for the cancel: a finished action is booked, a pending one fails with
         // TransmissionTimeout.
         s.action = action(Action::Type::Input, true);
     }), Verdict::Book, {}, Common::Success},
    {"UnreportedCancelPending", ask(Question::CancelUnreported, [](Situation& s) {
         s.action = action(Action::Type::Input, false);
     }), Verdict::Fail, {}, Common::TransmissionTimeout},

    // A stop whose answers were lost, or that the board refused.
    {"LostStopStillOpen", ask(Question::LostStop, [](Situation& s) {
         // The board still holds the transaction open, so the lost stop never took: it goes out
         // again.
         s.exchange = Lost;
         s.transaction = tx(OpenTx);
     }), Verdict::SendAgain, {}, Lost},
    {"LostStopFinished", ask(Question::LostStop, [](Situation& s) {
         // Finished on the board: the stop took.
         s.exchange = Lost;
         s.transaction = tx(DoneTx);
     }), Verdict::Proceed, {}, Common::Success},
    {"LostStopUnread", ask(Question::LostStop, [](Situation& s) {
         // An unread record after a lost stop is not taken as a failure: the engine proceeds with
         // Success.
         s.exchange = Lost;
         s.transaction = txFailed(Lost);
     }), Verdict::Proceed, {}, Common::Success},
    {"RefusedStop", ask(Question::RefusedStop, [](Situation& s) { s.exchange = Refusal; }),
     Verdict::CancelAndStopAgain, {TamperCause::StopRefused}, Refusal},
    {"RefusedStopAsInvalidAsksTheRecord", ask(Question::RefusedStop, [](Situation& s) { s.exchange = Unknown; }),
     Verdict::ReadTransaction, {}, Common::Success},
    {"RefusedStopOfAForgottenTransaction", ask(Question::RefusedStop, [](Situation& s) {
         // The board does not know the transaction and the chain names another id: the board has
         // forgotten it, and the refusal's code is answered without raising a cause.
         s.exchange = Unknown;
         s.transaction = txFailed(Unknown);
         s.chain = chain(Id + 1);
     }), Verdict::Fail, {}, Unknown},
    {"RefusedStopOfATransactionTheBoardStillNames", ask(Question::RefusedStop, [](Situation& s) {
         s.exchange = Unknown;
         // Same refusal, but the chain still names Id: the board holds it yet refuses the stop, so
         // it is cancelled and stopped again with StopRefused.
         s.transaction = txFailed(Unknown);
         s.chain = chain(Id);
     }), Verdict::CancelAndStopAgain, {TamperCause::StopRefused}, Unknown},

    // The stop's end.
    {"StopReported", ask(Question::StopEnd, [](Situation& s) {
         // The stop reported Success and the board finished: the transaction goes on to the chain.
         s.report = Common::Success;
         s.reportState = DoneTx;
     }), Verdict::Chain, {}, Common::Success},
    {"StopReportedInError", ask(Question::StopEnd, [](Situation& s) {
         // Finished with the error bit: the chain step still follows and Success is answered, with
         // FinalStateError raised.
         s.report = Common::Success;
         s.reportState = DoneInError;
     }), Verdict::Chain, {TamperCause::FinalStateError}, Common::Success},
    {"StopReportedInAnErrorTheEmptyingExcuses", ask(Question::StopEnd, [](Situation& s) {
         // With errorExcused set, the same error state raises nothing.
         s.report = Common::Success;
         s.reportState = DoneInError;
         s.errorExcused = true;
     }), Verdict::Chain, {}, Common::Success},
    {"StopUnreportedFinishedOnTheBoard", ask(Question::StopEnd, [](Situation& s) {
         // No stop report, but the board's record reads finished: the stop took, and the chain
         // follows.
         s.transaction = tx(DoneTx);
     }), Verdict::Chain, {}, Common::Success},
    {"StopUnreportedStillOpen", ask(Question::StopEnd, [](Situation& s) { s.transaction = tx(OpenTx); }),
     Verdict::Fail, {}, Common::TransmissionTimeout, true},
    {"StopRefusedStillOpenAnswersTheBoardsCode", ask(Question::StopEnd, [](Situation& s) {
         // The stop was refused and the board still holds it open: the board's code is answered
         // instead of a timeout, and checked later.
         s.exchange = Refusal;
         s.transaction = tx(OpenTx);
     }), Verdict::Fail, {}, Refusal, true},
    {"StopUnreportedUnread", ask(Question::StopEnd, [](Situation& s) { s.transaction = txFailed(Lost); }),
     Verdict::Fail, {}, Common::TransmissionTimeout, true},
    {"StopReportFailedStatusRefused", ask(Question::StopEnd, [](Situation& s) {
         // The report timed out and the status read was refused: both causes are raised, status
         // first, and the tampered code answered.
         s.report = Common::TransmissionTimeout;
         s.transaction = txFailed(Refusal);
     }), Verdict::Fail, {TamperCause::TransactionStatusUnread, TamperCause::StopCompletionError},
     Common::TransactionTampered},
    {"StopOfAForgottenTransaction", ask(Question::StopEnd, [](Situation& s) {
         // The board does not know the transaction and its chain names none: it is closed as
         // forgotten, with TransactionStatusUnread.
         s.transaction = txFailed(Unknown);
         s.chain = chain(0);
     }), Verdict::CloseForgotten, {TamperCause::TransactionStatusUnread}, Common::TransactionTampered},

    // The take-over.
    {"TakeOverOfTheRegistersOpenTransaction", ask(Question::TakeOver, [](Situation& s) {
         // The board holds the register's transaction open with the one action the register
         // counts: the take-over goes on.
         s.transaction = tx(OpenTx, 1);
     }), Verdict::Proceed, {}, Common::Success},
    {"TakeOverUnread", ask(Question::TakeOver, [](Situation& s) { s.transaction = txFailed(Lost); }),
     Verdict::Fail, {}, Lost, true},
    {"TakeOverOfAForgottenTransaction", ask(Question::TakeOver, [](Situation& s) {
         // Unknown to the board, whose chain has moved on to Id + 1: closed as forgotten, as at
         // the stop.
         s.transaction = txFailed(Unknown);
         s.chain = chain(Id + 1);
     }), Verdict::CloseForgotten, {TamperCause::TransactionStatusUnread}, Common::TransactionTampered},
    {"TakeOverOfAnUnknownIdRefusedIsNoForgetting", ask(Question::TakeOver, [](Situation& s) {
         // Unlike the row above, the id is not the register's and no chain was read: the refusal
         // is answered as it came and checked later, without closing anything.
         s.id = Id + 1;
         s.registerOpen = false;
         s.transaction = txFailed(Unknown);
     }), Verdict::Fail, {}, Unknown, true},
    {"TakeOverBesideAnotherOpenTransaction", ask(Question::TakeOver, [](Situation& s) {
         // The board holds another open transaction while the register's is open: the take-over
         // fails with TransactionInProgress.
         s.id = Id + 1;
         s.transaction = tx(OpenTx);
     }), Verdict::Fail, {}, Common::TransactionInProgress},
    {"TakeOverAdoptsAnOpenTransaction", ask(Question::TakeOver, [](Situation& s) {
         // With the register closed, an open transaction on the board is adopted.
         s.id = Id + 1;
         s.registerOpen = false;
         s.transaction = tx(OpenTx);
     }), Verdict::Adopt, {}, Common::Success},
    {"TakeOverOfAFinishedOneAlreadyChained", ask(Question::TakeOver, [](Situation& s) {
         // These two rows differ only in the chain's head byte: one finished transaction counts as
         // already chained and is skipped, the other is adopted.
         s.id = Id + 1;
         s.registerOpen = false;
         s.transaction = tx(DoneTx);
         s.chain = chain(Id + 1, 0);
     }), Verdict::Skip, {}, Common::Success},
    {"TakeOverOfAFinishedOneNotChained", ask(Question::TakeOver, [](Situation& s) {
         s.id = Id + 1;
         s.registerOpen = false;
         s.transaction = tx(DoneTx);
         s.chain = chain(Id + 1, 9);
     }), Verdict::Adopt, {}, Common::Success},
    {"TakeOverOfAFinishedOneChainUnread", ask(Question::TakeOver, [](Situation& s) {
         // Chain unread for a finished transaction: the engine cannot tell whether it was chained,
         // and fails with Lost.
         s.id = Id + 1;
         s.registerOpen = false;
         s.transaction = tx(DoneTx);
         s.chain = chainFailed(Lost);
     }), Verdict::Fail, {}, Lost},
    {"TakeOverOfOneTheRegisterClosed", ask(Question::TakeOver, [](Situation& s) {
         // The register closed its own transaction, which the board shows finished: the register's
         // chain is behind and must catch up.
         s.registerOpen = false;
         s.transaction = tx(DoneTx);
     }), Verdict::ChainBehind, {}, Common::Success},
    {"TakeOverRecordUnread", ask(Question::TakeOverRecord, [](Situation& s) { s.transaction = txFailed(Lost); }),
     Verdict::Fail, {}, Lost, true},
    {"TakeOverEndOpen", ask(Question::TakeOverEnd, [](Situation& s) { s.transaction = tx(OpenTx); }),
     Verdict::Proceed, {}, Common::Success},
    {"TakeOverEndFinishedInError", ask(Question::TakeOverEnd, [](Situation& s) { s.transaction = tx(DoneInError); }),
     Verdict::Chain, {TamperCause::FinalStateError}, Common::Success},

    // The take-over's actions.
    {"TakeOverActionBookedAlreadyIsNotRead", ask(Question::TakeOverAction, [](Situation& s) {
         // An action the register has booked is skipped without its record being asked for.
         s.index = 1;
         s.registerType = Action::Type::Input;
         s.registerBooked = true;
     }), Verdict::Skip, {}, Common::Success},
    {"TakeOverActionFinished", ask(Question::TakeOverAction, [](Situation& s) {
         // A finished action of the type the register holds is booked; a pending one is skipped.
         s.index = 1;
         s.registerType = Action::Type::Carousel;
         s.action = action(Action::Type::Carousel, true);
     }), Verdict::Book, {}, Common::Success},
    {"TakeOverActionPending", ask(Question::TakeOverAction, [](Situation& s) {
         s.index = 1;
         s.registerType = Action::Type::Input;
         s.action = action(Action::Type::Input, false);
     }), Verdict::Skip, {}, Common::Success},
    {"TakeOverActionOfAnotherType", ask(Question::TakeOverAction, [](Situation& s) {
         // Board and register disagree on the type: RecordMismatch, tampered answer.
         s.index = 1;
         s.registerType = Action::Type::Input;
         s.action = action(Action::Type::Hopper, true);
     }), Verdict::Fail, {TamperCause::RecordMismatch}, Common::TransactionTampered},
    // One the register's files may have lost (a disk refused it before a
    // power cut): in a transaction the board still holds open, the stop
    // comes first; in a finished one the board's chain must prove it.
    {"TakeOverActionTheFilesLack", ask(Question::TakeOverAction, [](Situation& s) {
         // recoverable with index 2 past the register's one action: while the board holds the
         // transaction open, the action is left to the stop, whether finished or pending.
         s.recoverable = true;
         s.index = 2;
         s.transaction = tx(OpenTx, 2);
         s.action = action(Action::Type::Hopper, true);
     }), Verdict::LeaveToStop, {}, Common::Success},
    {"TakeOverInputTheFilesLackOpenOnTheBoard", ask(Question::TakeOverAction, [](Situation& s) {
         s.recoverable = true;
         s.index = 2;
         s.transaction = tx(OpenTx, 2);
         s.action = action(Action::Type::Input, false);
     }), Verdict::LeaveToStop, {}, Common::Success},
    {"TakeOverActionTheFilesLackFinishedOnTheBoard", ask(Question::TakeOverAction, [](Situation& s) {
         // Finished on the board: the missing action must be proven by the chain, and its action
         // record is not needed to decide that.
         s.recoverable = true;
         s.index = 2;
         s.transaction = tx(DoneTx, 2);
     }), Verdict::ProveMissing, {}, Common::Success},
    {"TakeOverInputTheFilesLackFinishedOnTheBoard", ask(Question::TakeOverAction, [](Situation& s) {
         // Same with an empty register: action 1 is already past what the register holds.
         s.recoverable = true;
         s.index = 1;
         s.registerActions = 0;
         s.transaction = tx(DoneTx, 1);
     }), Verdict::ProveMissing, {}, Common::Success},
    {"TakeOverRecordsRefusedWhereTheFilesMayLack", ask(Question::TakeOverAction, [](Situation& s) {
         // The action record was refused where the files may lack it: nothing can prove them, so
         // BoardRecordsUnproven is raised.
         s.recoverable = true;
         s.index = 2;
         s.transaction = tx(OpenTx, 2);
         s.action = actionFailed(Refusal);
     }), Verdict::Fail, {TamperCause::BoardRecordsUnproven}, Common::TransactionTampered},
    // Refused, the transaction's record leaves what the files lack unproven;
    // the record of an action the register holds is asked for again.
    {"TakeOverTransactionRefusedWhereTheFilesMayLack", ask(Question::TakeOver, [](Situation& s) {
         // A refused transaction record raises the same cause when recoverable.
         s.recoverable = true;
         s.transaction = txFailed(Refusal);
     }), Verdict::Fail, {TamperCause::BoardRecordsUnproven}, Common::TransactionTampered},
    {"TakeOverHeldRecordRefusedWhereTheFilesMayLack", ask(Question::TakeOverAction, [](Situation& s) {
         // The register holds action 1 itself, so a refused record of it is no proof problem: the
         // refusal is answered and checked later.
         s.recoverable = true;
         s.index = 1;
         s.registerType = Action::Type::Input;
         s.transaction = tx(OpenTx, 1);
         s.action = actionFailed(Refusal);
     }), Verdict::Fail, {}, Refusal, true},
    // In a running process every action this side sent is in the register:
    // one it lacks was another sender's, open or finished, and is not
    // booked.
    {"TakeOverActionAnotherSenderAppended", ask(Question::TakeOverAction, [](Situation& s) {
         // Without recoverable, an action past the register's count was another sender's:
         // RecordMismatch, whether open or finished.
         s.index = 2;
         s.transaction = tx(OpenTx, 2);
         s.action = action(Action::Type::Hopper, true);
     }), Verdict::Fail, {TamperCause::RecordMismatch}, Common::TransactionTampered},
    {"TakeOverActionAnotherSenderAppendedFinished", ask(Question::TakeOverAction, [](Situation& s) {
         s.index = 2;
         s.transaction = tx(DoneTx, 2);
         s.action = action(Action::Type::Carousel, true);
     }), Verdict::Fail, {TamperCause::RecordMismatch}, Common::TransactionTampered},
    {"TakeOverRecordRefusedInARunningProcess", ask(Question::TakeOver, [](Situation& s) {
         // Not recoverable, so the refused transaction record is answered as a plain refusal and
         // checked later.
         s.transaction = txFailed(Refusal);
     }), Verdict::Fail, {}, Refusal, true},
    {"TakeOverMissingProvenByTheChain", ask(Question::TakeOverMissing, [](Situation& s) {
         // The chain's head matches the one expected once the missing action is counted: it is
         // booked.
         s.index = 2;
         s.chain = chain(Id, 5);
         s.expectedHead = chain(Id, 5).head;
     }), Verdict::Book, {}, Common::Success},
    {"TakeOverMissingTheChainDoesNotFollow", ask(Question::TakeOverMissing, [](Situation& s) {
         // expectedHead is left as Situation sets it, so it does not match chain(Id, 5): the
         // records stay unproven.
         s.index = 2;
         s.chain = chain(Id, 5);
     }), Verdict::Fail, {TamperCause::BoardRecordsUnproven}, Common::TransactionTampered},
    {"TakeOverMissingRecordRefused", ask(Question::TakeOverMissing, [](Situation& s) {
         // A refused record is final here; the lost reads in the next two rows are only retried
         // later.
         s.index = 2;
         s.action = actionFailed(Refusal);
     }), Verdict::Fail, {TamperCause::BoardRecordsUnproven}, Common::TransactionTampered},
    {"TakeOverMissingRecordUnread", ask(Question::TakeOverMissing, [](Situation& s) {
         s.index = 2;
         s.action = actionFailed(Lost);
     }), Verdict::Fail, {}, Lost, true},
    {"TakeOverMissingChainUnread", ask(Question::TakeOverMissing, [](Situation& s) {
         s.index = 2;
         s.chain = chainFailed(Lost);
     }), Verdict::Fail, {}, Lost, true},
    {"TakeOverInputTheRegisterLacksPending", ask(Question::TakeOverAction, [](Situation& s) {
         // An Input the register lacks is added rather than failed, still flagged RecordMismatch
         // with Success answered; when finished it is also booked.
         s.index = 2;
         s.action = action(Action::Type::Input, false);
     }), Verdict::AddInput, {TamperCause::RecordMismatch}, Common::Success},
    {"TakeOverInputTheRegisterLacksFinished", ask(Question::TakeOverAction, [](Situation& s) {
         s.index = 2;
         s.action = action(Action::Type::Input, true);
     }), Verdict::AddInputAndBook, {TamperCause::RecordMismatch}, Common::Success},
    {"TakeOverActionUnread", ask(Question::TakeOverAction, [](Situation& s) {
         // Unread record of an action the register holds: Lost, checked later.
         s.index = 1;
         s.registerType = Action::Type::Input;
         s.action = actionFailed(Lost);
     }), Verdict::Fail, {}, Lost, true},
    {"TakeOverCountInStep", ask(Question::TakeOverCount, [](Situation& s) { s.transaction = tx(OpenTx, 1); }),
     Verdict::Skip, {}, Common::Success},
    {"TakeOverCountUntakenCommand", ask(Question::TakeOverCount, [](Situation& s) {
         // The register counts 2, the board 1, and the second is not booked: the command never
         // arrived and is taken back.
         s.registerActions = 2;
         s.transaction = tx(OpenTx, 1);
     }), Verdict::TakeBack, {}, Common::Success},
    {"TakeOverCountBookedActionTheBoardLacks", ask(Question::TakeOverCount, [](Situation& s) {
         // The register booked an action the board does not count: RecordMismatch.
         s.registerActions = 2;
         s.registerBooked = true;
         s.transaction = tx(OpenTx, 1);
     }), Verdict::Fail, {TamperCause::RecordMismatch}, Common::TransactionTampered},

    // The chain.
    {"ChainHeadsMatch", ask(Question::Chain, [](Situation& s) {
         // Heads are compared whole: chain(Id, 5) against the same build matches, chain(Id, 6)
         // does not.
         s.chain = chain(Id, 5);
         s.expectedHead = chain(Id, 5).head;
     }), Verdict::Chain, {}, Common::Success},
    {"ChainHeadsDiffer", ask(Question::Chain, [](Situation& s) {
         // A differing head resets the chain, raises HeadMismatchAfterStop and answers
         // BlockchainNotMatch.
         s.chain = chain(Id, 5);
         s.expectedHead = chain(Id, 6).head;
     }), Verdict::ResetChain, {TamperCause::HeadMismatchAfterStop}, Common::BlockchainNotMatch},
    {"ChainHeadUnread", ask(Question::Chain, [](Situation& s) { s.chain = chainFailed(Lost); }), Verdict::Fail,
     {TamperCause::BoardHeadUnread}, Lost, true},
    {"ChainOfATransactionTheRegisterClosed", ask(Question::Chain, [](Situation& s) { s.registerOpen = false; }),
     Verdict::Skip, {}, Common::Success},
    {"CatchUpWhenTheBoardChainedTheRecord", ask(Question::CatchUp, [](Situation& s) {
         // The register closed its transaction; the board's head equals the expected one, so the
         // board already chained the record and the register follows.
         s.registerOpen = false;
         s.chain = chain(0, 5);
         s.transaction = tx(DoneTx);
         s.expectedHead = chain(0, 5).head;
     }), Verdict::Chain, {}, Common::Success},
    {"CatchUpOfAnotherRecordFlagsNothing", ask(Question::CatchUp, [](Situation& s) {
         // A head that differs belongs to another record: nothing is flagged and nothing chained.
         s.registerOpen = false;
         s.chain = chain(0, 5);
         s.transaction = tx(DoneTx);
         s.expectedHead = chain(0, 6).head;
     }), Verdict::Skip, {}, Common::Success},
    {"CatchUpWithTheHeadsInStep", ask(Question::CatchUp, [](Situation& s) {
         // No transaction record is given, and the judge skips without asking for one.
         s.registerOpen = false;
         s.chain = chain(0, 0);
     }), Verdict::Skip, {}, Common::Success},
    {"CatchUpOfAnOpenTransaction", ask(Question::CatchUp, [](Situation& s) { s.chain = chain(Id, 5); }),
     Verdict::Skip, {}, Common::Success},

    // The safe stop.
    {"SafeStopOfASaleTheBoardFinished", ask(Question::SafeStopOpen, [](Situation& s) {
         // A sale the board already finished while the link was up is taken over without a cause.
         s.linkActive = true;
         s.sale = true;
         s.transaction = tx(DoneTx);
     }), Verdict::TakeOver, {}, Common::Success},
    {"SafeStopOfAnOpenSale", ask(Question::SafeStopOpen, [](Situation& s) {
         // A sale still open at the safe stop is cancelled before the take-over and raises
         // SaleOpenAtSafeStop; with the link down the same is done without a record.
         s.sale = true;
         s.transaction = tx(OpenTx);
     }), Verdict::CancelThenTakeOver, {TamperCause::SaleOpenAtSafeStop}, Common::Success},
    {"SafeStopOfASaleWithTheLinkDown", ask(Question::SafeStopOpen, [](Situation& s) {
         s.linkActive = false;
         s.sale = true;
     }), Verdict::CancelThenTakeOver, {TamperCause::SaleOpenAtSafeStop}, Common::Success},
    {"SafeStopOfAnOpenFeed", ask(Question::SafeStopOpen, [](Situation& s) { s.transaction = tx(OpenTx); }),
     Verdict::CancelThenTakeOver, {}, Common::Success},
    {"SafeStopBoardHoldsAForeignTransaction", ask(Question::SafeStopBoard, [](Situation& s) {
         // The board holds another transaction open with one action: taken over, with
         // BoardTransactionOpenAtSafeStop raised.
         s.id = Id + 1;
         s.registerOpen = false;
         s.chain = chain(Id + 1);
         s.transaction = tx(OpenTx, 1);
     }), Verdict::TakeOver, {TamperCause::BoardTransactionOpenAtSafeStop}, Common::Success},
    {"SafeStopBoardHoldsAnEmptyTransaction", ask(Question::SafeStopBoard, [](Situation& s) {
         // An open transaction with no actions is taken over without a cause.
         s.id = Id + 1;
         s.registerOpen = false;
         s.chain = chain(Id + 1);
         s.transaction = tx(OpenTx);
     }), Verdict::TakeOver, {}, Common::Success},
    {"SafeStopBoardIdle", ask(Question::SafeStopBoard, [](Situation& s) {
         // The board names no transaction: nothing to do.
         s.id = 0;
         s.chain = chain(0);
         s.transaction = txFailed(Unknown);
     }), Verdict::Skip, {}, Common::Success},
    {"SafeStopBoardChainUnread", ask(Question::SafeStopBoard, [](Situation& s) { s.chain = chainFailed(Lost); }),
     Verdict::Skip, {}, Common::Success},

    // A paused sale's transaction once the board answers again.
    {"ParkedAsksItsRecord", ask(Question::ParkedHeld), Verdict::ReadTransaction, {}, Common::Success},
    {"ParkedHeldOpen", ask(Question::ParkedHeld, [](Situation& s) { s.transaction = tx(OpenTx, 1); }),
     Verdict::Skip, {}, Common::Success},
    {"ParkedRefusedAsksTheChain", ask(Question::ParkedHeld, [](Situation& s) { s.transaction = txFailed(Unknown); }),
     Verdict::ReadChain, {}, Common::Success},
    {"ParkedForgottenIsTakenOver", ask(Question::ParkedHeld, [](Situation& s) {
         // The board does not know the paused transaction and its chain names none: it is taken
         // over.
         s.transaction = txFailed(Unknown);
         s.chain = chain(0);
     }), Verdict::TakeOver, {}, Common::Success},
    {"ParkedRefusedButCurrentOnTheBoard", ask(Question::ParkedHeld, [](Situation& s) {
         // The board refuses the record yet its chain still names Id: the transaction is left
         // paused.
         s.transaction = txFailed(Unknown);
         s.chain = chain(Id);
     }), Verdict::Skip, {}, Common::Success},
    {"ParkedUnreadIsLookedAtAgain", ask(Question::ParkedHeld, [](Situation& s) { s.transaction = txFailed(Lost); }),
     Verdict::Fail, {}, Lost, true},

    // A stop before the start has read the board: its records, even one
    // that would read as finished, are left to the next start.
    {"SafeStopOfASaleBeforeTheBoardWasRead", ask(Question::SafeStopOpen, [](Situation& s) {
         // boardRead is false: even a finished sale is skipped.
         s.boardRead = false;
         s.sale = true;
         s.transaction = tx(DoneTx);
     }), Verdict::Skip, {}, Common::Success},
    {"SafeStopBoardBeforeTheBoardWasRead", ask(Question::SafeStopBoard, [](Situation& s) {
         // Same for a foreign open transaction on the board: skipped, with no cause raised.
         s.boardRead = false;
         s.id = Id + 1;
         s.registerOpen = false;
         s.chain = chain(Id + 1);
         s.transaction = tx(OpenTx, 1);
     }), Verdict::Skip, {}, Common::Success},
};

// Each row's name becomes its test's name, so names must stay unique and use only letters, digits
// and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Records, Judged, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// Whatever the board says at any question, the judge ends on a row, and it
// asks only for a record it has not been given: the engine's loop of reads
// ends.
TEST(RecordJudge, EverySituationEndsOnARowOrAsksForAMissingRecord)
{
    // nullopt stands for a record not yet asked for; the other values cover open, with actions,
    // finished, in error, lost and unknown.
    const std::vector<std::optional<TransactionRecord>> transactions = {
        std::nullopt, tx(OpenTx), tx(OpenTx, 3), tx(DoneTx), tx(DoneInError), txFailed(Lost), txFailed(Unknown)};
    const std::vector<std::optional<ActionRecord>> actions = {
        std::nullopt, action(Action::Type::Input, true), action(Action::Type::Hopper, false), actionFailed(Refusal)};
    // Chains naming the register's Id, another id with a head byte, no transaction, and an unread
    // chain.
    const std::vector<std::optional<ChainRecord>> chains = {std::nullopt, chain(Id), chain(Id + 1, 4), chain(0),
                                                            chainFailed(Lost)};
    const std::vector<std::optional<Ec>> reports = {std::nullopt, Common::Success, Lost};
    // Walks the questions by their underlying values from LostStart to ParkedHeld; each gets 7 × 4
    // × 5 × 3 × 8 = 3360 situations.
    for (int q = static_cast<int>(Question::LostStart); q <= static_cast<int>(Question::ParkedHeld); ++q) {
        for (const auto& t : transactions) {
            for (const auto& a : actions) {
                for (const auto& c : chains) {
                    for (const auto& report : reports) {
                        // Three bits, each a flag: bit 0 registerOpen, bit 1 sentAgain, bit 2
                        // recoverable; e.g. flags 5 sets registerOpen and recoverable.
                        for (int flags = 0; flags < 8; ++flags) {
                            const bool open = (flags & 1) != 0;
                            const bool sentAgain = (flags & 2) != 0;
                            const bool recoverable = (flags & 4) != 0;
                            // index 2 and the Unknown exchange are fixed for every situation; the
                            // other fields follow the loops.
                            Situation s = ask(static_cast<Question>(q), [&](Situation& s) {
                                s.index = 2;
                                s.exchange = Unknown;
                                s.transaction = t;
                                s.action = a;
                                s.chain = c;
                                s.report = report;
                                s.registerOpen = open;
                                s.sentAgain = sentAgain;
                                s.recoverable = recoverable;
                            });
                            Judgement judgement;
                            // An exception stops this test at the first situation that throws.
                            ASSERT_NO_THROW(judgement = judge(s)) << "question " << q;
                            // A Read verdict is allowed only while that record is absent: asking
                            // again for a record already given would keep the engine reading
                            // forever.
                            if (judgement.verdict == Verdict::ReadTransaction) {
                                EXPECT_FALSE(t) << "question " << q;
                            } else if (judgement.verdict == Verdict::ReadAction) {
                                EXPECT_FALSE(a) << "question " << q;
                            } else if (judgement.verdict == Verdict::ReadChain) {
                                EXPECT_FALSE(c) << "question " << q;
                            }
                            // A start sent once more is not sent a third time.
                            if (sentAgain && s.question == Question::LostStart) {
                                EXPECT_NE(judgement.verdict, Verdict::SendAgain) << "question " << q;
                            }
                        }
                    }
                }
            }
        }
    }
}

} // namespace
