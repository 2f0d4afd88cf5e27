// The coin input of a sale: starting it, the input flow that takes one coin
// after another, its pause, automatic pause and recovery, and the two ends of
// a paused input, accept (the coins are kept) and cancel (they go back).

#include "engine/Engine.h"
#include "engine/EngineShared.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "common/TamperedReason.h"

namespace {

// The accept holds flowMutex this long before it returns, and its worker
// waits as long again before it begins.
constexpr std::chrono::milliseconds AcceptSettleTime {50};

using EngineShared::ecName;

} // namespace

// ---- Shared helpers ----------------------------------------------------------------

bool Engine::waitBounded(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline)
{
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(BoundedWaitInterval);
    }
    return true;
}

// No request thread waits unbounded for a flow: a flow can hold the lock for
// as long as the customer keeps feeding coins.
std::unique_lock<std::mutex> Engine::takeFlowMutexBounded()
{
    std::unique_lock<std::mutex> lock(flowMutex, std::defer_lock);
    waitBounded([&lock] { return lock.try_lock(); }, std::chrono::steady_clock::now() + FlowLockWait);
    return lock;
}

// What every flow that opens a board transaction asks first, in this order:
// no running operation that excludes it (then it is admitted; a reboot or a
// settings restart that has the link down answers 150, not 80), a link, the
// register's files holding the books, an untampered register, no other
// transaction, no coins left behind in the escrow, room in the coin box.
Common::ErrorCode Engine::checkFlowStart(Operations::Kind kind, Operations::Ticket& ticket, TamperedRegister tampered)
{
    if (admit(kind, ticket) != Common::Success) {
        return Common::TransactionInProgress;
    }
    Common::ErrorCode ec = Common::Success;
    if (!driver.isActive()) {
        ec = Common::TransmissionTimeout;
    } else if (!booksOnDisk()) {
        // Before the flag, which the refused write raised: the answer names
        // the disk (booksOnDisk logs the refusal once, not per request).
        ec = Common::FileErrorGeneral;
    } else if (tampered == TamperedRegister::Refuses && coinRegister.isTampered()) {
        ec = Common::TransactionTampered;
    } else if (transactionOpenPastTakeIn(Operations::name(kind))) {
        ec = Common::TransactionInProgress;
    } else if (escrowLeftBehind()) {
        // Whatever moves the escrow would take them along: to this flow's
        // customer, or into the coin box as its own.
        if (!escrowRefusalLogged.exchange(true)) {
            log(Log::Warning, "%s refused: the escrow holds coins a flow left behind; they are settled first",
                Operations::name(kind));
        }
        ec = Common::TransactionInProgress;
    } else if (coinRegister.isCoinboxFull()) {
        ec = Common::CoinCapacityLimit;
    }
    if (ec != Common::Success) {
        ticket.release();
    }
    return ec;
}

// The flow books a coin that landed before the pause's cancel only when its
// input action ends; what the pause reports must include that coin.
void Engine::readEscrowsAfterFlow(PositionMap& virtualEscrow, StorageMap& physicalEscrow)
{
    const bool ended = waitBounded([this] { return !operations.isRunning(Operations::Kind::Sale); },
                                   std::chrono::steady_clock::now() + FlowLockWait);
    if (!ended) {
        log(Log::Warning, " - Pause: input flow still running, escrows read anyway");
    }
    physicalEscrow = coinRegister.getPhysicalEscrow();
    virtualEscrow = coinRegister.getVirtualEscrow();
}

// ---- Start and the input flow ------------------------------------------------------

Common::ErrorCode Engine::transactionInputStart()
{
    Operations::Ticket sale;
    const Common::ErrorCode refused = checkFlowStart(Operations::Kind::Sale, sale);
    if (refused != Common::Success) {
        return refused;
    }
    FlowStart start;
    start.name = "Input Start";
    start.flow = [this](uint64_t id, Operations::Ticket& running) { transactionLogicInputStart(id, running); };
    start.dropped = [](Common::ErrorCode) {};
    uint64_t id = 0;
    const Common::ErrorCode ec = startFlow(std::move(start), std::move(sale), &id);
    if (ec != Common::Success) {
        return ec;
    }
    // Answered once the sale takes coins: a pause or a coin right after the
    // answer finds the input with the board.
    if (!operations.waitBegun(id, stopClock.boardWaitDeadline())) {
        log(Log::Warning, "Input Start: the first input is not with the board yet");
    }
    return Common::Success;
}

void Engine::transactionLogicInputStart(uint64_t id, Operations::Ticket& sale)
{
    log(Log::Info, "## Flow InputAsync: start");
    const uint64_t firstTerm = (hardwareConfiguration.getTransactionActionLimit() + 1) / 2 - 1;
    const uint64_t limit =
        std::min({firstTerm, hardwareConfiguration.getEscrowCapacity(), hardwareConfiguration.getCoinLimit()});
    uint64_t made = 0;

    enum class End { Pause, Failure, Normal };
    End end = End::Normal;
    Common::ErrorCode code = Common::Success;

    for (;;) {
        const bool tampered = coinRegister.isTampered();
        if (tampered || made >= limit) {
            if (sale.stopAsked()) {
                end = End::Pause;
            } else if (!tampered) {
                end = End::Normal;
            } else {
                end = End::Failure;
                code = Common::TransactionTampered;
            }
            break;
        }
        if (sale.stopAsked()) {
            end = End::Pause;
            break;
        }
        const Common::ErrorCode d = transactionPackagedInput(id, false);
        ++made;
        if (d == Common::Success) {
            continue;
        }
        if (d == Common::ActionCanceled && sale.stopAsked()) {
            end = End::Pause;
            code = d;
            break;
        }
        end = End::Failure;
        code = coinRegister.isTampered() ? Common::TransactionTampered : d;
        break;
    }

    if (end == End::Failure && !running) {
        end = End::Normal;
    }

    switch (end) {
    case End::Pause:
        if (!sale.stopIsAutomatic()) {
            // The sale is its client's to end now, by accept or cancel.
            operations.park(std::move(sale), Operations::Kind::PausedSale);
            log(Log::Info, "## Flow InputAsync: paused");
            return;
        }
        log(Log::Warning, "## Flow InputAsync: autopause (%s)", ecName(code).c_str());
        break;
    case End::Failure:
        log(Log::Error, "## Flow InputAsync: failed - %s", ecName(code).c_str());
        transactionLogicInputStartFailure(id, code, &sale);
        return;
    case End::Normal:
        if (made < limit) {
            log(Log::Info, "## Flow InputAsync: done");
            log(Log::Info, "%s", "");
            return;
        }
        log(Log::Warning, "## Flow InputAsync: autopause, too many coins (limit=%zu)", static_cast<size_t>(limit));
        break;
    }

    // The automatic pause: accept and cancel find a paused input, and a
    // second pause answers at once.
    operations.park(std::move(sale), Operations::Kind::PausedSale);
    const PositionMap virtualEscrow = coinRegister.getVirtualEscrow();
    const StorageMap physicalEscrow = coinRegister.getPhysicalEscrow();
    transactionInputAutoPause.emit(virtualEscrow, physicalEscrow);
}

// The transaction is stopped before the end is announced, so that whoever
// reacts to the announcement finds no transaction open.
void Engine::transactionLogicInputStartFailure(uint64_t id, Common::ErrorCode c, Operations::Ticket* sale)
{
    log(Log::Info, "## Flow InputRecovery: start");
    transactionInputRecoverStarted.emit(c);

    const StorageMap total = coinRegister.getTotalEscrow();
    const StorageMap physical = coinRegister.getPhysicalEscrow();
    const PositionMap virtualEscrow = coinRegister.getVirtualEscrow();

    // The maps may list positions and values with no coin: only counts
    // tell whether a coin was taken.
    Common::ErrorCode ec = Common::Success;
    StorageMap returned;
    PositionMap captured;
    StorageMap lostEscrow;
    std::optional<Common::ErrorCode> stopped;
    const auto inputHeld = [this, id] {
        return coinRegister.isLastActionInput() && !coinRegister.isLastActionDone()
            && inputGivenUp(id, static_cast<uint8_t>(coinRegister.getActionCount()));
    };
    if (physical.total() > 0 && inputHeld()) {
        Common::ErrorCode stop = Common::Success;
        StorageMap held = physical;
        const Common::ErrorCode e = returnEscrowAfterRefusedInput(id, sale, stop, held);
        stopped = stop;
        coinRegister.virtualEscrowToCarousel();
        ec = c;
        captured = virtualEscrow;
        if (e == Common::Success) {
            returned = held;
        } else {
            lostEscrow = escrowBookedLost(held);
        }
    } else if (total.total() == 0) {
        // No coin was taken. A tampered register (a coin the board took
        // that could not be booked among them) is no success.
        if (coinRegister.isTampered()) {
            ec = c;
        }
    } else if (physical.total() == 0) {
        coinRegister.virtualEscrowToCarousel();
        ec = c;
        captured = virtualEscrow;
    } else if (transactionPackagedEscrow(id, CoinBoard::EscrowDirection::User) != Common::Success) {
        coinRegister.virtualEscrowToCarousel();
        ec = c;
        captured = virtualEscrow;
        lostEscrow = escrowBookedLost(physical);
    } else if (virtualEscrow.total() == 0) {
        returned = physical;
    } else {
        coinRegister.virtualEscrowToCarousel();
        ec = c;
        returned = physical;
        captured = virtualEscrow;
    }

    // A stop that fails is the recovery's failure when nothing else failed.
    if (!stopped) {
        stopped = transactionPackagedStop(id, false);
    }
    if (ec == Common::Success) {
        ec = *stopped;
    }
    // What neither went back nor was booked lost lies in the escrow, the
    // customer's still.
    const StorageMap owed = oweEscrowReturn(id);
    transactionInputRecoverFinished.emit(ec, returned, captured, PositionMap(), lostEscrow, owed);
}

// The board takes no escrow move behind an input it still holds. Its stop
// ends that input (its record says whether a coin came); only a transaction
// the board closed lets the next one open.
Common::ErrorCode Engine::returnEscrowAfterRefusedInput(uint64_t id, Operations::Ticket* sale,
                                                        Common::ErrorCode& stopped, StorageMap& held)
{
    log(Log::Warning, "## Flow InputRecovery: the board holds the coin input it would not cancel; the escrow goes "
                      "back once the transaction is stopped");
    // From the sale's stop to the return's end the stop waits for this flow:
    // its ticket names the return's transaction only once it is open.
    saleReturning = true;
    const std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)> returning(
        &saleReturning, [](std::atomic<bool>* flag) { *flag = false; });
    stopped = transactionPackagedStop(id, false);
    if (coinRegister.hasActiveTransaction()) {
        log(Log::Error, "## Flow InputRecovery: transaction %zu not closed; the escrow's coins stay in the escrow",
            static_cast<size_t>(id));
        return stopped != Common::Success ? stopped : Common::TransactionInProgress;
    }
    held = coinRegister.getPhysicalEscrow();
    TransactionPlan plan;
    plan.escrow = static_cast<uint32_t>(CoinBoard::EscrowDirection::User);
    // A sale admitted before the engine's stop began returns the escrow all
    // the same: the customer's coins are part of the sale.
    const Common::ErrorCode opened = transactionPackagedStart("Input Recovery", plan, DuringStop::Owed);
    if (opened != Common::Success) {
        log(Log::Error, "## Flow InputRecovery: no transaction for the escrow's return - %s", ecName(opened).c_str());
        return opened;
    }
    const uint64_t returnId = coinRegister.getLastTransactionId();
    if (sale != nullptr) {
        sale->setTransaction(returnId);
    }
    const Common::ErrorCode returned = transactionPackagedEscrow(returnId, CoinBoard::EscrowDirection::User);
    const Common::ErrorCode closed = transactionPackagedStop(returnId, false);
    if (stopped == Common::Success) {
        stopped = closed;
    }
    return returned;
}

// Nothing can be asked of the board for a transaction it no longer holds:
// the carousels keep their coins, and the escrow's stay booked there, owed
// to the customer, for the status pass to return once no transaction is
// open.
void Engine::endForgottenSale(Common::ErrorCode ec)
{
    log(Log::Info, "## Flow InputRecovery: start (transaction closed, unknown to the board)");
    transactionInputRecoverStarted.emit(ec);
    const PositionMap captured = withoutZeros(coinRegister.getVirtualEscrow());
    coinRegister.virtualEscrowToCarousel();
    const StorageMap owed = oweEscrowReturn(coinRegister.getLastTransactionId());
    transactionInputRecoverFinished.emit(ec, StorageMap(), captured, PositionMap(), StorageMap(), owed);
}

// ---- Pause -----------------------------------------------------------------------------

Common::ErrorCode Engine::transactionInputPause(PositionMap& virtualEscrow, StorageMap& physicalEscrow)
{
    {
        std::lock_guard<std::mutex> pause(pauseMutex);
        if (!driver.isActive()) {
            return Common::TransmissionTimeout;
        }
        if (coinRegister.isTampered()) {
            return Common::TransactionTampered;
        }
        // The pause is the sale's: no other flow's input is cancelled for it.
        const bool paused = pausedSale() != 0;
        if (!paused && !operations.isRunning(Operations::Kind::Sale)) {
            log(Log::Warning, " - Pause: No sale in progress");
            return Common::TransactionNotFound;
        }
        if (!coinRegister.hasActiveTransaction()) {
            log(Log::Warning, " - Pause: No transaction in progress");
            return Common::TransactionNotFound;
        }
        if (!coinRegister.hasActions()) {
            log(Log::Warning, " - Pause: No actions found");
            return Common::TransactionInProgress;
        }
        if (!coinRegister.isLastActionInput()) {
            log(Log::Warning, " - Pause: Last action is not Input");
            return Common::TransactionInProgress;
        }
        uint64_t sale = 0;
        const Operations::StopAsk asked =
            paused ? Operations::StopAsk::Already : operations.askStop(Operations::Kind::Sale, false, &sale);
        if (asked == Operations::StopAsk::NotRunning) {
            log(Log::Warning, " - Pause: No sale in progress");
            return Common::TransactionNotFound;
        }
        if (asked == Operations::StopAsk::Already) {
            log(Log::Info, "Pause already requested");
        } else if (sale == coinRegister.getLastTransactionId()) {
            const Common::ErrorCode ec = transactionLogicInputPause(sale, virtualEscrow, physicalEscrow);
            if (ec != Common::Success) {
                return ec;
            }
        }
    }
    // Outside pauseMutex: the flow's next input action takes it on its way
    // to the end this waits for.
    readEscrowsAfterFlow(virtualEscrow, physicalEscrow);
    return Common::Success;
}

Common::ErrorCode Engine::transactionLogicInputPause(uint64_t id, PositionMap&, StorageMap&)
{
    if (coinRegister.isLastActionDone()) {
        log(Log::Info, "Already paused, returning: Success");
        return Common::Success;
    }
    return cancelPendingInput(id, static_cast<uint8_t>(coinRegister.getActionCount()),
                              TamperCause::InputPauseCancelRefused);
}

// ---- Accept ----------------------------------------------------------------------------

bool Engine::saleRuns() const
{
    return operations.isRunning(Operations::Kind::Sale) || pausedSale() != 0;
}

Common::ErrorCode Engine::transactionInputAccept()
{
    // Every check comes before flowMutex is taken: a running input holds it
    // until a pause that this very thread may have to deliver.
    if (!driver.isActive()) {
        return Common::TransmissionTimeout;
    }
    if (coinRegister.isTampered()) {
        return Common::TransactionTampered;
    }
    if (!saleRuns()) {
        log(Log::Warning, "Input Accept: No sale in progress");
        return Common::TransactionNotFound;
    }
    if (!coinRegister.hasActiveTransaction()) {
        return Common::TransactionNotFound;
    }
    if (!coinRegister.hasActions()) {
        log(Log::Warning, "No actions found");
        return Common::TransactionInProgress;
    }
    if (!coinRegister.isLastActionInput()) {
        log(Log::Warning, "Last action is not Input");
        return Common::TransactionInProgress;
    }
    if (!coinRegister.isLastActionDone()) {
        log(Log::Warning, "Last action has not finished");
        return Common::TransactionInProgress;
    }
    return spawnSaleEnd(
        "Input Accept", AcceptSettleTime, [this](uint64_t id) { transactionLogicInputAccept(id); },
        [this] {
            transactionInputAcceptFinished.emit(Common::TransactionNotFound, PositionMap(), StorageMap(),
                                                StorageMap());
        });
}

// Of an accept and a cancel of one sale only the one that takes up the
// paused sale runs; the sale is the input flow's until it has paused.
Common::ErrorCode Engine::spawnSaleEnd(const char* name, std::chrono::milliseconds settle,
                                       std::function<void(uint64_t)> end, std::function<void()> gone)
{
    // Holding the stop off, the request's thread is one the stop waits for.
    const auto waited = stopClock.waitedFor();
    const uint64_t id = coinRegister.getLastTransactionId();
    std::optional<Operations::Kind> refusedBy;
    Operations::Ticket sale =
        operations.claim(Operations::Kind::PausedSale, id, Operations::Kind::Sale, &refusedBy);
    if (!sale) {
        log(Log::Warning, "%s: %s", name,
            refusedBy ? (std::string("a ") + Operations::name(*refusedBy) + " is in progress").c_str()
                      : "the sale's input has not paused, or is already ending");
        return Common::TransactionInProgress;
    }
    const auto parkAgain = [this](Operations::Ticket& ticket) {
        operations.park(std::move(ticket), Operations::Kind::PausedSale);
    };
    std::unique_lock<std::mutex> flow = takeFlowMutexBounded();
    if (!flow.owns_lock()) {
        parkAgain(sale);
        log(Log::Warning, "%s: another flow is still running", name);
        return Common::TransactionInProgress;
    }
    // A flow that closes its own transaction: the engine's stop waits for it
    // instead of closing the sale under it.
    if (!holdStop(sale)) {
        parkAgain(sale);
        log(Log::Error, "%s: engine stopping, not started", name);
        return Common::General;
    }
    auto body = [this, id, name, settle, end = std::move(end), gone = std::move(gone)](Operations::Ticket& running) {
        std::this_thread::sleep_for(settle);
        if (!coinRegister.hasActiveTransaction() || coinRegister.getLastTransactionId() != id) {
            log(Log::Warning, "## Flow %s: transaction %zu no longer active", name, static_cast<size_t>(id));
            running.complete(gone);
            return;
        }
        end(id);
    };
    if (!runOperation(sale, FlowLock::Held, std::move(body))) {
        parkAgain(sale);
        log(Log::Error, "%s: engine stopping, not started", name);
        return Common::General;
    }
    std::this_thread::sleep_for(settle);
    return Common::Success;
}

void Engine::transactionLogicInputAccept(uint64_t id)
{
    log(Log::Info, "## Flow InputAccept: start");
    const StorageMap physical = coinRegister.getPhysicalEscrow();
    Common::ErrorCode b = Common::Success;
    StorageMap coinbox = physical;
    StorageMap lostEscrow;
    if (!physical.empty()) {
        b = transactionPackagedEscrow(id, CoinBoard::EscrowDirection::Coinbox);
        if (b != Common::Success) {
            raiseTamper(TamperCause::AcceptEscrowFailed);
            coinbox.clear();
            lostEscrow = escrowBookedLost(physical);
        }
    }
    const PositionMap virtualEscrow = coinRegister.getVirtualEscrow();
    coinRegister.virtualEscrowToCarousel();
    // A sale whose transaction did not stop is not reported as paid.
    const Common::ErrorCode stopped = transactionPackagedStop(id, false);
    if (b == Common::Success) {
        b = stopped;
    }
    transactionInputAcceptFinished.emit(b, virtualEscrow, coinbox, lostEscrow);
    log(Log::Info, "## Flow InputAccept: done");
    log(Log::Info, "%s", "");
}

// ---- Cancel ----------------------------------------------------------------------------

Common::ErrorCode Engine::transactionInputCancel()
{
    std::lock_guard<std::mutex> cancel(cancelMutex);
    if (!driver.isActive()) {
        log(Log::Warning, "Input Cancel: driver inactive");
        return Common::TransmissionTimeout;
    }
    if (coinRegister.isTampered()) {
        log(Log::Warning, "Input Cancel: is tampered");
        return Common::TransactionTampered;
    }
    if (!saleRuns()) {
        log(Log::Warning, "Input Cancel: No sale in progress");
        return Common::TransactionNotFound;
    }
    if (!coinRegister.hasActiveTransaction()) {
        log(Log::Warning, "Input Cancel: No transaction in progress");
        return Common::TransactionNotFound;
    }
    if (!coinRegister.hasActions()) {
        log(Log::Warning, "Input Cancel: No actions found");
        return Common::TransactionInProgress;
    }
    if (!coinRegister.isLastActionInput()) {
        log(Log::Warning, "Input Cancel: Last action is not Input");
        return Common::TransactionInProgress;
    }
    if (!coinRegister.isLastActionDone()) {
        log(Log::Warning, "Input Cancel: Last action has not finished");
        return Common::TransactionInProgress;
    }
    return spawnSaleEnd(
        "Input Cancel", std::chrono::milliseconds(0), [this](uint64_t id) { transactionLogicInputCancel(id); },
        [this] {
            transactionInputCancelFinished.emit(Common::TransactionNotFound, StorageMap(), PositionMap(),
                                                PositionMap(), StorageMap(), StorageMap());
        });
}

void Engine::transactionLogicInputCancel(uint64_t id)
{
    log(Log::Info, "## Flow InputCancel: start");
    StorageMap returned;
    PositionMap captured;
    PositionMap lost;
    StorageMap lostEscrow;
    StorageMap owed;
    const Common::ErrorCode b = transactionPackagedReturn(id, returned, captured, lost, lostEscrow, owed);
    coinRegister.carouselToLost(lost);
    transactionInputCancelFinished.emit(b, returned, captured, lost, lostEscrow, owed);
    log(Log::Info, "## Flow InputCancel: done");
    log(Log::Info, "%s", "");
}

// ---- Returning the customer's coins ----------------------------------------------------

Common::ErrorCode Engine::transactionPackagedReturn(uint64_t id, StorageMap& returned, PositionMap& captured,
                                                    PositionMap& lost, StorageMap& lostEscrow, StorageMap& owed)
{
    const PositionMap before = coinRegister.getVirtualEscrow();
    const OutputReport report = transactionPackagedVirtualEscrowToEscrow(id);
    coinRegister.virtualEscrowToCarousel();

    lost = report.failed;
    captured = before - report.dropped - lost;
    for (auto it = captured.begin(); it != captured.end();) {
        it = it->second == 0 ? captured.erase(it) : std::next(it);
    }

    const StorageMap physical = coinRegister.getPhysicalEscrow();
    Common::ErrorCode e = Common::Success;
    if (!physical.empty() || !lost.empty()) {
        e = transactionPackagedEscrow(id, CoinBoard::EscrowDirection::User);
    }
    if (e != Common::Success) {
        returned.clear();
        lostEscrow = escrowBookedLost(physical);
    } else {
        returned = physical;
        lostEscrow.clear();
    }

    const Common::ErrorCode stopped = transactionPackagedStop(id, false);
    // An escrow move the board refused or left unanswered moved nothing.
    owed = oweEscrowReturn(id);
    if (report.ec != Common::Success) {
        return report.ec;
    }
    return e != Common::Success ? e : stopped;
}

Engine::OutputReport Engine::transactionPackagedVirtualEscrowToEscrow(uint64_t id)
{
    OutputReport report;
    const PositionMap virtualEscrow = coinRegister.getVirtualEscrow();
    for (const auto& entry : virtualEscrow) {
        for (uint64_t n = 0; n < entry.second; ++n) {
            // The drop's booking moves the coin out of the virtual escrow.
            const ActionOutcome r = carouselDrop(id, entry.first, true);
            if (r.ec != Common::Success) {
                report.ec = r.ec;
                if (r.failedOnBoard) {
                    report.failed[entry.first] = 1;
                }
                return report;
            }
            ++report.dropped[entry.first];
        }
    }
    return report;
}
