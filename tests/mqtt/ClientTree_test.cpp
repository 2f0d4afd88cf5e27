// The master state tree over a real broker: topics, RPC and command replies,
// monitors with their throttle, re-registration, and the lock rules that
// keep getters, setters and signal emissions from blocking one another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Log.h"
#include "Utils.h"
#include "support/ClientSupport.h"
#include "support/MosquittoBroker.h"
#include "support/ProbeClient.h"

namespace
{
using Json = nlohmann::json;
using Result = LambdaTree::Result;
using MQTT::QoS;
using MQTT::Retained;

const std::string Root = "test/tree";

// Ends the test program when a scenario has not finished in time: a
// deadlock would otherwise hang the whole suite.
class Watchdog
{
public:
    // The thread waits up to the given seconds for the destructor to set done. The predicate also
    // sees a done that was set before the wait began, so a scenario that ends at once never
    // aborts.
    explicit Watchdog(const char* scenario, int seconds = 30)
        : thread([this, scenario, seconds] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!finished.wait_for(lock, std::chrono::seconds(seconds), [this] { return done; })) {
                std::fprintf(stderr, "Deadlock: '%s' did not finish within %d s\n", scenario, seconds);
                std::abort();
            }
        })
    {
    }

    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // Declared after mutex, finished and done, so the thread started in the member initialiser
    // runs only once they exist.
    std::thread thread;
};

// Emits a signal in a loop on its own thread for as long as it lives.
class Emitter
{
public:
    explicit Emitter(Signal<>& signal)
        : thread([this, &signal] {
            // Emits with no pause, so every monitor start and stop in the test meets the signal in
            // mid-emission.
            while (!stop)
                signal.emit();
        })
    {
    }
    ~Emitter()
    {
        stop = true;
        thread.join();
    }

private:
    std::atomic<bool> stop{false};
    // Declared after stop for the same reason: the thread reads stop as soon as it starts.
    std::thread thread;
};

// What the test tree's getters and setters read and write. Its signals
// outlive the client, whose master tree holds slots on them.
struct State
{
    std::mutex mutex; // guards registerValue and setterCalls
    Json registerValue = Json::parse(R"({"x":1,"y":[5,6]})");
    int setterCalls = 0;
    // Milliseconds the register getter sleeps before reading; 0 means no delay.
    std::atomic<int> slowMs{0};

    // Read by the getters of "status/counter" and "alarm". fire increments them before emitting,
    // so any read caused by the emission sees the new value.
    std::atomic<int> counter{0};
    Signal<> counterChanged;
    std::atomic<int> alarm{0};
    Signal<> alarmChanged;

    // Taken by the getter of "locked"; the getter reports when it is about
    // to take it while armed.
    std::mutex locked;
    // One-shot: exchanging it to false lets only the first armed getter call set_value, since a
    // promise can be fulfilled only once.
    std::atomic<bool> lockedArmed{false};
    std::promise<void> lockedEntered;
    Signal<> lockedChanged;

    Signal<> joinerChanged;
};

// status (Branch: service, counter with a signal), register (whole value,
// object), alarm (signal), broken (failing getter), locked and joiner.
LambdaTree makeTree(State& s)
{
    LambdaTree status;
    status.insert({"service", LambdaTree([] { return Result{true, "running"}; })});
    // A node built with a signal gets a monitor topic, here "status/counter/monitor". A node
    // without one, such as "service", gets no monitor.
    status.insert({"counter", LambdaTree([&s] { return Result{true, s.counter.load()}; }, s.counterChanged)});

    LambdaTree reg(
        [&s] {
            // The sleep comes before the lock, so a slow read does not hold s.mutex against the
            // setter or the test.
            if (s.slowMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.slowMs.load()));
            std::lock_guard<std::mutex> lock(s.mutex);
            return Result{true, s.registerValue};
        },
        [&s](const Json& value) {
            std::lock_guard<std::mutex> lock(s.mutex);
            ++s.setterCalls;
            // Any non-object, such as "5" or "4", is refused with code 201 and the stored value is
            // kept; setterCalls counts refused calls too.
            if (!value.is_object())
                return Result{false, Json{{"code", 201}, {"what", "InvalidArgument"}}};
            s.registerValue = value;
            return Result{true, nullptr};
        });
    // A whole-value node is written only as a whole. A set of "register/x" is refused without
    // calling the setter, and a set of "register" replaces the value, so {"x":3} drops "y".
    reg.setWholeValue(true);

    LambdaTree tree;
    tree.insert({"status", status});
    tree.insert({"register", reg});
    tree.insert({"alarm", LambdaTree([&s] { return Result{true, s.alarm.load()}; }, s.alarmChanged)});
    // Always fails with code 202. A get of the root or of "broken" then reports completed false,
    // null as this node's data, and the error under the node's name.
    tree.insert({"broken", LambdaTree([] { return Result{false, Json{{"code", 202}, {"what", "Device"}}}; })});
    tree.insert({"locked", LambdaTree(
                               [&s] {
                                   if (s.lockedArmed.exchange(false))
                                       s.lockedEntered.set_value();
                                   // Blocks here while the test holds s.locked, which keeps the
                                   // thread handling the request inside the getter.
                                   std::lock_guard<std::mutex> lock(s.locked);
                                   return Result{true, "unlocked"};
                               },
                               s.lockedChanged)});
    // The setter returns only after the emitting thread has ended. An emission that waited for the
    // tree the setter holds would never end, and the joiner test's watchdog would then abort.
    tree.insert({"joiner", LambdaTree([] { return Result{true, "joined"}; },
                                      [&s](const Json&) {
                                          // The emission's notifier runs on this other
                                          // thread while the setter holds the tree.
                                          std::thread emitting([&s] { s.joinerChanged.emit(); });
                                          emitting.join();
                                          return Result{true, nullptr};
                                      },
                                      s.joinerChanged)});
    return tree;
}

// For "get" this gives "test/tree/get/request/+" and "test/tree/get/request/+/+".
std::vector<std::string> requestFilters(const std::string& name)
{
    const std::string base = Root + "/" + name + "/request/";
    return {base + "+", base + "+/+"};
}

class ClientTreeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("mqtt-tree-test", true, false);
        Log::setLevel(Log::Debug);
        ASSERT_TRUE(broker.start());
        probe = std::make_unique<ProbeClient>(broker.url());
        ASSERT_TRUE(probe->connect());
        ASSERT_TRUE(probe->subscribe(Root + "/#"));
        host = std::make_unique<MQTT::Client>(Root);
        host->setConfig(settingsFor(*host, broker.url(), "tree-host"));
    }

    void TearDown() override { host.reset(); }

    // Hands the test tree over before the start, starts, and waits until the
    // broker confirmed the filters and the client raised connected.
    void startWithTree(const std::vector<std::string>& filters = {})
    {
        // Both the tree and the recorders are in place before start, so the waits below see what
        // the first connection registered.
        ASSERT_TRUE(host->subscribeLambdaTree(makeTree(state), ""));
        TopicRecorder subscribed(host->subscribed);
        SignalRecorder connected(host->connected);
        host->start();
        ASSERT_TRUE(connected.waitFor(1));
        std::vector<std::string> all = filters;
        // These are the filters every started tree has: the root's get, set and monitor, the set
        // of "register", and the monitors of the two nodes with signals.
        for (const char* name : {"get", "set", "monitor", "status/counter/monitor", "register/set", "alarm/monitor"})
            for (const auto& filter : requestFilters(name))
                all.push_back(filter);
        for (const auto& filter : all)
            ASSERT_TRUE(subscribed.waitFor(filter)) << filter;
        ASSERT_TRUE(subscribed.waitFor(Root + "/monitor"));
    }

    // Sends an RPC request and returns the reply's payload.
    std::string call(const std::string& name, const std::string& payload)
    {
        // Ids count up from 1 in each test, so a test's first call is answered on
        // ".../response/1"; the ordering checks of the empty-payload set test rely on this.
        const std::string id = std::to_string(++requestId);
        EXPECT_TRUE(probe->publish(Root + "/" + name + "/request/" + id, payload));
        const auto reply = probe->waitFor(Root + "/" + name + "/response/" + id, 10000);
        // On a time-out the returned text names the request and matches no expected reply, so the
        // comparison fails and shows which call went unanswered.
        return reply ? reply->payload : "<no reply to " + name + ">";
    }

    void command(const std::string& topic, const std::string& payload)
    {
        EXPECT_TRUE(probe->publish(Root + "/" + topic, payload));
    }

    // Queues a publication behind everything queued so far and waits for
    // it: whatever the publisher had to send before has been sent.
    void flushPublisher()
    {
        ASSERT_TRUE(host->publishLambdaTreeNode("status/service", Retained::No, QoS::AtMostOnce));
        ASSERT_TRUE(probe->waitFor(Root + "/status/service", 10000));
    }

    std::size_t indexOf(const std::string& topic)
    {
        const auto all = probe->messages();
        for (std::size_t i = 0; i < all.size(); ++i)
            if (all[i].topic == topic)
                return i;
        // Gives the position of the first message on the topic, or the list's size when none
        // arrived; comparing with messages().size() therefore checks that nothing came.
        return all.size();
    }

    void fire(Signal<>& signal, std::atomic<int>& value)
    {
        // Incremented before the emission, so a getter run for it reads the new value, for example
        // 1 after 0.
        ++value;
        signal.emit();
    }

    // Declared first, so it is destroyed last: after the client, whose tree holds references to it
    // and slots on its signals.
    State state;
    MosquittoBroker broker;
    std::unique_ptr<ProbeClient> probe;
    std::unique_ptr<MQTT::Client> host;
    int requestId = 0;
};

TEST_F(ClientTreeTest, TopicsOfTheTreeHandedOverBeforeStartAreRegisteredAtTheFirstConnection)
{
    // Expected are get filters for nodes at every depth, set filters for "register/x" and the
    // root, and three topics without a request level, which take commands.
    std::vector<std::string> filters;
    for (const char* node : {"status", "status/service", "register", "register/y/1", "broken", "alarm"})
        for (const auto& filter : requestFilters(std::string(node) + "/get"))
            filters.push_back(filter);
    for (const char* node : {"register/x", ""})
        for (const auto& filter : requestFilters(Utils::combinePath(node, "set")))
            filters.push_back(filter);
    filters.push_back(Root + "/status/get");
    filters.push_back(Root + "/register/set");
    filters.push_back(Root + "/status/counter/monitor");
    startWithTree(filters);

    // Completed is false only because "broken" fails. Its data is null and its error is listed
    // under its name, while every other node's value is present.
    EXPECT_EQ(call("get", ""), R"({"completed":false,"data":{"alarm":0,"broken":null,"joiner":"joined",)"
                               R"("locked":"unlocked","register":{"x":1,"y":[5,6]},)"
                               R"("status":{"counter":0,"service":"running"}},)"
                               R"("error":{"broken":{"code":202,"what":"Device"}}})");
    // Only "register" is written; the publication before the reply
    // refreshes the whole tree, which the reply then shows.
    EXPECT_EQ(call("set", R"({"register":{"x":3}})"),
              R"({"completed":true,"data":{"alarm":0,"broken":null,"joiner":"joined",)"
              R"("locked":"unlocked","register":{"x":3},)"
              R"("status":{"counter":0,"service":"running"}}})");
    EXPECT_EQ(state.setterCalls, 1);
}

TEST_F(ClientTreeTest, RootHasNoMonitorWithoutANotifyNode)
{
    // This tree has no node with a signal, so neither the root nor "status" gets a monitor.
    LambdaTree plain;
    plain.insert({"status", LambdaTree([] { return Result{true, 1}; })});
    ASSERT_TRUE(host->subscribeLambdaTree(plain, ""));
    TopicRecorder subscribed(host->subscribed);
    SignalRecorder connected(host->connected);
    host->start();
    ASSERT_TRUE(connected.waitFor(1));
    for (const auto& filter : requestFilters("get"))
        ASSERT_TRUE(subscribed.waitFor(filter));

    // Handled one after the other: a monitor request would be answered
    // before the get that follows it.
    ASSERT_TRUE(probe->publish(Root + "/monitor/request/1", ""));
    EXPECT_EQ(call("get", ""), R"({"completed":true,"data":{"status":1}})");
    EXPECT_EQ(indexOf(Root + "/monitor/response/1"), probe->messages().size());
    for (const auto& entry : subscribed.entries())
        EXPECT_EQ(entry.first.find("monitor"), std::string::npos) << entry.first;
}

TEST_F(ClientTreeTest, RpcRepliesByteForByte)
{
    startWithTree();
    struct Case
    {
        std::string name;
        std::string payload;
        std::string reply;
    };
    // The cases run in order on shared state. The {"x":2} written by the fifth case stays, so the
    // refused "5" shows it as data and "register/x/get" reads 2. A skip time of -5 or 2.5 becomes
    // 0, an empty payload starts the monitor with 0, and stopping twice is answered the same both
    // times.
    const Case cases[] = {
        {"status/get", "", R"({"completed":true,"data":{"counter":0,"service":"running"}})"},
        {"status/service/get", "ignored", R"({"completed":true,"data":"running"})"},
        {"broken/get", "", R"({"completed":false,"error":{"broken":{"code":202,"what":"Device"}}})"},
        {"register/set", "{bad", R"({"completed":false,"error":{"description":"Malformed json"}})"},
        {"register/set", R"({"x":2})", R"({"completed":true,"data":{"x":2}})"},
        {"register/set", "5",
         R"({"completed":false,"data":{"x":2},"error":{"register":{"code":201,"what":"InvalidArgument"}}})"},
        {"register/x/get", "", R"({"completed":true,"data":2})"},
        {"status/counter/monitor", "not json", R"({"completed":false,"error":{"description":"Malformed json"}})"},
        {"status/counter/monitor", R"({"active":"yes"})",
         R"({"completed":false,"error":{"description":"'active' must be boolean"}})"},
        {"status/counter/monitor", "{}", R"({"completed":false,"error":{"description":"'active' must be boolean"}})"},
        {"status/counter/monitor", "[true]",
         R"({"completed":false,"error":{"description":"'active' must be boolean"}})"},
        {"status/counter/monitor", R"({"active":true,"skipChangesForMs":-5})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
        {"status/counter/monitor", R"({"active":true,"skipChangesForMs":2.5})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
        {"status/counter/monitor", R"({"active":true,"skipChangesForMs":500})",
         R"({"completed":true,"data":{"active":true,"skipChangesForMs":500}})"},
        {"status/counter/monitor", "", R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})"},
        {"status/counter/monitor", R"({"active":false})", R"({"completed":true,"data":{"active":false}})"},
        {"status/counter/monitor", R"({"active":false})", R"({"completed":true,"data":{"active":false}})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call(c.name, c.payload), c.reply) << c.name << " " << c.payload;
}

TEST_F(ClientTreeTest, SetPublishesTheNodeBeforeItsReplyAndAnEmptyPayloadWritesNothing)
{
    startWithTree();
    EXPECT_EQ(call("register/set", ""), R"({"completed":true,"data":{"x":1,"y":[5,6]}})");
    EXPECT_EQ(state.setterCalls, 0);
    // Response id 1 belongs to this test's first call; the node's publication comes before it in
    // the probe's list.
    EXPECT_LT(indexOf(Root + "/register"), indexOf(Root + "/register/set/response/1"));
    const auto first = probe->waitFor(Root + "/register");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, R"({"x":1,"y":[5,6]})");
    // The publication made by a set is not retained.
    EXPECT_FALSE(first->retained);

    EXPECT_EQ(call("register/set", R"({"x":9})"), R"({"completed":true,"data":{"x":9}})");
    EXPECT_EQ(state.setterCalls, 1);
    const auto second = probe->waitFor(Root + "/register");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, R"({"x":9})");
    EXPECT_LT(indexOf(Root + "/register"), indexOf(Root + "/register/set/response/2"));
}

TEST_F(ClientTreeTest, WholeValueNodeRefusesASetOfASubNode)
{
    startWithTree({Root + "/register/x/set/request/+"});
    // Refused without calling the setter: the data is the current "x", 1, and the error sits under
    // the whole-value node "register".
    EXPECT_EQ(call("register/x/set", "7"),
              R"({"completed":false,"data":1,"error":{"register":{"code":201,"what":"InvalidArgument"}}})");
    EXPECT_EQ(state.setterCalls, 0);
    EXPECT_EQ(call("register/set", R"({"x":7,"y":[]})"), R"({"completed":true,"data":{"x":7,"y":[]}})");
    EXPECT_EQ(state.setterCalls, 1);
}

TEST_F(ClientTreeTest, Commands)
{
    startWithTree({Root + "/broken/get", Root + "/register/set"});

    // A command gets no reply. A failing getter is reported on Root + "/error" naming the
    // command's node, and the node's value, null, is published after that.
    command("broken/get", "");
    const auto error = probe->waitFor(Root + "/error");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->payload, R"({"command":"broken","error":{"broken":{"code":202,"what":"Device"}}})");
    const auto value = probe->waitFor(Root + "/broken");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->payload, "null");
    EXPECT_LT(indexOf(Root + "/error"), indexOf(Root + "/broken"));

    command("register/set", "{bad");
    const auto malformed = probe->waitFor(Root + "/error");
    ASSERT_TRUE(malformed);
    EXPECT_EQ(malformed->payload, R"({"command":"register/set","error":"Malformed json"})");

    // A refused set still republishes the node, here with its unchanged value.
    command("register/set", "4");
    const auto refused = probe->waitFor(Root + "/error");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->payload, R"({"command":"register/set","error":{"register":{"code":201,"what":"InvalidArgument"}}})");
    const auto unchanged = probe->waitFor(Root + "/register");
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged->payload, R"({"x":1,"y":[5,6]})");

    command("register/set", R"({"x":5})");
    const auto written = probe->waitFor(Root + "/register");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->payload, R"({"x":5})");

    // The number 1 is not taken as a boolean: only true or false passes.
    command("status/counter/monitor", R"({"active":1})");
    const auto notBoolean = probe->waitFor(Root + "/error");
    ASSERT_TRUE(notBoolean);
    EXPECT_EQ(notBoolean->payload, R"({"command":"status/counter/monitor","error":"'active' must be boolean"})");
}

TEST_F(ClientTreeTest, MonitorCommandPublishesTheCachedValueAndASecondStartReplacesTheFirst)
{
    startWithTree();
    state.counter = 41; // not read: the start publishes the cached value
    command("status/counter/monitor", "");
    auto cached = probe->waitFor(Root + "/status/counter");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->payload, "0");

    // The new notifier throttles for ever (the largest skip time); the first
    // one would not.
    command("status/counter/monitor", R"({"active":true,"skipChangesForMs":18446744073709551615})");
    cached = probe->waitFor(Root + "/status/counter");
    ASSERT_TRUE(cached);
    EXPECT_EQ(cached->payload, "0");

    // 42 goes out as the first change after the start. The next change, 43, falls within the
    // endless skip time, so the three messages are 0, 0 and 42.
    fire(state.counterChanged, state.counter);
    const auto changed = probe->waitFor(Root + "/status/counter");
    ASSERT_TRUE(changed);
    EXPECT_EQ(changed->payload, "42");
    fire(state.counterChanged, state.counter);
    flushPublisher();
    EXPECT_EQ(probe->messagesOn(Root + "/status/counter").size(), 3u);

    // Stopping publishes nothing; changes are no longer published.
    command("status/counter/monitor", R"({"active":false})");
    // The get calls the getter directly and reads 43, unlike the monitor's cached value.
    EXPECT_EQ(call("status/counter/get", ""), R"({"completed":true,"data":43})");
    // 44 is not published, so the count stays at three.
    fire(state.counterChanged, state.counter);
    flushPublisher();
    EXPECT_EQ(probe->messagesOn(Root + "/status/counter").size(), 3u);
}

// Timeline: the change to 1 at 0 ms goes out, the change to 2 at 300 ms falls within the 1000 ms
// skip time and is dropped, and the change to 3 at 1200 ms goes out.
TEST_F(ClientTreeTest, ThrottleDropsChangesWithinTheSkipTimeAndNodesDoNotAffectEachOther)
{
    using Clock = std::chrono::steady_clock;
    startWithTree();
    ASSERT_EQ(call("status/counter/monitor", R"({"active":true,"skipChangesForMs":1000})"),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":1000}})");
    ASSERT_EQ(call("alarm/monitor", R"({"active":true,"skipChangesForMs":1000})"),
              R"({"completed":true,"data":{"active":true,"skipChangesForMs":1000}})");

    const Clock::time_point start = Clock::now();
    fire(state.counterChanged, state.counter);
    const auto first = probe->waitFor(Root + "/status/counter");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->payload, "1");
    // The other node's monitor publishes although the first just did.
    fire(state.alarmChanged, state.alarm);
    ASSERT_TRUE(probe->waitFor(Root + "/alarm"));

    std::this_thread::sleep_until(start + std::chrono::milliseconds(300));
    // Noted right before the second change is fired; millisBetween below measures it from start.
    const Clock::time_point dropped = Clock::now();
    fire(state.counterChanged, state.counter);
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1200));
    fire(state.counterChanged, state.counter);
    const auto second = probe->waitFor(Root + "/status/counter");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->payload, "3");
    flushPublisher();

    // A stalled machine could have fired the second change late.
    const bool secondWasLate = millisBetween(start, dropped) > 1000;
    EXPECT_EQ(probe->messagesOn(Root + "/status/counter").size(), secondWasLate ? 3u : 2u);
    EXPECT_EQ(probe->messagesOn(Root + "/alarm").size(), 1u);
    // Neither the branch nor the root has a monitor of its own.
    EXPECT_TRUE(probe->messagesOn(Root + "/status").empty());
}

TEST_F(ClientTreeTest, BranchMonitorPublishesForAChangeBelowIt)
{
    // Only the branch's monitor is started, not the counter's. A counter change therefore
    // publishes the whole "status" branch and nothing on "status/counter".
    startWithTree({Root + "/status/monitor/request/+"});
    ASSERT_EQ(call("status/monitor", ""), R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    fire(state.counterChanged, state.counter);
    const auto branch = probe->waitFor(Root + "/status");
    ASSERT_TRUE(branch);
    EXPECT_EQ(branch->payload, R"({"counter":1,"service":"running"})");
    EXPECT_TRUE(probe->messagesOn(Root + "/status/counter").empty());
}

TEST_F(ClientTreeTest, UpdatedSubscriptionsFollowTheNodesThatExist)
{
    startWithTree({Root + "/register/x/get/request/+", Root + "/alarm/get/request/+"});
    EXPECT_EQ(call("register/x/get", ""), R"({"completed":true,"data":1})");
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        // The register's value now has "z" instead of "x"; the update call below makes the
        // subscriptions follow it.
        state.registerValue = Json{{"z", 2}};
    }
    TopicRecorder subscribed(host->subscribed);
    EXPECT_TRUE(host->updateLambdaTreeSubscriptions("register", true));
    ASSERT_TRUE(subscribed.waitFor(Root + "/register/z/get/request/+"));
    ASSERT_TRUE(subscribed.waitFor(Root + "/register/z/set/request/+/+"));

    // Requests are handled in order: an answer to x would come before z's.
    ASSERT_TRUE(probe->publish(Root + "/register/x/get/request/old", ""));
    EXPECT_EQ(call("register/z/get", ""), R"({"completed":true,"data":2})");
    // The old "x" request got no answer because its subscription is gone.
    EXPECT_EQ(indexOf(Root + "/register/x/get/response/old"), probe->messages().size());

    // An unknown node and the root are refused. Unsubscribing a known node succeeds even while its
    // monitor runs, and its get is then no longer answered.
    EXPECT_FALSE(host->updateLambdaTreeSubscriptions("nowhere", true));
    EXPECT_FALSE(host->unsubscribeLambdaTree(""));
    ASSERT_EQ(call("alarm/monitor", ""), R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    EXPECT_TRUE(host->unsubscribeLambdaTree("alarm"));
    ASSERT_TRUE(probe->publish(Root + "/alarm/get/request/gone", ""));
    EXPECT_EQ(call("status/service/get", ""), R"({"completed":true,"data":"running"})");
    EXPECT_EQ(indexOf(Root + "/alarm/get/response/gone"), probe->messages().size());
}

TEST_F(ClientTreeTest, PublishingOffTheDeliveryThreadIsQueuedAndStoppingDrainsIt)
{
    startWithTree();
    // Returns true for a node that does not exist, yet nothing is published on it.
    EXPECT_TRUE(host->publishLambdaTreeNode("nowhere", Retained::Yes, QoS::AtLeastOnce));
    EXPECT_TRUE(host->publishLambdaTreeNode("register", Retained::Yes, QoS::AtLeastOnce));
    const auto published = probe->waitFor(Root + "/register");
    ASSERT_TRUE(published);
    EXPECT_EQ(published->qos, 1);
    flushPublisher();
    EXPECT_TRUE(probe->messagesOn(Root + "/nowhere").empty());

    // The getter takes longer than the pause before the disconnect.
    state.slowMs = 500;
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.registerValue = Json{{"last", true}};
    }
    EXPECT_TRUE(host->publishLambdaTreeNode("register", Retained::No, QoS::AtLeastOnce));
    // stop is called right after the publication is queued, and the new value still arrives even
    // though the getter sleeps 500 ms.
    host->stop();
    const auto last = probe->waitFor(Root + "/register");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->payload, R"({"last":true})");
}

TEST_F(ClientTreeTest, RetainedNodeChangedFromTwoThreadsEndsWithItsLastValue)
{
    // A node changed and republished, retained, both by a handler on the
    // delivery thread and by another thread, as the service's register is.
    struct Counter
    {
        std::mutex mutex;
        int value = 0;
    };
    auto counter = std::make_shared<Counter>();
    MQTT::Client* client = host.get();
    const auto bump = [counter, client] {
        {
            std::lock_guard<std::mutex> lock(counter->mutex);
            ++counter->value;
        }
        client->publishLambdaTreeNode("counter", Retained::Yes, QoS::AtMostOnce);
    };
    LambdaTree shared;
    shared.insert({"counter", LambdaTree([counter] {
                       std::lock_guard<std::mutex> lock(counter->mutex);
                       return Result{true, counter->value};
                   })});
    ASSERT_TRUE(host->subscribeLambdaTree(shared, ""));
    host->subscribeRpc("bump", [bump](const std::string&, const std::string&, const std::string&) {
        bump();
        return std::string("{}");
    });
    startWithTree({Root + "/bump/request/+", Root + "/counter/get/request/+"});

    // The other thread keeps changing the node for as long as the handlers
    // run.
    const int rounds = 300;
    std::atomic<int> otherBumps{0};
    std::atomic<bool> handled{false};
    // Bumps every 0.2 ms until all responses have arrived, racing the bumps made on the delivery
    // thread.
    std::thread other([&, bump] {
        while (!handled) {
            bump();
            ++otherBumps;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    for (int i = 0; i < rounds; ++i)
        EXPECT_TRUE(probe->send(Root + "/bump/request/" + std::to_string(i), ""));
    const bool answered = probe->waitForPrefixCount(Root + "/bump/response/", rounds, 60000);
    handled = true;
    other.join();
    ASSERT_TRUE(answered);
    // Each handled request and each bump of the other thread added one. otherBumps is final
    // because the thread has been joined.
    const int total = rounds + otherBumps;

    EXPECT_EQ(call("counter/get", ""), R"({"completed":true,"data":)" + std::to_string(total) + "}");
    flushPublisher();
    // Read and published in one order: no publication goes back to an older
    // value than one before it.
    int previous = 0;
    // The values must never fall: 7, 9, 9, 12 passes, while 9 followed by 7 fails.
    for (const auto& published : probe->messagesOn(Root + "/counter")) {
        const int value = std::stoi(published.payload);
        EXPECT_GE(value, previous);
        previous = value;
    }
    ProbeClient reader(broker.url(), "retained-reader");
    ASSERT_TRUE(reader.connect());
    ASSERT_TRUE(reader.subscribe(Root + "/counter", 0));
    // A new subscriber gets the broker's retained message, which must be the final total.
    const auto retained = reader.waitFor(Root + "/counter", 10000);
    ASSERT_TRUE(retained);
    EXPECT_TRUE(retained->retained);
    EXPECT_EQ(retained->payload, std::to_string(total));
}

TEST_F(ClientTreeTest, GetterWaitingForALockHeldByAThreadThatEmitsAndPublishes)
{
    startWithTree({Root + "/locked/get/request/+", Root + "/locked/monitor/request/+"});
    ASSERT_EQ(call("locked/monitor", ""), R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    Watchdog watchdog("getter waits for a lock held by an emitting thread");
    {
        // Held across the request, the emission and the publication, so the getter cannot return
        // until this block ends.
        std::unique_lock<std::mutex> hold(state.locked);
        state.lockedArmed = true;
        ASSERT_TRUE(probe->publish(Root + "/locked/get/request/1", ""));
        // The delivery thread now holds the tree and waits for our lock.
        ASSERT_EQ(state.lockedEntered.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
        // Emitted and published from this thread while the delivery thread waits in the getter. If
        // either call waited for that thread, the block would never end and the watchdog would
        // abort.
        state.lockedChanged.emit();
        EXPECT_TRUE(host->publishLambdaTreeNode("locked", Retained::No, QoS::AtMostOnce));
    }
    const auto reply = probe->waitFor(Root + "/locked/get/response/1", 10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, R"({"completed":true,"data":"unlocked"})");
    const auto value = probe->waitFor(Root + "/locked", 10000);
    ASSERT_TRUE(value);
    EXPECT_EQ(value->payload, R"("unlocked")");
}

TEST_F(ClientTreeTest, SetterJoiningAThreadInsideTheNodesSignalEmission)
{
    startWithTree({Root + "/joiner/set/request/+", Root + "/joiner/monitor/request/+"});
    ASSERT_EQ(call("joiner/monitor", ""), R"({"completed":true,"data":{"active":true,"skipChangesForMs":0}})");
    Watchdog watchdog("setter joins a thread inside the emission");
    // The reply carries the getter's value read after the set.
    EXPECT_EQ(call("joiner/set", "1"), R"({"completed":true,"data":"joined"})");
    EXPECT_TRUE(probe->waitFor(Root + "/joiner", 10000));
}

TEST_F(ClientTreeTest, MonitorsStartAndStopWhileTheSignalFires)
{
    startWithTree();
    Watchdog watchdog("monitors change while the signal fires");
    // The throttles keep the publications of the endless changes from
    // flooding the broker.
    Emitter emitter(state.counterChanged);
    for (int round = 0; round < 10; ++round) {
        ASSERT_EQ(call("status/counter/monitor", R"({"active":true,"skipChangesForMs":20})"),
                  R"({"completed":true,"data":{"active":true,"skipChangesForMs":20}})");
        // Counted before the branch monitor starts, so the wait below needs one publication made
        // after that start.
        const std::size_t published = probe->messagesOn(Root + "/status").size();
        ASSERT_EQ(call("status/monitor", R"({"active":true,"skipChangesForMs":20})"),
                  R"({"completed":true,"data":{"active":true,"skipChangesForMs":20}})");
        // Each start is heard: the next change goes out while it is on.
        ASSERT_TRUE(probe->waitForCount(Root + "/status", published + 1, 10000)) << "round " << round;
        // Both monitors are stopped at the end of each round, so the next round starts them afresh
        // while the emitter runs.
        ASSERT_EQ(call("status/counter/monitor", R"({"active":false})"),
                  R"({"completed":true,"data":{"active":false}})");
        ASSERT_EQ(call("status/monitor", R"({"active":false})"), R"({"completed":true,"data":{"active":false}})");
    }
}

TEST(ClientTreeLog, HandlingLinesShowPayloadsMasked)
{
    Log::open("mqtt-tree-test", true, false);
    Log::setLevel(Log::Debug);
    MQTT::Client client(Root);
    // A node marked secret has its whole payload logged as stars. Other nodes have only the
    // "password" value masked, as the expected lines show.
    client.addSecretTopic("config");
    const auto getter = [] { return Result{true, nullptr}; };
    const auto setter = [](const Json&) { return Result{true, nullptr}; };
    LambdaTree tree;
    tree.insert({"config", LambdaTree(getter, setter)});
    tree.insert({"other", LambdaTree(getter, setter)});
    ASSERT_TRUE(client.subscribeLambdaTree(tree, ""));

    testing::internal::CaptureStderr();
    client.handleLambdaTreeRpcSet("config", "config/set", R"({"mqtt":{"url":"u","username":"topsecret"}})", "1");
    client.handleLambdaTreeRpcGet("config", "config/get", "topsecret", "2");
    client.handleLambdaTreeRpcSet("other", "other/set", R"({"password":"topsecret","url":"u"})", "3");
    const std::string log = testing::internal::GetCapturedStderr();
    // The secret appears nowhere in the log, not even from the get request of "config", whose
    // payload is the secret itself.
    EXPECT_EQ(log.find("topsecret"), std::string::npos) << log;
    EXPECT_NE(log.find("Handling LambdaTree RPC 'config' '********'"), std::string::npos) << log;
    EXPECT_NE(log.find(R"(Handling LambdaTree RPC 'other' '{"password":"********","url":"u"}')"), std::string::npos)
        << log;
}

} // namespace
