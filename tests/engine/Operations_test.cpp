// The engine's operations without a board: what ran in a board transaction
// is known through the operation's ticket, also after the operation ended,
// until the transaction is closed; a parked operation with a bound stops
// keeping others out on time and stays parked for whoever ends it; a stop
// is asked of an operation only until its end is settled.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "engine/Operations.h"

namespace {

using Kind = Operations::Kind;

TEST(Operations, WhatRanInATransactionIsKnownUntilItIsClosed)
{
    Operations operations;
    struct Row {
        Kind kind;
        uint64_t transaction;
    };
    const Row rows[] = {{Kind::Feed, 11}, {Kind::Emptying, 12}, {Kind::Align, 13}, {Kind::Sale, 14}};
    for (const Row& row : rows) {
        Operations::Ticket ticket = operations.begin(row.kind);
        ASSERT_TRUE(ticket) << Operations::name(row.kind);
        ticket.setTransaction(row.transaction);
        EXPECT_EQ(operations.kindIn(row.transaction), row.kind);
        // A flow that ended with its transaction open: a later take-over
        // still knows what ran in it.
        ticket.release();
        EXPECT_EQ(operations.kindIn(row.transaction), row.kind);
    }
    operations.transactionClosed(11);
    EXPECT_FALSE(operations.kindIn(11));
    EXPECT_EQ(operations.kindIn(12), Kind::Emptying);
    EXPECT_FALSE(operations.kindIn(99));

    // The feed's silent restart: its next transaction is the feed's too.
    Operations::Ticket feed = operations.begin(Kind::Feed);
    feed.setTransaction(20);
    operations.transactionClosed(20);
    feed.setTransaction(21);
    EXPECT_FALSE(operations.kindIn(20));
    EXPECT_EQ(operations.kindIn(21), Kind::Feed);
}

TEST(Operations, RememberedTransactionsAreBounded)
{
    Operations operations;
    for (uint64_t id = 1; id <= 100; ++id) {
        Operations::Ticket ticket = operations.begin(Kind::Feed);
        ticket.setTransaction(id);
    }
    EXPECT_FALSE(operations.kindIn(1));
    EXPECT_EQ(operations.kindIn(100), Kind::Feed);
}

TEST(Operations, ParkedOperationsAreListedWithTheirTransactions)
{
    Operations operations;
    Operations::Ticket sale = operations.begin(Kind::Sale);
    sale.setTransaction(7);
    EXPECT_TRUE(operations.parkedInTransactions().empty());
    operations.park(std::move(sale), Kind::PausedSale);
    Operations::Ticket reboot = operations.enter(Kind::Reboot);
    operations.park(std::move(reboot), Kind::Reboot);

    const auto parked = operations.parkedInTransactions();
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].kind, Kind::PausedSale);
    EXPECT_EQ(parked[0].transaction, 7u);

    Operations::Ticket taken = operations.take(Kind::PausedSale, 7);
    ASSERT_TRUE(taken);
    EXPECT_TRUE(operations.parkedInTransactions().empty());
}

TEST(Operations, ABoundedParkLapsesAndStaysForItsEnd)
{
    using namespace std::chrono_literals;
    Operations operations;
    Operations::Ticket reboot;
    {
        Operations::RequestScope scope("r1");
        reboot = operations.begin(Kind::Reboot);
    }
    ASSERT_TRUE(reboot);
    // Long enough that the checks within the bound run within it on a busy
    // machine.
    operations.park(std::move(reboot), Kind::Reboot, 1000ms);

    EXPECT_EQ(operations.refusing(Kind::Sale), Kind::Reboot);
    EXPECT_FALSE(operations.begin(Kind::FileRead));
    EXPECT_FALSE(operations.noteLapsed(Kind::Reboot));
    EXPECT_TRUE(operations.isRunning(Kind::Reboot));

    std::this_thread::sleep_for(1050ms);
    EXPECT_FALSE(operations.refusing(Kind::Sale));
    EXPECT_FALSE(operations.isRunning(Kind::Reboot));
    EXPECT_TRUE(operations.noteLapsed(Kind::Reboot));
    EXPECT_FALSE(operations.noteLapsed(Kind::Reboot));
    {
        Operations::Ticket read = operations.begin(Kind::FileRead);
        EXPECT_TRUE(read);
    }
    // A second reboot is let in beside it; both end with the board's
    // initialisation, each for its own request.
    Operations::Ticket second;
    {
        Operations::RequestScope scope("r2");
        second = operations.begin(Kind::Reboot);
    }
    ASSERT_TRUE(second);
    operations.park(std::move(second), Kind::Reboot, 100ms);

    Operations::Ticket first = operations.take(Kind::Reboot);
    ASSERT_TRUE(first);
    ASSERT_TRUE(first.announcement());
    EXPECT_EQ(first.announcement()->request, "r1");
    Operations::Ticket next = operations.take(Kind::Reboot);
    ASSERT_TRUE(next);
    EXPECT_EQ(next.announcement()->request, "r2");

    first.release();
    next.release();

    // An unbounded park never lapses.
    Operations::Ticket sale = operations.begin(Kind::Sale);
    ASSERT_TRUE(sale);
    operations.park(std::move(sale), Kind::PausedSale);
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(operations.refusing(Kind::Feed), Kind::PausedSale);
    EXPECT_FALSE(operations.noteLapsed(Kind::PausedSale));
}

} // namespace

// A stop is asked of an operation only while its end is not settled: one
// asked later would be answered without its end ever being the stop's.
// The feed's silent restart makes it stoppable again.
TEST(Operations, AStopIsAskedOnlyBeforeTheEndIsSettled)
{
    Operations operations;
    Operations::Ticket feed = operations.begin(Kind::Feed);
    feed.setTransaction(30);
    operations.transactionClosed(30);
    EXPECT_EQ(operations.askStop(Kind::Feed, false), Operations::StopAsk::NotRunning);
    feed.setTransaction(31);
    EXPECT_EQ(operations.askStop(Kind::Feed, false), Operations::StopAsk::Asked);
    EXPECT_EQ(operations.askStop(Kind::Feed, false), Operations::StopAsk::Already);
    feed.finish();
    EXPECT_TRUE(feed.stopAsked());
    EXPECT_EQ(operations.askStop(Kind::Feed, false), Operations::StopAsk::NotRunning);
}
