// The register's folder on a slow disk (a preload, tests/support/
// SlowDiskPreload.cpp, makes one flush take 8 s): the scratch write before a
// transaction start, or the commit of the transaction's record, flushes
// while a pay-out or a sale start waits for it. The gets sent meanwhile,
// register/get first, are answered while the flush still runs, and the
// flow's request once it has ended. A stop while every flush of the commit
// record is slow lets the pay-out finish without a flag, whatever the
// disk's time beside the board's; so does a stop while the pay-out's
// opening record flushes.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/SlowFlushes.h"
#include "support/TestLayout.h"

using namespace ServiceTest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FlushMs = 8000;
// A liveness bound for a get, far above its usual time and far below the
// flush: a get that waits for the flush misses it.
constexpr int GetBoundMs = 2000;
constexpr uint32_t Stock = 10;

enum class Flush { Scratch, Commit };
enum class Flow { Output, Sale };

struct Cell {
    Flush flush;
    Flow flow;
};

const char* name(Flush flush) { return flush == Flush::Scratch ? "Scratch" : "Commit"; }
const char* name(Flow flow) { return flow == Flow::Output ? "Output" : "Sale"; }

void PrintTo(const Cell& cell, std::ostream* os) { *os << name(cell.flush) << "_" << name(cell.flow); }

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

class SlowDisk : public RpcTest, public ::testing::WithParamInterface<Cell>
{
protected:
    void prepare() override
    {
        // The intent (the scratch write before every start), or the
        // transaction's record: the first file the start commits once the
        // board opened the transaction.
        const char* file = GetParam().flush == Flush::Scratch ? "intent.json" : "transaction.json";
        fixture.environment = disk.of(file).environment(FlushMs);
    }

    SlowFlushes disk {fixture};
};

TEST_P(SlowDisk, GetsAreAnsweredWhileAFlowWaitsForAFlush)
{
    const Cell cell = GetParam();
    ProbeClient& probe = fixture.probe();
    std::string rpc = "transaction/input/start";
    std::string payload;
    if (cell.flow == Flow::Output) {
        const std::string set = request("register/set", "{\"carousel\":{\"0\":" + std::to_string(Stock) + "}}", "setup");
        ASSERT_EQ(parse(set).value("completed", false), true) << set;
        fixture.board.setCarouselStock(0, Stock);
        rpc = "transaction/output";
        payload = R"({"carousel":{"0":2}})";
    }
    const json before = parse(request("register/get", "", "before"))["data"];

    disk.arm();
    probe.publish(topic(rpc + "/request/flow"), payload);
    ASSERT_TRUE(eventually([&] { return disk.begun(); }, 15000))
        << "the flush never began; " << rpc << " answered " << next(rpc + "/response/flow", 0);

    // register/get first: whatever it waits for, the status behind it does
    // not wait with it.
    const char* const gets[] = {"register", "status", "transaction", "configuration", "info", "peripheral"};
    const auto sent = Clock::now();
    for (const char* node : gets) {
        probe.publish(topic(std::string(node) + "/get/request/during"), "");
    }
    Clock::time_point lastGet = sent;
    for (const char* node : gets) {
        const auto reply = probe.waitFor(topic(std::string(node) + "/get/response/during"), FlushMs + 15000);
        ASSERT_TRUE(reply.has_value()) << node << "/get not answered";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(reply->at - sent).count();
        EXPECT_LT(took, GetBoundMs) << node << "/get waited for the flush";
        EXPECT_EQ(parse(reply->payload).value("completed", false), true) << node << ": " << reply->payload;
        if (std::string(node) == "register") {
            EXPECT_EQ(parse(reply->payload)["data"], before) << "no coin has moved yet";
        }
        lastGet = std::max(lastGet, reply->at);
    }

    const auto answer = probe.waitFor(topic(rpc + "/response/flow"), FlushMs + 30000);
    ASSERT_TRUE(answer.has_value()) << rpc << " not answered once the flush ended";
    EXPECT_EQ(answer->payload, ok());
    EXPECT_GT(answer->at, lastGet) << "the flow did not wait for the flush";
    if (cell.flow == Flow::Output) {
        const std::string finished = next("transaction/output/finished/flow", 30000);
        EXPECT_EQ(parse(finished).value("completed", false), true) << finished;
        EXPECT_EQ(parse(request("register/get", "", "after"))["data"]["carousel"]["0"], Stock - 2);
    } else {
        EXPECT_TRUE(waitPendingInput());
    }
}

INSTANTIATE_TEST_SUITE_P(Flushes, SlowDisk,
                         ::testing::Values(Cell {Flush::Scratch, Flow::Output}, Cell {Flush::Scratch, Flow::Sale},
                                           Cell {Flush::Commit, Flow::Output}, Cell {Flush::Commit, Flow::Sale}),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             return std::string(name(info.param.flush)) + "_" + name(info.param.flow);
                         });

} // namespace

namespace {

// Every flush of the commit record slow while a pay-out runs and the service
// is stopped: the disk's time is not the board's. The stop lets the pay-out
// finish and raises no flag, taking its own bound plus the slow flushes it
// waited for; the next start finds the books as the board did.
class SlowDiskStop : public RpcTest
{
protected:
    void prepare() override { fixture.environment = disk.environment(FlushMs); }

    SlowFlushes disk = SlowFlushes(fixture).of("commit.json").everyOne().counted();
};

// What the docs promise a stop beside the actions it lets finish, with room
// for a loaded machine; each slow flush it waited for comes on top.
constexpr int StopOwnMs = 15000 + 5000;

TEST_F(SlowDiskStop, SigtermDuringAPayOutRaisesNoFlag)
{
    constexpr uint32_t Coins = 2;
    const std::string set = request("register/set", "{\"carousel\":{\"0\":" + std::to_string(Stock) + "}}", "setup");
    ASSERT_EQ(parse(set).value("completed", false), true) << set;
    fixture.board.setCarouselStock(0, Stock);
    const auto before = fixture.board.coinCounts();

    disk.arm();
    ASSERT_EQ(request("transaction/output", "{\"carousel\":{\"0\":" + std::to_string(Coins) + "}}", "flow",
                      FlushMs * 4 + 15000),
              ok());
    // The first drop is on the board: the flow's bookings flush from here on.
    ASSERT_TRUE(eventually(
        [&] {
            return fixture.board.withState([](BoardEmu::BoardState& s) {
                const BoardEmu::BoardTransaction* t = s.current();
                return t != nullptr && !t->actions.empty();
            });
        },
        FlushMs * 4));
    const size_t flushesBefore = disk.count();
    const auto signalled = Clock::now();
    process->signal(SIGTERM);
    // Generous: every flush the stop can still wait for is far fewer than 20.
    const int status = process->wait(StopOwnMs + 20 * FlushMs);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
    EXPECT_EQ(status, 0);
    const size_t waitedFlushes = disk.count() - flushesBefore;
    RecordProperty("stop_ms", std::to_string(took));
    RecordProperty("slow_flushes", std::to_string(waitedFlushes));
    // And the rest of the flush that ran as the signal came.
    EXPECT_LT(took, StopOwnMs + static_cast<long long>(waitedFlushes + 1) * FlushMs) << "flushes: " << waitedFlushes;
    const std::string ended = process->output();
    process.reset();
    std::remove(disk.control().c_str());

    // No flag: the board answered everything; the customer was paid.
    EXPECT_EQ(fixture.readFile("registerInFile/tampered-events.txt"), "") << ended;
    const auto counts = fixture.board.coinCounts();
    EXPECT_EQ(counts.user - before.user, Coins) << ended;
    EXPECT_EQ(counts.coinbox - before.coinbox, 0u) << ended;

    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;
    const json books = parse(request("register/get", "", "after"))["data"];
    const auto stock = fixture.board.carouselStock(0);
    ASSERT_TRUE(stock.has_value());
    EXPECT_EQ(*stock, Stock - Coins);
    EXPECT_EQ(books["carousel"]["0"], *stock) << books;
    EXPECT_EQ(parse(request("status/get", "", "st"))["data"]["device"]["tampered"], false) << ended;
    if (HasFailure()) {
        std::cerr << "---- the run that was stopped:\n" << ended;
    }
}

} // namespace

namespace {

// A pay-out of one coin from each of six carousels on a board whose drops
// and escrow move take their time, every flush of the commit record slow
// (or none, each action near the answer wait), SIGTERM once the flow waits
// for the first drop, the board running it. The disk's time is not the
// board's: each drop and the escrow's move end on the board within the
// answer wait counted from their own exchange, so the stop cuts none; the
// customer has the six coins, the coin box none, no flag is raised, the
// stop ends within its bound plus the flushes it waited for, and the next
// start finds the books as the board has them.
struct StopRow {
    const char* name;
    int flushMs;   // every flush of the commit record (0: a fast disk)
    int actionMs;  // every drop and the escrow's move
    bool indications = true;  // off: the board tells an action's end only when asked
};

void PrintTo(const StopRow& row, std::ostream* os) { *os << row.name; }

constexpr int Carousels = 6;

class SlowDiskStopRows : public RpcTest, public ::testing::WithParamInterface<StopRow>
{
protected:
    SlowDiskStopRows()
        : RpcTest(TestLayout::WideXml)
    {
    }

    void prepare() override { fixture.environment = disk.environment(GetParam().flushMs); }

    SlowFlushes disk = SlowFlushes(fixture).of("commit.json").everyOne().counted();
};

TEST_P(SlowDiskStopRows, EveryDropIsPaidAndTheEscrowGoesToTheCustomer)
{
    const StopRow row = GetParam();
    std::string stocks;
    std::string payOut;
    for (int p = 0; p < Carousels; ++p) {
        stocks += std::string(p == 0 ? "" : ",") + "\"" + std::to_string(p) + "\":" + std::to_string(Stock);
        payOut += std::string(p == 0 ? "" : ",") + "\"" + std::to_string(p) + "\":1";
        fixture.board.setCarouselStock(static_cast<uint8_t>(p), Stock);
    }
    const std::string set = request("register/set", "{\"carousel\":{" + stocks + "}}", "setup");
    ASSERT_EQ(parse(set).value("completed", false), true) << set;
    fixture.board.setActionTime(BoardEmu::Board::ActionCarousel, row.actionMs);
    fixture.board.setActionTime(BoardEmu::Board::ActionEscrow, row.actionMs);
    fixture.board.setIndications(row.indications);
    // What the stop meets still running on the board is cut short there:
    // a cut drop would show as a coin the customer lacks.
    fixture.board.setStopCutsActions(true);
    const auto before = fixture.board.coinCounts();
    const json booksBefore = parse(request("register/get", "", "before"))["data"];

    disk.arm();
    fixture.probe().publish(topic("transaction/output/request/flow"), "{\"carousel\":{" + payOut + "}}");
    ASSERT_TRUE(eventually(
        [&] {
            return fixture.board.withState([](BoardEmu::BoardState& s) {
                const BoardEmu::BoardTransaction* t = s.current();
                return t != nullptr && !t->actions.empty();
            });
        },
        row.flushMs * 6 + 15000))
        << "the first drop never went out";
    ASSERT_TRUE(process->waitFor(" - index=01 wait: pending...", 15000))
        << "the flow never waited for the first drop";
    const size_t flushesBefore = disk.count();
    const auto signalled = Clock::now();
    process->signal(SIGTERM);
    // Generous: the actions still to come and far more flushes than the
    // stop can wait for.
    const int status = process->wait(StopOwnMs + (Carousels + 1) * row.actionMs + 40 * row.flushMs);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
    EXPECT_EQ(status, 0);
    const size_t waitedFlushes = disk.count() - flushesBefore;
    RecordProperty("stop_ms", std::to_string(took));
    RecordProperty("slow_flushes", std::to_string(waitedFlushes));
    // The documented bound: the actions the stop lets finish, its own time,
    // and the flushes it waited for (with the one running as the signal came).
    EXPECT_LT(took, StopOwnMs + static_cast<long long>(Carousels + 1) * row.actionMs
                        + static_cast<long long>(waitedFlushes + 1) * row.flushMs)
        << "flushes: " << waitedFlushes;
    const std::string ended = process->output();
    process.reset();
    std::remove(disk.control().c_str());
    ASSERT_TRUE(fixture.board.waitForActions(20000));

    const auto counts = fixture.board.coinCounts();
    EXPECT_EQ(counts.user - before.user, static_cast<size_t>(Carousels)) << ended;
    EXPECT_EQ(counts.coinbox - before.coinbox, 0u) << ended;
    EXPECT_EQ(counts.escrow, 0u) << ended;
    EXPECT_EQ(ended.find("has not moved on within one answer wait"), std::string::npos) << ended;
    EXPECT_EQ(fixture.readFile("registerInFile/tampered-events.txt"), "") << ended;

    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;
    const json books = parse(request("register/get", "", "after"))["data"];
    for (int p = 0; p < Carousels; ++p) {
        const auto stock = fixture.board.carouselStock(static_cast<uint8_t>(p));
        ASSERT_TRUE(stock.has_value());
        EXPECT_EQ(*stock, Stock - 1) << "carousel " << p;
        EXPECT_EQ(books["carousel"][std::to_string(p)], *stock) << books;
    }
    EXPECT_EQ(countsValue(books["coinbox"]), countsValue(booksBefore["coinbox"])) << books;
    EXPECT_EQ(parse(request("status/get", "", "st"))["data"]["device"]["tampered"], false) << ended;
    if (HasFailure()) {
        std::cerr << "---- the run that was stopped:\n" << ended;
    }
}

const StopRow StopRows[] = {
    {"Flush3sDrops4500ms", 3000, 4500},
    {"Flush8sDrops3s", 8000, 3000},
    // A fast disk, each action ending just within the board's answer wait
    // (6 s) and told only when asked: its report comes with the next look,
    // and is still in time.
    {"FastDiskDrops5990ms", 0, 5990, false},
};

INSTANTIATE_TEST_SUITE_P(Disks, SlowDiskStopRows, ::testing::ValuesIn(StopRows),
                         [](const ::testing::TestParamInfo<StopRow>& info) { return std::string(info.param.name); });

// SIGTERM while the pay-out's opening record flushes (8 s), the board having
// opened its transaction already: the pay-out is a pay-out, and runs to its
// end as one whose first drop went out: the customer has every coin and the
// completion says so.
class SlowDiskStopAtTheOpening : public RpcTest
{
protected:
    void prepare() override { fixture.environment = disk.environment(FlushMs); }

    SlowFlushes disk = SlowFlushes(fixture).of("transaction.json");
};

TEST_F(SlowDiskStopAtTheOpening, ThePayOutIsPaidInFull)
{
    constexpr uint32_t Coins = 2;
    const std::string set = request("register/set", "{\"carousel\":{\"0\":" + std::to_string(Stock) + "}}", "setup");
    ASSERT_EQ(parse(set).value("completed", false), true) << set;
    fixture.board.setCarouselStock(0, Stock);
    fixture.board.setStopCutsActions(true);
    const auto before = fixture.board.coinCounts();

    disk.arm();
    fixture.probe().publish(topic("transaction/output/request/flow"),
                            "{\"carousel\":{\"0\":" + std::to_string(Coins) + "}}");
    // The control file goes as the opening record's flush begins: the
    // moment for the signal.
    ASSERT_TRUE(eventually([&] { return disk.begun(); }, 15000)) << "the opening record's flush never began";
    ASSERT_TRUE(fixture.board.withState([](BoardEmu::BoardState& s) { return s.current() != nullptr; }))
        << "the board has not opened the pay-out's transaction";
    const auto signalled = Clock::now();
    process->signal(SIGTERM);
    const auto finished = fixture.probe().waitFor(topic("transaction/output/finished/flow"), StopOwnMs + 2 * FlushMs);
    const int status = process->wait(StopOwnMs + 2 * FlushMs);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, StopOwnMs + FlushMs);
    const std::string ended = process->output();
    process.reset();
    std::remove(disk.control().c_str());

    ASSERT_TRUE(finished.has_value()) << ended;
    EXPECT_EQ(parse(finished->payload).value("completed", false), true) << finished->payload << ended;
    const auto counts = fixture.board.coinCounts();
    EXPECT_EQ(counts.user - before.user, Coins) << ended;
    EXPECT_EQ(counts.coinbox - before.coinbox, 0u) << ended;
    EXPECT_EQ(fixture.readFile("registerInFile/tampered-events.txt"), "") << ended;

    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;
    const json books = parse(request("register/get", "", "after"))["data"];
    EXPECT_EQ(books["carousel"]["0"], Stock - Coins) << books;
    EXPECT_EQ(*fixture.board.carouselStock(0), Stock - Coins);
    if (HasFailure()) {
        std::cerr << "---- the run that was stopped:\n" << ended;
    }
}

} // namespace

namespace {

// A disk that does not return: every flush of the commit record hangs from
// the first drop's booking on, and SIGTERM comes. The stop waits for the
// disk only so long: the process ends on its own with exit code 1 and says
// why, within the documented 60 s of the disk's wait and the stop's own
// time; the next start, on a disk that works again, takes the board's
// records over and its books are the board's.
constexpr uint8_t CarouselCommand = 0x11;

class HungDiskStop : public RpcTest
{
protected:
    void prepare() override { fixture.environment = disk.environment(HangMs); }

    SlowFlushes disk = SlowFlushes(fixture).of("commit.json").everyOne().counted();

    static constexpr int HangMs = 3600 * 1000;
    // What the docs promise: 60 s of the disk's wait, with room for a
    // loaded machine.
    static constexpr int DiskHangBoundMs = 60000 + 10000;
};

TEST_F(HungDiskStop, TheStopEndsTheProcessAndTheNextStartTakesTheBoardsRecordsOver)
{
    constexpr uint32_t Coins = 2;
    const std::string set = request("register/set", "{\"carousel\":{\"0\":" + std::to_string(Stock) + "}}", "setup");
    ASSERT_EQ(parse(set).value("completed", false), true) << set;
    fixture.board.setCarouselStock(0, Stock);
    fixture.board.setActionTime(BoardEmu::Board::ActionCarousel, 500);
    const json before = parse(request("register/get", "", "before"))["data"];

    fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, CarouselCommand,
                             [this] { disk.arm(); });
    ASSERT_EQ(request("transaction/output", "{\"carousel\":{\"0\":" + std::to_string(Coins) + "}}", "flow"), ok());
    ASSERT_TRUE(eventually([&] { return disk.count() > 0; }, 15000))
        << "the disk never hung";
    const auto signalled = Clock::now();
    process->signal(SIGTERM);
    const int status = process->wait(DiskHangBoundMs + 30000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
    RecordProperty("stop_ms", std::to_string(took));
    EXPECT_EQ(status, 1);
    EXPECT_LT(took, DiskHangBoundMs);
    const std::string ended = process->output();
    process.reset();
    EXPECT_NE(ended.find("The register's disk has not completed a write for 60 s"), std::string::npos) << ended;
    std::remove(disk.control().c_str());

    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;
    ASSERT_TRUE(eventually(
        [&] {
            return fixture.board.withState([](BoardEmu::BoardState& s) { return s.current() == nullptr; });
        },
        30000));
    const json books = parse(request("register/get", "", "after"))["data"];
    const auto stock = fixture.board.carouselStock(0);
    ASSERT_TRUE(stock.has_value());
    EXPECT_EQ(books["carousel"]["0"], *stock) << books;
    // What the board dropped and did not give the customer the start books
    // into the coin box, with the coins its escrow still holds.
    const auto counts = fixture.board.coinCounts();
    EXPECT_EQ(countsValue(books["coinbox"]) - countsValue(before["coinbox"]), 10 * (counts.coinbox + counts.escrow))
        << books;
    EXPECT_EQ(countsValue(books["escrow"]["physical"]), 0u) << books;
    if (HasFailure()) {
        std::cerr << "---- the run that was stopped:\n" << ended;
    }
}

} // namespace

namespace {

// A slow disk is no hung one. A pay-out of two coins from two of six
// carousels, each drop and the escrow's move taking 3 s on the board; from
// the first drop on, every flush in the register's folder takes 2 s, and the
// commit record's flush of that drop's booking 58 s; SIGTERM as that one
// begins. The booking holds the register's lock over flushes that each
// return, longer than 60 s in all, and the status pass waits for that lock
// meanwhile: no call has gone on for 60 s, so the stop lets the pay-out run
// to its end. The customer has both coins and the completion says so, no
// flag is raised, the process ends with 0, and the next start's books are
// the board's.
class SlowDiskNotHung : public RpcTest
{
protected:
    SlowDiskNotHung()
        : RpcTest(TestLayout::WideXml)
    {
    }

    void prepare() override { fixture.environment = disk.environment(FlushMs); }

    SlowFlushes disk = SlowFlushes(fixture).everyOne().counted();
    std::atomic<bool> armed {false};

    static constexpr int FlushMs = 2000;
    static constexpr int LongFlushMs = 58000;
    static constexpr int ActionMs = 3000;
};

TEST_F(SlowDiskNotHung, ThePayOutIsPaidInFullAndTheProcessEndsWithZero)
{
    constexpr uint32_t Coins = 2;
    const std::string each = std::to_string(Stock);
    const std::string set = request("register/set", "{\"carousel\":{\"0\":" + each + ",\"1\":" + each + "}}", "setup");
    ASSERT_EQ(parse(set).value("completed", false), true) << set;
    fixture.board.setCarouselStock(0, Stock);
    fixture.board.setCarouselStock(1, Stock);
    fixture.board.setActionTime(BoardEmu::Board::ActionCarousel, ActionMs);
    fixture.board.setActionTime(BoardEmu::Board::ActionEscrow, ActionMs);
    const auto before = fixture.board.coinCounts();

    // From the first drop on: the flushes of its booking, its commit
    // record's the long one.
    fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, CarouselCommand, [this] {
        if (!armed.exchange(true)) {
            disk.armOnce("commit.json", LongFlushMs);
            disk.arm();
        }
    });
    fixture.probe().publish(topic("transaction/output/request/flow"), R"({"carousel":{"0":1,"1":1}})");
    ASSERT_TRUE(eventually([&] { return armed.load() && disk.begunOnce(); }, 60000))
        << "the long flush never began; " << process->output();
    const auto signalled = Clock::now();
    process->signal(SIGTERM);
    // Generous: every flush the pay-out still makes, far fewer than 60.
    const auto finished = fixture.probe().waitFor(topic("transaction/output/finished/flow"),
                                                  LongFlushMs + 60 * FlushMs + 3 * ActionMs + 30000);
    const int status = process->wait(60000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled).count();
    RecordProperty("stop_ms", std::to_string(took));
    RecordProperty("slow_flushes", std::to_string(disk.count()));
    const std::string ended = process->output();
    process.reset();
    std::remove(disk.control().c_str());

    EXPECT_EQ(status, 0) << ended;
    EXPECT_EQ(ended.find("has not completed a write"), std::string::npos) << ended;
    ASSERT_TRUE(finished.has_value()) << ended;
    EXPECT_EQ(parse(finished->payload).value("completed", false), true) << finished->payload;
    ASSERT_TRUE(fixture.board.waitForActions(20000));
    const auto counts = fixture.board.coinCounts();
    EXPECT_EQ(counts.user - before.user, Coins) << ended;
    EXPECT_EQ(counts.coinbox - before.coinbox, 0u) << ended;
    EXPECT_EQ(counts.escrow, 0u) << ended;
    EXPECT_EQ(fixture.readFile("registerInFile/tampered-events.txt"), "") << ended;

    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;
    const json books = parse(request("register/get", "", "after"))["data"];
    for (const char* position : {"0", "1"}) {
        const auto stock = fixture.board.carouselStock(static_cast<uint8_t>(std::stoi(position)));
        ASSERT_TRUE(stock.has_value());
        EXPECT_EQ(*stock, Stock - 1) << "carousel " << position;
        EXPECT_EQ(books["carousel"][position], *stock) << books;
    }
    EXPECT_EQ(parse(request("status/get", "", "st"))["data"]["device"]["tampered"], false) << ended;
    if (HasFailure()) {
        std::cerr << "---- the run that was stopped:\n" << ended;
    }
}

} // namespace
