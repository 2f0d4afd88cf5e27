// Handlers that may wait run on the client's request thread: what is
// answered meanwhile, in which order, what a full queue answers, a setter
// that waits outside the tree's lock, and the subscriptions that make the
// client ready.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "support/ClientSupport.h"
#include "support/MosquittoBroker.h"
#include "support/ProbeClient.h"

namespace
{
using Json = nlohmann::json;
using Result = LambdaTree::Result;
using Handling = MQTT::Client::Handling;

const std::string Root = "test/queued";

// Holds every caller until opened.
class Latch
{
public:
    // Counts the caller and wakes waitForCaller before blocking, so a test learns that a handler
    // has really reached the latch; the count is never lowered, so after the first caller
    // waitForCaller returns true at once.
    void wait()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ++waiting;
        changed.notify_all();
        opened.wait(lock, [this] { return open; });
    }
    // Opening lasts: every later wait returns at once, which lets TearDown free a handler that is
    // still blocked.
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
        opened.notify_all();
    }
    // True once a caller waits.
    bool waitForCaller(int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate form returns false only if the timeout passes with no caller having
        // arrived.
        return changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return waiting > 0; });
    }

private:
    std::mutex mutex;
    std::condition_variable opened;
    std::condition_variable changed;
    bool open = false;
    int waiting = 0;
};

// The probe records every message under Root, and the host is configured but not started, so each
// test registers its handlers before calling start().
class QueuedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("mqtt-queued-test", true, false);
        Log::setLevel(Log::Info);
        ASSERT_TRUE(broker.start());
        probe = std::make_unique<ProbeClient>(broker.url(), "queued-probe");
        ASSERT_TRUE(probe->connect());
        // The probe subscribes before the host exists, so no response or error the host publishes
        // goes unrecorded.
        ASSERT_TRUE(probe->subscribe(Root + "/#", 0));
        host = std::make_unique<MQTT::Client>(Root);
        host->setConfig(settingsFor(*host, broker.url(), "queued-host"));
    }

    void TearDown() override
    {
        // Releases first, so no handler is left blocked on the latch while the host is destroyed.
        latch.release();
        host.reset();
    }

    void start()
    {
        // The recorder is attached before start so the first connected signal cannot be missed.
        SignalRecorder connected(host->connected);
        host->start();
        ASSERT_TRUE(connected.waitFor(1));
    }

    void send(const std::string& name, const std::string& id, const std::string& payload = std::string())
    {
        // For example, send("slow", "2") publishes to test/queued/slow/request/2.
        ASSERT_TRUE(probe->send(Root + "/" + name + "/request/" + id, payload));
    }

    std::string reply(const std::string& name, const std::string& id, int timeoutMs = 10000)
    {
        const auto message = probe->waitFor(Root + "/" + name + "/response/" + id, timeoutMs);
        // A missing reply gives a readable placeholder that fails the comparison instead of
        // dereferencing an empty result.
        return message ? message->payload : "<no reply>";
    }

    std::size_t replies(const std::string& name)
    {
        std::size_t n = 0;
        for (const auto& message : probe->messages())
            n += message.topic.rfind(Root + "/" + name + "/response/", 0) == 0 ? 1 : 0;
        return n;
    }

    MosquittoBroker broker;
    std::unique_ptr<ProbeClient> probe;
    std::unique_ptr<MQTT::Client> host;
    Latch latch;
};

// Request slow/1 blocks the queued handler, slow/2 waits behind it, and the inline fast handler
// must still answer meanwhile.
TEST_F(QueuedTest, AWaitingHandlerHoldsUpNoInlineRequestAndQueuedOnesAnswerInOrder)
{
    std::mutex mutex;
    std::vector<std::string> order;
    host->subscribeRpc(
        "slow",
        [&](const std::string&, const std::string&, const std::string& id) {
            if (id == "1")
                latch.wait();
            std::lock_guard<std::mutex> lock(mutex);
            order.push_back(id);
            return MQTT::Client::makeRpcCompleted(id);
        },
        Handling::Queued);
    host->subscribeRpc("fast", [](const std::string&, const std::string&, const std::string&) {
        return MQTT::Client::makeRpcCompleted("fast");
    });
    start();

    send("slow", "1");
    // Waiting for the blocked caller ensures slow/2 and fast/1 arrive while the queue is busy, not
    // before slow/1 started.
    ASSERT_TRUE(latch.waitForCaller());
    send("slow", "2");
    send("fast", "1");
    EXPECT_EQ(reply("fast", "1"), R"({"completed":true,"data":"fast"})");
    // Checked after fast has answered, so slow/2 did not overtake the blocked slow/1.
    EXPECT_EQ(replies("slow"), 0u);

    latch.release();
    EXPECT_EQ(reply("slow", "1"), R"({"completed":true,"data":"1"})");
    EXPECT_EQ(reply("slow", "2"), R"({"completed":true,"data":"2"})");
    // The handler pushes on the request thread, so the vector is read under the same mutex.
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(order, (std::vector<std::string>{"1", "2"}));
}

// Id 0 runs and blocks, ids 1 to QueuedRequests fill the queue, and id QueuedRequests+1 must be
// refused with the configured busy error without waiting.
TEST_F(QueuedTest, AFullQueueRefusesAtOnceWithTheBusyError)
{
    const Json busy = {{"code", 150}, {"what", "TransactionInProgress"}};
    host->setBusyError(busy);
    host->subscribeRpc(
        "slow",
        [&](const std::string&, const std::string&, const std::string& id) {
            if (id == "0")
                latch.wait();
            return MQTT::Client::makeRpcCompleted(id);
        },
        Handling::Queued);
    // A queued command with nothing to answer on is refused on "error".
    host->subscribeCommand("tick", [](const MQTT::Message&) {}, true, Handling::Queued);
    start();

    send("slow", "0");
    ASSERT_TRUE(latch.waitForCaller());
    for (std::size_t i = 1; i <= MQTT::Client::QueuedRequests; ++i)
        send("slow", std::to_string(i));
    const std::string over = std::to_string(MQTT::Client::QueuedRequests + 1);
    send("slow", over);
    EXPECT_EQ(reply("slow", over), MQTT::Client::makeRpcFailed(busy));
    ASSERT_TRUE(probe->publish(Root + "/tick", ""));
    const auto error = probe->waitFor(Root + "/error");
    ASSERT_TRUE(error);
    // The refusal on the error topic names the command's full topic together with the busy error.
    EXPECT_EQ(Json::parse(error->payload), (Json{{"command", Root + "/tick"}, {"error", busy}}));
    // Only the refusal has been answered so far; the queued requests are still waiting behind id
    // 0.
    EXPECT_EQ(replies("slow"), 1u);

    latch.release();
    // Once released, id 0 and every queued id complete, each echoing its own id.
    for (std::size_t i = 0; i <= MQTT::Client::QueuedRequests; ++i)
        EXPECT_EQ(reply("slow", std::to_string(i)), MQTT::Client::makeRpcCompleted(std::to_string(i)));
}

TEST_F(QueuedTest, ASetterThatWaitsLeavesTheTreeFreeAndItsNodeIsRemovedOnlyOnceItReturned)
{
    // Atomic because the getter threads and the setter's request thread read and write it
    // concurrently.
    std::atomic<int> clock{5};
    std::atomic<bool> setterReturned{false};
    LambdaTree tree;
    tree.insert({"clock", LambdaTree([&clock] { return Result{true, clock.load()}; },
                                     [&](const Json& value) {
                                         latch.wait();
                                         clock = value.get<int>();
                                         setterReturned = true;
                                         return Result{true, value};
                                     })});
    tree.insert({"status", LambdaTree([] { return Result{true, "up"}; })});
    // With an empty prefix the nodes answer on clock/get, clock/set, status/get and the whole-tree
    // get.
    ASSERT_TRUE(host->subscribeLambdaTree(tree, ""));
    start();

    // Payload "7" is parsed as JSON, so the setter receives the integer 7.
    send("clock/set", "s", "7");
    ASSERT_TRUE(latch.waitForCaller());
    // Gets of the node, of another one and of the whole tree meanwhile.
    send("clock/get", "g");
    send("status/get", "g");
    send("get", "g");
    // Still 5 because the setter blocks on the latch before assigning, and the get is not held
    // behind it.
    EXPECT_EQ(reply("clock/get", "g"), R"({"completed":true,"data":5})");
    EXPECT_EQ(reply("status/get", "g"), R"({"completed":true,"data":"up"})");
    EXPECT_EQ(reply("get", "g"), R"({"completed":true,"data":{"clock":5,"status":"up"}})");
    EXPECT_EQ(replies("clock/set"), 0u);

    // The setter's owner may go once its nodes are gone: not before the
    // setter returned.
    auto removed = std::async(std::launch::async, [this] { return host->unsubscribeLambdaTree("clock"); });
    // A timeout after 300 ms shows that the removal is still waiting on the blocked setter.
    EXPECT_EQ(removed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    latch.release();
    EXPECT_TRUE(removed.get());
    EXPECT_TRUE(setterReturned);
    // The node went between the setter and its reading: the set says so.
    EXPECT_NE(reply("clock/set", "s").find(R"("completed":false)"), std::string::npos);
}

TEST_F(QueuedTest, EverythingIsSubscribedInFewPacketsBeforeTheClientIsReady)
{
    // Each RPC name subscribes two filters, so 700 names give 1400 confirmed subscriptions.
    const std::size_t names = 700;
    for (std::size_t i = 0; i < names; ++i) {
        host->subscribeRpc("rpc/number/" + std::to_string(i), [](const std::string&, const std::string&,
                                                                 const std::string&) {
            return MQTT::Client::makeRpcCompleted(nullptr);
        });
    }
    TopicRecorder subscribed(host->subscribed);
    SignalRecorder connected(host->connected);
    SignalRecorder disconnected(host->disconnected);
    EXPECT_FALSE(host->isReady());
    // Stderr is captured only around start, so the summary line of this connection is the one
    // found.
    testing::internal::CaptureStderr();
    host->start();
    ASSERT_TRUE(connected.waitFor(1));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(host->isReady());
    // Every filter was confirmed before connected was raised.
    EXPECT_EQ(subscribed.entries().size(), 2 * names);
    const std::string line = "[MQTT::Client] All " + std::to_string(2 * names) + " topics subscribed in ";
    const auto at = log.find(line);
    ASSERT_NE(at, std::string::npos) << log;
    // stoul reads the packet count that follows the prefix and stops at the first non-digit
    // character.
    const std::size_t packets = std::stoul(log.substr(at + line.size()));
    EXPECT_GE(packets, 1u);
    // 1400 filters in at most three packets shows that they are batched instead of sent one per
    // packet.
    EXPECT_LE(packets, 3u);

    // A request on the last filter is answered at once.
    send("rpc/number/" + std::to_string(names - 1), "last");
    EXPECT_EQ(reply("rpc/number/" + std::to_string(names - 1), "last"), R"({"completed":true})");

    // After the broker dies, readiness drops; after the second connected signal it holds again,
    // which means every filter was confirmed anew.
    broker.kill();
    ASSERT_TRUE(disconnected.waitFor(1));
    EXPECT_FALSE(host->isReady());
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(connected.waitFor(2, 30000));
    EXPECT_TRUE(host->isReady());
}

} // namespace
