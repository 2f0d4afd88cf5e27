// Board transactions: starting them, their actions with the completion waits,
// cancelling an action, stopping a transaction with the hash-chain step, the
// safe stop and the transaction status checks used by board initialisation.

#include "engine/Engine.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "String.h"
#include "common/MD5.h"

namespace {

using CoinBoard::Transaction::Action;
using TransactionState = CoinBoard::Transaction::State;

constexpr auto PollInterval = std::chrono::milliseconds(50);
// How long a refused cancel looks for its action finished after all.
constexpr auto CancelRaceWait = std::chrono::milliseconds(1000);
// How often a stop tries the lock that another stop holds.
constexpr auto StopLockRetry = std::chrono::milliseconds(5);

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

std::string ecName(Common::ErrorCode ec)
{
    return Common::ec2str(ec);
}

// The first report of an action that reaches the waiting operation. Filled by
// a slot of the action signal (under that signal's mutex), read by the
// operation's poll; the two meet only here.
class ActionCompletion
{
public:
    explicit ActionCompletion(size_t minimumIndex)
        : minimumIndex(minimumIndex)
    {
    }

    void offer(Common::ErrorCode code, uint8_t reportedIndex, const Action& reported)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (filled || reportedIndex < minimumIndex) {
            return;
        }
        filled = true;
        ec = code;
        index = reportedIndex;
        action = reported;
    }

    bool isFilled() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return filled;
    }

    // Only after the slot has been disconnected.
    Common::ErrorCode ec = Common::Success;
    uint8_t index = 0;
    Action action;

private:
    const size_t minimumIndex;
    mutable std::mutex mutex;
    bool filled = false;
};

class TransactionCompletion
{
public:
    void offer(Common::ErrorCode code, uint64_t reportedId, uint32_t reportedTimestamp, TransactionState reported)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (filled) {
            return;
        }
        filled = true;
        ec = code;
        id = reportedId;
        timestamp = reportedTimestamp;
        state = reported;
    }

    bool isFilled() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return filled;
    }

    Common::ErrorCode ec = Common::Success;
    uint64_t id = 0;
    uint32_t timestamp = 0;
    TransactionState state;

private:
    mutable std::mutex mutex;
    bool filled = false;
};

bool actionFailed(const Action& action)
{
    return action.state.hasError() || static_cast<uint8_t>(action.code) >= 0x80;
}

// The result of a failed action. An error bit beside a success code still is
// a failure, never a success.
Common::ErrorCode failureCode(const Action& action)
{
    const Common::ErrorCode e = Action::codeToEc(action.code);
    return e == Common::Success ? Common::General : e;
}

// ---- Cache records written here ---------------------------------------------------

void storeActionStatus(Cache& cache, uint8_t index, Common::ErrorCode ec, const Action& action)
{
    cache.write([&](Cache::Data& data) { data.actionStatuses[index] = Cache::ActionStatus {ec, action}; });
}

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

} // namespace

// ---- Starting a transaction -------------------------------------------------------

Common::ErrorCode Engine::transactionPackagedStart()
{
    log(Log::Info, "%s", "");
    log(Log::Info, " - Transaction Start: ...");
    // A transaction opened now would outlive the flow that wanted it.
    if (stopping || !running) {
        log(Log::Error, " - Transaction Start: engine stopping");
        return Common::General;
    }
    if (coinRegister.hasActiveTransaction()) {
        log(Log::Error, " - Transaction Start: has active transaction");
        return Common::TransactionInProgress;
    }
    uint64_t id = 0;
    const Common::ErrorCode ec = parser.transactionStart(id);
    if (ec != Common::Success) {
        if (isTransmissionFailure(ec)) {
            closeTransactionOfLostStart();
        }
        return ec;
    }
    coinRegister.transactionStart(id);
    log(Log::Info, " - Transaction Start: done");
    return Common::Success;
}

// The link drops its session after an exchange whose answers were lost and
// comes back with a new one; waited for within one answer wait.
bool Engine::linkBack()
{
    const auto deadline = boardWaitDeadline();
    while (running && !driver.isActive() && !stopDeadlinePassed() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(PollInterval);
    }
    return driver.isActive();
}

bool Engine::isTransmissionFailure(Common::ErrorCode ec)
{
    return ec >= Common::TransmissionTimeout && ec <= Common::TransmissionRequestMalformed;
}

// A start whose answer was lost may have opened a transaction all the same:
// the board then holds one the register does not know, and HEAD would part
// from the board's at its stop. The board is asked; a transaction it opened
// is taken into the register and closed and chained at once, and the start
// still fails.
void Engine::closeTransactionOfLostStart()
{
    const uint64_t known = coinRegister.getLastTransactionId();
    Cache::TransactionStatus status;
    uint64_t id = 0;
    bool asked = false;
    const auto deadline = boardWaitDeadline();
    // The link that lost the answers comes back with a new session, and a
    // read may quick-fail while another exchange retransmits: the board is
    // asked until it answers, within one answer wait.
    while (running && !stopDeadlinePassed()) {
        if (!driver.isActive()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                break;
            }
            std::this_thread::sleep_for(PollInterval);
            continue;
        }
        cacheManagementTransactionStatus();
        const auto board = boardChainStatus(cache);
        if (board.ec == Common::Success) {
            id = board.id;
            if (id == 0 || id == known) {
                asked = true;
                break;
            }
            status = cacheTransactionStatus(id);
            if (status.ec == Common::Success) {
                asked = true;
                break;
            }
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        std::this_thread::sleep_for(PollInterval);
    }
    if (!asked) {
        log(Log::Error, " - Transaction Start: answer lost and the board's transaction status unknown");
        return;
    }
    if (id == 0 || id == known || !status.state.isActive()) {
        log(Log::Warning, " - Transaction Start: answer lost; the board opened no transaction");
        return;
    }
    log(Log::Warning, " - Transaction Start: answer lost; the board opened transaction %zu", static_cast<size_t>(id));
    const Common::ErrorCode stopped = adoptUnansweredStart(id);
    if (stopped != Common::Success) {
        log(Log::Error, " - Transaction Start: transaction %zu of the lost answer not closed - %s",
            static_cast<size_t>(id), ecName(stopped).c_str());
    }
}

// ---- Waiting ----------------------------------------------------------------------

// A report reaching a completion wakes the wait at once: a coin's event must
// not lag its indication by a poll period. The period stays as the bound for
// what nothing signals (the link going down, the register written elsewhere).
// The generation is read before `done` is asked, so a report landing between
// the two is never slept through.
bool Engine::pollUntil(const std::function<bool()>& done, std::optional<std::chrono::steady_clock::time_point> deadline,
                       LinkLoss linkLoss)
{
    // Zero while the link is up.
    std::chrono::steady_clock::time_point lostUntil {};
    while (true) {
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            seen = wakeGeneration;
        }
        if (done()) {
            return true;
        }
        if (!running) {
            return false;
        }
        if (!driver.isActive()) {
            // The link drops its session after an exchange whose answers were
            // lost and comes back with a new one: a wait inside a flow rides
            // that out for one answer wait.
            const auto now = std::chrono::steady_clock::now();
            if (linkLoss == LinkLoss::Ends || stopDeadline()) {
                return false;
            }
            if (lostUntil == std::chrono::steady_clock::time_point {}) {
                lostUntil = now + driver.answerWait();
            }
            if (now >= lostUntil) {
                return false;
            }
        } else {
            lostUntil = {};
        }
        auto wait = std::chrono::steady_clock::duration(PollInterval);
        if (deadline) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= *deadline) {
                return false;
            }
            wait = std::min(wait, *deadline - now);
        }
        std::unique_lock<std::mutex> lock(wakeMutex);
        wakeCondition.wait_for(lock, wait, [this, seen] { return wakeGeneration != seen; });
    }
}

bool Engine::stopDeadlinePassed() const
{
    const auto stop = stopDeadline();
    return stop && std::chrono::steady_clock::now() >= *stop;
}

std::optional<std::chrono::steady_clock::time_point> Engine::stopDeadline() const
{
    const auto ticks = stopDeadlineTicks.load();
    if (ticks == 0) {
        return std::nullopt;
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks));
}

// The board reports a stop or a cancel within the time it has to answer a
// command; a report that has not come by then is not waited for any longer.
std::chrono::steady_clock::time_point Engine::boardWaitDeadline() const
{
    const auto deadline = std::chrono::steady_clock::now() + driver.answerWait();
    const auto stop = stopDeadline();
    return stop ? std::min(deadline, *stop) : deadline;
}

void Engine::wakeWaiters()
{
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        ++wakeGeneration;
    }
    wakeCondition.notify_all();
}

// ---- Actions ----------------------------------------------------------------------

Common::ErrorCode Engine::transactionPackagedInput(uint64_t id, bool toCarousel)
{
    return transactionPackagedAction(id, Action::Type::Input, 0, toCarousel);
}

Common::ErrorCode Engine::transactionPackagedCarousel(uint64_t id, CoinBoard::Peripheral::Position position,
                                                      bool expecting)
{
    return transactionPackagedAction(id, Action::Type::Carousel, position, expecting);
}

Common::ErrorCode Engine::transactionPackagedHopper(uint64_t id, CoinBoard::Peripheral::Position position,
                                                    bool expecting)
{
    return transactionPackagedAction(id, Action::Type::Hopper, position, expecting);
}

// What a failed escrow action left booked as lost. The register books the
// escrow's coins lost only where the board reports the action failed; an
// escrow refused, never executed or left unanswered leaves them where they
// were, and a completion that called them lost would tell a caller to make
// good coins the machine still holds.
StorageMap Engine::escrowBookedLost(const StorageMap& before) const
{
    return coinRegister.getPhysicalEscrow().total() == 0 ? before : StorageMap();
}

Common::ErrorCode Engine::transactionPackagedEscrow(uint64_t id, CoinBoard::EscrowDirection direction)
{
    return transactionPackagedAction(id, Action::Type::Escrow, static_cast<uint8_t>(direction), false);
}

// One action from the command to the booking of the board's report. `argument`
// is the position (drops) or the direction (escrow); `flag` is toCarousel
// (input) or expecting (drops).
Common::ErrorCode Engine::transactionPackagedAction(uint64_t id, Action::Type type, uint8_t argument, bool flag)
{
    const size_t n = coinRegister.getActionCount();
    std::string prefix;
    switch (type) {
    case Action::Type::Input:
        prefix = String::format(" - index=%02zu action=input", n + 1);
        log(Log::Info, "%s: start", prefix.c_str());
        break;
    case Action::Type::Escrow:
        prefix = String::format(" - index=%02zu action=escrow", n + 1);
        log(Log::Info, "%s: start (direction=%s)", prefix.c_str(),
            argument == static_cast<uint8_t>(CoinBoard::EscrowDirection::Coinbox) ? "coinbox" : "user");
        break;
    case Action::Type::Carousel:
        prefix = String::format(" - index=%02zu action=carousel position=%zu", n + 1, static_cast<size_t>(argument));
        log(Log::Info, "%s: start (expecting=%s)", prefix.c_str(), boolText(flag));
        break;
    case Action::Type::Hopper:
        prefix = String::format(" - index=%02zu action=hopper position=%zu", n + 1, static_cast<size_t>(argument));
        log(Log::Info, "%s: start (expecting=%s)", prefix.c_str(), boolText(flag));
        break;
    }

    if (!driver.isActive()) {
        log(Log::Warning, "%s: Skipped - Device inactive", prefix.c_str());
        transactionFinished.emit(Common::TransmissionTimeout, id, 0, TransactionState());
        return Common::TransmissionTimeout;
    }

    // Connected before the command goes out, so that an indication arriving
    // ahead of the command's answer is not missed.
    auto completion = std::make_shared<ActionCompletion>(n + 1);
    const int slot = actionFinished.connect(
        [this, completion, prefix](Common::ErrorCode ec, uint8_t index, const Action& action) {
            log(Log::Info, "%s: Action callback received (ec=%s, index=%zu, action=%s)", prefix.c_str(),
                ecName(ec).c_str(), static_cast<size_t>(index), Action::typeToStr(action.type).c_str());
            completion->offer(ec, index, action);
            wakeWaiters();
        });

    std::unique_lock<std::mutex> pauseLock(pauseMutex, std::defer_lock);
    if (type == Action::Type::Input) {
        pauseLock.lock();
        if (pauseRequested) {
            pauseLock.unlock();
            actionFinished.disconnect(slot);
            return Common::ActionCanceled;
        }
    }

    uint8_t k = 0;
    Common::ErrorCode ec = Common::Success;
    expectEarlyIndication(true);
    switch (type) {
    case Action::Type::Input:
        ec = parser.transactionActionInput(id, k);
        break;
    case Action::Type::Carousel:
        ec = parser.transactionActionCarousel(id, argument, k);
        break;
    case Action::Type::Hopper:
        ec = parser.transactionActionHopper(id, argument, k);
        break;
    case Action::Type::Escrow:
        ec = parser.transactionActionEscrow(id, static_cast<CoinBoard::EscrowDirection>(argument), k);
        break;
    }
    if (ec != Common::Success) {
        expectEarlyIndication(false);
        if (pauseLock.owns_lock()) {
            pauseLock.unlock();
        }
        actionFinished.disconnect(slot);
        return ec;
    }

    Action record;
    record.type = type;
    if (type != Action::Type::Input) {
        record.args.push_back(argument);
    }
    coinRegister.actionPush(record);
    if (pauseLock.owns_lock()) {
        pauseLock.unlock();
    }
    resolveEarlyIndication(id, k);

    startActionWaiter(id, k);
    pollUntil([&completion] { return completion->isFilled(); }, std::nullopt, LinkLoss::RideOut);
    actionFinished.disconnect(slot);
    if (!completion->isFilled()) {
        return Common::TransmissionTimeout;
    }

    const Action& action = completion->action;
    if (completion->ec != Common::Success) {
        log(Log::Error, "%s: Response error - %s", prefix.c_str(), ecName(completion->ec).c_str());
        return Common::TransactionTampered;
    }
    if (completion->index != k) {
        log(Log::Error, "%s: Unexpected async action index (expected=%zu, actual=%zu)", prefix.c_str(),
            static_cast<size_t>(k), static_cast<size_t>(completion->index));
        return Common::TransactionTampered;
    }
    if (action.type != type) {
        log(Log::Error, "%s: Unexpected async action type (expected=%s, actual=%s)", prefix.c_str(),
            Action::typeToStr(type).c_str(), Action::typeToStr(action.type).c_str());
        return Common::TransactionTampered;
    }
    coinRegister.actionUpdate(completion->index, action);

    if (actionFailed(action)) {
        const Common::ErrorCode e = failureCode(action);
        if (type == Action::Type::Escrow) {
            coinRegister.escrowLost();
            log(Log::Error, "%s: %s", prefix.c_str(), ecName(e).c_str());
            return e;
        }
        const bool quiet = (type == Action::Type::Carousel || type == Action::Type::Hopper) && !flag
                           && e == Common::ActionCoin;
        log(quiet ? Log::Info : Log::Error, "%s: %s", prefix.c_str(), ecName(e).c_str());
        return action.state.isExecuted() ? e : Common::ActionAborted;
    }
    // A drop or an escrow the board interrupted (a cancel, the transaction's
    // stop) or never ran reports no error, but moved nothing: its coins stay
    // where they were. An input tells this by its payload.
    if (type != Action::Type::Input && !action.state.isExecuted()) {
        log(Log::Warning, "%s: not executed (code=0x%02x, state=0x%02x)", prefix.c_str(),
            static_cast<unsigned>(action.code), static_cast<unsigned>(action.state.value()));
        return Common::ActionAborted;
    }

    switch (type) {
    case Action::Type::Input:
        return transactionBookInput(prefix, action, flag);
    case Action::Type::Escrow:
        if (argument == static_cast<uint8_t>(CoinBoard::EscrowDirection::Coinbox)) {
            coinRegister.escrowToCoinbox();
        } else {
            coinRegister.escrowToUser();
        }
        break;
    case Action::Type::Carousel:
    case Action::Type::Hopper:
        break;
    }
    log(Log::Info, "%s: done", prefix.c_str());
    return Common::Success;
}

// Books the coin of a finished input action. A report that names no coin this
// machine knows is kept in the action record only: nothing is booked and
// nothing announced.
Common::ErrorCode Engine::transactionBookInput(const std::string& prefix, const Action& action, bool toCarousel)
{
    const std::vector<uint8_t>& payload = action.payload;
    if (payload.empty()) {
        log(Log::Info, "%s: Canceled", prefix.c_str());
        return Common::ActionCanceled;
    }
    if (payload.size() < 3) {
        log(Log::Error, "%s: Ignoring coin input indication with a short payload (size=%zu)", prefix.c_str(),
            payload.size());
        return Common::TransmissionResponseMalformed;
    }
    const uint8_t channel = payload[0];
    const auto peripheral = static_cast<CoinBoard::Peripheral::Type>(payload[1]);
    const CoinBoard::Peripheral::Position position = payload[2];
    const auto& values = hardwareConfiguration.getChannelValues();

    if (peripheral == CoinBoard::Peripheral::Type::carousel) {
        const auto& carousels = hardwareConfiguration.getCarousels();
        const auto carousel = carousels.find(position);
        if (carousel == carousels.end()) {
            log(Log::Error, "%s: Ignoring coin input indication referencing unknown carousel (position=%zu)",
                prefix.c_str(), static_cast<size_t>(position));
            return unplacedCoin();
        }
        const auto value = values.find(carousel->second.channel);
        if (value == values.end()) {
            log(Log::Error, "%s: Ignoring coin input indication referencing channel without value (channel=%zu)",
                prefix.c_str(), static_cast<size_t>(carousel->second.channel));
            return unplacedCoin();
        }
        if (toCarousel) {
            coinRegister.userToCarousel(position);
        } else {
            coinRegister.userToVirtualEscrow(position);
        }
        const bool overflow = coinRegister.lastInputHadOverflow();
        log(Log::Info, "%s: received carousel (channel=%zu position=%zu value=%zu overflow=%s)", prefix.c_str(),
            static_cast<size_t>(carousel->second.channel), static_cast<size_t>(position),
            static_cast<size_t>(value->second), boolText(overflow));
        if (overflow) {
            coinInserted.emit(value->second, CoinBoard::Peripheral::Type::coinbox, 0);
        } else {
            coinInserted.emit(value->second, CoinBoard::Peripheral::Type::carousel, position);
        }
        return Common::Success;
    }

    if (peripheral == CoinBoard::Peripheral::Type::escrow) {
        const auto value = values.find(channel);
        if (value == values.end()) {
            log(Log::Error, "%s: Ignoring coin input indication referencing channel without value (channel=%zu)",
                prefix.c_str(), static_cast<size_t>(channel));
            return unplacedCoin();
        }
        coinRegister.userToEscrow(channel);
        log(Log::Info, "%s: received escrow (channel=%zu, value=%zu)", prefix.c_str(), static_cast<size_t>(channel),
            static_cast<size_t>(value->second));
        coinInserted.emit(value->second, CoinBoard::Peripheral::Type::escrow, position);
        return Common::Success;
    }

    log(Log::Error, "%s: Ignoring coin input indication referencing wrong peripheral type (type=%s)", prefix.c_str(),
        CoinBoard::Peripheral::typeToStr(peripheral).c_str());
    return unplacedCoin();
}

// The board took a coin this machine has no place or value for: no movement
// of the register fits it, so the register's counts are no longer the
// machine's until someone counts them.
Common::ErrorCode Engine::unplacedCoin()
{
    coinRegister.setTampered(UnplacedCoinLocation, Common::BoardReported);
    return Common::TransmissionResponseMalformed;
}

Common::ErrorCode Engine::transactionPackagedCancel(uint64_t id, uint8_t k)
{
    const std::string prefix = String::format(" - index=%02zu cancel", static_cast<size_t>(k));
    log(Log::Info, "%s: start", prefix.c_str());
    if (!driver.isActive()) {
        log(Log::Warning, "%s: Skipped - Device inactive", prefix.c_str());
        transactionFinished.emit(Common::TransmissionTimeout, id, 0, TransactionState());
        return Common::TransmissionTimeout;
    }
    if (stopDeadlinePassed()) {
        log(Log::Warning, "%s: Skipped - engine stopping", prefix.c_str());
        return Common::TransmissionTimeout;
    }

    auto completion = std::make_shared<ActionCompletion>(coinRegister.getActionCount());
    const int slot = actionFinished.connect(
        [this, completion, prefix](Common::ErrorCode ec, uint8_t index, const Action& action) {
            log(Log::Info, "%s: Action callback received (ec=%s, index=%zu, action=%s)", prefix.c_str(),
                ecName(ec).c_str(), static_cast<size_t>(index), Action::typeToStr(action.type).c_str());
            completion->offer(ec, index, action);
            wakeWaiters();
        });

    const Common::ErrorCode ec = parser.transactionActionCancel(id, k);
    if (ec != Common::Success) {
        log(Log::Error, "%s: Could not cancel: %s", prefix.c_str(), ecName(ec).c_str());
        actionFinished.disconnect(slot);
        // A board refuses to cancel an action that finished meanwhile (a
        // coin landing as the cancel went out); the action's own wait books
        // its report shortly.
        auto deadline = std::chrono::steady_clock::now() + CancelRaceWait;
        if (const auto stop = stopDeadline()) {
            deadline = std::min(deadline, *stop);
        }
        while (!isActionDone(k) && std::chrono::steady_clock::now() < deadline && driver.isActive() && running) {
            std::this_thread::sleep_for(PollInterval);
        }
        if (isActionDone(k)) {
            log(Log::Info, "%s: action had already finished", prefix.c_str());
            return Common::Success;
        }
        return ec;
    }

    startActionWaiter(id, k);
    // The action's report may have reached only its own wait (its waiter then
    // ends without a word to this one): the register shows it done.
    pollUntil([this, &completion, k] { return completion->isFilled() || isActionDone(k); }, boardWaitDeadline());
    actionFinished.disconnect(slot);
    if (!completion->isFilled()) {
        if (isActionDone(k)) {
            log(Log::Info, "%s: action had already finished", prefix.c_str());
            return Common::Success;
        }
        log(Log::Error, "%s: Timeout", prefix.c_str());
        return Common::TransmissionTimeout;
    }
    if (completion->ec != Common::Success) {
        log(Log::Error, "%s: Response error - %s", prefix.c_str(), ecName(completion->ec).c_str());
        return Common::TransactionTampered;
    }
    if (completion->index != k) {
        log(Log::Error, "%s: Unexpected async action index (expected=%zu, actual=%zu)", prefix.c_str(),
            static_cast<size_t>(k), static_cast<size_t>(completion->index));
        return Common::TransactionTampered;
    }
    const Action& action = completion->action;
    coinRegister.actionUpdate(k, action);
    if (actionFailed(action)) {
        const Common::ErrorCode e = failureCode(action);
        log(Log::Error, "%s: %s", prefix.c_str(), ecName(e).c_str());
        return action.state.isExecuted() ? e : Common::ActionAborted;
    }
    log(Log::Info, "%s: done", prefix.c_str());
    return Common::Success;
}

// ---- Action waiter and action indication ------------------------------------------

void Engine::startActionWaiter(uint64_t id, uint8_t k)
{
    spawnWorker([this, id, k] { transactionAsyncActionWait(id, k); });
}

void Engine::transactionAsyncActionWait(uint64_t id, uint8_t k)
{
    const std::string prefix = String::format(" - index=%02zu wait", static_cast<size_t>(k));
    log(Log::Info, "%s (TransactionId=%zu)", prefix.c_str(), static_cast<size_t>(id));
    Action record;
    // How long the link may be lost, or its reads fail on the line, before
    // the action's report is given up: a moment of line noise (an exchange
    // whose answers were lost, the link reopening the device) is no tamper.
    // Zero while all is well.
    std::chrono::steady_clock::time_point troubledUntil {};
    Common::ErrorCode failedRead = Common::Success;
    const auto troubled = [this, &troubledUntil] {
        const auto now = std::chrono::steady_clock::now();
        if (troubledUntil == std::chrono::steady_clock::time_point {}) {
            troubledUntil = now + driver.answerWait();
        }
        return now < troubledUntil && !stopDeadline();
    };
    while (true) {
        // A stopping engine waits for this thread: it ends without a report.
        if (!running) {
            log(Log::Debug, "%s: engine stopping", prefix.c_str());
            return;
        }
        if (!driver.isActive()) {
            if (troubled()) {
                std::this_thread::sleep_for(PollInterval);
                continue;
            }
            if (failedRead == Common::Success) {
                break;
            }
            // The board stayed away after a read had failed: as a read that
            // fails now.
            storeActionStatus(cache, k, failedRead, Action());
            log(Log::Warning, "%s: Failed - %s", prefix.c_str(), ecName(failedRead).c_str());
            coinRegister.setTampered(2394, Common::TransactionActionStatus);
            actionFinished.emit(Common::TransmissionTimeout, k, Action());
            return;
        }
        std::this_thread::sleep_for(PollInterval);
        if (!running) {
            log(Log::Debug, "%s: engine stopping", prefix.c_str());
            return;
        }
        if (coinRegister.getLastTransactionId() != id) {
            log(Log::Info, "%s: check finished after new Transaction was started (action=%s, TId=%zu)",
                prefix.c_str(), Action::typeToStr(record.type).c_str(), static_cast<size_t>(id));
            return;
        }
        Action read;
        const Common::ErrorCode b = parser.transactionActionStatus(id, k, read);
        if (b == Common::Success) {
            record = read;
        }
        if (coinRegister.getLastTransactionId() != id) {
            log(Log::Info, "%s: check finished after new Transaction was started (action=%s, TId=%zu)",
                prefix.c_str(), Action::typeToStr(record.type).c_str(), static_cast<size_t>(id));
            return;
        }
        if (k < coinRegister.getActionCount()) {
            log(Log::Info, "%s: check finished after new Action was started (action=%s)", prefix.c_str(),
                Action::typeToStr(record.type).c_str());
            return;
        }
        if (coinRegister.isLastActionDone()) {
            log(Log::Info, "%s: was done (action=%s)", prefix.c_str(), Action::typeToStr(record.type).c_str());
            return;
        }
        if (b != Common::Success && isTransmissionFailure(b) && troubled()) {
            log(Log::Warning, "%s: read failed - %s, reading it again", prefix.c_str(), ecName(b).c_str());
            failedRead = b;
            continue;
        }
        if (b != Common::Success) {
            storeActionStatus(cache, k, b, Action());
            log(Log::Warning, "%s: Failed - %s", prefix.c_str(), ecName(b).c_str());
            coinRegister.setTampered(2394, Common::TransactionActionStatus);
            actionFinished.emit(Common::TransmissionTimeout, k, Action());
            return;
        }
        troubledUntil = {};
        failedRead = Common::Success;
        storeActionStatus(cache, k, Common::Success, record);
        if (!record.state.isFinished()) {
            log(Log::Debug, "%s: pending...", prefix.c_str());
            continue;
        }
        if (driver.isActive()) {
            log(Log::Info, "%s: emitting (action=%s)", prefix.c_str(), Action::typeToStr(record.type).c_str());
            actionFinished.emit(Common::Success, k, record);
            log(Log::Debug, "%s: done", prefix.c_str());
            return;
        }
        break;
    }
    log(Log::Warning, "%s: Skipped - Device inactive", prefix.c_str());
    actionFinished.emit(Common::TransmissionTimeout, k, Action());
}

void Engine::onIndicationActionFinished(uint64_t id, uint8_t k, const Action& action)
{
    const std::string prefix = String::format(" > index=%02zu event=finished", static_cast<size_t>(k));
    const uint64_t expected = coinRegister.getLastTransactionId();
    if (id != expected) {
        log(Log::Error, "%s: ignored: refers to unknown transaction id (expected=%zu, actual=%zu)", prefix.c_str(),
            static_cast<size_t>(expected), static_cast<size_t>(id));
        return;
    }
    {
        std::lock_guard<std::mutex> lock(earlyIndicationMutex);
        const size_t count = coinRegister.getActionCount();
        if (earlyIndicationExpected && k == count + 1 && action.state.isFinished()) {
            // Its action is not pushed yet: reported at the push, not at
            // the waiter's next poll.
            log(Log::Debug, "%s: kept until its action is pushed", prefix.c_str());
            earlyIndication = EarlyIndication {id, k, action};
            return;
        }
        if (k > count) {
            log(Log::Info, "%s: Skipping duplicate", prefix.c_str());
            return;
        }
    }
    if (!action.state.isFinished()) {
        log(Log::Warning, "%s: ignored: action has not finished", prefix.c_str());
        return;
    }
    if (coinRegister.isLastActionDone()) {
        log(Log::Info, "%s: Skipping duplicate", prefix.c_str());
        return;
    }
    log(Log::Info, "%s: (action=%s)", prefix.c_str(), Action::typeToStr(action.type).c_str());
    actionFinished.emit(Common::Success, k, action);
}

void Engine::expectEarlyIndication(bool expected)
{
    std::lock_guard<std::mutex> lock(earlyIndicationMutex);
    earlyIndicationExpected = expected;
    earlyIndication.reset();
}

void Engine::resolveEarlyIndication(uint64_t id, uint8_t k)
{
    std::optional<EarlyIndication> early;
    {
        std::lock_guard<std::mutex> lock(earlyIndicationMutex);
        earlyIndicationExpected = false;
        early.swap(earlyIndication);
    }
    if (!early || early->id != id || early->index != k) {
        return;
    }
    const std::string prefix = String::format(" > index=%02zu event=finished", static_cast<size_t>(k));
    log(Log::Info, "%s: (action=%s)", prefix.c_str(), Action::typeToStr(early->action.type).c_str());
    actionFinished.emit(Common::Success, k, early->action);
}

// ---- Stopping a transaction -------------------------------------------------------

// Another stop holds the lock for at most its own bounded wait for the board;
// nobody waits for it much longer, and never past the engine stop's deadline.
// Tried in a loop, as the flow lock is: std::timed_mutex waits in
// pthread_mutex_clocklock, which this tool chain's thread sanitizer does not
// intercept.
bool Engine::takeStopLock(std::unique_lock<std::mutex>& lock)
{
    lock = std::unique_lock<std::mutex>(stopMutex, std::defer_lock);
    auto deadline = std::chrono::steady_clock::now() + 2 * driver.answerWait();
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
// The wait for the board's report is bounded: a board that does not report
// the transaction finished within an answer wait leaves it open, in the
// register and on the board, for a later stop or the next initialisation.
Common::ErrorCode Engine::transactionPackagedStop(uint64_t id, bool ignoreStateError)
{
    log(Log::Info, " - Transaction Stop: ...");
    std::unique_lock<std::mutex> stopLock;
    if (!takeStopLock(stopLock)) {
        return Common::TransactionInProgress;
    }
    if (!coinRegister.hasActiveTransaction() || coinRegister.getLastTransactionId() != id) {
        log(Log::Warning, " - Transaction Stop: no active transaction");
        return Common::Success;
    }
    if (!driver.isActive()) {
        log(Log::Error, " - Transaction Stop: Skipped - Device inactive");
        return Common::TransmissionTimeout;
    }
    // A stopping engine that has given up on the board sends it nothing
    // more: the next start's initialisation closes the transaction.
    if (stopDeadlinePassed()) {
        log(Log::Error, " - Transaction Stop: Skipped - engine stopping");
        return Common::TransmissionTimeout;
    }
    if (const auto known = unchainedFinish(id)) {
        log(Log::Info, " - Transaction Stop: finished on the board already, chaining it");
        return transactionChainFinished(*known);
    }

    auto completion = std::make_shared<TransactionCompletion>();
    const int slot = transactionFinished.connect(
        [this, completion](Common::ErrorCode ec, uint64_t reportedId, uint32_t timestamp, TransactionState state) {
            completion->offer(ec, reportedId, timestamp, state);
            wakeWaiters();
        });

    Common::ErrorCode first = parser.transactionStop(id);
    if (first != Common::Success && isTransmissionFailure(first) && linkBack()
        && cacheTransactionStatus(id).state.isFinished()) {
        // Only the answer was lost: the board stopped the transaction.
        log(Log::Warning, " - Transaction Stop: answer lost - %s, the board finished the transaction",
            ecName(first).c_str());
        first = Common::Success;
    }
    if (first != Common::Success) {
        log(Log::Warning, " - Transaction Stop: failed - %s. Attempting to cancel transaction", ecName(first).c_str());
        coinRegister.setTampered(3372, Common::TransactionStop);
        cancelAndStopAgain(id);
    }

    const auto deadline = boardWaitDeadline();
    std::thread waiter([this, id, deadline] { transactionAsyncWait(id, deadline); });
    const bool reported = pollUntil(
        [this, &completion, id] {
            if (completion->isFilled()) {
                return true;
            }
            // Only a stop writes a finished state, and stops are serialised;
            // this still ends the wait should the register be configured anew.
            return coinRegister.getLastTransactionId() == id && coinRegister.getLastTransactionState().isFinished();
        },
        deadline);
    transactionFinished.disconnect(slot);
    waiter.join();

    if (!completion->isFilled()) {
        if (reported) {
            log(Log::Warning, " - Transaction Stop: already finished");
            return Common::Success;
        }
        log(Log::Error, " - Transaction Stop: Timeout");
        unchainedFinishPending = true;
        return Common::TransmissionTimeout;
    }
    if (completion->ec != Common::Success) {
        log(Log::Error, " - Transaction Stop: Response error - %s", ecName(completion->ec).c_str());
        coinRegister.setTampered(3423, Common::DeviceTimeout);
        return Common::TransactionTampered;
    }
    if (!ignoreStateError && completion->state.hasError()) {
        coinRegister.setTampered(3429, Common::BoardReported);
    }
    const Common::ErrorCode chained = transactionChainFinished(BoardFinish {id, completion->timestamp, completion->state});
    return chained != Common::Success ? chained : first;
}

// The register takes the board's final state only together with the records
// the board hashed: a transaction whose actions cannot be read back stays
// active, its finish kept, so that the next stop of it (a safe stop, the
// next initialisation) chains it instead of a later transaction meeting a
// head that is out of step.
Common::ErrorCode Engine::transactionChainFinished(const BoardFinish& finish)
{
    const uint64_t id = finish.id;
    const Common::ErrorCode readBack = transactionReadBackActions(id);
    if (readBack != Common::Success) {
        setUnchainedFinish(finish);
        log(Log::Error, " - Transaction Stop: transaction %zu stays active until its actions are read back",
            static_cast<size_t>(id));
        return readBack;
    }
    setUnchainedFinish(std::nullopt);

    coinRegister.transactionStateSet(finish.state);
    const auto deviceId = cache.read([](const Cache::Data& data) { return data.deviceId.value; });
    const auto head = blockchain.add(id, deviceId, finish.timestamp, finish.state, coinRegister.getActions());

    cacheManagementTransactionStatus();
    const auto remote = boardChainStatus(cache);
    if (remote.ec != Common::Success) {
        coinRegister.setTampered(3446, Common::DeviceTimeout);
        return remote.ec;
    }
    log(Log::Info, "Transaction HEAD (local):  %s", Common::MD5::toString(head).c_str());
    log(Log::Info, "Transaction HEAD (remote): %s", Common::MD5::toString(remote.head).c_str());
    if (head != remote.head) {
        log(Log::Warning, " - Transaction Stop: blockchain does not match");
        coinRegister.setTampered(3464, Common::BlockchainHashMismatch);
        blockchain.reset();
        return Common::BlockchainNotMatch;
    }
    const Common::ErrorCode stored = blockchain.store();
    if (stored != Common::Success) {
        log(Log::Warning, " - Transaction Stop: Could not store blockchain head");
        coinRegister.setTampered(3473, Common::BlockchainStore);
        return stored;
    }
    log(Log::Info, " - Transaction Stop: done");
    return Common::Success;
}

std::optional<Engine::BoardFinish> Engine::unchainedFinish(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(unchainedMutex);
    if (unchained && unchained->id == id) {
        return unchained;
    }
    return std::nullopt;
}

void Engine::setUnchainedFinish(std::optional<BoardFinish> finish)
{
    std::lock_guard<std::mutex> lock(unchainedMutex);
    unchained = finish;
}

// An action the board ended on its own (a pending input cancelled by the stop,
// or one whose report was lost with the link) still has the record the host
// pushed; the board hashes its final record, so the host must too. A read
// that fails is tried once more at once: one lost or refused answer must not
// hold the transaction back.
Common::ErrorCode Engine::transactionReadBackActions(uint64_t id)
{
    const auto actions = coinRegister.getActions();
    for (size_t i = 0; i < actions.size(); ++i) {
        if (actions[i].state.isFinished()) {
            continue;
        }
        const auto index = static_cast<uint8_t>(i + 1);
        Action read;
        if (!driver.isActive()) {
            log(Log::Error, " - Transaction Stop: could not read action %zu - Device inactive", i + 1);
            return Common::TransmissionTimeout;
        }
        // An engine stop that has given up on the board asks it nothing
        // more: the finish is kept and the next start chains it.
        if (stopDeadlinePassed()) {
            log(Log::Error, " - Transaction Stop: could not read action %zu - engine stopping", i + 1);
            return Common::TransmissionTimeout;
        }
        Common::ErrorCode ec = parser.transactionActionStatus(id, index, read);
        if (ec != Common::Success && driver.isActive()) {
            log(Log::Warning, " - Transaction Stop: could not read action %zu - %s, reading it again", i + 1,
                ecName(ec).c_str());
            std::this_thread::sleep_for(PollInterval);
            ec = parser.transactionActionStatus(id, index, read);
        }
        if (ec != Common::Success) {
            storeActionStatus(cache, index, ec, Action());
            log(Log::Error, " - Transaction Stop: could not read action %zu - %s", i + 1, ecName(ec).c_str());
            return ec;
        }
        storeActionStatus(cache, index, Common::Success, read);
        log(Log::Info, " - Transaction Stop: action %zu read back (code=0x%02x, state=0x%02x)", i + 1,
            static_cast<unsigned>(read.code), static_cast<unsigned>(read.state.value()));
        coinRegister.actionUpdate(index, read);
    }
    return Common::Success;
}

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
            log(Log::Warning, " # TransactionWait: Failed - %s", ecName(status.ec).c_str());
            coinRegister.setTampered(2457, Common::TransactionStatus);
            transactionFinished.emit(Common::TransmissionTimeout, id, 0, TransactionState());
            return;
        }
        if (coinRegister.getLastTransactionState().isFinished()) {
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

Common::ErrorCode Engine::transactionPackagedStopSafe()
{
    if (coinRegister.hasActiveTransaction()) {
        const uint64_t id = coinRegister.getLastTransactionId();
        if (unchainedFinish(id)) {
            // Nothing is still running here: the board finished the
            // transaction, only its chain record is missing.
            log(Log::Info, "Transaction %zu was finished on the board; chaining it", static_cast<size_t>(id));
            return transactionPackagedStop(id, false);
        }
        log(Log::Warning, "Transaction %zu was still active", static_cast<size_t>(id));
        pauseRequested = true;
        coinRegister.setTampered(4438, Common::TransactionActive);
        if (coinRegister.hasActions() && !coinRegister.isLastActionDone()) {
            log(Log::Warning, "Canceling active action");
            transactionPackagedCancel(id, static_cast<uint8_t>(coinRegister.getActionCount()));
        }
        return transactionPackagedStop(id, false);
    }

    // Nothing could be asked: every read would wait for an answer that the
    // link cannot bring. The next initialisation looks at the board again.
    if (!driver.isActive()) {
        log(Log::Warning, "Safe stop: link inactive, the board's transaction is left to the next initialization");
        return Common::Success;
    }
    cacheManagementTransactionStatus();
    const uint64_t id = boardChainStatus(cache).id;
    if (!driver.isActive()) {
        return Common::Success;
    }
    const Cache::TransactionStatus status = cacheTransactionStatus(id);
    if (status.ec != Common::Success || !status.state.isActive()) {
        return Common::Success;
    }
    if (status.actionCount == 0 && id != coinRegister.getLastTransactionId()) {
        return adoptUnansweredStart(id);
    }
    log(Log::Error, "Transaction %zu was still active on the board", static_cast<size_t>(id));
    coinRegister.setTampered(4476, Common::TransactionActive);
    return transactionStopBoardOnly(id);
}

// A transaction the board holds open without the register knowing it: the
// board is told to stop it; register and chain have no record to close.
Common::ErrorCode Engine::transactionStopBoardOnly(uint64_t id)
{
    std::unique_lock<std::mutex> stopLock;
    if (!takeStopLock(stopLock)) {
        return Common::TransactionInProgress;
    }
    const Common::ErrorCode first = parser.transactionStop(id);
    if (first == Common::Success) {
        log(Log::Info, " - Transaction Stop: board transaction %zu stopped", static_cast<size_t>(id));
        return first;
    }
    log(Log::Warning, " - Transaction Stop: failed - %s. Attempting to cancel transaction", ecName(first).c_str());
    cancelAndStopAgain(id);
    return first;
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
        coinRegister.setTampered(4652, Common::BoardReported);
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
