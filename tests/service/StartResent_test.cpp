// A board that restarts right as a flow opens its transaction, against the
// real coffrex, its own broker and the emulated board: the board cannot read
// the start and opens nothing, so the start goes out once more after the new
// handshake, and the flow completes with the coins it should move, nothing
// flagged. One row per flow that opens a transaction: pay-out, emptying,
// alignment (its emptying), feed and sale.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

constexpr uint8_t TransactionCategory = 0x20;
constexpr uint8_t TransactionStart = 0x00;
constexpr uint8_t Carousel = BoardEmu::Board::PeripheralCarousel;

class StartResent : public RpcTest
{
public:
    using RpcTest::fixture;
    using RpcTest::next;
    using RpcTest::request;
    using RpcTest::waitPendingInput;

    void setRegister(const std::string& counts)
    {
        ASSERT_EQ(json::parse(request("register/set", counts, "reg"), nullptr, false)["completed"], true);
    }

    json view(const std::string& node)
    {
        return json::parse(request(node + "/get", "", node + "-" + std::to_string(gets++)), nullptr, false)["data"];
    }

    // A coin at the board once the service waits for one, and its event.
    void coin(uint8_t channel, uint8_t position)
    {
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(channel, Carousel, position));
        EXPECT_EQ(next("event/coin/inserted"),
                  R"({"position":)" + std::to_string(position) + R"(,"type":"carousel","value":10})");
    }

    int gets = 0;
};

struct Flow
{
    const char* name;
    // Before the board is told to restart.
    std::function<void(StartResent&)> arrange;
    // The flow, from its request to its completion.
    std::function<void(StartResent&)> run;
    // Carousel 0's count in the register afterwards.
    int carousel0;
};

void PrintTo(const Flow& flow, std::ostream* os)
{
    *os << flow.name;
}

class EachFlow : public StartResent, public ::testing::WithParamInterface<Flow>
{
};

TEST_P(EachFlow, CompletesWithTheCoinsItShouldMove)
{
    const Flow& flow = GetParam();
    flow.arrange(*this);
    ASSERT_FALSE(HasFatalFailure());
    const size_t restarts = fixture.emulator.restartCount();
    fixture.board.restartOnNext(TransactionCategory, TransactionStart);

    flow.run(*this);
    ASSERT_FALSE(HasFatalFailure());
    // The board did restart as the start came, and the start went out again.
    EXPECT_EQ(fixture.emulator.restartCount(), restarts + 1);
    EXPECT_TRUE(process->waitFor("the start goes out once more"));
    EXPECT_EQ(view("register")["carousel"]["0"], flow.carousel0);
    EXPECT_EQ(view("status")["device"]["tampered"], false);
    EXPECT_EQ(fixture.readFile("registerInFile/tampered-events.txt"), "");
}

const Flow Flows[] = {
    {"PayOut",
     [](StartResent& t) { t.setRegister(R"({"carousel":{"0":5}})"); },
     [](StartResent& t) {
         EXPECT_EQ(t.request("transaction/output", R"({"carousel":{"0":2}})", "o1"), ok());
         EXPECT_EQ(t.next("transaction/output/finished/o1", 30000),
                   ok(R"({"dispensed":{"carousel":{"0":2},"hopper":{}}})"));
     },
     3},
    {"Emptying",
     [](StartResent& t) { t.setRegister(R"({"carousel":{"0":5}})"); },
     [](StartResent& t) {
         EXPECT_EQ(t.request("peripheral/carousel/0/empty", R"({"count":3})", "e1"), ok());
         EXPECT_EQ(t.next("peripheral/carousel/0/empty/finished/e1", 30000), ok(R"({"dropped":3})"));
     },
     2},
    {"Alignment",
     [](StartResent& t) {
         t.setRegister(R"({"carousel":{"0":2}})");
         t.fixture.board.setCarouselStock(0, 2);
         t.fixture.board.setDrumError(0);
         // Refused until a status pass has seen the drum error.
         ASSERT_TRUE(eventually([&] { return t.view("peripheral")["carousel"]["0"]["status"]["code"] == 131; },
                                30000));
     },
     [](StartResent& t) {
         EXPECT_EQ(t.request("peripheral/carousel/0/align", "", "a1"), ok());
         EXPECT_EQ(t.next("peripheral/carousel/0/align/finished/a1", 60000), ok());
         // The alignment emptied the carousel: both coins into the coin box.
         EXPECT_EQ(t.view("register")["coinbox"]["10"], 2);
     },
     0},
    {"Feed",
     [](StartResent& t) { t.setRegister(R"({"carousel":{"0":1}})"); },
     [](StartResent& t) {
         EXPECT_EQ(t.request("transaction/feed/start", "", "f1"), ok());
         t.coin(1, 0);
         ASSERT_TRUE(t.waitPendingInput());
         EXPECT_EQ(t.request("transaction/feed/stop", "", "fs"), ok());
         EXPECT_EQ(t.next("transaction/feed/stop/finished/f1", 30000), ok(R"({"inserted":{"0":1}})"));
     },
     2},
    {"Sale",
     [](StartResent& t) { t.setRegister(R"({"carousel":{"0":1}})"); },
     [](StartResent& t) {
         EXPECT_EQ(t.request("transaction/input/start", "", "s1"), ok());
         t.coin(1, 0);
         ASSERT_TRUE(t.waitPendingInput());
         EXPECT_EQ(t.request("transaction/input/pause", "", "p1"),
                   ok(R"({"escrow":{"physical":{},"virtual":{"0":1}}})"));
         EXPECT_EQ(t.request("transaction/input/accept", "", "ac"), ok());
         EXPECT_EQ(t.next("transaction/input/accept/finished/ac", 30000),
                   ok(R"({"captured":{"carousel":{"0":1},"coinbox":{}}})"));
     },
     2},
};

INSTANTIATE_TEST_SUITE_P(BoardRestartsAtTheStart, EachFlow, ::testing::ValuesIn(Flows),
                         [](const ::testing::TestParamInfo<Flow>& info) { return info.param.name; });

} // namespace
