// Loading a whole register content from outside: the checks before it, the
// register's replacement, and the board side brought in line afterwards
// (chains restarted, faulty or tampered peripherals reset).

#include "engine/Engine.h"

#include <optional>

namespace {

using CoinBoard::Peripheral::Type;

constexpr uint8_t StatusError = 0x80;

// A transaction the load forgets is closed as one whose end the board's
// records could not give: stopped, finished, with the error bit.
const CoinBoard::Transaction::State ForgottenState(CoinBoard::Transaction::State::Stop
                                                   | CoinBoard::Transaction::State::Finished
                                                   | CoinBoard::Transaction::State::Error);

} // namespace

Common::ErrorCode Engine::configureRegister(PositionMap carousels, PositionMap hoppers, PositionMap virtualEscrow,
                                            StorageMap escrow, StorageMap coinbox, StorageMap lost)
{
    // A flow that runs (a sale taking coins among them) refuses the load at
    // once; a sale whose input is paused does not: the load ends it.
    Operations::Ticket load;
    if (admit(Operations::Kind::RegisterLoad, load) != Common::Success) {
        return Common::TransactionInProgress;
    }
    // The whole configuration holds the flow lock: no flow may start a
    // transaction between the checks and the chain reset, nor book into
    // the register while it is replaced. With no flow running, one that
    // holds the lock is letting go of it, or the board's initialisation or
    // the status pass's take-over of a transaction left open holds it: each
    // is waited for, within the bound.
    std::unique_lock<std::mutex> flow = takeFlowMutexBounded();
    if (!flow.owns_lock()) {
        log(Log::Warning, "configureRegister refused: the board's initialization or a take-over keeps the flow lock");
        return Common::TransactionInProgress;
    }
    // An intent left on disk would name another sender's next transaction at
    // the next start, books loaded or not, and no start goes out until it is
    // withdrawn: answered success, the load would look like the way out.
    // Logged as the refused starts log it: as it begins, not per request.
    if (!boardTakeOver.intentWithdrawn()) {
        return Common::FileErrorGeneral;
    }
    // A paused sale ends as a failed input ends: the customer gets the
    // escrow's coins back, the carousels keep theirs. Whatever else is still
    // open is stopped safely (a transaction nobody drives, one the board no
    // longer knows).
    if (coinRegister.hasActiveTransaction()) {
        endPausedSale(coinRegister.getLastTransactionId(), "the register's load");
    }
    transactionPackagedStopSafe();
    // The load is the way out of whatever could not be closed: it resets the
    // board's transactions and both chains, so the register's transaction is
    // forgotten with them, closed as one the board's records could not close.
    std::optional<uint64_t> forgotten;
    if (coinRegister.hasActiveTransaction()) {
        forgotten = coinRegister.getLastTransactionId();
        // Only a board that answers takes the reset the forgetting relies on.
        if (!driver.isActive()) {
            log(Log::Warning, "configureRegister refused: transaction %zu is open and the board does not answer",
                static_cast<size_t>(*forgotten));
            return Common::TransmissionTimeout;
        }
        log(Log::Warning, "configureRegister: transaction %zu could not be closed; the load forgets it",
            static_cast<size_t>(*forgotten));
    }

    if (hardwareConfiguration.getCoinbox().requireId && !isPeripheralAttached(Type::coinbox, 0)) {
        log(Log::Warning, "Coinbox not attached");
        return Common::DeviceDetached;
    }
    const auto& hopperLayout = hardwareConfiguration.getHoppers();
    for (const auto& entry : hoppers) {
        const auto hopper = hopperLayout.find(entry.first);
        // A position the layout lacks is the register's to refuse.
        if (hopper != hopperLayout.end() && hopper->second.requireId
            && !isPeripheralAttached(Type::hopper, entry.first)) {
            log(Log::Warning, "Hopper %zu not attached", static_cast<size_t>(entry.first));
            return Common::DeviceDetached;
        }
    }

    struct BoardRecord {
        uint64_t id = 0;
        TransactionState state;
        std::vector<Action> actions;
    };
    const BoardRecord board = cache.read([](const Cache::Data& data) {
        BoardRecord record;
        record.id = data.boardTransactionId.value;
        record.state = data.transactionStatus.state;
        for (const auto& entry : data.actionStatuses) {
            record.actions.push_back(entry.second.action);
        }
        return record;
    });
    BoardRecord last = board;
    if (forgotten) {
        last = BoardRecord {*forgotten, ForgottenState, coinRegister.getActions()};
    } else if (board.id == 0 || board.id == coinRegister.getLastTransactionId()) {
        // The register's own record of its last transaction (the board names
        // it, or none once it finished it) is the board's with what the host
        // attached to each action: a load cut short before the chains
        // restart leaves a transaction the next start can still chain on the
        // local head, not one it can no longer tell.
        last = BoardRecord {coinRegister.getLastTransactionId(), coinRegister.getLastTransactionState(),
                            coinRegister.getActions()};
    }
    const Common::ErrorCode configured = coinRegister.configure(carousels, hoppers, virtualEscrow, escrow, coinbox,
                                                                lost, last.id, last.state, last.actions);
    if (configured != Common::Success) {
        return configured;
    }
    if (forgotten) {
        operations.transactionClosed(*forgotten);
    }
    // The books are the request's from here on: the board's records stand
    // in for nothing of the transaction they name.
    boardTakeOver.recovery().heldInMemory(last.id);
    boardTakeOver.recovery().booksLoaded();

    Common::ErrorCode result = resetTransactionChains();
    const auto note = [&result](Common::ErrorCode ec) {
        if (ec != Common::Success) {
            result = ec;
        }
    };
    for (const auto& entry : hardwareConfiguration.getCarousels()) {
        note(peripheralResetCheck(Type::carousel, entry.first));
    }
    for (const auto& entry : hopperLayout) {
        note(peripheralResetCheck(Type::hopper, entry.first));
    }
    for (const Type type : {Type::escrow, Type::coinbox, Type::antipin, Type::validator}) {
        note(peripheralResetCheck(type, 0));
    }
    return result;
}

bool Engine::isPeripheralAttached(Type type, Position position) const
{
    return cache.read([&](const Cache::Data& data) {
        const auto t = data.peripherals.find(type);
        if (t == data.peripherals.end()) {
            return false;
        }
        const auto p = t->second.find(position);
        return p != t->second.end() && p->second.attached;
    });
}

Common::ErrorCode Engine::peripheralResetCheck(Type type, Position position)
{
    struct Need {
        bool tamper = false;
        bool error = false;
    };
    const Need need = cache.read([&](const Cache::Data& data) {
        Need n;
        const auto t = data.peripherals.find(type);
        if (t == data.peripherals.end()) {
            return n;
        }
        const auto p = t->second.find(position);
        if (p == t->second.end() || p->second.statusEc != Common::Success) {
            return n;
        }
        n.tamper = p->second.tamperEc == Common::Success && p->second.tamper;
        n.error = (p->second.status & StatusError) != 0;
        return n;
    });
    log(Log::Info, " - Checking if %s[%d] requires reset", CoinBoard::Peripheral::typeToStr(type).c_str(),
        static_cast<int>(position));
    if (!need.tamper && !need.error) {
        return Common::Success;
    }
    return managementPeripheralReset(type, position);
}

// Ends the paused sale of transaction id that its client will not end
// any more, as the input's recovery ends a sale: the escrow's coins go
// back to the customer, the carousels keep theirs, the transaction is
// closed and the end announced. False when no sale of that id is paused.
// The caller holds the flow lock.
bool Engine::endPausedSale(uint64_t id, const char* by)
{
    Operations::Ticket sale = operations.take(Operations::Kind::PausedSale, id);
    if (!sale) {
        return false;
    }
    log(Log::Warning, "Transaction %zu: the paused sale is ended by %s", static_cast<size_t>(id), by);
    sale.announce([&] { transactionLogicInputStartFailure(id, Common::ActionAborted); });
    return true;
}
