// The client against a real broker: RPC requests, replies, errors, commands
// and settings changed from inside a handler.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <unistd.h>

#include "support/ClientSupport.h"
#include "Log.h"
#include "mqtt/Payload.h"
#include "support/MosquittoBroker.h"
#include "support/ProbeClient.h"

namespace
{
// Every topic the host uses or answers on is built on this root.
const std::string Root = "test/root";

// For each test, this starts a broker, a probe that records everything under Root, and a host with
// an echo RPC configured for that broker. The host is not started here, so tests can register more
// handlers and settings before startHost.
class EchoTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("mqtt-echo-test", true, false);
        Log::setLevel(Log::Debug);
        // An ASSERT failing in SetUp skips the test body.
        ASSERT_TRUE(broker.start());
        probe = std::make_unique<ProbeClient>(broker.url());
        ASSERT_TRUE(probe->connect());
        ASSERT_TRUE(probe->subscribe(Root + "/#"));
        host = std::make_unique<MQTT::Client>(Root);
        // The echo handler returns the request payload unchanged.
        host->subscribeRpc("echo", [](const std::string&, const std::string& payload, const std::string&) {
            return payload;
        });
        host->setConfig(settingsFor(*host, broker.url(), "echo-host"));
    }

    // Resetting the host stops the client before the probe and broker are torn down.
    void TearDown() override { host.reset(); }

    // Starts the host and waits until the broker confirmed these filters.
    void startHost(const std::vector<std::string>& filters)
    {
        // The recorder is attached before start, so no subscription confirmation can be missed.
        TopicRecorder subscribed(host->subscribed);
        host->start();
        for (const auto& filter : filters)
            ASSERT_TRUE(subscribed.waitFor(filter)) << filter;
    }

    // The echo RPC subscribes two filters, for request ids of one level and of two levels, such as
    // "42" and "panel/7".
    void startEchoHost() { startHost({Root + "/echo/request/+", Root + "/echo/request/+/+"}); }

    MosquittoBroker broker;
    std::unique_ptr<ProbeClient> probe;
    std::unique_ptr<MQTT::Client> host;
};

TEST_F(EchoTest, RequestsAreAnsweredOnTheirResponseTopic)
{
    startEchoHost();
    struct Case
    {
        std::string request;
        std::string response;
        int qos;
    };
    // Each response topic swaps "request" for "response" and keeps every id level. Publishing at
    // QoS 0 to 2 shows the reply QoS does not follow the request's.
    const Case cases[] = {
        {"/echo/request/42", "/echo/response/42", 0},
        {"/echo/request/panel/7", "/echo/response/panel/7", 2},
        {"/echo/request/x-1", "/echo/response/x-1", 1},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(probe->publish(Root + c.request, "payload " + c.request, c.qos));
        const auto reply = probe->waitFor(Root + c.response);
        ASSERT_TRUE(reply) << c.request;
        EXPECT_EQ("payload " + c.request, reply->payload);
        EXPECT_FALSE(reply->retained);
        // The client subscribes at QoS 0, so every request reaches it at 0.
        EXPECT_EQ(0, reply->qos) << c.request;
    }
}

TEST_F(EchoTest, TopicsThatAreNoRequestGiveUnknownTopic)
{
    startEchoHost();
    // An empty id level, at the end or in the middle, is no request. The error names the full
    // topic and is not retained.
    for (const std::string suffix : {"/echo/request/", "/echo/request//7", "/echo/request/panel/"}) {
        ASSERT_TRUE(probe->publish(Root + suffix, "x"));
        const auto error = probe->waitFor(Root + "/error");
        ASSERT_TRUE(error) << suffix;
        EXPECT_EQ("{\"command\":\"" + Root + suffix + "\",\"error\":\"Unknown topic\"}", error->payload);
        EXPECT_FALSE(error->retained);
        EXPECT_EQ(0, error->qos);
    }
    EXPECT_TRUE(probe->messagesOn(Root + "/echo/response/").empty());
}

TEST_F(EchoTest, ThrowingHandlerIsAnsweredWithFailureEnvelope)
{
    // The thrown text is escaped into a failure envelope with "completed" false, sent on the
    // response topic.
    host->subscribeRpc("fail", [](const std::string&, const std::string&, const std::string&) -> std::string {
        throw std::runtime_error("it broke \"here\"");
    });
    startHost({Root + "/fail/request/+", Root + "/echo/request/+"});

    ASSERT_TRUE(probe->publish(Root + "/fail/request/1", "{}"));
    const auto reply = probe->waitFor(Root + "/fail/response/1");
    ASSERT_TRUE(reply);
    EXPECT_EQ("{\"completed\":false,\"error\":{\"description\":\"it broke \\\"here\\\"\"}}", reply->payload);

    // Messages are handled in order: once this error is out, the failure
    // above would have shown on root/error before it.
    ASSERT_TRUE(probe->publish(Root + "/echo/request/", "x"));
    ASSERT_TRUE(probe->waitFor(Root + "/error"));
    const auto errors = probe->messagesOn(Root + "/error");
    // Exactly one error on root/error means the failure was never reported there.
    ASSERT_EQ(1u, errors.size());
    EXPECT_NE(std::string::npos, errors[0].payload.find("Unknown topic"));
}

TEST_F(EchoTest, InternalCommandGetsRelativeTopicAndFirstRegistrationStays)
{
    std::mutex mutex;
    std::vector<std::string> topics;
    // A command handler receives the topic relative to Root, for example "panel/3/cmd".
    host->subscribeCommand("panel/+/cmd", [&](const MQTT::Message& message) {
        std::lock_guard<std::mutex> lock(mutex);
        topics.push_back(message.topic + "=" + message.payload);
    });
    // Registering "echo" again still returns true, but the reply "first" shows the first handler
    // stays in use.
    EXPECT_TRUE(host->subscribeRpc("echo", [](const std::string&, const std::string&, const std::string&) {
        return std::string("second handler");
    }));
    startHost({Root + "/panel/+/cmd", Root + "/echo/request/+"});

    ASSERT_TRUE(probe->publish(Root + "/panel/3/cmd", "go"));
    ASSERT_TRUE(probe->publish(Root + "/echo/request/5", "first"));
    const auto reply = probe->waitFor(Root + "/echo/response/5");
    ASSERT_TRUE(reply);
    EXPECT_EQ("first", reply->payload);
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(std::vector<std::string>{"panel/3/cmd=go"}, topics);
}

TEST_F(EchoTest, RetainedRequestIsNotAnsweredLiveOneIs)
{
    // The retained QoS 1 request is stored before the host starts, so the broker hands it over
    // when the host subscribes. The host only logs it.
    ASSERT_TRUE(probe->publish(Root + "/echo/request/99", "stale", 1, true));
    testing::internal::CaptureStderr();
    startEchoHost();
    ASSERT_TRUE(probe->publish(Root + "/echo/request/100", "live"));
    const auto reply = probe->waitFor(Root + "/echo/response/100");
    // Resetting the host before the capture ends makes sure its log lines are written.
    host.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(reply);
    EXPECT_EQ("live", reply->payload);
    EXPECT_TRUE(probe->messagesOn(Root + "/echo/response/99").empty());
    EXPECT_TRUE(probe->messagesOn(Root + "/error").empty());
    EXPECT_NE(std::string::npos, log.find("Ignoring retained message on topic '" + Root + "/echo/request/99'"));
}

TEST_F(EchoTest, SetConfigFromHandlerRepliesThenReconnectsWithNewSettings)
{
    std::atomic<bool> changed{false};
    host->subscribeRpc("config", [&](const std::string&, const std::string& payload, const std::string&) {
        changed = host->setConfig(settingsFor(*host, broker.url(), payload));
        return std::string("applied");
    });
    SignalRecorder connected(host->connected);
    SignalRecorder stopping(host->stopping);
    TopicRecorder subscribed(host->subscribed);
    startHost({Root + "/config/request/+"});
    ASSERT_TRUE(connected.waitFor(1));

    ASSERT_TRUE(probe->publish(Root + "/config/request/1", "renamed-host"));
    const auto reply = probe->waitFor(Root + "/config/response/1");
    ASSERT_TRUE(reply);
    EXPECT_EQ("applied", reply->payload);
    EXPECT_TRUE(changed);
    // Applying the settings stops the client, which then connects a second time.
    ASSERT_TRUE(stopping.waitFor(1));
    ASSERT_TRUE(connected.waitFor(2));
    EXPECT_LT(reply->at, connected.times()[1]);
    EXPECT_EQ("renamed-host", host->getConfig().getClientId());
    // The broker log names the new client id.
    EXPECT_NE(std::string::npos, broker.log().find("as renamed-host"));

    // And it answers again under the new connection, once it subscribed
    // there too.
    ASSERT_TRUE(subscribed.waitFor(Root + "/echo/request/+", 2));
    ASSERT_TRUE(probe->publish(Root + "/echo/request/2", "again"));
    ASSERT_TRUE(probe->waitFor(Root + "/echo/response/2")) << broker.log();
    // The old connection's late report of its disconnect must not start a
    // second attempt beside the one still waiting for the broker: the broker
    // would drop one of the two, and what it carried with it.
    EXPECT_EQ(std::string::npos, broker.log().find("already connected")) << broker.log();
}

TEST_F(EchoTest, AddressWithoutSchemeAndEmptyClientIdConnectAsProcessId)
{
    testing::internal::CaptureStderr();
    // This uses an address with no scheme and an empty client id.
    host->setConfig(settingsFor(*host, "127.0.0.1:" + std::to_string(broker.port()), ""));
    startEchoHost();
    const bool answered = probe->publish(Root + "/echo/request/1", "x") && probe->waitFor(Root + "/echo/response/1");
    host.reset();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(answered);
    const std::string pid = std::to_string(getpid());
    // With an empty id, the client connects as its process id, which shows in the broker log and
    // in its own log line.
    EXPECT_NE(std::string::npos, broker.log().find("as " + pid)) << broker.log();
    EXPECT_NE(std::string::npos, log.find("with clientId: " + pid + ")."));
}

} // namespace

namespace
{
// Payloads over MaxPayloadBytes are answered with the error set by setTooLargeError, and no
// handler, queued or command, ever runs.
TEST_F(EchoTest, PayloadsBeyondTheBoundAreRefusedOnArrivalAndReachNoHandler)
{
    std::atomic<int> handled{0};
    host->subscribeRpc(
        "queued",
        [&](const std::string&, const std::string&, const std::string&) {
            ++handled;
            return std::string("ran");
        },
        MQTT::Client::Handling::Queued);
    host->subscribeCommand("panel/+/cmd", [&](const MQTT::Message&) { ++handled; });
    // For an RPC, this object becomes the "error" of the failure envelope. For a command, it goes
    // to root/error beside the relative topic.
    host->setTooLargeError({{"code", 201}});
    startHost({Root + "/echo/request/+", Root + "/queued/request/+", Root + "/panel/+/cmd"});

    // Exactly MaxPayloadBytes is still delivered, while one byte more is refused.
    const std::string fits(MQTT::MaxPayloadBytes, 'f');
    const std::string beyond(MQTT::MaxPayloadBytes + 1, 'b');
    const std::string refused = "{\"completed\":false,\"error\":{\"code\":201}}";
    testing::internal::CaptureStderr();
    struct Case
    {
        std::string request;
        std::string payload;
        std::string answerTopic;
        std::string answer;
    };
    const Case cases[] = {
        {"/echo/request/1", fits, "/echo/response/1", fits},
        {"/echo/request/2", beyond, "/echo/response/2", refused},
        {"/echo/request/panel/3", beyond, "/echo/response/panel/3", refused},
        {"/queued/request/4", beyond, "/queued/response/4", refused},
        {"/panel/5/cmd", beyond, "/error", "{\"command\":\"panel/5/cmd\",\"error\":{\"code\":201}}"},
        // No request: the same error as for any payload.
        {"/echo/request/", beyond, "/error",
         "{\"command\":\"" + Root + "/echo/request/\",\"error\":\"Unknown topic\"}"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(probe->publish(Root + c.request, c.payload));
        const auto answer = probe->waitFor(Root + c.answerTopic);
        ASSERT_TRUE(answer) << c.request;
        EXPECT_EQ(c.answer, answer->payload) << c.request;
    }
    // Right behind a refused one, a request is answered as usual.
    ASSERT_TRUE(probe->send(Root + "/echo/request/6", beyond));
    ASSERT_TRUE(probe->send(Root + "/echo/request/7", "small"));
    const auto small = probe->waitFor(Root + "/echo/response/7");
    ASSERT_TRUE(small);
    EXPECT_EQ("small", small->payload);
    host.reset();
    const std::string log = testing::internal::GetCapturedStderr();

    // Zero means neither the queued RPC nor the command handler saw any payload beyond the bound.
    EXPECT_EQ(0, handled.load());
    ASSERT_EQ(1u, probe->messagesOn(Root + "/echo/response/6").size());
    EXPECT_EQ(refused, probe->messagesOn(Root + "/echo/response/6").front().payload);
    // Logged with the topic and the size, never with the payload.
    EXPECT_NE(std::string::npos,
              log.find("Message on '" + Root + "/queued/request/4' refused on arrival: payload of "
                       + std::to_string(beyond.size()) + " bytes"))
        << log.substr(0, 2000);
    // No run of the refused payload's bytes may show up in the log.
    EXPECT_EQ(std::string::npos, log.find("bbbbbbbb"));
}
} // namespace
