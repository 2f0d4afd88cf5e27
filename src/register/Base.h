#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "coinboard/HardwareConfiguration.h"
#include "common/Logger.h"
#include "DiskWatch.h"
#include "register/Interface.h"

namespace Register {

// The whole register held in memory: every operation of the interface on the
// register's data. Stores derive from it and keep the data somewhere.
//
// Operation frame. Every operation takes the register's recursive mutex for
// its whole length. Operations that change the register run in a frame
// (`operation`), which also counts its nesting depth and queues the signals
// it emits; operations called from inside a frame, through the virtual table
// or directly, join the outermost one. When the outermost frame ends, while
// the mutex is still held, the frame hands everything the operation changed
// (`Data`, gathered by `markChanged`) to `commitChanges`, which a store
// overrides to write all of it at once. Then the mutex is released and the
// queued signals are emitted in order on the calling thread, so no slot ever
// runs under the register's mutex. Queries run under the mutex only
// (`query`); they neither change data nor emit.
//
// Shown values. A commit may hold the mutex for as long as the disk takes to
// flush, and the service's gets must not wait for it: the tamper flag, the
// coin box's fullness, the hopper channels, the carousel identifiers and the
// two JSON views answer a thread that does not hold the mutex from copies
// taken at the end of every operation, while it still holds the mutex
// (`show`): the register as of its last completed operation. A thread
// inside an operation reads the register as it stands.
//
// A derived store runs its own overrides inside `operation` as well, so that
// the base operation and whatever the store does around it form one frame.
class Base : public Common::Logger, public Interface
{
public:
    using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

    // Saved state of a hopper removed while configured, so that the same
    // hopper put back in time gets its count back.
    struct HopperCache
    {
        TimePoint removedAt;
        Id id {};
        uint64_t count = 0;
        uint8_t channel = 0;
    };

    // The parts of the register a store keeps apart; an operation marks
    // those it changed.
    enum class Data : uint8_t {
        virtualEscrow,
        physicalEscrow,
        carousels,
        hoppers,
        coinbox,
        lost,
        state,       // hopper channels, configured hoppers, carousel identifiers
        transaction, // last transaction, its actions and the tamper flag
    };
    using Changes = std::set<Data>;

    Base(CoinBoard::HardwareConfiguration hardwareConfiguration, const std::string& logName);
    ~Base() override;

    void clearTampered() override;
    void setTampered(uint64_t codeLocation, Common::TamperedReason reason) override;
    void setTamperedPeripheral(Common::TamperedReason reason, Type type, Position position,
                               uint8_t status, const std::string& message) override;

    void actionPush(const Action& action) override;
    bool actionPop() override;
    bool actionUpdate(uint8_t index, const Action& action) override;

    void userToVirtualEscrow(Position position) override;
    void virtualEscrowToCarousel() override;
    void virtualEscrowToEscrow(Position position, uint64_t count) override;
    void carouselToEscrow(Position position, uint64_t count) override;
    void escrowToCoinbox() override;
    void escrowToUser() override;
    void escrowLost() override;
    void hopperToEscrow(Position position, uint64_t count) override;
    void userToEscrow(uint8_t channel) override;
    void userToCarousel(Position position) override;
    void carouselToLost(const PositionMap& counts) override;
    void hopperToLost(const PositionMap& counts) override;

    void deviceRemove(Id id, Type type, Position position) override;
    void deviceAttach(Id id, Type type, Position position) override;
    void carouselAttached(Position position) override;
    void carouselRemoved(Position position) override;
    void coinboxAttached() override;
    void coinboxRemoved() override;
    void hopperAttached(Id id, Position position) override;
    void hopperRemoved(Id id, Position position) override;

    Common::ErrorCode configureHopper(Position position, uint64_t value, uint64_t count) override;
    Common::ErrorCode configureCarouselId(Position position, Id id) override;
    Common::ErrorCode configure(const PositionMap& carousels, const PositionMap& hoppers,
                                const PositionMap& virtualEscrow, const StorageMap& physicalEscrow,
                                const StorageMap& coinbox, const StorageMap& lost,
                                uint64_t transactionId, State state, Actions actions) override;
    void setHopperReinstallTime(int64_t seconds) override;

    void transactionStart(uint64_t transactionId) override;
    void transactionStartWithPlan(uint64_t transactionId, const nlohmann::json& plan) override;
    nlohmann::json getTransactionPlan() const override;
    bool writeIntent(const nlohmann::json& intent) override;
    nlohmann::json getIntent() const override;
    void transactionStateSet(State state) override;

    HopperChannels getHopperChannels() const override;
    uint64_t getLastTransactionId() const override;
    State getLastTransactionState() const override;
    bool hasActiveTransaction() const override;
    uint64_t getCarouselCount(Position position) const override;
    Id getCarouselId(Position position) const override;
    uint64_t getHopperCount(Position position) const override;
    StorageMap getPhysicalEscrow() const override;
    StorageMap getTotalEscrow() const override;
    bool isConfiguredHopper(Position position) const override;
    PositionMap getVirtualEscrow() const override;
    PositionMap getCarousels() const override;
    bool isTampered() const override;
    bool isCoinboxFull() const override;
    std::size_t getActionCount() const override;
    bool hasActions() const override;
    bool isLastActionInput() const override;
    bool isLastActionDone() const override;
    Actions getActions() const override;
    nlohmann::json transactionToJson() const override;
    int64_t getHopperReinstallTime() const override;
    uint64_t getCoinboxTotal() const override;
    bool carouselsHaveSpace() const override;
    bool lastInputHadOverflow() const override;
    nlohmann::json toJson() const override;

    bool carouselHadOverflow(Position position) override;
    void atomically(const std::function<void()>& body) override;

    // Copies for the stores; none validates, logs or signals.
    PositionMap getCarouselCount() const;
    PositionMap getHopperCount() const;
    StorageMap getLost() const;
    StorageMap getCoinbox() const;
    const CoinBoard::HardwareConfiguration& getHardwareConfiguration() const;
    std::map<Position, bool> getHoppersConfigured() const;

    // Loading a store: none validates, logs, signals or marks a change.
    void setLastTransactionId(uint64_t id);
    void setTransactionPlan(const nlohmann::json& plan);
    void setIntent(const nlohmann::json& intent);
    // A flag the store kept from an earlier run: it is no new raise.
    void setTamperedStored();
    // Also adds a zero count for every position 0 to 5 the map lacks.
    void setCarouselCount(const PositionMap& counts);
    void setHopperCount(const PositionMap& counts);
    void setVirtualEscrowCount(const PositionMap& counts);
    void setCoinboxCount(const StorageMap& counts);
    void setPhysicalEscrowCount(const StorageMap& counts);
    void setLostCount(const StorageMap& counts);
    void setHopperConfigured(Position position, bool configured);
    void setHopperChannel(Position position, uint8_t channel);
    void setCarouselId(Position position, Id id);

protected:
    // Everything a request may change, tamper flag apart: a store that
    // cannot keep a change it was asked for takes it back with these.
    struct Books
    {
        HopperChannels hopperChannels;
        std::map<Position, bool> hoppersConfigured;
        std::map<Position, Id> carouselIds;
        uint64_t lastTransactionId = 0;
        State lastTransactionState;
        Actions actions;
        nlohmann::json transactionPlan;
        PositionMap carousels;
        PositionMap hoppers;
        PositionMap virtualEscrow;
        StorageMap coinbox;
        StorageMap physicalEscrow;
        StorageMap lost;
    };
    // Only valid inside `operation`; neither logs, signals nor marks.
    Books books() const;
    void restoreBooks(const Books& saved);
    // The one list of the books' fields, both ways (Base and Books name them
    // alike).
    template <typename From, typename To>
    static void copyBooks(const From& from, To& to)
    {
        to.hopperChannels = from.hopperChannels;
        to.hoppersConfigured = from.hoppersConfigured;
        to.carouselIds = from.carouselIds;
        to.lastTransactionId = from.lastTransactionId;
        to.lastTransactionState = from.lastTransactionState;
        to.actions = from.actions;
        to.transactionPlan = from.transactionPlan;
        to.carousels = from.carousels;
        to.hoppers = from.hoppers;
        to.virtualEscrow = from.virtualEscrow;
        to.coinbox = from.coinbox;
        to.physicalEscrow = from.physicalEscrow;
        to.lost = from.lost;
    }

    // Hands over what the running frame changed so far, for a store that
    // must store it before the frame ends. Only valid inside `operation`.
    Changes takeChanges();
    // Whether the running frame is the outermost one: a nested operation is
    // part of a larger one and cannot be refused on its own.
    bool outermost() const;

    // Runs body as (part of) one operation frame and returns its result.
    template <typename Body>
    auto operation(Body&& body) -> decltype(body());

    // Runs body under the register's mutex only.
    template <typename Body>
    auto query(Body&& body) const -> decltype(body());

    // Records that the running operation changed one part of the register.
    // Only valid inside `operation`.
    void markChanged(Data data);

    // Queues an emission for the end of the outermost frame.
    void emitLater(std::function<void()> emission);

    // Called at the end of every outermost operation that changed anything,
    // under the register's mutex, with everything the whole operation
    // changed (nested calls included). Operations called from here join the
    // ending frame; whatever they change is handed over in a further call.
    // The base keeps nothing outside memory and does nothing.
    virtual void commitChanges(const Changes& changed);

    // The three tamper operations; each returns whether the flag changed.
    // A store uses them to record a raise only when the flag went from
    // clear to set. Only valid inside `operation`.
    bool raiseTampered(uint64_t codeLocation, Common::TamperedReason reason);
    bool raiseTamperedPeripheral(Common::TamperedReason reason, Type type, Position position,
                                 uint8_t status, const std::string& message);
    bool lowerTampered();

    // The clock of the hopper cache; tests move it.
    virtual TimePoint now() const;

    // Hopper cache entry of a position, for stores and tests.
    std::optional<HopperCache> getHopperCache(Position position) const;

private:
    // The register's recursive mutex, which tells whether the calling
    // thread holds it. A commit holds it while it writes the register's
    // files: a thread that has to wait for it waits for the disk, and says
    // so to the disk watch as a wait of its own (never a hung disk by
    // itself: the holder's call is the one that hangs).
    class FrameMutex
    {
    public:
        void lock()
        {
            if (!mutex.try_lock()) {
                const DiskWatch::LockWait waiting;
                mutex.lock();
            }
            if (holds++ == 0)
                holder.store(std::this_thread::get_id(), std::memory_order_relaxed);
        }
        void unlock()
        {
            if (--holds == 0)
                holder.store(std::thread::id(), std::memory_order_relaxed);
            mutex.unlock();
        }
        // Only the holder writes its own id, and clears it before it lets
        // go: no other thread can find its id there.
        bool heldHere() const { return holder.load(std::memory_order_relaxed) == std::this_thread::get_id(); }

    private:
        std::recursive_mutex mutex;
        int holds = 0;  // under mutex
        std::atomic<std::thread::id> holder {};
    };

    void leaveFrame(std::unique_lock<FrameMutex>& lock);
    void abandonFrame();

    // Under the mutex: takes the shown values from the register as it stands.
    void show();
    // Under the mutex: marks a part changed outside an operation (a loading
    // setter) and shows it.
    void showLoaded(Data data);
    // The two JSON views of the books, from the register itself (under the
    // mutex) or from shown books (Base and Books name the fields alike).
    template <typename From>
    nlohmann::json booksView(const From& from) const;
    template <typename From>
    static nlohmann::json transactionView(const From& from, bool flag);
    // The coin box's fullness as the register stands, under the mutex; it
    // keeps its last answer while a transaction is active.
    bool judgeCoinboxFull() const;

    // Coin value lookups; nullopt where the layout or the register gives none.
    std::optional<uint64_t> carouselValue(Position position) const;
    std::optional<uint64_t> hopperValue(Position position) const;
    std::optional<uint64_t> channelValue(uint8_t channel) const;
    bool isChannelValue(uint64_t value) const;

    // Booking helpers: adds stop at the largest count with an error line,
    // subtractions at zero.
    void add(uint64_t& count, uint64_t n, const char* where) const;
    void addToStorage(StorageMap& map, std::optional<uint64_t> value, uint64_t n, const char* operationName,
                      Position position) const;
    static void subtract(uint64_t& count, uint64_t n);
    void addAll(StorageMap& target, const StorageMap& source, const char* where) const;

    Common::ErrorCode checkCarouselCounts(const PositionMap& counts) const;

    int64_t hopperReinstallTime = 0;
    const CoinBoard::HardwareConfiguration hardwareConfiguration;
    HopperChannels hopperChannels;
    std::map<Position, bool> hoppersConfigured;
    std::map<Position, Id> carouselIds;
    uint64_t lastTransactionId = 0;
    State lastTransactionState;
    Actions actions;
    // What the flow that opened the last transaction means to move; stored
    // with it, opaque to the register.
    nlohmann::json transactionPlan;
    // What this side meant with the transaction it was about to open last;
    // opaque to the register, no part of the books.
    nlohmann::json intent;
    bool tampered = false;
    bool lastInputOverflow = false;
    PositionMap carousels;
    PositionMap hoppers;
    PositionMap virtualEscrow;
    StorageMap coinbox;
    StorageMap physicalEscrow;
    StorageMap lost;
    std::map<Position, HopperCache> hopperCache;

    // Last answer of isCoinboxFull, kept while a transaction is active.
    mutable bool previous = false;

    mutable FrameMutex mutex;
    int depth = 0;
    Changes changes;
    std::vector<std::function<void()>> queued;

    // Parts changed since the last `show`, under the mutex.
    Changes unshown;
    // Written under the mutex, read by anyone without it.
    struct Shown
    {
        Books books;
        bool tampered = false;
    };
    std::shared_ptr<const Shown> shown;  // through std::atomic_load and std::atomic_store only
    std::atomic<bool> shownTampered {false};
    std::atomic<bool> shownCoinboxFull {false};
};

template <typename Body>
auto Base::operation(Body&& body) -> decltype(body())
{
    std::unique_lock<FrameMutex> lock(mutex);
    ++depth;
    try {
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
            leaveFrame(lock);
        } else {
            auto result = body();
            leaveFrame(lock);
            return result;
        }
    } catch (...) {
        if (lock.owns_lock())
            abandonFrame();
        throw;
    }
}

template <typename Body>
auto Base::query(Body&& body) const -> decltype(body())
{
    std::lock_guard<FrameMutex> lock(mutex);
    return body();
}

} // namespace Register
