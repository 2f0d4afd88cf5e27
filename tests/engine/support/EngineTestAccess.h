#pragma once

// The tests' way to the engine's internals (the engine names this class its
// friend): the link's answer wait, the flow lock, the cache, a poller pass
// and a counted worker thread.

#include <functional>
#include <mutex>
#include <string>

#include "engine/Engine.h"

class EngineTestAccess {
public:
    static CoinBoard::Driver& driver(Engine& engine) { return engine.driver; }
    static std::mutex& flowMutex(Engine& engine) { return engine.flowMutex; }
    // Held by a flow's coin input from its look at a stop asked for until
    // its command is out, and by whoever cancels that input.
    static std::mutex& pauseMutex(Engine& engine) { return engine.pauseMutex; }
    static std::recursive_mutex& pollerMutex(Engine& engine) { return engine.pollerMutex; }
    static Cache& cache(Engine& engine) { return engine.cache; }
    static void statusFunction(Engine& engine, bool incremental) { engine.statusFunction(incremental); }
    static bool spawnWorker(Engine& engine, std::function<void()> body) { return engine.spawnWorker(std::move(body)); }
    // No worker thread (a flow, an action's waiter, an indication) runs.
    static bool workersIdle(Engine& engine)
    {
        std::lock_guard<std::mutex> lock(engine.workersMutex);
        return engine.liveWorkers == 0;
    }
    static CoinBoard::Parser& parser(Engine& engine) { return engine.parser; }
    static Blockchain& blockchain(Engine& engine) { return engine.blockchain; }
    // A flow of the kind running in transaction id, as its start leaves it
    // to its worker; it runs while the ticket lives.
    static Operations::Ticket runFlow(Engine& engine, Operations::Kind kind, uint64_t id)
    {
        Operations::Ticket flow = engine.operations.enter(kind);
        flow.setTransaction(id);
        return flow;
    }
    // The running flow of the kind is asked to stop (a sale's pause, a
    // feed's stop), by its client or by the engine itself.
    static Operations::StopAsk askStop(Engine& engine, Operations::Kind kind, bool automatic = false)
    {
        return engine.operations.askStop(kind, automatic);
    }
    static Operations& operations(Engine& engine) { return engine.operations; }
    // Runs on every flow's worker before it takes the flow lock (empty: none).
    static void setBeforeWorkerFlowLock(Engine& engine, std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(engine.workerHookMutex);
        engine.beforeWorkerFlowLock = std::move(hook);
    }
    // The engine's stop has begun: no transaction opens from here on.
    static bool stopping(Engine& engine) { return engine.stopping; }
    // A sale of transaction id whose input has paused, as the input flow
    // leaves it for its accept or cancel.
    static void parkSale(Engine& engine, uint64_t id)
    {
        Operations::Ticket sale = engine.operations.enter(Operations::Kind::Sale);
        sale.setTransaction(id);
        engine.operations.park(std::move(sale), Operations::Kind::PausedSale);
    }
    // Whether a sale is paused (waits for its accept or cancel).
    static bool salePaused(Engine& engine) { return engine.pausedSale() != 0; }
    static Signal<Common::ErrorCode, uint8_t, const Engine::Action&>& actionFinished(Engine& engine)
    {
        return engine.actionFinished;
    }
    static Signal<Common::ErrorCode, uint64_t, uint32_t, Engine::TransactionState>& transactionFinished(Engine& engine)
    {
        return engine.transactionFinished;
    }

    // ---- Board transactions ---------------------------------------------------
    static Common::ErrorCode transactionPackagedStart(Engine& engine) { return engine.transactionPackagedStart("Test"); }
    // What every status pass does first: what the disk refused written
    // again, and HEAD stored once the books are on disk.
    static bool booksOnDisk(Engine& engine) { return engine.booksOnDisk(); }
    // Whether a stop or a request could take the stop lock and the record
    // lock now (each taken and let go at once).
    static bool takeOverLocksFree(Engine& engine)
    {
        std::unique_lock<std::mutex> stop(engine.stopMutex, std::try_to_lock);
        std::unique_lock<std::mutex> records(engine.recordMutex, std::try_to_lock);
        return stop.owns_lock() && records.owns_lock();
    }
    static Common::ErrorCode transactionPackagedInput(Engine& engine, uint64_t id, bool toCarousel)
    {
        return engine.transactionPackagedInput(id, toCarousel);
    }
    static Common::ErrorCode transactionPackagedCarousel(Engine& engine, uint64_t id, Engine::Position position,
                                                         bool expecting)
    {
        return engine.transactionPackagedCarousel(id, position, expecting);
    }
    static Common::ErrorCode transactionPackagedHopper(Engine& engine, uint64_t id, Engine::Position position,
                                                       bool expecting)
    {
        return engine.transactionPackagedHopper(id, position, expecting);
    }
    static Common::ErrorCode transactionPackagedEscrow(Engine& engine, uint64_t id,
                                                       CoinBoard::EscrowDirection direction)
    {
        return engine.transactionPackagedEscrow(id, direction);
    }
    static Common::ErrorCode transactionPackagedCancel(Engine& engine, uint64_t id, uint8_t index)
    {
        return engine.transactionPackagedCancel(id, index);
    }
    static void onIndicationActionFinished(Engine& engine, uint64_t id, uint8_t index, const Engine::Action& action)
    {
        engine.onIndicationActionFinished(id, index, action);
    }
    static void onIndicationTransactionFinished(Engine& engine, uint64_t id, uint32_t timestamp,
                                                Engine::TransactionState state, uint8_t count)
    {
        engine.onIndicationTransactionFinished(id, timestamp, state, count);
    }
    static Common::ErrorCode transactionPackagedStop(Engine& engine, uint64_t id, bool ignoreStateError)
    {
        return engine.transactionPackagedStop(id, ignoreStateError);
    }
    static Common::ErrorCode transactionPackagedStopSafe(Engine& engine)
    {
        return engine.transactionPackagedStopSafe();
    }
    static void cacheManagementTransactionStatus(Engine& engine) { engine.cacheManagementTransactionStatus(); }
    static Common::ErrorCode transactionCheckHash(Engine& engine) { return engine.transactionCheckHash(); }
    static Common::ErrorCode transactionCheckNotFinished(Engine& engine)
    {
        return engine.transactionCheckNotFinished();
    }

    // Where start makes "files", "firmwares" and "firmwares/accepted".
    static void setExecutableDirectory(Engine& engine, const std::string& directory)
    {
        engine.firmwareFolders.setBase(directory);
    }
    static Common::ErrorCode checkRtc(Engine& engine) { return engine.checkRtc(); }
    static Common::ErrorCode initialize(Engine& engine, bool emergency) { return engine.initialize(emergency); }
    static uint8_t progress(Engine& engine)
    {
        std::lock_guard<std::recursive_mutex> lock(engine.pollerMutex);
        return engine.progress;
    }
};
