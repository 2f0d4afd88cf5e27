/*
 * Tests Timer, which counts down on a thread of its own and then emits its timeout signal, and
 * emits stopped when that thread ends. A SingleShot timer ends after one timeout, and a Periodic
 * timer starts each new period only after the slots for the last one have returned. The tests
 * cover restarting, stopping from a slot or from another thread, a negative interval, notify on
 * the caller's thread, and slots and callbacks that throw. They also cover races between start and
 * stop, destroying a timer that is running or that restarts itself, and failing to create the
 * thread. Probe and CallbackLog record events under atomics or a mutex, and semaphores let the
 * test wait for them.
 */
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "Log.h"
#include "Semaphore.h"
#include "Timer.h"

namespace
{

using SteadyClock = std::chrono::steady_clock;

double msSince(SteadyClock::time_point start)
{
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Counts a timer's events and lets the test wait for them.
struct Probe {
    // Each timeout posts fired and each stop posts ended, so a test can wait for one event of
    // either kind.
    std::atomic<int> timeouts{0};
    std::atomic<int> stops{0};
    Semaphore fired{"", 0, 1};
    Semaphore ended{"", 0, 1};

    void attach(Timer& timer)
    {
        timer.timeout.connect([this] {
            timeouts.fetch_add(1);
            fired.Post(1);
        });
        timer.stopped.connect([this] {
            stops.fetch_add(1);
            ended.Post(1);
        });
    }
};

TEST(Timer, SingleShotFiresOnceThenStops)
{
    Timer timer(Timer::SingleShot);
    Probe probe;
    probe.attach(timer);
    EXPECT_FALSE(timer.running());
    EXPECT_EQ(timer.type(), Timer::SingleShot);

    // Long enough that the test still sees it run on a busy machine.
    const auto start = SteadyClock::now();
    // start returns the timeout signal and stop returns the stopped signal, which the later check
    // also compares by address.
    EXPECT_EQ(&timer.start(1000), &timer.timeout);
    EXPECT_TRUE(timer.running());
    EXPECT_EQ(timer.interval(), 1000);
    ASSERT_TRUE(probe.ended.Wait(5000));
    // The 1 ms of slack allows for a timeout that comes up to 1 ms early.
    EXPECT_GE(msSince(start), 999.0); // may come up to 1 ms early
    EXPECT_EQ(probe.timeouts.load(), 1);
    EXPECT_EQ(probe.stops.load(), 1);
    EXPECT_FALSE(timer.running());

    // Stopping a stopped timer does nothing; stopped came once per thread.
    EXPECT_EQ(&timer.stop(), &timer.stopped);
    // Nothing posts ended within 30, so stopping a timer that is already stopped emitted no second
    // stopped.
    EXPECT_FALSE(probe.ended.Wait(30));
    EXPECT_EQ(probe.stops.load(), 1);

    // And it can be started again.
    timer.start(10);
    ASSERT_TRUE(probe.ended.Wait(5000));
    EXPECT_EQ(probe.timeouts.load(), 2);
    EXPECT_EQ(probe.stops.load(), 2);
}

TEST(Timer, PeriodicNextPeriodStartsAfterSlotsReturn)
{
    Timer timer(Timer::Periodic);
    std::vector<double> at;
    const auto start = SteadyClock::now();
    Semaphore three("", 0, 1);
    timer.timeout.connect([&] {
        at.push_back(msSince(start));
        // The slot sleeps 15 inside a 20 period, so if the next period starts only after the slot
        // returns, consecutive timeouts are at least 34 apart; for example, a first at 20 puts the
        // second no earlier than 54.
        sleepMs(15);
        if (at.size() == 3) {
            timer.stop(); // from a slot: no further timeout may follow
            three.Post(1);
        }
    });
    Probe probe;
    probe.attach(timer);
    timer.start(20);
    ASSERT_TRUE(three.Wait(5000));
    ASSERT_TRUE(probe.ended.Wait(5000));
    // Gives a wrongly scheduled fourth timeout time to show up before the count is checked.
    sleepMs(50);
    ASSERT_EQ(at.size(), 3u);
    EXPECT_EQ(probe.stops.load(), 1);
    for (size_t i = 1; i < at.size(); ++i)
        EXPECT_GE(at[i] - at[i - 1], 20 + 15 - 1.0);
}

TEST(Timer, StopFromOtherThreadEndsWithoutAnotherTimeout)
{
    Timer timer(Timer::Periodic);
    Probe probe;
    probe.attach(timer);
    timer.start(5);
    ASSERT_TRUE(probe.fired.Wait(5000));
    // Two timeouts show the periodic timer really repeats before it is stopped from the test
    // thread.
    ASSERT_TRUE(probe.fired.Wait(5000));
    timer.stop();
    EXPECT_FALSE(timer.running());
    ASSERT_TRUE(probe.ended.Wait(5000));
    const int seen = probe.timeouts.load();
    sleepMs(40);
    EXPECT_EQ(probe.timeouts.load(), seen);
    EXPECT_EQ(probe.stops.load(), 1);
}

TEST(Timer, StartOnRunningTimerRestartsCountdownFromNow)
{
    Timer timer(Timer::Periodic);
    Probe probe;
    probe.attach(timer);
    timer.start(3000);
    sleepMs(40);
    const auto restart = SteadyClock::now();
    timer.start(50);
    EXPECT_EQ(timer.interval(), 50);
    ASSERT_TRUE(probe.fired.Wait(5000));
    const double after = msSince(restart);
    EXPECT_GE(after, 49.0);
    // The old 3000 countdown would land far past 2000, so a timeout sooner than that shows the
    // restart replaced it.
    EXPECT_LT(after, 2000.0); // not the old countdown
    timer.stop();
    ASSERT_TRUE(probe.ended.Wait(5000));
    EXPECT_EQ(probe.stops.load(), 1);
}

TEST(Timer, SingleShotStartedAgainFromItsSlotFiresAgainThenStops)
{
    // The restart from the timeout slot uses 30 and then 0; for 0, the gap check below is
    // satisfied by any order of times.
    for (int again : {30, 0}) {
        Timer timer(Timer::SingleShot);
        Probe probe;
        std::vector<double> at;
        const auto start = SteadyClock::now();
        timer.timeout.connect([&] {
            at.push_back(msSince(start));
            if (at.size() == 1)
                timer.start(again);
        });
        probe.attach(timer);
        timer.start(20);
        ASSERT_TRUE(probe.ended.Wait(5000)) << again;
        // The restarted shot fired and the timer then stopped just once; the 30 wait sees no
        // second stopped.
        EXPECT_FALSE(probe.ended.Wait(30));
        ASSERT_EQ(at.size(), 2u) << again;
        EXPECT_GE(at[1] - at[0], again - 1.0);
        EXPECT_EQ(probe.stops.load(), 1);
    }
}

TEST(Timer, StartFromStoppedSlotCarriesOn)
{
    Timer timer(Timer::SingleShot);
    Probe probe;
    std::atomic<int> restarts{0};
    timer.stopped.connect([&] {
        // Only the first stopped restarts the timer, giving two timeouts and two stops before it
        // stays stopped.
        if (restarts.fetch_add(1) == 0)
            timer.start(10);
    });
    probe.attach(timer);
    timer.start(10);
    ASSERT_TRUE(probe.ended.Wait(5000));
    ASSERT_TRUE(probe.ended.Wait(5000));
    EXPECT_EQ(probe.timeouts.load(), 2);
    EXPECT_FALSE(timer.running());
}

TEST(Timer, NegativeIntervalWaitsWithoutFiringUntilStarted)
{
    Timer timer(Timer::Periodic);
    Probe probe;
    probe.attach(timer);
    // With -1 the timer counts as running but never fires within the 60 wait; the start(10) below
    // replaces that interval and it fires.
    timer.start(-1);
    EXPECT_FALSE(probe.fired.Wait(60));
    EXPECT_TRUE(timer.running());
    timer.start(10);
    EXPECT_TRUE(probe.fired.Wait(5000));
    timer.stop();
    EXPECT_TRUE(probe.ended.Wait(5000));
}

TEST(Timer, FunctionConstructorConnectsOneSlotEach)
{
    std::atomic<int> hits{0};
    Timer quiet(Timer::SingleShot, [&] { hits.fetch_add(1); });
    EXPECT_EQ(quiet.timeout.slotCount(), 1u);
    EXPECT_EQ(quiet.stopped.slotCount(), 1u);
    // notify runs the timeout slot on the calling thread without any start, so hits becomes 1;
    // emitting stopped by hand reaches only the default do-nothing function.
    quiet.notify();
    quiet.stopped.emit(); // the default stopped function does nothing
    EXPECT_EQ(hits.load(), 1);

    std::atomic<int> stops{0};
    Timer both(Timer::SingleShot, [&] { hits.fetch_add(1); }, [&] { stops.fetch_add(1); });
    Semaphore done("", 0, 1);
    both.stopped.connect([&] { done.Post(1); });
    // One shot adds the second hit, and the stopped function given to the constructor runs once.
    both.start(5);
    ASSERT_TRUE(done.Wait(5000));
    EXPECT_EQ(hits.load(), 2);
    EXPECT_EQ(stops.load(), 1);
}

struct CallbackLog {
    std::mutex mutex;
    std::vector<std::thread::id> threads;
    std::atomic<int> calls{0};
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    bool throws = false;

    static void call(void* data)
    {
        auto* self = static_cast<CallbackLog*>(data);
        // inside is above zero only while another call is still in progress, so any nonzero old
        // value counts as an overlap.
        if (self->inside.fetch_add(1) != 0)
            self->overlaps.fetch_add(1);
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->threads.push_back(std::this_thread::get_id());
        }
        self->calls.fetch_add(1);
        self->inside.fetch_sub(1);
        // The exception is raised after all bookkeeping, so counts stay right even when the
        // callback throws.
        if (self->throws)
            throw std::runtime_error("callback boom");
    }

    std::set<std::thread::id> threadsSince(size_t from)
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Returns the distinct thread ids recorded from index from on; from is clamped to the
        // size, so a from past the end gives an empty set.
        return {threads.begin() + static_cast<long>(std::min(from, threads.size())), threads.end()};
    }
    size_t size()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return threads.size();
    }
};

TEST(Timer, NotifyRunsSlotsAndCallbackOnCallerLeavingCountdown)
{
    CallbackLog log;
    Timer timer(Timer::SingleShot, &CallbackLog::call, &log);
    std::vector<std::thread::id> slotThreads;
    std::mutex slotMutex;
    timer.timeout.connect([&] {
        std::lock_guard<std::mutex> lock(slotMutex);
        slotThreads.push_back(std::this_thread::get_id());
    });
    Probe probe;
    probe.attach(timer);

    timer.start(60);
    // notify runs the callback and the slots on the test thread and leaves the 60 countdown
    // running, so the later shot comes from the timer's own thread and brings calls to 2.
    timer.notify();
    EXPECT_EQ(log.calls.load(), 1);
    EXPECT_EQ(log.threadsSince(0), std::set<std::thread::id>{std::this_thread::get_id()});
    EXPECT_TRUE(timer.running());

    ASSERT_TRUE(probe.ended.Wait(5000));
    EXPECT_EQ(log.calls.load(), 2);
    EXPECT_EQ(probe.timeouts.load(), 2);
    std::lock_guard<std::mutex> lock(slotMutex);
    ASSERT_EQ(slotThreads.size(), 2u);
    EXPECT_EQ(slotThreads[0], std::this_thread::get_id());
    EXPECT_NE(slotThreads[1], std::this_thread::get_id());
}

class TimerLogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("timer-test", true, false);
        Log::setLevel(Log::Debug);
    }
    void TearDown() override { Log::close(); }
};

TEST_F(TimerLogTest, ThrowingSlotsAndCallbackAreLoggedAndTimerKeepsRunning)
{
    CallbackLog log;
    log.throws = true;
    std::atomic<int> fired{0};
    Semaphore third("", 0, 1);
    Semaphore ended("", 0, 1);
    auto timer = std::make_unique<Timer>(Timer::Periodic, &CallbackLog::call, &log);
    timer->timeout.connect([&] {
        // The old value is 2 on the third timeout, which then posts third; every slot call then
        // throws.
        if (fired.fetch_add(1) == 2)
            third.Post(1);
        throw std::runtime_error("slot boom");
    });
    // The thrown int is logged as an unknown exception, and the later stopped slot is not reached,
    // so ended is never posted.
    timer->stopped.connect([] { throw 7; });
    timer->stopped.connect([&] { ended.Post(1); }); // not reached: the first throws

    ::testing::internal::CaptureStderr();
    timer->start(5);
    const bool reached = third.Wait(5000);
    timer->stop();
    const bool running = timer->running();
    // Gone, the timer has joined its thread: the third callback and the stopped
    // slots have run and logged.
    timer.reset();
    const std::string err = ::testing::internal::GetCapturedStderr();

    ASSERT_TRUE(reached);
    // At least three calls show the callback still ran after a timeout slot had thrown.
    EXPECT_GE(log.calls.load(), 3); // the callback still ran after the throwing slot
    EXPECT_FALSE(running);
    EXPECT_NE(err.find("slot boom"), std::string::npos) << err;
    EXPECT_NE(err.find("callback boom"), std::string::npos) << err;
    EXPECT_NE(err.find("unknown exception"), std::string::npos) << err;
}

TEST(Timer, StopStartRacesNeverLeaveTwoCountdownThreads)
{
    CallbackLog log;
    Timer timer(Timer::Periodic, &CallbackLog::call, &log);
    std::atomic<int> stops{0};
    timer.stopped.connect([&] { stops.fetch_add(1); });

    // First 300 stop and start pairs from one thread, with a yield every third pair to vary the
    // timing.
    for (int i = 0; i < 300; ++i) {
        timer.stop();
        if (i % 3 == 0)
            std::this_thread::yield();
        timer.start(1);
    }
    // Two stoppers and a starter at once.
    std::atomic<bool> go{false};
    auto hammer = [&](bool starter) {
        while (!go.load())
            std::this_thread::yield();
        for (int i = 0; i < 300; ++i) {
            if (starter)
                timer.start(1);
            else
                timer.stop();
        }
    };
    std::thread a(hammer, false), b(hammer, true), c(hammer, false);
    go = true;
    a.join();
    b.join();
    c.join();
    // Whatever the races left, this start must leave a running periodic timer.
    timer.start(1);

    // Let whatever should have ended end, then look at who still fires.
    sleepMs(60);
    ASSERT_TRUE(timer.running());
    const size_t mark = log.size();
    sleepMs(60);
    const auto live = log.threadsSince(mark);
    // After 60 to settle, calls in the next 60 must come from exactly one thread, never overlap
    // and keep coming, so no second countdown thread survived.
    EXPECT_EQ(live.size(), 1u);
    EXPECT_EQ(log.overlaps.load(), 0);
    EXPECT_GT(log.size(), mark);
}

TEST(Timer, DestroyingRunningTimerStopsAndJoinsIt)
{
    CallbackLog log;
    std::atomic<int> stops{0};
    for (int i = 0; i < 20; ++i) {
        auto timer = std::make_unique<Timer>(Timer::Periodic, &CallbackLog::call, &log);
        timer->stopped.connect([&] { stops.fetch_add(1); });
        // The interval alternates between 0 and 1, and every fourth timer gets 3 to run before it
        // is destroyed.
        timer->start(i % 2);
        if (i % 4 == 0)
            sleepMs(3);
        timer.reset();
        // Destroying a running timer stops it and emits stopped before the destructor returns; the
        // calls count staying the same after 30 shows no thread outlived its timer.
        EXPECT_EQ(stops.load(), i + 1); // stopped came before the destructor returned
    }
    const int calls = log.calls.load();
    sleepMs(30);
    EXPECT_EQ(log.calls.load(), calls);
}

TEST(Timer, DestroyingTimerWhoseSlotStartsItAgainReturns)
{
    // A timer that reschedules itself from its timeout or stopped slot,
    // destroyed while that slot runs: the restart must not keep its thread
    // alive, or the destructor would wait for ever.
    for (bool fromStopped : {false, true}) {
        std::atomic<bool> reschedule{true};
        Semaphore inSlot("", 0, 1);
        auto timer = std::make_unique<Timer>(Timer::SingleShot);
        Timer* raw = timer.get();
        auto again = [&, raw] {
            inSlot.Post(1);
            sleepMs(30);
            if (reschedule.load())
                raw->start(1);
        };
        if (fromStopped)
            timer->stopped.connect(again);
        else
            timer->timeout.connect(again);
        timer->start(1);
        ASSERT_TRUE(inSlot.Wait(5000));

        Semaphore destroyed("", 0, 1);
        // Destruction runs on another thread so a destructor that never returns shows up as a
        // failed 5000 wait instead of a hung test.
        std::thread destroyer([&] {
            timer.reset();
            destroyed.Post(1);
        });
        const bool returned = destroyed.Wait(5000);
        // Clearing reschedule lets a stuck destructor finish, so the join below returns and the
        // result can be reported.
        reschedule = false; // lets a stuck destructor finish so the test can report
        destroyer.join();
        EXPECT_TRUE(returned) << (fromStopped ? "stopped slot" : "timeout slot");
    }
}

TEST(Timer, FailedThreadCreationLeavesTimerStoppedAndStartable)
{
    pthread_attr_t defaults;
    // glibc's process-wide default thread attributes are read so the default stack size can be put
    // back afterwards.
    ASSERT_EQ(pthread_getattr_default_np(&defaults), 0);
    size_t stack = 0;
    pthread_attr_getstacksize(&defaults, &stack);

    // A default stack far larger than the address space makes creation fail.
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    // 1 << 46 bytes is 64 TiB, beyond what a thread stack can get, so creating the timer's thread
    // should fail; creating a std::thread reports that failure by throwing std::system_error.
    ASSERT_EQ(pthread_attr_setstacksize(&huge, size_t(1) << 46), 0);
    ASSERT_EQ(pthread_setattr_default_np(&huge), 0);

    Timer timer(Timer::SingleShot);
    Probe probe;
    probe.attach(timer);
    bool threw = false;
    try {
        timer.start(5);
    } catch (const std::system_error&) {
        threw = true;
    }
    // The default stack is put back before any check that could end the test, so later tests
    // create threads normally.
    pthread_attr_t restore;
    pthread_attr_init(&restore);
    pthread_attr_setstacksize(&restore, stack);
    ASSERT_EQ(pthread_setattr_default_np(&restore), 0);
    pthread_attr_destroy(&restore);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&defaults);

    if (!threw)
        GTEST_SKIP() << "thread creation did not fail on this system";
    // A failed start must leave the timer stopped, and with normal defaults a new start runs the
    // single shot once.
    EXPECT_FALSE(timer.running());
    timer.start(5);
    EXPECT_TRUE(timer.running());
    ASSERT_TRUE(probe.ended.Wait(5000));
    EXPECT_EQ(probe.timeouts.load(), 1);
}

} // namespace
