// A restart whose first link sequence number is the one the last run used
// last: the board takes the handshake for a retransmission and replays its
// last answer. The board is back at once, and a stop in that time is short.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coinboard/Driver.h"
#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t EncipheredFlag = 0x02;

bool completed(const std::string& reply)
{
    const json envelope = json::parse(reply, nullptr, false);
    return envelope.is_object() && envelope.value("completed", false);
}

long long msSince(Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// Two answer waits: what the handshake took with its resend before.
const long long BothAnswerWaitsMs = 2 * CoinBoard::Driver::DefaultAnswerWait.count();

class LinkReplay : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fixture.writeConfig();
        process = fixture.launchReady({"-e"});
        ASSERT_TRUE(eventually(
            [&] {
                const json status = json::parse(fixture.call("status/get", ""), nullptr, false);
                return status.is_object() && status["data"]["device"]["active"] == true;
            },
            60000));
    }

    void TearDown() override
    {
        if (!process) {
            return;
        }
        if (!ended) {
            process->signal(SIGTERM);
            process->wait();
        }
        if (HasFailure()) {
            std::cerr << process->output();
        }
    }

    // Stops the service and starts it again; its first request to the board
    // meets the replay. Returns when the board replayed.
    Clock::time_point restartMeetingAReplay()
    {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        // The last run's last answer went enciphered, under the key the board
        // still holds: the new run cannot read it.
        bool enciphered = false;
        for (const auto& frame : fixture.emulator.sent()) {
            if (!frame.indication) {
                enciphered = (frame.flags & EncipheredFlag) != 0;
            }
        }
        EXPECT_TRUE(enciphered) << "the last answer went plain";
        fixture.emulator.clearReceived();
        fixture.emulator.replayNextRequest();
        process = fixture.launch({"-e"});
        EXPECT_TRUE(fixture.emulator.waitUntil(
            [](const std::vector<BoardEmu::Request>& requests) { return !requests.empty() && requests[0].repeated; },
            30000))
            << process->output();
        return Clock::now();
    }

    ServiceFixture fixture;
    std::unique_ptr<ServiceProcess> process;
    bool ended = false;
};

TEST_F(LinkReplay, BoardRequestsAreAnsweredSoonAfterTheReplay)
{
    const Clock::time_point replayed = restartMeetingAReplay();
    // On MQTT: gets come from the service's cache, not from the board.
    while (!completed(fixture.call("status/get", "", 500)) && msSince(replayed) < 60000) {
    }
    // A request that goes to the board.
    const std::string reply = fixture.call("board/clock/set", "1800000000", 60000);
    const long long answeredMs = msSince(replayed);
    RecordProperty("board_answered_after_replay_ms", static_cast<int>(answeredMs));
    EXPECT_TRUE(completed(reply)) << reply;
    EXPECT_LT(answeredMs, BothAnswerWaitsMs);
    EXPECT_TRUE(process->waitFor("Handshake: the board replayed an earlier answer; a fresh handshake follows"));
    EXPECT_EQ(process->count("Handshake: Success"), 1u);
}

TEST_F(LinkReplay, StopRightAfterTheReplayIsShort)
{
    restartMeetingAReplay();
    const Clock::time_point signalled = Clock::now();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(60000), 0);
    const long long stopMs = msSince(signalled);
    ended = true;
    RecordProperty("stop_after_replay_ms", static_cast<int>(stopMs));
    EXPECT_LT(stopMs, BothAnswerWaitsMs);
}

} // namespace
