#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "DiskWatch.h"
#include "coinboard/HardwareId.h"
#include "coinboard/Transaction.h"
#include "common/ErrorCode.h"
#include "common/Logger.h"
#include "common/MD5.h"

namespace Register {
class Interface;
}

// The local end of the hash chain over the transactions the board finished.
// Each finished transaction becomes a byte record that holds the previous
// head; the MD5 digest of the record is the new head, which must equal the
// head the board keeps. Only the Base64 text of the last stored record is
// kept on disk; the head is recomputed from it at start.
//
// One mutex guards the head, the kept record and the file for the whole of
// each operation, so the chain may be used from any thread; a thread that
// waits for it while the file is written waits for the disk, and says so
// (DiskWatch).
class Blockchain : public Common::Logger
{
public:
    using Digest = Common::MD5::Digest;
    using Action = CoinBoard::Transaction::Action;

    static constexpr std::size_t TransactionPartSize = 45;
    static constexpr std::size_t ActionPartSize = 21;

    // The file is relative to the working directory unless the path says
    // otherwise. Touches no file.
    explicit Blockchain(std::string path = "HEAD");
    ~Blockchain() override;

    Blockchain(const Blockchain&) = delete;
    Blockchain& operator=(const Blockchain&) = delete;

    // Loads the head from the file: 0 when it was read (an empty file or one
    // holding only blanks is the empty chain); 100 when it did not exist
    // (it is then created empty) or could not be read.
    Common::ErrorCode init();

    // Builds the record of a finished transaction on the current head,
    // makes its digest the new head and keeps the record for store.
    // Touches no file and cannot fail.
    Digest add(uint64_t transactionId, const CoinBoard::HardwareId& deviceId, uint32_t timestamp,
               CoinBoard::Transaction::State state, const std::vector<Action>& actions);

    // Makes the kept record the file's content: 0, or 100 when any step of
    // the write failed (the file then holds its previous content). The head
    // stays as add made it either way.
    Common::ErrorCode store();

    // HEAD never runs ahead of the register's files: a start must be able to
    // tell a register behind the board. The record add kept is stored once
    // the register reports its books on disk (books.retryWrites(), which
    // also writes again what the disk refused), so with the commit that
    // landed them or after it; until then the file keeps the head before.
    // 0 when stored, or still waiting (waiting set); 100 when the write
    // failed (the record stays kept for the next call).
    Common::ErrorCode storeAfter(Register::Interface& books, bool* waiting = nullptr);
    // Whether add made a head the file does not hold yet.
    bool isStorePending() const;

    // Restarts the chain: zero head, no kept record, empty file. 100 when
    // the file could not be emptied: the file is emptied (or holds a record
    // of the restarted chain) with a later store or storeAfter, and the
    // reset's mark is removed then.
    Common::ErrorCode reset();

    Digest getHead() const;

    // A reset of both chains (the board's and this one) is two steps on two
    // machines. The mark, a file beside the chain's ("HEAD.reset"), is made
    // durable before the board's reset and removed once both are done, so a
    // start that finds it knows the pair was cut short and finishes it.
    // markReset and clearResetMark log their own failures.
    bool markReset();
    bool isResetMarked() const;
    void clearResetMark();

    // The chain record of a transaction on the given previous head.
    static std::vector<uint8_t> record(uint64_t transactionId, const CoinBoard::HardwareId& deviceId,
                                       uint32_t timestamp, CoinBoard::Transaction::State state,
                                       const std::vector<Action>& actions, const Digest& previousHead);

    static std::size_t recordSize(const std::vector<Action>& actions);
    // One action's part of a record, as record() writes it: a record is its
    // transaction part followed by these, so that a search over what actions
    // may hold can hash a shared beginning once.
    static std::vector<uint8_t> actionPart(const Action& action);

private:
    bool writeFile(const std::string& content);
    void followsReset();
    // Under the lock: the reset's mark removed durably, failures logged.
    void removeResetMark();

    mutable DiskWatch::Mutex mutex;
    const std::string path;
    const std::string resetMarkPath;
    Digest head {};
    std::string lastRecord;
    // The kept record is not in the file yet.
    bool pending = false;
    // Counts the records add made, so that storeAfter stores only the one
    // whose books it saw on disk.
    uint64_t added = 0;
    // reset() could not empty the file: the mark of the reset stays until a
    // later write of the file (storeAfter tries again) follows the reset.
    bool resetUnwritten = false;
};
