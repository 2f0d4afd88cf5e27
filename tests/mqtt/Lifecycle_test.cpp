// Start, stop, restart and settings changes, also from several threads.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Log.h"
#include "support/ClientSupport.h"
#include "support/MosquittoBroker.h"

namespace
{
// Root is passed to every client's constructor.
const std::string Root = "test/root";

class LifecycleTest : public ::testing::Test
{
protected:
    // Debug-level logging goes to stderr, where tests capture it. Each test gets its own broker
    // and stops at once if that broker fails to start.
    void SetUp() override
    {
        Log::open("mqtt-lifecycle-test", true, false);
        Log::setLevel(Log::Debug);
        ASSERT_TRUE(broker.start());
    }

    MosquittoBroker broker;
};

TEST_F(LifecycleTest, SecondStartAndStopsOfAStoppedClientDoNothing)
{
    MQTT::Client client(Root);
    client.setConfig(settingsFor(client, broker.url(), "lifecycle"));
    SignalRecorder starting(client.starting);
    SignalRecorder stopping(client.stopping);
    SignalRecorder connected(client.connected);

    // stop and restart on a client that never started emit neither stopping nor starting.
    client.stop();
    client.restart();
    EXPECT_FALSE(client.isRunning());
    EXPECT_EQ(0u, stopping.count());
    EXPECT_EQ(0u, starting.count());

    // stderr is captured across two starts: the second must neither log "Starting..." again nor
    // emit starting again.
    testing::internal::CaptureStderr();
    client.start();
    client.start();
    ASSERT_TRUE(connected.waitFor(1));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, starting.count());
    const auto first = log.find("[MQTT::Client] Starting...");
    ASSERT_NE(std::string::npos, first);
    EXPECT_EQ(std::string::npos, log.find("[MQTT::Client] Starting...", first + 1));
    EXPECT_TRUE(client.isRunning());
    EXPECT_TRUE(client.isConnected());

    // Equal settings (20 stored as another number type) change nothing.
    MQTT::Config same = client.getConfig();
    // 20 is given here as an int; setConfig still returns true, and no stopping follows.
    same.setKeepAlive(20);
    EXPECT_TRUE(client.setConfig(same));
    EXPECT_EQ(0u, stopping.count());
}

// Nagle's algorithm off on the client's socket: an event published right after
// an answer must not wait for the broker's delayed acknowledgement.
TEST_F(LifecycleTest, TheBrokerConnectionSendsSmallPacketsAtOnce)
{
    MQTT::Client client(Root);
    client.setConfig(settingsFor(client, broker.url(), "nodelay"));
    SignalRecorder connected(client.connected);
    client.start();
    ASSERT_TRUE(connected.waitFor(1));

    // It scans the process's descriptors in /proc/self/fd for sockets whose IPv4 peer uses the
    // broker's port. Exactly one should match, and it must have TCP_NODELAY set.
    int sockets = 0;
    DIR* fds = opendir("/proc/self/fd");
    ASSERT_NE(nullptr, fds);
    while (const dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        char target[64] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) <= 0 || std::string(target).rfind("socket:", 0) != 0)
            continue;
        sockaddr_in peer {};
        socklen_t length = sizeof peer;
        // Descriptors 0 to 2, and the entries "." and ".." (which atoi reads as 0), are skipped.
        if (fd <= 2 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0
            || peer.sin_family != AF_INET || ntohs(peer.sin_port) != broker.port())
            continue;
        ++sockets;
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        ASSERT_EQ(0, getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size));
        EXPECT_NE(0, noDelay);
    }
    closedir(fds);
    EXPECT_EQ(1, sockets);
    client.stop();
}

TEST_F(LifecycleTest, SetConfigWhileRunningReconnectsToTheNewAddress)
{
    MosquittoBroker second;
    ASSERT_TRUE(second.start());
    MQTT::Client client(Root);
    client.setConfig(settingsFor(client, broker.url(), "mover"));
    SignalRecorder connected(client.connected);
    client.start();
    ASSERT_TRUE(connected.waitFor(1));

    // A changed URL while running must stop and restart the client. That gives a second connected
    // emit and the client id in the second broker's log.
    MQTT::Config config = client.getConfig();
    config.setUrl(second.url());
    config.setLogfmt(true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(client.setConfig(config));
    ASSERT_TRUE(connected.waitFor(2));
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, second.log().find("as mover"));
    // With logfmt on, each stop and start step appears as a key=value log line.
    for (const char* step : {"Stopping...", "Stopped!", "Starting...", "Started!"})
        EXPECT_NE(std::string::npos, log.find(std::string("lib=keelbase module=mqtt class=Client client=\"MQTT\" message=\"") + step + "\""))
            << step;
}

TEST_F(LifecycleTest, ConcurrentStartStopRestartAndSetConfig)
{
    auto client = std::make_unique<MQTT::Client>(Root);
    client->subscribeRpc("echo", [](const std::string&, const std::string& p, const std::string&) { return p; });
    client->setConfig(settingsFor(*client, broker.url(), "busy-0"));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Since (t + i) % 4 picks the call, the four threads start on different calls and rotate
        // through them, overlapping start, stop, restart and setConfig. Subscribing and reading
        // state in between adds more concurrent calls.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                switch ((t + i) % 4) {
                case 0: client->start(); break;
                case 1: client->stop(); break;
                case 2: client->restart(); break;
                default: client->setConfig(settingsFor(*client, broker.url(), "busy-" + std::to_string(t * 10 + i)));
                }
                client->subscribeCommand("cmd/" + std::to_string(t), [](const MQTT::Message&) {});
                client->isConnected();
                client->getConfig();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    {
        SignalRecorder connected(client->connected);
        // After the threads finish, restart and then start must still reach a connected state
        // within the longer limit.
        client->restart();
        client->start();
        EXPECT_TRUE(connected.waitFor(1, 15000));
    }
    // Destroyed while connected.
    client.reset();
}

} // namespace
