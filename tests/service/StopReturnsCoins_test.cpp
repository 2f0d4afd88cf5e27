// The service's stop (SIGTERM) during a sale, a paused sale or a cancel, on a
// board whose actions take their time and whose transaction stop cuts the
// actions still running short, against the real coffrex, its own broker and
// the emulated board: the customer's escrow coins come back (the escrow's
// return finishes before the transaction stops), the carousels keep the
// coins they took for the sale, nothing of the sale reaches the coin box,
// the books equal the board's records after the next start, and the stop
// ends within its bound. A pay-out and a cancel the stop meets on a slow
// board run to their end as long as the board answers, and so does a sale's
// return of the escrow behind an input the board would not cancel.

#include <gtest/gtest.h>

#include <csignal>

#include <signal.h>
#include <unistd.h>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/SlowFlushes.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

namespace Board = BoardEmu::Board;

constexpr uint8_t EscrowCommand = 0x13;
constexpr uint8_t CarouselCommand = 0x11;
// What the docs promise for a stop, with room for a loaded machine.
constexpr int StopBoundMs = 8000 + 3000;
constexpr int ActionMs = 50;
constexpr uint32_t StockZero = 10;

// Where the stop comes.
enum class Moment {
    SaleRightAfterTheCoin,  // a sale taking coins, as its second coin is announced
    SaleAWhileAfter,        // the same, 30 ms later
    PausedSale,             // a paused sale
    CancelBeforeTheReturn,  // a cancel, before its escrow move went out
    CancelDuringTheReturn,  // a cancel, as the board begins its escrow move
    CancelAfterTheReturn,   // a cancel, once its escrow move has ended
};

struct Case {
    const char* name;
    Moment moment;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}


// What the stop tests of this file share.
class StopFixture : public RpcTest
{
protected:
    std::string id(const char* tag) { return std::string(tag) + std::to_string(++calls); }
    json books() { return asJson(request("register/get", "", id("rg")))["data"]; }

    // From the test or from a board hook: the process's id, taken while it
    // runs, so that a hook never reads the test's handle of it.
    void stop() { ::kill(running, SIGTERM); }

    // A sale taking coins, holding that many in carousel 0 (10 each) and
    // one in the escrow (50), as the escrow's coin is announced.
    void saleHolding(int carouselCoins)
    {
        ASSERT_EQ(request("transaction/input/start", "", "sale"), ok());
        for (int i = 0; i < carouselCoins; ++i) {
            ASSERT_TRUE(waitPendingInput());
            ASSERT_TRUE(fixture.board.insertCoin(1, Board::PeripheralCarousel, 0));
            ASSERT_FALSE(next("event/coin/inserted").empty());
        }
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(3, Board::PeripheralEscrow, 0));
        ASSERT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"escrow","value":50})");
    }

    // After a stop (its log: ended): returned coins went back to the
    // customer on the board, none reached the coin box, the escrow is
    // empty; the next start's books equal the board's carousel stock, and
    // nothing is booked to the coin box or lost.
    void expectBooksEqualTheBoards(const BoardEmu::BoardCommandSet::CoinCounts& countsBefore, uint64_t coinboxBefore,
                                   size_t returned, uint64_t stockAfter, const std::string& ended)
    {
        const auto counts = fixture.board.coinCounts();
        EXPECT_EQ(counts.user - countsBefore.user, returned) << ended;
        EXPECT_EQ(counts.coinbox - countsBefore.coinbox, 0u) << ended;
        EXPECT_EQ(counts.escrow, 0u) << ended;

        start();
        ASSERT_FALSE(HasFatalFailure()) << ended;
        const json after = books();
        const auto stock = fixture.board.carouselStock(0);
        ASSERT_TRUE(stock.has_value());
        EXPECT_EQ(*stock, stockAfter);
        EXPECT_EQ(after["carousel"]["0"].get<uint64_t>() + after["escrow"]["virtual"]["0"].get<uint64_t>(), *stock)
            << after;
        EXPECT_EQ(countsValue(after["coinbox"]), coinboxBefore) << after;
        EXPECT_EQ(countsValue(after["escrow"]["physical"]), 0u) << after;
        EXPECT_EQ(countsValue(after["lost"]), 0u) << after;
        if (HasFailure()) {
            std::cerr << "---- the run that was stopped:\n" << ended;
        }
    }

    pid_t running = 0;
    int calls = 0;
};

class StopReturnsCoins : public StopFixture, public ::testing::WithParamInterface<Case>
{
};

TEST_P(StopReturnsCoins, TheCustomerHasTheEscrowsCoinsBack)
{
    const Case c = GetParam();
    ASSERT_EQ(asJson(request("register/set", R"({"carousel":{"0":10}})", "setup"))["completed"], true);
    fixture.board.setCarouselStock(0, StockZero);
    fixture.board.setActionTime(Board::ActionEscrow, ActionMs);
    fixture.board.setActionTime(Board::ActionCarousel, ActionMs);
    fixture.board.setStopCutsActions(true);
    const json before = books();
    const uint64_t coinboxBefore = countsValue(before["coinbox"]);
    const auto countsBefore = fixture.board.coinCounts();
    running = process->pid();

    saleHolding(1);
    ASSERT_FALSE(HasFatalFailure());

    bool cancelled = false;
    switch (c.moment) {
    case Moment::SaleRightAfterTheCoin:
        stop();
        break;
    case Moment::SaleAWhileAfter:
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        stop();
        break;
    case Moment::PausedSale:
        ASSERT_TRUE(waitPendingInput());
        ASSERT_EQ(asJson(request("transaction/input/pause", "", "pause"))["completed"], true);
        stop();
        break;
    case Moment::CancelBeforeTheReturn:
    case Moment::CancelDuringTheReturn:
    case Moment::CancelAfterTheReturn: {
        ASSERT_TRUE(waitPendingInput());
        ASSERT_EQ(asJson(request("transaction/input/pause", "", "pause"))["completed"], true);
        cancelled = true;
        if (c.moment == Moment::CancelDuringTheReturn) {
            fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, EscrowCommand,
                                     [this] { stop(); });
        } else if (c.moment == Moment::CancelBeforeTheReturn) {
            fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, CarouselCommand,
                                     [this] { stop(); });
        }
        ASSERT_EQ(request("transaction/input/cancel", "", "cancel"), ok());
        if (c.moment == Moment::CancelAfterTheReturn) {
            // The escrow move has run on the board; the cancel's stop is next.
            ASSERT_TRUE(eventually([&] { return fixture.board.coinCounts().user >= countsBefore.user + 2; }, 10000));
            stop();
        }
        break;
    }
    }
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(process->wait(StopBoundMs), 0) << "the stop did not end in time";
    const std::string ended = process->output();
    process.reset();

    // The board's own count: the escrow's coin (and after a cancel the
    // carousel's too) went back to the customer; none reached the coin box,
    // and the escrow is empty.
    expectBooksEqualTheBoards(countsBefore, coinboxBefore, cancelled ? 2u : 1u, cancelled ? StockZero : StockZero + 1,
                              ended);
}

const Case Cases[] = {
    {"SaleRightAfterTheCoin", Moment::SaleRightAfterTheCoin},
    {"SaleAWhileAfter", Moment::SaleAWhileAfter},
    {"PausedSale", Moment::PausedSale},
    {"CancelBeforeTheReturn", Moment::CancelBeforeTheReturn},
    {"CancelDuringTheReturn", Moment::CancelDuringTheReturn},
    {"CancelAfterTheReturn", Moment::CancelAfterTheReturn},
};

INSTANTIATE_TEST_SUITE_P(Moments, StopReturnsCoins, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A stop that comes while a flow moves the customer's coins on a board whose
// actions take their time (a pay-out of 20 coins at 600 ms a drop, a sale's
// cancel of four carousel coins and an escrow coin at 2 s an action, a
// sale's recovery returning its escrow coin at 2 s): the
// board finishes every action and the escrow goes to the customer, the
// stop taking the actions' time and no more than its own 15 s beside it; a
// board that falls silent is given up on as soon as ever. Either way the
// books equal the board's records after the next start.
enum class Flow {
    PayOut,            // 20 coins from carousel 0, 600 ms a drop and an escrow move
    Cancel,            // a paused sale of four carousel coins and one escrow coin, 2 s an action
    Recovery,          // a sale holding a carousel coin and an escrow coin whose input fails: the
                       // escrow's coin goes back, 2 s an action
};

enum class When {
    EarlyIn,       // 0.3 s after the flow's request was answered
    HalfWay,       // once the board's escrow holds half the coins the flow puts there
    AtTheReturn,   // as the board begins the escrow move to the customer
};

struct Row {
    const char* name;
    Flow flow;
    When when;
    bool silent;  // the board falls silent right before the signal
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

struct FlowShape {
    uint32_t coins;          // the coins the flow gives the customer
    size_t dropped;          // the coins it drops into the escrow
    int actionMs;            // each drop and the escrow move
    uint32_t carouselStock;  // carousel 0's, before the flow
    uint32_t stockAfter;     // and after it
};

FlowShape shapeOf(Flow flow)
{
    switch (flow) {
    case Flow::PayOut:
        return {20, 20, 600, 30, 10};
    case Flow::Cancel:
        return {5, 4, 2000, StockZero, StockZero};
    case Flow::Recovery:
        break;
    }
    return {1, 0, 2000, StockZero, StockZero + 1};
}

// What the docs promise besides the actions a stop lets finish, with room
// for a loaded machine; a silent board's stop as in StopBound.
constexpr int StopOwnMs = 15000 + 5000;
constexpr int SilentStopMs = 8000 + 3000;

class StopLetsTheFlowFinishRows : public StopFixture, public ::testing::WithParamInterface<Row>
{
protected:
    static uint64_t coins(const json& counts)
    {
        uint64_t sum = 0;
        for (auto it = counts.begin(); it != counts.end(); ++it) {
            sum += it.value().is_number_unsigned() ? it.value().get<uint64_t>() : 0;
        }
        return sum;
    }
};

TEST_P(StopLetsTheFlowFinishRows, EveryActionFinishesAndTheEscrowGoesToTheCustomer)
{
    const Row row = GetParam();
    const FlowShape shape = shapeOf(row.flow);
    const std::string stock = std::to_string(shape.carouselStock);
    ASSERT_EQ(asJson(request("register/set", R"({"carousel":{"0":)" + stock + "}}", "setup"))["completed"], true);
    fixture.board.setCarouselStock(0, shape.carouselStock);
    fixture.board.setStopCutsActions(true);
    running = process->pid();

    if (row.flow != Flow::PayOut) {
        saleHolding(row.flow == Flow::Cancel ? 4 : 1);
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitPendingInput());
    }
    if (row.flow == Flow::Cancel) {
        ASSERT_EQ(asJson(request("transaction/input/pause", "", "pause"))["completed"], true);
    }
    fixture.board.setActionTime(Board::ActionCarousel, shape.actionMs);
    fixture.board.setActionTime(Board::ActionEscrow, shape.actionMs);
    const auto countsBefore = fixture.board.coinCounts();
    const uint64_t coinboxBefore = coins(books()["coinbox"]);
    if (row.when == When::AtTheReturn && !row.silent) {
        fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, EscrowCommand, [this] { stop(); });
    }
    if (row.flow == Flow::Cancel) {
        ASSERT_EQ(request("transaction/input/cancel", "", "flow"), ok());
    } else if (row.flow == Flow::Recovery) {
        // The board reports the input failed: the sale recovers on its own.
        ASSERT_TRUE(fixture.board.finishInput(0x82, 0x84, {}));
        ASSERT_FALSE(next("transaction/input/recover/started/sale").empty());
    } else {
        ASSERT_EQ(request("transaction/output", R"({"carousel":{"0":)" + std::to_string(shape.coins) + "}}", "flow"),
                  ok());
    }
    // The coins the flow puts into the escrow, beside what it held already.
    const size_t dropped = shape.dropped;
    const size_t escrowBefore = countsBefore.escrow;
    switch (row.when) {
    case When::EarlyIn:
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        break;
    case When::HalfWay:
        ASSERT_TRUE(eventually([&] { return fixture.board.coinCounts().escrow >= escrowBefore + dropped / 2; }, 60000));
        break;
    case When::AtTheReturn:
        if (row.silent) {
            ASSERT_TRUE(eventually([&] { return fixture.board.coinCounts().escrow >= escrowBefore + dropped; }, 60000));
        }
        break;
    }
    if (row.silent) {
        fixture.emulator.silence();
    }
    const auto signalled = std::chrono::steady_clock::now();
    if (row.silent || row.when != When::AtTheReturn) {
        stop();
    }
    // Every action the flow still has, then the stop's own time.
    const int actionsMs = static_cast<int>(dropped + 1) * shape.actionMs;
    EXPECT_EQ(process->wait(row.silent ? SilentStopMs : actionsMs + StopOwnMs), 0) << "the stop did not end in time";
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled).count();
    RecordProperty("stop_ms", std::to_string(took));
    const std::string ended = process->output();
    process.reset();
    if (row.silent) {
        fixture.emulator.endSilence();
    }
    ASSERT_TRUE(fixture.board.waitForActions(20000));

    const auto counts = fixture.board.coinCounts();
    if (!row.silent) {
        // Nothing cut: every coin reached the customer, none the coin box.
        EXPECT_EQ(counts.user - countsBefore.user, shape.coins) << ended;
        EXPECT_EQ(counts.coinbox - countsBefore.coinbox, 0u) << ended;
        EXPECT_EQ(counts.escrow, 0u) << ended;
        // A sale the stop finds open sets the flag, as it always has.
        if (row.flow != Flow::Recovery) {
            EXPECT_EQ(fixture.readFile("registerInFile/tampered-events.txt"), "") << ended;
        }
    }

    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;
    // The next start has taken the board's records over (and emptied its
    // escrow into the coin box, as every start does).
    ASSERT_TRUE(eventually(
        [&] {
            return fixture.board.withState([](BoardEmu::BoardState& s) { return s.current() == nullptr; });
        },
        30000));
    const json after = books();
    const auto boardStock = fixture.board.carouselStock(0);
    ASSERT_TRUE(boardStock.has_value());
    EXPECT_EQ(after["carousel"]["0"].get<uint64_t>() + after["escrow"]["virtual"]["0"].get<uint64_t>(), *boardStock)
        << after << ended;
    // The start books the coins the board's escrow holds into the coin box.
    const auto finalCounts = fixture.board.coinCounts();
    EXPECT_EQ(coins(after["coinbox"]) - coinboxBefore, finalCounts.coinbox - countsBefore.coinbox + finalCounts.escrow)
        << after << ended;
    EXPECT_EQ(coins(after["escrow"]["physical"]), 0u) << after;
    EXPECT_EQ(coins(after["lost"]), 0u) << after << ended;
    if (!row.silent) {
        EXPECT_EQ(*boardStock, shape.stockAfter);
        if (row.flow != Flow::Recovery) {
            EXPECT_EQ(asJson(request("status/get", "", "st"))["data"]["device"]["tampered"], false) << ended;
        }
    }
    if (HasFailure()) {
        std::cerr << "---- the run that was stopped:\n" << ended;
    }
}

const Row Rows[] = {
    {"PayOutEarlyIn", Flow::PayOut, When::EarlyIn, false},
    {"PayOutHalfWay", Flow::PayOut, When::HalfWay, false},
    {"PayOutAtTheReturn", Flow::PayOut, When::AtTheReturn, false},
    {"CancelEarlyIn", Flow::Cancel, When::EarlyIn, false},
    {"CancelHalfWay", Flow::Cancel, When::HalfWay, false},
    {"CancelAtTheReturn", Flow::Cancel, When::AtTheReturn, false},
    // A flow the stop does not wait for: the stop of its transaction waits
    // for the escrow's return still running on the board.
    {"RecoveryAtTheReturn", Flow::Recovery, When::AtTheReturn, false},
    {"PayOutHalfWaySilent", Flow::PayOut, When::HalfWay, true},
    {"PayOutAtTheReturnSilent", Flow::PayOut, When::AtTheReturn, true},
    {"CancelHalfWaySilent", Flow::Cancel, When::HalfWay, true},
};

INSTANTIATE_TEST_SUITE_P(Moments, StopLetsTheFlowFinishRows, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A sale holding a coin in carousel 0 and two in the escrow, whose every
// input cancel the board refuses (it never ends the input for whoever asks),
// meets the service's stop: while it still takes coins, once its pause was
// refused, or as the board stops its transaction to end the input. The sale
// was admitted before the stop: it finishes what it owes the customer, the
// escrow's return in a transaction of its own included, within the stop's
// bound. After the next start the books equal the board's.
enum class Refused {
    Unpaused,           // the stop's own cancel of the input is refused
    AfterThePause,      // the pause's cancel was refused and answered
    WhileTheSaleStops,  // the board runs the stop of the sale's transaction
    DuringTheIntent,    // the return's intent is being flushed (a slow disk)
};

struct RefusedRow {
    const char* name;
    Refused when;
};

void PrintTo(const RefusedRow& row, std::ostream* os)
{
    *os << row.name;
}

constexpr uint8_t TransactionStopCommand = 0x02;
constexpr uint8_t TransactionCancelCommand = 0x03;

// How long the return's intent takes to reach a slow disk.
constexpr int IntentFlushMs = 3000;

class StopLetsTheSaleReturnTheEscrow : public StopFixture, public ::testing::WithParamInterface<RefusedRow>
{
protected:
    // A disk that flushes the next intent slowly once the control file is
    // written, and removes the file as that flush begins.
    void prepare() override { fixture.environment = disk.environment(IntentFlushMs); }

    SlowFlushes disk = SlowFlushes(fixture).of("intent.json");
};

TEST_P(StopLetsTheSaleReturnTheEscrow, TheEscrowsCoinsGoBackAndTheBooksEqualTheBoards)
{
    const RefusedRow row = GetParam();
    ASSERT_EQ(asJson(request("register/set", R"({"carousel":{"0":10}})", "setup"))["completed"], true);
    fixture.board.setCarouselStock(0, StockZero);
    const json before = books();
    const uint64_t coinboxBefore = countsValue(before["coinbox"]);
    const auto countsBefore = fixture.board.coinCounts();
    running = process->pid();

    saleHolding(1);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(3, Board::PeripheralEscrow, 0));
    ASSERT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"escrow","value":50})");
    ASSERT_TRUE(waitPendingInput());

    fixture.board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, TransactionCancelCommand, 0x80, -1, 0,
                            BoardEmu::BoardCommandSet::ActionCancelForm);
    switch (row.when) {
    case Refused::Unpaused:
        stop();
        break;
    case Refused::AfterThePause:
        EXPECT_EQ(request("transaction/input/pause", "", "pause"), refusedWith(200, "General"));
        stop();
        break;
    case Refused::WhileTheSaleStops:
        fixture.board.onExecuted(BoardEmu::BoardCommandSet::CategoryTransaction, TransactionStopCommand,
                                 [this] { stop(); });
        EXPECT_EQ(request("transaction/input/pause", "", "pause"), refusedWith(200, "General"));
        break;
    case Refused::DuringTheIntent: {
        disk.arm();
        EXPECT_EQ(request("transaction/input/pause", "", "pause"), refusedWith(200, "General"));
        // The control file goes as the return's intent begins its flush.
        ASSERT_TRUE(eventually([this] { return disk.begun(); }, 20000));
        stop();
        break;
    }
    }
    // One answer wait for the board to end the input after all, then the
    // sale's stop, the return (its intent's flush) and the stop's own time.
    EXPECT_EQ(process->wait(6000 + IntentFlushMs + StopOwnMs), 0) << "the stop did not end in time";
    const std::string ended = process->output();
    process.reset();
    fixture.board.clearForced();

    expectBooksEqualTheBoards(countsBefore, coinboxBefore, 2u, StockZero + 1, ended);
}

const RefusedRow RefusedRows[] = {
    {"Unpaused", Refused::Unpaused},
    {"AfterThePause", Refused::AfterThePause},
    {"WhileTheSaleStops", Refused::WhileTheSaleStops},
    {"DuringTheIntent", Refused::DuringTheIntent},
};

INSTANTIATE_TEST_SUITE_P(Moments, StopLetsTheSaleReturnTheEscrow, ::testing::ValuesIn(RefusedRows),
                         [](const ::testing::TestParamInfo<RefusedRow>& info) { return std::string(info.param.name); });

} // namespace
