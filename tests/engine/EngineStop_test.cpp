// Stopping the engine while its threads are busy: stop returns only when no
// engine thread runs any more, so that what the engine uses may go right
// after it (run under AddressSanitizer and ThreadSanitizer).

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/EngineFixture.h"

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

}  // namespace
