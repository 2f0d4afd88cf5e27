// The machine stays reachable: broker settings that do not serve give way at
// once to those that served, written back to the file; every request a
// broker delivered is answered there, also one behind a change of broker;
// the service leaves "service":false behind on a broker it leaves; the start
// comes onto MQTT while the board's records are taken over; and a stop with
// a silent board ends soon.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "coinboard/Parser.h"
#include "support/FakeBroker.h"
#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

const std::string R = Root;
const std::string User = "coffrex";
const std::string Password = "deaf-pass-7a1c";
// The full trial of changed broker settings, and what the way back may take
// beyond it.
const int TrialAndWayBackMs = 60000 + 40000;
const std::string Restored = "Broker settings restored";

json parse(const std::string& text)
{
    return json::parse(text, nullptr, false);
}

bool completed(const std::string& reply)
{
    const json envelope = parse(reply);
    return envelope.is_object() && envelope.value("completed", false);
}

std::size_t serviceDown(const std::vector<ProbeClient::Received>& statuses)
{
    std::size_t n = 0;
    for (const auto& status : statuses) {
        const json value = parse(status.payload);
        n += value.is_object() && !value.value("service", true) ? 1 : 0;
    }
    return n;
}

long long msSince(std::chrono::steady_clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
}

// Runs with the full trial: the brokers below show at once that they do
// not serve.
class Reachable : public RpcTest
{
};

TEST_F(Reachable, BrokerSettingsThatDoNotServeGiveWayAndEveryRequestIsAnswered)
{
    FakeBroker refusing(FakeBroker::Behaviour {true, std::chrono::milliseconds(0)});
    FakeBroker closing(FakeBroker::Behaviour {false, std::chrono::milliseconds(300)});
    ASSERT_TRUE(refusing.listening() && closing.listening());
    MosquittoBroker::Options deafOptions;
    deafOptions.username = User;
    deafOptions.password = Password;
    deafOptions.acl = "user " + User + "\ntopic write #\n";
    MosquittoBroker deaf(deafOptions);
    ASSERT_TRUE(deaf.start());
    const json working = parse(fixture.readFile("coffrex.json"));
    ProbeClient& probe = fixture.probe();

    struct Row
    {
        const char* what;
        json mqtt;
    };
    const Row rows[] = {
        {"every subscription refused", {{"url", refusing.url()}}},
        {"reading denied by the ACL", {{"url", deaf.url()}, {"username", User}, {"password", Password}}},
        {"connection closed 300 ms after CONNACK", {{"url", closing.url()}}},
    };
    int n = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const std::string id = "move" + std::to_string(n++);
        const std::size_t restores = process->count(Restored);
        const std::size_t down = serviceDown(probe.messagesOn(topic("status")));
        const auto given = std::chrono::steady_clock::now();
        EXPECT_TRUE(completed(request("config/set", json {{"mqtt", row.mqtt}}.dump(), id)));
        ASSERT_TRUE(process->waitForCount(Restored, restores + 1, TrialAndWayBackMs));
        // Well before the trial's time was over.
        EXPECT_LT(msSince(given), 30000);
        // Leaving in order, it left "service":false behind.
        EXPECT_GT(serviceDown(probe.messagesOn(topic("status"))), down);
        EXPECT_TRUE(waitReady(probe));
        EXPECT_TRUE(completed(request("status/get", "", id + "-after")));
        EXPECT_TRUE(eventually([&] { return parse(fixture.readFile("coffrex.json")) == working; }, 15000))
            << fixture.readFile("coffrex.json");
    }

    // Two writes 20 ms apart, the first moving to a broker that will not
    // serve: both are answered on the broker that delivered them, and the
    // second stays in force once the service is back.
    const std::size_t restores = process->count(Restored);
    ASSERT_TRUE(probe.publish(topic("config/set/request/first"), json {{"mqtt", {{"url", refusing.url()}}}}.dump()));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(probe.publish(topic("config/set/request/second"), json {{"device", {{"statusPeriod", 150}}}}.dump()));
    const auto first = probe.waitFor(topic("config/set/response/first"), 15000);
    const auto second = probe.waitFor(topic("config/set/response/second"), 15000);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(completed(first->payload)) << first->payload;
    EXPECT_TRUE(completed(second->payload)) << second->payload;
    ASSERT_TRUE(process->waitForCount(Restored, restores + 1, TrialAndWayBackMs));
    EXPECT_TRUE(waitReady(probe));
    json expected = working;
    expected["device"]["statusPeriod"] = 150;
    EXPECT_TRUE(eventually(
        [&] {
            const json file = parse(fixture.readFile("coffrex.json"));
            return file.is_object() && file.value("mqtt", json()) == working["mqtt"]
                && file.value("device", json::object()).value("statusPeriod", 0) == 150;
        },
        15000))
        << fixture.readFile("coffrex.json");
    const json config = parse(request("config/get", "", "last"));
    ASSERT_TRUE(config.is_object()) << config;
    EXPECT_EQ(config["data"]["device"]["statusPeriod"], 150);

    // Refusals are logged once per round, never once per filter.
    EXPECT_EQ(process->count("Failed to subscribe"), 0u);
    EXPECT_LT(process->count("The broker refused"), 10u);
}

// A first run that leaves its register and HEAD behind, so that the next
// start has a board's records to take over.
void runOnce(ServiceFixture& fixture)
{
    fixture.writeConfig();
    auto process = fixture.launchReady({"-e"});
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(), 0);
}

// The data of the first status get the service answers after `from`; null
// when none is answered within limitMs.
json firstStatus(ServiceFixture& fixture, std::chrono::steady_clock::time_point from, long long limitMs)
{
    while (msSince(from) < limitMs) {
        const json answer = parse(fixture.call("status/get", "", 500));
        if (answer.is_object() && answer.value("completed", false)) {
            return answer["data"];
        }
    }
    return json();
}

TEST(ReachableStart, ComesOntoMqttWhileTheBoardLosesAnswersToTheTakeOver)
{
    ServiceFixture fixture;
    ASSERT_NO_FATAL_FAILURE(runOnce(fixture));

    fixture.board.loseAnswer(BoardEmu::BoardCommandSet::CategoryManagement,
                             static_cast<uint8_t>(CoinBoard::Parser::Commands::ManagementTransactionStatus), 4);
    const auto launched = std::chrono::steady_clock::now();
    auto process = fixture.launch({"-e"});
    EXPECT_TRUE(firstStatus(fixture, launched, 10000).is_object()) << process->output();
    EXPECT_LT(msSince(launched), 10000);
    // With the link up, a sale waits for the take-over 5 s at most and is
    // refused meanwhile.
    EXPECT_EQ(fixture.call("transaction/input/start", ""), refusedWith(150, "TransactionInProgress"));
    EXPECT_EQ(process->output().find("[Engine] Started!"), std::string::npos) << "the take-over ended too soon";
    // The take-over still ends, and the board is taken up.
    EXPECT_TRUE(process->waitFor("[Engine] Started!", 90000)) << process->output();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
}

// A board silent from the start: before the service says it is up, a flow
// start finds no link and is answered 80 at once, as the docs say, and
// changes nothing.
TEST(ReachableStart, AFlowStartBeforeTheServiceIsUpFindsNoLinkAndAnswers80)
{
    ServiceFixture fixture;
    ASSERT_NO_FATAL_FAILURE(runOnce(fixture));
    const std::size_t transactions =
        fixture.board.withState([](BoardEmu::BoardState& s) { return s.transactions.size(); });

    fixture.emulator.silence();
    const auto launched = std::chrono::steady_clock::now();
    auto process = fixture.launch({"-e"});
    ProbeClient& probe = fixture.probe();
    const json status = firstStatus(fixture, launched, 30000);
    ASSERT_TRUE(status.is_object()) << process->output();
    ASSERT_EQ(status["service"], false) << "up before the requests could be sent";

    const struct
    {
        const char* name;
        const char* payload;
    } starts[] = {
        {"transaction/input/start", ""},
        {"transaction/feed/start", ""},
        {"transaction/output", R"({"carousel":{"0":1}})"},
    };
    std::chrono::steady_clock::time_point lastAnswer {};
    for (std::size_t i = 0; i < std::size(starts); ++i) {
        const auto& start = starts[i];
        SCOPED_TRACE(start.name);
        const std::string id = "early-" + std::to_string(i);
        probe.publish(R + "/" + start.name + "/request/" + id, start.payload);
        const auto reply = probe.waitFor(R + "/" + start.name + "/response/" + id, 30000);
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ(reply->payload, refusedWith(80, "TransmissionTimeout"));
        lastAnswer = reply->at;
    }
    // Every answer came while this run's service still said it was not up.
    for (const auto& published : probe.messagesOn(R + "/status")) {
        const json value = parse(published.payload);
        if (published.at > launched && value.is_object() && value.value("service", false)) {
            EXPECT_LT(lastAnswer, published.at) << "answered after " << published.payload;
        }
    }
    EXPECT_EQ(fixture.board.withState([](BoardEmu::BoardState& s) { return s.transactions.size(); }), transactions);
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
}

TEST(ReachableStop, SigtermWithASilentBoardEndsWithinEightSeconds)
{
    ServiceFixture fixture;
    fixture.writeConfig();
    auto process = fixture.launchReady({"-e"});
    ASSERT_TRUE(process->waitFor("[Engine] Started!"));
    fixture.emulator.silence();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto signalled = std::chrono::steady_clock::now();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(15000), 0) << process->output();
    const long long took = msSince(signalled);
    EXPECT_LT(took, 8000) << process->output();
    std::cout << "stopped in " << took << " ms\n";
}

} // namespace
