#pragma once

#include <cstdint>
#include <vector>

#include "common/TamperedReason.h"

// Every cause for which the engine raises the register's tamper flag: the
// code location and the reason the tamper log records for it, in one table.
// docs/MQTT.md lists the same causes with the same reasons.
enum class TamperCause {
    HeadMissingAtStart,
    IntentBroken,
    BoardReportedAtInitialization,
    HeadMismatchAtInitialization,
    ActionStatusUnread,
    UnplacedCoin,
    ActionIndexMismatch,
    TransactionStatusUnread,
    InputPauseCancelRefused,
    FeedStopCancelRefused,
    FeedEscrowReturnFailed,
    FeedRestartFailed,
    FeedInputFailed,
    AcceptEscrowFailed,
    OutputStopFailed,
    FailedOutputStopFailed,
    StopRefused,
    StopCompletionError,
    FinalStateError,
    BoardHeadUnread,
    HeadMismatchAfterStop,
    HeadNotStored,
    RecordMismatch,
    BoardRecordsUnproven,
    SaleOpenAtSafeStop,
    BoardTransactionOpenAtSafeStop,
    BoardReportsTampered,
};

struct TamperCauseEntry {
    TamperCause cause;
    uint64_t location;
    Common::TamperedReason reason;
    // What happened, as docs/MQTT.md's tamper section says it.
    const char* what;
};

const std::vector<TamperCauseEntry>& tamperCauses();
const TamperCauseEntry& tamperCause(TamperCause cause);
