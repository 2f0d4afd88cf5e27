// What reaches the service's callers through its own broker: every answer
// of a burst of requests, a warning for a completion that the broker could
// not take, and retained nodes that say what their get answers, right after
// a start (whose board first takes the layout and reboots) and after the
// broker came back.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ServiceProcess.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

const std::string R = Root;
const std::size_t BurstSize = 1000;

// The retained value of the node and the data of its get, read by a fresh
// client, once they are equal; the wait runs out when the retained message
// stays behind.
::testing::AssertionResult retainedEqualsGet(const std::string& url, const std::string& node)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string last = "nothing read";
    for (int attempt = 0; std::chrono::steady_clock::now() < deadline; ++attempt) {
        ProbeClient reader(url, "reader-" + node + "-" + std::to_string(attempt));
        if (reader.connect() && reader.subscribe(R + "/" + node, 0)
            && reader.subscribe(R + "/" + node + "/get/response/+", 0)) {
            const auto retained = reader.waitFor(R + "/" + node, 5000);
            reader.publish(R + "/" + node + "/get/request/cmp", "");
            const auto reply = reader.waitFor(R + "/" + node + "/get/response/cmp", 15000);
            if (retained && reply) {
                const json answer = json::parse(reply->payload, nullptr, false);
                const json value = json::parse(retained->payload, nullptr, false);
                if (retained->retained && !answer.is_discarded() && answer["completed"] == true
                    && answer["data"] == value) {
                    return ::testing::AssertionSuccess();
                }
                last = "retained " + retained->payload + ", get " + reply->payload;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    return ::testing::AssertionFailure() << node << ": " << last;
}

void expectRetainedNodesEqualTheirGet(const ServiceFixture& fixture)
{
    for (const char* node : {"configuration", "status", "register"}) {
        EXPECT_TRUE(retainedEqualsGet(fixture.broker.url(), node));
    }
}

TEST(Delivery, EveryRequestOfThreeBurstsIsAnswered)
{
    ServiceFixture fixture;
    fixture.writeConfig();
    auto process = fixture.launchReady({"-e"});
    ProbeClient sender(fixture.broker.url(), "burst-sender");
    ASSERT_TRUE(sender.connect());
    const std::string answers = R + "/status/get/response/";
    ASSERT_TRUE(sender.subscribe(answers + "+", 0));

    for (std::size_t burst = 1; burst <= 3; ++burst) {
        SCOPED_TRACE(burst);
        // As fast as one client hands them over.
        for (std::size_t i = 0; i < BurstSize; ++i) {
            ASSERT_TRUE(sender.send(R + "/status/get/request/b" + std::to_string(burst) + "-" + std::to_string(i), ""));
        }
        EXPECT_TRUE(sender.waitForPrefixCount(answers, burst * BurstSize, 120000));
    }
    // Nothing twice, nothing missing.
    std::size_t answered = 0;
    for (const auto& message : sender.messages()) {
        answered += message.topic.rfind(answers, 0) == 0 ? 1 : 0;
    }
    EXPECT_EQ(answered, 3 * BurstSize);
    EXPECT_EQ(process->output().find("failed: "), std::string::npos) << process->output();

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
}

TEST(Delivery, RetainedNodesFollowTheStartAndTheBrokersReturnAndALostCompletionIsLogged)
{
    ServiceFixture fixture;
    // As a new board: the service writes its layout to the card and reboots
    // it before the configuration is valid. The board answers for a while
    // before it restarts; "service":true waits for the board taken up after
    // its restart.
    fixture.board.withState([](BoardEmu::BoardState& s) {
        s.files.erase("coin_config.xml");
        s.layoutHash = {};
    });
    fixture.emulator.setRebootDelay(2000);
    fixture.writeConfig();
    auto process = fixture.launchReady({"-e"});
    expectRetainedNodesEqualTheirGet(fixture);
    EXPECT_NE(fixture.call("configuration/get", "").find("\"status\":\"valid\""), std::string::npos);

    // The reboot's completion follows the board's next initialisation, which
    // the silent board holds back until the broker is gone.
    fixture.emulator.setRebootDelay(3000);
    ProbeClient& probe = fixture.probe();
    ASSERT_TRUE(probe.publish(R + "/board/reboot/request/lost-1", ""));
    const auto accepted = probe.waitFor(R + "/board/reboot/response/lost-1", 15000);
    ASSERT_TRUE(accepted);
    ASSERT_EQ(accepted->payload, R"({"completed":true,"data":null})");
    fixture.emulator.silence();
    fixture.broker.stop();
    fixture.emulator.endSilence();
    const std::string lost = "Completion on '" + R + "/board/reboot/finished/lost-1' not delivered";
    EXPECT_TRUE(process->waitFor(lost, 60000)) << process->output();
    EXPECT_EQ(process->count(lost), 1u);

    ASSERT_TRUE(fixture.broker.start());
    expectRetainedNodesEqualTheirGet(fixture);

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
    if (HasFailure()) {
        std::cerr << process->output();
    }
}

} // namespace
