#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <set>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ServiceProcess.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

const std::string R = Root;

class TreeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fixture.writeConfig(extraMqtt());
        fixture.board.withState([](BoardEmu::BoardState& s) { s.busHealth = 128; });
        process = fixture.launchReady();
        ASSERT_TRUE(process->waitFor("Launched!"));
    }

    virtual std::string extraMqtt() const { return std::string(); }

    void TearDown() override
    {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        if (HasFailure()) {
            std::cerr << process->output();
        }
    }

    // Generous: the sanitizer builds are slow.
    json call(const std::string& name, const std::string& payload, int timeoutMs = 15000)
    {
        const std::string reply = fixture.call(name, payload, timeoutMs);
        return reply.empty() ? json() : json::parse(reply, nullptr, false);
    }

    ServiceFixture fixture;
    std::unique_ptr<ServiceProcess> process;
};

TEST_F(TreeTest, RetainedNodesAfterConnecting)
{
    ProbeClient& probe = fixture.probe();
    ASSERT_TRUE(probe.waitFor(R + "/peripheral", 30000));
    // The board's start runs beside the connection and publishes nodes of
    // its own (configuration, status, info, peripheral as the board is set
    // up); a node already waiting in the publisher's queue is not queued
    // twice, so the connection's nodes may go out in the board's order.
    // What counts is that every one of them goes out.
    const std::vector<std::string> expected = {"configuration", "register", "config", "info", "status", "peripheral"};
    const auto allPublished = [&] {
        std::set<std::string> published;
        for (const auto& m : probe.messages()) {
            published.insert(m.topic.substr(R.size() + 1));
        }
        return std::all_of(expected.begin(), expected.end(),
                           [&](const std::string& node) { return published.count(node) > 0; });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!allPublished() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(allPublished()) << "not every node of the connection was published";
    for (const auto& m : probe.messages()) {
        if (m.topic.substr(R.size() + 1).find('/') == std::string::npos) {
            EXPECT_EQ(m.qos, 0) << m.topic;
        }
    }
    // A later subscriber finds each of them retained.
    ProbeClient late(fixture.broker.url(), "late");
    ASSERT_TRUE(late.connect());
    late.subscribe(R + "/+", 0);
    for (const auto& node : expected) {
        const auto m = late.waitFor(R + "/" + node);
        ASSERT_TRUE(m) << node;
        EXPECT_TRUE(m->retained) << node;
    }

    // Active once the board's handshake is done, inactive once it stops.
    json status;
    for (int i = 0; i < 100 && status["device"]["active"] != true; ++i) {
        status = call("status/get", "")["data"];
    }
    EXPECT_EQ(status["service"], true);
    EXPECT_EQ(status["device"]["active"], true);
    fixture.emulator.stop();
    bool inactive = false;
    for (int i = 0; i < 100 && !inactive; ++i) {
        auto m = probe.waitFor(R + "/status", 500);
        inactive = m && json::parse(m->payload)["device"]["active"] == false;
    }
    EXPECT_TRUE(inactive);
}

// The error of a refused set, whichever node path it is filed under.
json setError(const json& reply)
{
    if (!reply.is_object() || reply["completed"] != false || !reply["error"].is_object() || reply["error"].size() != 1) {
        return reply;
    }
    return reply["error"].begin().value();
}

const json InvalidArgument = {{"code", 201}, {"what", "InvalidArgument"}};
const uint8_t OtaFlagsCommand = 0x02;

TEST_F(TreeTest, BoardNodes)
{
    EXPECT_EQ(call("board/status/busHealth/get", "")["data"], 50.19607843137255);
    EXPECT_EQ(call("info/service/type/get", "")["data"], "coffrex");
    EXPECT_EQ(call("info/service/version/get", "")["data"], "1.1.1");

    // Refused before the board hears of it.
    const std::string clockSet = "managementClockSet(";
    const std::size_t clockSets = process->count(clockSet);
    for (const std::string payload : {"-1", "2.5", "\"x\"", "{}", "4294967296", "4294967301"}) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(setError(call("board/clock/set", payload)), InvalidArgument);
    }
    EXPECT_EQ(process->count(clockSet), clockSets);
    // The board keeps 32 bits of seconds: the largest is taken, one more is
    // refused above, never cut. (The reply shows the node's value read back,
    // which the board's clock check soon puts right again.)
    const json reply = call("board/clock/set", "4294967295");
    EXPECT_EQ(reply["completed"], true) << reply;
    EXPECT_TRUE(process->waitFor("managementClockSet(4294967295)"));

    // An unknown option refuses the whole write before the board hears of it.
    const uint16_t flags = fixture.board.withState([](BoardEmu::BoardState& s) { return s.bootloaderFlags; });
    EXPECT_EQ(setError(call("bootloader/flags/set", R"({"ignoreBuild": true, "noSuchOption": true})")),
              InvalidArgument);
    EXPECT_EQ(fixture.board.withState([](BoardEmu::BoardState& s) { return s.bootloaderFlags; }), flags);
    const json set = call("bootloader/flags/set", R"({"ignoreBuild": true})");
    EXPECT_EQ(set["completed"], true) << set;
    EXPECT_EQ(fixture.board.withState([](BoardEmu::BoardState& s) { return s.bootloaderFlags; }), 0x40);

    // A write the board refuses gets its firmware updater code under the
    // node's path, and the board keeps its options.
    const struct {
        uint8_t byte;
        int code;
        const char* what;
    } refusals[] = {{0x80, 251, "OtaErrorGeneral"},  {0x81, 252, "OtaErrorFormat"},  {0x82, 253, "OtaErrorSize"},
                    {0x83, 254, "OtaErrorSequence"}, {0x84, 255, "OtaErrorXfer"},    {0x85, 256, "OtaErrorStorage"},
                    {0x86, 257, "OtaErrorInternal"}};
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal.code);
        fixture.board.forceCode(BoardEmu::BoardCommandSet::CategoryOta, OtaFlagsCommand, refusal.byte, 1);
        EXPECT_EQ(setError(call("bootloader/flags/set", R"({"noBackup": true})")),
                  (json {{"code", refusal.code}, {"what", refusal.what}}));
        EXPECT_EQ(fixture.board.withState([](BoardEmu::BoardState& s) { return s.bootloaderFlags; }), 0x40);
    }
}

TEST_F(TreeTest, CarouselIdentifier)
{
    const std::string upper = "0123456789AB:CDEF01234567:89ABCDEF0123:456789ABCDEF";
    std::string lower = upper;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    const json reply = call("peripheral/carousel/0/set", json {{"id", upper}}.dump());
    EXPECT_EQ(reply["completed"], true) << reply;
    EXPECT_EQ(reply["data"]["id"], lower) << reply;
    EXPECT_EQ(call("info/peripheral/carousel/0/id/get", "")["data"], lower);

    for (const std::string& payload : {json {{"id", upper.substr(1)}}.dump(),
                                      json {{"id", "0123456789AB:CDEF01234567:89ABCDEF0123:456789ABCDEG"}}.dump(),
                                      std::string(R"({"id": 5})"), std::string("7")}) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(setError(call("peripheral/carousel/0/set", payload)), InvalidArgument);
    }
    EXPECT_EQ(call("info/peripheral/carousel/0/id/get", "")["data"], lower);
}

TEST_F(TreeTest, RegisterRefusesWhatItCannotRead)
{
    const json stored = call("register/get", "")["data"];
    ASSERT_TRUE(stored.is_object());
    for (const std::string payload : {"5", "[1]", R"({"lost": {"10": null}})", R"({"carousel": {"256": 1}})",
                                      R"({"carousel": {"+1": 1}})", R"({"coinbox": {"0x10": 1}})",
                                      R"({"carousel": {" 1": 1}})", R"({"carousel": {"0": -1}})",
                                      R"({"carousel": 4})", R"({"escrow": {"physical": {"10": 1.5}}})"}) {
        SCOPED_TRACE(payload);
        EXPECT_EQ(setError(call("register/set", payload)), InvalidArgument);
    }
    // The register is written whole only: a set aimed inside it is refused.
    for (const std::string name : {"register/carousel/0/set", "register/carousel/set"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(setError(call(name, "7")), InvalidArgument);
    }
    EXPECT_EQ(call("register/get", "")["data"], stored);

    // A whole write overwrites the counts it names and keeps the others (the
    // register's configure never clears); a null count in a position map is
    // skipped, so {} changes no count.
    json written = call("register/set", R"({"carousel": {"0": 3, "2": null}, "coinbox": {"10": 2}})");
    EXPECT_EQ(written["completed"], true) << written;
    json now = call("register/get", "")["data"];
    EXPECT_EQ(now["carousel"]["0"], 3) << now;
    EXPECT_EQ(now["coinbox"]["10"], 2) << now;
    written = call("register/set", "{}");
    EXPECT_EQ(written["completed"], true) << written;
    now = call("register/get", "")["data"];
    EXPECT_EQ(now["coinbox"]["10"], 2) << now;
    EXPECT_EQ(now["carousel"]["0"], 3) << now;
}

// The RPC names the client subscribed, state-tree topics left out.
std::set<std::string> subscribedRpcNames(const std::string& output)
{
    std::set<std::string> names;
    const std::string head = "Subscribing to rpc '" + R + "/";
    const std::string tail = "/request/+'";
    for (std::size_t at = output.find(head); at != std::string::npos; at = output.find(head, at + 1)) {
        const std::size_t begin = at + head.size();
        const std::size_t end = output.find(tail, begin);
        if (end == std::string::npos || output.find('\n', begin) < end) {
            continue;
        }
        const std::string name = output.substr(begin, end - begin);
        const std::string last = name.substr(name.rfind('/') + 1);
        if (last != "get" && last != "set" && last != "monitor" && name != "get" && name != "set"
            && name != "monitor") {
            names.insert(name);
        }
    }
    return names;
}

class TreeRpcNamesTest : public TreeTest
{
protected:
    // The client names every topic it subscribes (slowly: some 900 topics).
    std::string extraMqtt() const override { return ", \"log\": {\"subscriptions\": true}"; }
};

TEST_F(TreeRpcNamesTest, RpcNamesOfTheLayoutAndOptoReset)
{
    const std::set<std::string> expected = {
        // One topic for every position: the layout's are served, any other
        // is answered 11.
        "peripheral/carousel/+/reset", "peripheral/carousel/+/empty", "peripheral/carousel/+/align",
        "peripheral/hopper/+/reset",   "peripheral/hopper/+/empty",   "peripheral/hopper/+/configure",
        "peripheral/opto/reset",       "peripheral/antipin/reset",    "peripheral/validator/reset",
        "peripheral/escrow/reset",     "peripheral/coinbox/reset",    "board/reboot",
        "board/firmwareUpgrade",       "board/file/read",             "board/file/write",
        "board/file/delete",           "board/file/checksum",         "transaction/input/start",
        "transaction/input/pause",     "transaction/input/accept",    "transaction/input/cancel",
        "transaction/output",          "transaction/feed/start",      "transaction/feed/stop",
    };
    // Logging every subscription is slow on a loaded machine.
    ASSERT_TRUE(process->waitFor("Subscriptions thread ended!", 180000));
    EXPECT_EQ(subscribedRpcNames(process->output()), expected);

    const uint8_t opto = 6;
    fixture.board.setPeripheralStatus(opto, 1, 0x80);
    fixture.board.setPeripheralStatus(opto, 3, 0x80);
    const json reply = call("peripheral/opto/reset", "");
    ASSERT_TRUE(reply.is_object()) << reply;
    EXPECT_EQ(reply["completed"], true) << reply;
    EXPECT_EQ(fixture.board.peripheralStatus(opto, 1), 0);
    EXPECT_EQ(fixture.board.peripheralStatus(opto, 3), 0x80);
}

// A board whose id cannot be read shows the all-zero id.
TEST(TreeBoardIdTest, MissingBoardIdShowsZeros)
{
    ServiceFixture fixture;
    fixture.writeConfig();
    fixture.board.forceCode(0x00, 0x02, 0x80);
    auto process = fixture.launchReady();
    ASSERT_TRUE(process->waitFor("Launched!"));
    const std::string reply = fixture.call("info/board/get", "");
    const json board = json::parse(reply, nullptr, false);
    EXPECT_EQ(board["data"]["hardware"]["id"], "00000000-00000000-00000000-00000000") << reply;
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
}

} // namespace
