#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coinboard/HardwareConfiguration.h"
#include "coinboard/HardwareId.h"
#include "common/Logger.h"
#include "engine/OwedEscrow.h"
#include "engine/RecordJudge.h"
#include "engine/TamperCause.h"
#include "engine/TransactionPlan.h"
#include "register/Blockchain.h"
#include "register/Interface.h"

// Whose transaction a board transaction is, by one rule for every look at
// the board's records (the start's take-over, the board's set-up after a
// restart, a settings restart, the stop's, a running flow's, the status
// poll's). In a running process the register's memory is the whole truth:
// every action this side sends goes into it before its command goes out, so
// an action the board holds that the memory lacks is another sender's, in
// every transaction, one a lost start of this process opened included. The
// board's records stand in for the register only for what a power cut took
// from memory: at the process start, for the transactions the files name as
// the process found them, until the start's take-over of each is done. That
// is the register's last transaction, or the first one the board opened
// after it while the intent on disk says a start was about to go out after
// it (the disk refused the opening record, or the power went before it).
// What the files lack there is booked only where the board's chain proves
// it within the plan the files name; the proof is made here, once per
// transaction, from the board's records read through BoardRecords.
//
// The intent's journal ("intent.json") holds, beside the intent, the
// escrow's return a flow owes its customer (OwedEscrow, member "owed"):
// every write of the journal writes both, so that neither the intent's
// withdrawal nor the next start's intent drops the other.
class Recovery : public Common::Logger
{
public:
    using Action = CoinBoard::Transaction::Action;
    using Deadline = std::chrono::steady_clock::time_point;

    // The board's records the judge and the proof read, through the
    // engine's link.
    class BoardRecords
    {
    public:
        virtual ~BoardRecords() = default;
        virtual RecordJudge::TransactionRecord readTransaction(uint64_t id, Deadline deadline) = 0;
        virtual Common::ErrorCode readAction(uint64_t id, uint8_t index, Action& read, Deadline deadline) = 0;
        virtual RecordJudge::ChainRecord readChain(Deadline deadline) = 0;
        virtual CoinBoard::HardwareId deviceId() const = 0;
        // The board's records are left to the status pass's next look.
        virtual void recordsInDoubt() = 0;
    };

    // The engine's books, where what the board did is written.
    class Bookings
    {
    public:
        virtual ~Bookings() = default;
        virtual void raiseTamper(TamperCause cause) = 0;
        // The chain record of the register's transaction id as the board
        // finished it, on the local head.
        virtual Blockchain::Digest finishDigest(uint64_t id, uint32_t timestamp,
                                                CoinBoard::Transaction::State state) const = 0;
        // The board's record of action index booked as the live flow books
        // it (its record and the coins it moved, once).
        virtual void bookAction(uint64_t id, uint8_t index, const Action& record, const std::string& prefix,
                                bool inputToCarousel) = 0;
    };

    // What the board's chain proves of the actions of a transaction after
    // the register's, and what it was made on.
    struct Proof {
        uint64_t id = 0;
        size_t known = 0;
        size_t boardActions = 0;
        uint32_t timestamp = 0;
        uint8_t state = 0;
        Blockchain::Digest localHead {};
        Blockchain::Digest boardHead {};
        bool proven = false;
        // The board's records after known, with the arguments found.
        std::vector<Action> found;
    };

    // The board's transaction and chain head as this side last read them.
    struct BoardMark {
        uint64_t id = 0;
        CoinBoard::HardwareId head {};
    };

    Recovery(Register::Interface& books, const CoinBoard::HardwareConfiguration& layout);

    // What the intent the process found at its start binds.
    enum class Found {
        // Nothing: none, withdrawn, or one that names an earlier transaction.
        Nothing,
        // The first transaction the board opened after the files' last.
        Names,
        // Where it would name that transaction, it does not read (no plan,
        // one no request can ask, a field of another form): a broken
        // journal entry, which binds nothing; the engine raises the flag.
        Broken,
    };
    // The files as this process found them: called once, at its start,
    // before anything looks at the board.
    Found processStart();

    // The intent of a start about to go out for flow, after the register's
    // last transaction, with the board's transaction and head read before
    // it when they are known.
    nlohmann::json intent(const char* flow, const TransactionPlan& plan, const std::optional<BoardMark>& board) const;
    // That intent written to the disk before the start goes out; false when
    // the disk refuses it (the start does not go out).
    bool writeIntent(const char* flow, const TransactionPlan& plan, const std::optional<BoardMark>& board);
    // The intent of a start whose outcome is known (it did not go out, the
    // board refused it, or the first look at the board told what it opened)
    // is taken back: another sender's next transaction is not this side's.
    // False when the disk would not let it go: it is then written back by
    // retryWithdrawal (every status pass, before any new start, and before
    // register/set) or over by the next intent. So is whatever the start
    // found at the intent's name other than a file. The log says so once
    // per change (left, withdrawn), however often it is tried.
    bool withdrawIntent();
    // Also writes an owed return the disk refused.
    bool retryWithdrawal();
    bool intentLeft() const { return left; }

    // The escrow's return a flow owes (OwedEscrow), with the time it goes
    // back to the user until (the bound, on this process's clock).
    struct Owed {
        OwedEscrow record;
        std::chrono::steady_clock::time_point returnsUntil {};
    };
    // Written into the journal before the flow's end is announced; false
    // when the disk refused it: it is written again with every
    // retryWithdrawal (every status pass), and no start goes out before.
    bool owe(const OwedEscrow& record);
    // Its coins have left the escrow: taken out of the journal (a refusal
    // is written again as owe's is).
    bool owedSettled();
    std::optional<Owed> owedReturn() const;
    // Whether the journal on disk lacks the owed return as it stands.
    bool owedBehind() const { return owedUnwritten; }
    // With no start on its way: once the board (as last read) holds no
    // transaction the register does not, its head is the local one, and the
    // register's files hold its books, the intent on disk has told what it
    // had to (its transaction taken in and closed, or nothing opened after
    // the files' last), and is withdrawn.
    void settle(const BoardMark& board, const Blockchain::Digest& localHead);

    // Whether the board's records may stand in for the register's in
    // transaction id.
    bool standsIn(uint64_t id) const;
    // Whether the intent the process found names transaction id: the first
    // the board opened after the files' last, while that intent stands.
    bool intentNames(uint64_t id) const;

    // The plan the files name for transaction id: the intent's where it
    // names id, else its record's.
    struct FilesPlan {
        TransactionPlan plan;
        // Only a record that names no plan (written before plans were, or
        // one whose plan no request asks, ignored) leaves the search the
        // whole layout; never a transaction the intent names.
        bool wholeLayout = false;
        // The record's plan no request asks, cut short for the log.
        std::string ignored;
    };
    FilesPlan plan(uint64_t id) const;
    // The same, with a log line for one no request asks.
    FilesPlan filesPlan(uint64_t id) const;

    // What the board's chain proves of the actions of transaction id after
    // known, on the board's record of it as finished and the local head,
    // once per transaction: the proof at hand, or (when `search`) the
    // board's records read and searched now. Empty when there is none, or
    // the reads failed; situation then holds the failed read, and otherwise
    // the board's head (and the expected one, when proven).
    std::optional<Proof> proof(BoardRecords& board, uint64_t id, const std::vector<Action>& known,
                               const RecordJudge::TransactionRecord& finished, const Blockchain::Digest& localHead,
                               bool search, Deadline deadline, RecordJudge::Situation& situation);

    // Asks the judge, reading each record it asks for until deadline;
    // raises the judgement's tamper causes and leaves the board to the
    // status pass where it says so. Every look at the board's records goes
    // through here.
    RecordJudge::Judgement judge(BoardRecords& board, Bookings& bookings, RecordJudge::Situation& situation,
                                 Deadline deadline);

    // The actions the board holds of transaction id beyond known, in its
    // record of it as finished, judged on the board's chain: answer is
    // Success once it proves them, 152 and the flag when it does not, the
    // read's code when a record could not be read. Without a proof at hand
    // in a round that may let go of its locks, 150: the round ends needing
    // the proof. Under the engine's stop lock.
    struct Missing {
        Common::ErrorCode answer = Common::Success;
        std::optional<Proof> proof;
    };
    Missing proveMissing(BoardRecords& board, Bookings& bookings, uint64_t id, const std::vector<Action>& known,
                         const RecordJudge::TransactionRecord& finished, const Blockchain::Digest& localHead,
                         Deadline deadline, RecordJudge::Situation& situation);
    // Under the engine's stop lock: transaction id, which the board opened
    // without the register (situation: the take-over's judgement of it),
    // taken into the register. missing: the question of its actions, were
    // the board's records to stand in for the files.
    Common::ErrorCode takeIn(BoardRecords& board, Bookings& bookings, uint64_t id,
                             const RecordJudge::Situation& situation, RecordJudge::Situation missing,
                             const Blockchain::Digest& localHead, Deadline deadline);
    // What the proof found booked after the register's actions, as the live
    // flow books it; nothing else is.
    void bookFound(Bookings& bookings, uint64_t id, const Proof& proven, bool inputToCarousel);

    // A take-over of transaction id runs in rounds under the engine's stop
    // lock. The first may let go of its locks for the search of a proof
    // (the search then runs without them, and the last round finds it at
    // hand); a round's end answers what the take-over does next.
    enum class Answer { Done, NeedsProof };
    void roundBegins(bool mayWait);
    // ec: what the round came to; searched: the proof was searched for
    // before it.
    Answer roundEnds(uint64_t id, Common::ErrorCode ec, bool searched);
    // Whether the round asks for a search (its take-over comes back for it).
    bool proofNeeded() const { return proofWanted != 0; }
    // Whether transaction id was judged and refused by a take-over and is
    // left to register/set: not taken over again until the flag clears.
    bool leftToRegisterSet(uint64_t id) const { return takeOverLeft == id; }
    // The tamper flag cleared: the transaction left is the take-over's again.
    void tamperCleared() { takeOverLeft = 0; }

    // The start's take-over took transaction id into the register as the
    // one the intent names.
    void adopted(uint64_t id);
    // The register's memory holds every action this side sent in
    // transaction id (its take-over is done, this process opened it, took
    // it in as another sender's, or register/set loaded it): the board's
    // records stand in for nothing of it any more.
    void heldInMemory(uint64_t id);
    // Register/set loaded the books: the files of the start name nothing
    // any more.
    void booksLoaded();

private:
    bool intentNamesLocked(uint64_t id) const;
    // The found intent's standing ends with any intent this process
    // writes or withdraws: by identity, whatever the text.
    void supersedeFound();
    // Under intentMutex: the journal written whole, the intent part as
    // `intentPart` and the owed return beside it; false when the disk
    // refused it.
    bool storeJournal(bool owedChanged = false);
    // The owed return found in the journal at the start, taken out of the
    // document.
    void readOwed(nlohmann::json& found);
    // The judgement of a proof, for proveMissing.
    Common::ErrorCode judgeProof(BoardRecords& board, Bookings& bookings, uint64_t id, size_t missingCount,
                                 RecordJudge::Situation& situation, Deadline deadline);

    Register::Interface& books;
    const CoinBoard::HardwareConfiguration& layout;
    // Orders the intent's writes and withdrawals, and the owed return's.
    std::mutex intentMutex;
    // Under intentMutex: the journal's intent part as it is to be on disk
    // (null: withdrawn).
    nlohmann::json intentPart;
    // An intent the disk would not let go stays on disk until written back
    // or over.
    std::atomic<bool> left {false};
    // The journal on disk lacks the owed return as it stands.
    std::atomic<bool> owedUnwritten {false};
    mutable std::mutex mutex;
    // Under mutex: the files as the process found them.
    bool started = false;
    uint64_t filesLast = 0;
    bool lastDone = true;
    bool intentDone = true;
    // The plan of the intent that names the next transaction.
    TransactionPlan intentPlan;
    // This process wrote or withdrew an intent (or tried to): the one found
    // at the start names nothing it did not take in already.
    bool superseded = false;
    // The board's transaction the intent read before its start went out.
    std::optional<uint64_t> boardBefore;
    // The transaction the start's take-over took in as the intent's.
    uint64_t named = 0;
    // Under mutex: the escrow's return owed, if any.
    std::optional<Owed> owed;

    // The one proof of the transaction the take-over searched, under
    // proofMutex (innermost).
    std::mutex proofMutex;
    std::optional<Proof> made;
    // The transaction whose proof a thread is searching for (0: none); a
    // take-over of the same one (the stop's, meanwhile) waits for it on
    // proofSearched rather than search again.
    uint64_t proofSearching = 0;
    std::condition_variable proofSearched;

    // Under the engine's stop lock: a take-over round that may let go of its
    // locks for the search (round one), and the transaction it asks that
    // search for.
    bool proofMayWait = false;
    uint64_t proofWanted = 0;
    // The transaction a take-over judged and could not book.
    std::atomic<uint64_t> takeOverLeft {0};
};
