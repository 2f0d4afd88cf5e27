// The board's records are the truth for money: after whatever cut an
// exchange short (answers lost, a stop, a power cut, a board restart, a link
// that comes back), the engine reads the board's record of the transaction
// and takes it over into the register here, in one place. The transaction
// stop, the safe stop and the head checks of the initialisation use it.
// What a record or an answer means is RecordJudge's to say, for every flow
// that reads one: judgeRecords() asks it and raises what it finds.

#include "engine/Engine.h"

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "String.h"
#include "common/MD5.h"
#include "engine/Completion.h"

namespace {

using CoinBoard::Transaction::Action;
using TransactionState = CoinBoard::Transaction::State;

constexpr auto PollInterval = std::chrono::milliseconds(50);
// How often a stop tries the lock that another stop holds.
constexpr auto StopLockRetry = std::chrono::milliseconds(5);
// A read of the board's records gets this much beyond the link's two answer
// waits: time for the new session after an exchange whose answers were lost.
constexpr auto RecordReadMargin = std::chrono::milliseconds(1000);
// A take-over of a transaction nobody drives that failed is tried again
// after this long.
constexpr auto OrphanRetryPeriod = std::chrono::seconds(2);

std::string ecName(Common::ErrorCode ec)
{
    return Common::ec2str(ec);
}

// A transaction's end as it reaches the stop waiting for it.
struct TransactionReport {
    Common::ErrorCode ec = Common::Success;
    uint64_t id = 0;
    uint32_t timestamp = 0;
    TransactionState state;
};

struct BoardChainStatus {
    Common::ErrorCode ec = Common::Success;
    uint64_t id = 0;
    CoinBoard::HardwareId head {};
};

BoardChainStatus boardChainStatus(const Cache& cache)
{
    return cache.read([](const Cache::Data& data) {
        return BoardChainStatus {data.boardTransactionId.ec, data.boardTransactionId.value,
                                 data.boardTransactionHead.value};
    });
}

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
    situation.recoverable = recovery.standsIn(id);
    return situation;
}

// Under the flow lock: no start is on its way.
void Engine::settleIntent()
{
    const auto board = boardChainStatus(cache);
    if (board.ec == Common::Success) {
        recovery.settle(Recovery::BoardMark {board.id, board.head}, blockchain.getHead());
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
class Engine::RecoveryLink : public Recovery::BoardRecords, public Recovery::Bookings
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
        return engine.chainDigest(BoardFinish {id, timestamp, state});
    }

    void bookAction(uint64_t id, uint8_t index, const Action& record, const std::string& prefix,
                    bool inputToCarousel) override
    {
        engine.bookAction(id, index, record, prefix, inputToCarousel);
    }

private:
    Engine& engine;
};

RecordJudge::Judgement Engine::judgeRecords(RecordJudge::Situation& situation,
                                            std::chrono::steady_clock::time_point deadline)
{
    RecoveryLink link(*this);
    return recovery.judge(link, link, situation, deadline);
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
        recovery.roundBegins(!searched);
        const Common::ErrorCode ec = takeOverHoldingLock(id, how, ignoreStateError);
        if (recovery.roundEnds(id, ec, searched) == Recovery::Answer::Done) {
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
    case Verdict::ChainBehind:
        chainRecord(RecordJudge::Question::CatchUp, id, std::nullopt);
        return Common::Success;
    case Verdict::Adopt: {
        RecoveryLink link(*this);
        const Common::ErrorCode taken =
            recovery.takeIn(link, link, id, situation, recordSituation(RecordJudge::Question::TakeOverMissing, id, 1),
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
        recovery.proveMissing(link, link, id, known, {board.ec, board.timestamp, board.state, board.actionCount},
                              blockchain.getHead(), deadline, situation);
    if (missing.answer != Common::Success) {
        return missing.answer;
    }
    recovery.bookFound(link, id, *missing.proof, isFeedTransaction(id));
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
    recovery.proof(link, id, known, *situation.transaction, blockchain.getHead(), true, deadline, situation);
}

Common::ErrorCode Engine::transactionChain(const BoardFinish& finish)
{
    return chainRecord(RecordJudge::Question::Chain, finish.id, finish);
}

bool Engine::catchUpChain(uint64_t id)
{
    std::unique_lock<std::mutex> stopLock;
    if (id == 0 || !takeStopLock(stopLock)) {
        return false;
    }
    bool chained = false;
    chainRecord(RecordJudge::Question::CatchUp, id, std::nullopt, &chained);
    return chained;
}

// Under the stop lock. The chain takes the record only when the board's head
// is its digest on the local head: the board chained exactly this. The
// board's head is read before anything is set, so that a board that cannot
// be read leaves the transaction open for a later take-over to chain.
Common::ErrorCode Engine::chainRecord(RecordJudge::Question question, uint64_t id, std::optional<BoardFinish> finish,
                                      bool* chained)
{
    using RecordJudge::Verdict;
    RecordJudge::Situation situation = recordSituation(question, id);
    if (finish) {
        situation.expectedHead = chainDigest(*finish);
    }
    const RecordJudge::Judgement judgement = judgeRecords(situation, recordDeadline());
    if (judgement.verdict == Verdict::Skip) {
        return judgement.answer;
    }
    if (judgement.verdict == Verdict::Fail) {
        log(Log::Error, " - Transaction Stop: the board's head not read; transaction %zu stays open",
            static_cast<size_t>(id));
        return judgement.answer;
    }
    if (!finish) {
        finish = BoardFinish {id, situation.transaction->timestamp, situation.transaction->state};
    }
    // The stop's end: the register's transaction takes the board's final
    // state, whatever the heads say. A catch-up finds it closed already.
    const bool closing = question == RecordJudge::Question::Chain;
    if (closing) {
        coinRegister.transactionStateSet(finish->state);
        log(Log::Info, "Transaction HEAD (local):  %s", Common::MD5::toString(*situation.expectedHead).c_str());
        log(Log::Info, "Transaction HEAD (remote): %s", Common::MD5::toString(situation.chain->head).c_str());
    }
    if (judgement.verdict == Verdict::ResetChain) {
        log(Log::Warning, " - Transaction Stop: blockchain does not match");
        blockchain.reset();
        return judgement.answer;
    }
    if (!closing) {
        log(Log::Warning, "Transaction %zu was chained on the board only; chaining it", static_cast<size_t>(id));
    } else if (pausedSale() != id && coinRegister.getVirtualEscrow().total() > 0) {
        // Coins a carousel took for a sale that nobody will accept or cancel
        // any more stay in their carousel. Booked before the chain takes the
        // record: a status pass stores HEAD as soon as the chain holds a
        // record whose books are on disk, and every booking of the close
        // must be among them.
        coinRegister.virtualEscrowToCarousel();
    }
    chainAdd(*finish);
    if (chained != nullptr) {
        *chained = true;
    }
    if (!closing) {
        return storeHead();
    }
    const Common::ErrorCode stored = storeHead();
    if (stored != Common::Success) {
        return stored;
    }
    operations.transactionClosed(id);
    log(Log::Info, " - Transaction Stop: done");
    return Common::Success;
}

Blockchain::Digest Engine::chainDigest(const BoardFinish& finish) const
{
    const auto deviceId = cache.read([](const Cache::Data& data) { return data.deviceId.value; });
    return Common::MD5::calculate(Blockchain::record(finish.id, deviceId, finish.timestamp, finish.state,
                                                     coinRegister.getActions(), blockchain.getHead()));
}

void Engine::chainAdd(const BoardFinish& finish)
{
    const auto deviceId = cache.read([](const Cache::Data& data) { return data.deviceId.value; });
    blockchain.add(finish.id, deviceId, finish.timestamp, finish.state, coinRegister.getActions());
}

Common::ErrorCode Engine::storeHead()
{
    bool waiting = false;
    const Common::ErrorCode stored = blockchain.storeAfter(coinRegister, &waiting);
    if (stored != Common::Success) {
        // Written again with the next look at the books.
        if (!headFailed.exchange(true)) {
            log(Log::Warning, " - Transaction Stop: Could not store blockchain head");
        }
        raiseTamper(TamperCause::HeadNotStored);
        return stored;
    }
    if (waiting) {
        if (!headWaiting.exchange(true)) {
            log(Log::Warning, "HEAD stays at the last transaction whose books reached the disk until the register "
                              "files hold the books again");
        }
        return Common::Success;
    }
    const bool waited = headWaiting.exchange(false);
    if (headFailed.exchange(false) || waited) {
        log(Log::Info, "HEAD follows the register files again");
    }
    return Common::Success;
}

bool Engine::booksOnDisk()
{
    // Tried at every status pass and every request while the disk refuses:
    // a refusal is logged as it begins and as it ends.
    const bool books = coinRegister.retryWrites();
    const bool onDisk = books && recovery.retryWithdrawal();
    if (!onDisk) {
        if (!startsRefused.exchange(true)) {
            log(Log::Error, "%s: every sale, pay-out, feed, emptying and alignment is refused (228) until the disk "
                            "takes them",
                books ? "The intent of a start whose outcome is known cannot be withdrawn"
                      : "The register files are behind the books (the disk refuses writes)");
        }
        return false;
    }
    if (startsRefused.exchange(false)) {
        log(Log::Info, "The register's files hold the books and no intent is left: transactions start again");
    }
    storeHead();
    return true;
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

// Under the stop lock. What the register booked of the transaction stays
// booked; without the board's record it cannot be chained, and the books
// are no longer vouched for: the judgement that closes it raises the tamper
// of a transaction whose status cannot be read. The register's load then
// starts the chains over.
Common::ErrorCode Engine::closeForgotten(uint64_t id)
{
    log(Log::Error, "Transaction %zu is unknown to the board (replaced, or restarted without its records): closed "
                    "in the register with what it booked, not chained",
        static_cast<size_t>(id));
    if (coinRegister.getLastTransactionId() == id && coinRegister.hasActiveTransaction()) {
        coinRegister.transactionStateSet(TransactionState(TransactionState::Stop | TransactionState::Finished
                                                          | TransactionState::Error));
        if (pausedSale() != id && coinRegister.getVirtualEscrow().total() > 0) {
            coinRegister.virtualEscrowToCarousel();
        }
    }
    operations.transactionClosed(id);
    return Common::TransactionTampered;
}

// Under the poller's lock. A take-over that fails is tried again a little
// later, not at every pass: the board is asked nothing meanwhile. The note of
// the board's records stays due until their look has gone through.
void Engine::takeOverOrphan()
{
    const bool registerOpen = coinRegister.hasActiveTransaction();
    if ((!registerOpen && !boardReturn.recordsDue()) || std::chrono::steady_clock::now() < orphanRetryAt) {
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
        if (recovery.leftToRegisterSet(id)) {
            return;
        }
        log(Log::Warning, "Transaction %zu is driven by nobody; taking it over", static_cast<size_t>(id));
        if (transactionTakeOver(id, TakeOver::Close) != Common::Success) {
            orphanRetryAt = std::chrono::steady_clock::now() + OrphanRetryPeriod;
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
        if (recovery.leftToRegisterSet(board.id)) {
            return;
        }
        log(Log::Warning, "The board holds transaction %zu that the register does not know; taking it over",
            static_cast<size_t>(board.id));
        if (transactionTakeOver(board.id, TakeOver::Close) != Common::Success) {
            orphanRetryAt = std::chrono::steady_clock::now() + OrphanRetryPeriod;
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

// ---- Stopping a transaction -------------------------------------------------------

// Another stop holds the lock for at most its own bounded wait for the board,
// which a stop that meets it waits out; never past the engine stop's deadline.
// Tried in a loop, as the flow lock is: std::timed_mutex waits in
// pthread_mutex_clocklock, which this tool chain's thread sanitizer does not
// intercept.
bool Engine::takeStopLock(std::unique_lock<std::mutex>& lock)
{
    lock = std::unique_lock<std::mutex>(stopMutex, std::defer_lock);
    auto deadline = std::chrono::steady_clock::now() + 4 * driver.answerWait() + 2 * RecordReadMargin;
    if (const auto stop = stopDeadline()) {
        deadline = std::min(deadline, *stop);
    }
    while (!lock.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            log(Log::Error, " - Transaction Stop: another stop is still waiting for the board");
            return false;
        }
        std::this_thread::sleep_for(StopLockRetry);
    }
    return true;
}

// Stops are serialised, so two callers that stop one transaction at once
// (a flow's stop beside the safe stop of a shutdown) chain it only once: the
// second finds it no longer active and returns without a word to the board.
Common::ErrorCode Engine::transactionPackagedStop(uint64_t id, bool ignoreStateError)
{
    log(Log::Info, " - Transaction Stop: ...");
    std::unique_lock<std::mutex> stopLock;
    if (!takeStopLock(stopLock)) {
        return Common::TransactionInProgress;
    }
    return stopHoldingLock(id, ignoreStateError);
}

// The wait for the board's report is bounded: a board that reports nothing
// and whose record cannot be read leaves the transaction open, in the
// register and on the board, for the take-over of the status pass or the
// next initialisation.
Common::ErrorCode Engine::stopHoldingLock(uint64_t id, bool ignoreStateError)
{
    if (!coinRegister.hasActiveTransaction() || coinRegister.getLastTransactionId() != id) {
        log(Log::Warning, " - Transaction Stop: no active transaction");
        return Common::Success;
    }
    if (!driver.isActive()) {
        // The link comes back with a new session after an exchange whose
        // answers were lost.
        const auto deadline = recordDeadline();
        while (running && !driver.isActive() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(PollInterval);
        }
        if (!driver.isActive()) {
            log(Log::Error, " - Transaction Stop: Skipped - Device inactive");
            boardCameBack(BoardReturn::Seen::RecordsInDoubt);
            return Common::TransmissionTimeout;
        }
    }
    // A stopping engine that has given up on the board sends it nothing
    // more: the next start's initialisation closes the transaction.
    if (stopDeadlinePassed()) {
        log(Log::Error, " - Transaction Stop: Skipped - engine stopping");
        return Common::TransmissionTimeout;
    }
    awaitRunningAction(id);

    auto completion = std::make_shared<Completion<TransactionReport>>();
    const int slot = transactionFinished.connect(
        [this, completion](Common::ErrorCode ec, uint64_t reportedId, uint32_t timestamp, TransactionState state) {
            completion->offer(TransactionReport {ec, reportedId, timestamp, state});
            wakeWaiters();
        });

    const Common::ErrorCode first = sendStop(id);

    const auto deadline = boardWaitDeadline();
    std::thread waiter([this, id, deadline] { transactionAsyncWait(id, deadline); });
    pollUntil([&completion] { return completion->isFilled(); }, deadline);
    transactionFinished.disconnect(slot);
    waiter.join();

    RecordJudge::Situation situation = recordSituation(RecordJudge::Question::StopEnd, id);
    situation.exchange = first;
    const std::optional<TransactionReport> reported = completion->report();
    if (reported) {
        situation.report = reported->ec;
        situation.reportState = reported->state;
    }
    situation.errorExcused = ignoresStateError(id, ignoreStateError);
    // No report, or a waiter that could not read: the board's record tells.
    const RecordJudge::Judgement judgement = judgeRecords(situation, recordDeadline());
    switch (judgement.verdict) {
    case RecordJudge::Verdict::CloseForgotten:
        return closeForgotten(id);
    case RecordJudge::Verdict::Fail:
        if (judgement.reading == RecordJudge::Reading::StatusRefused) {
            log(Log::Error, " - Transaction Stop: Response error - %s", ecName(reported->ec).c_str());
        } else {
            log(Log::Error, " - Transaction Stop: Timeout");
        }
        return judgement.answer;
    default:
        break;
    }
    BoardFinish finish {id, reported ? reported->timestamp : 0, situation.reportState};
    if (!reported || reported->ec != Common::Success) {
        finish.timestamp = situation.transaction->timestamp;
        finish.state = situation.transaction->state;
    }
    Cache::TransactionStatus board;

    // What the stop ended on the board (a pending input, an action whose
    // report the link lost) is read back: the board hashed its final
    // records, so the chain record must hold them too.
    const Common::ErrorCode taken = takeOverActions(id, board, recordDeadline());
    if (taken != Common::Success) {
        // A proof the take-over searches for with its locks let go comes
        // back here.
        if (!recovery.proofNeeded()) {
            log(Log::Error, " - Transaction Stop: transaction %zu stays open until its record is read",
                static_cast<size_t>(id));
        }
        return taken;
    }
    const Common::ErrorCode chained = transactionChain(finish);
    return chained != Common::Success ? chained : first;
}

// A drop or an escrow move the board still runs is let finish before the
// stop: a board stops what still runs, and the customer's coins would stay
// in the escrow of a return cut short. Its end is the board's record, which
// the take-over after the stop books; a board that does not finish it
// within one answer wait (or the stop's time) is stopped all the same, and
// the record says what it did; an action that had its answer wait from the
// engine's stop already is not waited for again. A pending input is the
// stop's to end.
void Engine::awaitRunningAction(uint64_t id)
{
    if (!coinRegister.hasActions() || coinRegister.isLastActionDone() || coinRegister.isLastActionInput()) {
        return;
    }
    const auto k = static_cast<uint8_t>(coinRegister.getActionCount());
    if (isOverdueAction(id, k)) {
        log(Log::Warning, " - Transaction Stop: action %zu had its answer wait; stopping all the same",
            static_cast<size_t>(k));
        return;
    }
    const auto finishedOnBoard = [this, id, k] {
        if (isActionDone(k)) {
            return true;
        }
        Action read;
        const Common::ErrorCode ec = parser.transactionActionStatus(id, k, read);
        // A record the board refuses (never taken) runs nothing; a read
        // lost on the line is tried again.
        return ec == Common::Success ? read.state.isFinished() : !Common::isTransmissionFailure(ec);
    };
    if (finishedOnBoard()) {
        return;
    }
    log(Log::Info, " - Transaction Stop: action %zu still runs on the board; its end is awaited",
        static_cast<size_t>(k));
    if (!pollUntil(finishedOnBoard, boardWaitDeadline())) {
        log(Log::Warning, " - Transaction Stop: action %zu has not ended; stopping all the same",
            static_cast<size_t>(k));
        noteOverdueAction(id, k);
    }
}

// A stop whose answers were lost may have stopped the transaction all the
// same; one the board refused gets the cancel and the second stop, and
// raises the tamper flag.
Common::ErrorCode Engine::sendStop(uint64_t id)
{
    Common::ErrorCode ec = parser.transactionStop(id);
    for (int attempt = 0; ec != Common::Success && Common::isTransmissionFailure(ec) && attempt < 2; ++attempt) {
        RecordJudge::Situation situation = recordSituation(RecordJudge::Question::LostStop, id);
        situation.exchange = ec;
        const RecordJudge::Judgement judgement = judgeRecords(situation, recordDeadline());
        if (judgement.verdict != RecordJudge::Verdict::SendAgain) {
            if (judgement.reading == RecordJudge::Reading::Finished) {
                log(Log::Warning, " - Transaction Stop: answer lost - %s, the board finished the transaction",
                    ecName(ec).c_str());
            } else {
                log(Log::Error, " - Transaction Stop: answer lost - %s, the board's record not read",
                    ecName(ec).c_str());
            }
            return judgement.answer;
        }
        log(Log::Warning, " - Transaction Stop: answer lost - %s, stopping again", ecName(ec).c_str());
        ec = parser.transactionStop(id);
    }
    if (ec == Common::Success || Common::isTransmissionFailure(ec)) {
        return Common::Success;
    }
    RecordJudge::Situation situation = recordSituation(RecordJudge::Question::RefusedStop, id);
    situation.exchange = ec;
    const RecordJudge::Judgement judgement = judgeRecords(situation, recordDeadline());
    if (judgement.verdict == RecordJudge::Verdict::CancelAndStopAgain) {
        log(Log::Warning, " - Transaction Stop: failed - %s. Attempting to cancel transaction", ecName(ec).c_str());
        cancelAndStopAgain(id);
    }
    return judgement.answer;
}

// After a refused stop. On a link that went down with it, or past the
// deadline of a stopping engine, the two would each wait for an answer (and a
// new session) that cannot come in time: they are left out.
void Engine::cancelAndStopAgain(uint64_t id)
{
    for (const bool cancel : {true, false}) {
        if (!driver.isActive() || stopDeadlinePassed()) {
            log(Log::Error, " - Transaction Stop: %s skipped - %s", cancel ? "canceling" : "re-stopping",
                driver.isActive() ? "engine stopping" : "Device inactive");
            return;
        }
        const Common::ErrorCode ec = cancel ? parser.transactionCancel(id) : parser.transactionStop(id);
        if (ec != Common::Success) {
            log(Log::Error, cancel ? " - Transaction Stop: canceling failed - %s"
                                   : " - Transaction Stop: re-stopping failed - %s",
                ecName(ec).c_str());
        }
    }
}

// A read the board answered with an error ends the wait at once; a read lost
// on the line is tried again while the link comes back.
void Engine::transactionAsyncWait(uint64_t id, std::chrono::steady_clock::time_point deadline)
{
    log(Log::Debug, " # TransactionWait: start");
    bool inactive = true;
    while (driver.isActive()) {
        std::this_thread::sleep_for(PollInterval);
        // The stop waits no longer: it has given up on the board's report.
        if (!running || std::chrono::steady_clock::now() >= deadline) {
            inactive = false;
            break;
        }
        const Cache::TransactionStatus status = cacheTransactionStatus(id);
        if (status.ec != Common::Success) {
            if (Common::isTransmissionFailure(status.ec)) {
                continue;
            }
            log(Log::Warning, " # TransactionWait: Failed - %s", ecName(status.ec).c_str());
            transactionFinished.emit(Common::TransmissionTimeout, id, 0, TransactionState());
            return;
        }
        if (coinRegister.getLastTransactionId() == id && coinRegister.getLastTransactionState().isFinished()) {
            inactive = false;
            break;
        }
        if (status.state.isFinished()) {
            log(Log::Info, " # TransactionWait: emitting");
            transactionFinished.emit(Common::Success, id, status.timestamp, status.state);
            return;
        }
    }
    if (inactive) {
        log(Log::Warning, " # TransactionWait: Skipped - Device inactive");
        transactionFinished.emit(Common::TransmissionTimeout, id, 0, TransactionState());
    }
    log(Log::Debug, " # TransactionWait: done");
}

void Engine::onIndicationTransactionFinished(uint64_t id, uint32_t timestamp, TransactionState state, uint8_t count)
{
    const uint64_t expected = coinRegister.getLastTransactionId();
    if (id != expected) {
        log(Log::Error,
            " > event=TransactionFinished: ignored: refers to unknown transaction id index (expected=%zu, actual=%zu)",
            static_cast<size_t>(expected), static_cast<size_t>(id));
        // A transaction the register does not know was closed on the board.
        boardCameBack(BoardReturn::Seen::RecordsInDoubt);
        return;
    }
    if (!state.isFinished()) {
        log(Log::Warning, " > event=TransactionFinished: ignored: action has not finished");
        return;
    }
    const size_t actions = coinRegister.getActionCount();
    if (count != actions) {
        log(Log::Error, " > event=TransactionFinished: ignored: unexpected action count (expected=%zu, actual=%zu)",
            actions, static_cast<size_t>(count));
        return;
    }
    log(Log::Info, " > event=TransactionFinished");
    transactionFinished.emit(Common::Success, id, timestamp, state);
}

// ---- Status checks ----------------------------------------------------------------------

// After a failed read the record holds its code and zeros.
Cache::TransactionStatus Engine::cacheTransactionStatus(uint64_t id)
{
    Cache::TransactionStatus status;
    CoinBoard::HardwareId uuid {};
    CoinBoard::HardwareId head {};
    status.ec = parser.transactionStatus(id, status.timestamp, uuid, head, status.state, status.dirty,
                                         status.actionCount);
    if (status.ec != Common::Success) {
        status = Cache::TransactionStatus {status.ec, 0, 0, false, TransactionState()};
    }
    cache.write([&](Cache::Data& data) { data.transactionStatus = status; });
    return status;
}

Common::ErrorCode Engine::cacheManagementTransactionStatus()
{
    uint64_t id = 0;
    bool tampered = false;
    CoinBoard::HardwareId head {};
    const Common::ErrorCode ec = parser.managementTransactionStatus(id, tampered, head);
    if (ec != Common::Success) {
        id = 0;
        tampered = false;
        head.fill(0);
    }
    log(Log::Debug, "Cached transaction id: %zu", static_cast<size_t>(id));
    cache.write([&](Cache::Data& data) {
        data.boardTransactionId = {ec, id};
        data.boardTransactionHead = {ec, head};
        data.boardTampered = {ec, tampered};
    });
    // Seen while the board is set up, the report is the set-up's own cause.
    if (tampered) {
        raiseTamper(initializing ? TamperCause::BoardReportedAtInitialization : TamperCause::BoardReportsTampered);
    }
    return ec;
}

Common::ErrorCode Engine::transactionCheckHash()
{
    const auto remote = boardChainStatus(cache);
    if (remote.ec != Common::Success) {
        return remote.ec;
    }
    const auto local = blockchain.getHead();
    log(Log::Info, "Local transaction HEAD:  %s", Common::MD5::toString(local).c_str());
    log(Log::Info, "Remote transaction HEAD: %s", Common::MD5::toString(remote.head).c_str());
    if (local != remote.head) {
        log(Log::Warning, "Transaction HEAD mismatch");
        return Common::TransactionTampered;
    }
    return Common::Success;
}

Common::ErrorCode Engine::transactionCheckNotFinished()
{
    const auto remote = boardChainStatus(cache);
    if (remote.ec != Common::Success) {
        log(Log::Warning, "TransactionCheckNotFinished: could not get status");
        return remote.ec;
    }
    if (remote.id == 0) {
        log(Log::Info, "TransactionCheckNotFinished: no active transaction");
        return Common::Success;
    }
    const Cache::TransactionStatus status = cacheTransactionStatus(remote.id);
    if (status.ec != Common::Success) {
        return status.ec;
    }
    if (!status.state.isFinished()) {
        log(Log::Warning, "TransactionCheckNotFinished: transaction was not finished");
        return Common::TransactionTampered;
    }
    return Common::Success;
}
