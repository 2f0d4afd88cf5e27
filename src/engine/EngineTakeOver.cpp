// The board's records are the truth for money: after whatever cut an
// exchange short (answers lost, a stop, a power cut, a board restart, a link
// that comes back), the engine reads the board's record of the transaction
// and takes it over into the register here, in one place. The transaction
// stop, the safe stop and the head checks of the initialisation use it.

#include "engine/Engine.h"

#include <chrono>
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
// a link without a session, is tried again until the deadline; one the board
// refused is tried once more at once: one refused answer must not hold a
// transaction back.
enum class Refusal { ReadAgain, Final };

template <typename Read>
Common::ErrorCode readUntil(const Read& read, const std::atomic<bool>& running,
                            std::chrono::steady_clock::time_point deadline, Refusal refusal = Refusal::ReadAgain)
{
    bool refusedOnce = refusal == Refusal::Final;
    for (;;) {
        const Common::ErrorCode ec = read();
        if (ec == Common::Success || !running) {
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
        running, deadline);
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
        running, deadline);
}

Common::ErrorCode Engine::readBoardChain(std::chrono::steady_clock::time_point deadline)
{
    return readUntil(
        [&] {
            cacheManagementTransactionStatus();
            return boardChainStatus(cache).ec;
        },
        running, deadline, Refusal::Final);
}

// ---- The take-over ----------------------------------------------------------------

Common::ErrorCode Engine::transactionTakeOver(uint64_t id, TakeOver how, bool ignoreStateError)
{
    if (id == 0) {
        return Common::Success;
    }
    std::unique_lock<std::mutex> stopLock;
    if (!takeStopLock(stopLock)) {
        return Common::TransactionInProgress;
    }
    bool chainBehind = false;
    const Common::ErrorCode ec = takeOverHoldingLock(id, how, ignoreStateError, &chainBehind);
    if (!chainBehind) {
        return ec;
    }
    stopLock.unlock();
    catchUpChain(id);
    return Common::Success;
}

Common::ErrorCode Engine::takeOverHoldingLock(uint64_t id, TakeOver how, bool ignoreStateError, bool* chainBehind)
{
    const auto deadline = recordDeadline();
    Cache::TransactionStatus board = readTransactionRecord(id, deadline);
    if (board.ec != Common::Success && coinRegister.getLastTransactionId() == id
        && boardForgot(id, board, deadline)) {
        return closeForgotten(id);
    }
    if (board.ec != Common::Success) {
        log(Log::Error, "Take-over of transaction %zu: its record not read - %s", static_cast<size_t>(id),
            ecName(board.ec).c_str());
        boardCheckDue = true;
        return board.ec;
    }

    if (coinRegister.getLastTransactionId() != id) {
        if (coinRegister.hasActiveTransaction()) {
            log(Log::Error, "Take-over of transaction %zu: the register's transaction %zu is still open",
                static_cast<size_t>(id), static_cast<size_t>(coinRegister.getLastTransactionId()));
            return Common::TransactionInProgress;
        }
        if (board.state.isFinished()) {
            // Chained on the board: the local chain must hold it too, unless
            // it does already.
            if (readBoardChain(deadline) != Common::Success) {
                return boardChainStatus(cache).ec;
            }
            if (boardChainStatus(cache).head == blockchain.getHead()) {
                return Common::Success;
            }
        }
        log(Log::Warning, "Transaction %zu was opened on the board without the register; taking it over",
            static_cast<size_t>(id));
        coinRegister.transactionStart(id);
    } else if (!coinRegister.hasActiveTransaction()) {
        // The register closed it: only the chain may be behind.
        if (chainBehind != nullptr) {
            *chainBehind = true;
        }
        return Common::Success;
    }

    const Common::ErrorCode taken = takeOverActions(id, board, deadline);
    if (taken != Common::Success) {
        return taken;
    }
    if (!board.state.isFinished()) {
        if (how == TakeOver::Book) {
            return Common::Success;
        }
        return stopHoldingLock(id, ignoreStateError);
    }
    log(Log::Info, "Transaction %zu was finished on the board; taking it over", static_cast<size_t>(id));
    if (board.state.hasError() && !ignoresStateError(id, ignoreStateError)) {
        raiseTamper(TamperCause::FinalStateError);
    }
    return transactionChain(BoardFinish {id, board.timestamp, board.state});
}

// Under the stop lock. The register's records and the board's meet here in
// order, so that the register's list of actions becomes the board's: what the
// chain record hashes must be what the board hashed.
Common::ErrorCode Engine::takeOverActions(uint64_t id, Cache::TransactionStatus& board,
                                          std::chrono::steady_clock::time_point deadline)
{
    // A live action between its push and the board's answer is left alone
    // until its command is resolved; the board's count of actions is read
    // after that, so that it holds every command the register recorded.
    std::lock_guard<std::mutex> records(recordMutex);
    const std::string prefix = " - take-over";
    board = readTransactionRecord(id, deadline);
    if (board.ec != Common::Success) {
        log(Log::Error, "%s: transaction %zu not read - %s", prefix.c_str(), static_cast<size_t>(id),
            ecName(board.ec).c_str());
        boardCheckDue = true;
        return board.ec;
    }
    for (size_t k = 1; k <= board.actionCount; ++k) {
        const auto index = static_cast<uint8_t>(k);
        const auto actions = coinRegister.getActions();
        if (k <= actions.size() && actions[k - 1].state.isFinished()) {
            continue;
        }
        Action read;
        const Common::ErrorCode ec = readActionRecord(id, index, read, deadline);
        if (ec != Common::Success) {
            log(Log::Error, "%s: action %zu of transaction %zu not read - %s", prefix.c_str(), k,
                static_cast<size_t>(id), ecName(ec).c_str());
            boardCheckDue = true;
            return ec;
        }
        if (k > actions.size()) {
            // Only an input has no arguments that the board does not report:
            // any other action the register never recorded cannot be chained
            // as the board chained it, nor booked.
            if (read.type != Action::Type::Input) {
                log(Log::Error, "%s: action %zu (%s) of transaction %zu is not in the register", prefix.c_str(), k,
                    Action::typeToStr(read.type).c_str(), static_cast<size_t>(id));
                raiseTamper(TamperCause::RecordMismatch);
                return Common::TransactionTampered;
            }
            // Every action of this side goes into the register before its
            // command: one the register lacks was not this side's.
            log(Log::Error, "%s: input %zu of transaction %zu is not in the register; booked from the board",
                prefix.c_str(), k, static_cast<size_t>(id));
            raiseTamper(TamperCause::RecordMismatch);
            Action record;
            record.type = Action::Type::Input;
            coinRegister.actionPush(record);
        } else if (actions[k - 1].type != read.type) {
            log(Log::Error, "%s: action %zu of transaction %zu is %s on the board, %s in the register",
                prefix.c_str(), k, static_cast<size_t>(id), Action::typeToStr(read.type).c_str(),
                Action::typeToStr(actions[k - 1].type).c_str());
            raiseTamper(TamperCause::RecordMismatch);
            return Common::TransactionTampered;
        }
        if (!read.state.isFinished()) {
            continue;
        }
        log(Log::Info, "%s: action %zu (%s) booked from the board's record (code=0x%02x, state=0x%02x)",
            prefix.c_str(), k, Action::typeToStr(read.type).c_str(), static_cast<unsigned>(read.code),
            static_cast<unsigned>(read.state.value()));
        bookAction(id, index, read, String::format(" - index=%02zu take-over", k), feedTransaction == id);
    }
    // Records that went into the register ahead of commands the board never
    // took are taken back.
    for (;;) {
        const auto actions = coinRegister.getActions();
        if (actions.size() <= board.actionCount) {
            break;
        }
        if (actions.back().state.isFinished()) {
            log(Log::Error, "%s: the register holds %zu actions of transaction %zu, the board %zu", prefix.c_str(),
                actions.size(), static_cast<size_t>(id), static_cast<size_t>(board.actionCount));
            raiseTamper(TamperCause::RecordMismatch);
            return Common::TransactionTampered;
        }
        log(Log::Warning, "%s: action %zu never reached the board; taken back", prefix.c_str(), actions.size());
        coinRegister.actionPop();
    }
    return Common::Success;
}

// Under the stop lock. The chain takes the record only when the board's head
// is its digest on the local head: the board chained exactly this. The
// board's head is read before anything is set, so that a board that cannot
// be read leaves the transaction open for a later take-over to chain.
Common::ErrorCode Engine::transactionChain(const BoardFinish& finish)
{
    const uint64_t id = finish.id;
    if (coinRegister.getLastTransactionId() != id || !coinRegister.hasActiveTransaction()) {
        return Common::Success;
    }
    const Blockchain::Digest expected = chainDigest(finish);
    if (readBoardChain(recordDeadline()) != Common::Success) {
        log(Log::Error, " - Transaction Stop: the board's head not read; transaction %zu stays open",
            static_cast<size_t>(id));
        raiseTamper(TamperCause::BoardHeadUnread);
        boardCheckDue = true;
        return boardChainStatus(cache).ec;
    }
    const auto remote = boardChainStatus(cache);
    coinRegister.transactionStateSet(finish.state);
    log(Log::Info, "Transaction HEAD (local):  %s", Common::MD5::toString(expected).c_str());
    log(Log::Info, "Transaction HEAD (remote): %s", Common::MD5::toString(remote.head).c_str());
    if (expected != remote.head) {
        log(Log::Warning, " - Transaction Stop: blockchain does not match");
        raiseTamper(TamperCause::HeadMismatchAfterStop);
        blockchain.reset();
        return Common::BlockchainNotMatch;
    }
    const Common::ErrorCode stored = chainAdd(finish);
    if (stored != Common::Success) {
        return stored;
    }
    // Coins a carousel took for a sale that nobody will accept or cancel
    // any more stay in their carousel.
    if (pausedSale() != id && coinRegister.getVirtualEscrow().total() > 0) {
        coinRegister.virtualEscrowToCarousel();
    }
    operations.transactionClosed(id);
    log(Log::Info, " - Transaction Stop: done");
    return Common::Success;
}

bool Engine::catchUpChain(uint64_t id)
{
    std::unique_lock<std::mutex> stopLock;
    if (id == 0 || !takeStopLock(stopLock)) {
        return false;
    }
    const auto deadline = recordDeadline();
    if (readBoardChain(deadline) != Common::Success) {
        return false;
    }
    const auto remote = boardChainStatus(cache);
    if (remote.head == blockchain.getHead() || coinRegister.getLastTransactionId() != id
        || coinRegister.hasActiveTransaction()) {
        return false;
    }
    const Cache::TransactionStatus status = readTransactionRecord(id, deadline);
    if (status.ec != Common::Success || !status.state.isFinished()) {
        return false;
    }
    const BoardFinish finish {id, status.timestamp, status.state};
    if (chainDigest(finish) != remote.head) {
        return false;
    }
    log(Log::Warning, "Transaction %zu was chained on the board only; chaining it", static_cast<size_t>(id));
    return chainAdd(finish) == Common::Success;
}

Blockchain::Digest Engine::chainDigest(const BoardFinish& finish) const
{
    const auto deviceId = cache.read([](const Cache::Data& data) { return data.deviceId.value; });
    return Common::MD5::calculate(Blockchain::record(finish.id, deviceId, finish.timestamp, finish.state,
                                                     coinRegister.getActions(), blockchain.getHead()));
}

Common::ErrorCode Engine::chainAdd(const BoardFinish& finish)
{
    const auto deviceId = cache.read([](const Cache::Data& data) { return data.deviceId.value; });
    blockchain.add(finish.id, deviceId, finish.timestamp, finish.state, coinRegister.getActions());
    const Common::ErrorCode stored = blockchain.store();
    if (stored != Common::Success) {
        log(Log::Warning, " - Transaction Stop: Could not store blockchain head");
        raiseTamper(TamperCause::HeadNotStored);
    }
    return stored;
}

// The emptying's stop ignores the error state its no-coin drops leave; a
// take-over after a restart knows no flow and tells the emptying by its
// actions.
bool Engine::ignoresStateError(uint64_t id, bool asked) const
{
    if (asked || emptyingTransaction == id) {
        return true;
    }
    const bool knownFlow = feedTransaction == id || (coinRegister.getLastTransactionId() == id && isDriven(id));
    return !knownFlow && onlyNoCoinFailures(coinRegister.getActions());
}

// ---- Transactions nobody drives ----------------------------------------------------

bool Engine::isDriven(uint64_t id) const
{
    return operations.stopHeld() || operations.isRunning(Operations::Kind::Sale) || pausedSale() == id;
}

// A board whose own record of the transaction is gone answers its id with
// an invalid argument (once more when read again) and names another as its
// current transaction, or none.
bool Engine::boardForgot(uint64_t id, const Cache::TransactionStatus& board,
                         std::chrono::steady_clock::time_point deadline)
{
    if (board.ec != Common::InvalidArgument || readBoardChain(deadline) != Common::Success) {
        return false;
    }
    return boardChainStatus(cache).id != id;
}

// Under the stop lock. What the register booked of the transaction stays
// booked; without the board's record it cannot be chained, and the books
// are no longer vouched for: the tamper of a transaction whose status
// cannot be read. The register's load then starts the chains over.
Common::ErrorCode Engine::closeForgotten(uint64_t id)
{
    log(Log::Error, "Transaction %zu is unknown to the board (replaced, or restarted without its records): closed "
                    "in the register with what it booked, not chained",
        static_cast<size_t>(id));
    raiseTamper(TamperCause::TransactionStatusUnread);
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
// later, not at every pass: the board is asked nothing meanwhile.
void Engine::takeOverOrphan()
{
    const bool registerOpen = coinRegister.hasActiveTransaction();
    if ((!registerOpen && !boardCheckDue) || std::chrono::steady_clock::now() < orphanRetryAt) {
        return;
    }
    std::unique_lock<std::mutex> flow(flowMutex, std::try_to_lock);
    if (!flow.owns_lock() || !driver.isActive() || stopping) {
        return;
    }
    if (coinRegister.hasActiveTransaction()) {
        const uint64_t id = coinRegister.getLastTransactionId();
        if (isDriven(id)) {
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
        log(Log::Warning, "The board holds transaction %zu that the register does not know; taking it over",
            static_cast<size_t>(board.id));
        if (transactionTakeOver(board.id, TakeOver::Close) != Common::Success) {
            orphanRetryAt = std::chrono::steady_clock::now() + OrphanRetryPeriod;
            return;
        }
    } else if (board.head != blockchain.getHead()) {
        catchUpChain(known);
    }
    boardCheckDue = false;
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
            boardCheckDue = true;
            return Common::TransmissionTimeout;
        }
    }
    // A stopping engine that has given up on the board sends it nothing
    // more: the next start's initialisation closes the transaction.
    if (stopDeadlinePassed()) {
        log(Log::Error, " - Transaction Stop: Skipped - engine stopping");
        return Common::TransmissionTimeout;
    }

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

    BoardFinish finish {id, 0, TransactionState()};
    Cache::TransactionStatus board;
    board.ec = Common::TransmissionTimeout;
    const std::optional<TransactionReport> reported = completion->report();
    if (reported && reported->ec == Common::Success) {
        finish.timestamp = reported->timestamp;
        finish.state = reported->state;
    } else {
        // No report, or a waiter that could not read: the board's record
        // tells.
        const auto deadline = recordDeadline();
        board = readTransactionRecord(id, deadline);
        if (boardForgot(id, board, deadline)) {
            return closeForgotten(id);
        }
        if (board.ec != Common::Success && reported && !Common::isTransmissionFailure(board.ec)) {
            log(Log::Error, " - Transaction Stop: Response error - %s", ecName(reported->ec).c_str());
            raiseTamper(TamperCause::TransactionStatusUnread);
            raiseTamper(TamperCause::StopCompletionError);
            return Common::TransactionTampered;
        }
        if (board.ec != Common::Success || !board.state.isFinished()) {
            log(Log::Error, " - Transaction Stop: Timeout");
            boardCheckDue = true;
            // A board that refused the stop said why the transaction is still
            // open: its answer, not the wait that followed it.
            return first != Common::Success ? first : Common::TransmissionTimeout;
        }
        finish.timestamp = board.timestamp;
        finish.state = board.state;
    }
    if (finish.state.hasError() && !ignoresStateError(id, ignoreStateError)) {
        raiseTamper(TamperCause::FinalStateError);
    }

    // What the stop ended on the board (a pending input, an action whose
    // report the link lost) is read back: the board hashed its final
    // records, so the chain record must hold them too.
    const Common::ErrorCode taken = takeOverActions(id, board, recordDeadline());
    if (taken != Common::Success) {
        log(Log::Error, " - Transaction Stop: transaction %zu stays open until its record is read",
            static_cast<size_t>(id));
        return taken;
    }
    const Common::ErrorCode chained = transactionChain(finish);
    return chained != Common::Success ? chained : first;
}

// A stop whose answers were lost may have stopped the transaction all the
// same; one the board refused gets the cancel and the second stop, and
// raises the tamper flag.
Common::ErrorCode Engine::sendStop(uint64_t id)
{
    Common::ErrorCode ec = parser.transactionStop(id);
    for (int attempt = 0; ec != Common::Success && Common::isTransmissionFailure(ec) && attempt < 2; ++attempt) {
        const Cache::TransactionStatus board = readTransactionRecord(id, recordDeadline());
        if (board.ec != Common::Success) {
            log(Log::Error, " - Transaction Stop: answer lost - %s, the board's record not read",
                ecName(ec).c_str());
            return Common::Success;
        }
        if (board.state.isFinished()) {
            log(Log::Warning, " - Transaction Stop: answer lost - %s, the board finished the transaction",
                ecName(ec).c_str());
            return Common::Success;
        }
        log(Log::Warning, " - Transaction Stop: answer lost - %s, stopping again", ecName(ec).c_str());
        ec = parser.transactionStop(id);
    }
    if (ec == Common::Success || Common::isTransmissionFailure(ec)) {
        return Common::Success;
    }
    // A board that no longer knows the transaction cannot stop it; the
    // take-over closes it.
    if (ec == Common::InvalidArgument) {
        const auto deadline = recordDeadline();
        if (boardForgot(id, readTransactionRecord(id, deadline), deadline)) {
            return ec;
        }
    }
    log(Log::Warning, " - Transaction Stop: failed - %s. Attempting to cancel transaction", ecName(ec).c_str());
    raiseTamper(TamperCause::StopRefused);
    cancelAndStopAgain(id);
    return ec;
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
        boardCheckDue = true;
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

// ---- Safe stop ----------------------------------------------------------------------

// A sale the stop finds open is the Part of the machine that a customer
// waits on: it raises the tamper flag, as a transaction the board holds with
// actions the register never heard of does. Anything else left open (a flow
// whose link went away) is taken over from the board's record.
Common::ErrorCode Engine::transactionPackagedStopSafe()
{
    if (coinRegister.hasActiveTransaction()) {
        const uint64_t id = coinRegister.getLastTransactionId();
        const auto actions = coinRegister.getActions();
        const bool sale = feedTransaction != id && !actions.empty() && actions.front().type == Action::Type::Input;
        // A sale the board has finished is no longer open: only its chain
        // record is missing.
        const bool finished = driver.isActive() && readTransactionRecord(id, boardWaitDeadline()).state.isFinished();
        if (finished) {
            log(Log::Info, "Transaction %zu was finished on the board; chaining it", static_cast<size_t>(id));
        } else if (sale) {
            log(Log::Warning, "Transaction %zu was still active", static_cast<size_t>(id));
            raiseTamper(TamperCause::SaleOpenAtSafeStop);
        } else {
            log(Log::Warning, "Transaction %zu was left open; taking it over", static_cast<size_t>(id));
        }
        if (!finished && coinRegister.hasActions() && !coinRegister.isLastActionDone() && driver.isActive()) {
            log(Log::Warning, "Canceling active action");
            transactionPackagedCancel(id, static_cast<uint8_t>(coinRegister.getActionCount()));
        }
        return transactionTakeOver(id, TakeOver::Close);
    }

    // Nothing could be asked: every read would wait for an answer that the
    // link cannot bring. The next initialisation looks at the board again.
    if (!driver.isActive()) {
        log(Log::Warning, "Safe stop: link inactive, the board's transaction is left to the next initialization");
        boardCheckDue = true;
        return Common::Success;
    }
    if (readBoardChain(boardWaitDeadline()) != Common::Success) {
        return Common::Success;
    }
    const auto board = boardChainStatus(cache);
    const Cache::TransactionStatus status = cacheTransactionStatus(board.id);
    if (board.id == 0 || status.ec != Common::Success || !status.state.isActive()) {
        return Common::Success;
    }
    if (status.actionCount > 0 && board.id != coinRegister.getLastTransactionId()) {
        log(Log::Error, "Transaction %zu was still active on the board", static_cast<size_t>(board.id));
        raiseTamper(TamperCause::BoardTransactionOpenAtSafeStop);
    }
    return transactionTakeOver(board.id, TakeOver::Close);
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

void Engine::cacheManagementTransactionStatus()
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
    if (tampered) {
        raiseTamper(TamperCause::BoardReportsTampered);
    }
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
