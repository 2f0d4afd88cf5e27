// Requests beside others that wait for the board: a get while board sets
// wait on a board that does not answer, refusals and a board query while a
// transfer holds the line, and requests sent the moment the service says it
// is up, at its start and after its broker came back.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

const std::string R = Root;
using Bytes = std::vector<uint8_t>;

const std::size_t WaitingSets = 20;
// A transfer that lasts seconds on the paced line.
const std::size_t BigFile = 128 * 1024;
const unsigned Baud = 115200;
const std::size_t Refusals = 1000;

Bytes pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
    }
    return bytes;
}

std::size_t countWithPrefix(const std::vector<ProbeClient::Received>& messages, const std::string& prefix)
{
    std::size_t n = 0;
    for (const auto& message : messages) {
        n += message.topic.rfind(prefix, 0) == 0 ? 1 : 0;
    }
    return n;
}

class BoardWaits : public RpcTest
{
protected:
    // A broker that hears nothing from the service for 7.5 s drops it.
    std::string mqttSettings() const override { return R"(, "keepAliveSec": 5)"; }
};

TEST_F(BoardWaits, StatusIsAnsweredWhileBoardSetsWaitOnASilentBoard)
{
    ProbeClient& probe = fixture.probe();
    const std::size_t disconnections = process->count("Disconnected from broker");
    fixture.emulator.silence();
    for (std::size_t i = 0; i < WaitingSets; ++i) {
        ASSERT_TRUE(probe.send(topic("board/clock/set/request/s" + std::to_string(i)), "1700000000"));
    }
    // The first set waits for the board, which keeps quiet.
    ASSERT_TRUE(process->waitFor("[Engine] managementClockSet", 15000));

    const json status = json::parse(request("status/get", "", "beside"), nullptr, false);
    EXPECT_TRUE(status.is_object() && status.value("completed", false)) << status;
    // Answered while the sets still wait: each of them waits for the board
    // in turn.
    const std::string sets = topic("board/clock/set/response/s");
    EXPECT_LT(countWithPrefix(probe.messages(), sets), WaitingSets);

    fixture.emulator.endSilence();
    EXPECT_TRUE(probe.waitForPrefixCount(sets, WaitingSets, 120000));
    EXPECT_EQ(process->count("Disconnected from broker"), disconnections);
    EXPECT_TRUE(json::parse(request("status/get", "", "after"), nullptr, false).value("completed", false));
}

TEST_F(BoardWaits, RefusedReadsAndABoardQueryAreAnsweredWhileATransferRuns)
{
    ProbeClient& probe = fixture.probe();
    const Bytes big = pattern(BigFile);
    fixture.board.storeFile("big.bin", big);
    fixture.board.storeFile("small.bin", Bytes(100, 0x5A));
    fixture.emulator.setBaudRate(Baud);

    ASSERT_EQ(request("board/file/read", R"({"local":"big.bin","remote":"big.bin"})", "run"), ok());
    ASSERT_TRUE(probe.waitFor(topic("board/file/read/progress"), 30000));

    for (std::size_t i = 0; i < Refusals; ++i) {
        ASSERT_TRUE(probe.send(topic("board/file/read/request/r" + std::to_string(i)),
                               R"({"local":"other.bin","remote":"big.bin"})"));
    }
    const std::string refusals = topic("board/file/read/response/r");
    ASSERT_TRUE(probe.waitForPrefixCount(refusals, Refusals, 60000));
    // Then a request that needs the board: it takes its turn on the line.
    const std::string checksum = request("board/file/checksum", R"({"remote":"small.bin"})", "sum", 60000);

    const auto finished = probe.waitFor(topic("board/file/read/finished/run"), 120000);
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->payload, ok());
    std::size_t refused = 0;
    for (const auto& message : probe.messages()) {
        if (message.topic.rfind(refusals, 0) == 0) {
            refused += message.payload == refusedWith(150, "TransactionInProgress") ? 1 : 0;
            EXPECT_LT(message.at, finished->at) << "refused after the transfer ended: " << message.topic;
        }
    }
    EXPECT_EQ(refused, Refusals);
    const auto sum = probe.messagesOn(topic("board/file/checksum/response/sum"));
    ASSERT_EQ(sum.size(), 1u) << checksum;
    EXPECT_EQ(json::parse(sum.front().payload, nullptr, false).value("completed", false), true) << checksum;
    EXPECT_LT(sum.front().at, finished->at) << "the board query waited for the whole transfer";

    fixture.emulator.setBaudRate(0);
    const std::string local = fixture.readFile("files/big.bin");
    EXPECT_EQ(Bytes(local.begin(), local.end()), big);
}

// Requests on topics of each kind, the last subscribed ones among them.
const std::vector<std::pair<std::string, std::string>> FirstRequests = {
    {"status/get", ""},
    {"transaction/get", ""},
    {"transaction/output", "{}"},
    {"transaction/feed/stop", ""},
    {"register/get", ""},
    {"peripheral/hopper/1/get", ""},
    {"peripheral/carousel/0/monitor", R"({"active":false})"},
    {"peripheral/validator/monitor", R"({"active":false})"},
    {"info/service/version/get", ""},
    {"config/get", ""},
    {"board/file/checksum", ""},
    {"board/clock/set", "\"x\""},
};

// Asks for the status every few milliseconds, from before the service can
// answer, until an answer says the service is up (gets of the status are
// answered as soon as their own topic is subscribed).
bool statusSaysUp(ProbeClient& probe, const std::string& round)
{
    const std::string answers = R + "/status/get/response/" + round + "-";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
        probe.send(R + "/status/get/request/" + round + "-" + std::to_string(n), "");
        while (const auto reply = probe.waitForPrefix(answers, 5)) {
            const json answer = json::parse(reply->payload, nullptr, false);
            if (answer.is_object() && answer["data"].is_object() && answer["data"].value("service", false)) {
                return true;
            }
        }
    }
    return false;
}

// Sends every request of the list at once and waits for all answers.
::testing::AssertionResult allAnswered(ProbeClient& probe, const std::string& round)
{
    for (std::size_t i = 0; i < FirstRequests.size(); ++i) {
        const std::string id = round + "/" + std::to_string(i);
        if (!probe.send(R + "/" + FirstRequests[i].first + "/request/" + id, FirstRequests[i].second)) {
            return ::testing::AssertionFailure() << "not sent: " << FirstRequests[i].first;
        }
    }
    for (std::size_t i = 0; i < FirstRequests.size(); ++i) {
        const std::string reply = R + "/" + FirstRequests[i].first + "/response/" + round + "/" + std::to_string(i);
        if (!probe.waitFor(reply, 30000)) {
            return ::testing::AssertionFailure() << "no answer on " << reply;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(ReadySign, RequestsSentWhenTheServiceSaysItIsUpAreAllAnswered)
{
    ServiceFixture fixture;
    fixture.writeConfig();
    fixture.startBoard();
    auto watcher = std::make_unique<ProbeClient>(fixture.broker.url(), "ready-watcher");
    ASSERT_TRUE(watcher->connect());
    ASSERT_TRUE(watcher->subscribe(R + "/#", 0));
    auto process = fixture.launch({"-e"});
    ASSERT_TRUE(statusSaysUp(*watcher, "poll")) << process->output();
    EXPECT_TRUE(allAnswered(*watcher, "start")) << process->output();

    // The broker goes and comes back empty: the service subscribes anew and
    // says so again, in its retained status.
    fixture.broker.kill();
    ASSERT_TRUE(fixture.broker.start());
    watcher = std::make_unique<ProbeClient>(fixture.broker.url(), "ready-watcher-2");
    ASSERT_TRUE(watcher->connect());
    ASSERT_TRUE(watcher->subscribe(R + "/#", 0));
    ASSERT_TRUE(waitReady(*watcher, 60000)) << process->output();
    EXPECT_TRUE(allAnswered(*watcher, "again")) << process->output();

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
}

} // namespace
