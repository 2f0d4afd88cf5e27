// Stopping the engine while its threads are busy: stop returns only when no
// engine thread runs any more, so that what the engine uses may go right
// after it (run under AddressSanitizer and ThreadSanitizer); with a silent
// board it ends within the bound the docs give, whatever flow runs.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

#include "support/BoardBytes.h"
#include "support/EngineFixture.h"
#include "support/FlowFixture.h"

using namespace EngineTest;

namespace {

class Stopping : public EngineFixture {};

TEST_F(Stopping, StopWaitsForAPassAndASupervisorThread)
{
    startEngine();
    engine->maintenanceCacher();   // the sweep; the next pass is short

    // Hopper 0 tampered: the indication's thread checks it and raises the
    // register's flag, once its late status answer is in.
    board.withState([](BoardEmu::BoardState& s) { s.peripheral(5, 0).tamper = 1; });
    const int delay = static_cast<int>(AnswerWait.count() * 2 / 3);
    BoardEmu::AnswerFault late;
    late.delayMs = delay;
    emulator.injectAnswerFault(late, 3);

    std::atomic<bool> passDone {false};
    std::thread passThread([&] {
        engine->maintenanceCacher();
        passDone = true;
    });
    // The pass holds the poller; the indication's thread waits for it.
    ASSERT_TRUE(waitUntil([&] { return emulator.received().size() > 0; }));
    board.indicateTamper(5, 0);
    ASSERT_TRUE(logs.waitFor("!> event=DeviceTampered: (type=hopper, position=0)"));

    {
        SignalRecorder<> stopped(engine->stopped);
        engine->stop();
        EXPECT_TRUE(passDone);
        EXPECT_EQ(stopped.count(), 1u);
        EXPECT_FALSE(engine->isRunning());
        EXPECT_TRUE(coinRegister->isTampered()) << "the indication's thread finished before the stop returned";
    }
    passThread.join();

    // Nothing of the engine runs now: the engine and the register may go
    // at once (AddressSanitizer sees any thread that still touches them).
    destroyEngine();
}

TEST_F(Stopping, StopWaitsForTheFlowLockAndLiveWorkers)
{
    startEngine();
    std::atomic<bool> workerDone {false};
    std::atomic<bool> flowHeld {false};
    std::atomic<bool> flowReleased {false};
    // A flow holds the flow lock a while; a worker runs a while longer.
    std::thread flow([&] {
        std::lock_guard<std::mutex> lock(EngineTestAccess::flowMutex(*engine));
        flowHeld = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        flowReleased = true;
    });
    ASSERT_TRUE(waitUntil([&] { return flowHeld.load(); }));
    ASSERT_TRUE(EngineTestAccess::spawnWorker(*engine, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        workerDone = true;
    }));

    engine->stop();
    EXPECT_TRUE(flowReleased);
    EXPECT_TRUE(workerDone);
    flow.join();

    // A stopped engine starts no more threads, and a pass asks nothing.
    EXPECT_FALSE(EngineTestAccess::spawnWorker(*engine, [] {}));
    emulator.clearReceived();
    EXPECT_EQ(engine->maintenanceCacher(), Common::Success);
    EXPECT_TRUE(commands().empty());
}

// ---- The bound of a stop with a silent board ---------------------------------------------------

// What the docs promise for a stop while the board is silent: a bound that
// proves the stop ends, not its time (the bench measures that).
constexpr auto SilentStopBound = std::chrono::seconds(8);

class SilentBoardStop;

// What runs when the board falls silent and the engine is stopped.
struct Running {
    const char* name;
    std::function<void(SilentBoardStop&)> begin;
};

void PrintTo(const Running& row, std::ostream* os)
{
    *os << row.name;
}

class SilentBoardStop : public FlowFixture, public ::testing::WithParamInterface<Running> {
public:
    using FlowFixture::coin;
    using FlowFixture::e;
    using FlowFixture::pausedSale;
    using FlowFixture::waitPendingInput;
};

TEST_P(SilentBoardStop, EndsWithinItsBound)
{
    GetParam().begin(*this);
    ASSERT_FALSE(HasFatalFailure());

    emulator.silence();
    const auto begun = std::chrono::steady_clock::now();
    e().stop();
    const auto took = std::chrono::steady_clock::now() - begun;
    emulator.endSilence();

    RecordProperty("stop_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, SilentStopBound);
    EXPECT_FALSE(e().isRunning());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, SilentBoardStop,
    ::testing::Values(Running {"Idle", [](SilentBoardStop&) {}},
                      Running {"SaleTakingCoins",
                               [](SilentBoardStop& t) {
                                   ASSERT_EQ(t.e().transactionInputStart(), Common::Success);
                                   t.coin(1, Carousel, 0);
                                   ASSERT_TRUE(t.waitPendingInput());
                               }},
                      Running {"PausedSale",
                               [](SilentBoardStop& t) { t.pausedSale(1, Carousel); }},
                      Running {"Feed",
                               [](SilentBoardStop& t) {
                                   ASSERT_EQ(t.e().transactionFeedStart(), Common::Success);
                                   t.coin(1, Carousel, 0);
                                   ASSERT_TRUE(t.waitPendingInput());
                               }}),
    [](const ::testing::TestParamInfo<Running>& info) { return std::string(info.param.name); });

}  // namespace
