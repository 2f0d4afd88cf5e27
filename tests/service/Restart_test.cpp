// A restart comes back on its broker whatever the configuration file and the
// last run left behind, and no request can take the service off its broker.

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <ostream>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "register/Blockchain.h"
#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

const std::string R = Root;

// The board refuses this command of a transaction (stop, cancel).
const uint8_t TxStop = 0x02;
const uint8_t TxCancel = 0x03;

json parse(const std::string& text)
{
    return json::parse(text, nullptr, false);
}

// The first answer to status/get within the time given (null: none).
json firstStatus(ServiceFixture& fixture, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        const std::string reply = fixture.call("status/get", "", 500);
        if (!reply.empty()) {
            return parse(reply);
        }
    }
    return json();
}

bool boardTransactionOpen(ServiceFixture& fixture)
{
    return fixture.board.withState([](BoardEmu::BoardState& s) { return s.current() != nullptr; });
}

// How the last run left its sale open.
enum class Ending
{
    StopRefused,   // SIGTERM, and the board refused to end the transaction
    Killed,        // kill -9 in the middle of the sale
};

std::string withUrl(std::string text, const std::string& url)
{
    const std::string mark = "URL";
    text.replace(text.find(mark), mark.size(), url);
    return text;
}

// What the restart of one row finds: a sale the last run left open, and the
// row's file. The broker's address in the file is its tcp:// form unless the
// row gives another scheme.
struct StartRow
{
    const char* name;
    Ending ending;
    std::string file;                   // "URL" stands for the broker's address
    std::string scheme;
    json device;                        // what the restarted engine holds (members checked)
    std::vector<std::string> logged;    // what the log names as replaced
    bool rewritten;                     // written back with the merged configuration
};

// The row's name where a test's name shows its parameter: the bytes of the
// row would differ from one run to the next.
void PrintTo(const StartRow& row, std::ostream* os)
{
    *os << row.name;
}

class RestartTest : public ::testing::TestWithParam<StartRow>
{
};

TEST_P(RestartTest, ComesBackOnItsBrokerWithTheOpenTransactionClosedAndChained)
{
    const StartRow& row = GetParam();
    ServiceFixture fixture;
    fixture.writeConfig();
    std::unique_ptr<ServiceProcess> process = fixture.launchReady({"-e"});
    // The link to the board is up before the sale starts.
    ASSERT_TRUE(eventually(
        [&] { return parse(fixture.call("status/get", ""))["data"]["device"]["active"] == true; }, 60000));

    // A sale waiting for coins, left open once the register holds its input
    // (a kill in the middle of a register write is another story: the
    // register then raises its tamper flag).
    ASSERT_EQ(fixture.call("transaction/input/start", ""), ok());
    ASSERT_TRUE(eventually([&] { return boardTransactionOpen(fixture); }, 15000));
    ASSERT_TRUE(eventually(
        [&] { return parse(fixture.call("transaction/get", ""))["data"]["actions"].size() == 1; }, 15000));
    if (row.ending == Ending::StopRefused) {
        fixture.board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, TxStop, 0x80);
        fixture.board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, TxCancel, 0x80);
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        fixture.board.clearForced();
    } else {
        process->signal(SIGKILL);
        process->wait();
    }
    ASSERT_TRUE(boardTransactionOpen(fixture));

    const std::string url = row.scheme + "://127.0.0.1:" + std::to_string(fixture.broker.port());
    const std::string file = withUrl(row.file, url);
    fixture.writeFile("coffrex.json", file);
    process = fixture.launch({"-e"});

    // Back on its own broker within 10 s.
    const json status = firstStatus(fixture, 10000);
    EXPECT_EQ(status["completed"], true) << process->output();
    // The initialisation closed the sale and chained it with the board. It
    // runs beside the requests; the head is looked at once it has ended
    // (Blockchain::init below clears a write of the file in progress).
    EXPECT_TRUE(process->waitFor("[Engine] Started!", 60000));
    EXPECT_TRUE(eventually([&] { return !boardTransactionOpen(fixture); }, 30000));
    EXPECT_TRUE(eventually(
        [&] {
            Blockchain head(fixture.path("HEAD"));
            return head.init() == Common::Success && head.getHead() == fixture.board.chainHead()
                && head.getHead() != Blockchain::Digest {};
        },
        30000));

    for (const std::string& line : row.logged) {
        EXPECT_NE(process->output().find(line), std::string::npos) << line;
    }
    EXPECT_EQ(process->output().find("Could not apply"), std::string::npos);
    EXPECT_EQ(process->output().find("Device settings not changed"), std::string::npos);
    const json config = parse(fixture.call("config/get", ""));
    ASSERT_EQ(config["completed"], true) << config;
    for (auto member = row.device.begin(); member != row.device.end(); ++member) {
        EXPECT_EQ(config["data"]["device"][member.key()], member.value()) << member.key();
    }
    EXPECT_EQ(config["data"]["mqtt"]["url"], url);
    if (row.rewritten) {
        EXPECT_NE(fixture.readFile("coffrex.json"), file);
        EXPECT_EQ(parse(fixture.readFile("coffrex.json"))["mqtt"]["url"], url);
    } else {
        EXPECT_EQ(fixture.readFile("coffrex.json"), file);
        EXPECT_NE(process->output().find("is left as it is"), std::string::npos);
    }
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
    if (HasFailure()) {
        std::cerr << process->output();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, RestartTest,
    ::testing::Values(
        StartRow {"OpenTransactionAndNonDefaultDeviceSetting", Ending::StopRefused,
                  R"({"device": {"statusPeriod": 200}, "mqtt": {"url": "URL"}})", "tcp", {{"statusPeriod", 200}},
                  {}, true},
        StartRow {"KilledInTheMiddleOfASale", Ending::Killed,
                  R"({"device": {"hopperReinstallSeconds": 60}, "mqtt": {"url": "URL"}})", "tcp",
                  {{"hopperReinstallSeconds", 60}}, {}, true},
        StartRow {"StatusPeriodBelowItsField", Ending::Killed,
                  R"({"device": {"statusPeriod": 5}, "mqtt": {"url": "URL"}})", "tcp", {{"statusPeriod", 10}},
                  {"device/statusPeriod 5 is not usable, 10 used in its place"}, false},
        StartRow {"MqttSchemeBrokerAddress", Ending::Killed,
                  R"({"device": {"statusPeriod": 150}, "mqtt": {"url": "URL"}})", "mqtt", {{"statusPeriod", 150}},
                  {}, true},
        StartRow {"DeviceMembersOfTheWrongType", Ending::Killed,
                  R"({"device": {"statusPeriod": "fast", "driver": 5, "emptyStep": 3}, "mqtt": {"url": "URL"}})",
                  "tcp",
                  {{"statusPeriod", 100},
                   {"emptyStep", 3},
                   {"driver",
                    {{"baudRate", 115200}, {"maxTimeoutExtensionMs", 30}, {"serialTimeout", 200},
                     {"timeoutExtensionMs", 5}}}},
                  {R"(device/statusPeriod "fast" is not usable, 100 used in its place)",
                   R"(device/driver 5 is not usable, {"baudRate":115200,"maxTimeoutExtensionMs":30,"serialTimeout":200,"timeoutExtensionMs":5} used in its place)"},
                  false}),
    [](const ::testing::TestParamInfo<StartRow>& info) { return std::string(info.param.name); });

// Requests whose answer could not be sent.
class LongTopicTest : public RpcTest
{
};

TEST_F(LongTopicTest, RequestWhoseReplyTopicWouldNotFitIsNotRunAndCostsNoConnection)
{
    const std::size_t transactions = fixture.board.withState([](BoardEmu::BoardState& s) { return s.transactions.size(); });
    const std::size_t disconnections = process->count("Disconnected from broker");
    const std::size_t maxTopic = 65535;
    for (const std::string name : {"status/get", "transaction/output"}) {
        SCOPED_TRACE(name);
        const std::string head = R + "/" + name + "/request/";
        const std::string topic = head + std::string(maxTopic - head.size(), 'x');
        ASSERT_EQ(topic.size(), maxTopic);
        const std::size_t refused = process->count("Request not run");
        ASSERT_TRUE(fixture.probe().publish(topic, R"({"carousel":{"0":1}})"));
        EXPECT_TRUE(process->waitForCount("Request not run", refused + 1, 15000));
        // Answered right after, on the same connection.
        EXPECT_EQ(parse(request("status/get", "", "after-" + std::to_string(refused)))["completed"], true);
    }
    // The id of an input start also goes out under the completion of its
    // recovery, two bytes longer than its reply: refused before it runs.
    const std::string head = R + "/transaction/input/start/request/";
    const std::string id(maxTopic - 2 - head.size(), 'y');
    fixture.probe().publish(head + id, "");
    const auto reply = fixture.probe().waitFor(R + "/transaction/input/start/response/" + id, 15000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->payload, invalidArgument());

    EXPECT_EQ(fixture.board.withState([](BoardEmu::BoardState& s) { return s.transactions.size(); }), transactions);
    EXPECT_EQ(process->count("Disconnected from broker"), disconnections);
    EXPECT_EQ(fixture.broker.log().find("disconnecting"), std::string::npos) << fixture.broker.log();
}

} // namespace
