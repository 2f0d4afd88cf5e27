#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Signal.h"
#include "coinboard/Peripheral.h"
#include "coinboard/Transaction.h"
#include "common/ErrorCode.h"
#include "common/PositionMap.h"
#include "common/StorageMap.h"
#include "common/TamperedReason.h"

namespace Register {

// The machine's book of coins: counts per carousel and hopper position, per
// coin value in the physical escrow, the coin box and the lost store, the
// coins of the running sale held back per carousel (virtual escrow), hopper
// channels, carousel identifiers, the tamper flag and the last board
// transaction with its actions.
//
// Every operation of one register is serialised; the queries that hand out
// maps and lists return copies, never references into the register.
// isTampered, isCoinboxFull, getHopperChannels, getCarouselId, toJson and
// transactionToJson never wait for an operation in progress on another
// thread (its files may take long to flush): they answer the register as of
// its last completed operation. The four signals are emitted on the calling
// thread after the operation has let go of the register, so a slot may call
// the register or wait for a thread that does.
//
// The order of the operations below is the order of the virtual table and
// must be kept.
class Interface
{
public:
    using Position = CoinBoard::Peripheral::Position;
    using Type = CoinBoard::Peripheral::Type;
    using Id = CoinBoard::Peripheral::Id;
    using Action = CoinBoard::Transaction::Action;
    using Actions = std::vector<Action>;
    using State = CoinBoard::Transaction::State;
    using HopperChannels = std::map<Position, uint8_t>;

    Interface() = default;
    Interface(const Interface&) = delete;
    Interface& operator=(const Interface&) = delete;
    virtual ~Interface();

    // Tamper flag; raising or clearing it changes nothing when it is already so.
    virtual void clearTampered() = 0;
    virtual void setTampered(uint64_t codeLocation, Common::TamperedReason reason) = 0;
    virtual void setTamperedPeripheral(Common::TamperedReason reason, Type type, Position position,
                                       uint8_t status, const std::string& message) = 0;

    // Actions of the last transaction, numbered from 1 in push order.
    virtual void actionPush(const Action& action) = 0;
    virtual bool actionPop() = 0;
    virtual bool actionUpdate(uint8_t index, const Action& action) = 0;

    // Coin movements; they never fail and never throw.
    virtual void userToVirtualEscrow(Position position) = 0;
    virtual void virtualEscrowToCarousel() = 0;
    virtual void virtualEscrowToEscrow(Position position, uint64_t count) = 0;
    virtual void carouselToEscrow(Position position, uint64_t count) = 0;
    virtual void escrowToCoinbox() = 0;
    virtual void escrowToUser() = 0;
    virtual void escrowLost() = 0;
    virtual void hopperToEscrow(Position position, uint64_t count) = 0;
    virtual void userToEscrow(uint8_t channel) = 0;
    virtual void userToCarousel(Position position) = 0;
    virtual void carouselToLost(const PositionMap& counts) = 0;
    virtual void hopperToLost(const PositionMap& counts) = 0;

    // Peripheral changes.
    virtual void deviceRemove(Id id, Type type, Position position) = 0;
    virtual void deviceAttach(Id id, Type type, Position position) = 0;
    virtual void carouselAttached(Position position) = 0;
    virtual void carouselRemoved(Position position) = 0;
    virtual void coinboxAttached() = 0;
    virtual void coinboxRemoved() = 0;
    virtual void hopperAttached(Id id, Position position) = 0;
    virtual void hopperRemoved(Id id, Position position) = 0;

    // Configuration; a failure changes nothing.
    virtual Common::ErrorCode configureHopper(Position position, uint64_t value, uint64_t count) = 0;
    virtual Common::ErrorCode configureCarouselId(Position position, Id id) = 0;
    virtual Common::ErrorCode configure(const PositionMap& carousels, const PositionMap& hoppers,
                                        const PositionMap& virtualEscrow, const StorageMap& physicalEscrow,
                                        const StorageMap& coinbox, const StorageMap& lost,
                                        uint64_t transactionId, State state, Actions actions) = 0;
    // Whole seconds within which a removed hopper may come back with its
    // count; negative: without limit.
    virtual void setHopperReinstallTime(int64_t seconds) = 0;

    // Transaction record.
    virtual void transactionStart(uint64_t transactionId) = 0;
    virtual void transactionStateSet(State state) = 0;

    // Queries.
    virtual HopperChannels getHopperChannels() const = 0;
    virtual uint64_t getLastTransactionId() const = 0;
    virtual State getLastTransactionState() const = 0;
    virtual bool hasActiveTransaction() const = 0;
    virtual uint64_t getCarouselCount(Position position) const = 0;
    virtual Id getCarouselId(Position position) const = 0;
    virtual uint64_t getHopperCount(Position position) const = 0;
    virtual StorageMap getPhysicalEscrow() const = 0;
    virtual StorageMap getTotalEscrow() const = 0;
    virtual bool isConfiguredHopper(Position position) const = 0;
    virtual PositionMap getVirtualEscrow() const = 0;
    virtual PositionMap getCarousels() const = 0;
    virtual bool isTampered() const = 0;
    virtual bool isCoinboxFull() const = 0;
    virtual std::size_t getActionCount() const = 0;
    virtual bool hasActions() const = 0;
    virtual bool isLastActionInput() const = 0;
    virtual bool isLastActionDone() const = 0;
    virtual Actions getActions() const = 0;
    virtual nlohmann::json transactionToJson() const = 0;
    virtual int64_t getHopperReinstallTime() const = 0;
    virtual uint64_t getCoinboxTotal() const = 0;
    virtual bool carouselsHaveSpace() const = 0;
    virtual bool lastInputHadOverflow() const = 0;
    virtual nlohmann::json toJson() const = 0;

    // Overflow check after a coin was booked into a carousel: true when it
    // diverted the coin to the coin box.
    virtual bool carouselHadOverflow(Position position) = 0;

    // Runs body as one operation: whatever it changes through the operations
    // above is stored at once, and nothing else runs on the register
    // meanwhile. A board action's record and the coins it moved are booked
    // this way, so that no crash leaves the one without the other. The
    // default only runs body.
    virtual void atomically(const std::function<void()>& body);

    // Writes again what the store could not write when it was changed (a
    // full or failing disk); true when the store holds the books. Called at
    // every status pass and at the stop. The default keeps nothing outside
    // memory and answers true.
    virtual bool retryWrites();
    // Whether the store can write now, asked before a new board transaction
    // opens: a transaction whose record the disk refuses from its start
    // would leave the board alone to tell what it moved. The default keeps
    // nothing outside memory and answers true.
    virtual bool takesWrites();
    // Writes what this side means to do with the board transaction about to
    // open (JSON; null when no start is about to go out), in place of the
    // last one, before its start goes out: a start after a power cut finds
    // it where the transaction's own record never reached the disk. It is
    // the write takesWrites makes, so it costs the start nothing more; false
    // when the disk refused it (the memory then holds null). The default
    // keeps it in memory only.
    virtual bool writeIntent(const nlohmann::json& intent);
    // The last intent written, or the one the store found at its start;
    // null for none.
    virtual nlohmann::json getIntent() const;
    // Whether the store found something other than a file at the intent's
    // name at its start (a folder): what stood there was not read, and it
    // stands until a write of the intent takes the name back. The default
    // keeps no name.
    virtual bool intentNameBlocked() const;

    // Opens the record of a board transaction as transactionStart does, with
    // the plan of the flow that opened it: what the board's records of its
    // drops cannot tell (JSON, null for none). The plan is stored with the
    // opening record, so that a start after a power cut finds it beside the
    // transaction. The default stores no plan.
    virtual void transactionStartWithPlan(uint64_t transactionId, const nlohmann::json& plan);
    // The plan of the last transaction, as it was opened or loaded; null
    // when it has none.
    virtual nlohmann::json getTransactionPlan() const;

    Signal<> configurationChanged;
    Signal<> tamperChanged;
    Signal<Id, Type, Position> deviceRemoved;
    // restored: a hopper came back from the hopper cache with its count.
    Signal<Id, Type, Position, bool> deviceAttached;
};

} // namespace Register
