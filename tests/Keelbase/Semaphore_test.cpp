/*
 * Tests the Semaphore wrapper, built from a name, an initial count and a maximum. Try takes a
 * count if one is there, and Wait takes a millisecond bound where 0 only tries and -1 waits
 * without limit. The tests check that the initial count is capped but posts are not, and that a
 * failed creation makes every call fail. They also check timing, wake-ups from another thread and
 * ordering of data between Post and Wait. Further cases cover exact counting with several waiters
 * and a signal that ends an unbounded wait without taking a count.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <thread>
#include <vector>

#include "Semaphore.h"

namespace
{

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point start)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Takes counts until Try fails and returns how many it took.
int drain(Semaphore& sem)
{
    int n = 0;
    while (sem.Try())
        ++n;
    return n;
}

TEST(Semaphore, InitialCountIsCappedByMaximumButPostsAreNot)
{
    // The initial count 5 is capped to the maximum 1, so one Try succeeds and the next fails.
    Semaphore sem("gate", 5, 1);
    EXPECT_EQ(sem.GetName(), "gate");
    EXPECT_EQ(sem.GetMaxCount(), 1u);
    EXPECT_TRUE(sem.Try());
    EXPECT_FALSE(sem.Try());

    // The test expects Post(0) to leave one count and Post(3) three, beyond the maximum of 1.
    EXPECT_TRUE(sem.Post(0));
    EXPECT_EQ(drain(sem), 1);
    EXPECT_TRUE(sem.Post(3));
    EXPECT_EQ(drain(sem), 3);
}

TEST(Semaphore, FailedCreationMakesEveryOperationFail)
{
    // A count beyond what the system semaphore can hold cannot be created.
    Semaphore sem("broken", UINT_MAX, UINT_MAX);
    EXPECT_FALSE(sem.Post(1));
    EXPECT_FALSE(sem.Try());
    EXPECT_FALSE(sem.Wait(0));
    EXPECT_FALSE(sem.Wait(10));
    EXPECT_FALSE(sem.Wait(-1));
    EXPECT_EQ(sem.GetName(), "broken");
}

TEST(Semaphore, PostStopsAtFirstFailureKeepingEarlierPosts)
{
    // INT_MAX - 1 plus one post reaches INT_MAX, so the second post fails and Post reports false;
    // two Trys then bring the count to INT_MAX - 2, leaving room for Post(2).
    Semaphore sem("", INT_MAX - 1, UINT_MAX);
    EXPECT_FALSE(sem.Post(3)); // the first post reaches the limit, the second fails
    EXPECT_TRUE(sem.Try());
    EXPECT_TRUE(sem.Try());
    EXPECT_TRUE(sem.Post(2));
}

TEST(Semaphore, ZeroWaitOnlyTries)
{
    Semaphore sem("", 0, 1);
    EXPECT_FALSE(sem.Wait(0));
    sem.Post(1);
    EXPECT_TRUE(sem.Wait(0));
    EXPECT_FALSE(sem.Wait(0));
}

TEST(Semaphore, BoundedWaitTimesOutNoEarlierThanItsBound)
{
    Semaphore sem("", 0, 1);
    for (int ms : {1, 60}) {
        const auto start = Clock::now();
        EXPECT_FALSE(sem.Wait(ms));
        // The elapsed time must be at least the bound, for both a 1 ms and a 60 ms wait.
        EXPECT_GE(msSince(start), ms);
    }
    // A count already there is taken at once, also with a long bound.
    sem.Post(1);
    EXPECT_TRUE(sem.Wait(1999));
}

TEST(Semaphore, PostFromOtherThreadEndsBoundedAndUnboundedWaits)
{
    Semaphore sem("", 0, 1);
    // The same wake-up is checked with a 5000 ms bound and with no bound; the poster posts after
    // 20 ms, 4000 ms is a loose ceiling, and no count may be left over.
    for (int bound : {5000, -1}) {
        std::thread poster([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            sem.Post(1);
        });
        const auto start = Clock::now();
        EXPECT_TRUE(sem.Wait(bound));
        EXPECT_LT(msSince(start), 4000);
        poster.join();
        EXPECT_FALSE(sem.Try());
    }
}

TEST(Semaphore, BoundedWaitOrdersDataPublishedBeforePost)
{
    // Data written before Post is visible after a bounded Wait; the race
    // detector must see that ordering too.
    Semaphore ready("", 0, 1);
    Semaphore done("", 0, 1);
    std::vector<int> box;
    std::thread producer([&] {
        for (int i = 0; i < 200; ++i) {
            box.push_back(i);
            ready.Post(1);
            // The producer waits for done before pushing again, so the vector never changes while
            // the main thread reads it.
            ASSERT_TRUE(done.Wait(5000));
        }
    });
    for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(ready.Wait(5000));
        ASSERT_EQ(box.back(), i);
        done.Post(1);
    }
    producer.join();
}

TEST(Semaphore, ManyWaitersTakeExactlyThePostedCounts)
{
    Semaphore sem("", 0, 1);
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t)
        waiters.emplace_back([&] {
            for (int i = 0; i < 250; ++i)
                if (sem.Wait(5000))
                    taken.fetch_add(1);
        });
    // Posts are not capped by the maximum of 1, so all 1000 counts are kept and the 4 × 250 Waits
    // take every one.
    for (int i = 0; i < 1000; ++i)
        sem.Post(1);
    for (auto& w : waiters)
        w.join();
    EXPECT_EQ(taken.load(), 1000);
    EXPECT_FALSE(sem.Try());
}

// Counts handler runs so the test can check the signal was delivered.
std::atomic<int> handled{0};
void onSignal(int)
{
    handled.fetch_add(1);
}

TEST(Semaphore, UnboundedWaitInterruptedBySignalHandlerFailsWithoutTakingCount)
{
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no restart: the wait must see the interruption
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

    Semaphore sem("", 0, 1);
    std::atomic<int> result{-1};
    std::thread waiter([&] { result = sem.Wait(-1) ? 1 : 0; });
    // The signal may land before the waiter blocks; keep knocking until the
    // wait returns.
    for (int i = 0; i < 500 && result.load() < 0; ++i) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (result.load() < 0)
        sem.Post(1); // let the waiter go before failing
    waiter.join();
    sigaction(SIGUSR1, &previous, nullptr);

    // The wait reported failure, and one new post then yields exactly one count, so the
    // interrupted wait took none.
    EXPECT_EQ(result.load(), 0);
    EXPECT_GT(handled.load(), 0);
    sem.Post(1);
    EXPECT_TRUE(sem.Try());
    EXPECT_FALSE(sem.Try());
}

} // namespace
