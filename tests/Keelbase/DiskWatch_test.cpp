// The disk's clock. Only a call to the disk hangs: a thread that waits for a
// lock whose holder does not call the disk is no hung disk, though the wait
// is its delay. A thread's delay is its own, readable from any thread, and
// another thread's call counts on it only where it charges the same account;
// an account counts the overlapping delays of its threads once. Every step
// of a write (TempFileWriter) is a call, its hook inside it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "DiskWatch.h"
#include "TempFileWriter.h"

namespace {

using Clock = DiskWatch::Clock;
using Account = std::shared_ptr<const DiskWatch::Account>;

// Waits for what another thread is seen to do, never for a time; a
// liveness bound far above anything it takes ends a wait that never comes.
bool awaitSeen(const std::function<bool()>& seen)
{
    const auto giveUp = Clock::now() + std::chrono::seconds(30);
    while (!seen()) {
        if (Clock::now() > giveUp) {
            ADD_FAILURE() << "never seen";
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// A thread that, on the test's word, holds the disk up one way or another
// until the test lets it go; its own account is the test's to read.
class Delayed
{
public:
    explicit Delayed(std::function<void(std::future<void>&)> body)
    {
        std::promise<Account> own;
        std::future<Account> owned = own.get_future();
        thread = std::thread([this, body, &own] {
            own.set_value(DiskWatch::thisThread());
            body(released);
        });
        account = owned.get();
    }
    ~Delayed()
    {
        release();
        thread.join();
    }
    void release()
    {
        if (!let) {
            let = true;
            go.set_value();
        }
    }

    Account account;

private:
    std::promise<void> go;
    std::future<void> released = go.get_future();
    bool let = false;
    std::thread thread;
};

TEST(DiskWatch, AWaitForALockIsNoHungDiskUntilItsHolderCallsTheDisk)
{
    ASSERT_FALSE(DiskWatch::hungSince().has_value());
    DiskWatch::Mutex mutex;
    std::promise<void> holding;
    std::promise<void> calling;
    std::future<void> call = calling.get_future();
    // The holder keeps the lock, first without a call to the disk, then in
    // one, until the test lets it go (or ends).
    Delayed holder([&](std::future<void>& released) {
        std::lock_guard<DiskWatch::Mutex> lock(mutex);
        holding.set_value();
        if (call.wait_for(std::chrono::seconds(60)) == std::future_status::ready) {
            const DiskWatch::Call inCall;
            released.wait();
        }
    });
    holding.get_future().wait();
    Delayed waiter([&](std::future<void>&) { std::lock_guard<DiskWatch::Mutex> lock(mutex); });

    awaitSeen([&] { return waiter.account->delayedSince().has_value(); });
    EXPECT_FALSE(DiskWatch::hungSince().has_value()) << "a wait for a lock taken for a hung disk";
    EXPECT_EQ(DiskWatch::hung(), Clock::duration::zero());
    EXPECT_FALSE(holder.account->delayedSince().has_value());

    const auto beforeCall = Clock::now();
    calling.set_value();
    if (awaitSeen([&] { return DiskWatch::hungSince().has_value(); })) {
        EXPECT_GE(*DiskWatch::hungSince(), beforeCall) << "the hang is the holder's call, not the wait before it";
    }
    const auto waitBegun = waiter.account->delayedSince();
    EXPECT_TRUE(waitBegun && *waitBegun < beforeCall);

    holder.release();
    awaitSeen([&] { return !waiter.account->delayedSince().has_value(); });
    EXPECT_FALSE(DiskWatch::hungSince().has_value());
}

TEST(DiskWatch, AThreadsDelayIsItsOwnReadableFromAnyThreadAndCountedOnceOnAnAccount)
{
    const auto shared = std::make_shared<DiskWatch::Account>();
    const Account mine = DiskWatch::thisThread();
    const auto mineBefore = mine->delayed();
    const auto before = Clock::now();
    std::promise<void> secondIn;
    std::future<void> second = secondIn.get_future();

    // Two threads charge one account and overlap: one in a call, the other
    // waiting for a lock held over it. A third calls the disk charging
    // nothing but its own.
    DiskWatch::Mutex mutex;
    Delayed calling([&](std::future<void>& released) {
        const DiskWatch::Charge charge(shared);
        std::lock_guard<DiskWatch::Mutex> lock(mutex);
        const DiskWatch::Call inCall;
        second.wait();
        released.wait();
    });
    awaitSeen([&] { return calling.account->delayedSince().has_value(); });
    Delayed waiting([&](std::future<void>&) {
        const DiskWatch::Charge charge(shared);
        secondIn.set_value();
        std::lock_guard<DiskWatch::Mutex> lock(mutex);
    });
    awaitSeen([&] { return waiting.account->delayedSince().has_value(); });
    Delayed aside([&](std::future<void>& released) {
        const DiskWatch::Call inCall;
        released.wait();
    });
    awaitSeen([&] { return aside.account->delayedSince().has_value(); });

    // Read from here while they run: each delay grows on its own thread's
    // account, and this thread's stands still.
    const auto first = calling.account->delayed();
    awaitSeen([&] { return calling.account->delayed() > first; });
    EXPECT_EQ(mine->delayed(), mineBefore) << "another thread's call counted on this one";
    EXPECT_TRUE(shared->delayedSince().has_value());

    calling.release();
    awaitSeen([&] { return !shared->delayedSince().has_value(); });
    const auto sharedDelay = shared->delayed();
    const auto sum = calling.account->delayed() + waiting.account->delayed();
    // The two overlapped: their union once, never their sum; the aside
    // thread's call, still running, counts nowhere but on its own account.
    EXPECT_LE(sharedDelay, Clock::now() - before);
    EXPECT_LT(sharedDelay, sum);
    EXPECT_GT(sharedDelay, Clock::duration::zero());
    EXPECT_TRUE(aside.account->delayedSince().has_value());
    EXPECT_EQ(shared->delayed(), sharedDelay);
    aside.release();
}

// Every step of TempFileWriter, with its hook, runs as a call: a step that
// does not return is a hung disk, whichever it is.
TEST(DiskWatch, EveryStepOfAWriteIsACall)
{
    using Step = TempFileWriter::Step;
    const std::string target = ::testing::TempDir() + "/disk-watch-test." + std::to_string(::getpid());
    std::mutex seenMutex;
    std::map<Step, bool> seen;
    TempFileWriter::setStepHook([&](Step step, const std::string&) {
        std::lock_guard<std::mutex> lock(seenMutex);
        seen[step] = DiskWatch::hungSince().has_value();
        return true;
    });
    const bool written = bool(TempFileWriter::write(target, "x"));
    const bool removed = bool(TempFileWriter::remove(target));
    TempFileWriter::setStepHook({});
    EXPECT_TRUE(written);
    EXPECT_TRUE(removed);

    for (const Step step : {Step::Open, Step::Write, Step::Sync, Step::Close, Step::Rename, Step::SyncDirectory,
                            Step::Remove}) {
        ASSERT_EQ(seen.count(step), 1u) << TempFileWriter::stepName(step);
        EXPECT_TRUE(seen[step]) << TempFileWriter::stepName(step) << " ran outside a call";
    }
    EXPECT_FALSE(DiskWatch::hungSince().has_value());
}

} // namespace
