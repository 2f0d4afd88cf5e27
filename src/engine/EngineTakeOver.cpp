// The board's records are the truth for money: after whatever cut an
// exchange short (answers lost, a stop, a power cut, a board restart, a link
// that comes back), the engine reads the board's record of the transaction
// and takes it over into the register here, in one place: the reads of the
// board's records, the take-over, the chain records and HEAD, and the close of
// a transaction nobody drives. The transaction stop (EngineTransactionStop.cpp),
// the safe stop and the head checks of the initialisation use it.
// What a record or an answer means is RecordJudge's to say, for every flow
// that reads one: judgeRecords() asks it and raises what it finds.

#include "engine/Engine.h"
#include "engine/EngineShared.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "String.h"
#include "common/MD5.h"

namespace {

using namespace EngineShared;
using CoinBoard::Transaction::Action;
using TransactionState = CoinBoard::Transaction::State;

// An emptying ends on a drop that finds no coin; its transaction's error
// state says only that. Such a transaction has no input and no other failure.
bool onlyNoCoinFailures(const std::vector<Action>& actions)
{
    for (const Action& action : actions) {
        if (action.type == Action::Type::Input) {
            return false;
        }
        if (action.failed() && (action.type == Action::Type::Escrow || action.code != Action::Code::CoinError)) {
            return false;
        }
    }
    return true;
}

// A read that quick-fails while another exchange retransmits, or goes out on
// a link without a session, is tried again until the deadline, unless the
// engine gives up on the board meanwhile (`goOn` false); one the board
// refused is tried once more at once: one refused answer must not hold a
// transaction back.
enum class Refusal { ReadAgain, Final };

template <typename Read, typename GoOn>
Common::ErrorCode readUntil(const Read& read, const GoOn& goOn, std::chrono::steady_clock::time_point deadline,
                            Refusal refusal = Refusal::ReadAgain)
{
    bool refusedOnce = refusal == Refusal::Final;
    for (;;) {
        const Common::ErrorCode ec = read();
        if (ec == Common::Success || !goOn()) {
            return ec;
        }
        if (!Common::isTransmissionFailure(ec)) {
            if (refusedOnce) {
                return ec;
            }
            refusedOnce = true;
        } else if (std::chrono::steady_clock::now() + PollInterval >= deadline) {
            return ec;
        }
        std::this_thread::sleep_for(PollInterval);
    }
}

} // namespace

// ---- Reading the board's records --------------------------------------------------

// A stop that has given up on the board (it has passed the stop's deadline,
// or the board left an exchange of the stop unanswered and is still silent)
// reads nothing again.
bool Engine::readsGoOn() const
{
    return running && !stopDeadlinePassed();
}

std::chrono::steady_clock::time_point Engine::recordDeadline() const
{
    const auto deadline = std::chrono::steady_clock::now() + 2 * driver.answerWait() + RecordReadMargin;
    const auto stop = stopDeadline();
    return stop ? std::min(deadline, *stop) : deadline;
}


Cache::TransactionStatus Engine::readTransactionRecord(uint64_t id, std::chrono::steady_clock::time_point deadline)
{
    Cache::TransactionStatus status;
    readUntil(
        [&] {
            status = cacheTransactionStatus(id);
            if (status.ec != Common::Success) {
                log(Log::Warning, "Transaction %zu not read - %s, reading it again", static_cast<size_t>(id),
                    ecName(status.ec).c_str());
            }
            return status.ec;
        },
        [this] { return readsGoOn(); }, deadline);
    return status;
}

Common::ErrorCode Engine::readActionRecord(uint64_t id, uint8_t index, Action& action,
                                           std::chrono::steady_clock::time_point deadline)
{
    return readUntil(
        [&] {
            Action read;
            const Common::ErrorCode ec = parser.transactionActionStatus(id, index, read);
            cache.write([&](Cache::Data& data) {
                data.actionStatuses[index] = Cache::ActionStatus {ec, ec == Common::Success ? read : Action()};
            });
            if (ec == Common::Success) {
                action = read;
            } else {
                log(Log::Warning, "Action %zu of transaction %zu not read - %s, reading it again",
                    static_cast<size_t>(index), static_cast<size_t>(id), ecName(ec).c_str());
            }
            return ec;
        },
        [this] { return readsGoOn(); }, deadline);
}

Common::ErrorCode Engine::readBoardChain(std::chrono::steady_clock::time_point deadline)
{
    return readUntil(
        [&] { return cacheManagementTransactionStatus(); },
        [this] { return readsGoOn(); }, deadline, Refusal::Final);
}

// ---- Judging the board's records ------------------------------------------------

RecordJudge::Situation Engine::recordSituation(RecordJudge::Question question, uint64_t id, size_t index) const
{
    RecordJudge::Situation situation;
    situation.question = question;
    situation.id = id;
    situation.index = index;
    situation.registerId = coinRegister.getLastTransactionId();
    situation.registerOpen = coinRegister.hasActiveTransaction();
    const auto actions = coinRegister.getActions();
    situation.registerActions = actions.size();
    if (index >= 1 && index <= actions.size()) {
        situation.registerType = actions[index - 1].type;
        situation.registerBooked = actions[index - 1].state.isFinished();
        situation.registerForeign = isOthers(actions[index - 1]);
    }
    situation.localHead = blockchain.getHead();
    situation.stopping = stopping;
    situation.linkActive = driver.isActive();
    situation.boardRead = boardRead;
    situation.recoverable = boardTakeOver.recovery().standsIn(id);
    return situation;
}

// Under the flow lock: no start is on its way.
void Engine::settleIntent()
{
    const auto board = boardChainStatus(cache);
    if (board.ec == Common::Success) {
        boardTakeOver.recovery().settle(Recovery::BoardMark {board.id, board.head}, blockchain.getHead());
    }
}

RecordJudge::ChainRecord Engine::boardChainRecord(std::chrono::steady_clock::time_point deadline)
{
    readBoardChain(deadline);
    const auto chain = boardChainStatus(cache);
    return RecordJudge::ChainRecord {chain.ec, chain.id, chain.head};
}

// The board's records and the books the recovery reads and writes,
// through this engine's link and register.
class Engine::RecoveryLink : public Recovery::BoardRecords, public Recovery::Bookings, public ::TakeOver::Host
{
public:
    explicit RecoveryLink(Engine& engine)
        : engine(engine)
    {
    }

    RecordJudge::TransactionRecord readTransaction(uint64_t id, Recovery::Deadline deadline) override
    {
        const Cache::TransactionStatus read = engine.readTransactionRecord(id, deadline);
        return RecordJudge::TransactionRecord {read.ec, read.timestamp, read.state, read.actionCount};
    }

    Common::ErrorCode readAction(uint64_t id, uint8_t index, Action& read, Recovery::Deadline deadline) override
    {
        return engine.readActionRecord(id, index, read, deadline);
    }

    RecordJudge::ChainRecord readChain(Recovery::Deadline deadline) override
    {
        return engine.boardChainRecord(deadline);
    }

    CoinBoard::HardwareId deviceId() const override
    {
        return engine.cache.read([](const Cache::Data& data) { return data.deviceId.value; });
    }

    void recordsInDoubt() override
    {
        engine.boardCameBack(BoardReturn::Seen::RecordsInDoubt);
    }

    void raiseTamper(TamperCause cause) override
    {
        engine.raiseTamper(cause);
    }

    Blockchain::Digest finishDigest(uint64_t id, uint32_t timestamp, TransactionState state) const override
    {
        return engine.boardTakeOver.chainDigest(*this, BoardFinish {id, timestamp, state});
    }

    void bookAction(uint64_t id, uint8_t index, const Action& record, const std::string& prefix,
                    bool inputToCarousel) override
    {
        engine.bookAction(id, index, record, prefix, inputToCarousel);
    }

    RecordJudge::Situation situation(RecordJudge::Question question, uint64_t id, size_t index) const override
    {
        return engine.recordSituation(question, id, index);
    }

    Recovery::Deadline recordDeadline() const override
    {
        return engine.recordDeadline();
    }

    bool takeStopLock(std::unique_lock<std::mutex>& lock) override
    {
        return engine.takeStopLock(lock);
    }

    uint64_t pausedSale() const override
    {
        return engine.pausedSale();
    }

    void transactionClosed(uint64_t id) override
    {
        engine.operations.transactionClosed(id);
    }

    ::TakeOver::Link link()
    {
        return ::TakeOver::Link {*this, *this, *this};
    }

private:
    Engine& engine;
};

RecordJudge::Judgement Engine::judgeRecords(RecordJudge::Situation& situation,
                                            std::chrono::steady_clock::time_point deadline)
{
    RecoveryLink link(*this);
    return boardTakeOver.recovery().judge(link, link, situation, deadline);
}

// ---- The take-over ----------------------------------------------------------------

// A proof of what the register's files lack is searched for with the locks
// let go (proveAhead), once; the take-over then runs again and finds it.
Common::ErrorCode Engine::transactionTakeOver(uint64_t id, TakeOver how, bool ignoreStateError)
{
    if (id == 0) {
        return Common::Success;
    }
    for (bool searched = false;; searched = true) {
        std::unique_lock<std::mutex> stopLock;
        if (!takeStopLock(stopLock)) {
            return Common::TransactionInProgress;
        }
        boardTakeOver.recovery().roundBegins(!searched);
        const Common::ErrorCode ec = takeOverHoldingLock(id, how, ignoreStateError);
        if (boardTakeOver.recovery().roundEnds(id, ec, searched) == Recovery::Answer::Done) {
            return ec;
        }
        // The round asked for the proof of this transaction.
        stopLock.unlock();
        proveAhead(id);
    }
}

Common::ErrorCode Engine::takeOverHoldingLock(uint64_t id, TakeOver how, bool ignoreStateError)
{
    using RecordJudge::Reading;
    using RecordJudge::Verdict;
    const auto deadline = recordDeadline();
    RecordJudge::Situation situation = recordSituation(RecordJudge::Question::TakeOver, id);
    const RecordJudge::Judgement judgement = judgeRecords(situation, deadline);
    switch (judgement.verdict) {
    case Verdict::CloseForgotten:
        return closeForgotten(id);
    case Verdict::Fail:
        if (judgement.reading == Reading::Busy) {
            log(Log::Error, "Take-over of transaction %zu: the register's transaction %zu is still open",
                static_cast<size_t>(id), static_cast<size_t>(situation.registerId));
        } else if (judgement.reading != Reading::ChainUnread) {
            log(Log::Error, "Take-over of transaction %zu: its record not read - %s", static_cast<size_t>(id),
                ecName(judgement.answer).c_str());
        }
        return judgement.answer;
    case Verdict::Skip:
        return judgement.answer;
    case Verdict::ChainBehind: {
        RecoveryLink link(*this);
        boardTakeOver.chainRecord(link.link(), RecordJudge::Question::CatchUp, id, std::nullopt);
        return Common::Success;
    }
    case Verdict::Adopt: {
        RecoveryLink link(*this);
        const Common::ErrorCode taken =
            boardTakeOver.recovery().takeIn(link, link, id, situation, recordSituation(RecordJudge::Question::TakeOverMissing, id, 1),
                            blockchain.getHead(), deadline);
        if (taken != Common::Success) {
            return taken;
        }
        break;
    }
    default:
        break;
    }

    Cache::TransactionStatus board;
    const Common::ErrorCode taken = takeOverActions(id, board, deadline);
    if (taken != Common::Success) {
        return taken;
    }
    RecordJudge::Situation end = recordSituation(RecordJudge::Question::TakeOverEnd, id);
    end.transaction = RecordJudge::TransactionRecord {board.ec, board.timestamp, board.state, board.actionCount};
    end.errorExcused = ignoresStateError(id, ignoreStateError);
    if (judgeRecords(end, deadline).verdict != Verdict::Chain) {
        if (how == TakeOver::Book) {
            return Common::Success;
        }
        return stopHoldingLock(id, ignoreStateError);
    }
    log(Log::Info, "Transaction %zu was finished on the board; taking it over", static_cast<size_t>(id));
    return transactionChain(BoardFinish {id, board.timestamp, board.state});
}

// Under the stop lock. The register's records and the board's meet here in
// order, so that the register's list of actions becomes the board's: what the
// chain record hashes must be what the board hashed.
Common::ErrorCode Engine::takeOverActions(uint64_t id, Cache::TransactionStatus& board,
                                          std::chrono::steady_clock::time_point deadline)
{
    using RecordJudge::Question;
    using RecordJudge::Reading;
    using RecordJudge::Verdict;
    // A live action between its push and the board's answer is left alone
    // until its command is resolved; the board's count of actions is read
    // after that, so that it holds every command the register recorded.
    std::lock_guard<std::mutex> records(recordMutex);
    const std::string prefix = " - take-over";
    board = readTransactionRecord(id, deadline);
    const RecordJudge::TransactionRecord record {board.ec, board.timestamp, board.state, board.actionCount};
    {
        RecordJudge::Situation situation = recordSituation(Question::TakeOverRecord, id);
        situation.transaction = record;
        const RecordJudge::Judgement judgement = judgeRecords(situation, deadline);
        if (judgement.verdict == Verdict::Fail) {
            log(Log::Error, "%s: transaction %zu not read - %s", prefix.c_str(), static_cast<size_t>(id),
                ecName(judgement.answer).c_str());
            return judgement.answer;
        }
    }
    for (size_t k = 1; k <= board.actionCount; ++k) {
        const auto index = static_cast<uint8_t>(k);
        RecordJudge::Situation situation = recordSituation(Question::TakeOverAction, id, k);
        situation.transaction = record;
        const RecordJudge::Judgement judgement = judgeRecords(situation, deadline);
        if (judgement.verdict == Verdict::Skip) {
            continue;
        }
        if (judgement.verdict == Verdict::ProveMissing) {
            return bookMissingActions(id, board, deadline);
        }
        // A record the register keeps of another sender's action is judged
        // without reading the board's.
        const Action read = situation.action ? situation.action->action : Action();
        if (judgement.verdict == Verdict::LeaveToStop) {
            log(Log::Warning, "%s: action %zu (%s) of transaction %zu is not in the register; booked once the board "
                              "has finished the transaction",
                prefix.c_str(), k, Action::typeToStr(read.type).c_str(), static_cast<size_t>(id));
            break;
        }
        switch (judgement.verdict) {
        case Verdict::Fail:
            if (judgement.reading == Reading::Mismatched) {
                log(Log::Error, "%s: action %zu of transaction %zu is %s on the board, %s in the register",
                    prefix.c_str(), k, static_cast<size_t>(id), Action::typeToStr(read.type).c_str(),
                    Action::typeToStr(*situation.registerType).c_str());
            } else if (judgement.reading == Reading::Foreign) {
                log(Log::Error, "%s: action %zu of transaction %zu is another sender's on the board's link: nothing "
                                "of it is booked",
                    prefix.c_str(), k, static_cast<size_t>(id));
                if (k == coinRegister.getActionCount() + 1) {
                    // Kept as another sender's record (no argument, no
                    // coin), so that the files say so too: a later start
                    // must not take it for one whose record the disk
                    // refused.
                    Action other = read;
                    other.args.clear();
                    coinRegister.actionPush(other);
                }
            } else {
                log(Log::Error, "%s: action %zu of transaction %zu not read - %s", prefix.c_str(), k,
                    static_cast<size_t>(id), ecName(judgement.answer).c_str());
            }
            return judgement.answer;
        case Verdict::AddInput:
        case Verdict::AddInputAndBook: {
            log(Log::Error, "%s: input %zu of transaction %zu is not in the register; booked from the board",
                prefix.c_str(), k, static_cast<size_t>(id));
            Action input;
            input.type = Action::Type::Input;
            coinRegister.actionPush(input);
            if (judgement.verdict == Verdict::AddInput) {
                continue;
            }
            break;
        }
        default:
            break;
        }
        log(Log::Info, "%s: action %zu (%s) booked from the board's record (code=0x%02x, state=0x%02x)",
            prefix.c_str(), k, Action::typeToStr(read.type).c_str(), static_cast<unsigned>(read.code),
            static_cast<unsigned>(read.state.value()));
        bookAction(id, index, read, String::format(" - index=%02zu take-over", k), isFeedTransaction(id));
    }
    for (;;) {
        RecordJudge::Situation situation =
            recordSituation(Question::TakeOverCount, id, coinRegister.getActionCount());
        situation.transaction = record;
        const RecordJudge::Judgement judgement = judgeRecords(situation, deadline);
        if (judgement.verdict == Verdict::Fail) {
            log(Log::Error, "%s: the register holds %zu actions of transaction %zu, the board %zu", prefix.c_str(),
                situation.registerActions, static_cast<size_t>(id), static_cast<size_t>(board.actionCount));
            return judgement.answer;
        }
        if (judgement.verdict != Verdict::TakeBack) {
            return Common::Success;
        }
        log(Log::Warning, "%s: action %zu never reached the board; taken back", prefix.c_str(),
            situation.registerActions);
        coinRegister.actionPop();
    }
}

// Under the stop lock and the record lock. The board finished transaction
// id with actions beyond those the register holds: the disk refused their
// records (or the whole transaction) before a power cut or a stop. What the
// board's chain proves is booked as the live flow books it; nothing else is.
Common::ErrorCode Engine::bookMissingActions(uint64_t id, const Cache::TransactionStatus& board,
                                             std::chrono::steady_clock::time_point deadline)
{
    const std::vector<Action> known = coinRegister.getActions();
    RecordJudge::Situation situation =
        recordSituation(RecordJudge::Question::TakeOverMissing, id, known.size() + 1);
    RecoveryLink link(*this);
    const Recovery::Missing missing =
        boardTakeOver.recovery().proveMissing(link, link, id, known, {board.ec, board.timestamp, board.state, board.actionCount},
                              blockchain.getHead(), deadline, situation);
    if (missing.answer != Common::Success) {
        return missing.answer;
    }
    boardTakeOver.recovery().bookFound(link, id, *missing.proof, isFeedTransaction(id));
    return Common::Success;
}

// Without the stop lock or the record lock: the search may take a while
// (a transaction without its plan), and neither a request nor the stop has
// to wait for it. The take-over that asked for it takes its locks again and
// finds the proof at hand.
void Engine::proveAhead(uint64_t id)
{
    const auto deadline = recordDeadline();
    const Cache::TransactionStatus board = readTransactionRecord(id, deadline);
    if (board.ec != Common::Success || !board.state.isFinished()) {
        return;
    }
    const bool registers = coinRegister.getLastTransactionId() == id;
    const std::vector<Action> known = registers ? coinRegister.getActions() : std::vector<Action>();
    RecordJudge::Situation situation = recordSituation(RecordJudge::Question::TakeOverMissing, id, known.size() + 1);
    situation.transaction = RecordJudge::TransactionRecord {board.ec, board.timestamp, board.state, board.actionCount};
    RecoveryLink link(*this);
    boardTakeOver.recovery().proof(link, id, known, *situation.transaction, blockchain.getHead(), true, deadline, situation);
}

Common::ErrorCode Engine::transactionChain(const BoardFinish& finish)
{
    RecoveryLink link(*this);
    return boardTakeOver.transactionChain(link.link(), finish);
}

bool Engine::catchUpChain(uint64_t id)
{
    RecoveryLink link(*this);
    return boardTakeOver.catchUpChain(link.link(), id);
}

Common::ErrorCode Engine::closeForgotten(uint64_t id)
{
    RecoveryLink link(*this);
    return boardTakeOver.closeForgotten(link.link(), id);
}

bool Engine::booksOnDisk()
{
    RecoveryLink link(*this);
    return boardTakeOver.booksOnDisk(link);
}

// The emptying's stop ignores the error state its no-coin drops leave; a
// take-over after a restart knows no flow and tells the emptying by its
// actions.
bool Engine::ignoresStateError(uint64_t id, bool asked) const
{
    if (asked || isEmptyingTransaction(id)) {
        return true;
    }
    const bool knownFlow = isFeedTransaction(id) || (coinRegister.getLastTransactionId() == id && isDriven(id));
    return !knownFlow && onlyNoCoinFailures(coinRegister.getActions());
}

bool Engine::isFeedTransaction(uint64_t id) const
{
    return id != 0 && operations.kindIn(id) == Operations::Kind::Feed;
}

bool Engine::isEmptyingTransaction(uint64_t id) const
{
    const auto kind = operations.kindIn(id);
    return id != 0 && (kind == Operations::Kind::Emptying || kind == Operations::Kind::Align);
}

// ---- Transactions nobody drives ----------------------------------------------------

bool Engine::isDriven(uint64_t id) const
{
    return operations.stopHeld() || operations.isRunning(Operations::Kind::Sale) || pausedSale() == id;
}

// Under the poller's lock. A take-over that fails is tried again a little
// later, not at every pass: the board is asked nothing meanwhile. The note of
// the board's records stays due until their look has gone through.
void Engine::takeOverOrphan()
{
    const bool registerOpen = coinRegister.hasActiveTransaction();
    if ((!registerOpen && !boardReturn.recordsDue()) || boardTakeOver.orphanRetryWaits()) {
        return;
    }
    BoardReturn::Taken records = boardReturn.take(BoardReturn::Due::Records);
    std::unique_lock<std::mutex> flow(flowMutex, std::try_to_lock);
    if (!flow.owns_lock() || !driver.isActive() || stopping) {
        return;
    }
    if (coinRegister.hasActiveTransaction()) {
        const uint64_t id = coinRegister.getLastTransactionId();
        if (isDriven(id)) {
            return;
        }
        if (boardTakeOver.recovery().leftToRegisterSet(id)) {
            return;
        }
        log(Log::Warning, "Transaction %zu is driven by nobody; taking it over", static_cast<size_t>(id));
        if (transactionTakeOver(id, TakeOver::Close) != Common::Success) {
            boardTakeOver.orphanTakeOverFailed();
        }
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + driver.answerWait();
    if (readBoardChain(deadline) != Common::Success) {
        return;
    }
    const auto board = boardChainStatus(cache);
    const uint64_t known = coinRegister.getLastTransactionId();
    if (board.id != 0 && board.id != known) {
        if (boardTakeOver.recovery().leftToRegisterSet(board.id)) {
            return;
        }
        log(Log::Warning, "The board holds transaction %zu that the register does not know; taking it over",
            static_cast<size_t>(board.id));
        if (transactionTakeOver(board.id, TakeOver::Close) != Common::Success) {
            boardTakeOver.orphanTakeOverFailed();
            return;
        }
    } else if (board.head != blockchain.getHead()) {
        catchUpChain(known);
    }
    settleIntent();
    records.looked();
}


// Under the poller's lock, once the board answers again. A parked operation
// waits for its client, who may never come back to it: the transaction it
// holds, gone from the board, would keep the machine from selling until then.
void Engine::closeForgottenParked()
{
    BoardReturn::Taken parkedNote = boardReturn.take(BoardReturn::Due::Parked);
    for (const Operations::Parked& parked : operations.parkedInTransactions()) {
        std::unique_lock<std::mutex> flow(flowMutex, std::try_to_lock);
        if (!flow.owns_lock() || !driver.isActive() || stopping) {
            return;
        }
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::ParkedHeld, parked.transaction);
        const RecordJudge::Judgement judgement = judgeRecords(situation, recordDeadline());
        if (judgement.verdict == RecordJudge::Verdict::Fail) {
            return;
        }
        if (judgement.verdict != RecordJudge::Verdict::TakeOver) {
            continue;
        }
        // Its client's accept or cancel may have taken it up meanwhile.
        Operations::Ticket ticket = operations.take(parked.kind, parked.transaction);
        if (!ticket) {
            continue;
        }
        log(Log::Error, "The board no longer holds transaction %zu of the %s; taking it over",
            static_cast<size_t>(parked.transaction), Operations::name(parked.kind));
        const Common::ErrorCode closed = transactionTakeOver(parked.transaction, TakeOver::Close);
        if (coinRegister.hasActiveTransaction() && coinRegister.getLastTransactionId() == parked.transaction) {
            // Looked at again at the next pass.
            operations.park(std::move(ticket), parked.kind);
            return;
        }
        ticket.complete([&] {
            if (parked.kind == Operations::Kind::PausedSale) {
                endForgottenSale(closed);
            }
        });
    }
    parkedNote.looked();
}
