// The escrow's coins a flow left behind: no flow that moves the escrow opens
// over them (it would hand them to its own customer, or take them into the
// coin box as its own), and only a board escrow move of their own takes
// them out of the escrow: back to the customer a cancel owes them to, into
// the coin box when nobody is owed them. The books equal the board's
// records, also across a restart.

#include <gtest/gtest.h>

#include "support/BoardBytes.h"
#include "support/EngineTestAccess.h"
#include "support/FlowFixture.h"

using namespace EngineTest;

namespace {

constexpr uint8_t Refused = 0x80;
constexpr uint8_t DrumError = 0x83;

class EscrowOwed : public FlowFixture
{
protected:
    // The board refuses every escrow move (the command, not the action).
    void refuseEscrowMoves() { board.forceCode(Tx, TxEscrow, Refused); }

    StorageMap coinbox()
    {
        StorageMap counts;
        counts.fromJson(coinRegister->toJson().at("coinbox"));
        return counts;
    }

    // The register's escrow and coin box hold what the board's do.
    void expectBooksAreTheBoards()
    {
        const auto counts = board.coinCounts();
        EXPECT_EQ(coinRegister->getPhysicalEscrow().total(), counts.escrow);
        EXPECT_EQ(coinbox().total(), counts.coinbox);
    }
};

// A cancel whose escrow move the board refuses names the coin it owes; while
// it lies in the escrow, a sale, a feed, a pay-out, either emptying and an
// alignment are refused with 150 and nothing reaches the board. Once the
// board takes escrow moves, the status pass hands the coin back to the
// customer, and the machine sells.
TEST_F(EscrowOwed, NoFlowOpensOverTheCoinsUntilTheyAreBack)
{
    pausedSale(3, Escrow);
    ASSERT_FALSE(HasFatalFailure());
    refuseEscrowMoves();
    ASSERT_EQ(e().transactionInputCancel(), Common::Success);
    ASSERT_TRUE(events->waitCount("CancelFinished", 1));
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_EQ(events->list().back(), "CancelFinished(200,{},{},{},{},owed {50:1})");
    EXPECT_EQ(text(coinRegister->getPhysicalEscrow()), "{50:1}");
    expectBooksAreTheBoards();

    // Status passes meanwhile try the return, which the board refuses: one
    // is given its time again only after a while.
    board.setDrumError(1);
    ASSERT_TRUE(waitCarouselStatus(1, DrumError));
    ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::workersIdle(e()); }, 15000));
    const auto starts = emulator.executions(Tx, TxStart);
    const auto commands = emulator.executions(Mgmt, MgmtPeripheralCommand);
    for (const auto& request : std::vector<std::function<Common::ErrorCode()>> {
             [this] { return e().transactionInputStart(); },
             [this] { return e().transactionFeedStart(); },
             [this] { return e().transactionOutput(at(0, 1), {}); },
             [this] { return e().transactionEmptyCarousel(0, 1); },
             [this] { return e().transactionEmptyHopper(0, 1); },
             [this] { return e().alignCarousel(1); },
         }) {
        EXPECT_EQ(request(), Common::TransactionInProgress);
    }
    EXPECT_EQ(emulator.executions(Tx, TxStart), starts);
    EXPECT_EQ(emulator.executions(Mgmt, MgmtPeripheralCommand), commands);

    board.clearForced();
    ASSERT_TRUE(events->settledByPasses(e()));
    EXPECT_EQ(events->list().back(), "EscrowSettled({50:1},user)");
    EXPECT_EQ(text(coinRegister->getPhysicalEscrow()), "{}");
    EXPECT_EQ(board.coinCounts().user, 1u);
    expectBooksAreTheBoards();
    board.setDrumError(1, BoardEmu::DrumError::None);
    saleCompletes();
}

// An accept whose escrow move the board refuses leaves the sale's escrow
// coins to nobody's return: the board's set-up after a restart books
// nothing it did not move, and once the board takes escrow moves the status
// pass moves them into the coin box, as the board's move.
TEST_F(EscrowOwed, CoinsNobodyIsOwedGoIntoTheCoinBoxByTheBoardsMoveAlsoAfterARestart)
{
    pausedSale(3, Escrow);
    ASSERT_FALSE(HasFatalFailure());
    refuseEscrowMoves();
    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_EQ(text(coinRegister->getPhysicalEscrow()), "{50:1}");
    expectBooksAreTheBoards();

    reloadEngine();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(text(coinRegister->getPhysicalEscrow()), "{50:1}");
    expectBooksAreTheBoards();

    board.clearForced();
    ASSERT_TRUE(events->settledByPasses(e()));
    EXPECT_EQ(events->list().back(), "EscrowSettled({50:1},coinbox)");
    EXPECT_EQ(text(coinRegister->getPhysicalEscrow()), "{}");
    EXPECT_EQ(text(coinbox()), "{50:1}");
    EXPECT_EQ(board.coinCounts().user, 0u);
    expectBooksAreTheBoards();
}

} // namespace
