// The pay-out of coins to the customer, and the two drop loops that dispense
// coins one board action at a time (the carousel loop also serves the
// carousel emptying).

#include "engine/Engine.h"

#include <limits>
#include <optional>
#include <utility>

#include "String.h"
#include "common/TamperedReason.h"

namespace {

// The emptying gives up on a position after this many drops without a coin.
constexpr size_t NoCoinAttempts = 3;
// The bit of a hopper's status byte that checkHopperReady takes as the hopper being removed; any
// other bits of the byte are not looked at here.
constexpr uint8_t StatusRemoved = 0x40;

// Returns 0 for a position the map lacks, so a count can be compared against a limit without
// operator[] inserting an entry.
uint64_t countAt(const PositionMap& map, CoinBoard::Peripheral::Position position)
{
    const auto found = map.find(position);
    return found == map.end() ? 0 : found->second;
}

// Takes the map by value and returns it with every zero count erased; erase hands back the next
// iterator, so the loop never steps through an erased one. Example: {1:2, 4:0} becomes {1:2}.
template <typename Map>
Map dropZeros(Map map)
{
    for (auto it = map.begin(); it != map.end();) {
        it = it->second == 0 ? map.erase(it) : std::next(it);
    }
    return map;
}

} // namespace

// ---- Shared helpers ------------------------------------------------------------------

PositionMap Engine::withoutZeros(PositionMap map)
{
    // Both overloads share dropZeros, so position and storage maps lose their zero entries the
    // same way.
    return dropZeros(std::move(map));
}

StorageMap Engine::withoutZeros(StorageMap map)
{
    return dropZeros(std::move(map));
}

// A hopper is paid out or emptied only when its status is known: a record
// the poller has read, configured in the register, not removed.
Common::ErrorCode Engine::checkHopperReady(Position position)
{
    // Checked in order: configured in the register, a status read without error, removed bit
    // clear. Every refusal is IllegalValue; only the log tells them apart.
    if (!coinRegister.isConfiguredHopper(position)) {
        log(Log::Warning, "Hopper %d is not configured", static_cast<int>(position));
        return Common::IllegalValue;
    }
    // Yields nullopt when the cache holds no hopper records, no record for this position, or a
    // record whose status read failed.
    const auto status = cache.read([position](const Cache::Data& data) -> std::optional<uint8_t> {
        const auto type = data.peripherals.find(Type::hopper);
        if (type == data.peripherals.end()) {
            return std::nullopt;
        }
        const auto record = type->second.find(position);
        if (record == type->second.end() || record->second.statusEc != Common::Success) {
            return std::nullopt;
        }
        return record->second.status;
    });
    if (!status) {
        log(Log::Warning, "Hopper %d has no status yet", static_cast<int>(position));
        return Common::IllegalValue;
    }
    // Example: a status byte with 0x40 set refuses the hopper even when its other bits are clear.
    if ((*status & StatusRemoved) != 0) {
        log(Log::Warning, "Hopper %d is removed", static_cast<int>(position));
        return Common::IllegalValue;
    }
    return Common::Success;
}

// ---- Start -----------------------------------------------------------------------------

Common::ErrorCode Engine::transactionOutput(const PositionMap& carousels, const PositionMap& hoppers)
{
    Operations::Ticket output;
    // A refusal from checkFlowStart is returned as it is, before any capacity check.
    const Common::ErrorCode refused = checkFlowStart(Operations::Kind::Output, output);
    if (refused != Common::Success) {
        return refused;
    }
    const uint64_t carouselCoins = carousels.total();
    const uint64_t hopperCoins = hoppers.total();
    // Tests for wrap-around before adding. Example: hopperCoins at the uint64_t maximum and
    // carouselCoins 1 would wrap to 0, so it is refused. Otherwise 30 carousel plus 25 hopper
    // coins against an escrow capacity of 50 is refused too, since every drop lands in the escrow
    // first.
    const bool sumWraps = carouselCoins > std::numeric_limits<uint64_t>::max() - hopperCoins;
    if (sumWraps || carouselCoins + hopperCoins > hardwareConfiguration.getEscrowCapacity()) {
        return Common::CoinCapacityLimit;
    }

    FlowStart start;
    start.name = "Output";
    start.hold = FlowHold::UntilEnd;
    // A stop that comes once the board opened the transaction (its opening
    // record may take a slow disk's while) lets the pay-out run as one whose
    // first drop went out.
    start.runsOnceOpened = true;
    // The lambdas capture both maps by value, so they stay valid after the caller's arguments are
    // gone.
    start.checks = [this, carousels, hoppers] { return checkOutputPositions(carousels, hoppers); };
    start.plan = TransactionPlan(carousels, hoppers);
    // The plan carries the escrow's direction towards the user, which is where the success path
    // sends it.
    start.plan.escrow = static_cast<uint32_t>(CoinBoard::EscrowDirection::User);
    start.flow = [this, carousels, hoppers](uint64_t id, Operations::Ticket&) {
        transactionLogicOutput(id, carousels, hoppers);
    };
    // The error passed in is ignored: the failure is always reported as General, with the whole
    // request (zeros dropped) canceled and nothing consumed or lost.
    start.dropped = [this, carousels, hoppers](Common::ErrorCode) {
        // Nothing was dropped: every requested coin is canceled.
        transactionOutputFailure.emit(Common::General, withoutZeros(carousels), withoutZeros(hoppers),
                                      PositionMap(), PositionMap(), PositionMap(), PositionMap(), StorageMap(),
                                      StorageMap());
    };
    return startFlow(std::move(start), std::move(output));
}

// Under the flow lock: what the register holds is what no flow books into.
Common::ErrorCode Engine::checkOutputPositions(const PositionMap& carousels, const PositionMap& hoppers)
{
    const auto& carouselLayout = hardwareConfiguration.getCarousels();
    // Zero counts are skipped, so a zero at an unknown position is not refused. Carousels are
    // checked before hoppers. The first failing position decides the answer.
    for (const auto& entry : carousels) {
        if (entry.second == 0) {
            continue;
        }
        const auto carousel = carouselLayout.find(entry.first);
        if (carousel == carouselLayout.end()) {
            return Common::IllegalPosition;
        }
        if (carousel->second.inhibit) {
            return Common::InhibitedPosition;
        }
        if (coinRegister.getCarouselCount(entry.first) < entry.second) {
            return Common::CoinReserveExceeded;
        }
    }
    const auto& hopperLayout = hardwareConfiguration.getHoppers();
    for (const auto& entry : hoppers) {
        if (entry.second == 0) {
            continue;
        }
        const auto hopper = hopperLayout.find(entry.first);
        if (hopper == hopperLayout.end()) {
            return Common::IllegalPosition;
        }
        if (hopper->second.inhibit) {
            return Common::InhibitedPosition;
        }
        // Hoppers also need a known, present status, and this is checked before their coin count.
        const Common::ErrorCode ready = checkHopperReady(entry.first);
        if (ready != Common::Success) {
            return ready;
        }
        if (coinRegister.getHopperCount(entry.first) < entry.second) {
            return Common::CoinReserveExceeded;
        }
    }
    return Common::Success;
}

// ---- The output flow ---------------------------------------------------------------------

void Engine::transactionLogicOutput(uint64_t id, const PositionMap& carousels, const PositionMap& hoppers)
{
    log(Log::Info, "## Flow OutputAsync: C=%zu, H=%zu", carousels.size(), hoppers.size());

    // Each drop's booking moves its coin into the escrow.
    const OutputReport r1 = transactionPackagedOutputCarousels(id, carousels, carousels, false);
    // Left default-constructed when the carousels fail, so no hopper is dropped and the failure
    // path cancels the whole hopper request.
    OutputReport r2;
    if (r1.ec == Common::Success) {
        r2 = transactionPackagedOutputHoppers(id, hoppers);
    }
    // Snapshot taken before the escrow move, so a failed move can book exactly these coins as
    // lost.
    const StorageMap escrow = coinRegister.getPhysicalEscrow();

    if (r1.ec != Common::Success || r2.ec != Common::Success) {
        log(Log::Error,
            "## Flow OutputAsync: coin-drop failed (HopperDropped=%zu, HopperLost=%zu, CarouselDropped=%zu, "
            "CarouselLost=%zu)",
            r2.dropped.size(), r2.failed.size(), r1.dropped.size(), r1.failed.size());
        transactionLogicOutputFailed(id, carousels, hoppers, r1, r2);
        return;
    }

    log(Log::Debug, "## Flow OutputAsync: coin-drop successful");
    const Common::ErrorCode f = transactionPackagedEscrow(id, CoinBoard::EscrowDirection::User);
    // The stop runs even when the escrow move failed. A failed stop raises a tamper and its error
    // wins; otherwise the escrow move's result stands.
    Common::ErrorCode g = transactionPackagedStop(id, false);
    if (g != Common::Success) {
        raiseTamper(TamperCause::OutputStopFailed);
    } else {
        g = f;
    }
    if (g == Common::Success) {
        transactionOutputSuccess.emit(carousels, hoppers);
    } else {
        // The escrow's coins are lost only when they did not reach the user;
        // a stop that fails after they did loses nothing.
        const StorageMap lostEscrow = f != Common::Success ? escrowBookedLost(escrow) : StorageMap();
        // The change the board did not hand out is the customer's still.
        const StorageMap owed = oweEscrowReturn(id);
        transactionOutputFailure.emit(g, PositionMap(), PositionMap(), PositionMap(), PositionMap(), PositionMap(),
                                      PositionMap(), lostEscrow, owed);
    }
    log(Log::Info, "## Flow OutputAsync: done");
    log(Log::Info, "%s", "");
}

// Example of the canceled count: carousels {2:5} with 2 dropped and 1 failed gives canceled {2:2}.
void Engine::transactionLogicOutputFailed(uint64_t id, const PositionMap& carousels, const PositionMap& hoppers,
                                          const OutputReport& carouselReport, const OutputReport& hopperReport)
{
    const PositionMap lostCarousels = carouselReport.failed;
    const PositionMap lostHoppers = hopperReport.failed;
    const PositionMap canceledCarousels = withoutZeros(carousels - carouselReport.dropped - lostCarousels);
    const PositionMap canceledHoppers = withoutZeros(hoppers - hopperReport.dropped - lostHoppers);

    const StorageMap escrow = coinRegister.getPhysicalEscrow();
    Common::ErrorCode e = Common::Success;
    // Moves the escrow to the coinbox only when it holds coins or a drop lost one; otherwise e
    // stays Success with no board action.
    if (escrow.total() > 0 || lostCarousels.total() > 0 || lostHoppers.total() > 0) {
        e = transactionPackagedEscrow(id, CoinBoard::EscrowDirection::Coinbox);
    }
    // The stop is always tried; its failure raises a tamper but does not change the reported code.
    if (transactionPackagedStop(id, false) != Common::Success) {
        raiseTamper(TamperCause::FailedOutputStopFailed);
    }

    PositionMap consumedCarousels;
    PositionMap consumedHoppers;
    StorageMap lostEscrow;
    // A failed coinbox move books the snapshot as lost and reports nothing consumed. Otherwise
    // every dropped coin counts as consumed.
    if (e != Common::Success) {
        lostEscrow = escrowBookedLost(escrow);
    } else {
        consumedCarousels = carouselReport.dropped;
        consumedHoppers = hopperReport.dropped;
    }
    // Lost coins leave the register's carousel and hopper counts whatever the escrow move did.
    coinRegister.carouselToLost(lostCarousels);
    coinRegister.hopperToLost(lostHoppers);

    // The code reported is the first error in order: carousel report, hopper report, escrow move.
    Common::ErrorCode code = carouselReport.ec;
    if (code == Common::Success) {
        code = hopperReport.ec;
    }
    if (code == Common::Success) {
        code = e;
    }
    // No owed escrow return is reported here, unlike the success path's failure branch.
    transactionOutputFailure.emit(code, canceledCarousels, canceledHoppers, consumedCarousels, consumedHoppers,
                                  lostCarousels, lostHoppers, lostEscrow, StorageMap());
}

// ---- Drop loops ------------------------------------------------------------------------------

Engine::DropNext Engine::judgeDrop(const ActionOutcome& outcome, Position position, const std::string& step,
                                   const char* aborted, bool retryNoCoin, size_t& attempts, OutputReport& report) const
{
    // Maps an outcome to End, Again or Count. Again only comes with retryNoCoin. attempts is the
    // caller's per-position counter and is not reset by a successful drop. Example: with three
    // no-coin outcomes for one position, the third ends it with ActionCoin in report.ec.
    if (outcome.ec == Common::ActionAborted) {
        log(Log::Warning, "%s: %s", step.c_str(), aborted);
        report.ec = outcome.ec;
        return DropNext::End;
    }
    // Without retryNoCoin, a missing coin falls to the general failure branch below and ends the
    // loop.
    if (outcome.ec == Common::ActionCoin && retryNoCoin) {
        ++attempts;
        log(Log::Info, "%s: No coin (attempt=%zu/%zu)", step.c_str(), attempts, NoCoinAttempts);
        if (attempts >= NoCoinAttempts) {
            report.ec = outcome.ec;
            return DropNext::End;
        }
        return DropNext::Again;
    }
    if (outcome.ec != Common::Success) {
        // Only a drop the board ran and reports failed loses its coin (booked
        // lost by the flow); one it never took, or whose end it could not
        // tell, loses nothing.
        report.ec = outcome.ec;
        if (outcome.failedOnBoard) {
            report.failed[position] = 1;
        }
        return DropNext::End;
    }
    // Count only means the drop succeeded; the caller decides whether it adds to report.dropped.
    return DropNext::Count;
}

// Counts a drop while fewer coins than maxReport were counted for the
// position (the register knows no more there), or always when the carousel
// output sensor confirms every coin. Counting by the dropped coins, not the
// slot number: a no-coin slot must not make a later real coin uncounted.
Engine::OutputReport Engine::transactionPackagedOutputCarousels(uint64_t id, const PositionMap& counts,
                                                                const PositionMap& maxReport, bool retryNoCoin)
{
    const auto& optos = hardwareConfiguration.getOptos();
    // With a carousel output opto configured, every counted drop is reported, whatever maxReport
    // says.
    const bool countedAlways = optos.count(CoinBoard::Peripheral::OptoPosition::carousel_output) != 0;

    OutputReport report;
    for (const auto& entry : counts) {
        const Position position = entry.first;
        const uint64_t count = entry.second;
        if (count == 0) {
            continue;
        }
        const auto maxFound = maxReport.find(position);
        // A position absent from maxReport is limited by its own requested count.
        const uint64_t max = maxFound == maxReport.end() ? count : maxFound->second;
        log(Log::Info, " # Carousel: count=%d position=%d (max-report=%d)", static_cast<int>(count),
            static_cast<int>(position), static_cast<int>(max));
        size_t attempts = 0;
        for (uint64_t s = 1; s <= count; ++s) {
            const std::string step =
                String::format(" # Carousel: %d/%d", static_cast<int>(s), static_cast<int>(count));
            log(Log::Info, "%s: start", step.c_str());
            // The third argument is the inverse of retryNoCoin.
            const ActionOutcome outcome = carouselDrop(id, position, !retryNoCoin);
            const DropNext next = judgeDrop(outcome, position, step, "aborted", retryNoCoin, attempts, report);
            if (next == DropNext::End) {
                return report;
            }
            // continue still advances s, so a no-coin try uses up one of the position's slots.
            if (next == DropNext::Again) {
                continue;
            }
            // Example: max 2 and three counted drops without the opto reports 2 dropped. With the
            // opto it reports 3.
            if (outcome.counted && (countAt(report.dropped, position) < max || countedAlways)) {
                ++report.dropped[position];
            }
            log(Log::Info, " # Carousel: %d/%d done", static_cast<int>(s), static_cast<int>(count));
        }
    }
    return report;
}

Engine::OutputReport Engine::transactionPackagedOutputHoppers(uint64_t id, const PositionMap& counts)
{
    OutputReport report;
    for (const auto& entry : counts) {
        const Position position = entry.first;
        const uint64_t count = entry.second;
        if (count == 0) {
            continue;
        }
        log(Log::Info, " # Hopper: count=%d position=%d", static_cast<int>(count), static_cast<int>(position));
        size_t attempts = 0;
        for (uint64_t s = 1; s <= count; ++s) {
            const std::string step = String::format(" # Hopper: %d/%d", static_cast<int>(s), static_cast<int>(count));
            log(Log::Info, "%s: start", step.c_str());
            // retryNoCoin is false, so judgeDrop only ends or counts here: every drop that does
            // not end the loop is counted.
            const ActionOutcome outcome = hopperDrop(id, position, true);
            // A hopper's pay-out takes no missing coin for another try.
            if (judgeDrop(outcome, position, step, "aborted", false, attempts, report) == DropNext::End) {
                return report;
            }
            ++report.dropped[position];
            log(Log::Info, " # Hopper: %d/%d: done", static_cast<int>(s), static_cast<int>(count));
        }
    }
    return report;
}

// Drops up to group coins from one hopper. A missing coin is retried, and after NoCoinAttempts
// no-coin outcomes the report ends with ActionCoin.
Engine::OutputReport Engine::transactionPackagedEmptyHopper(uint64_t id, Position position, uint64_t group)
{
    log(Log::Info, " - Hopper: Emptying %d", static_cast<int>(position));
    OutputReport report;
    size_t attempts = 0;
    for (uint64_t s = 1; s <= group; ++s) {
        const std::string step = String::format(" - Hopper %d/%d", static_cast<int>(s), static_cast<int>(group));
        log(Log::Info, "%s", step.c_str());
        // Unlike the pay-out's hopperDrop, this passes false.
        const ActionOutcome outcome = hopperDrop(id, position, false);
        const DropNext next = judgeDrop(outcome, position, step, "Aborted", true, attempts, report);
        if (next == DropNext::End) {
            return report;
        }
        // A no-coin try still uses up one of the group's slots, so fewer than group coins may be
        // dropped.
        if (next == DropNext::Again) {
            continue;
        }
        ++report.dropped[position];
        log(Log::Info, " - Hopper %d/%d done", static_cast<int>(s), static_cast<int>(group));
    }
    return report;
}
