// The engine as its take-over and recovery reach it: the board's records
// through its link and cache, the books through its register and flows, and
// the stop's word. Engine's own sources alone include it.

#pragma once

#include <chrono>
#include <mutex>

#include "engine/Engine.h"
#include "engine/EngineShared.h"

// Forwards every call from take-over and recovery to the engine it wraps, so the engine must
// outlive it. Each method reads engine state or calls engine members directly, and takes no lock
// of its own except where it returns one.
class Engine::RecoveryLink : public Recovery::BoardRecords, public Recovery::Bookings, public ::TakeOver::Host
{
public:
    explicit RecoveryLink(Engine& engine)
        : engine(engine)
    {
    }

    ::TakeOver::Link link()
    {
        // The same object fills all three roles the link carries: board records, bookings and
        // host.
        return ::TakeOver::Link {*this, *this, *this};
    }

    // ---- The board's records ------------------------------------------------------
    RecordJudge::TransactionRecord readTransaction(uint64_t id, Recovery::Deadline deadline) override
    {
        return record(engine.readTransactionRecord(id, deadline));
    }

    Common::ErrorCode readAction(uint64_t id, uint8_t index, Action& read, Recovery::Deadline deadline) override
    {
        return engine.readActionRecord(id, index, read, deadline);
    }

    RecordJudge::ChainRecord readChain(Recovery::Deadline deadline) override
    {
        // The answer comes from the cache, not from the read, so the read's own error code never
        // reaches the caller. What is returned is whatever the cache holds once readBoardChain is
        // done.
        engine.readBoardChain(deadline);
        return cachedChain();
    }

    CoinBoard::HardwareId deviceId() const override
    {
        // cacheDeviceId stores a value only on a successful read, so this is the last id read
        // well, or the cache's initial value. The cached error code is not checked.
        return engine.cache.read([](const Cache::Data& data) { return data.deviceId.value; });
    }

    void recordsInDoubt() override
    {
        engine.boardCameBack(BoardReturn::Seen::RecordsInDoubt);
    }

    // ---- The books ----------------------------------------------------------------
    void raiseTamper(TamperCause cause) override
    {
        engine.raiseTamper(cause);
    }

    Blockchain::Digest finishDigest(uint64_t id, uint32_t timestamp, TransactionState state) const override
    {
        return engine.boardTakeOver.chainDigest(*this, BoardFinish {id, timestamp, state});
    }

    void bookAction(uint64_t id, uint8_t index, const Action& record, const std::string& prefix,
                    bool inputToCarousel) override
    {
        engine.bookAction(id, index, record, prefix, inputToCarousel);
    }

    // ---- The engine's side ----------------------------------------------------------
    RecordJudge::Situation situation(RecordJudge::Question question, uint64_t id, size_t index) const override
    {
        return engine.recordSituation(question, id, index);
    }

    Recovery::Deadline recordDeadline() const override
    {
        return engine.stopClock.recordDeadline();
    }

    Recovery::Deadline answerDeadline() const override
    {
        // Worked out at each call, so every answer gets the driver's full wait from that moment.
        return std::chrono::steady_clock::now() + engine.driver.answerWait();
    }

    bool takeStopLock(std::unique_lock<std::mutex>& lock) override
    {
        return engine.takeStopLock(lock);
    }

    Common::ErrorCode stopHoldingLock(uint64_t id, bool ignoreStateError) override
    {
        return engine.stopHoldingLock(id, ignoreStateError);
    }

    bool ignoresStateError(uint64_t id, bool asked) const override
    {
        return engine.ignoresStateError(id, asked);
    }

    std::unique_lock<std::mutex> lockRecords() override
    {
        // Blocks until the record mutex is free.
        return std::unique_lock<std::mutex>(engine.recordMutex);
    }

    std::unique_lock<std::mutex> tryFlowLock() override
    {
        // Does not block: the caller must check owns_lock(). The engine's reinitialize uses the
        // flow lock the same way and defers the set-up when it is held.
        return std::unique_lock<std::mutex>(engine.flowMutex, std::try_to_lock);
    }

    bool boardReachable() const override
    {
        return engine.driver.isActive() && !engine.stopping;
    }

    uint64_t pausedSale() const override
    {
        return engine.pausedSale();
    }

    bool isDriven(uint64_t id) const override
    {
        return engine.isDriven(id);
    }

    bool isFeedTransaction(uint64_t id) const override
    {
        return engine.isFeedTransaction(id);
    }

    void transactionClosed(uint64_t id) override
    {
        engine.operations.transactionClosed(id);
    }

    BoardReturn& boardReturn() override
    {
        return engine.boardReturn;
    }

    bool othersLookApplies() const override
    {
        // True only when the board is set up and no set-up is running, deferred or due. The engine
        // must not be stopping, the driver must be active, and no records may be due. statusPass
        // uses the look in place of the heartbeat only when one is begun.
        return engine.initialized && !engine.initializing && !engine.initializationDeferred && !engine.stopping
            && engine.driver.isActive() && !engine.boardReturn.setUpDue() && !engine.boardReturn.recordsDue();
    }

    Common::ErrorCode readChainUntil(Recovery::Deadline deadline) override
    {
        return engine.readBoardChain(deadline);
    }

    Common::ErrorCode readChainOnce() override
    {
        // One read through the engine's cacher, unlike readChainUntil, which is bounded by a
        // deadline.
        return engine.cacheManagementTransactionStatus();
    }

    RecordJudge::ChainRecord cachedChain() const override
    {
        const auto chain = EngineShared::boardChainStatus(engine.cache);
        return RecordJudge::ChainRecord {chain.ec, chain.id, chain.head};
    }

    Cache::Pair<bool> cachedTampered() const override
    {
        return engine.cache.read([](const Cache::Data& data) { return data.boardTampered; });
    }

    ::TakeOver::BoardChain readChainQuietly() override
    {
        ::TakeOver::BoardChain chain;
        // Goes straight to the parser and writes nothing to the cache.
        chain.ec = engine.parser.managementTransactionStatus(chain.id, chain.tampered, chain.head);
        return chain;
    }

    RecordJudge::TransactionRecord readTransactionQuietly(uint64_t id) override
    {
        // Read with the parser alone, while readTransactionOnce goes through the engine's
        // cacheTransactionStatus.
        return record(EngineShared::readTransactionStatus(engine.parser, id));
    }

    RecordJudge::TransactionRecord readTransactionOnce(uint64_t id) override
    {
        return record(engine.cacheTransactionStatus(id));
    }

    void boardRead() override
    {
        // Only raises the engine's flag; clearing it is left to the engine.
        engine.boardRead = true;
    }

    Common::ErrorCode resetTransactionChains() override
    {
        return engine.resetTransactionChains();
    }

private:
    static RecordJudge::TransactionRecord record(const Cache::TransactionStatus& read)
    {
        // Keeps the error code, timestamp, state and action count, and drops every other field of
        // the status.
        return RecordJudge::TransactionRecord {read.ec, read.timestamp, read.state, read.actionCount};
    }

    Engine& engine;
};
