// Settings on trial: new settings that establish no connection in time give
// way to those of the last connection; settings that connected stay, also
// when their broker goes away later; and with nothing that ever connected
// the client keeps trying what it has.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "Log.h"
#include "support/ClientSupport.h"
#include "support/MosquittoBroker.h"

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
    MosquittoBroker gone;
    ASSERT_TRUE(gone.start());
    gone.stop();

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

TEST_F(SettingsTrialTest, SettingsThatConnectedStayWhenTheirBrokerGoesAway)
{
    MosquittoBroker first;
    MosquittoBroker second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());

    MQTT::Client host(Root);
    host.setSettingsTrial(Trial);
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
    EXPECT_FALSE(restored.waitFor(1, PastTrialMs));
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
