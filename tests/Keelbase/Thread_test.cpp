/*
 * Tests the Thread wrapper: starting, joining and detaching a body, whether it counts as running,
 * the argument a body receives, a termination request that is used up once read, a destructor that
 * waits for a running body, sleeping, and a body that throws. Plain-function bodies get their
 * state through the void* data pointer, usually a Gate, so the test decides when a body may
 * finish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "Log.h"
#include "Semaphore.h"
#include "Thread.h"

namespace
{

using SteadyClock = std::chrono::steady_clock;

// Body state shared with a plain-function thread.
struct Gate {
    Semaphore entered{"", 0, 1};
    Semaphore release{"", 0, 1};
    std::atomic<int> runs{0};
    std::atomic<bool> finished{false};
};

void gatedBody(void* data)
{
    auto* gate = static_cast<Gate*>(data);
    gate->runs.fetch_add(1);
    gate->entered.Post(1);
    gate->release.Wait(-1);
    gate->finished = true;
}

TEST(Thread, RunJoinAndRunningState)
{
    Gate gate;
    Thread thread(&gatedBody, &gate);
    EXPECT_FALSE(thread.running());
    EXPECT_FALSE(thread.join()); // nothing started

    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(thread.running()); // already while the body is being set up
    ASSERT_TRUE(gate.entered.Wait(5000));
    // The first body is still blocked on release, so a second run is refused instead of starting
    // another thread.
    EXPECT_FALSE(thread.run()); // body still running

    gate.release.Post(1);
    EXPECT_TRUE(thread.join());
    EXPECT_TRUE(gate.finished.load());
    EXPECT_FALSE(thread.running());
    EXPECT_FALSE(thread.join()); // already joined
    EXPECT_FALSE(thread.detach());

    // Runs again; a finished but unjoined body is reaped on the next run.
    gate.release.Post(2);
    ASSERT_TRUE(thread.run());
    ASSERT_TRUE(gate.entered.Wait(5000));
    // Spins until the body has finished but has not been joined; the run below must reap that
    // thread itself, and runs then reaches 3.
    while (thread.running())
        std::this_thread::yield();
    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(thread.join());
    EXPECT_EQ(gate.runs.load(), 3);
}

struct Worker : Thread {
    void* seen = nullptr;
    // Starts true, so a false afterwards shows join was called from the body's own thread and
    // refused.
    std::atomic<bool> joinedSelf{true};
    void task(void* data) override
    {
        seen = data;
        joinedSelf = join();
    }
};

TEST(Thread, TaskGetsRunArgumentWhenNoDataStoredAndCannotJoinItself)
{
    Worker worker;
    int value = 7;
    ASSERT_TRUE(worker.run(&value));
    EXPECT_TRUE(worker.join());
    EXPECT_EQ(worker.seen, &value);
    EXPECT_FALSE(worker.joinedSelf.load());

    // Stored data wins over the argument.
    Gate gate;
    gate.release.Post(1);
    int other = 0;
    // The gate given to the constructor wins over &other passed to run; runs reaching 1 shows
    // gatedBody saw the gate.
    Thread stored(&gatedBody, &gate);
    ASSERT_TRUE(stored.run(&other));
    EXPECT_TRUE(stored.join());
    EXPECT_EQ(gate.runs.load(), 1);
}

TEST(Thread, TerminationRequestIsConsumedOnce)
{
    Thread thread;
    EXPECT_FALSE(thread.terminated(0));
    EXPECT_TRUE(thread.terminate());
    EXPECT_TRUE(thread.terminated(0));
    // The request was used up by the previous read, so these return false; the 20 waits that long
    // and sees no request.
    EXPECT_FALSE(thread.terminated(0));
    EXPECT_FALSE(thread.terminated(20));
    thread.terminate();
    // A pending request is reported at once, even with the -1 wait.
    EXPECT_TRUE(thread.terminated(-1));
}

// A body that runs until asked to end.
void untilTerminated(void* data)
{
    auto* self = static_cast<std::pair<Thread*, std::atomic<bool>*>*>(data);
    // Polls in 5 steps until a termination request arrives, then records that the body ended.
    while (!self->first->terminated(5)) {
    }
    self->second->store(true);
}

TEST(Thread, DestructorAsksRunningBodyToEndAndWaits)
{
    for (bool detached : {false, true}) {
        std::atomic<bool> ended{false};
        std::pair<Thread*, std::atomic<bool>*> args{nullptr, &ended};
        auto thread = std::make_unique<Thread>(&untilTerminated, &args);
        args.first = thread.get();
        ASSERT_TRUE(thread->run());
        if (detached) {
            ASSERT_TRUE(thread->detach());
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Destroying the Thread must request termination and wait for the body in both modes, so
        // ended is already true when reset returns, even for a detached thread.
        thread.reset();
        EXPECT_TRUE(ended.load()) << (detached ? "detached" : "started");
    }
}

TEST(Thread, SleepLastsAtLeastItsTime)
{
    const auto start = SteadyClock::now();
    Thread::sleep(30);
    EXPECT_GE(std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count(), 30);
    Thread::sleep(0);
    Thread::sleep(-5);
    Thread thread;
    EXPECT_TRUE(thread.yield());
}

void throwingBody(void*)
{
    throw std::runtime_error("body boom");
}

TEST(Thread, ExceptionFromBodyIsLoggedAndThreadEnds)
{
    Log::open("thread-test", true, false);
    Log::setLevel(Log::Debug);
    ::testing::internal::CaptureStderr();
    Thread thread(&throwingBody);
    ASSERT_TRUE(thread.run());
    EXPECT_TRUE(thread.join());
    const std::string err = ::testing::internal::GetCapturedStderr();
    Log::close();
    EXPECT_FALSE(thread.running());
    EXPECT_NE(err.find("body boom"), std::string::npos) << err;
}

} // namespace
