/*
 * Keeps the register's books in memory: carousel, hopper, virtual and physical escrow, coin box
 * and lost counts, the transaction record and the tamper flag. All of it sits behind one
 * FrameMutex. Mutators run their body through operation. Nested operations only count depth, and
 * the outermost frame's end (leaveFrame) hands the marked Data kinds to commitChanges, publishes a
 * snapshot of the books through shown, and only after unlocking fires the signals queued by
 * emitLater. A reader that does not hold the mutex reads that snapshot or the shownTampered and
 * shownCoinboxFull atomics, while code already inside an operation reads the live fields. The set
 * methods load stored values: they are shown but never marked as changes, so loading does not
 * write them back.
 */
#include "register/Base.h"

#include <cinttypes>
#include <limits>
#include <utility>

namespace Register {

namespace {

// Ceiling at which add saturates instead of wrapping.
constexpr uint64_t largestCount = std::numeric_limits<uint64_t>::max();
// Converts hopperReinstallTime, which is in seconds, to the nanosecond ticks of now().
constexpr int64_t nanosecondsPerSecond = 1000000000;

// Commit rounds after which changes a store keeps making while it commits
// are left for the next operation instead of holding the register forever.
constexpr int commitRoundLimit = 8;

// Widens or narrows a count for the %zu format used by every log line here.
size_t z(uint64_t value)
{
    return static_cast<size_t>(value);
}

} // namespace

// Every hopper position starts unconfigured, and each carousel of the layout starts with zero
// coins in the carousel and in the virtual escrow. The warning is needed because judgeCoinboxFull
// treats an escrow larger than the coin box as full whatever the box holds. showLoaded publishes
// the first snapshot before any reader can dereference shown.
Base::Base(CoinBoard::HardwareConfiguration configuration, const std::string& logName)
    : Common::Logger(logName)
    , hardwareConfiguration(std::move(configuration))
{
    for (Position position = 0; position < CoinBoard::HardwareConfiguration::HopperPositions; ++position)
        hoppersConfigured[position] = false;
    for (const auto& entry : hardwareConfiguration.getCarousels()) {
        carousels[entry.first] = 0;
        virtualEscrow[entry.first] = 0;
    }
    const uint64_t capacity = hardwareConfiguration.getCoinbox().capacity;
    const uint64_t escrow = hardwareConfiguration.getEscrowCapacity();
    if (capacity < escrow)
        log(Log::Warning, "Coin box capacity (%zu) is below the escrow capacity (%zu): the coin box always counts as full",
            z(capacity), z(escrow));
    std::lock_guard<FrameMutex> lock(mutex);
    showLoaded(Data::transaction);
}

Base::~Base() = default;

// ---------------------------------------------------------------------------
// Operation frame

void Base::leaveFrame(std::unique_lock<FrameMutex>& lock)
{
    // An inner frame only unwinds. Committing, showing and emitting belong to the outermost frame
    // alone.
    if (depth > 1) {
        --depth;
        return;
    }
    // Still one deep while the store commits, so that whatever it calls on
    // the register joins this frame instead of committing on its own.
    for (int round = 0; !changes.empty(); ++round) {
        // After eight rounds, whatever the store keeps marking stays in changes and is committed
        // by the next operation's end. This stops a store that marks data on every commit from
        // holding the mutex forever.
        if (round == commitRoundLimit) {
            log(Log::Error, "Changes keep coming while they are stored; the rest waits for the next operation");
            break;
        }
        // Swapping hands the store a fixed set, while marks it makes meanwhile collect in a fresh
        // changes for the next round.
        Changes changed;
        changed.swap(changes);
        commitChanges(changed);
    }
    // The snapshot is published under the lock, before any signal runs, so a handler that queries
    // the register sees the books this frame produced.
    show();
    --depth;
    // Signals run after the lock is released. A handler may call back into the register without
    // holding the mutex this frame owns.
    std::vector<std::function<void()>> emissions;
    emissions.swap(queued);
    lock.unlock();
    for (const auto& emission : emissions)
        emission();
}

void Base::abandonFrame()
{
    // The changes stay marked, so the next operation's commit stores them;
    // the signals of an operation that failed half way are not sent. What
    // it changed in memory shows as it would to a query under the mutex.
    if (--depth == 0) {
        // Only the outermost abandon drops the queued signals. A nested one leaves them for the
        // outer frame, which still ends normally.
        queued.clear();
        show();
    }
}

// Two separate sets are kept: changes tells the store what to write, and unshown tells show what
// to republish. Loaded data goes only into unshown.
void Base::markChanged(Data data)
{
    changes.insert(data);
    unshown.insert(data);
}

// The books are copied only when something changed since the last publish. The two atomic flags
// are refreshed on every call, because coin-box fullness also depends on the transaction state.
void Base::show()
{
    if (!unshown.empty()) {
        // The books as they are; a reader builds its view from them, so that
        // an operation pays for a copy, not for views nobody may ask for.
        auto next = std::make_shared<Shown>();
        next->books = books();
        next->tampered = tampered;
        // Readers take their own shared_ptr through atomic_load, so a snapshot they are still
        // reading stays alive after it is replaced.
        std::atomic_store(&shown, std::shared_ptr<const Shown>(std::move(next)));
        unshown.clear();
    }
    shownTampered.store(tampered);
    shownCoinboxFull.store(judgeCoinboxFull());
}

// Outside any operation, the loaded value is published at once. Inside one, it waits for that
// frame's show.
void Base::showLoaded(Data data)
{
    unshown.insert(data);
    // Inside an operation, its end shows it.
    if (depth == 0)
        show();
}

// Gives the pending set to the caller and leaves changes empty, so a frame ending afterwards has
// nothing of it left to commit.
Base::Changes Base::takeChanges()
{
    Changes taken;
    taken.swap(changes);
    return taken;
}

// True when the running frame is the outermost one, whose end commits and emits.
bool Base::outermost() const
{
    return depth == 1;
}

// Copies only what copyBooks copies. Both the snapshot and restoreBooks use this same set of
// fields.
Base::Books Base::books() const
{
    Books saved;
    copyBooks(*this, saved);
    return saved;
}

// Only unshown is marked, not changes, so taking the books back is published at the frame's end
// but is not handed to commitChanges as a change.
void Base::restoreBooks(const Books& saved)
{
    copyBooks(saved, *this);
    // Taken back within the frame: shown at its end like any change.
    unshown.insert(Data::transaction);
}

void Base::emitLater(std::function<void()> emission)
{
    queued.push_back(std::move(emission));
}

// Stores nothing, so at this level a frame's end only publishes and emits.
void Base::commitChanges(const Changes&)
{
}

// Wall-clock time at nanosecond resolution. It stamps hopper removals that hopperAttached later
// measures against.
Base::TimePoint Base::now() const
{
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

// ---------------------------------------------------------------------------
// Coin values and bookings

std::optional<uint64_t> Base::channelValue(uint8_t channel) const
{
    // A channel's coin value from the layout, or none when the layout has no such channel.
    const auto& values = hardwareConfiguration.getChannelValues();
    const auto it = values.find(channel);
    if (it == values.end())
        return std::nullopt;
    return it->second;
}

// Maps the carousel's position to its layout channel, then to that channel's value. It gives none
// when either lookup fails.
std::optional<uint64_t> Base::carouselValue(Position position) const
{
    const auto& layout = hardwareConfiguration.getCarousels();
    const auto it = layout.find(position);
    if (it == layout.end())
        return std::nullopt;
    return channelValue(it->second.channel);
}

// A configured hopper's channel wins. Otherwise the cache entry written at removal still values
// the coins in flight, and with neither there is no value.
std::optional<uint64_t> Base::hopperValue(Position position) const
{
    const auto channel = hopperChannels.find(position);
    if (channel != hopperChannels.end())
        return channelValue(channel->second);
    // A hopper removed while its coins were on their way still has them.
    const auto cached = hopperCache.find(position);
    if (cached != hopperCache.end())
        return channelValue(cached->second.channel);
    return std::nullopt;
}

// Checks whether any channel of the layout has this coin value, as used when configuring
// value-keyed maps.
bool Base::isChannelValue(uint64_t value) const
{
    for (const auto& entry : hardwareConfiguration.getChannelValues())
        if (entry.second == value)
            return true;
    return false;
}

// Saturates instead of wrapping. Example: count at max - 2 plus 5 exceeds the headroom of 2, so
// the count becomes max and an error is logged.
void Base::add(uint64_t& count, uint64_t n, const char* where) const
{
    if (n > largestCount - count) {
        log(Log::Error, "%s: count %zu plus %zu exceeds the largest count, it stops there", where, z(count), z(n));
        count = largestCount;
        return;
    }
    count += n;
}

// Floors at zero without logging. Example: 3 minus 5 leaves 0.
void Base::subtract(uint64_t& count, uint64_t n)
{
    count = count >= n ? count - n : 0;
}

// With no value, only the value-keyed side is skipped: the caller's position-keyed count still
// moves, so the two sides of the books differ by n coins.
void Base::addToStorage(StorageMap& map, std::optional<uint64_t> value, uint64_t n, const char* operationName,
                        Position position) const
{
    if (!value) {
        log(Log::Error, "%s: position %zu has no coin value, only the count side of %zu coins is booked",
            operationName, z(position), z(n));
        return;
    }
    add(map[*value], n, operationName);
}

// Adds each value's count of source into target, saturating each one separately.
void Base::addAll(StorageMap& target, const StorageMap& source, const char* where) const
{
    for (const auto& entry : source)
        add(target[entry.first], entry.second, where);
}

// ---------------------------------------------------------------------------
// Tamper flag

bool Base::raiseTampered(uint64_t codeLocation, Common::TamperedReason reason)
{
    // When the flag is already raised this returns false and logs nothing. Only the first cause's
    // location reaches the log, which is why a later cause can show an earlier one's location. The
    // flag belongs to the transaction data, so that kind is marked for the store.
    return operation([&] {
        if (isTampered())
            return false;
        log(Log::Warning, "Activating tamper flag (via=%" PRIu64 ", reason=%s)", codeLocation,
            Common::toStr(reason).c_str());
        tampered = true;
        markChanged(Data::transaction);
        emitLater([this] { tamperChanged.emit(); });
        return true;
    });
}

// Same as raiseTampered, but the log line names the peripheral and its status byte instead of a
// code location.
bool Base::raiseTamperedPeripheral(Common::TamperedReason reason, Type type, Position position, uint8_t status,
                                   const std::string& message)
{
    return operation([&] {
        if (isTampered())
            return false;
        log(Log::Warning, "Activating tamper flag (reason=%s, peripheral=%s, position=%zu, status=0x%02X, msg=%s)",
            Common::toStr(reason).c_str(), CoinBoard::Peripheral::typeToStr(type).c_str(), z(position),
            static_cast<unsigned>(status), message.c_str());
        tampered = true;
        markChanged(Data::transaction);
        emitLater([this] { tamperChanged.emit(); });
        return true;
    });
}

// Returns false when the flag was not raised, so no signal fires for a clear that changes nothing.
bool Base::lowerTampered()
{
    return operation([&] {
        if (!isTampered())
            return false;
        log(Log::Warning, "Clearing tamper flag");
        tampered = false;
        markChanged(Data::transaction);
        emitLater([this] { tamperChanged.emit(); });
        return true;
    });
}

// These setters drop whether the flag actually changed.
void Base::clearTampered()
{
    lowerTampered();
}

void Base::setTampered(uint64_t codeLocation, Common::TamperedReason reason)
{
    raiseTampered(codeLocation, reason);
}

void Base::setTamperedPeripheral(Common::TamperedReason reason, Type type, Position position, uint8_t status,
                                 const std::string& message)
{
    raiseTamperedPeripheral(reason, type, position, status, message);
}

// ---------------------------------------------------------------------------
// Transaction record

void Base::actionPush(const Action& action)
{
    // Appends to the record; nothing checks the action against an open transaction.
    operation([&] {
        actions.push_back(action);
        markChanged(Data::transaction);
    });
}

// An empty record gives false and changes nothing.
bool Base::actionPop()
{
    return operation([&] {
        if (actions.empty())
            return false;
        actions.pop_back();
        markChanged(Data::transaction);
        return true;
    });
}

// The index is 1-based. Example: with three actions, index 3 updates actions[2], while index 0 or
// 4 is refused. Only code, state and payload are copied; the stored action keeps its other fields.
bool Base::actionUpdate(uint8_t index, const Action& action)
{
    return operation([&] {
        if (index == 0 || index > actions.size())
            return false;
        Action& stored = actions[index - 1];
        stored.code = action.code;
        stored.state = action.state;
        stored.payload = action.payload;
        markChanged(Data::transaction);
        return true;
    });
}

void Base::transactionStart(uint64_t transactionId)
{
    // Starts with a null plan, which TransactionPlan reads as an empty plan.
    transactionStartWithPlan(transactionId, nullptr);
}

// Replaces whatever record was there: actions cleared, the id and an Active state set, and the
// plan attached. It does not look at whether the previous transaction ended.
void Base::transactionStartWithPlan(uint64_t transactionId, const nlohmann::json& plan)
{
    operation([&] {
        actions.clear();
        lastTransactionId = transactionId;
        lastTransactionState = State(State::Active);
        transactionPlan = plan;
        markChanged(Data::transaction);
    });
}

nlohmann::json Base::getTransactionPlan() const
{
    // Returns the plan JSON as it was attached at the start, not parsed against the layout.
    return query([&] { return transactionPlan; });
}

// The intent is kept in memory only. setIntent neither marks a change nor publishes, and this
// level always reports success.
bool Base::writeIntent(const nlohmann::json& written)
{
    setIntent(written);
    return true;
}

nlohmann::json Base::getIntent() const
{
    return query([&] { return intent; });
}

// Replaces the state as given, with no check on the order of states.
void Base::transactionStateSet(State state)
{
    operation([&] {
        lastTransactionState = state;
        markChanged(Data::transaction);
    });
}

// ---------------------------------------------------------------------------
// Coin movements

void Base::userToVirtualEscrow(Position position)
{
    // The coin is counted per carousel position, not per value. Its value comes later from
    // carouselValue when it reaches the physical escrow or a view.
    operation([&] {
        add(virtualEscrow[position], 1, "userToVirtualEscrow");
        markChanged(Data::virtualEscrow);
    });
}

void Base::userToCarousel(Position position)
{
    operation([&] {
        add(carousels[position], 1, "userToCarousel");
        markChanged(Data::carousels);
    });
}

void Base::virtualEscrowToCarousel()
{
    // Every virtual coin lands in its own carousel at once, with no capacity check here, and the
    // virtual escrow is emptied.
    operation([&] {
        for (const auto& entry : virtualEscrow)
            add(carousels[entry.first], entry.second, "virtualEscrowToCarousel");
        virtualEscrow.clear();
        markChanged(Data::virtualEscrow);
        markChanged(Data::carousels);
    });
}

void Base::virtualEscrowToEscrow(Position position, uint64_t count)
{
    operation([&] {
        // Example: the virtual escrow holds 2 at a position and the board reports 3 moved. The
        // error is logged, the entry is erased, and the physical escrow still gains 3 coins of
        // that carousel's value.
        const auto entry = virtualEscrow.find(position);
        if (entry == virtualEscrow.end() || entry->second < count) {
            // The board moved the coins, so the escrow gets them anyway.
            log(Log::Error, "virtualEscrowToEscrow: position %zu holds %zu coins in the virtual escrow, %zu moved",
                z(position), z(entry == virtualEscrow.end() ? 0 : entry->second), z(count));
            if (entry != virtualEscrow.end())
                virtualEscrow.erase(entry);
        } else {
            entry->second -= count;
            if (entry->second == 0)
                virtualEscrow.erase(entry);
        }
        addToStorage(physicalEscrow, carouselValue(position), count, "virtualEscrowToEscrow", position);
        markChanged(Data::virtualEscrow);
        markChanged(Data::physicalEscrow);
    });
}

void Base::carouselToEscrow(Position position, uint64_t count)
{
    operation([&] {
        // The carousel count floors at zero while the escrow gains the full count, so an
        // undercounted carousel does not hold back the escrow.
        subtract(carousels[position], count);
        addToStorage(physicalEscrow, carouselValue(position), count, "carouselToEscrow", position);
        markChanged(Data::physicalEscrow);
        markChanged(Data::carousels);
    });
}

void Base::hopperToEscrow(Position position, uint64_t count)
{
    operation([&] {
        // Same as for carousels, but the value comes from hopperValue, so a hopper just removed
        // still prices its coins from the cache.
        subtract(hoppers[position], count);
        addToStorage(physicalEscrow, hopperValue(position), count, "hopperToEscrow", position);
        markChanged(Data::hoppers);
        markChanged(Data::physicalEscrow);
    });
}

void Base::escrowToCoinbox()
{
    operation([&] {
        // The whole physical escrow is added to the coin box by value, then cleared.
        addAll(coinbox, physicalEscrow, "escrowToCoinbox");
        physicalEscrow.clear();
        markChanged(Data::coinbox);
        markChanged(Data::physicalEscrow);
    });
}

void Base::escrowToUser()
{
    operation([&] {
        // Coins handed back leave the books entirely; nothing records them.
        physicalEscrow.clear();
        markChanged(Data::physicalEscrow);
    });
}

void Base::escrowLost()
{
    operation([&] {
        // Escrow coins the board can no longer account for move by value into lost.
        addAll(lost, physicalEscrow, "escrowLost");
        physicalEscrow.clear();
        markChanged(Data::lost);
        markChanged(Data::physicalEscrow);
    });
}

void Base::userToEscrow(uint8_t channel)
{
    // A coin of an unknown channel is logged and not booked, but the escrow is still marked.
    operation([&] {
        const auto value = channelValue(channel);
        if (value)
            add(physicalEscrow[*value], 1, "userToEscrow");
        else
            log(Log::Error, "userToEscrow: channel %zu has no coin value, 1 coin not booked", z(channel));
        // The coin went to the escrow rather than being diverted, so the last input counts as no
        // overflow.
        lastInputOverflow = false;
        markChanged(Data::physicalEscrow);
    });
}

void Base::carouselToLost(const PositionMap& counts)
{
    // Lost is booked by value first; the carousel count then floors at zero if it held fewer
    // coins.
    operation([&] {
        for (const auto& entry : counts) {
            addToStorage(lost, carouselValue(entry.first), entry.second, "carouselToLost", entry.first);
            subtract(carousels[entry.first], entry.second);
        }
        markChanged(Data::carousels);
        markChanged(Data::lost);
    });
}

void Base::hopperToLost(const PositionMap& counts)
{
    // Same as for carousels, valued through hopperValue.
    operation([&] {
        for (const auto& entry : counts) {
            addToStorage(lost, hopperValue(entry.first), entry.second, "hopperToLost", entry.first);
            subtract(hoppers[entry.first], entry.second);
        }
        markChanged(Data::hoppers);
        markChanged(Data::lost);
    });
}

// Lets a caller run several mutators as one frame. Their nested operations only deepen it, so one
// commit, one publish and one round of signals cover all of them.
void Base::atomically(const std::function<void()>& body)
{
    operation([&] { body(); });
}

bool Base::carouselHadOverflow(Position position)
{
    return operation([&] {
        const auto layout = hardwareConfiguration.getCarousels().find(position);
        if (layout == hardwareConfiguration.getCarousels().end()) {
            log(Log::Error, "carouselHadOverflow: position %zu is no carousel of the layout, no check", z(position));
            lastInputOverflow = false;
            return false;
        }
        const auto inCarousel = carousels.find(position);
        const auto held = virtualEscrow.find(position);
        const uint64_t c = inCarousel == carousels.end() ? 0 : inCarousel->second;
        const uint64_t v = held == virtualEscrow.end() ? 0 : held->second;
        const uint64_t capacity = layout->second.capacity;
        // c + v > capacity, without letting the sum wrap.
        const bool overflow = c > capacity || v > capacity - c;
        if (!overflow) {
            lastInputOverflow = false;
            return false;
        }
        log(Log::Info, "Carousel Overflow Detected");
        // The diverted coin is taken from the carousel when it has any. An overflow with an empty
        // carousel means the virtual count alone exceeds the capacity, so held points at a real
        // entry.
        if (c > 0) {
            --carousels[position];
            markChanged(Data::carousels);
        } else {
            log(Log::Warning, "carouselHadOverflow: carousel %zu is empty, the diverted coin leaves its virtual escrow",
                z(position));
            --held->second;
            markChanged(Data::virtualEscrow);
        }
        // The diverted coin is booked into the coin box at its carousel's value.
        addToStorage(coinbox, carouselValue(position), 1, "carouselHadOverflow", position);
        markChanged(Data::coinbox);
        lastInputOverflow = true;
        return true;
    });
}

// ---------------------------------------------------------------------------
// Peripheral changes

void Base::deviceRemove(Id id, Type type, Position position)
{
    // A removed carousel also loses its id. deviceRemoved is queued for every type, including
    // types that change no count.
    operation([&] {
        switch (type) {
        case Type::coinbox:
            coinboxRemoved();
            break;
        case Type::hopper:
            hopperRemoved(id, position);
            break;
        case Type::carousel:
            carouselRemoved(position);
            configureCarouselId(position, Id {});
            break;
        default:
            break;
        }
        emitLater([this, id, type, position] { deviceRemoved.emit(id, type, position); });
    });
}

void Base::deviceAttach(Id id, Type type, Position position)
{
    // Only coin box and carousel attachments emit from here. A hopper's signal comes from
    // hopperAttached with its restored flag, and any other type emits nothing.
    operation([&] {
        switch (type) {
        case Type::coinbox:
            coinboxAttached();
            emitLater([this, id, type, position] { deviceAttached.emit(id, type, position, false); });
            break;
        case Type::hopper:
            hopperAttached(id, position);
            break;
        case Type::carousel:
            carouselAttached(position);
            emitLater([this, id, type, position] { deviceAttached.emit(id, type, position, false); });
            break;
        default:
            break;
        }
    });
}

void Base::carouselAttached(Position position)
{
    // A newly attached carousel starts empty until it is configured.
    operation([&] {
        carousels[position] = 0;
        markChanged(Data::carousels);
    });
}

void Base::carouselRemoved(Position position)
{
    // Both the carousel's count and its virtual escrow are zeroed, since coins waiting for it can
    // no longer reach it.
    operation([&] {
        carousels[position] = 0;
        virtualEscrow[position] = 0;
        markChanged(Data::carousels);
        markChanged(Data::virtualEscrow);
    });
}

void Base::coinboxAttached()
{
    // Attaching and removing the coin box both start its count at zero.
    operation([&] {
        coinbox.clear();
        markChanged(Data::coinbox);
    });
}

void Base::coinboxRemoved()
{
    operation([&] {
        coinbox.clear();
        markChanged(Data::coinbox);
    });
}

void Base::hopperAttached(Id id, Position position)
{
    operation([&] {
        // The count starts at zero and is restored only from a matching cache entry.
        hoppers[position] = 0;
        bool restored = false;
        const auto cached = hopperCache.find(position);
        if (cached != hopperCache.end() && cached->second.id == id) {
            log(Log::Info, "Found hopper in cache");
            const int64_t elapsed = (now() - cached->second.removedAt).count();
            // A negative reinstall time means no limit. A time so large that converting it to
            // nanoseconds would overflow counts as in time. Example: 60 s allows 60e9 ns since
            // removal.
            const bool inTime = hopperReinstallTime < 0
                || hopperReinstallTime > std::numeric_limits<int64_t>::max() / nanosecondsPerSecond
                || hopperReinstallTime * nanosecondsPerSecond >= elapsed;
            if (inTime) {
                log(Log::Info, "Hopper attached in time");
                hoppers[position] = cached->second.count;
                hopperChannels[position] = cached->second.channel;
                restored = true;
            } else {
                log(Log::Info, "Hopper attached too late");
            }
        }
        // The cache entry is dropped whether or not it matched, so a second attach never restores
        // it again.
        if (cached != hopperCache.end())
            hopperCache.erase(cached);
        // An unrestored hopper stays unconfigured until configureHopper gives it a value and
        // count.
        hoppersConfigured[position] = restored;
        markChanged(Data::hoppers);
        markChanged(Data::state);
        emitLater([this, id, position, restored] { deviceAttached.emit(id, Type::hopper, position, restored); });
    });
}

void Base::hopperRemoved(Id id, Position position)
{
    operation([&] {
        // Only a configured hopper leaves a cache entry. An unconfigured one has no count or
        // channel worth restoring.
        const auto configured = hoppersConfigured.find(position);
        if (configured != hoppersConfigured.end() && configured->second) {
            HopperCache entry;
            entry.removedAt = now();
            entry.id = id;
            const auto count = hoppers.find(position);
            entry.count = count == hoppers.end() ? 0 : count->second;
            const auto channel = hopperChannels.find(position);
            entry.channel = channel == hopperChannels.end() ? 0 : channel->second;
            hopperCache[position] = entry;
        }
        hoppersConfigured[position] = false;
        hoppers[position] = 0;
        hopperChannels.erase(position);
        markChanged(Data::hoppers);
        markChanged(Data::state);
    });
}

// ---------------------------------------------------------------------------
// Configuration

Common::ErrorCode Base::configureHopper(Position position, uint64_t value, uint64_t count)
{
    return operation([&] {
        // Checks run before any change, so a refused configuration leaves the hopper as it was.
        if (hardwareConfiguration.getHoppers().count(position) == 0) {
            log(Log::Warning, "Configure Hopper: invalid position (%zu)", z(position));
            return Common::ErrorCode::IllegalPosition;
        }
        std::optional<uint8_t> channel;
        // The first channel carrying the value is chosen. Example: value 200 on channel 5 makes
        // the hopper channel 5.
        for (const auto& entry : hardwareConfiguration.getChannelValues()) {
            if (entry.second == value) {
                channel = entry.first;
                break;
            }
        }
        if (!channel) {
            log(Log::Warning, "Configure Hopper: invalid value (%zu)", z(value));
            return Common::ErrorCode::IllegalValue;
        }
        // More coins than the hopper holds cannot be there: booked, they
        // would be promised to a pay-out that can never get them.
        const uint64_t capacity = hardwareConfiguration.getHoppers().at(position).capacity;
        if (count > capacity) {
            log(Log::Warning, "Configure Hopper: invalid count (requested=%zu, capacity=%zu)", z(count), z(capacity));
            return Common::ErrorCode::IllegalCount;
        }
        log(Log::Info, "Configuring hopper (value=%zu, channel=%zu, level=%zu)", z(value), z(*channel), z(count));
        hoppersConfigured[position] = true;
        hoppers[position] = count;
        hopperChannels[position] = *channel;
        markChanged(Data::hoppers);
        markChanged(Data::state);
        emitLater([this] { configurationChanged.emit(); });
        return Common::ErrorCode::Success;
    });
}

Common::ErrorCode Base::configureCarouselId(Position position, Id id)
{
    return operation([&] {
        // Ids may be set only for carousel positions in the layout; removal sets an empty Id
        // through this same path.
        if (hardwareConfiguration.getCarousels().count(position) == 0)
            return Common::ErrorCode::IllegalPosition;
        carouselIds[position] = id;
        markChanged(Data::state);
        return Common::ErrorCode::Success;
    });
}

// Returns the first problem found, position before count, and changes nothing itself.
Common::ErrorCode Base::checkCarouselCounts(const PositionMap& counts) const
{
    const auto& layout = hardwareConfiguration.getCarousels();
    for (const auto& entry : counts) {
        const auto carousel = layout.find(entry.first);
        if (carousel == layout.end()) {
            log(Log::Warning, "Configure: invalid carousel position (%zu)", z(entry.first));
            return Common::ErrorCode::IllegalPosition;
        }
        if (entry.second > carousel->second.capacity) {
            log(Log::Warning, "Configure: invalid carousel count (requested=%zu, capacity=%zu)", z(entry.second),
                z(carousel->second.capacity));
            return Common::ErrorCode::IllegalCount;
        }
    }
    return Common::ErrorCode::Success;
}

Common::ErrorCode Base::configure(const PositionMap& carouselCounts, const PositionMap& hopperCounts,
                                  const PositionMap& virtualEscrowCounts, const StorageMap& physicalEscrowCounts,
                                  const StorageMap& coinboxCounts, const StorageMap& lostCounts,
                                  uint64_t transactionId, State state, Actions newActions)
{
    // Every check precedes the first write, so a refused configure leaves all the books untouched.
    return operation([&] {
        log(Log::Info, "Configure: ...");
        log(Log::Info, "Configure: checking carousels");
        Common::ErrorCode ec = checkCarouselCounts(carouselCounts);
        if (ec != Common::ErrorCode::Success)
            return ec;

        log(Log::Info, "Configure: checking virtual escrow");
        ec = checkCarouselCounts(virtualEscrowCounts);
        if (ec != Common::ErrorCode::Success)
            return ec;

        log(Log::Info, "Configure: checking hoppers");
        const auto& hopperLayout = hardwareConfiguration.getHoppers();
        for (const auto& entry : hopperCounts) {
            const auto hopper = hopperLayout.find(entry.first);
            if (hopper == hopperLayout.end()) {
                log(Log::Warning, "Configure: invalid hopper position (%zu)", z(entry.first));
                return Common::ErrorCode::IllegalPosition;
            }
            if (entry.second > hopper->second.capacity) {
                log(Log::Warning, "Configure: invalid hopper count (requested=%zu, capacity=%zu)", z(entry.second),
                    z(hopper->second.capacity));
                return Common::ErrorCode::IllegalCount;
            }
            // A hopper without a coin value (never configured, or removed)
            // has no count to keep: a count written there would be shown
            // nowhere and paid out by nobody.
            const auto configured = hoppersConfigured.find(entry.first);
            // The hopper must be configured and priced before a count can be written there.
            if (configured == hoppersConfigured.end() || !configured->second || !hopperValue(entry.first)) {
                log(Log::Warning, "Configure: hopper %zu has no coin value", z(entry.first));
                return Common::ErrorCode::IllegalValue;
            }
        }

        log(Log::Info, "Configure: checking escrow");
        for (const auto& entry : physicalEscrowCounts) {
            if (!isChannelValue(entry.first)) {
                log(Log::Warning, "Configure: invalid escrow value (%zu)", z(entry.first));
                return Common::ErrorCode::IllegalValue;
            }
        }
        const uint64_t escrowCapacity = hardwareConfiguration.getEscrowCapacity();
        const uint64_t requested = physicalEscrowCounts.total();
        // The escrow total is bounded by its capacity across all values together.
        if (requested > escrowCapacity) {
            log(Log::Warning, "Configure: too many coins defined for escrow (max=%zu, requested=%zu)",
                z(escrowCapacity), z(requested));
            return Common::ErrorCode::IllegalCount;
        }

        log(Log::Info, "Configure: checking coinbox");
        for (const auto& entry : coinboxCounts) {
            if (!isChannelValue(entry.first)) {
                log(Log::Warning, "Configure: invalid coinbox value (%zu)", z(entry.first));
                return Common::ErrorCode::IllegalValue;
            }
        }

        log(Log::Info, "Configure: checking lost");
        for (const auto& entry : lostCounts) {
            if (!isChannelValue(entry.first)) {
                log(Log::Warning, "Configure: invalid lost value (%zu)", z(entry.first));
                return Common::ErrorCode::IllegalValue;
            }
        }

        log(Log::Warning, "Configure: overwriting register contents");
        // Only entries the caller supplies are overwritten. A layout position or value the maps
        // leave out keeps its current count.
        for (const auto& entry : hardwareConfiguration.getCarousels()) {
            const auto count = carouselCounts.find(entry.first);
            if (count != carouselCounts.end())
                carousels[entry.first] = count->second;
            const auto held = virtualEscrowCounts.find(entry.first);
            if (held != virtualEscrowCounts.end())
                virtualEscrow[entry.first] = held->second;
        }
        for (const auto& entry : hopperLayout) {
            const auto count = hopperCounts.find(entry.first);
            if (count != hopperCounts.end())
                hoppers[entry.first] = count->second;
        }
        for (const auto& entry : hardwareConfiguration.getChannelValues()) {
            const uint64_t value = entry.second;
            if (const auto count = coinboxCounts.find(value); count != coinboxCounts.end())
                coinbox[value] = count->second;
            if (const auto count = physicalEscrowCounts.find(value); count != physicalEscrowCounts.end())
                physicalEscrow[value] = count->second;
            if (const auto count = lostCounts.find(value); count != lostCounts.end())
                lost[value] = count->second;
        }
        // The transaction record is replaced wholesale, and the plan is cleared because it no
        // longer matches the new record.
        actions = std::move(newActions);
        lastTransactionId = transactionId;
        lastTransactionState = state;
        transactionPlan = nullptr;
        for (Data data : {Data::carousels, Data::hoppers, Data::coinbox, Data::physicalEscrow, Data::virtualEscrow,
                          Data::lost, Data::transaction})
            markChanged(data);
        emitLater([this] { configurationChanged.emit(); });
        log(Log::Info, "Configure: done");
        return Common::ErrorCode::Success;
    });
}

void Base::setHopperReinstallTime(int64_t seconds)
{
    // Read by hopperAttached, in seconds; a negative value means no limit.
    operation([&] { hopperReinstallTime = seconds; });
}

// ---------------------------------------------------------------------------
// Queries

Interface::HopperChannels Base::getHopperChannels() const
{
    // Without the mutex the published snapshot answers, while code inside an operation sees the
    // live map. The same split is used for isTampered, isCoinboxFull, getCarouselId and the JSON
    // views.
    if (!mutex.heldHere())
        return std::atomic_load(&shown)->books.hopperChannels;
    return hopperChannels;
}

uint64_t Base::getLastTransactionId() const
{
    return query([&] { return lastTransactionId; });
}

Interface::State Base::getLastTransactionState() const
{
    return query([&] { return lastTransactionState; });
}

bool Base::hasActiveTransaction() const
{
    // An Active state still counts as idle once it is stopped or finished.
    return query([&] {
        return lastTransactionState.isActive() && !lastTransactionState.isStopped()
            && !lastTransactionState.isFinished();
    });
}

uint64_t Base::getCarouselCount(Position position) const
{
    return query([&] {
        const auto it = carousels.find(position);
        return it == carousels.end() ? uint64_t {0} : it->second;
    });
}

Interface::Id Base::getCarouselId(Position position) const
{
    // Kept while it is read: an operation ending meanwhile replaces it.
    const std::shared_ptr<const Shown> copy = mutex.heldHere() ? nullptr : std::atomic_load(&shown);
    const std::map<Position, Id>& ids = copy ? copy->books.carouselIds : carouselIds;
    const auto it = ids.find(position);
    return it == ids.end() ? Id {} : it->second;
}

uint64_t Base::getHopperCount(Position position) const
{
    return query([&] {
        const auto it = hoppers.find(position);
        return it == hoppers.end() ? uint64_t {0} : it->second;
    });
}

StorageMap Base::getPhysicalEscrow() const
{
    return query([&] { return physicalEscrow; });
}

// Adds the virtual escrow, valued by its carousel, to the physical escrow. Example: physical {100:
// 2} plus 3 virtual coins on a carousel of value 100 gives {100: 5}. Positions with no value are
// skipped.
StorageMap Base::getTotalEscrow() const
{
    return query([&] {
        StorageMap total = physicalEscrow;
        for (const auto& entry : virtualEscrow) {
            const auto value = carouselValue(entry.first);
            if (value)
                add(total[*value], entry.second, "getTotalEscrow");
        }
        return total;
    });
}

bool Base::isConfiguredHopper(Position position) const
{
    return query([&] {
        const auto it = hoppersConfigured.find(position);
        return it != hoppersConfigured.end() && it->second;
    });
}

PositionMap Base::getVirtualEscrow() const
{
    return query([&] { return virtualEscrow; });
}

PositionMap Base::getCarousels() const
{
    return query([&] { return carousels; });
}

bool Base::isTampered() const
{
    if (!mutex.heldHere())
        return shownTampered.load();
    return tampered;
}

bool Base::isCoinboxFull() const
{
    if (!mutex.heldHere())
        return shownCoinboxFull.load();
    return judgeCoinboxFull();
}

bool Base::judgeCoinboxFull() const
{
    // During an open transaction the previous judgement is kept, so the flag does not flip
    // mid-transaction.
    if (hasActiveTransaction())
        return previous;
    const uint64_t total = coinbox.total();
    const uint64_t capacity = hardwareConfiguration.getCoinbox().capacity;
    const uint64_t escrow = hardwareConfiguration.getEscrowCapacity();
    // total + escrow > capacity, without letting anything wrap.
    previous = escrow > capacity || total > capacity - escrow;
    return previous;
}

std::size_t Base::getActionCount() const
{
    return query([&] { return actions.size(); });
}

bool Base::hasActions() const
{
    return query([&] { return !actions.empty(); });
}

bool Base::isLastActionInput() const
{
    // False for an empty record.
    return query([&] { return !actions.empty() && actions.back().type == Action::Type::Input; });
}

bool Base::isLastActionDone() const
{
    // False for an empty record.
    return query([&] { return !actions.empty() && actions.back().state.isFinished(); });
}

Interface::Actions Base::getActions() const
{
    return query([&] { return actions; });
}

int64_t Base::getHopperReinstallTime() const
{
    return query([&] { return hopperReinstallTime; });
}

uint64_t Base::getCoinboxTotal() const
{
    return query([&] { return coinbox.total(); });
}

bool Base::carouselsHaveSpace() const
{
    return query([&] {
        const auto& layout = hardwareConfiguration.getCarousels();
        // Any layout carousel at or above its capacity means no space. Positions the layout lacks
        // are ignored.
        for (const auto& entry : carousels) {
            const auto carousel = layout.find(entry.first);
            if (carousel != layout.end() && entry.second >= carousel->second.capacity)
                return false;
        }
        return true;
    });
}

bool Base::lastInputHadOverflow() const
{
    return query([&] { return lastInputOverflow; });
}

std::optional<Base::HopperCache> Base::getHopperCache(Position position) const
{
    return query([&]() -> std::optional<HopperCache> {
        const auto it = hopperCache.find(position);
        if (it == hopperCache.end())
            return std::nullopt;
        return it->second;
    });
}

// ---------------------------------------------------------------------------
// JSON views

nlohmann::json Base::toJson() const
{
    if (!mutex.heldHere())
        return booksView(std::atomic_load(&shown)->books);
    return booksView(*this);
}

// Builds the books view from either the live register or a snapshot's books. Every layout carousel
// and every channel value appears, with 0 where the map has no entry, and an unconfigured hopper
// shows null instead of a count.
template <typename From>
nlohmann::json Base::booksView(const From& from) const
{
    const auto countAt = [](const PositionMap& map, Position position) {
        const auto it = map.find(position);
        return it == map.end() ? uint64_t {0} : it->second;
    };
    const auto name = [](uint64_t number) { return std::to_string(number); };

    nlohmann::json carousel = nlohmann::json::object();
    nlohmann::json held = nlohmann::json::object();
    for (const auto& entry : hardwareConfiguration.getCarousels()) {
        carousel[name(entry.first)] = countAt(from.carousels, entry.first);
        held[name(entry.first)] = countAt(from.virtualEscrow, entry.first);
    }

    nlohmann::json physical = nlohmann::json::object();
    nlohmann::json total = nlohmann::json::object();
    for (const auto& entry : hardwareConfiguration.getChannelValues()) {
        const uint64_t value = entry.second;
        const auto stored = from.physicalEscrow.find(value);
        uint64_t sum = stored == from.physicalEscrow.end() ? 0 : stored->second;
        physical[name(static_cast<uint32_t>(value))] = sum;
        // A virtual coin adds to the total under the value of its carousel's channel, never to the
        // physical figure.
        for (const auto& carouselEntry : hardwareConfiguration.getCarousels())
            if (carouselValue(carouselEntry.first) == value)
                add(sum, countAt(from.virtualEscrow, carouselEntry.first), "toJson");
        total[name(static_cast<uint32_t>(value))] = sum;
    }

    nlohmann::json hopper = nlohmann::json::object();
    for (const auto& entry : hardwareConfiguration.getHoppers()) {
        const auto configured = from.hoppersConfigured.find(entry.first);
        if (configured != from.hoppersConfigured.end() && configured->second)
            hopper[name(entry.first)] = countAt(from.hoppers, entry.first);
        else
            hopper[name(entry.first)] = nullptr;
    }

    nlohmann::json view = nlohmann::json::object();
    view["carousel"] = carousel;
    view["coinbox"] = from.coinbox.toJson();
    view["escrow"] = {{"physical", physical}, {"total", total}, {"virtual", held}};
    view["hopper"] = hopper;
    view["lost"] = from.lost.toJson();
    return view;
}

nlohmann::json Base::transactionToJson() const
{
    if (!mutex.heldHere()) {
        const std::shared_ptr<const Shown> copy = std::atomic_load(&shown);
        return transactionView(copy->books, copy->tampered);
    }
    return transactionView(*this, tampered);
}

template <typename From>
nlohmann::json Base::transactionView(const From& from, bool flag)
{
    // The list starts as null, so a transaction without actions shows null; the first push_back
    // turns it into an array.
    nlohmann::json list = nullptr;
    for (const auto& action : from.actions)
        list.push_back(action.toJson());
    nlohmann::json view = nlohmann::json::object();
    view["actions"] = list;
    view["id"] = from.lastTransactionId;
    view["state"] = from.lastTransactionState.toJson();
    view["tampered"] = flag;
    return view;
}

// ---------------------------------------------------------------------------
// Store access

PositionMap Base::getCarouselCount() const
{
    return query([&] { return carousels; });
}

PositionMap Base::getHopperCount() const
{
    return query([&] { return hoppers; });
}

StorageMap Base::getLost() const
{
    return query([&] { return lost; });
}

StorageMap Base::getCoinbox() const
{
    return query([&] { return coinbox; });
}

const CoinBoard::HardwareConfiguration& Base::getHardwareConfiguration() const
{
    // Never changes after construction, so it needs no lock.
    return hardwareConfiguration;
}

std::map<Interface::Position, bool> Base::getHoppersConfigured() const
{
    return query([&] { return hoppersConfigured; });
}

// The setters below load stored values under the lock and publish them without marking a change,
// so loading does not write back what the store just gave.
void Base::setLastTransactionId(uint64_t id)
{
    std::lock_guard<FrameMutex> lock(mutex);
    lastTransactionId = id;
    showLoaded(Data::transaction);
}

void Base::setTransactionPlan(const nlohmann::json& plan)
{
    std::lock_guard<FrameMutex> lock(mutex);
    transactionPlan = plan;
    showLoaded(Data::transaction);
}

void Base::setIntent(const nlohmann::json& written)
{
    std::lock_guard<FrameMutex> lock(mutex);
    // The intent is not part of the books, so nothing is republished.
    intent = written;
}

// Loading can only raise the flag, never clear it, and this path emits no tamperChanged.
void Base::setTamperedStored()
{
    std::lock_guard<FrameMutex> lock(mutex);
    tampered = true;
    showLoaded(Data::transaction);
}

void Base::setCarouselCount(const PositionMap& counts)
{
    std::lock_guard<FrameMutex> lock(mutex);
    carousels = counts;
    // emplace fills positions the store left out with zero and keeps loaded counts. Every position
    // below CarouselPositions gets an entry, including positions the layout does not use.
    for (Position position = 0; position < CoinBoard::HardwareConfiguration::CarouselPositions; ++position)
        carousels.emplace(position, 0);
    showLoaded(Data::carousels);
}

void Base::setHopperCount(const PositionMap& counts)
{
    std::lock_guard<FrameMutex> lock(mutex);
    hoppers = counts;
    showLoaded(Data::hoppers);
}

void Base::setVirtualEscrowCount(const PositionMap& counts)
{
    std::lock_guard<FrameMutex> lock(mutex);
    virtualEscrow = counts;
    showLoaded(Data::virtualEscrow);
}

void Base::setCoinboxCount(const StorageMap& counts)
{
    std::lock_guard<FrameMutex> lock(mutex);
    coinbox = counts;
    showLoaded(Data::coinbox);
}

void Base::setPhysicalEscrowCount(const StorageMap& counts)
{
    std::lock_guard<FrameMutex> lock(mutex);
    physicalEscrow = counts;
    showLoaded(Data::physicalEscrow);
}

void Base::setLostCount(const StorageMap& counts)
{
    std::lock_guard<FrameMutex> lock(mutex);
    lost = counts;
    showLoaded(Data::lost);
}

void Base::setHopperConfigured(Position position, bool configured)
{
    std::lock_guard<FrameMutex> lock(mutex);
    hoppersConfigured[position] = configured;
    showLoaded(Data::state);
}

void Base::setHopperChannel(Position position, uint8_t channel)
{
    std::lock_guard<FrameMutex> lock(mutex);
    hopperChannels[position] = channel;
    showLoaded(Data::state);
}

void Base::setCarouselId(Position position, Id id)
{
    std::lock_guard<FrameMutex> lock(mutex);
    carouselIds[position] = id;
    showLoaded(Data::state);
}

} // namespace Register
