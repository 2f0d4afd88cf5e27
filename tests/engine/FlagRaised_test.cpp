// The tamper flag raised while a flow takes coins, whatever raised it: the
// flow takes no more and ends by itself. A feed stops with what it booked
// (its own stop is refused on a tampered register), a sale recovers, and a
// peripheral's tamper still pauses the sale for its client.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "TempFileWriter.h"
#include "engine/TamperCause.h"
#include "support/BoardBytes.h"
#include "support/EngineTestAccess.h"
#include "support/FlowFixture.h"

using namespace EngineTest;

namespace {

class FlagRaised : public FlowFixture
{
protected:
    void TearDown() override
    {
        TempFileWriter::setStepHook({});
        FlowFixture::TearDown();
    }

    // The next rename over a file of that name fails, as a disk would refuse it.
    static void refuseNextRename(const std::string& name)
    {
        auto refused = std::make_shared<std::atomic<bool>>(false);
        TempFileWriter::setStepHook([name, refused](TempFileWriter::Step step, const std::string& path) {
            return step != TempFileWriter::Step::Rename || std::filesystem::path(path).filename() != name
                   || refused->exchange(true);
        });
    }
};

// Raised from outside the flow (the board's report read by another thread,
// a booking of another thread), while the feed waits for its next coin.
TEST_F(FlagRaised, FeedWaitingForACoinStopsByItself)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());
    coinRegister->setTampered(4652, Common::TamperedReason::BoardReported);

    ASSERT_TRUE(events->waitCount("FeedAutoStopped", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"coinInserted(100,2,0)", "registerTamperChanged",
                                                        "FeedAutoStopped(152,{0:1},{},{})"}));
    EXPECT_TRUE(logs.waitFor("## Flow FeedAsync: autostop - TransactionTampered"));
    EXPECT_EQ(e().transactionFeedStop(), Common::TransactionTampered);
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I-"}));
    expectHeadOk({4652});
}

// The disk refuses the booking of a carousel coin: the flag rises on the
// feed's own thread, the coin stays booked in memory, the feed asks the
// board for no further coin and stops. The coin is counted once, also by
// the register read back from its files.
TEST_F(FlagRaised, FeedWhoseCoinCannotBeStoredStopsWithTheCoinBookedOnce)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());
    refuseNextRename("carousel.json");
    coin(1, Carousel, 0);

    ASSERT_TRUE(events->waitCount("FeedAutoStopped", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"registerTamperChanged", "coinInserted(100,2,0)",
                                                        "FeedAutoStopped(152,{0:1},{},{})"}));
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I"}));
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");

    reloadEngine();
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_TRUE(coinRegister->isTampered());
    expectNothingOpen();
}

// The board reports itself tampered when the feed's silent restart stops
// its transaction: no new transaction is opened on the raised flag.
TEST_F(FlagRaised, FeedWhoseRestartRaisesTheFlagOpensNoTransaction)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    for (int i = 0; i < 4; ++i) {
        coin(1, Carousel, 0);
    }
    ASSERT_TRUE(waitPendingInput());
    board.setBoardTampered(true);
    // The fifth coin reaches the layout's coin limit: the restart follows.
    coin(1, Carousel, 0);

    ASSERT_TRUE(events->waitCount("FeedAutoStopped", 1));
    expectIdle();
    EXPECT_EQ(events->list().back(), "FeedAutoStopped(152,{0:5},{},{})");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I I I I"}));
    EXPECT_TRUE(recording->raisedAt(4652));
    board.setBoardTampered(false);
    expectNothingOpen();
}

// The board refuses once the cancel a feed's stop asks for: the flag that
// refusal raises asks for the cancel again, and the feed stops as asked
// instead of waiting for a coin.
TEST_F(FlagRaised, FeedStopWhoseCancelIsRefusedOnceStillStops)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());
    board.forceCode(Tx, TxCancel, 0x80, 1, 0, BoardEmu::BoardCommandSet::ActionCancelForm);
    ASSERT_EQ(e().transactionFeedStop(), Common::Success);

    ASSERT_TRUE(events->waitCount("FeedFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"registerTamperChanged", "FeedFinished(0,{},{})"}));
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I-"}));
    EXPECT_TRUE(recording->raisedAt(2525));
    expectNothingOpen();
}

// The board refuses every cancel of the pending input a feed's stop asks for,
// and the flag's as well: the feed waits one answer wait more for the input,
// then ends with its stop's completion carrying the refusal; the stop of its
// transaction ends the input on the board.
TEST_F(FlagRaised, FeedStopWhoseCancelIsAlwaysRefusedEndsWithTheRefusal)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());
    board.forceCode(Tx, TxCancel, 0x80, -1, 0, BoardEmu::BoardCommandSet::ActionCancelForm);
    ASSERT_EQ(e().transactionFeedStop(), Common::Success);

    ASSERT_TRUE(events->waitCount("FeedFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"coinInserted(100,2,0)", "registerTamperChanged",
                                                        "FeedFinished(200,{0:1},{})"}));
    EXPECT_TRUE(logs.waitFor("the board refused to cancel it - General; no longer waited for"));
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I-"}));
    EXPECT_EQ(recording->raises().front(), tamperCause(TamperCause::FeedStopCancelRefused).location);
    expectNothingOpen();
}

// A peripheral's tamper has the supervisor cancel the sale's pending input,
// which the board refuses every time: the sale does not wait for a coin
// without end, it recovers as on any raised flag once the board had one
// answer wait more, and the stop ends the input on the board.
TEST_F(FlagRaised, SaleWhoseInputTheBoardWillNotCancelRecovers)
{
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());
    board.forceCode(Tx, TxCancel, 0x80, -1, 0, BoardEmu::BoardCommandSet::ActionCancelForm);
    board.indicateTamper(Carousel, 0);

    ASSERT_TRUE(events->waitCount("RecoverFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(),
              std::vector<std::string>({"coinInserted(100,2,0)", "registerTamperChanged", "RecoverStarted(152)",
                                        "RecoverFinished(152,{},{0:1},{},{})"}));
    EXPECT_EQ(events->count("AutoPause"), 0u);
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I-"}));
    expectNothingOpen();
}

// A sale waiting for a coin when the flag rises recovers at once: its coin
// stays in the carousel, the transaction is closed.
TEST_F(FlagRaised, SaleWaitingForACoinRecovers)
{
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());
    coinRegister->setTampered(2457, Common::TamperedReason::TransactionStatus);

    ASSERT_TRUE(events->waitCount("RecoverFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(),
              std::vector<std::string>({"coinInserted(100,2,0)", "registerTamperChanged", "RecoverStarted(152)",
                                        "RecoverFinished(152,{},{0:1},{},{})"}));
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I-"}));
    expectNothingOpen();
}

// A peripheral's tamper raises the flag too, but the sale is paused for its
// client, as before: the supervisor's pause comes first.
TEST_F(FlagRaised, PeripheralTamperStillPausesTheSale)
{
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());
    board.indicateTamper(Carousel, 0);

    ASSERT_TRUE(events->waitCount("AutoPause", 1));
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_EQ(events->list(),
              std::vector<std::string>({"coinInserted(100,2,0)", "registerTamperChanged", "AutoPause({0:1},{})"}));
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_EQ(events->count("RecoverStarted"), 0u);
}

} // namespace
