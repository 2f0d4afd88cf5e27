// Every state has a way out, against the real coffrex, its own broker and the
// emulated board: a sale tampered while it holds a coin, a board that forgets
// the sale's transaction, a reboot the board refuses each end in a state from
// which the documented requests sell again within 30 s, without a restart of
// the process. Long operations exclude each other both ways, and a request
// that only finds an operation being let go of (a flow announcing its end,
// the board's initialisation) waits for it instead of being refused.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/TestFiles.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t CarouselType = BoardEmu::Board::PeripheralCarousel;
const uint8_t CategoryManagement = BoardEmu::BoardCommandSet::CategoryManagement;
const uint8_t CategoryOta = BoardEmu::BoardCommandSet::CategoryOta;
const uint8_t CommandReboot = 0xFF;
const uint8_t OtaDownload = 0x01;

const std::string InProgress = refusedWith(150, "TransactionInProgress");

class WayOut : public RpcTest
{
public:
    using RpcTest::fixture;
    using RpcTest::next;
    using RpcTest::process;
    using RpcTest::request;
    using RpcTest::waitForActive;
    using RpcTest::waitPendingInput;

    bool completed(const std::string& payload) const
    {
        const json reply = json::parse(payload, nullptr, false);
        return reply.is_object() && reply.value("completed", false);
    }

    // A whole sale: start, one coin into carousel 0, pause, accept, within
    // 30 s of the first start that the service takes.
    void sellAgain(const std::string& tag)
    {
        const auto end = Clock::now() + std::chrono::seconds(30);
        std::string started;
        for (int n = 0; Clock::now() < end; ++n) {
            started = request("transaction/input/start", "", tag + "-s" + std::to_string(n));
            if (started == ok()) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        ASSERT_EQ(started, ok());
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
        ASSERT_TRUE(waitPendingInput());
        ASSERT_NE(request("transaction/input/pause", "", tag + "-p").find("\"completed\":true"), std::string::npos);
        ASSERT_EQ(request("transaction/input/accept", "", tag + "-a"), ok());
        const std::string accepted = next("transaction/input/accept/finished/" + tag + "-a", 30000);
        EXPECT_TRUE(completed(accepted)) << accepted;
        EXPECT_LT(Clock::now(), end + std::chrono::seconds(30));
    }

    bool tampered()
    {
        const json status = json::parse(request("status/get", "", "st"), nullptr, false);
        return status["data"]["device"]["tampered"] == true;
    }
};

// A carousel that reports a tamper while a sale holds one of its coins:
// the sale pauses by itself and its accept and cancel are refused. Once the
// carousel is reset, a register load ends the sale (its carousel coin kept,
// announced as the sale's recovery), clears the tamper, and the machine
// sells again.
TEST_F(WayOut, TamperedSaleEndsWithTheRegisterLoad)
{
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
    ASSERT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
    ASSERT_TRUE(waitPendingInput());
    fixture.board.indicateTamper(CarouselType, 0);
    EXPECT_EQ(next("transaction/input/autopause/s1"), R"({"escrow":{"physical":{},"virtual":{"0":1}}})");
    EXPECT_TRUE(tampered());
    EXPECT_EQ(request("transaction/input/accept", "", "a1"), refusedWith(152, "TransactionTampered"));
    EXPECT_EQ(request("transaction/input/cancel", "", "c1"), refusedWith(152, "TransactionTampered"));

    ASSERT_EQ(request("peripheral/carousel/0/reset", "", "r1"), ok());
    const std::string loaded = request("register/set", "{}", "l1");
    EXPECT_TRUE(completed(loaded)) << loaded;
    const json recovered = json::parse(next("transaction/input/recover/finished/s1"), nullptr, false);
    EXPECT_EQ(recovered["data"]["captured"]["carousel"], json({{"0", 1}})) << recovered;
    EXPECT_FALSE(tampered());
    EXPECT_EQ(json::parse(request("register/get", "", "g1"), nullptr, false)["data"]["carousel"]["0"], 1);

    sellAgain("after");
}

// A board replaced, or restarted without its records, while a sale waits
// for a coin: the sale's transaction is unknown to the board. The sale ends
// (its coin kept in the carousel), the register closes the transaction
// with the tamper of a status that cannot be read, and the register load
// brings the sale back.
TEST_F(WayOut, SaleTheBoardForgotIsClosed)
{
    fixture.board.setRestartForgetsTransaction(true);
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
    ASSERT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
    ASSERT_TRUE(waitPendingInput());
    fixture.emulator.restart();

    const std::string recovered = next("transaction/input/recover/finished/s1", 30000);
    EXPECT_FALSE(recovered.empty());
    EXPECT_TRUE(process->waitFor("is unknown to the board", 30000));
    EXPECT_TRUE(tampered());
    const json transaction = json::parse(request("transaction/get", "", "t1"), nullptr, false);
    EXPECT_EQ(transaction["data"]["state"]["finished"], true) << transaction;
    EXPECT_EQ(transaction["data"]["state"]["error"], true) << transaction;
    EXPECT_EQ(json::parse(request("register/get", "", "g1"), nullptr, false)["data"]["carousel"]["0"], 1);

    std::string loaded;
    for (int i = 0; i < 50 && !completed(loaded); ++i) {
        loaded = request("register/set", "{}", "l" + std::to_string(i));
        if (!completed(loaded)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    EXPECT_TRUE(completed(loaded)) << loaded;
    EXPECT_FALSE(tampered());
    sellAgain("after");
}

// A reboot the board refuses is answered as refused, at once, and keeps
// nothing out: no completion follows, a transfer and a sale start, and the
// next reboot completes under its own id only.
TEST_F(WayOut, RefusedRebootHoldsNothing)
{
    fixture.board.forceCode(CategoryManagement, CommandReboot, 0x80, 1);
    const std::size_t restarts = fixture.emulator.restartCount();
    const std::string refused = request("board/reboot", "", "r1");
    EXPECT_EQ(refused, refusedWith(200, "General"));
    EXPECT_EQ(fixture.emulator.restartCount(), restarts);

    writeBytes(fixture.path("files/one.bin"), std::vector<uint8_t>(300, 7));
    EXPECT_EQ(request("board/file/write", R"({"local":"one.bin","remote":"one.bin"})", "w1"), ok());
    EXPECT_TRUE(completed(next("board/file/write/finished/w1", 30000)));
    sellAgain("after");

    EXPECT_EQ(request("board/reboot", "", "r2"), ok());
    EXPECT_EQ(next("board/reboot/finished/r2", 30000), R"({"completed":true})");
    EXPECT_TRUE(fixture.probe().messagesOn(topic("board/reboot/finished/r1")).empty());
}

// A request right behind a flow's completion, or during the board's
// initialisation, finds nothing running and is not refused.
TEST_F(WayOut, NothingRunningRefusesNothing)
{
    for (int round = 0; round < 3; ++round) {
        const std::string tag = "n" + std::to_string(round);
        ASSERT_EQ(request("transaction/input/start", "", tag + "-s"), ok());
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
        ASSERT_TRUE(waitPendingInput());
        ASSERT_NE(request("transaction/input/pause", "", tag + "-p").find("\"completed\":true"), std::string::npos);
        ASSERT_EQ(request("transaction/input/accept", "", tag + "-a"), ok());
        ASSERT_TRUE(fixture.probe().waitFor(topic("transaction/input/accept/finished/" + tag + "-a"), 30000));
        // Sent the moment the completion arrived.
        const char* const name = round % 2 == 0 ? "register/set" : "board/reboot";
        const std::string reply = request(name, round % 2 == 0 ? "{}" : "", tag + "-next");
        EXPECT_TRUE(completed(reply)) << name << ": " << reply;
        if (round % 2 == 1) {
            ASSERT_EQ(next("board/reboot/finished/" + tag + "-next", 30000), R"({"completed":true})");
        }
    }

    // The board restarts by itself; register loads during its
    // initialisation wait for it.
    const std::size_t initialized = process->count("Signal: Board Initialized");
    fixture.emulator.restart();
    int n = 0;
    for (const auto end = Clock::now() + std::chrono::seconds(5);
         Clock::now() < end || process->count("Signal: Board Initialized") == initialized; ++n) {
        const std::string reply = request("register/set", "{}", "init-" + std::to_string(n));
        EXPECT_NE(reply, InProgress) << n;
        if (Clock::now() > end + std::chrono::seconds(30)) {
            break;
        }
    }
    EXPECT_GT(process->count("Signal: Board Initialized"), initialized);
}

// ---- Exclusions both ways ---------------------------------------------------------------

// A long operation the test can hold running and end.
struct Op {
    const char* name;
    // Starts it under the id; the reply.
    std::function<std::string(WayOut&, const std::string&)> start;
    // Ends it (or waits for its end) once started under the id.
    std::function<void(WayOut&, const std::string&)> end;
};

std::string statusPeriod(int n) { return R"({"device":{"statusPeriod":)" + std::to_string(100 + n % 2) + "}}"; }

// The board at a pace at which the engine's restart and a file write of
// this size last seconds.
constexpr unsigned SlowBaud = 9600;
constexpr std::size_t WriteSize = 16 * 1024;

// Starts a flow that takes coins; once started, the board waits for one.
std::string startTakingCoins(WayOut& t, const char* rpc, const std::string& id)
{
    const std::string reply = t.request(rpc, "", id);
    if (reply == ok()) {
        EXPECT_TRUE(t.waitPendingInput());
    }
    return reply;
}

const Op Sale {"sale",
               [](WayOut& t, const std::string& id) { return startTakingCoins(t, "transaction/input/start", id); },
               [](WayOut& t, const std::string& id) {
                   EXPECT_NE(t.request("transaction/input/pause", "", id + "-p").find("\"completed\":true"),
                             std::string::npos);
                   EXPECT_EQ(t.request("transaction/input/cancel", "", id + "-c"), ok());
                   EXPECT_FALSE(t.next("transaction/input/cancel/finished/" + id + "-c", 30000).empty());
               }};

const Op Feed {"feed",
               [](WayOut& t, const std::string& id) { return startTakingCoins(t, "transaction/feed/start", id); },
               [](WayOut& t, const std::string& id) {
                   EXPECT_EQ(t.request("transaction/feed/stop", "", id + "-f"), ok());
                   EXPECT_FALSE(t.next("transaction/feed/stop/finished/" + id, 30000).empty());
               }};

// A drop from carousel 0 that the board holds until it times the
// transaction out by itself.
const Op Output {"output",
                 [](WayOut& t, const std::string& id) {
                     // Refused too while another operation runs: then so is
                     // the output.
                     t.request("register/set", R"({"carousel":{"0":5}})", id + "-load");
                     t.fixture.board.scriptActions(BoardEmu::Board::ActionCarousel, 0,
                                                   {BoardEmu::ActionResult::stuck()});
                     const std::string reply = t.request("transaction/output", R"({"carousel":{"0":1}})", id);
                     if (reply != ok()) {
                         t.fixture.board.clearScripts();
                     }
                     return reply;
                 },
                 [](WayOut& t, const std::string& id) {
                     const auto end = Clock::now() + std::chrono::seconds(20);
                     while (!t.fixture.board.timeOutOpenTransaction(true) && Clock::now() < end) {
                         std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     }
                     EXPECT_FALSE(t.next("transaction/output/finished/" + id, 30000).empty());
                 }};

// On a slow line the board's initialisation after its reboot lasts seconds.
const Op Reboot {"reboot",
                 [](WayOut& t, const std::string& id) {
                     t.fixture.emulator.setBaudRate(SlowBaud);
                     const std::string reply = t.request("board/reboot", "", id);
                     if (reply != ok()) {
                         t.fixture.emulator.setBaudRate(0);
                     }
                     return reply;
                 },
                 [](WayOut& t, const std::string& id) {
                     EXPECT_EQ(t.next("board/reboot/finished/" + id, 60000), R"({"completed":true})");
                     t.fixture.emulator.setBaudRate(0);
                 }};

const Op FileWrite {"file write",
                    [](WayOut& t, const std::string& id) {
                        writeBytes(t.fixture.path("files/big.bin"), std::vector<uint8_t>(WriteSize, 3));
                        t.fixture.emulator.setBaudRate(SlowBaud);
                        const std::string reply =
                            t.request("board/file/write", R"({"local":"big.bin","remote":"big.bin"})", id);
                        if (reply != ok()) {
                            t.fixture.emulator.setBaudRate(0);
                        }
                        return reply;
                    },
                    [](WayOut& t, const std::string& id) {
                        EXPECT_FALSE(t.next("board/file/write/finished/" + id, 120000).empty());
                        t.fixture.emulator.setBaudRate(0);
                    }};

// A change of the device settings restarts the engine on a slow line.
const Op Settings {"settings",
                   [](WayOut& t, const std::string& id) {
                       t.fixture.emulator.setBaudRate(SlowBaud);
                       const std::size_t restarts = t.process->count("Restarted!");
                       const json reply =
                           json::parse(t.request("config/set", statusPeriod(static_cast<int>(restarts) + 1), id),
                                       nullptr, false);
                       if (reply.value("completed", false)) {
                           // Under way: the engine's stop has begun.
                           EXPECT_TRUE(t.process->waitForCount("Restarting...", restarts + 1));
                           return ok();
                       }
                       t.fixture.emulator.setBaudRate(0);
                       return reply.dump().find("\"code\":150") != std::string::npos ? InProgress : reply.dump();
                   },
                   [](WayOut& t, const std::string&) {
                       EXPECT_TRUE(t.process->waitForCount("Restarted!", t.process->count("Restarting..."), 60000));
                       t.fixture.emulator.setBaudRate(0);
                       EXPECT_TRUE(t.waitForActive(true));
                   }};

struct Pair {
    Op first;
    Op second;
};

void PrintTo(const Pair& pair, std::ostream* os) { *os << pair.first.name << " and " << pair.second.name; }

class Excludes : public WayOut, public ::testing::WithParamInterface<Pair>
{
};

// Each of the two runs while the other is asked for, in both orders: the
// other is refused at once, and admitted once the first has ended.
TEST_P(Excludes, BothWays)
{
    const Pair& pair = GetParam();
    for (const bool swapped : {false, true}) {
        const Op& running = swapped ? pair.second : pair.first;
        const Op& asked = swapped ? pair.first : pair.second;
        SCOPED_TRACE(std::string(running.name) + " running, " + asked.name + " asked");
        const std::string tag = swapped ? "b" : "a";
        ASSERT_EQ(running.start(*this, tag + "-run"), ok());
        const auto sent = Clock::now();
        EXPECT_EQ(asked.start(*this, tag + "-asked"), InProgress);
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(2));
        running.end(*this, tag + "-run");
        if (HasFatalFailure()) {
            return;
        }
    }
    // Once neither runs, both are admitted again, one after the other.
    ASSERT_EQ(pair.first.start(*this, "c-run"), ok());
    pair.first.end(*this, "c-run");
}

INSTANTIATE_TEST_SUITE_P(WayOut, Excludes,
                         ::testing::Values(Pair {Reboot, Sale}, Pair {Reboot, Output}, Pair {Reboot, Feed},
                                           Pair {Settings, FileWrite}, Pair {Settings, Sale},
                                           Pair {Settings, Reboot}, Pair {Settings, Feed}),
                         [](const ::testing::TestParamInfo<Pair>& info) {
                             std::string name = std::string(info.param.first.name) + "_" + info.param.second.name;
                             for (char& c : name) {
                                 if (c == ' ') {
                                     c = '_';
                                 }
                             }
                             return name;
                         });

// The image found in "firmwares" is installed when the service starts, not
// when new device settings restart the engine.
TEST_F(WayOut, SettingsRestartInstallsNoFirmware)
{
    std::vector<uint8_t> image(4096, 9);
    putFirmwareHeader(image, 0xFFFFFF);
    writeBytes(fixture.path("firmwares/late.bin"), image);
    const std::size_t downloads = fixture.emulator.executions(CategoryOta, OtaDownload);
    const std::size_t restarts = process->count("Restarted!");
    const json reply = json::parse(request("config/set", statusPeriod(1), "c1"), nullptr, false);
    ASSERT_EQ(reply.value("completed", false), true) << reply;
    ASSERT_TRUE(process->waitForCount("Restarted!", restarts + 1));
    EXPECT_EQ(fixture.emulator.executions(CategoryOta, OtaDownload), downloads);
    EXPECT_TRUE(std::filesystem::exists(fixture.path("firmwares/late.bin")));
}

} // namespace
