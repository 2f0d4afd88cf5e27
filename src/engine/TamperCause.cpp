// The causes of the tamper flag and their names for the log.

#include "engine/TamperCause.h"

#include <stdexcept>

namespace {

using Common::TamperedReason;

// One row per TamperCause, in the enum's order and each cause once. Each row holds the code
// location and the TamperedReason that raiseTampered logs, plus a sentence for the log. Several
// causes share a reason (BoardReported alone appears six times, BlockchainHashMismatch three), so
// only the location tells them apart. The locations are distinct and ascending. A cause added to
// the enum needs its row here, or tamperCause throws when that cause is raised. The row's text is
// only description: nothing here reads it.
const std::vector<TamperCauseEntry> Causes = {
    {TamperCause::HeadMissingAtStart, 167, TamperedReason::BlockchainInitFailed,
     "the hash chain's HEAD file is missing or unreadable at start"},
    {TamperCause::IntentBroken, 171, TamperedReason::TransactionStart,
     "the intent of a start found at the start names no plan, or one no request can ask, or is otherwise not of "
     "the form the service writes: it binds nothing, and nothing the board did after the files' last is booked as "
     "the service's"},
    {TamperCause::BoardReportedAtInitialization, 1947, TamperedReason::BoardReported,
     "the board reports its transaction tampered when it is set up"},
    {TamperCause::HeadMismatchAtInitialization, 1953, TamperedReason::BlockchainHashMismatch,
     "the local chain's head differs from the board's when it is set up, or when the status poll or a flow's start "
     "finds, on an idle service, a transaction another sender on the board's link opened and closed"},
    {TamperCause::ActionStatusUnread, 2394, TamperedReason::TransactionActionStatus,
     "the board's record of a running action cannot be read (the board stays silent, or no longer knows the "
     "transaction)"},
    {TamperCause::UnplacedCoin, 2412, TamperedReason::BoardReported,
     "the board took a coin the layout has no place or value for"},
    {TamperCause::ActionIndexMismatch, 2418, TamperedReason::BoardReported,
     "the board numbers an action otherwise than the register"},
    {TamperCause::TransactionStatusUnread, 2457, TamperedReason::TransactionStatus,
     "the board no longer knows the open transaction (replaced, or restarted without its records), or refuses to "
     "report its status while it is stopped"},
    {TamperCause::InputPauseCancelRefused, 2508, TamperedReason::TransactionActionCancel,
     "a pause cannot cancel the sale's pending coin input"},
    {TamperCause::FeedStopCancelRefused, 2525, TamperedReason::TransactionActionCancel,
     "a feed stop cannot cancel the feed's pending coin input"},
    {TamperCause::FeedEscrowReturnFailed, 2726, TamperedReason::TransacitonActionEscrow,
     "a feed cannot hand back a coin that landed in the escrow"},
    {TamperCause::FeedRestartFailed, 2775, TamperedReason::TransactionStop,
     "a feed cannot stop or start the transaction of its silent restart"},
    {TamperCause::FeedInputFailed, 2809, TamperedReason::TransacitonActionInput,
     "a feed's coin input fails on the board"},
    {TamperCause::AcceptEscrowFailed, 3152, TamperedReason::TransacitonActionEscrow,
     "an accept cannot empty the escrow into the coin box"},
    {TamperCause::OutputStopFailed, 3224, TamperedReason::TransactionStop,
     "the stop after a complete pay-out fails"},
    {TamperCause::FailedOutputStopFailed, 3275, TamperedReason::TransactionStop,
     "the stop after a failed pay-out fails"},
    {TamperCause::StopRefused, 3372, TamperedReason::TransactionStop, "the board refuses to stop a transaction"},
    {TamperCause::StopCompletionError, 3423, TamperedReason::DeviceTimeout,
     "the board refuses to report a stopped transaction's status (raised after 2457, so the log shows 2457)"},
    {TamperCause::FinalStateError, 3429, TamperedReason::BoardReported,
     "the board finishes a transaction (other than an emptying's) in error"},
    {TamperCause::BoardHeadUnread, 3446, TamperedReason::DeviceTimeout,
     "the board's chain head cannot be read after a transaction finished"},
    {TamperCause::HeadMismatchAfterStop, 3464, TamperedReason::BlockchainHashMismatch,
     "the local chain's head differs from the board's after a transaction"},
    {TamperCause::HeadNotStored, 3473, TamperedReason::BlockchainStore, "the HEAD file cannot be written"},
    {TamperCause::RecordMismatch, 3481, TamperedReason::BoardReported,
     "the board's record of a transaction's actions contradicts the register's, or holds an action the service "
     "never sent, or the board holds open a transaction the service never opened (another sender on the board's "
     "link)"},
    {TamperCause::BoardRecordsUnproven, 3487, TamperedReason::BlockchainHashMismatch,
     "the register's files lack what the board did (a disk refused the writes) and the board's records cannot "
     "prove it: its chain does not follow the local head, more than one transaction is missing, the search for what "
     "the service attached to its actions gives up, or it refuses the records; the books are left as they were"},
    {TamperCause::SaleOpenAtSafeStop, 4438, TamperedReason::TransactionActive,
     "a sale is still open when the service stops"},
    {TamperCause::BoardTransactionOpenAtSafeStop, 4476, TamperedReason::TransactionActive,
     "the board holds an open transaction with actions the register does not know when the service stops"},
    {TamperCause::BoardReportsTampered, 4652, TamperedReason::BoardReported,
     "the board reports its transaction tampered after it was set up"},
};

} // namespace

// Hands out the table itself by reference, not a copy, so a caller can walk every cause, for
// example to list them with their reasons. The vector lives for the whole program and is never
// modified after it is built.
const std::vector<TamperCauseEntry>& tamperCauses()
{
    return Causes;
}

// Looks up the row of one cause by scanning the table in order. With 27 rows a linear search is
// cheap and needs no index kept in step with the enum.
const TamperCauseEntry& tamperCause(TamperCause cause)
{
    // The first row whose cause matches wins. Each cause appears once, so no later row could
    // differ.
    for (const TamperCauseEntry& entry : Causes) {
        if (entry.cause == cause) {
            return entry;
        }
    }
    // Reached only when a TamperCause value has no row in the table. That is a mismatch between
    // the enum and the table, not a board or disk condition, so a logic_error is thrown rather
    // than a neutral entry returned.
    throw std::logic_error("tamper cause without its entry");
}
