// The take-over of the board's records, one component: the take-over of a
// transaction (for every stop, the safe stop, a lost start, the status pass
// and the initialisation), the board's set-up take-over, the status pass's
// look for a transaction nobody drives and its look for another sender, the
// chain records and HEAD with their once-per-change notes, the close of a
// transaction the board no longer knows and the refusal of starts while the
// disk lags, with the state they keep. It owns the recovery, and reaches the
// engine only through the recovery's two interfaces (the board's records, the
// books) and Host (the stop's word, the locks, the flows, the board's chain
// as the cache keeps it).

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
#include "engine/BoardReturn.h"
#include "engine/Cache.h"
#include "engine/EngineTypes.h"
#include "engine/RecordJudge.h"
#include "engine/Recovery.h"
#include "register/Blockchain.h"
#include "register/Interface.h"

class TakeOver : public Common::Logger
{
public:
    using BoardFinish = EngineTypes::BoardFinish;
    using BoardTamper = EngineTypes::BoardTamper;
    using HardwareId = CoinBoard::HardwareId;
    using Deadline = Recovery::Deadline;

    // The chain is the engine's; it is only kept by reference here, and may
    // be made after this.
    TakeOver(Register::Interface& books, const CoinBoard::HardwareConfiguration& layout, Blockchain& chain);

    TakeOver(const TakeOver&) = delete;
    TakeOver& operator=(const TakeOver&) = delete;

    // Whose transaction the board's records may stand in for.
    Recovery& recovery() { return recover; }
    const Recovery& recovery() const { return recover; }

    // The board's transaction id, its own tampered flag and its chain head,
    // read for the looks alone: the cache keeps what the take-over and the
    // stop read.
    struct BoardChain {
        Common::ErrorCode ec = Common::Success;
        uint64_t id = 0;
        bool tampered = false;
        HardwareId head {};
    };
    // The engine's side of the take-over: the register's side of a question,
    // the deadline of a read of the board's records, the stop's word, the
    // locks, the flows that hold a transaction, and the board's chain as the
    // cache keeps it.
    class Host
    {
    public:
        virtual ~Host() = default;
        virtual RecordJudge::Situation situation(RecordJudge::Question question, uint64_t id,
                                                 size_t index = 0) const = 0;
        virtual Deadline recordDeadline() const = 0;
        // One answer wait of the board's from now.
        virtual Deadline answerDeadline() const = 0;
        // The stop lock, tried until its deadline; false when another stop
        // still holds it then.
        virtual bool takeStopLock(std::unique_lock<std::mutex>& lock) = 0;
        // The transaction's stop, with the stop lock held by the caller.
        virtual Common::ErrorCode stopHoldingLock(uint64_t id, bool ignoreStateError) = 0;
        // Whether the stop of transaction id lets an error state pass
        // without the flag.
        virtual bool ignoresStateError(uint64_t id, bool asked) const = 0;
        // The record lock: held by an action from the push of its record
        // until the board's answer tells whether the board took it.
        virtual std::unique_lock<std::mutex> lockRecords() = 0;
        // The flow lock when it is free now; an unowned lock otherwise.
        virtual std::unique_lock<std::mutex> tryFlowLock() = 0;
        // The link is active and the engine is not stopping.
        virtual bool boardReachable() const = 0;
        // The transaction of the sale whose input is paused, 0 when none is.
        virtual uint64_t pausedSale() const = 0;
        // Whether a flow, a start being admitted or a paused sale drives the
        // register's transaction id now.
        virtual bool isDriven(uint64_t id) const = 0;
        // Whether a feed ran in transaction id (its coins go to the carousels).
        virtual bool isFeedTransaction(uint64_t id) const = 0;
        // The operation that held transaction id ends with its close.
        virtual void transactionClosed(uint64_t id) = 0;
        // What the board's return leaves for the status pass.
        virtual BoardReturn& boardReturn() = 0;
        // Whether the status pass looks for another sender now: the board
        // set up, answering, nothing due of its return, no stop.
        virtual bool othersLookApplies() const = 0;
        // The board's chain read into the cache until it answers or the
        // deadline passes (the read's own code), or read once.
        virtual Common::ErrorCode readChainUntil(Deadline deadline) = 0;
        virtual Common::ErrorCode readChainOnce() = 0;
        // The board's chain and tampered flag as the cache holds them.
        virtual RecordJudge::ChainRecord cachedChain() const = 0;
        virtual Cache::Pair<bool> cachedTampered() const = 0;
        // Read once for the looks alone, the cache left as it is.
        virtual BoardChain readChainQuietly() = 0;
        virtual RecordJudge::TransactionRecord readTransactionQuietly(uint64_t id) = 0;
        // Read once into the cache.
        virtual RecordJudge::TransactionRecord readTransactionOnce(uint64_t id) = 0;
        // The board's identity and chain are known: a stop may weigh its
        // records.
        virtual void boardRead() = 0;
        // The board's chain reset, then the local one.
        virtual Common::ErrorCode resetTransactionChains() = 0;
    };
    // The engine as the take-over reaches it.
    struct Link {
        Recovery::BoardRecords& board;
        Recovery::Bookings& bookings;
        Host& host;
    };

    // ---- The take-over ---------------------------------------------------------
    // The one path from the board's record of transaction id into the
    // register: every action the board holds is taken over (a record the
    // register lacks or holds unfinished is booked as the live flow books
    // it, one the board never took is taken back), and when the board has
    // finished the transaction, or `how` asks for it and the board stops
    // it, the transaction is closed and chained. A transaction the register
    // does not know is taken into it first. Every stop, the safe stop, the
    // initialisation, a lost start and the status pass go through here.
    enum class How { Book, Close };
    Common::ErrorCode transactionTakeOver(Link link, uint64_t id, How how, bool ignoreStateError = false);
    // Under the stop lock: the actions of the board's record in the
    // register, in order; board receives the record they were taken from.
    Common::ErrorCode takeOverActions(Link link, uint64_t id, RecordJudge::TransactionRecord& board,
                                      Deadline deadline);
    // The board's set-up take-over, under the flow lock: the board's records
    // into the register, the escrows settled; the initialisation's answer
    // when the board's chain could not be read, which ends it.
    std::optional<Common::ErrorCode> takeOverBoardRecords(Link link, BoardTamper& tamper);
    // Under the flow lock, no start on its way: the intent on disk is
    // withdrawn once the register holds what it named.
    void settleIntent(Link link);
    // Under the poller's lock: the status pass's look for a transaction that
    // nobody drives any more: the register's, or one the board holds open
    // that the register does not know. Taken over and closed.
    void takeOverOrphan(Link link);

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
    // Whether no intent is left on disk that the disk would not let go (a
    // register load, which writes every register file itself, asks only
    // this); its refusal is logged as booksOnDisk logs it.
    bool intentWithdrawn();

    // ---- The others look ------------------------------------------------------
    // What this side's books say of the board's chain: the register's last
    // transaction, whether it is open, the flag and the local head.
    struct BooksMark {
        uint64_t lastId = 0;
        bool open = false;
        bool tampered = false;
        HardwareId head {};
        bool operator==(const BooksMark& other) const;
        bool operator!=(const BooksMark& other) const { return !(*this == other); }
    };
    BooksMark booksMark() const;
    // The status pass's look: the books as they stood and the board's read.
    struct OthersLook {
        BooksMark books;
        BoardChain board;
    };
    // The status pass's look at the board's chain while no transaction of
    // this side is open, in two steps around the board's return: its read is
    // the pass's first exchange, standing in for the heartbeat (nothing is
    // read, and the pass sends the heartbeat, where the look does not
    // apply); once the board's return is dealt with the read is judged. A
    // transaction the files do not name raises the flag, and so does the
    // board's report that it is tampered. The flow lock is taken only to
    // judge a read the books do not explain, and only when the books have
    // not moved since the read.
    std::optional<OthersLook> beginOthersLook(Link link);
    void endOthersLook(Link link, const OthersLook& look);
    // A start's look before anything of it goes out (its intent included),
    // under the flow lock: a transaction the files do not name on the board
    // raises the flag and refuses the start with 152, one only the intent
    // names refuses it with 150 until the take-over settled it; a board that
    // does not answer the look refuses it with the line's code. The id and
    // head it read go to mark, for the intent.
    Common::ErrorCode othersBeforeStart(Link link, std::optional<Recovery::BoardMark>& mark);
    // The same look once the board refused a start (with its intent
    // withdrawn): 152 when another sender's transaction is what the board
    // holds, else the board's refusal.
    Common::ErrorCode othersAfterRefusedStart(Link link, Common::ErrorCode refused);
    // Whether another sender's transaction is being taken in: the register
    // holds it open for that take-in, which closes it unless it holds
    // actions this side never sent.
    bool takingInOthers() const { return takingIn; }

private:
    RecordJudge::Judgement judge(Link link, RecordJudge::Situation& situation, Deadline deadline);
    // The take-over with the stop lock held by the caller.
    Common::ErrorCode takeOverHoldingLock(Link link, uint64_t id, How how, bool ignoreStateError);
    // Under the stop lock and the record lock: the actions the board holds
    // beyond the register's in a transaction it finished, booked once the
    // board's chain proves them; 152 and the flag when it does not. Without
    // a proof at hand in a round that may wait for one, 150: the round's end
    // (Recovery::roundEnds) asks for the search with the locks let go.
    Common::ErrorCode bookMissingActions(Link link, uint64_t id, const RecordJudge::TransactionRecord& board,
                                         Deadline deadline);
    // booksOnDisk's refusal of the starts begins, for the reason given:
    // logged once until it lets them again.
    void noteStartsRefused(const char* why);
    // The search for a take-over that let go of its locks for it.
    void proveAhead(Link link, uint64_t id);

    // Whether the board's transaction id is one the files do not name.
    bool isOthersTransaction(uint64_t id) const;
    // Whether it is one only the intent on disk names: an earlier start's
    // whose answer was lost, not settled yet.
    bool isIntentsTransaction(uint64_t id) const;
    // Under the flow lock, no transaction of this side open, the flag
    // clear: the board's transaction id and head as read. Success when they
    // are this side's; 152 once another sender's transaction raised the
    // flag (1953 for a head the local chain does not hold); 150 while the
    // board holds one only the intent names, which the status pass's
    // take-over settles first; the read code of a record that could not be
    // read. The record of another sender's transaction is read here unless
    // the caller read it already.
    Common::ErrorCode judgeBoardChain(Link link, uint64_t id, const HardwareId& head,
                                      const std::optional<RecordJudge::TransactionRecord>& record = std::nullopt);
    // Under the flow lock: another sender's transaction id, with its record
    // as read, raises the flag, 3481 while open (and the take-over takes it
    // in, booking nothing of it as this side's), 1953 once closed (its head
    // no longer follows HEAD). The record's read code when it could not be
    // read.
    Common::ErrorCode flagOthers(Link link, uint64_t id, const RecordJudge::TransactionRecord& record);

    // Under the poller's lock: a take-over of a transaction nobody drives
    // that failed is tried again a little later, not at every pass: the
    // board is asked nothing meanwhile.
    bool orphanRetryWaits() const;
    void orphanTakeOverFailed();
    // Under the poller's lock: the board's transaction id and head as the
    // status pass's look last judged them: the look judges nothing more
    // while they stay so.
    bool othersSeen(uint64_t id, const HardwareId& head) const;
    void noteOthersSeen(uint64_t id, const HardwareId& head);
    void forgetOthersSeen();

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
    std::atomic<bool> takingIn {false};
};
