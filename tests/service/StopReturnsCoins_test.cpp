// The service's stop (SIGTERM) during a sale, a paused sale or a cancel, on a
// board whose actions take their time and whose transaction stop cuts the
// actions still running short, against the real coffrex, its own broker and
// the emulated board: the customer's escrow coins come back (the escrow's
// return finishes before the transaction stops), the carousels keep the
// coins they took for the sale, nothing of the sale reaches the coin box,
// the books equal the board's records after the next start, and the stop
// ends within its bound.

#include <gtest/gtest.h>

#include <csignal>

#include <signal.h>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"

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


class StopReturnsCoins : public RpcTest, public ::testing::WithParamInterface<Case>
{
protected:
    std::string id(const char* tag) { return std::string(tag) + std::to_string(++calls); }
    json books() { return asJson(request("register/get", "", id("rg")))["data"]; }

    // From the test or from a board hook: the process's id, taken while it
    // runs, so that a hook never reads the test's handle of it.
    void stop() { ::kill(running, SIGTERM); }

    pid_t running = 0;
    int calls = 0;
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

    // A sale: a coin into carousel 0 (10), one into the escrow (50).
    ASSERT_EQ(request("transaction/input/start", "", "sale"), ok());
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(1, Board::PeripheralCarousel, 0));
    ASSERT_FALSE(next("event/coin/inserted").empty());
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(3, Board::PeripheralEscrow, 0));
    ASSERT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"escrow","value":50})");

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
    const auto counts = fixture.board.coinCounts();
    EXPECT_EQ(counts.user - countsBefore.user, cancelled ? 2u : 1u) << ended;
    EXPECT_EQ(counts.coinbox - countsBefore.coinbox, 0u) << ended;
    EXPECT_EQ(counts.escrow, 0u) << ended;

    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;
    const json after = books();
    const auto stock = fixture.board.carouselStock(0);
    ASSERT_TRUE(stock.has_value());
    EXPECT_EQ(*stock, cancelled ? StockZero : StockZero + 1);
    EXPECT_EQ(after["carousel"]["0"].get<uint64_t>() + after["escrow"]["virtual"]["0"].get<uint64_t>(), *stock)
        << after;
    EXPECT_EQ(countsValue(after["coinbox"]), coinboxBefore) << after;
    EXPECT_EQ(countsValue(after["escrow"]["physical"]), 0u) << after;
    EXPECT_EQ(countsValue(after["lost"]), 0u) << after;
    if (HasFailure()) {
        std::cerr << "---- the run that was stopped:\n" << ended;
    }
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

} // namespace
