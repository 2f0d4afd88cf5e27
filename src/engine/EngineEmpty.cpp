// Maintenance flows that move a peripheral's coins into the coin box: the
// emptying of a carousel or a hopper in groups of one board transaction each,
// and the alignment of a carousel whose drum reports an error, which ends
// with emptying that carousel.

#include "engine/Engine.h"
#include "engine/EngineShared.h"

#include <algorithm>
#include <limits>
#include <memory>

namespace {

using CoinBoard::Peripheral::Type;

constexpr uint8_t CarouselDrumError = 0x83;

using EngineShared::ecName;

uint64_t countAt(const PositionMap& map, CoinBoard::Peripheral::Position position)
{
    const auto found = map.find(position);
    return found == map.end() ? 0 : found->second;
}

uint64_t saturatingSub(uint64_t a, uint64_t b)
{
    return a > b ? a - b : 0;
}

// Whether the emptying's coins would overfill the coin box.
bool overfillsCoinbox(uint64_t capacity, uint64_t coins, uint64_t inCoinbox)
{
    return coins > std::numeric_limits<uint64_t>::max() - inCoinbox || capacity < coins + inCoinbox;
}

// A carousel whose last status query failed or that reports a drum error
// needs aligning; one without a cached record has no drum error.
bool needsAlign(const Cache& cache, CoinBoard::Peripheral::Position position)
{
    return cache.read([position](const Cache::Data& data) {
        const auto type = data.peripherals.find(Type::carousel);
        if (type == data.peripherals.end()) {
            return false;
        }
        const auto record = type->second.find(position);
        if (record == type->second.end()) {
            return false;
        }
        return record->second.statusEc != Common::Success || record->second.status == CarouselDrumError;
    });
}

} // namespace

// ---- Requests -------------------------------------------------------------------------

Common::ErrorCode Engine::transactionEmptyCarousel(Position position, uint64_t count)
{
    Operations::Ticket emptying;
    const Common::ErrorCode refused = checkFlowStart(Operations::Kind::Emptying, emptying, TamperedRegister::Allowed);
    if (refused != Common::Success) {
        return refused;
    }
    const uint64_t held = coinRegister.getCarouselCount(position);
    const uint64_t coins = count > 0 ? std::min(count, held) : held;
    if (overfillsCoinbox(hardwareConfiguration.getCoinbox().capacity, coins, coinRegister.getCoinboxTotal())) {
        return Common::CoinCapacityLimit;
    }
    if (hardwareConfiguration.getCarousels().count(position) == 0) {
        log(Log::Warning, "Empty: carousel %d is not configured", static_cast<int>(position));
        return Common::IllegalPosition;
    }
    return spawnEmptying(Type::carousel, position, count, std::move(emptying));
}

Common::ErrorCode Engine::transactionEmptyHopper(Position position, uint64_t count)
{
    Operations::Ticket emptying;
    const Common::ErrorCode refused = checkFlowStart(Operations::Kind::Emptying, emptying);
    if (refused != Common::Success) {
        return refused;
    }
    const uint64_t held = coinRegister.getHopperCount(position);
    const uint64_t coins = count > 0 ? std::min(count, held) : held;
    if (overfillsCoinbox(hardwareConfiguration.getCoinbox().capacity, coins, coinRegister.getCoinboxTotal())) {
        return Common::CoinCapacityLimit;
    }
    const Common::ErrorCode ready = checkHopperReady(position);
    if (ready != Common::Success) {
        return ready;
    }
    if (hardwareConfiguration.getHoppers().count(position) == 0) {
        log(Log::Warning, "Empty: hopper %d is not configured", static_cast<int>(position));
        return Common::IllegalPosition;
    }
    return spawnEmptying(Type::hopper, position, count, std::move(emptying));
}

// An emptying and an alignment open their transactions on their worker,
// after the request has been answered; a sale, a feed or a pay-out opens its
// own before. So that each is refused alike, with nothing sent to the
// board, the request asks the disk first what the transaction's start will
// ask it: the register's files holding the books, and a scratch write. A
// disk that begins refusing after this still ends the flow at that start,
// with 228 in its completion.
Common::ErrorCode Engine::diskTakesFirstTransaction(const char* what)
{
    // Each refusal is logged where it begins and ends, not per request.
    if (!booksOnDisk() || !coinRegister.takesWrites()) {
        log(Log::Debug, "%s refused: the register's disk refuses writes", what);
        return Common::FileErrorGeneral;
    }
    return Common::Success;
}

Common::ErrorCode Engine::spawnEmptying(Type type, Position position, uint64_t count, Operations::Ticket ticket)
{
    // Only an emptying that drops something opens a transaction.
    if (planEmptying(type, position, count).groups > 0) {
        const Common::ErrorCode disk = diskTakesFirstTransaction("Empty");
        if (disk != Common::Success) {
            return disk;
        }
    }
    const bool spawned = runOperation(ticket, FlowLock::Held,
                                      [this, type, position, count](Operations::Ticket& running) {
                                          transactionLogicEmpty(type, position, count, running);
                                      });
    if (!spawned) {
        log(Log::Error, "Empty: engine stopping, emptying not started");
        return Common::General;
    }
    return Common::Success;
}

// ---- The emptying flow ------------------------------------------------------------------

Engine::EmptyingPlan Engine::planEmptying(Type type, Position position, uint64_t count) const
{
    const bool carousel = type == Type::carousel;
    EmptyingPlan plan;
    plan.held = carousel ? coinRegister.getCarouselCount(position) : coinRegister.getHopperCount(position);
    uint64_t capacity = 0;
    if (carousel) {
        const auto found = hardwareConfiguration.getCarousels().find(position);
        capacity = found == hardwareConfiguration.getCarousels().end() ? 0 : found->second.capacity;
    } else {
        const auto found = hardwareConfiguration.getHoppers().find(position);
        capacity = found == hardwareConfiguration.getHoppers().end() ? 0 : found->second.capacity;
    }
    plan.total = count > 0 ? std::min(count, plan.held) : capacity;
    plan.expected = count > 0 ? std::min(count, plan.held) : plan.held;
    plan.groupSize = std::min({hardwareConfiguration.getCoinLimit(), hardwareConfiguration.getEscrowCapacity(),
                               hardwareConfiguration.getTransactionActionLimit() - 1});
    plan.groups = plan.groupSize == 0 ? 0 : plan.total / plan.groupSize + (plan.total % plan.groupSize != 0 ? 1 : 0);
    return plan;
}

// The emptying's steps: its plan, then one board transaction per group, then
// its end, announced once.
void Engine::transactionLogicEmpty(Type type, Position position, uint64_t count, Operations::Ticket& ticket,
                                   const std::function<void(Common::ErrorCode)>& alsoEnds)
{
    const bool carousel = type == Type::carousel;
    const char* const name = carousel ? "EmptyCarousel" : "EmptyHopper";
    auto& finished = carousel ? transactionEmptyCarouselFinished : transactionEmptyHopperFinished;
    log(Log::Info, "## Flow %s: %zu", name, static_cast<size_t>(position));

    const EmptyingPlan plan = planEmptying(type, position, count);
    EmptyingProgress progress;
    if (plan.groupSize == 0) {
        log(Log::Error, "## Flow %s: no coin fits a group (coin_limit=%zu, escrow_capacity=%zu)", name,
            static_cast<size_t>(hardwareConfiguration.getCoinLimit()),
            static_cast<size_t>(hardwareConfiguration.getEscrowCapacity()));
        progress.code = Common::IllegalValue;
    }
    for (uint64_t i = 1; i <= plan.groups; ++i) {
        if (!emptyGroup(type, position, plan, i, progress, ticket)) {
            break;
        }
    }

    ticket.complete([&] {
        finished.emit(progress.code, position, progress.dropped, progress.lost, progress.lostEscrow);
        if (alsoEnds) {
            alsoEnds(progress.code);
        }
    });
    log(Log::Info, "## Flow %s: done", name);
    log(Log::Info, "%s", "");
}

bool Engine::emptyGroup(Type type, Position position, const EmptyingPlan& plan, uint64_t index,
                        EmptyingProgress& progress, Operations::Ticket& ticket)
{
    const bool carousel = type == Type::carousel;
    const char* const name = carousel ? "EmptyCarousel" : "EmptyHopper";
    const uint64_t group = std::min(plan.groupSize, plan.total - progress.requested);
    const uint64_t expecting = std::min(group, saturatingSub(plan.expected, progress.dropped));
    if (carousel) {
        log(Log::Info, "## Flow EmptyCarousel: %zu/%zu (group=%zu, remaining=%zu, dropped=%zu)...",
            static_cast<size_t>(index), static_cast<size_t>(plan.groups), static_cast<size_t>(group),
            static_cast<size_t>(plan.total - progress.requested), static_cast<size_t>(progress.requested));
    } else {
        log(Log::Info, "## Flow EmptyHopper: %zu/%zu (group=%zu, remaining=%zu, requested=%zu, expecting=%zu)...",
            static_cast<size_t>(index), static_cast<size_t>(plan.groups), static_cast<size_t>(group),
            static_cast<size_t>(plan.total - progress.requested), static_cast<size_t>(progress.requested),
            static_cast<size_t>(expecting));
    }

    if (coinRegister.isCoinboxFull()) {
        progress.code = Common::CoinCapacityLimit;
        return false;
    }
    // The engine's stop is held off until the group's transaction is
    // closed: the stop lets the group end, and opens none once it has begun.
    const bool held = holdStop(ticket);
    const std::unique_ptr<Operations::Ticket, void (*)(Operations::Ticket*)> letStop(
        held ? &ticket : nullptr, [](Operations::Ticket* t) { t->letStop(); });
    PositionMap drops;
    drops[position] = group;
    TransactionPlan groupPlan = carousel ? TransactionPlan(drops, PositionMap()) : TransactionPlan(PositionMap(), drops);
    groupPlan.escrow = static_cast<uint32_t>(CoinBoard::EscrowDirection::Coinbox);
    const Common::ErrorCode started = held ? transactionPackagedStart(name, groupPlan) : Common::General;
    if (started != Common::Success) {
        log(Log::Error, "## Flow %s: failed - %s", name, ecName(started).c_str());
        progress.code = started;
        return false;
    }
    const uint64_t id = coinRegister.getLastTransactionId();
    ticket.setTransaction(id);

    // The drops; each drop's booking moved its coin into the escrow.
    OutputReport report;
    if (carousel) {
        PositionMap counts;
        counts[position] = group;
        PositionMap maxReport;
        maxReport[position] = saturatingSub(plan.expected, progress.dropped);
        report = transactionPackagedOutputCarousels(id, counts, maxReport, true);
    } else {
        report = transactionPackagedEmptyHopper(id, position, group);
    }
    progress.requested += group;
    const uint64_t f = countAt(report.dropped, position);
    progress.dropped += f;

    // What the drops lost.
    const auto bookLost = [&](uint64_t coins) {
        PositionMap counts;
        counts[position] = coins;
        if (carousel) {
            coinRegister.carouselToLost(counts);
        } else {
            coinRegister.hopperToLost(counts);
        }
    };
    if (f < expecting && report.ec == Common::ActionCoin) {
        // Everything the register still counts there is gone.
        log(Log::Warning, "## Flow %s: run out of coins - %s", name, ecName(report.ec).c_str());
        progress.lost = saturatingSub(plan.held, progress.dropped);
        bookLost(progress.lost);
    }
    if (report.ec != Common::Success && report.ec != Common::ActionAborted && report.ec != Common::ActionCoin) {
        log(Log::Error, "## Flow %s: failed - %s", name, ecName(report.ec).c_str());
        // A drop the board never took, or whose end it could not tell, loses
        // no coin.
        if (!report.failed.empty() && progress.dropped != plan.held) {
            ++progress.lost;
            bookLost(1);
        }
        progress.code = report.ec;
    } else {
        progress.code = Common::Success;
    }

    // The escrow into the coin box, and the group's transaction closed.
    const StorageMap escrow = coinRegister.getPhysicalEscrow();
    const Common::ErrorCode x = transactionPackagedEscrow(id, CoinBoard::EscrowDirection::Coinbox);
    if (x != Common::Success) {
        progress.lostEscrow = escrowBookedLost(escrow);
        progress.code = x;
    }
    const Common::ErrorCode stopped = transactionPackagedStop(id, true);
    // A group whose transaction did not stop is not reported as emptied.
    if (progress.code == Common::Success) {
        progress.code = stopped;
    }
    return stopped == Common::Success && report.ec == Common::Success && progress.code == Common::Success;
}

// ---- Alignment ------------------------------------------------------------------------------

// The checks come before flowMutex, and the mutex is only tried for a while:
// a request thread never waits for a running flow.
Common::ErrorCode Engine::alignCarousel(Position position)
{
    if (transactionOpenPastTakeIn("Align")) {
        return Common::TransactionInProgress;
    }
    const auto& carousels = hardwareConfiguration.getCarousels();
    if (carousels.count(position) == 0) {
        log(Log::Warning, "Align: requested carousel (%d) out of range", static_cast<int>(position));
        return Common::IllegalPosition;
    }
    for (auto it = carousels.upper_bound(position); it != carousels.end(); ++it) {
        if (needsAlign(cache, it->first)) {
            log(Log::Warning, "Align: a lower carousel (%d) has drum error", static_cast<int>(it->first));
            return Common::IllegalPosition;
        }
    }
    if (!needsAlign(cache, position)) {
        log(Log::Warning, "Align: requested carousel (%d) does not have drum error", static_cast<int>(position));
        return Common::IllegalPosition;
    }

    Operations::Ticket align;
    if (admit(Operations::Kind::Align, align) != Common::Success) {
        return Common::TransactionInProgress;
    }
    std::unique_lock<std::mutex> flow = takeFlowMutexBounded();
    if (!flow.owns_lock()) {
        log(Log::Warning, "Align: another flow is still running");
        return Common::TransactionInProgress;
    }
    // A flow may have opened a transaction while the checks ran. The
    // emptying it ends with would take coins left behind in the escrow
    // into the coin box: they are settled first.
    if (coinRegister.hasActiveTransaction() || escrowLeftBehind()) {
        return Common::TransactionInProgress;
    }
    // Before the drum turns: an alignment ends with an emptying.
    const Common::ErrorCode disk = diskTakesFirstTransaction("Align");
    if (disk != Common::Success) {
        return disk;
    }
    if (!runOperation(align, FlowLock::Held,
                      [this, position](Operations::Ticket& running) { alignCarouselAsync(position, running); })) {
        log(Log::Error, "Align: engine stopping, alignment not started");
        return Common::General;
    }
    return Common::Success;
}

// A board that restarted as the command came could not read it; the link
// agrees a new key with it for the next command. An answer lost on the line
// leaves the same doubt, and the link down until the board answers again.
// A command that may run twice without harm goes out once more once the
// link is active again (within one answer wait), unless the engine stops.
Common::ErrorCode Engine::sendOnceMoreIfLost(const char* what, const std::function<Common::ErrorCode()>& send)
{
    Common::ErrorCode ec = send();
    if (Common::isTransmissionFailure(ec)
        && pollUntil([this] { return driver.isActive(); }, stopClock.boardWaitDeadline(), LinkLoss::RideOut)
        && !stopping) {
        log(Log::Warning, "%s failed with: %s; the command goes out once more", what, ecName(ec).c_str());
        ec = send();
    }
    if (ec != Common::Success) {
        log(Log::Warning, "%s failed with: %s", what, ecName(ec).c_str());
    }
    return ec;
}

// The carousel is back once its reset left no error: the cache takes the
// alignment's own read, and `peripheral` and `status` are published with
// it, so that both show the carousel back before the emptying and the
// alignment's end are announced, rather than whenever the poller looks at
// it next (behind the emptying's commands on the line, that may be after
// the end). They are published even where the poller has just seen it:
// its own publication may still be on its way. A look of the poller's that
// comes after finds nothing changed.
void Engine::noteAligned(Position position)
{
    const bool known = cache.write([&](Cache::Data& data) {
        const auto type = data.peripherals.find(Type::carousel);
        if (type == data.peripherals.end() || type->second.count(position) == 0) {
            return false;
        }
        Cache::PeripheralInfo& record = type->second[position];
        record.status = 0;
        record.statusEc = Common::Success;
        record.faulty = false;
        return true;
    });
    if (!known) {
        return;
    }
    log(Log::Info, "Peripheral status recovered: type=%s index=%d",
        CoinBoard::Peripheral::typeToStr(Type::carousel).c_str(), static_cast<int>(position));
    emitPeripheralSignal(Type::carousel, position);
    statusChanged.emit();
}

void Engine::alignCarouselAsync(Position position, Operations::Ticket& align)
{
    const auto finish = [this, position, &align](Common::ErrorCode ec) {
        align.complete([&] { carouselAlignFinished.emit(position, ec); });
    };

    // None of the alignment's commands moves a coin: each goes out once
    // more after a failure on the line.
    Common::ErrorCode ec = sendOnceMoreIfLost("Align: alignment", [this, position] {
        return parser.managementPeripheralCommand(Type::carousel, position, CoinBoard::Peripheral::Command::align);
    });
    if (ec != Common::Success) {
        finish(ec);
        return;
    }
    ec = sendOnceMoreIfLost("Align: reset",
                            [this, position] { return parser.managementPeripheralReset(Type::carousel, position); });
    if (ec != Common::Success) {
        finish(ec);
        return;
    }
    uint8_t status = 0;
    bool tamper = false;
    ec = sendOnceMoreIfLost("Align: status", [this, position, &status, &tamper] {
        return parser.managementPeripheralStatus(Type::carousel, position, status, tamper);
    });
    if (ec != Common::Success) {
        finish(ec);
        return;
    }
    if (status != 0) {
        log(Log::Warning, "Align: carousel still in error state: 0x%02X", static_cast<unsigned>(status));
        finish(Common::Device);
        return;
    }
    if (!tamper) {
        noteAligned(position);
    }

    Common::ErrorCode a = Common::Success;
    if (!running) {
        a = Common::General;
    } else if (!driver.isActive()) {
        a = Common::TransmissionTimeout;
    } else if (coinRegister.hasActiveTransaction()) {
        a = Common::TransactionInProgress;
    } else if (coinRegister.isCoinboxFull()
               || overfillsCoinbox(hardwareConfiguration.getCoinbox().capacity,
                                   coinRegister.getCarouselCount(position), coinRegister.getCoinboxTotal())) {
        a = Common::CoinCapacityLimit;
    }
    if (a != Common::Success) {
        log(Log::Warning, "Align: empty failed with: %s", ecName(a).c_str());
        finish(a);
        return;
    }
    // Still under the flow lock the alignment took: no flow starts between
    // the alignment and its emptying.
    transactionLogicEmpty(Type::carousel, position, 0, align,
                          [this, position](Common::ErrorCode code) { carouselAlignFinished.emit(position, code); });
}
