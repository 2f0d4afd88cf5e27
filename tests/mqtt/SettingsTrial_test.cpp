// Settings on trial: new settings that do not serve in time give way to
// those that last served, at once when the broker shows it will not serve
// (refused subscriptions, a probe that does not come back, a connection
// dropped); settings that served stay, also when their broker goes away
// later; with nothing that ever served the client keeps trying what it has;
// refused subscriptions are asked for again in rounds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <string>

#include "Log.h"
#include "support/ClientSupport.h"
#include "support/FakeBroker.h"
#include "support/LogTap.h"
#include "support/MosquittoBroker.h"
#include "support/ProbeClient.h"

namespace
{
const std::string Root = "test/root";
const std::string User = "service";
const std::string Password = "trial-pass-5d2b";
const std::chrono::milliseconds Trial(1500 * slowdown());
// Longer than a trial and the restart after it.
const int PastTrialMs = static_cast<int>(Trial.count()) * 3 + 2000;

MQTT::Config withLogin(MQTT::Config config, const std::string& user, const std::string& password)
{
    config.setUsername(user);
    config.setPassword(password);
    return config;
}

class SettingsTrialTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("mqtt-settings-trial-test", true, false);
        Log::setLevel(Log::Info);
    }
};

TEST_F(SettingsTrialTest, SettingsThatDoNotConnectGiveWayToTheLastThatDid)
{
    MosquittoBroker::Options options;
    options.username = User;
    options.password = Password;
    MosquittoBroker broker(options);
    ASSERT_TRUE(broker.start());
    RefusingPort gone;
    ASSERT_NE(gone.port(), 0);

    MQTT::Client host(Root);
    host.setSettingsTrial(Trial);
    const MQTT::Config working = withLogin(settingsFor(host, broker.url(), "trial-host"), User, Password);
    host.setConfig(working);
    SignalRecorder connected(host.connected);
    SignalRecorder restored(host.settingsRestored);
    host.start();
    ASSERT_TRUE(connected.waitFor(1));

    struct Case
    {
        const char* what;
        MQTT::Config settings;
    };
    const Case cases[] = {
        {"nothing listens", withLogin(settingsFor(host, gone.url(), "trial-host"), User, Password)},
        {"wrong password", withLogin(working, User, "wrong-pass-0e4c")},
        {"unknown user", withLogin(working, "intruder", Password)},
        // The library refuses the address before any attempt: no failure
        // is reported, the trial ends all the same.
        {"address the library refuses", settingsFor(host, "bogus://127.0.0.1:1883", "trial-host")},
    };
    std::size_t restores = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto given = SignalRecorder::Clock::now();
        host.setConfig(c.settings);
        EXPECT_EQ(host.getConfig().toJson(), c.settings.toJson());
        ASSERT_TRUE(restored.waitFor(++restores, PastTrialMs));
        EXPECT_GE(millisBetween(given, restored.times().back()), Trial.count()) << "restored before the trial ended";
        EXPECT_EQ(host.getConfig().toJson(), working.toJson());
        ASSERT_TRUE(connected.waitFor(restores + 1, 15000));
        EXPECT_TRUE(host.isConnected());
    }
}

// Each of these brokers takes the connection and never serves: the trial
// ends as soon as that shows, long before its time, and the client is back
// answering on the broker that served.
TEST_F(SettingsTrialTest, BrokersThatDoNotServeGiveWayAtOnce)
{
    MosquittoBroker working;
    ASSERT_TRUE(working.start());
    FakeBroker refusing(FakeBroker::Behaviour{true, std::chrono::milliseconds(0)});
    FakeBroker closing(FakeBroker::Behaviour{false, std::chrono::milliseconds(300)});
    ASSERT_TRUE(refusing.listening() && closing.listening());
    MosquittoBroker::Options deaf;
    deaf.username = User;
    deaf.password = Password;
    // The user may publish but read nothing: SUBACKs grant, nothing comes.
    deaf.acl = "user " + User + "\ntopic write #\n";
    MosquittoBroker deafBroker(deaf);
    ASSERT_TRUE(deafBroker.start());

    MQTT::Client host(Root);
    host.setSettingsTrial(std::chrono::milliseconds(60000));
    std::atomic<int> probesTakenAsRequests{0};
    host.subscribeRpc("echo", [&](const std::string&, const std::string& payload, const std::string&) {
        if (payload.find("probe") != std::string::npos)
            ++probesTakenAsRequests;
        return MQTT::Client::makeRpcCompleted(payload);
    });
    const MQTT::Config served = settingsFor(host, working.url(), "trial-host");
    host.setConfig(served);
    SignalRecorder connected(host.connected);
    SignalRecorder restored(host.settingsRestored);
    host.start();
    ASSERT_TRUE(connected.waitFor(1));
    ProbeClient asker(working.url(), "asker");
    ASSERT_TRUE(asker.connect());
    ASSERT_TRUE(asker.subscribe(Root + "/echo/response/#"));

    struct Case
    {
        const char* what;
        MQTT::Config settings;
    };
    const Case cases[] = {
        {"every subscription refused", settingsFor(host, refusing.url(), "trial-host")},
        {"connection closed 300 ms after CONNACK", settingsFor(host, closing.url(), "trial-host")},
        {"reading denied by the ACL", withLogin(settingsFor(host, deafBroker.url(), "trial-host"), User, Password)},
    };
    std::size_t restores = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto given = SignalRecorder::Clock::now();
        host.setConfig(c.settings);
        ASSERT_TRUE(restored.waitFor(++restores, 20000 * slowdown()));
        EXPECT_LT(millisBetween(given, restored.times().back()), 15000 * slowdown());
        EXPECT_EQ(host.getConfig().toJson(), served.toJson());
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (!host.isReady() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(host.isReady());
        const std::string id = std::to_string(restores);
        ASSERT_TRUE(asker.publish(Root + "/echo/request/" + id, "back"));
        const auto reply = asker.waitFor(Root + "/echo/response/" + id, 5000);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->payload, R"({"completed":true,"data":"back"})");
    }
    EXPECT_EQ(probesTakenAsRequests, 0);
}

// A broker that refuses every subscription at every try: the refusals are
// asked for again together, after 2 s, then 4 s, each round logged once.
TEST_F(SettingsTrialTest, RefusedSubscriptionsAreAskedForAgainInRounds)
{
    FakeBroker refusing(FakeBroker::Behaviour{true, std::chrono::milliseconds(0)});
    ASSERT_TRUE(refusing.listening());
    LogTap tap;
    MQTT::Client host(Root);
    for (int i = 0; i < 20; ++i)
        host.subscribeRpc("name" + std::to_string(i), [](const std::string&, const std::string&, const std::string&) {
            return std::string();
        });
    host.setConfig(settingsFor(host, refusing.url(), "rounds-host"));
    host.start();
    // Rounds about 2 s and then 4 s apart.
    ASSERT_TRUE(tap.waitFor("asking again (round 1)", 10000 * slowdown()));
    const auto first = std::chrono::steady_clock::now();
    ASSERT_TRUE(tap.waitFor("asking again (round 2)", 10000 * slowdown()));
    EXPECT_GE(millisBetween(first, std::chrono::steady_clock::now()), 3500);
    const std::size_t rounds = tap.count("The broker refused 40 subscription(s)");
    EXPECT_EQ(rounds, 2u) << tap.text();
    EXPECT_EQ(tap.count("refused"), rounds);
    EXPECT_GE(refusing.refusedFilters(), 40u * rounds);
    EXPECT_LE(refusing.refusedFilters(), 40u * (rounds + 1));
    host.stop();
}

TEST_F(SettingsTrialTest, SettingsThatConnectedStayWhenTheirBrokerGoesAway)
{
    MosquittoBroker first;
    MosquittoBroker second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());

    // A trial of its own, long enough that a connection slowed by a loaded
    // machine still serves within it: the point is what follows it.
    const std::chrono::milliseconds trial(5000 * slowdown());
    const int pastTrialMs = static_cast<int>(trial.count()) + 2000;
    MQTT::Client host(Root);
    host.setSettingsTrial(trial);
    host.setConfig(settingsFor(host, first.url(), "trial-host"));
    SignalRecorder connected(host.connected);
    SignalRecorder restored(host.settingsRestored);
    host.start();
    ASSERT_TRUE(connected.waitFor(1));

    const MQTT::Config moved = settingsFor(host, second.url(), "trial-host");
    host.setConfig(moved);
    ASSERT_TRUE(connected.waitFor(2));
    // Gone while the trial may still be due: the settings connected, so
    // they stay, and the client waits for their broker.
    second.kill();
    EXPECT_FALSE(restored.waitFor(1, pastTrialMs));
    EXPECT_EQ(host.getConfig().toJson(), moved.toJson());
    ASSERT_TRUE(second.start());
    EXPECT_TRUE(connected.waitFor(3, 15000));
}

TEST_F(SettingsTrialTest, WithNothingEverConnectedTheClientKeepsTrying)
{
    MosquittoBroker later;
    ASSERT_TRUE(later.start());
    later.kill();

    MQTT::Client host(Root);
    host.setSettingsTrial(Trial);
    const MQTT::Config settings = settingsFor(host, later.url(), "trial-later");
    host.setConfig(settings);
    SignalRecorder connected(host.connected);
    SignalRecorder restored(host.settingsRestored);
    host.start();
    EXPECT_FALSE(restored.waitFor(1, PastTrialMs));
    EXPECT_EQ(host.getConfig().toJson(), settings.toJson());

    ASSERT_TRUE(later.start());
    EXPECT_TRUE(connected.waitFor(1, 15000));
    EXPECT_EQ(restored.count(), 0u);
}

} // namespace
