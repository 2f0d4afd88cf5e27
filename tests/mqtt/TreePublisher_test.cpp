/*
 * Tests TreePublisher, which takes entries from enqueue and hands them one at a time to its
 * callback while enqueue returns at once. Recorder blocks inside that callback until release(),
 * which freezes the publisher mid-entry. The tests can then queue more entries, check drain
 * time-outs and start a shutdown while one entry is still in progress. The last test calls drain
 * from inside the callback itself.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/TreePublisher.h"

namespace
{

using MQTT::QoS;
using MQTT::Retained;
using MQTT::TreePublisher;

TreePublisher::Entry entry(const std::string& path, Retained retained = Retained::No)
{
    return TreePublisher::Entry{path, retained, QoS::AtMostOnce};
}

// Records what the publisher hands over; the first entry can be held until
// the test releases it, so that later ones are known to be waiting.
class Recorder
{
public:
    // holding stays false once cleared, so only calls made before release() block. started is set
    // and waiters are woken before blocking, which lets waitStarted return while this call is
    // still held.
    void publish(const TreePublisher::Entry& e)
    {
        std::unique_lock<std::mutex> lock(mutex);
        started = true;
        changed.notify_all();
        changed.wait(lock, [this] { return !holding; });
        paths.push_back(e.path + (e.retained == Retained::Yes ? "+retained" : ""));
    }

    bool waitStarted()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [this] { return started; });
    }

    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        holding = false;
        changed.notify_all();
    }

    std::vector<std::string> published()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return paths;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = true;
    bool started = false;
    std::vector<std::string> paths;
};

TEST(TreePublisher, PublishesInOrderAndDropsAnEntryThatIsStillWaiting)
{
    Recorder recorder;
    // The callback only forwards to the recorder, so each publish blocks for as long as the
    // recorder holds it.
    TreePublisher publisher([&recorder](const TreePublisher::Entry& e) { recorder.publish(e); });
    ASSERT_TRUE(publisher.enqueue(entry("first")));
    ASSERT_TRUE(recorder.waitStarted());

    // "first" is being published, so a new "first" waits behind it.
    for (const char* path : {"a", "b", "a", "first", "b"})
        EXPECT_TRUE(publisher.enqueue(entry(path)));
    // A retained "a" is not merged into the waiting plain "a"; it is published as its own entry
    // after the others.
    EXPECT_TRUE(publisher.enqueue(entry("a", Retained::Yes)));
    // With a zero time-out, drain fails while entries remain queued behind the held one.
    EXPECT_FALSE(publisher.drain(0));

    recorder.release();
    EXPECT_TRUE(publisher.drain(5000));
    EXPECT_EQ(recorder.published(), (std::vector<std::string>{"first", "a", "b", "first", "a+retained"}));
}

TEST(TreePublisher, DrainGivesUpAfterItsTimeAndShutdownRefusesEntries)
{
    Recorder recorder;
    TreePublisher publisher([&recorder](const TreePublisher::Entry& e) { recorder.publish(e); });
    publisher.enqueue(entry("held"));
    ASSERT_TRUE(recorder.waitStarted());
    publisher.enqueue(entry("dropped"));

    // Gives up after 50 ms because "held" is still inside the callback.
    EXPECT_FALSE(publisher.drain(50));
    auto stopped = std::async(std::launch::async, [&publisher] { publisher.shutdown(); });
    // Shut down once it refuses entries; it still waits for the held one.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Loops until enqueue starts returning false, which shows shutdown has begun. The deadline
    // keeps the loop from spinning forever if it never does.
    while (publisher.enqueue(entry("dropped")) && std::chrono::steady_clock::now() < limit)
        std::this_thread::yield();
    EXPECT_FALSE(publisher.enqueue(entry("late")));
    EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    recorder.release();
    EXPECT_EQ(stopped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    // "dropped" never reaches the callback: entries still waiting at shutdown are discarded, and
    // only the one in progress finishes.
    EXPECT_EQ(recorder.published(), std::vector<std::string>{"held"});
}

TEST(TreePublisher, DrainOnItsOwnThreadDoesNotWait)
{
    std::promise<bool> drained;
    TreePublisher* self = nullptr;
    // self is set after construction because the callback needs the publisher it belongs to.
    // Called from the publisher's own thread, drain returns false at once instead of waiting out
    // its 60 s.
    TreePublisher publisher([&](const TreePublisher::Entry&) { drained.set_value(self->drain(60000)); });
    self = &publisher;
    publisher.enqueue(entry("x"));
    auto result = drained.get_future();
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_FALSE(result.get());
}

} // namespace
