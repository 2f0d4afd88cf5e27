#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "coinboard/HardwareId.h"
#include "coinboard/TransactionAction.h"
#include "coinboard/TransactionState.h"
#include "common/ErrorCode.h"
#include "engine/TamperCause.h"

// What the board's answers and records mean, wherever the engine reads
// them: one table from the question the engine asks and what the board said
// to what the engine does, the tamper cause it raises and the code it
// answers. Reading the board and acting on the judgement are the engine's;
// the judge only looks at what was read, and asks for a record it lacks.
namespace RecordJudge {

using Action = CoinBoard::Transaction::Action;
using TransactionState = CoinBoard::Transaction::State;
using Head = CoinBoard::HardwareId;

// Where the engine stands when it looks at the board's records.
enum class Question {
    LostStart,        // a start whose answers were lost: did the board open a transaction?
    ActionAnswered,   // an action's command answered: with the index the register gave it?
    LostAction,       // an action's command whose answers were lost: did the board take it?
    ActionReported,   // an action's report: of the action asked for?
    ActionUnreported, // an action whose report did not come
    LostCancel,       // a cancel whose answers were lost
    CancelUnreported, // a cancel whose report did not come
    LostStop,         // a stop whose answers were lost
    RefusedStop,      // a stop the board refused
    StopEnd,          // the end of a stop, reported or not
    TakeOver,         // the take-over of a transaction, before its actions
    TakeOverRecord,   // the board's record of the transaction, read for its actions
    TakeOverAction,   // one action of the board's record in the take-over
    TakeOverCount,    // the register's last action, beyond the board's count
    TakeOverMissing,  // the actions a finished transaction holds beyond the register's: does the chain prove them?
    TakeOverEnd,      // the take-over, once the actions are the board's
    Chain,            // the board's head after the register's transaction ended
    CatchUp,          // a transaction the register closed that the local chain may lack
    SafeStopOpen,     // the register's transaction open at the safe stop
    SafeStopBoard,    // the board's current transaction at the safe stop
    ParkedHeld,       // a parked operation's transaction, the board seen again: does it still hold it?
};

// What the board said, as the judge classifies it.
enum class Reading {
    Any,                  // in the table only: every reading without a row of its own
    ChainUnread,          // the board's chain status could not be read
    NothingOpened,        // the board holds no transaction the register does not know
    NothingOpenedAgain,   // nor after the start was sent once more
    Unread,               // the record's read failed on the line
    Refused,              // the board refused the read, or the command
    Forgotten,            // the board no longer knows the transaction
    StatusRefused,        // the stop's report came with an error and the board refuses the record
    EngineStopping,       // the engine stops: the record is left to the stop
    BoardUnread,          // this start has not read the board's identity and chain yet
    Open,                 // the transaction or action is still open
    OpenUsed,             // the transaction opened with actions already
    SaleOpen,             // a sale is open and not finished on the board
    Idle,                 // the board's transaction is no longer active
    Finished,             // finished, without an error that counts
    FinishedInError,      // the transaction finished in an error nothing excuses
    Taken,                // the board's record holds the command
    NotTaken,             // it does not
    Busy,                 // the register holds another transaction open
    Unknown,              // the register does not know the transaction
    RegisterClosed,       // the register's transaction is closed, or not this one
    AlreadyChained,       // the board's head is the local head
    Booked,               // the register holds the action booked already
    Foreign,              // the board holds an action the register lacks, not an input: another sender's
    Unsaved,              // the same, where the register's files may have lost it: the board still holds it open
    Missing,              // the board finished, with actions the register's files may have lost
    RecordsRefused,       // the board refuses records the register's files may lack
    ForeignInput,         // the board holds an input the register lacks, pending
    ForeignInputFinished, // the same input, finished
    Mismatched,           // the action's type differs from the register's
    Misnumbered,          // the board numbers the action otherwise than the register
    AfterOthers,          // the board numbers it after actions the register does not hold: another sender's
    Surplus,              // the register holds a finished action beyond the board's count
    Untaken,              // the register holds an unfinished action beyond it
    InStep,               // the register holds as many actions as the board
    HeadMatches,          // the board's head is the transaction's record on the local head
    HeadDiffers,          // it is not
};

// What the engine does.
enum class Verdict {
    ReadTransaction,    // read the transaction's record and ask again
    ReadAction,         // read the action's record and ask again
    ReadChain,          // read the board's chain status and ask again
    Fail,               // nothing more: answer the code
    Proceed,            // the board holds what was asked: go on
    Skip,               // nothing to do here
    SendAgain,          // the command did not reach the board: send it again
    TakeBack,           // take the register's record of the action back
    Adopt,              // the register opens the board's transaction
    TakeOver,           // the take-over closes the transaction
    CancelThenTakeOver, // cancel the pending action, then the take-over closes it
    Book,               // book the action's record as the board reports it
    ProveMissing,       // find what the register lacks from the board's chain, and book it
    LeaveToStop,        // the stop finishes the board's transaction first
    AddInput,           // the register takes an input record for the board's
    AddInputAndBook,    // the same, and books it
    MakeRoom,           // the register takes the board's numbering: records of the others' actions before this one
    CloseForgotten,     // close the register's transaction unchained
    ChainBehind,        // only the chain may be behind: catch it up
    Chain,              // chain the finished transaction
    ResetChain,         // the heads differ: the chain starts over
    CancelAndStopAgain, // cancel, then stop once more
};

struct TransactionRecord {
    Common::ErrorCode ec = Common::Success;
    uint32_t timestamp = 0;
    TransactionState state;
    size_t actions = 0;
};

struct ActionRecord {
    Common::ErrorCode ec = Common::Success;
    Action action;
};

struct ChainRecord {
    Common::ErrorCode ec = Common::Success;
    uint64_t id = 0;
    Head head {};
};

// Everything the judge looks at. Records not read yet are absent; the judge
// asks for one it needs.
struct Situation {
    Question question = Question::TakeOver;
    // The transaction asked about, and the action (1-based) where one is.
    uint64_t id = 0;
    size_t index = 0;
    // The code the command's exchange ended with.
    Common::ErrorCode exchange = Common::Success;
    // The index the board answered an action's command with, or reported
    // an action's end under.
    size_t answeredIndex = 0;
    // The stop's report, when one came: its code and the state it reports.
    std::optional<Common::ErrorCode> report;
    TransactionState reportState;

    std::optional<TransactionRecord> transaction;
    std::optional<ActionRecord> action;
    std::optional<ChainRecord> chain;

    // The register: its last transaction, whether that is open, its
    // actions, and the type and end of the one at index (or its last, for
    // the surplus), and whether that one is another sender's (a record the
    // register holds only to keep the board's numbering).
    uint64_t registerId = 0;
    bool registerOpen = false;
    size_t registerActions = 0;
    std::optional<Action::Type> registerType;
    bool registerBooked = false;
    bool registerForeign = false;
    Head localHead {};
    // The chain record of the transaction as it finished, on the local head.
    std::optional<Head> expectedHead;

    // An error state the flow lets pass (the emptying's).
    bool errorExcused = false;
    // The open transaction is a sale.
    bool sale = false;
    // The command went out once more already, after the board took nothing.
    bool sentAgain = false;
    // The engine stops.
    bool stopping = false;
    // The link to the board is up: records can be read.
    bool linkActive = true;
    // This start has read the board's identity and chain status: the
    // board's records can be weighed against the local chain.
    bool boardRead = true;
    // The register's files may lack what the board did in this transaction
    // (a power cut or a stop while the disk refused writes): its records
    // stand in for them, once proven. In a running process the register's
    // memory holds every action this side sent.
    bool recoverable = false;
};

struct Judgement {
    Reading reading = Reading::Any;
    Verdict verdict = Verdict::Fail;
    // Raised in this order.
    std::vector<TamperCause> tamper;
    Common::ErrorCode answer = Common::Success;
    // The board is looked at again by the status pass.
    bool checkLater = false;
};

// Where a row's answer comes from.
enum class AnswerFrom {
    Fixed,              // the row's code
    Exchange,           // the command's exchange
    ExchangeElseFixed,  // the exchange where it failed, else the row's code
    Read,               // the failed read the reading rests on
};

struct Rule {
    Question question;
    Reading reading;
    Verdict verdict;
    std::vector<TamperCause> tamper;
    AnswerFrom from;
    Common::ErrorCode code;
    bool checkLater;
};

// The table, in order: the first row of the question with the reading, or
// with Reading::Any, holds.
const std::vector<Rule>& rules();

Judgement judge(const Situation& situation);

const char* toStr(Reading reading);
const char* toStr(Verdict verdict);

} // namespace RecordJudge
