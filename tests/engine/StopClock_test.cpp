// The stop's clock. The board's time for an action runs only while this side
// waits for the board: a pay-out's drop the board finishes in time is paid,
// however long another thread keeps the register (a slow commit) while the
// flow and the waiter look at it, and a stop that comes meanwhile cuts
// nothing. A call to the disk on a thread the flow and the stop do not wait
// for is neither's: a drop the board never finishes is overdue on time, and
// the stop ends while that call still runs. The hung disk's reading sees
// every flush the stop waits for, the one at the stop's last chance for the
// books included.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "DiskWatch.h"
#include "TempFileWriter.h"
#include "coinboard/Driver.h"
#include "engine/StopClock.h"
#include "support/BoardBytes.h"
#include "support/FlowFixture.h"

using namespace EngineTest;
using namespace std::chrono_literals;

namespace {

// Longer than the answer wait and the report's way together.
constexpr auto Held = 8s;
constexpr auto Hang = 3s;

class StopClockTest : public FlowFixture
{
protected:
    void TearDown() override
    {
        TempFileWriter::setStepHook({});
        if (holder.joinable()) {
            holder.join();
        }
        FlowFixture::TearDown();
    }

    std::thread holder;
};

// A pay-out of 2 on a board that tells an action's end only when asked; as
// the first drop's command is answered, another thread holds the register
// for 8 s (longer than the answer wait and the report's way), and the stop
// begins meanwhile. The drop ran on the board in 0.3 s: both coins reach
// the customer, nothing is called overdue, the pay-out ends a success.
TEST_F(StopClockTest, ARegisterHeldByAnotherThreadIsNotTheBoardsTime)
{
    static_assert(Held > FlowAnswerWait + 1s, "the hold outlasts the board's answer wait and the report's way");
    board.setIndications(false);
    board.setActionTime(BoardEmu::Board::ActionCarousel, 300);
    const auto before = board.coinCounts();

    std::promise<void> holding;
    std::future<void> held = holding.get_future();
    // Before the drop's answer leaves the board: whatever the flow and the
    // waiter read of the register after it waits for the hold.
    board.onExecuted(Tx, TxCarousel, [this, &holding, &held] {
        holder = std::thread([this, &holding] {
            coinRegister->atomically([&holding] {
                holding.set_value();
                std::this_thread::sleep_for(Held);
            });
        });
        held.wait();
    });
    ASSERT_EQ(e().transactionOutput(at(0, 2), {}), Common::Success);
    ASSERT_EQ(held.wait_for(15s), std::future_status::ready) << "the first drop never went out";
    beginStop();
    awaitStop();

    ASSERT_TRUE(events->waitCount("Output", 1, 1000)) << logs.text();
    EXPECT_EQ(events->list().back(), "OutputSuccess({0:2},{})");
    const auto counts = board.coinCounts();
    EXPECT_EQ(counts.user - before.user, 2u);
    EXPECT_EQ(counts.escrow, 0u);
    EXPECT_EQ(counts.coinbox - before.coinbox, 0u);
    EXPECT_EQ(logs.count("has not moved on within one answer wait"), 0u) << logs.text();
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 C0 E2"}));
    EXPECT_EQ(registerText(), "carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
}

// A one-coin pay-out whose drop the board never finishes; before it, another
// thread (a request writing a file that is not the stop's) went into a call
// to the disk that does not return until the test lets it. That call is not
// the flow's: the stop calls the drop overdue one answer wait after the
// board's answer, and ends, while the call still runs.
TEST_F(StopClockTest, AnotherThreadsCallIsNeitherTheFlowsNorTheStops)
{
    board.scriptActions(BoardEmu::Board::ActionCarousel, 0, {BoardEmu::ActionResult::stuck()});
    std::promise<void> calling;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    holder = std::thread([&calling, released] {
        const DiskWatch::Call inCall;
        calling.set_value();
        released.wait();
    });
    calling.get_future().wait();
    std::promise<void> dropping;
    board.onExecuted(Tx, TxCarousel, [&dropping] { dropping.set_value(); });
    ASSERT_EQ(e().transactionOutput(at(0, 1), {}), Common::Success);
    std::future<void> dropped = dropping.get_future();
    const bool dropSent = dropped.wait_for(15s) == std::future_status::ready;
    if (dropSent) {
        beginStop();
    }
    // Liveness bounds far above the answer wait: the call never ends by
    // itself.
    const bool overdue = dropSent && logs.waitFor("has not moved on within one answer wait", 30000);
    const bool stopped = overdue && logs.waitFor("Stopped!", 30000);
    release.set_value();
    if (dropSent) {
        awaitStop();
    }
    ASSERT_TRUE(dropSent) << "the drop never went out";
    EXPECT_TRUE(overdue) << "another thread's call was taken for the flow's\n" << logs.text();
    EXPECT_TRUE(stopped) << "the stop waited for another thread's call\n" << logs.text();
}

// The disk refuses the register's writes from the pay-out's start on; the
// stop's last chance for the books (once the engine's threads have ended)
// writes them again, and that flush does not return for 3 s. The hung
// disk's reading, which the service bounds the stop by, sees it.
TEST_F(StopClockTest, AFlushHangingAtTheLastChanceForTheBooksIsSeen)
{
    const std::string folder = recording->getDirectory() + "/";
    std::atomic<bool> hung {false};
    const auto hook = [this, folder, &hung](TempFileWriter::Step step, const std::string& path) {
        if (path.compare(0, folder.size(), folder) != 0) {
            return true;
        }
        if (e().isRunning()) {
            return false;
        }
        if (step == TempFileWriter::Step::Sync && !hung.exchange(true)) {
            std::this_thread::sleep_for(Hang);
        }
        return true;
    };
    board.onExecuted(Tx, TxStart, [hook] { TempFileWriter::setStepHook(hook); });
    ASSERT_EQ(e().transactionOutput(at(0, 2), {}), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();

    std::atomic<bool> stopped {false};
    std::chrono::steady_clock::duration seen {};
    std::thread sampler([this, &stopped, &seen] {
        while (!stopped) {
            seen = std::max(seen, e().stopDiskWait());
            std::this_thread::sleep_for(20ms);
        }
    });
    e().stop();
    stopped = true;
    sampler.join();

    EXPECT_TRUE(hung.load()) << "the last chance wrote nothing";
    EXPECT_GE(seen, Hang - 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(seen).count() << " ms";
    EXPECT_EQ(e().stopDiskWait(), std::chrono::steady_clock::duration::zero());
}

// The stop's deadlines move on by the disk's time of the threads the stop
// waits for alone: a call to the disk on a thread that charges the clock
// moves them by its length; one on any other thread moves nothing.
TEST(StopClockDeadlines, MoveOnlyByTheDiskTimeOfTheThreadsTheStopWaitsFor)
{
    CoinBoard::Driver driver("/nonexistent/coin-board");
    StopClock clock(driver, 60s, 30s);
    clock.begin();
    clock.arm();
    const auto threadsEnd = clock.threadsEnd();

    // A call on a thread of its own, charging nothing, then one that
    // charges the clock; each lasts until the test has seen it run.
    const auto callOn = [&clock](bool waited) {
        std::promise<void> calling;
        std::promise<void> release;
        std::thread thread([&] {
            const auto call = [&] {
                const DiskWatch::Call inCall;
                calling.set_value();
                release.get_future().wait();
            };
            if (waited) {
                const auto charge = clock.waitedFor();
                call();
            } else {
                call();
            }
        });
        calling.get_future().wait();
        // The call's length, for the clock to measure.
        std::this_thread::sleep_for(10ms);
        release.set_value();
        thread.join();
    };
    callOn(false);
    EXPECT_EQ(clock.stopDiskTime(), std::chrono::steady_clock::duration::zero())
        << "a thread the stop does not wait for moved its deadlines";
    EXPECT_EQ(clock.threadsEnd(), threadsEnd);

    callOn(true);
    const auto moved = clock.stopDiskTime();
    EXPECT_GE(moved, 10ms);
    EXPECT_EQ(clock.threadsEnd(), threadsEnd + moved);
    clock.clear();
}

} // namespace
