/*
 * Turns the engine's flow signals into short texts kept in one ordered list that tests read, count
 * by prefix or wait on. The constructor connects one slot per signal through watch, which also
 * keeps a closure to disconnect it; the destructor runs every closure, so the engine must outlive
 * this object. Slots run on the engine's threads and append under the mutex through add, which
 * wakes every waiter on grown. count and waitCount share countLocked, which needs the mutex held,
 * and settledByPasses drives the engine's status passes itself between short waits.
 */
#include "support/FlowEvents.h"

#include <algorithm>
#include <chrono>

#include "support/MapText.h"

namespace EngineTest {

namespace {

using Type = CoinBoard::Peripheral::Type;

}  // namespace

FlowEvents::FlowEvents(Engine& engine)
{
    using Ec = Common::ErrorCode;
    // The type is printed as its integer, so a coin of value 100, type 2, position 0 reads
    // "coinInserted(100,2,0)".
    const auto coin = [](const char* name, uint64_t value, Type type, uint8_t position) {
        return std::string(name) + "(" + std::to_string(value) + "," + std::to_string(static_cast<int>(type)) + ","
               + std::to_string(position) + ")";
    };
    watch(engine.coinInserted,
          [this, coin](uint64_t value, Type type, uint8_t position) { add(coin("coinInserted", value, type, position)); });
    watch(engine.coinRejected,
          [this, coin](uint64_t value, Type type, uint8_t position) { add(coin("coinRejected", value, type, position)); });
    // The lost escrow only where there is one.
    watch(engine.transactionFeedFinished, [this](Ec ec, PositionMap inserted, StorageMap returned, StorageMap lost) {
        // A feed with nothing lost reads like "FeedFinished(0,{0:1},{})", with no trailing empty
        // map; FeedAutoStopped below always prints all four fields.
        add("FeedFinished(" + std::to_string(ec) + "," + text(inserted) + "," + text(returned)
            + (lost.empty() ? std::string() : "," + text(lost)) + ")");
    });
    watch(engine.transactionFeedAutoStopped, [this](Ec ec, PositionMap inserted, StorageMap returned, StorageMap lost) {
        add("FeedAutoStopped(" + std::to_string(ec) + "," + text(inserted) + "," + text(returned) + "," + text(lost)
            + ")");
    });
    watch(engine.transactionOutputSuccess,
          [this](PositionMap c, PositionMap h) { add("OutputSuccess(" + text(c) + "," + text(h) + ")"); });
    watch(engine.transactionOutputFailure,
          [this](Ec ec, PositionMap cc, PositionMap ch, PositionMap uc, PositionMap uh, PositionMap lc, PositionMap lh,
                 StorageMap le, StorageMap owed) {
              // The owed map is appended, tagged ",owed ", only when it holds something, so a
              // failure with nothing owed ends with the lost escrow.
              add("OutputFailure(" + std::to_string(ec) + "," + text(cc) + "," + text(ch) + "," + text(uc) + ","
                  + text(uh) + "," + text(lc) + "," + text(lh) + "," + text(le)
                  + (owed.empty() ? std::string() : ",owed " + text(owed)) + ")");
          });
    // Both emptying signals carry the same fields in the same order, so one formatter serves them
    // and only the name differs.
    const auto emptied = [](const char* name, Ec ec, uint8_t position, uint64_t dropped, uint64_t lost,
                            const StorageMap& lostEscrow) {
        return std::string(name) + "(" + std::to_string(ec) + "," + std::to_string(position) + ","
               + std::to_string(dropped) + "," + std::to_string(lost) + "," + text(lostEscrow) + ")";
    };
    watch(engine.transactionEmptyCarouselFinished,
          [this, emptied](Ec ec, uint8_t position, uint64_t dropped, uint64_t lost, StorageMap lostEscrow) {
              add(emptied("EmptyCarouselFinished", ec, position, dropped, lost, lostEscrow));
          });
    watch(engine.transactionEmptyHopperFinished,
          [this, emptied](Ec ec, uint8_t position, uint64_t dropped, uint64_t lost, StorageMap lostEscrow) {
              add(emptied("EmptyHopperFinished", ec, position, dropped, lost, lostEscrow));
          });
    watch(engine.carouselAlignFinished, [this](uint8_t position, Ec ec) {
        add("carouselAlignFinished(" + std::to_string(position) + "," + std::to_string(ec) + ")");
    });
    watch(engine.registerTamperChanged, [this] { add("registerTamperChanged"); });
    watch(engine.transactionInputAcceptFinished, [this](Ec ec, PositionMap v, StorageMap coinbox, StorageMap lost) {
        add("AcceptFinished(" + std::to_string(ec) + "," + text(v) + "," + text(coinbox) + "," + text(lost) + ")");
    });
    watch(engine.transactionInputAutoPause,
          [this](PositionMap v, StorageMap p) { add("AutoPause(" + text(v) + "," + text(p) + ")"); });
    watch(engine.transactionInputRecoverStarted, [this](Ec ec) { add("RecoverStarted(" + std::to_string(ec) + ")"); });
    // The escrow's coins still owed only where there are any.
    const auto returned = [](const char* name, Ec ec, const StorageMap& r, const PositionMap& c,
                             const PositionMap& l, const StorageMap& e, const StorageMap& owed) {
        // Shared by recover and cancel, whose signals carry the same six arguments.
        return std::string(name) + "(" + std::to_string(ec) + "," + text(r) + "," + text(c) + "," + text(l) + ","
               + text(e) + (owed.empty() ? std::string() : ",owed " + text(owed)) + ")";
    };
    watch(engine.transactionInputRecoverFinished,
          [this, returned](Ec ec, StorageMap r, PositionMap c, PositionMap l, StorageMap e, StorageMap owed) {
              add(returned("RecoverFinished", ec, r, c, l, e, owed));
          });
    watch(engine.transactionInputCancelFinished,
          [this, returned](Ec ec, StorageMap r, PositionMap c, PositionMap l, StorageMap e, StorageMap owed) {
              add(returned("CancelFinished", ec, r, c, l, e, owed));
          });
    watch(engine.escrowSettled, [this](StorageMap escrow, Engine::EscrowWent went) {
        // Any value other than User or Coinbox prints as "lost".
        const char* to = went == Engine::EscrowWent::User ? "user" : went == Engine::EscrowWent::Coinbox ? "coinbox"
                                                                                                          : "lost";
        add("EscrowSettled(" + text(escrow) + "," + to + ")");
    });
}

FlowEvents::~FlowEvents()
{
    // Each closure holds a reference to a signal of the engine, so this must run while that engine
    // still exists.
    for (const auto& disconnect : disconnects) {
        disconnect();
    }
}

std::vector<std::string> FlowEvents::list() const
{
    std::lock_guard<std::mutex> lock(mutex);
    // A copy, so the caller can read it without the lock while slots keep appending.
    return events;
}

size_t FlowEvents::countLocked(const std::string& prefix) const
{
    return static_cast<size_t>(std::count_if(events.begin(), events.end(), [&](const std::string& e) {
        // A starts-with test: prefix "Accept" counts "AcceptFinished(...)", and an empty prefix
        // counts every entry.
        return e.compare(0, prefix.size(), prefix) == 0;
    }));
}

size_t FlowEvents::count(const std::string& prefix) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return countLocked(prefix);
}

bool FlowEvents::waitCount(const std::string& prefix, size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate is checked first and again after each wake, so a count already reached returns
    // true at once. n is a total since the last clear, not a number of new events; callers wanting
    // one more read count first. It returns false if the timeout ends with fewer.
    return grown.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return countLocked(prefix) >= n; });
}

bool FlowEvents::settledByPasses(Engine& engine, size_t n, int timeoutMs) const
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // If n settlements are already listed, this returns true without running any pass.
    while (count("EscrowSettled") < n) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // A pass is run before each short wait, because the settlement only happens inside a
        // status pass.
        engine.maintenanceCacher();
        // Its result is ignored; the loop condition rechecks the count and the deadline decides
        // failure.
        waitCount("EscrowSettled", n, 100);
    }
    return true;
}

void FlowEvents::clear()
{
    std::lock_guard<std::mutex> lock(mutex);
    events.clear();
}

void FlowEvents::add(const std::string& event)
{
    std::lock_guard<std::mutex> lock(mutex);
    events.push_back(event);
    // Notified while still holding the lock, after the entry is in, so a waiter that wakes sees
    // it.
    grown.notify_all();
}

}  // namespace EngineTest
