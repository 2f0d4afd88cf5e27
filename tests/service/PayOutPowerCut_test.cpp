// Pay-outs on the widest machine the board serves (six carousels, three
// hoppers, an escrow of 80 coins), cut off by a power cut (SIGKILL) after the
// register's disk began refusing its writes, then a start on a healthy disk,
// against the real coffrex, its own broker and the emulated board: the start
// proves from the board's chain what the register's files lack and books it.
// Carousels and hoppers hold what the board holds, escrow and coin box what
// the drops put there by value, HEAD is the board's head, and no flag stands.
// Where the disk refused from the board's opening of the transaction, or
// refused its file alone, the intent written before the start went out
// names the transaction and carries the pay-out's plan.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>

#include <signal.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/RefusingDisk.h"
#include "support/RpcFixture.h"
#include "support/TestLayout.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

constexpr uint8_t CarouselCommand = 0x11;
constexpr uint8_t HopperCommand = 0x12;
constexpr uint8_t StartCommand = 0x00;
constexpr uint8_t EscrowCommand = 0x13;
// The disk refuses from the moment the board has opened the pay-out's
// transaction, before its answer leaves: the opening record never lands.
constexpr int AtOpening = -1;
constexpr uint32_t Stock = 20;
// The value of a hopper's coin, as the test configures every hopper.
constexpr uint64_t HopperValue = 20;
constexpr int EndBoundMs = 30000;

// The value of carousel c's coin in the wide layout (channels 1, 2, 3 ->
// 10, 20, 50, by c modulo 3).
uint64_t carouselValue(int c)
{
    static const uint64_t values[] = {10, 20, 50};
    return values[c % 3];
}

struct Case {
    const char* name;
    std::string payout;
    // The drop (counted from 1 over carousels and hoppers) whose execution
    // makes the disk refuse (AtOpening: the transaction's start), and the
    // one at which the power goes; 0: at the escrow's move to the customer.
    int refuseAt;
    int cutAt;
    // Only transaction.json refused, from before the request: the
    // transaction's opening record never reaches the disk; the intent does.
    bool onlyTransactionFile = false;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

// Whether a write of one of the books' files in the folder was cut short:
// its sibling is still there.
bool siblingLeft(const std::string& folder)
{
    for (const char* file : {"virtualEscrow.json", "physicalEscrow.json", "carousel.json", "hopper.json",
                             "coinbox.json", "lost.json", "state.json", "transaction.json"}) {
        if (std::filesystem::exists(folder + "/" + file + ".temp")) {
            return true;
        }
    }
    return false;
}


class PayOutPowerCut : public RpcTest, public ::testing::WithParamInterface<Case>
{
protected:
    PayOutPowerCut()
        : RpcTest(TestLayout::WideXml)
    {
    }

    void prepare() override
    {
        disk.install(GetParam().onlyTransactionFile ? "transaction.json" : "");
    }

    void refuse(bool on) { disk.refuse(on); }

    std::string id(const char* tag) { return std::string(tag) + std::to_string(++calls); }
    json books() { return asJson(request("register/get", "", id("rg")))["data"]; }
    bool tampered() { return asJson(request("status/get", "", id("st")))["data"]["device"]["tampered"] == true; }

    // Every drop the board carries out counts, carousel or hopper; at the
    // counts the case names, the disk starts refusing and the power goes
    // (before the board's answer leaves it).
    void watchDrops(int refuseAt, int cutAt)
    {
        if (refuseAt == AtOpening) {
            fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, StartCommand,
                                     [this] { refuse(true); });
        }
        for (const uint8_t command : {CarouselCommand, HopperCommand}) {
            arm(command, refuseAt, cutAt);
        }
        if (cutAt == 0) {
            fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, EscrowCommand,
                                     [this] { ::kill(running, SIGKILL); });
        }
    }

    void arm(uint8_t command, int refuseAt, int cutAt)
    {
        fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, command,
                                 [this, command, refuseAt, cutAt] {
                                     const int n = ++drops;
                                     if (n == refuseAt) {
                                         refuse(true);
                                     }
                                     if (n == cutAt) {
                                         ::kill(running, SIGKILL);
                                         return;
                                     }
                                     arm(command, refuseAt, cutAt);
                                 });
    }

    RefusingDisk disk {fixture};
    // The process's id, taken while it runs: the board's hooks cut its power
    // without reading the test's handle of it.
    pid_t running = 0;
    int calls = 0;
    std::atomic<int> drops {0};
};

TEST_P(PayOutPowerCut, TheStartProvesWhatTheFilesLack)
{
    const Case c = GetParam();
    json carousels = json::object();
    for (int p = 0; p < 6; ++p) {
        carousels[std::to_string(p)] = Stock;
        fixture.board.setCarouselStock(static_cast<uint8_t>(p), Stock);
    }
    ASSERT_EQ(asJson(request("register/set", json {{"carousel", carousels}}.dump(), "setup"))["completed"], true);
    for (int h = 0; h < 3; ++h) {
        const std::string rpc = "peripheral/hopper/" + std::to_string(h) + "/configure";
        const std::string payload = R"({"value":20,"count":)" + std::to_string(Stock) + "}";
        // A status pass holding the flow lock at that moment answers 150.
        ASSERT_TRUE(eventually([&] { return request(rpc, payload, id("hc")) == ok(); }, 10000)) << rpc;
        fixture.board.setHopperStock(static_cast<uint8_t>(h), Stock);
    }
    const json before = books();
    const uint64_t valueBefore = countsValue(before["escrow"]["physical"]) + countsValue(before["coinbox"]);

    if (c.onlyTransactionFile) {
        refuse(true);
    }
    running = process->pid();
    watchDrops(c.refuseAt, c.cutAt);
    std::string answer;
    ASSERT_TRUE(eventually(
        [&] {
            answer = request("transaction/output", c.payout, id("out"), 5000);
            return answer != refusedWith(150, "TransactionInProgress");
        },
        10000));
    EXPECT_TRUE(answer == ok() || answer.empty()) << answer;
    // Ended by the power cut, not by the time-out of the wait.
    EXPECT_EQ(process->wait(EndBoundMs), 128 + SIGKILL) << "the power cut did not come";
    const std::string ended = process->output();
    process.reset();
    // The board's hook cuts the power whatever the service does then: now and
    // then in the middle of a write its refused disk made it try again. What
    // that leaves is evidence the start flags, as after any write cut short.
    const bool cutInAWrite = siblingLeft(fixture.path("registerInFile"));
    refuse(false);
    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;

    const json after = books();
    uint64_t dropped = 0;
    for (int p = 0; p < 6; ++p) {
        const std::string at = std::to_string(p);
        const auto stock = fixture.board.carouselStock(static_cast<uint8_t>(p));
        ASSERT_TRUE(stock.has_value());
        dropped += (Stock - *stock) * carouselValue(p);
        EXPECT_EQ(after["carousel"][at].get<uint64_t>() + after["escrow"]["virtual"][at].get<uint64_t>(), *stock)
            << "carousel " << at << ": " << after;
    }
    for (int h = 0; h < 3; ++h) {
        const std::string at = std::to_string(h);
        const auto stock = fixture.board.hopperStock(static_cast<uint8_t>(h));
        ASSERT_TRUE(stock.has_value());
        dropped += (Stock - *stock) * HopperValue;
        EXPECT_EQ(after["hopper"][at].get<uint64_t>(), *stock) << "hopper " << at << ": " << after;
    }
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(countsValue(after["lost"]), 0u) << after;
    // Cut at the escrow's move, the coins reached the customer; cut among
    // the drops, the escrow holds them and the start books them into the
    // coin box.
    const uint64_t kept = c.cutAt == 0 ? 0 : dropped;
    EXPECT_EQ(countsValue(after["escrow"]["physical"]) + countsValue(after["coinbox"]), valueBefore + kept) << after;
    EXPECT_EQ(storedHead(fixture), fixture.board.chainHead()) << process->output();
    // A disk that refused everything could store no flag, and the start
    // raises none of its own. One that refused the transaction's file alone
    // kept the flag beside the other files' unfinished commit.
    if (!c.onlyTransactionFile) {
        EXPECT_EQ(tampered(), cutInAWrite) << process->output();
    }
    const std::string loaded = request("register/set", "{}", id("load"));
    EXPECT_EQ(asJson(loaded)["completed"], true) << loaded;
    EXPECT_FALSE(tampered());
    if (HasFailure()) {
        std::cerr << "---- the run before the start:\n" << ended;
    }
}

const Case Cases[] = {
    // Two coins of one carousel, the disk refusing from the first drop.
    {"Small", R"({"carousel":{"3":2}})", 1, 2},
    // Carousels and a hopper, cut in the second carousel's run.
    {"Mixed", R"({"carousel":{"0":2,"4":3},"hopper":{"2":2}})", 2, 4},
    // The largest pay-out one request can ask: 80 coins over every carousel
    // and hopper, the disk refusing early, the power going at the 70th drop
    // and as the escrow moves to the customer.
    {"LargestCutInTheHoppers",
     R"({"carousel":{"0":10,"1":10,"2":10,"3":10,"4":10,"5":10},"hopper":{"0":7,"1":7,"2":6}})", 5, 70},
    {"LargestCutAtTheEscrow",
     R"({"carousel":{"0":10,"1":10,"2":10,"3":10,"4":10,"5":10},"hopper":{"0":7,"1":7,"2":6}})", 3, 0},
    // The disk refusing from the board's opening of the transaction: its
    // record never lands, and the start finds the pay-out named by the
    // intent written before the start went out, with its plan.
    {"SmallFromTheOpening", R"({"carousel":{"3":2}})", AtOpening, 2},
    {"MixedFromTheOpening", R"({"carousel":{"0":2,"4":3},"hopper":{"2":2}})", AtOpening, 4},
    {"SixCarouselsFromTheOpening", R"({"carousel":{"0":10,"1":10,"2":10,"3":10,"4":10,"5":10}})", AtOpening, 0},
    {"LargestFromTheOpening",
     R"({"carousel":{"0":10,"1":10,"2":10,"3":10,"4":10,"5":10},"hopper":{"0":7,"1":7,"2":6}})", AtOpening, 70},
    // Only the transaction's file refused, from before the request: the
    // intent carries the plan, for few positions as for the largest pay-out
    // spread over every one (beyond what the search over the layout alone
    // proves).
    {"TransactionFileRefusedFewPositions", R"({"carousel":{"1":4},"hopper":{"0":3}})", 0, 6, true},
    {"TransactionFileRefusedLargest",
     R"({"carousel":{"0":10,"1":10,"2":10,"3":10,"4":10,"5":10},"hopper":{"0":7,"1":7,"2":6}})", 0, 0, true},
};

INSTANTIATE_TEST_SUITE_P(PayOuts, PayOutPowerCut, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
