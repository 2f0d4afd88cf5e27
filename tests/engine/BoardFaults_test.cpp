// The engine on a board that misbehaves: a board that refuses to stop or
// cancel a transaction, action records that cannot be read back, a
// re-initialisation asked for while a feed runs, and a flow start racing the
// engine's stop, against the emulated board.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "support/BoardBytes.h"
#include "support/FlowFixture.h"

using namespace EngineTest;
using Ec = Common::ErrorCode;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint8_t Refused = 0x80;   // General

// The bound on a stop of the engine, whatever the board does.
constexpr auto StopBound = std::chrono::seconds(15);

class BoardFaults : public FlowFixture {
protected:
    // The board refuses every stop and every cancel of a whole transaction
    // (and, with actions, every action cancel too) until cleared.
    void refuseStops(bool actionCancels)
    {
        board.forceCode(Tx, TxStop, Refused);
        board.forceCode(Tx, TxCancel, Refused, -1, 0,
                        actionCancels ? BoardEmu::BoardCommandSet::AnyForm
                                      : BoardEmu::BoardCommandSet::TransactionCancelForm);
    }

    // A sale paused with a coin in the escrow and one in carousel 0.
    void pausedSale()
    {
        ASSERT_EQ(e().transactionInputStart(), Common::Success);
        coin(3, Escrow, 0);
        coin(1, Carousel, 0);
        PositionMap virtualEscrow;
        StorageMap physicalEscrow;
        ASSERT_EQ(e().transactionInputPause(virtualEscrow, physicalEscrow), Common::Success);
        ASSERT_TRUE(waitFlowIdle());
    }

    // A feed that took a coin into carousel 0 and waits for the next.
    void feedWaitingForItsSecondCoin()
    {
        ASSERT_EQ(e().transactionFeedStart(), Common::Success);
        coin(1, Carousel, 0);
        ASSERT_TRUE(waitPendingInput());
    }

    // The engine and the register built anew from the files, as a new
    // process finds them, and started.
    void newProcess()
    {
        events.reset();
        destroyEngine();
        makeEngine();
        startOnRegister();
    }
};

// ---- A board that will not stop a transaction ------------------------------------------

enum class Ending { Sigterm, SettingsRestart };
enum class Stuck { PausedSale, Feed, Output };

using StuckParam = std::tuple<Ending, Stuck, bool>;

class StuckStop : public BoardFaults, public ::testing::WithParamInterface<StuckParam> {};

TEST_P(StuckStop, StopEndsInTimeAndTheNextStartClosesTheTransaction)
{
    const Ending ending = std::get<0>(GetParam());
    const Stuck stuck = std::get<1>(GetParam());
    board.setIndications(std::get<2>(GetParam()));

    switch (stuck) {
    case Stuck::PausedSale:
        pausedSale();
        break;
    case Stuck::Feed:
        feedWaitingForItsSecondCoin();
        break;
    case Stuck::Output:
        // The second drop jams: the output waits for it.
        board.scriptActions(BoardEmu::Board::ActionCarousel, 0,
                            {BoardEmu::ActionResult::done(), BoardEmu::ActionResult::stuck()});
        ASSERT_EQ(e().transactionOutput(at(0, 2), PositionMap()), Common::Success);
        ASSERT_TRUE(waitUntil([this] { return coinRegister->getActionCount() == 2 && !coinRegister->isLastActionDone(); },
                              15000));
        break;
    }
    ASSERT_FALSE(HasFatalFailure());
    const uint64_t id = coinRegister->getLastTransactionId();
    refuseStops(true);

    // The board gets well again once the engine has stopped.
    Clock::time_point stoppedAt {};
    const int slot = e().stopped.connect([this, &stoppedAt] {
        stoppedAt = Clock::now();
        board.clearForced();
    });
    const auto begun = Clock::now();
    if (ending == Ending::Sigterm) {
        e().stop();
        e().stopped.disconnect(slot);
        EXPECT_LT(stoppedAt - begun, StopBound);
        EXPECT_TRUE(logs.waitFor("left open"));
        EXPECT_TRUE(coinRegister->hasActiveTransaction());
        EXPECT_TRUE(boardHasOpenTransaction());
        newProcess();
        ASSERT_FALSE(HasFatalFailure());
    } else {
        e().restart();
        e().stopped.disconnect(slot);
        EXPECT_LT(stoppedAt - begun, StopBound);
        EXPECT_TRUE(logs.waitFor("left open"));
        // The start of the restart initialised the board (or, on a loaded
        // machine, leaves that to the poller).
        EXPECT_TRUE(waitUntil([this] {
            e().maintenanceCacher();
            return !coinRegister->hasActiveTransaction();
        }, 15000));
    }

    // A pay-out's dropped coin lies in the escrow, owed by no journal entry
    // once its transaction was taken over: the status pass moves it on.
    ASSERT_TRUE(escrowEmptiedByPasses());
    expectNothingOpen();
    EXPECT_TRUE(coinRegister->getLastTransactionState().isFinished());
    EXPECT_GE(coinRegister->getLastTransactionId(), id);
    EXPECT_EQ(storedHead(), boardHead());
}

std::string stuckName(const ::testing::TestParamInfo<StuckParam>& info)
{
    const char* const endings[] = {"Sigterm", "SettingsRestart"};
    const char* const stuck[] = {"PausedSale", "Feed", "Output"};
    return std::string(endings[static_cast<int>(std::get<0>(info.param))])
           + stuck[static_cast<int>(std::get<1>(info.param))]
           + (std::get<2>(info.param) ? "IndicationsOn" : "IndicationsOff");
}

INSTANTIATE_TEST_SUITE_P(Board, StuckStop,
                         ::testing::Combine(::testing::Values(Ending::Sigterm, Ending::SettingsRestart),
                                            ::testing::Values(Stuck::PausedSale, Stuck::Feed, Stuck::Output),
                                            ::testing::Bool()),
                         stuckName);

// ---- A stop that fails reaches the flow's completion -------------------------------------

enum class Flow { Accept, Cancel, Recovery, Output, Feed, EmptyCarousel, EmptyHopper };

struct FlowCase {
    const char* name;
    Flow flow;
    std::string completion;
};

void PrintTo(const FlowCase& c, std::ostream* os)
{
    *os << c.name;
}

class FailedStop : public BoardFaults, public ::testing::WithParamInterface<FlowCase> {
protected:
    // Runs the flow up to the step that ends it with a stop.
    void arrange(Flow flow)
    {
        PositionMap v;
        StorageMap p;
        switch (flow) {
        case Flow::Accept:
        case Flow::Cancel:
            ASSERT_EQ(e().transactionInputStart(), Common::Success);
            if (flow == Flow::Accept) {
                coin(3, Escrow, 0);
            } else {
                coin(1, Carousel, 0);
            }
            ASSERT_EQ(e().transactionInputPause(v, p), Common::Success);
            break;
        case Flow::Recovery:
            ASSERT_EQ(e().transactionInputStart(), Common::Success);
            ASSERT_TRUE(waitPendingInput());
            break;
        case Flow::Feed:
            feedWaitingForItsSecondCoin();
            break;
        case Flow::EmptyHopper:
            // The engine knows the hopper's status.
            ASSERT_TRUE(waitUntil([this] {
                e().maintenanceCacher();
                uint8_t status = 0xFF;
                return e().managementPeripheralStatus(Type::hopper, 0, status) == Common::Success && status == 0;
            }, 15000));
            break;
        case Flow::Output:
        case Flow::EmptyCarousel:
            break;
        }
    }

    void end(Flow flow)
    {
        switch (flow) {
        case Flow::Accept:
            ASSERT_EQ(e().transactionInputAccept(), Common::Success);
            break;
        case Flow::Cancel:
            ASSERT_EQ(e().transactionInputCancel(), Common::Success);
            break;
        case Flow::Recovery:
            // The board fails the input: the flow recovers and stops.
            ASSERT_TRUE(board.finishInput(0x82, 0x86, {}));
            break;
        case Flow::Output:
            ASSERT_EQ(e().transactionOutput(at(0, 1), PositionMap()), Common::Success);
            break;
        case Flow::Feed:
            ASSERT_EQ(e().transactionFeedStop(), Common::Success);
            break;
        case Flow::EmptyCarousel:
            ASSERT_EQ(e().transactionEmptyCarousel(1, 2), Common::Success);
            break;
        case Flow::EmptyHopper:
            ASSERT_EQ(e().transactionEmptyHopper(0, 2), Common::Success);
            break;
        }
    }
};

// The completion carries the board's refusal (200, its general error), not
// the wait for a stop that did not come; the refusal raises the tamper flag.
TEST_P(FailedStop, CompletionCarriesTheStopsCodeAndTheNextStartChainsTheTransaction)
{
    const FlowCase& c = GetParam();
    arrange(c.flow);
    ASSERT_FALSE(HasFatalFailure());
    // The pending input of a feed is still cancelled: only the whole
    // transaction's stop and cancel are refused.
    refuseStops(false);
    events->clear();

    end(c.flow);
    ASSERT_FALSE(HasFatalFailure());
    const std::string name = c.completion.substr(0, c.completion.find('('));
    ASSERT_TRUE(events->waitCount(name, 1, 30000));
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_EQ(events->list().back(), c.completion);
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    EXPECT_TRUE(boardHasOpenTransaction());
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_NE(tamperLog().find("reason=TransactionStop engine_line=3372 \n"), std::string::npos) << tamperLog();

    // The engine's own stop cannot close it either; the next start can.
    e().stop();
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    board.clearForced();
    newProcess();
    ASSERT_FALSE(HasFatalFailure());
    expectNothingOpen();
    EXPECT_EQ(storedHead(), boardHead());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, FailedStop,
    ::testing::Values(FlowCase {"Accept", Flow::Accept, "AcceptFinished(200,{},{50:1},{})"},
                      FlowCase {"Cancel", Flow::Cancel, "CancelFinished(200,{100:1},{},{},{})"},
                      FlowCase {"Recovery", Flow::Recovery, "RecoverFinished(200,{},{},{},{})"},
                      FlowCase {"Output", Flow::Output, "OutputFailure(200,{},{},{},{},{},{},{})"},
                      FlowCase {"Feed", Flow::Feed, "FeedFinished(200,{0:1},{})"},
                      FlowCase {"EmptyCarousel", Flow::EmptyCarousel, "EmptyCarouselFinished(200,1,2,0,{})"},
                      FlowCase {"EmptyHopper", Flow::EmptyHopper, "EmptyHopperFinished(200,0,2,0,{})"}),
    [](const ::testing::TestParamInfo<FlowCase>& info) { return std::string(info.param.name); });

// ---- Action records that cannot be read back ---------------------------------------------

class ReadBack : public BoardFaults, public ::testing::WithParamInterface<bool> {};

// A sale whose last input was abandoned (as after a lost link): its record
// has to be read back from the board when the transaction stops.
TEST_P(ReadBack, TheTransactionIsChainedOnlyWithItsRecordsReadBack)
{
    const bool keepsFailing = GetParam();
    const uint64_t id = [this] {
        EXPECT_EQ(EngineTestAccess::transactionPackagedStart(e()), Common::Success);
        return coinRegister->getLastTransactionId();
    }();
    uint8_t index = 0;
    ASSERT_EQ(EngineTestAccess::parser(e()).transactionActionInput(id, index), Common::Success);
    coinRegister->actionPush(CoinBoard::Transaction::Action());
    const std::string headBefore = headFile();

    board.forceCode(Tx, TxStatus, Refused, keepsFailing ? -1 : 1, 0, BoardEmu::BoardCommandSet::ActionStatusForm);
    const Ec stopped = EngineTestAccess::transactionPackagedStop(e(), id, false);
    EXPECT_FALSE(boardHasOpenTransaction());
    if (!keepsFailing) {
        EXPECT_EQ(stopped, Common::Success);
        EXPECT_TRUE(logs.waitFor("reading it again"));
        expectNothingOpen();
        expectHeadOk();
    } else {
        // Nothing changed: the transaction waits, active, for its records.
        EXPECT_EQ(stopped, Common::General);
        EXPECT_TRUE(coinRegister->hasActiveTransaction());
        EXPECT_EQ(headFile(), headBefore);
        EXPECT_EQ(tamperLog(), "");

        // Neither the engine's stop nor the next start can read them yet:
        // nothing is chained, and the heads that differ meanwhile are no
        // tamper.
        newProcess();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(logs.waitFor("head check deferred"));
        EXPECT_TRUE(coinRegister->hasActiveTransaction());
        EXPECT_EQ(tamperLog(), "");

        // Once they can be read, the next start chains the transaction
        // (the engine's own stop still cannot).
        events.reset();
        destroyEngine();
        board.clearForced();
        makeEngine();
        startOnRegister();
        ASSERT_FALSE(HasFatalFailure());
        expectNothingOpen();
        expectHeadOk();
    }
    const auto actions = coinRegister->getActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(actions[0].state.isFinished());

    // A later sale meets a chain in step with the board's.
    saleCompletes();
    expectIdle();
    expectHeadOk();
}

INSTANTIATE_TEST_SUITE_P(Board, ReadBack, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return info.param ? std::string("KeepsFailing") : std::string("FailsOnce");
});

// ---- A re-initialisation asked for while a feed runs ----------------------------------------

enum class Trigger { ReopenedLine, LostMarker };

class DeferredInitialization : public BoardFaults, public ::testing::WithParamInterface<Trigger> {
protected:
    // The log line of the trigger.
    const char* fire(Trigger trigger)
    {
        switch (trigger) {
        case Trigger::ReopenedLine:
            // As the link reports a line it opened again.
            EngineTestAccess::driver(e()).deviceReopened.emit();
            return "Driver forced initialization";
        case Trigger::LostMarker:
            board.withState([](BoardEmu::BoardState& s) { s.scratchpad[3] = 0; });
            return "Scratchpad mismatch! (Reboot detected)";
        }
        return "";
    }

    // Poller passes until done, a few cycles at most.
    bool passesUntil(const std::function<bool()>& done)
    {
        for (int i = 0; i < 12 && !done(); ++i) {
            e().maintenanceCacher();
        }
        return done();
    }
};

TEST_P(DeferredInitialization, SupervisionGoesOnDuringTheFeedAndTheBoardIsInitialisedOnceAfterIt)
{
    SignalRecorder<> initialized(e().boardInitialized);
    SignalRecorder<PeripheralId, Type, Engine::Position> removed(e().deviceRemoved);
    feedWaitingForItsSecondCoin();
    ASSERT_FALSE(HasFatalFailure());

    const std::string reason = fire(GetParam());
    for (int i = 0; i < 3; ++i) {
        e().maintenanceCacher();
    }
    EXPECT_TRUE(logs.waitFor(reason + ": initialization deferred until the running flow ends"));
    EXPECT_EQ(logs.count("initialization deferred"), 1u);
    EXPECT_EQ(initialized.count(), 0u);
    // The cache was not reset.
    uint8_t status = 0xFF;
    EXPECT_EQ(e().managementPeripheralStatus(Type::carousel, 0, status), Common::Success);

    // A hopper taken out during the feed is seen, and the feed goes on.
    setPeripheralStatus(Type::hopper, 0, 0x40);
    EXPECT_TRUE(passesUntil([&] { return removed.count() == 1; }));
    coin(1, Carousel, 0);

    // A tampered carousel is seen too: its fault pauses the feed's input,
    // which ends the feed.
    board.withState([](BoardEmu::BoardState& s) { s.peripheral(Carousel, 1).tamper = 1; });
    EXPECT_TRUE(passesUntil([&] { return coinRegister->isTampered(); }));
    EXPECT_TRUE(events->waitCount("FeedAutoStopped", 1));
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_EQ(initialized.count(), 0u);
    EXPECT_EQ(events->list(), std::vector<std::string>({"coinInserted(100,2,0)", "coinInserted(100,2,0)",
                                                        "registerTamperChanged", "FeedAutoStopped(351,{0:2},{},{})"}));

    // The first pass after the feed initialises the board, once.
    e().maintenanceCacher();
    EXPECT_EQ(initialized.count(), 1u);
    for (int i = 0; i < 3; ++i) {
        e().maintenanceCacher();
    }
    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_TRUE(logs.waitForCount(reason, 2));
    EXPECT_EQ(logs.count(reason), 2u) << "deferred once, run once";
    expectNothingOpen();
    EXPECT_EQ(storedHead(), boardHead());
}

INSTANTIATE_TEST_SUITE_P(Triggers, DeferredInitialization,
                         ::testing::Values(Trigger::ReopenedLine, Trigger::LostMarker),
                         [](const ::testing::TestParamInfo<Trigger>& info) {
                             return std::string(info.param == Trigger::ReopenedLine ? "ReopenedLine" : "LostMarker");
                         });

// ---- A re-initialisation between a flow's start and its worker ---------------------------------

// A flow's start answers once its transaction is open, and its worker takes
// the flow lock a moment later: a board set-up asked for in that gap finds
// the lock free. It waits for the flow all the same, instead of closing the
// flow's transaction under it; the flow pays out as asked, and the set-up
// runs once it has ended.
TEST_F(BoardFaults, ASetUpBetweenAFlowsStartAndItsWorkerWaitsForTheFlow)
{
    SignalRecorder<> initialized(e().boardInitialized);
    // The flow's worker is held before it takes the flow lock, until the
    // set-up has been asked for; released on any way out of the test.
    struct Gate {
        std::promise<void> opened;
        std::shared_future<void> open = opened.get_future().share();
        std::atomic<bool> reached {false};
        std::once_flag once;
        void release()
        {
            std::call_once(once, [this] { opened.set_value(); });
        }
    };
    const auto gate = std::make_shared<Gate>();
    const std::unique_ptr<Gate, std::function<void(Gate*)>> releasedAtTheEnd(gate.get(),
                                                                           [](Gate* g) { g->release(); });
    EngineTestAccess::setBeforeWorkerFlowLock(e(), [gate] {
        gate->reached = true;
        gate->open.wait_for(std::chrono::seconds(30));
    });
    ASSERT_EQ(e().transactionOutput(at(0, 1), {}), Ec::Success);
    ASSERT_TRUE(waitUntil([&gate] { return gate->reached.load(); }));
    EngineTestAccess::setBeforeWorkerFlowLock(e(), {});
    ASSERT_TRUE(coinRegister->hasActiveTransaction());

    // The board restarted meanwhile: its marker is gone.
    board.withState([](BoardEmu::BoardState& s) { s.scratchpad[3] = 0; });
    e().maintenanceCacher();
    EXPECT_TRUE(logs.waitFor("Scratchpad mismatch! (Reboot detected): initialization deferred until the running "
                             "flow ends"));
    EXPECT_EQ(initialized.count(), 0u);
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    EXPECT_TRUE(boardHasOpenTransaction());

    gate->release();
    ASSERT_TRUE(events->waitCount("Output", 1));
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_EQ(events->list().back(), "OutputSuccess({0:1},{})");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 E2"}));

    e().maintenanceCacher();
    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_EQ(registerText(), "carousels {0:7,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    expectNothingOpen();
    expectHeadOk();
}

// ---- A flow start racing the engine's stop ----------------------------------------------------

struct StartCase {
    const char* name;
    std::function<Ec(Engine&)> start;
};

class StartRacingStop : public BoardFaults, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartRacingStop, LeavesNoTransactionOpen)
{
    const StartCase& c = GetParam();
    for (int run = 0; run < 12; ++run) {
        SCOPED_TRACE(run);
        if (!e().isRunning()) {
            // A flow that began before the stop leaves the register
            // tampered by the safe stop: the next run starts untampered.
            startEngine();
            ASSERT_FALSE(HasFatalFailure());
            bookRegister();
        }
        // The start goes first by a few milliseconds, or the stop does: it
        // opens its transaction before, while or after the stop begins.
        const std::chrono::milliseconds offset(run - 6);
        std::thread starter([&] {
            std::this_thread::sleep_for(offset);
            c.start(e());
        });
        std::this_thread::sleep_for(-offset);
        e().stop();
        starter.join();
        expectNothingOpen();
        EXPECT_FALSE(EngineTestAccess::spawnWorker(e(), [] {}));
        if (HasFailure()) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StartRacingStop,
    ::testing::Values(StartCase {"Input", [](Engine& e) { return e.transactionInputStart(); }},
                      StartCase {"Feed", [](Engine& e) { return e.transactionFeedStart(); }},
                      StartCase {"Output", [](Engine& e) { return e.transactionOutput(at(0, 1), PositionMap()); }}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
