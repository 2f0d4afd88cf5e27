// Outgoing RPCs and commands against a real broker.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <utility>

#include "Log.h"
#include "support/ClientSupport.h"
#include "support/MosquittoBroker.h"
#include "support/ProbeClient.h"

namespace
{
const std::string Root = "test/root";

// Each test gets a fresh broker and two clients. The host answers the "echo" RPC with "echo:" plus
// the payload, and answers each message on "cmd/in" with "pong:" plus its payload on "cmd/out".
// The caller makes the calls.
class CallsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("mqtt-calls-test", true, false);
        Log::setLevel(Log::Debug);
        ASSERT_TRUE(broker.start());
        host = std::make_unique<MQTT::Client>(Root);
        host->subscribeRpc("echo", [](const std::string&, const std::string& payload, const std::string&) {
            return "echo:" + payload;
        });
        // The command test awaits this reply on Root + "/cmd/out", so the relative topic "cmd/out"
        // ends up under the host's root.
        host->subscribeCommand("cmd/in", [this](const MQTT::Message& message) {
            host->publish(MQTT::Message("cmd/out", "pong:" + message.payload, MQTT::Retained::No, MQTT::QoS::AtMostOnce),
                          true);
        });
        host->setConfig(settingsFor(*host, broker.url(), "calls-host"));
        caller = std::make_unique<MQTT::Client>("caller/root");
        MQTT::Config config = settingsFor(*caller, broker.url(), "calls-caller");
        // The tests below look for the caller's "Unsubscribed from topic" lines in the captured
        // stderr, and those lines need this logging on.
        config.setLogSubscriptions(true);
        caller->setConfig(config);

        // Both recorders exist before start, so no confirmation or connection emitted while
        // starting is missed. SetUp returns only once both host topics are subscribed and the
        // caller is connected, so the first requests of a test find a listener.
        TopicRecorder hostSubscribed(host->subscribed);
        SignalRecorder callerConnected(caller->connected);
        host->start();
        caller->start();
        ASSERT_TRUE(hostSubscribed.waitFor(Root + "/echo/request/+"));
        ASSERT_TRUE(hostSubscribed.waitFor(Root + "/cmd/in"));
        ASSERT_TRUE(callerConnected.waitFor(1));
    }

    void TearDown() override
    {
        caller.reset();
        host.reset();
    }

    MosquittoBroker broker;
    std::unique_ptr<MQTT::Client> host;
    std::unique_ptr<MQTT::Client> caller;
};

TEST_F(CallsTest, RpcIsAnsweredAndSentAtQos2WithFiveDigitId)
{
    ProbeClient probe(broker.url());
    ASSERT_TRUE(probe.connect());
    // QoS 2 here because a broker delivers at the lower of the publication's and the
    // subscription's QoS, so the check of qos 2 below sees the caller's own QoS.
    ASSERT_TRUE(probe.subscribe(Root + "/echo/request/+", 2));

    const auto answer = caller->rpc(Root + "/echo", "hello", 5000);
    EXPECT_TRUE(answer.first);
    EXPECT_EQ("echo:hello", answer.second);

    const auto request = probe.waitForPrefix(Root + "/echo/request/");
    ASSERT_TRUE(request);
    // The id is the last topic level; for example ".../echo/request/01234" gives "01234", which is
    // five characters and digits only.
    const std::string id = request->topic.substr((Root + "/echo/request/").size());
    EXPECT_EQ(5u, id.size());
    EXPECT_EQ(std::string::npos, id.find_first_not_of("0123456789"));
    EXPECT_EQ(2, request->qos);
    EXPECT_FALSE(request->retained);
    EXPECT_EQ("hello", request->payload);

    const auto command = caller->command(Root + "/cmd/in", Root + "/cmd/out", "ping", 5000);
    EXPECT_TRUE(command.first);
    EXPECT_EQ("pong:ping", command.second);
}

TEST_F(CallsTest, TimeOutDropsTheAwaitedTopicAndLateAnswerIsHarmless)
{
    // Capture starts here so that the unsubscribe and unexpected-id lines of all three calls are
    // in the text read at the end.
    testing::internal::CaptureStderr();
    const auto silent = caller->rpc(Root + "/silent", "x", 300);
    EXPECT_FALSE(silent.first);
    EXPECT_EQ("", silent.second);
    const auto noCommand = caller->command(Root + "/nothing/in", Root + "/nothing/out", "x", 300);
    EXPECT_FALSE(noCommand.first);

    // An awaited topic of its own stays, so that a late answer still arrives.
    ASSERT_TRUE(caller->subscribeExpectedRpc(Root + "/late"));
    ProbeClient probe(broker.url());
    ASSERT_TRUE(probe.connect());
    ASSERT_TRUE(probe.subscribe(Root + "/late/request/+", 0));
    // Watching the caller's error topic shows that the late answer raises no error message; only a
    // log line records it.
    ASSERT_TRUE(probe.subscribe("caller/root/error", 0));
    const auto late = caller->rpc(Root + "/late", "x", 300);
    EXPECT_FALSE(late.first);
    const auto request = probe.waitForPrefix(Root + "/late/request/");
    ASSERT_TRUE(request);
    const std::string id = request->topic.substr((Root + "/late/request/").size());
    // This answer is sent after the call gave up at 300 ms, and the caller still receives it
    // through the awaited-topic subscription made above.
    ASSERT_TRUE(probe.publish(Root + "/late/response/" + id, "too late"));

    // Still working afterwards, and the late answer went nowhere.
    const auto answer = caller->rpc(Root + "/echo", "after", 5000);
    EXPECT_TRUE(answer.first);
    EXPECT_EQ("echo:after", answer.second);
    EXPECT_TRUE(caller->unsubscribeExpectedRpc(Root + "/late"));
    // A topic that was never subscribed as expected also returns true.
    EXPECT_TRUE(caller->unsubscribeExpectedRpc(Root + "/never"));
    // The caller is destroyed before the capture ends, so everything it logs while shutting down
    // is still captured.
    caller.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("Unsubscribed from topic '" + Root + "/silent/response/+'.")) << log;
    EXPECT_NE(std::string::npos, log.find("Unsubscribed from topic '" + Root + "/nothing/out'.")) << log;
    EXPECT_NE(std::string::npos, log.find("Detected RPC response '" + Root + "/late' with unexpected id '" + id + "'"))
        << log;
    EXPECT_TRUE(probe.messagesOn("caller/root/error").empty());
}

// Two calls on "slow" overlap. The log check at the end shows that the response filter is
// unsubscribed exactly once, after the second call ended.
TEST_F(CallsTest, ConcurrentCallsOnANewTopicShareItsSubscriptionUntilTheLastEnds)
{
    ProbeClient answerer(broker.url(), "answerer");
    ASSERT_TRUE(answerer.connect());
    ASSERT_TRUE(answerer.subscribe(Root + "/slow/request/+", 0));
    const auto idOf = [](const ProbeClient::Received& request) {
        return request.topic.substr((Root + "/slow/request/").size());
    };

    testing::internal::CaptureStderr();
    auto first = std::async(std::launch::async, [this] { return caller->rpc(Root + "/slow", "first", 20000); });
    auto second = std::async(std::launch::async, [this] { return caller->rpc(Root + "/slow", "second", 20000); });
    std::optional<ProbeClient::Received> requests[2];
    for (auto& request : requests) {
        request = answerer.waitForPrefix(Root + "/slow/request/", 10000);
        ASSERT_TRUE(request);
    }
    // The two requests can arrive in either order; they are told apart by payload so that each
    // answer goes to the call that sent it.
    const auto& one = requests[0]->payload == "first" ? requests[0] : requests[1];
    const auto& other = requests[0]->payload == "first" ? requests[1] : requests[0];

    ASSERT_TRUE(answerer.publish(Root + "/slow/response/" + idOf(*one), "one"));
    EXPECT_EQ(first.get(), std::make_pair(true, std::string("one")));
    // Whatever the first call did to the subscription has reached the broker
    // once a later request of the same client went through.
    EXPECT_TRUE(caller->rpc(Root + "/echo", "marker", 5000).first);
    ASSERT_TRUE(answerer.publish(Root + "/slow/response/" + idOf(*other), "other"));
    EXPECT_EQ(second.get(), std::make_pair(true, std::string("other")));

    caller.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    const std::string unsubscribed = "Unsubscribed from topic '" + Root + "/slow/response/+'.";
    const auto at = log.find(unsubscribed);
    EXPECT_NE(std::string::npos, at) << log;
    // A second search, starting just past the first match, finds no other unsubscribe line.
    EXPECT_EQ(std::string::npos, log.find(unsubscribed, at + 1)) << log;
}

} // namespace
