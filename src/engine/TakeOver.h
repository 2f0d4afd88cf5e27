// The take-over's own part of the engine: the recovery it drives, the chain
// records and HEAD with their once-per-change notes, the close of a
// transaction the board no longer knows, the refusal of starts while the disk
// lags, the retry window of a transaction nobody drives and the others look's
// marks. It reaches the engine only through the recovery's two interfaces
// and Host (the stop lock, the record deadline, the flows that hold a
// transaction).

#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

#include "coinboard/HardwareConfiguration.h"
#include "coinboard/HardwareId.h"
#include "common/ErrorCode.h"
#include "common/Logger.h"
#include "engine/EngineTypes.h"
#include "engine/RecordJudge.h"
#include "engine/Recovery.h"
#include "register/Blockchain.h"
#include "register/Interface.h"

class TakeOver : public Common::Logger
{
public:
    using BoardFinish = EngineTypes::BoardFinish;
    using HardwareId = CoinBoard::HardwareId;

    // The chain is the engine's; it is only kept by reference here, and may
    // be made after this.
    TakeOver(Register::Interface& books, const CoinBoard::HardwareConfiguration& layout, Blockchain& chain);

    TakeOver(const TakeOver&) = delete;
    TakeOver& operator=(const TakeOver&) = delete;

    // Whose transaction the board's records may stand in for.
    Recovery& recovery() { return recover; }
    const Recovery& recovery() const { return recover; }

    // The engine's side the chain records and the close ask: the register's
    // side of a question, the deadline of a read of the board's records, the
    // stop's lock, and the flows that hold a transaction.
    class Host
    {
    public:
        virtual ~Host() = default;
        virtual RecordJudge::Situation situation(RecordJudge::Question question, uint64_t id,
                                                 size_t index = 0) const = 0;
        virtual Recovery::Deadline recordDeadline() const = 0;
        // The stop lock, tried until its deadline; false when another stop
        // still holds it then.
        virtual bool takeStopLock(std::unique_lock<std::mutex>& lock) = 0;
        // The transaction of the sale whose input is paused, 0 when none is.
        virtual uint64_t pausedSale() const = 0;
        // The operation that held transaction id ends with its close.
        virtual void transactionClosed(uint64_t id) = 0;
    };
    // The engine as the take-over reaches it.
    struct Link {
        Recovery::BoardRecords& board;
        Recovery::Bookings& bookings;
        Host& host;
    };

    // ---- Chain records and HEAD -----------------------------------------------
    // The register takes the board's final state and the chain the record
    // of the finished transaction, when the board's head is that record's
    // digest on the local head.
    Common::ErrorCode transactionChain(Link link, const BoardFinish& finish);
    // A transaction the board has finished and chained but the local chain
    // lacks (the host went down between the two): chained now when its record
    // on the local head gives the board's head. True when it was.
    bool catchUpChain(Link link, uint64_t id);
    // Under the stop lock: the one chaining path of both. finish: the stop's
    // or the take-over's end; none for the catch-up, which takes it from the
    // board's record. chained learns whether the chain took the record.
    Common::ErrorCode chainRecord(Link link, RecordJudge::Question question, uint64_t id,
                                  std::optional<BoardFinish> finish, bool* chained = nullptr);
    // Under the stop lock: closes the register's transaction that the board
    // no longer knows, its bookings kept, unchained; 152.
    Common::ErrorCode closeForgotten(Link link, uint64_t id);
    // The chain record of the register's transaction as the board finished
    // it, on the local head: the board's head once it chained exactly that.
    Blockchain::Digest chainDigest(const Recovery::BoardRecords& board, const BoardFinish& finish) const;
    // That record added to the local chain; HEAD follows it once the
    // register's files hold the books (storeHead).
    void chainAdd(const Recovery::BoardRecords& board, const BoardFinish& finish);
    // Stores the head the chain holds ahead of HEAD once the register's files
    // hold its transaction's books; until then HEAD stays behind, so that a
    // start can tell a register behind the board. 3473 raised and 100 when
    // HEAD cannot be written; Success otherwise, also while it waits.
    Common::ErrorCode storeHead(Recovery::Bookings& bookings);
    // Whether the register's files hold the books: what the disk refused is
    // written again first, and HEAD follows once they do. While they do
    // not, no new coin moves on a record the register could not store. The
    // same holds for an intent the disk would not let go. Each request it
    // refuses answers 228; the log says when refusing begins and ends.
    bool booksOnDisk(Recovery::Bookings& bookings);

    // ---- A transaction nobody drives (under the poller's lock) ----------------
    // A take-over that failed is tried again a little later, not at every
    // pass: the board is asked nothing meanwhile.
    bool orphanRetryWaits() const;
    void orphanTakeOverFailed();

    // ---- The others look ------------------------------------------------------
    // The board's transaction id, its own tampered flag and its chain head,
    // read for the looks alone: the cache keeps what the take-over and the
    // stop read.
    struct BoardChain {
        Common::ErrorCode ec = Common::Success;
        uint64_t id = 0;
        bool tampered = false;
        HardwareId head {};
    };
    // What this side's books say of the board's chain: the register's last
    // transaction, whether it is open, the flag, the local head, and how
    // many commands that move the board's chain (a start, a reset) this
    // side has sent.
    struct BooksMark {
        uint64_t lastId = 0;
        bool open = false;
        bool tampered = false;
        HardwareId head {};
        uint64_t moves = 0;
        bool operator==(const BooksMark& other) const;
        bool operator!=(const BooksMark& other) const { return !(*this == other); }
    };
    BooksMark booksMark() const;
    // The status pass's look: the books as they stood and the board's read.
    struct OthersLook {
        BooksMark books;
        BoardChain board;
    };
    // A command that moves the board's chain (a start, a reset) is sent: a
    // look whose read it may have overtaken judges nothing.
    void chainMoved() { ++chainMoves; }
    // Whether the board's transaction id is one the files do not name.
    bool isOthersTransaction(uint64_t id) const;
    // Whether it is one only the intent on disk names: an earlier start's
    // whose answer was lost, not settled yet.
    bool isIntentsTransaction(uint64_t id) const;
    // Under the poller's lock:
    // The board's transaction id and head as the status pass's look last
    // judged them: the look judges nothing more while they stay so.
    bool othersSeen(uint64_t id, const HardwareId& head) const;
    void noteOthersSeen(uint64_t id, const HardwareId& head);
    void forgetOthersSeen();

private:
    Register::Interface& books;
    Blockchain& chain;
    Recovery recover;
    // HEAD waits for the register's files, or could not be written: each
    // logged once until it is stored.
    std::atomic<bool> headWaiting {false};
    std::atomic<bool> headFailed {false};
    // booksOnDisk refuses the flows' starts: logged once until it lets them.
    std::atomic<bool> startsRefused {false};
    // When the status pass may try again to take over a transaction nobody
    // drives, after a take-over that failed.
    std::chrono::steady_clock::time_point orphanRetryAt {};
    std::optional<std::pair<uint64_t, HardwareId>> seen;
    std::atomic<uint64_t> chainMoves {0};
};
