// The connection recovers: broker restarts, refused logins, rejected
// addresses, refused subscriptions, and other clients' failures never hold
// up delivery.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "Log.h"
#include "support/ClientSupport.h"
#include "support/FakeBroker.h"
#include "support/MosquittoBroker.h"
#include "support/ProbeClient.h"

namespace
{
const std::string Root = "test/root";
const std::string User = "service";
const std::string Password = "right-pass-7f3a";
const std::string WrongPassword = "wrong-pass-9c1e";

std::string echo(const std::string&, const std::string& payload, const std::string&)
{
    return payload;
}

MQTT::Config withLogin(MQTT::Config config, const std::string& password)
{
    config.setUsername(User);
    config.setPassword(password);
    // Everything that could show the password is logged.
    config.setLogPayload(true);
    config.setLogPublished(true);
    config.setLogReceived(true);
    config.setLogSubscriptions(true);
    config.setLogLowLevel(true);
    return config;
}

class ReconnectTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("mqtt-reconnect-test", true, false);
        Log::setLevel(Log::Debug);
    }
};

TEST_F(ReconnectTest, BrokerRestartIsFollowedByNewAttemptAndResubscription)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    MQTT::Client host(Root);
    host.subscribeRpc("echo", echo);
    host.subscribeCommand("panel/cmd", [](const MQTT::Message&) {});
    host.setConfig(settingsFor(host, broker.url(), "restart-host"));
    SignalRecorder connected(host.connected);
    SignalRecorder disconnected(host.disconnected);
    TopicRecorder subscribed(host.subscribed);
    const std::vector<std::string> filters = {Root + "/echo/request/+", Root + "/echo/request/+/+", Root + "/panel/cmd"};

    host.start();
    for (const auto& filter : filters)
        ASSERT_TRUE(subscribed.waitFor(filter, 1)) << filter;
    ASSERT_TRUE(connected.waitFor(1));
    EXPECT_TRUE(host.waitConnected(1000));
    EXPECT_FALSE(host.waitConnected(0));

    broker.kill();
    ASSERT_TRUE(disconnected.waitFor(1));
    ASSERT_TRUE(broker.start());
    ASSERT_TRUE(connected.waitFor(2, 15000));
    // The new attempt waited its 2 s after the loss.
    EXPECT_GE(millisBetween(disconnected.times()[0], connected.times()[1]), 1900);
    for (const auto& filter : filters)
        EXPECT_TRUE(subscribed.waitFor(filter, 2)) << filter;
    EXPECT_TRUE(host.waitConnected(1000));
    EXPECT_FALSE(host.waitConnected(0));
    EXPECT_EQ(2u, connected.count());
    EXPECT_EQ(1u, disconnected.count());

    ProbeClient probe(broker.url());
    ASSERT_TRUE(probe.connect());
    ASSERT_TRUE(probe.subscribe(Root + "/echo/response/#"));
    ASSERT_TRUE(probe.publish(Root + "/echo/request/1", "back"));
    const auto reply = probe.waitFor(Root + "/echo/response/1");
    ASSERT_TRUE(reply);
    EXPECT_EQ("back", reply->payload);
}

// The library falls back to MQTT 3.1 on an attempt that fails (an answer
// that never comes from a broker that hangs) unless a version is asked for.
TEST_F(ReconnectTest, EveryConnectionSpeaksMqtt311AlsoAfterABrokerThatHung)
{
    FakeBroker broker(FakeBroker::Behaviour{});
    ASSERT_TRUE(broker.listening());
    MQTT::Client host(Root);
    MQTT::Config config = settingsFor(host, broker.url(), "hung-host");
    // The hang is noticed within two seconds.
    config.setKeepAlive(1);
    host.setConfig(config);
    SignalRecorder connected(host.connected);
    SignalRecorder failed(host.connectFailed);
    host.start();
    ASSERT_TRUE(connected.waitFor(1));

    broker.hang();
    // The connection is lost; the next attempt waits its 5 s in vain, and
    // then another CONNECT follows: the one a fallback would make.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (broker.connectLevels().size() < 3 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    broker.goOn();
    ASSERT_TRUE(connected.waitFor(2, 15000));
    host.stop();

    const std::vector<int> levels = broker.connectLevels();
    ASSERT_GE(levels.size(), 3u);
    EXPECT_EQ(std::vector<int>(levels.size(), 4), levels);
    EXPECT_GE(failed.count(), 1u);
}

TEST_F(ReconnectTest, WrongPasswordIsRetriedEveryTwoSecondsUntilStop)
{
    MosquittoBroker broker(MosquittoBroker::Options{User, Password, "", "", ""});
    ASSERT_TRUE(broker.start());
    testing::internal::CaptureStderr();
    std::string log;
    {
        MQTT::Client client(Root);
        client.setConfig(withLogin(settingsFor(client, broker.url(), "refused"), WrongPassword));
        SignalRecorder failed(client.connectFailed);
        SignalRecorder connected(client.connected);
        client.start();
        ASSERT_TRUE(failed.waitFor(2, 15000));
        // Stopped during the pause before the third attempt.
        client.stop();
        EXPECT_FALSE(failed.waitFor(3, 3000));
        EXPECT_EQ(0u, connected.count());
        const auto times = failed.times();
        EXPECT_GE(millisBetween(times[0], times[1]), 1900);

        MQTT::Client right(Root);
        right.setConfig(withLogin(settingsFor(right, broker.url(), "accepted"), Password));
        SignalRecorder rightConnected(right.connected);
        right.start();
        EXPECT_TRUE(rightConnected.waitFor(1));
    }
    log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, log.find("[MQTT::Client] Connection failed (reason=Not authorized).")) << log;
    EXPECT_EQ(std::string::npos, log.find(WrongPassword));
    EXPECT_EQ(std::string::npos, log.find(Password));
}

TEST_F(ReconnectTest, AddressTheLibraryRejectsIsReportedAndRetried)
{
    MQTT::Client client(Root);
    client.setConfig(settingsFor(client, "bogus://127.0.0.1:1", "bogus"));
    SignalRecorder failed(client.connectFailed);
    testing::internal::CaptureStderr();
    client.start();
    const bool twice = failed.waitFor(2, 10000);
    client.stop();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(twice);
    EXPECT_GE(millisBetween(failed.times()[0], failed.times()[1]), 1900);
    EXPECT_NE(std::string::npos, log.find("[MQTT::Client] Connection failed (reason=")) << log;
}

TEST_F(ReconnectTest, DeliveryNeverStallsWhileAnotherClientFailsItsLogin)
{
    MosquittoBroker broker(MosquittoBroker::Options{User, Password, "", "", ""});
    ASSERT_TRUE(broker.start());
    MQTT::Client host(Root);
    host.subscribeRpc("echo", echo);
    MQTT::Config hostConfig = settingsFor(host, broker.url(), "stream-host");
    hostConfig.setUsername(User);
    hostConfig.setPassword(Password);
    host.setConfig(hostConfig);
    TopicRecorder subscribed(host.subscribed);
    host.start();
    ASSERT_TRUE(subscribed.waitFor(Root + "/echo/request/+"));

    ProbeClient probe(broker.url());
    ASSERT_TRUE(probe.connect(User, Password));
    ASSERT_TRUE(probe.subscribe(Root + "/echo/response/+", 0));

    MQTT::Client failing("other/root");
    failing.setConfig(withLogin(settingsFor(failing, broker.url(), "failing"), WrongPassword));
    SignalRecorder failed(failing.connectFailed);
    failing.start();

    // Requests every 10 ms while the other client fails twice more.
    std::vector<std::chrono::steady_clock::time_point> sentAt;
    ASSERT_TRUE(failed.waitFor(1, 10000));
    while (failed.count() < 3 && sentAt.size() < 2000) {
        sentAt.push_back(std::chrono::steady_clock::now());
        probe.publish(Root + "/echo/request/" + std::to_string(sentAt.size() - 1), "x", 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(probe.waitForCount(Root + "/echo/response/" + std::to_string(sentAt.size() - 1), 1));
    failing.stop();

    // The wait each reply owes to the host: from its request, or from the
    // previous reply when the host was still busy. A pause on the library's
    // shared thread would show as one of 2 s. The bound leaves room for a
    // loaded machine's scheduler; an idle run stays below 100 ms.
    const auto replies = probe.messages();
    ASSERT_GE(replies.size(), sentAt.size() * 9 / 10);
    long long widest = 0;
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const std::size_t id = std::stoul(replies[i].topic.substr((Root + "/echo/response/").size()));
        ASSERT_LT(id, sentAt.size());
        auto from = sentAt[id];
        if (i > 0 && replies[i - 1].at > from)
            from = replies[i - 1].at;
        widest = std::max(widest, millisBetween(from, replies[i].at));
    }
    RecordProperty("widestGapMs", std::to_string(widest));
    EXPECT_LT(widest, 1000) << sentAt.size() << " requests";
}

TEST_F(ReconnectTest, RefusedSubscriptionIsRepeatedFromTheClientsOwnThread)
{
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    MQTT::Client client(Root);
    client.setConfig(settingsFor(client, broker.url(), "repeat"));
    SignalRecorder connected(client.connected);
    TopicRecorder subscribed(client.subscribed);
    client.start();
    ASSERT_TRUE(connected.waitFor(1));

    // As the transport reports it, on a thread that must not be held up.
    const auto before = std::chrono::steady_clock::now();
    std::thread([&] { client.onSubscribeFailed(Root + "/refused"); }).join();
    const auto returned = std::chrono::steady_clock::now();
    EXPECT_LT(millisBetween(before, returned), 500 * slowdown());
    ASSERT_TRUE(subscribed.waitFor(Root + "/refused", 1, 10000));
    long long after = 0;
    for (const auto& entry : subscribed.entries()) {
        if (entry.first == Root + "/refused")
            after = millisBetween(before, entry.second);
    }
    EXPECT_GE(after, 1900);

    // With a slot, the refusal is only reported.
    TopicRecorder refused(client.subscribeFailed);
    client.onSubscribeFailed(Root + "/reported");
    EXPECT_TRUE(refused.waitFor(Root + "/reported", 1, 0));
    EXPECT_FALSE(subscribed.waitFor(Root + "/reported", 1, 2500));
}

} // namespace
