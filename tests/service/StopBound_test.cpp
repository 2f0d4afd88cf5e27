// A stop (SIGTERM) whatever runs while the board is silent ends in time,
// raises the tamper flag the docs name for what runs, and leaves what it
// could not settle to the next start, which takes it over
// from the board's records; a stop that comes before the start has read the
// board leaves the board's records alone; a stop beside requests that write
// a file that is not the stop's takes its own time.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "register/Blockchain.h"
#include "support/RpcFixture.h"
#include "support/SlowFlushes.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

// What the docs promise for a stop with a silent board, with room for a
// loaded machine; the time itself is recorded, the bench measures it.
const long long SilentStopBoundMs = 8000;
const long long StopMarginMs = 3000;

long long msSince(Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

// What the stop tests share: a running service, its helpers open to the
// rows of the tables.
class StopTest : public RpcTest
{
public:
    using RpcTest::fixture;
    using RpcTest::next;
    using RpcTest::oneCoinPaused;
    using RpcTest::request;
    using RpcTest::topic;
    using RpcTest::waitPendingInput;

    void coinIntoCarousel()
    {
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(1, BoardEmu::Board::PeripheralCarousel, 0));
        EXPECT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
        ASSERT_TRUE(waitPendingInput());
    }

    // A carousel drop the board holds: the flow waits for its action.
    void stuckCarousel()
    {
        ASSERT_NE(request("register/set", R"({"carousel":{"0":5}})", "load").find("\"completed\":true"), std::string::npos);
        fixture.board.setCarouselStock(0, 5);
        fixture.board.scriptActions(BoardEmu::Board::ActionCarousel, 0, {BoardEmu::ActionResult::stuck()});
    }

    bool boardTransactionOpen(bool withAction = false)
    {
        return fixture.board.withState([withAction](BoardEmu::BoardState& s) {
            const BoardEmu::BoardTransaction* t = s.current();
            return t != nullptr && (!withAction || !t->actions.empty());
        });
    }

    // The next start takes over what the last run left open: the board's
    // transaction closed, HEAD the board's, and the register's carousel 0
    // holding what the board's does; no tamper flag where none is due.
    void nextStartTakesOver(const std::string& before, bool untampered)
    {
        process = fixture.launch({"-e"});
        ASSERT_TRUE(process->waitFor("[Engine] Started!", 60000)) << process->output();
        EXPECT_TRUE(eventually([&] { return !boardTransactionOpen(); }, 30000));
        EXPECT_TRUE(eventually(
            [&] {
                Blockchain head(fixture.path("HEAD"));
                return head.init() == Common::Success && head.getHead() == fixture.board.chainHead();
            },
            30000));
        const json status = json::parse(request("status/get", "", "st"), nullptr, false);
        if (untampered) {
            EXPECT_EQ(status["data"]["device"]["tampered"], false) << status << "\n" << before << process->output();
        }
        const json books = json::parse(request("register/get", "", "books"), nullptr, false);
        if (const auto stock = fixture.board.carouselStock(0)) {
            EXPECT_EQ(books["data"]["carousel"]["0"], *stock) << books;
        }
    }
};

// One flow the stop finds running; `begin` leaves it waiting for the board,
// in a board transaction unless it is a transfer.
struct Running
{
    const char* name;
    std::function<void(StopTest&)> begin;
    bool inTransaction = true;
    // The tamper log's line a stop with a silent board writes: one of
    // these, or none when empty.
    std::vector<std::string> tamperCauses = {};
};

void PrintTo(const Running& row, std::ostream* os)
{
    *os << row.name;
}

std::string rowName(const ::testing::TestParamInfo<Running>& info)
{
    return info.param.name;
}

class StopBound : public StopTest, public ::testing::WithParamInterface<Running>
{
};

TEST_P(StopBound, SigtermWithASilentBoardEndsInTime)
{
    GetParam().begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return boardTransactionOpen() || !GetParam().inTransaction; }, 15000));

    fixture.emulator.silence();
    const auto signalled = Clock::now();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(30000), 0);
    const long long took = msSince(signalled);
    RecordProperty("stop_ms", std::to_string(took));
    EXPECT_LT(took, SilentStopBoundMs + StopMarginMs) << process->output();
    const std::string stopped = process->output();
    process.reset();
    // The flag the stop raised, as the docs name it for what runs.
    const std::string tamperLog = fixture.readFile("registerInFile/tampered-events.txt");
    const auto& causes = GetParam().tamperCauses;
    if (causes.empty()) {
        EXPECT_EQ(tamperLog, "") << stopped;
    } else {
        EXPECT_TRUE(std::any_of(causes.begin(), causes.end(),
                                [&](const std::string& cause) { return tamperLog.find(cause) != std::string::npos; }))
            << tamperLog << stopped;
    }

    fixture.emulator.endSilence();
    fixture.board.clearScripts();
    // A sale the stop finds open, or a board silent under an action, may
    // raise the tamper flag: that is no part of this row.
    nextStartTakesOver(stopped, false);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, StopBound,
    ::testing::Values(
        Running {"SaleHoldingACoin",
                 [](StopTest& t) {
                     ASSERT_EQ(t.request("transaction/input/start", "", "s1"), ok());
                     t.coinIntoCarousel();
                 },
                 true,
                 {"reason=TransactionActive engine_line=4438"}},
        Running {"PausedSale",
                 [](StopTest& t) {
                     ASSERT_EQ(t.request("transaction/input/start", "", "s1"), ok());
                     t.oneCoinPaused();
                 },
                 true,
                 {"reason=TransactionActive engine_line=4438"}},
        Running {"Feed",
                 [](StopTest& t) {
                     ASSERT_EQ(t.request("transaction/feed/start", "", "f1"), ok());
                     t.coinIntoCarousel();
                 },
                 true,
                 {"reason=TransactionActionCancel engine_line=2525", "reason=TransacitonActionInput engine_line=2809"}},
        Running {"PayOut",
                 [](StopTest& t) {
                     t.stuckCarousel();
                     ASSERT_EQ(t.request("transaction/output", R"({"carousel":{"0":1}})", "o1"), ok());
                     // Its drop on the board: one stopped before it raises nothing.
                     ASSERT_TRUE(eventually([&] { return t.boardTransactionOpen(true); }, 15000));
                 },
                 true,
                 {"reason=TransactionStop engine_line=3275", "reason=TransactionStop engine_line=3224"}},
        Running {"Emptying",
                 [](StopTest& t) {
                     t.stuckCarousel();
                     ASSERT_EQ(t.request("peripheral/carousel/0/empty", R"({"count":2})", "e1"), ok());
                 }},
        Running {"Transfer",
                 [](StopTest& t) {
                     // A file read that lasts seconds on the paced line.
                     t.fixture.board.storeFile("big.bin", std::vector<uint8_t>(128 * 1024, 0x5A));
                     t.fixture.emulator.setBaudRate(115200);
                     ASSERT_EQ(t.request("board/file/read", R"({"local":"big.bin","remote":"big.bin"})", "r1"), ok());
                     ASSERT_TRUE(t.fixture.probe().waitFor(t.topic("board/file/read/progress"), 30000));
                 },
                 false}),
    rowName);

// kill -9 while the board runs the first action of a carousel flow, a new
// start, and SIGTERM once its link is up but before it has read the board:
// the stop leaves the board's records alone, and the start after it takes
// them over without a tamper flag.
class StopAtStart : public StopTest, public ::testing::WithParamInterface<Running>
{
};

TEST_P(StopAtStart, LeavesTheBoardsRecordsToTheNextStart)
{
    stuckCarousel();
    GetParam().begin(*this);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(eventually([&] { return boardTransactionOpen(true); }, 15000));
    process->signal(SIGKILL);
    process->wait();
    fixture.board.clearScripts();

    process = fixture.launch({"-e"});
    ASSERT_TRUE(process->waitFor("Handshake: Success", 30000)) << process->output();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(30000), 0);
    const std::string stopped = process->output();
    process.reset();

    nextStartTakesOver(stopped, true);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, StopAtStart,
    ::testing::Values(
        Running {"PayOut",
                 [](StopTest& t) {
                     ASSERT_EQ(t.request("transaction/output", R"({"carousel":{"0":1}})", "o1"), ok());
                 }},
        Running {"Emptying",
                 [](StopTest& t) {
                     ASSERT_EQ(t.request("peripheral/carousel/0/empty", R"({"count":2})", "e1"), ok());
                 }}),
    rowName);

} // namespace

namespace {

// A one-coin pay-out whose drop the board never finishes, with config/set
// sent 0.4 times a second beside it and beside the stop, every flush of
// coffrex.json taking 3 s: a request that writes a file that is not the
// stop's. The stop takes its own time, as it does without them: the drop's
// one answer wait (6 s, and its report's way) and at most 15 s besides; it
// ends with 0 and the next start takes the board's records over.
class StopBesideConfigSets : public StopTest
{
protected:
    void prepare() override { fixture.environment = disk.environment(FlushMs); }

    SlowFlushes disk = SlowFlushes(fixture, "").of("coffrex.json").everyOne().counted();

    static constexpr int FlushMs = 3000;
    static constexpr auto Pace = std::chrono::milliseconds(2500);
    // The documented bound: the drop's answer wait and its report's way, and
    // the stop's own 15 s.
    static constexpr long long StopOwnBoundMs = 6000 + 500 + 15000;
};

TEST_F(StopBesideConfigSets, TheStopTakesItsTimeWithoutThem)
{
    stuckCarousel();
    ASSERT_EQ(request("transaction/output", R"({"carousel":{"0":1}})", "o1"), ok());
    ASSERT_TRUE(eventually([&] { return boardTransactionOpen(true); }, 15000));

    disk.arm();
    std::mutex paceMutex;
    std::condition_variable paced;
    bool ending = false;
    std::thread beside([&] {
        std::unique_lock<std::mutex> lock(paceMutex);
        for (int n = 0; !ending; ++n) {
            fixture.probe().publish(topic("config/set/request/c" + std::to_string(n)), "{}");
            // The requests' rate, not a wait for anything.
            paced.wait_for(lock, Pace, [&ending] { return ending; });
        }
    });
    // They write beside the pay-out before the signal comes.
    const bool writing = eventually([&] { return disk.count() > 0; }, 20000);
    const auto signalled = Clock::now();
    if (writing) {
        process->signal(SIGTERM);
    }
    const int status = writing ? process->wait(120000) : -1;
    const long long took = msSince(signalled);
    {
        std::lock_guard<std::mutex> lock(paceMutex);
        ending = true;
    }
    paced.notify_all();
    beside.join();
    const std::string stopped = process->output();
    process.reset();
    std::remove(disk.control().c_str());
    ASSERT_TRUE(writing) << "config/set never wrote; " << stopped;
    RecordProperty("stop_ms", std::to_string(took));
    RecordProperty("slow_flushes", std::to_string(disk.count()));
    EXPECT_EQ(status, 0) << stopped;
    EXPECT_LT(took, StopOwnBoundMs + StopMarginMs) << stopped;

    fixture.board.clearScripts();
    nextStartTakesOver(stopped, false);
}

} // namespace
