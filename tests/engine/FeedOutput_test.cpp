// The feed and the pay-out on the emulated board: coins fed into the
// carousels with the escrow's coins handed back, silent restarts at the
// board's limits, the operator's stop and the supervisor's autostop; coins
// paid out of carousels and hoppers, and a pay-out that fails half way.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <stdexcept>

#include "support/EngineTestAccess.h"
#include "support/BoardBytes.h"
#include "support/FlowFixture.h"

using namespace EngineTest;
using Ec = Common::ErrorCode;

namespace {

// ---- Pay-out -------------------------------------------------------------------------------

TEST_P(FlowRow, S6a_OutputPaysCarouselAndHopperCoinsToTheUser)
{
    // Each FlowRow test runs twice, once per instantiated parameter. Two carousel-0 coins and
    // three hopper-0 coins go out: carousel 0 goes from 8 to 6 and hopper 0 from 6 to 3, and the
    // board's one transaction holds one drop per coin, then E2.
    ASSERT_EQ(e().transactionOutput(at(0, 2), at(0, 3)), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"OutputSuccess({0:2},{0:3})"}));
    EXPECT_EQ(registerText(), "carousels {0:6,1:4} hoppers {0:3} V {} P {} coinbox {} lost {}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 C0 H0 H0 H0 E2"}));
    expectHeadOk();
}

TEST_P(FlowRow, S6b_OutputWhoseCarouselRunsDryGoesToTheCoinbox)
{
    // The board holds 2 coins in carousel 0 while the register books 8; of the three asked, the
    // third drop fails (C0!) and the hopper is never reached.
    board.setCarouselStock(0, 2);
    ASSERT_EQ(e().transactionOutput(at(0, 3), at(0, 2)), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"registerTamperChanged",
                                                        "OutputFailure(352,{},{0:2},{0:2},{},{0:1},{},{})"}));
    // Carousel 0 falls by all three to 5: the two dropped coins are booked in the coin box as
    // {100:2} and the failed one as lost; hopper 0 keeps 6.
    EXPECT_EQ(registerText(), "carousels {0:5,1:4} hoppers {0:6} V {} P {} coinbox {100:2} lost {100:1}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 C0 C0! E1"}));
    EXPECT_EQ(recording->raises(), std::vector<uint64_t>({3429}));
    expectHeadOk({3429});
}

// ---- Feed ------------------------------------------------------------------------------------

TEST_P(FlowRow, S7a_FeedFillsTheCarouselAndHandsEscrowCoinsBack)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    coin(1, Carousel, 0);
    coin(1, Carousel, 0);
    // The escrow coin is reported inserted, then rejected, and the E2 after the third input hands
    // it back.
    coin(3, Escrow, 0);
    ASSERT_TRUE(events->waitCount("coinRejected", 1));
    // Waits until the next input is pending on the board, so the stop below meets a waiting input.
    ASSERT_TRUE(waitPendingInput());
    ASSERT_EQ(e().transactionFeedStop(), Common::Success);
    ASSERT_TRUE(events->waitCount("FeedFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(),
              std::vector<std::string>({"coinInserted(100,2,0)", "coinInserted(100,2,0)", "coinInserted(50,3,0)",
                                        "coinRejected(50,3,0)", "FeedFinished(0,{0:2},{50:1})"}));
    // Carousel 0 rises by the two fed coins, 8 to 10; the escrow coin is booked nowhere.
    EXPECT_EQ(registerText(), "carousels {0:10,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    // Three inputs brought coins; the last token, I-, is the input still pending when the stop
    // came.
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I I E2 I-"}));
    EXPECT_TRUE(logs.waitFor("## Flow FeedAsync: stopped"));
    expectHeadOk();
}

TEST_P(FlowRow, S7b_PeripheralFaultStopsTheFeedByItself)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    coin(1, Carousel, 0);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());

    // A hopper fault during the feed makes the supervisor stop it; no feed stop is asked for.
    board.setPeripheralFault(Hopper, 0, 0x82);
    // Runs up to 40 passes by hand until the autostop appears, so the fault is seen without
    // waiting for the timer.
    for (int i = 0; i < 40 && events->count("FeedAutoStopped") == 0; ++i) {
        e().maintenanceCacher();
    }
    ASSERT_TRUE(events->waitCount("FeedAutoStopped", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"coinInserted(100,2,0)", "coinInserted(100,2,0)",
                                                        "FeedAutoStopped(351,{0:2},{},{})"}));
    EXPECT_TRUE(logs.waitFor("## Flow FeedAsync: autostop - ActionCanceled", 20000));
    EXPECT_EQ(registerText(), "carousels {0:10,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I I-"}));
    expectHeadOk();
    board.clearPeripheralFault(Hopper, 0);
}

TEST_P(FlowRow, S7c_FeedRestartsItsTransactionAtTheCoinLimit)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    // Six coins against the coin limit of 5: the first transaction ends at five inputs, and a
    // second one takes the sixth coin and the pending input.
    for (int i = 0; i < 6; ++i) {
        coin(1, Carousel, 0);
    }
    ASSERT_TRUE(waitPendingInput());
    ASSERT_EQ(e().transactionFeedStop(), Common::Success);
    ASSERT_TRUE(events->waitCount("FeedFinished", 1));
    expectIdle();
    std::vector<std::string> expected(6, "coinInserted(100,2,0)");
    expected.push_back("FeedFinished(0,{0:6},{})");
    EXPECT_EQ(events->list(), expected);
    // Carousel 0: 8 + 6 = 14, all six booked across the two transactions.
    EXPECT_EQ(registerText(), "carousels {0:14,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    // The counters start again with the new transaction: one restart only.
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I I I I", "I I-"}));
    EXPECT_EQ(logs.count("## Flow FeedAsync: silent restart"), 1u);
    expectHeadOk();
}

// Runs every FlowRow test with the parameter true and with false, named by indicationsName.
INSTANTIATE_TEST_SUITE_P(Indications, FlowRow, ::testing::Values(true, false), indicationsName);

class Feed : public FlowFixture {};

TEST_F(Feed, RestartsBeforeTheActionLimitWithEscrowCoinsOnly)
{
    // Each escrow coin takes two actions and counts no coin: after 39 the
    // transaction holds 78 actions and the 40th input would not fit.
    board.scriptActions(BoardEmu::Board::ActionInput, 0,
                        std::vector<BoardEmu::ActionResult>(39, BoardEmu::ActionResult::coin(3, Escrow, 0)));
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    // Each of the 39 scripted inputs brings an escrow coin that is handed back, so the wait counts
    // rejections, with up to 180 s for all of them.
    ASSERT_TRUE(events->waitCount("coinRejected", 39, 180000));
    ASSERT_TRUE(waitPendingInput());
    ASSERT_EQ(e().transactionFeedStop(), Common::Success);
    ASSERT_TRUE(events->waitCount("FeedFinished", 1));
    expectIdle();

    EXPECT_EQ(events->count("coinInserted(50,3,0)"), 39u);
    // No coin is fed and all 39 are handed back: {50:39}.
    EXPECT_EQ(events->list().back(), "FeedFinished(0,{},{50:39})");
    EXPECT_TRUE(logs.waitFor("## Flow FeedAsync: silent restart, reached limit (coin_limit=5, action_limit=80, "
                             "coin_count=0, action_count=78(+2))"));
    std::string first;
    // Builds the first transaction's text, 39 pairs "I E2" joined by spaces; the second
    // transaction holds only the input the stop ends.
    for (int i = 0; i < 39; ++i) {
        first += i == 0 ? "I E2" : " I E2";
    }
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({first, "I-"}));
    expectHeadOk();
}

// A feed that throws (a slot of its coin's announcement fails) ends there,
// and its admission with it: the transaction it left open is taken over by
// the status pass, a sale starts, and the engine's stop waits for no flow.
// Whatever is thrown, a standard exception or anything else.
TEST_F(Feed, ThatThrowsKeepsNothing)
{
    // Each thrower runs in turn: a std::exception is logged with its what(), anything else as an
    // unknown exception.
    const std::vector<std::pair<std::function<void()>, std::string>> throwers = {
        {[] { throw std::runtime_error("announcement failed"); }, "Worker failed: announcement failed"},
        {[] { throw 42; }, "Worker failed: unknown exception"},
    };
    for (const auto& [thrower, logged] : throwers) {
        SCOPED_TRACE(logged);
        // The init-capture copies the thrower, since a structured binding cannot be captured by
        // name before C++20; the slot fires while the feed announces the coin.
        const int slot = e().coinInserted.connect(
            [thrower = thrower](uint64_t, Engine::Type, Engine::Position) { thrower(); });
        ASSERT_EQ(e().transactionFeedStart(), Common::Success);
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(board.insertCoin(1, Carousel, 0));
        ASSERT_TRUE(logs.waitFor(logged));
        // Disconnected before the next round, or the first thrower would fire again during the
        // second feed.
        e().coinInserted.disconnect(slot);
        // The throw ended the feed's admission too: Operations no longer counts a Feed running.
        EXPECT_FALSE(EngineTestAccess::operations(e()).isRunning(Operations::Kind::Feed));

        // Calls the status function by hand until neither the register nor the board holds the
        // feed's transaction open, for up to 15 s.
        ASSERT_TRUE(waitUntil(
            [this] {
                EngineTestAccess::statusFunction(e(), true);
                return !coinRegister->hasActiveTransaction() && !boardHasOpenTransaction();
            },
            15000));
    }
    // Each round booked its one carousel-0 coin before the throw: 8 + 2 = 10.
    EXPECT_EQ(registerText(), "carousels {0:10,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    saleCompletes();
    // The stop afterwards finds no flow part way through its transaction, so the warning about one
    // opening or closing is never logged.
    e().stop();
    EXPECT_EQ(logs.count("A flow is still opening or closing its transaction"), 0u);
}

TEST_F(Feed, SecondStopIsRefusedAndNothingIsCancelledTwice)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());
    // Two stops race from two threads; exactly one is accepted and the other must answer
    // TransactionInProgress.
    auto first = std::async(std::launch::async, [this] { return e().transactionFeedStop(); });
    auto second = std::async(std::launch::async, [this] { return e().transactionFeedStop(); });
    const Ec a = first.get();
    const Ec b = second.get();
    // min and max make the check independent of which thread won; this needs Success to compare
    // below TransactionInProgress.
    EXPECT_EQ(std::min(a, b), Common::Success);
    EXPECT_EQ(std::max(a, b), Common::TransactionInProgress);
    ASSERT_TRUE(events->waitCount("FeedFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"FeedFinished(0,{},{})"}));
    // One transaction holding only the pending input the accepted stop ended: nothing was
    // cancelled twice.
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I-"}));
    expectHeadOk();
}

// ---- A stop refused after a complete pay-out ------------------------------------------------

TEST_F(Feed, CompleteOutputWhoseStopIsRefusedOnceLosesNothing)
{
    // The first stop command is refused; the cancel and the second stop
    // close the transaction. The coins reached the user.
    board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, 0x02, 0x80, 1);
    ASSERT_EQ(e().transactionOutput(at(0, 2), at(0, 1)), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(events->list(),
              std::vector<std::string>({"registerTamperChanged", "OutputFailure(200,{},{},{},{},{},{},{})"}));
    // The register still takes all three coins out, carousel 0 from 8 to 6 and hopper 0 from 6 to
    // 5, and books nothing lost.
    EXPECT_EQ(registerText(), "carousels {0:6,1:4} hoppers {0:5} V {} P {} coinbox {} lost {}");
    // Two values are raised while the head is checked for the first one alone.
    EXPECT_EQ(recording->raises(), std::vector<uint64_t>({3372, 3224}));
    expectHeadOk({3372});
}

// ---- Failures on the way ---------------------------------------------------------------------

TEST_F(Feed, OutputWhoseHopperRunsDryConsumesWhatDropped)
{
    // The board's hopper 0 holds one coin, so the second hopper drop fails (H0!).
    board.setHopperStock(0, 1);
    ASSERT_EQ(e().transactionOutput(at(0, 1), at(0, 2)), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"registerTamperChanged",
                                                        "OutputFailure(352,{},{},{0:1},{0:1},{},{0:1},{})"}));
    // Hopper 0 falls by both requested coins, 6 to 4: the one that dropped lies in the coin box
    // beside the carousel coin, {100:1,50:1}, and the other is booked lost.
    EXPECT_EQ(registerText(), "carousels {0:7,1:4} hoppers {0:4} V {} P {} coinbox {100:1,50:1} lost {50:1}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 H0 H0! E1"}));
    expectHeadOk({3429});
}

TEST_F(Feed, OutputWhoseEscrowFailsReportsTheEscrowLost)
{
    // One coin in the board's carousel 0 and two asked: the second drop fails (C0!) and the escrow
    // move after it fails as scripted (E1!).
    board.setCarouselStock(0, 1);
    board.scriptActions(BoardEmu::Board::ActionEscrow, 1, {BoardEmu::ActionResult::failed()});
    ASSERT_EQ(e().transactionOutput(at(0, 2), {}), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"registerTamperChanged",
                                                        "OutputFailure(352,{},{},{},{},{0:1},{},{100:1})"}));
    // Both coins are booked lost, {100:2}: carousel 0 falls from 8 to 6 and nothing reaches the
    // coin box.
    EXPECT_EQ(registerText(), "carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {100:2}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 C0! E1!"}));
    expectHeadOk({3429});
}

// A drop the board did not run moved no coin, whatever else its record says:
// the pay-out ends with 350 and the coin stays booked where the board keeps
// it. Only a drop that ran and reports its error bit carries the board's own
// code (353 interrupted, 354 inhibited), and its coin is booked lost.
struct DropReport {
    const char* name;
    // Result code the board reports for the scripted first carousel-0 drop.
    uint8_t code;
    // State byte reported with it; the row names tell which drops ran and which carry the error
    // bit.
    uint8_t state;
    // The last event the pay-out must emit.
    std::string completion;
    // The register text expected afterwards; a row whose text holds lost {} also needs register
    // and board to agree on carousel 0.
    std::string booked;
    // Values handed to expectHeadOk; empty in the first four rows.
    std::vector<uint64_t> tamperLines;
};

// Lets gtest print a parameter by its name.
void PrintTo(const DropReport& c, std::ostream* os)
{
    *os << c.name;
}

class DropReported : public FlowFixture, public ::testing::WithParamInterface<DropReport> {};

TEST_P(DropReported, TheBooksFollowWhatTheBoardRan)
{
    const DropReport& c = GetParam();
    // Only the first carousel-0 drop is scripted; the pay-out asks for two carousel coins and one
    // hopper coin.
    board.scriptActions(BoardEmu::Board::ActionCarousel, 0, {BoardEmu::ActionResult {c.code, c.state, {}}});
    ASSERT_EQ(e().transactionOutput(at(0, 2), at(0, 1)), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(events->list().back(), c.completion);
    EXPECT_EQ(registerText(), c.booked);
    EXPECT_EQ(boardTransactions().size(), 1u);
    // With nothing booked lost, the coin that did not move must still be on the books: carousel 0
    // equals the board's stock, an unknown stock being read as 0.
    if (c.booked.find("lost {}") != std::string::npos) {
        EXPECT_EQ(coinRegister->getCarouselCount(0), board.carouselStock(0).value_or(0));
    }
    expectHeadOk(c.tamperLines);
}

constexpr uint8_t Ok = 0x00;
constexpr uint8_t Interrupt = 0x40;
constexpr uint8_t Inhibit = 0x41;

// In the first five rows the drop did not run: carousel 0 stays at 8 and the pay-out ends with
// 350; only the two AfterRunning rows book one coin lost, 8 to 7, under the board's own code.
INSTANTIATE_TEST_SUITE_P(
    Drops, DropReported,
    ::testing::Values(
        DropReport {"FinishedWithoutExecuting", Ok, 0x05, "OutputFailure(350,{0:2},{0:1},{},{},{},{},{})",
                    "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}", {}},
        DropReport {"FinishedOnly", Ok, 0x04, "OutputFailure(350,{0:2},{0:1},{},{},{},{},{})",
                    "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}", {}},
        DropReport {"InterruptedWithoutErrorBit", Interrupt, 0x06, "OutputFailure(350,{0:2},{0:1},{},{},{},{},{})",
                    "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}", {}},
        DropReport {"InhibitedWithoutErrorBit", Inhibit, 0x06, "OutputFailure(350,{0:2},{0:1},{},{},{},{},{})",
                    "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}", {}},
        // The error bit makes the board end its transaction in error.
        DropReport {"InhibitedNeverRun", Inhibit, 0x84, "OutputFailure(350,{0:2},{0:1},{},{},{},{},{})",
                    "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}", {3429}},
        DropReport {"InterruptedAfterRunning", Interrupt, 0x86, "OutputFailure(353,{0:1},{0:1},{},{},{0:1},{},{})",
                    "carousels {0:7,1:4} hoppers {0:6} V {} P {} coinbox {} lost {100:1}", {3429}},
        DropReport {"InhibitedAfterRunning", Inhibit, 0x86, "OutputFailure(354,{0:1},{0:1},{},{},{0:1},{},{})",
                    "carousels {0:7,1:4} hoppers {0:6} V {} P {} coinbox {} lost {100:1}", {3429}}),
    [](const ::testing::TestParamInfo<DropReport>& info) { return std::string(info.param.name); });

TEST_F(Feed, EscrowCoinThatCannotBeHandedBackStopsTheFeed)
{
    // An escrow action is scripted to fail, so the escrow coin cannot go back.
    board.scriptActions(BoardEmu::Board::ActionEscrow, 2, {BoardEmu::ActionResult::failed()});
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    coin(3, Escrow, 0);
    ASSERT_TRUE(events->waitCount("FeedAutoStopped", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"coinInserted(50,3,0)", "registerTamperChanged",
                                                        "FeedAutoStopped(202,{},{},{50:1})"}));
    // The escrow coin is booked lost, {50:1}, carousel 0 stays at 8, and the feed ends on its own
    // with 202.
    EXPECT_EQ(registerText(), "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {50:1}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I E2!"}));
    EXPECT_EQ(recording->raises(), std::vector<uint64_t>({2726, 3429}));
    expectHeadOk({2726});
}

TEST_F(Feed, RestartWhoseStopIsRefusedEndsTheFeed)
{
    // The first stop command (the restart's) is refused: the transaction is
    // closed by the cancel and the second stop, but no new one is started.
    board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, 0x02, 0x80, 1);
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    // Five coins reach the layout's coin limit, so the restart's stop is the first stop command,
    // the one refused.
    for (int i = 0; i < 5; ++i) {
        coin(1, Carousel, 0);
    }
    ASSERT_TRUE(events->waitCount("FeedAutoStopped", 1));
    expectIdle();
    std::vector<std::string> expected(5, "coinInserted(100,2,0)");
    expected.push_back("registerTamperChanged");
    expected.push_back("FeedAutoStopped(200,{0:5},{},{})");
    EXPECT_EQ(events->list(), expected);
    // A single transaction with the five inputs: none was started after the refused stop.
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I I I I"}));
    EXPECT_EQ(recording->raises(), std::vector<uint64_t>({3372, 2775}));
    expectHeadOk({3372});
}

TEST_F(Feed, FailedInputStopsTheFeed)
{
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    // A carousel-1 coin; the next pending input is then finished by the board in error.
    coin(2, Carousel, 1);
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(board.finishInput(0x82, 0x86, {}));
    ASSERT_TRUE(events->waitCount("FeedAutoStopped", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"coinInserted(200,2,1)", "registerTamperChanged",
                                                        "FeedAutoStopped(202,{1:1},{},{})"}));
    // Carousel 1 rises from 4 to 5 for the coin before the failure; carousel 0 stays at 8.
    EXPECT_EQ(registerText(), "carousels {0:8,1:5} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I!"}));
    EXPECT_EQ(recording->raises(), std::vector<uint64_t>({2809, 3429}));
    expectHeadOk({2809});
}

// A feed's input whose cancel the board refuses is given up, and the feed
// ends with its transaction. register/set clears the flag, and the board,
// restarted without its records, numbers the next transaction as the
// feed's: a pay-out's drops there are not the feed's input, and neither
// takes the give-up for its own. Both coins reach the customer.
TEST_F(Feed, AGivenUpInputEndsWithItsTransaction)
{
    // Local name for the action code the forced refusal below applies to.
    const uint8_t ActionCancel = 0x03;
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());
    // The feed's transaction id, which the board is made to hand out again below.
    const uint64_t feed = coinRegister->getLastTransactionId();
    board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, ActionCancel, 0x80, -1, 0,
                    BoardEmu::BoardCommandSet::ActionCancelForm);
    // Its answer is not checked here; the refused cancel makes the feed end and leaves the
    // register tampered.
    e().transactionFeedStop();
    ASSERT_TRUE(events->waitCount("FeedFinished", 1, 30000));
    expectIdle();
    ASSERT_TRUE(coinRegister->isTampered());
    board.clearForced();

    // An empty register/set clears the tamper flag, as asserted next.
    ASSERT_EQ(e().configureRegister({}, {}, {}, {}, {}, {}), Common::Success);
    ASSERT_FALSE(coinRegister->isTampered());
    // The board forgets the feed's transaction and numbers its next one with the same id.
    board.withState([feed](BoardEmu::BoardState& s) {
        s.transactions.erase(feed);
        s.nextTransactionId = feed;
    });
    // Drops that take a while: a give-up taken for a drop's own ends it at
    // once.
    board.setActionTime(BoardEmu::Board::ActionCarousel, 300);
    events->clear();
    ASSERT_EQ(e().transactionOutput(at(0, 2), {}), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    // The pay-out's transaction took the feed's id, so a give-up matched by id alone would reach
    // it.
    EXPECT_EQ(coinRegister->getLastTransactionId(), feed);
    EXPECT_EQ(events->list(), std::vector<std::string>({"OutputSuccess({0:2},{})"}));
    EXPECT_EQ(board.coinCounts().user, 2u);
}

// A refusal is its input's and void once the register holds that input's
// transaction open no more. A feed's first input whose cancel the board
// refuses is given up and the feed ends with its transaction; register/set
// clears the flag, and the board, restarted without its records, numbers
// the next feed's transaction as the first's. The engine's stop asks that
// feed to stop between its look at a stop and its first input: the input
// never goes out, and the stop's completion is the stop's, not the earlier
// feed's refusal.
TEST_F(Feed, AnEarlierFeedsRefusedCancelIsNotTheNextFeedsStop)
{
    const uint8_t ActionCancel = 0x03;
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());
    const uint64_t feed = coinRegister->getLastTransactionId();
    board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, ActionCancel, 0x80, -1, 0,
                    BoardEmu::BoardCommandSet::ActionCancelForm);
    ASSERT_EQ(e().transactionFeedStop(), Common::Success);
    ASSERT_TRUE(events->waitCount("FeedFinished", 1, 30000));
    expectIdle();
    ASSERT_EQ(events->list().back(), "FeedFinished(200,{},{})");
    board.clearForced();
    ASSERT_EQ(e().configureRegister({}, {}, {}, {}, {}, {}), Common::Success);
    board.withState([feed](BoardEmu::BoardState& s) {
        s.transactions.erase(feed);
        s.nextTransactionId = feed;
    });

    events->clear();
    logs.clear();
    // Holding the pause mutex keeps the new feed from going on to its first input's command while
    // the stop is arranged.
    std::unique_lock<std::mutex> pause(EngineTestAccess::pauseMutex(e()));
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    // Past its look at a stop, on its way to the first input's command.
    ASSERT_TRUE(logs.waitFor(" - index=01 action=input: start"));
    // The board reused the id, so the new feed runs in the first feed's transaction.
    ASSERT_EQ(coinRegister->getLastTransactionId(), feed);
    std::thread stopper([this] { e().stop(); });
    // The result is kept instead of asserted at once: an ASSERT here would return with the mutex
    // held and the stopper thread joinable, and destroying a joinable std::thread calls
    // std::terminate.
    const bool stopBegun = waitUntil([this] { return EngineTestAccess::stopping(e()); });
    // The feed is asked to stop while the engine's stop is under way; Asked means this request was
    // taken.
    EXPECT_EQ(EngineTestAccess::askStop(e(), Operations::Kind::Feed), Operations::StopAsk::Asked);
    pause.unlock();
    stopper.join();
    ASSERT_TRUE(stopBegun);
    EXPECT_EQ(events->list(), std::vector<std::string>({"FeedFinished(0,{},{})"}));
    // The last board transaction holds no action: the first input never went out.
    EXPECT_TRUE(boardTransactions().back().empty()) << ::testing::PrintToString(boardTransactions());
}

// ---- What comes while the feed restarts its transaction ----------------------------------

// The silent restart looks for a stop and the flag before it exchanges the
// transaction with the board, and asks for the next coin right after: a
// stop that comes during the old transaction's stop, or a flag that rises
// during the new one's start, finds no pending input to cancel. The feed
// asks the board for no coin on either and ends; the new transaction holds
// no action.
enum class Arrives { Stop, Flag };

class FeedRestartMeets : public FlowFixture, public ::testing::WithParamInterface<Arrives> {};

TEST_P(FeedRestartMeets, NoCoinIsAskedForAndTheFeedEnds)
{
    const bool stop = GetParam() == Arrives::Stop;
    ASSERT_EQ(e().transactionFeedStart(), Common::Success);
    for (int i = 0; i < 4; ++i) {
        coin(1, Carousel, 0);
    }
    ASSERT_TRUE(waitPendingInput());
    // Holds -1 until the board's callback stores the stop's answer.
    std::atomic<int> stopAnswer {-1};
    if (stop) {
        // Runs when the board executes the old transaction's stop during the restart, so the feed
        // stop arrives just then.
        board.onExecuted(Tx, TxStop, [this, &stopAnswer] { stopAnswer = e().transactionFeedStop(); });
    } else {
        // Raises the tamper flag when the board executes the new transaction's start; 4652 is the
        // value expectHeadOk is given below.
        board.onExecuted(Tx, TxStart,
                         [this] { coinRegister->setTampered(4652, Common::TamperedReason::BoardReported); });
    }
    // The fifth coin reaches the layout's coin limit: the restart follows.
    coin(1, Carousel, 0);

    ASSERT_TRUE(events->waitCount(stop ? "FeedFinished" : "FeedAutoStopped", 1, 15000));
    expectIdle();
    EXPECT_EQ(events->list().back(), stop ? "FeedFinished(0,{0:5},{})" : "FeedAutoStopped(152,{0:5},{},{})");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"I I I I I", ""}));
    // Carousel 0 takes all five coins, 8 to 13, and the new transaction stays empty.
    EXPECT_EQ(registerText(), "carousels {0:13,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    if (stop) {
        EXPECT_EQ(stopAnswer.load(), Common::Success);
        expectHeadOk();
    } else {
        expectHeadOk({4652});
    }
}

INSTANTIATE_TEST_SUITE_P(Requests, FeedRestartMeets, ::testing::Values(Arrives::Stop, Arrives::Flag),
                         [](const ::testing::TestParamInfo<Arrives>& info) {
                             return std::string(info.param == Arrives::Stop ? "Stop" : "Flag");
                         });

// ---- Check lists -----------------------------------------------------------------------------

// The check layout adds an inhibited carousel 3 (channel 4), an inhibited
// hopper 1 and a hopper 2 that the register has not configured.
FlowLayoutOptions checkLayout()
{
    FlowLayoutOptions options;
    // Device elements the fixture adds to its layout; hopper 2 is left unconfigured in the
    // register.
    options.extraDevices = R"(        <carousel position="3">
            <channel>4</channel>
            <capacity>20</capacity>
            <inhibit>true</inhibit>
        </carousel>
        <hopper position="1">
            <capacity>20</capacity>
            <inhibit>true</inhibit>
            <options>
                <require_id>false</require_id>
            </options>
        </hopper>
        <hopper position="2">
            <capacity>20</capacity>
            <inhibit>false</inhibit>
            <options>
                <require_id>false</require_id>
            </options>
        </hopper>
)";
    return options;
}

class FlowChecks : public FlowFixture {
protected:
    // Builds the fixture with the check layout instead of the default one.
    FlowChecks()
        : FlowFixture(checkLayout())
    {
    }

    // Pushes a bare Input action onto the register's open transaction, so a feed stop finds an
    // input as its last action.
    void pushInput()
    {
        CoinBoard::Transaction::Action a;
        a.type = CoinBoard::Transaction::Action::Type::Input;
        coinRegister->actionPush(a);
    }

    // Writes the status straight into the engine's cache, so a check reads it without any board
    // pass.
    void setCachedStatus(Type type, uint8_t position, Ec statusEc, uint8_t status)
    {
        EngineTestAccess::cache(e()).write([&](Cache::Data& data) {
            auto& record = data.peripherals[type][position];
            record.statusEc = statusEc;
            record.status = status;
        });
    }
};

TEST_F(FlowChecks, EveryRequestAnswersItsFirstFailingCheckAndSendsNothing)
{
    using Op = std::function<Ec()>;
    const Op feedStart = [this] { return e().transactionFeedStart(); };
    const Op feedStop = [this] { return e().transactionFeedStop(); };
    const auto output = [this](PositionMap c, PositionMap h) {
        return Op([this, c, h] { return e().transactionOutput(c, h); });
    };
    const auto emptyCarousel = [this](uint8_t p, uint64_t n) {
        return Op([this, p, n] { return e().transactionEmptyCarousel(p, n); });
    };
    const auto emptyHopper = [this](uint8_t p, uint64_t n) {
        return Op([this, p, n] { return e().transactionEmptyHopper(p, n); });
    };
    const auto align = [this](uint8_t p) { return Op([this, p] { return e().alignCarousel(p); }); };

    // The link-down rows are found by the text "link down" in their name, so renaming one changes
    // its setup.
    const auto linkDown = [] {};   // handled by name below
    // Tampers the register; each row starts by clearing it again.
    const auto tampered = [this] { coinRegister->setTampered(1, Common::RegisterRestore); };
    const auto open = [this] { coinRegister->transactionStart(4242); };
    // Books a coin box of {100:495}, which the checks treat as full.
    const auto full = [this] { bookRegister(PositionMap({{0, 8}, {1, 4}}), 6, StorageMap({{100, 495}})); };
    // Carousel 0 and hopper 0 at 15 coins each, so emptying either would add 15 to the 490 in the
    // coin box.
    const auto nearlyFull = [this] { bookRegister(PositionMap({{0, 15}, {1, 4}}), 15, StorageMap({{100, 490}})); };
    const auto openWithInput = [this] {
        coinRegister->transactionStart(4242);
        pushInput();
    };
    // The feed whose stop is asked for, in the transaction opened above.
    Operations::Ticket feed;
    // Enters a running Feed on transaction 4242 and keeps its ticket; each row releases it before
    // its setup.
    const auto feedRuns = [this, &feed] { feed = EngineTestAccess::runFlow(e(), Operations::Kind::Feed, 4242); };

    // One request with the condition set up for it, the code it must answer and, when not empty, a
    // line it must log.
    struct Row {
        std::string name;
        std::function<void()> setUp;
        Op call;
        Ec expected;
        std::string line;
    };
    // Pairs of failing conditions show which check comes first: output(at(5, 6), at(0, 5)) asks 11
    // coins from a position outside the layout and is refused for the escrow's capacity;
    // output(at(0, 9), at(7, 1)) asks 9 of carousel 0's 8 coins and is refused for the reserve
    // before the missing hopper 7 is looked at.
    const std::vector<Row> rows = {
        {"feed start, link down", linkDown, feedStart, Common::TransmissionTimeout, ""},
        {"feed start, tampered", tampered, feedStart, Common::TransactionTampered, ""},
        {"feed start, transaction open", open, feedStart, Common::TransactionInProgress, ""},
        {"feed start, coin box full", full, feedStart, Common::CoinCapacityLimit, ""},

        {"feed stop, tampered", [&] { openWithInput(); tampered(); }, feedStop, Common::TransactionTampered, ""},
        {"feed stop, no feed", open, feedStop, Common::TransactionNotFound, " - Stop: No feed in progress"},
        {"feed stop, no transaction", feedRuns, feedStop, Common::TransactionNotFound,
         " - Stop: No transaction in progress"},
        {"feed stop, no actions", [&] { open(); feedRuns(); }, feedStop, Common::TransactionInProgress,
         " - Stop: No actions found"},
        {"feed stop, last action not an input",
         [&] {
             open();
             feedRuns();
             CoinBoard::Transaction::Action a;
             a.type = CoinBoard::Transaction::Action::Type::Escrow;
             a.args = {2};
             coinRegister->actionPush(a);
         },
         feedStop, Common::TransactionInProgress, " - Stop: Last action is not Input"},
        {"feed stop, already requested",
         [&] {
             openWithInput();
             feedRuns();
             EngineTestAccess::askStop(e(), Operations::Kind::Feed);
         },
         feedStop, Common::TransactionInProgress, " - Stop: Already requested"},

        {"output, link down", linkDown, output(at(0, 1), {}), Common::TransmissionTimeout, ""},
        {"output, tampered", tampered, output(at(0, 1), {}), Common::TransactionTampered, ""},
        {"output, transaction open", open, output(at(0, 1), {}), Common::TransactionInProgress, ""},
        {"output, more than the escrow holds, before any position", [] {}, output(at(5, 6), at(0, 5)),
         Common::CoinCapacityLimit, ""},
        {"output, coin box full", full, output(at(0, 1), {}), Common::CoinCapacityLimit, ""},
        {"output, carousel not in the layout", [] {}, output(at(5, 1), {}), Common::IllegalPosition, ""},
        {"output, carousel inhibited", [] {}, output(at(3, 1), {}), Common::InhibitedPosition, ""},
        {"output, carousel short of coins, before the hoppers", [] {}, output(at(0, 9), at(7, 1)),
         Common::CoinReserveExceeded, ""},
        {"output, hopper not in the layout", [] {}, output({}, at(7, 1)), Common::IllegalPosition, ""},
        {"output, hopper inhibited", [] {}, output({}, at(1, 1)), Common::InhibitedPosition, ""},
        {"output, hopper not configured", [] {}, output({}, at(2, 1)), Common::IllegalValue,
         "Hopper 2 is not configured"},
        {"output, hopper removed", [&] { setCachedStatus(Type::hopper, 0, Common::Success, 0x40); },
         output({}, at(0, 1)), Common::IllegalValue, "Hopper 0 is removed"},
        {"output, hopper status unknown", [&] { setCachedStatus(Type::hopper, 0, Common::TransmissionTimeout, 0); },
         output({}, at(0, 1)), Common::IllegalValue, "Hopper 0 has no status yet"},
        {"output, hopper short of coins", [] {}, output({}, at(0, 7)), Common::CoinReserveExceeded, ""},

        {"empty carousel, link down", linkDown, emptyCarousel(0, 0), Common::TransmissionTimeout, ""},
        {"empty carousel, transaction open", open, emptyCarousel(0, 0), Common::TransactionInProgress, ""},
        {"empty carousel, coin box full", full, emptyCarousel(0, 0), Common::CoinCapacityLimit, ""},
        {"empty carousel, coins would overfill the coin box", nearlyFull, emptyCarousel(0, 0),
         Common::CoinCapacityLimit, ""},
        {"empty carousel, position not in the layout", [] {}, emptyCarousel(5, 0), Common::IllegalPosition, ""},

        {"empty hopper, link down", linkDown, emptyHopper(0, 0), Common::TransmissionTimeout, ""},
        {"empty hopper, tampered", tampered, emptyHopper(0, 0), Common::TransactionTampered, ""},
        {"empty hopper, transaction open", open, emptyHopper(0, 0), Common::TransactionInProgress, ""},
        {"empty hopper, coin box full", full, emptyHopper(0, 0), Common::CoinCapacityLimit, ""},
        {"empty hopper, coins would overfill the coin box", nearlyFull, emptyHopper(0, 0), Common::CoinCapacityLimit,
         ""},
        {"empty hopper, not configured", [] {}, emptyHopper(2, 0), Common::IllegalValue, "Hopper 2 is not configured"},
        {"empty hopper, removed", [&] { setCachedStatus(Type::hopper, 0, Common::Success, 0x40); },
         emptyHopper(0, 0), Common::IllegalValue, "Hopper 0 is removed"},
        {"empty hopper, status unknown", [&] { setCachedStatus(Type::hopper, 0, Common::TransmissionTimeout, 0); },
         emptyHopper(0, 0), Common::IllegalValue, "Hopper 0 has no status yet"},

        {"align, transaction open", [&] { open(); setCachedStatus(Type::carousel, 1, Common::Success, 0x83); },
         align(1), Common::TransactionInProgress, ""},
        {"align, carousel not in the layout", [] {}, align(5), Common::IllegalPosition,
         "Align: requested carousel (5) out of range"},
        {"align, a carousel above has a drum error",
         [&] {
             // Carousels 0 and 1 both hold the status the escrow tests name DrumError; align(0) is
             // refused because of carousel 1.
             setCachedStatus(Type::carousel, 0, Common::Success, 0x83);
             setCachedStatus(Type::carousel, 1, Common::Success, 0x83);
         },
         align(0), Common::IllegalPosition, "Align: a lower carousel (1) has drum error"},
        {"align, a carousel above has no status",
         [&] {
             setCachedStatus(Type::carousel, 1, Common::Success, 0x83);
             // Carousel 3 has no status, only a timeout, and blocks align(1) as a drum error
             // would.
             setCachedStatus(Type::carousel, 3, Common::TransmissionTimeout, 0);
         },
         align(1), Common::IllegalPosition, "Align: a lower carousel (3) has drum error"},
        {"align, no drum error", [] {}, align(0), Common::IllegalPosition,
         "Align: requested carousel (0) does not have drum error"},
    };

    // Snapshot of the cached peripheral statuses, written back before every row so one row's
    // setCachedStatus cannot reach the next.
    const auto peripherals =
        EngineTestAccess::cache(e()).read([](const Cache::Data& data) { return data.peripherals; });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        coinRegister->clearTampered();
        bookRegister();
        // Ends the feed an earlier row entered, if any.
        feed.release();
        EngineTestAccess::cache(e()).write([&](Cache::Data& data) { data.peripherals = peripherals; });
        row.setUp();
        const bool down = row.name.find("link down") != std::string::npos;
        if (down) {
            // Answers are dropped and a heartbeat sent, so the driver finds the link down before
            // the request.
            emulator.dropAnswers(1000000);
            uint32_t value = 0;
            EngineTestAccess::parser(e()).deviceHeartbeat(value);
            ASSERT_TRUE(waitUntil([this] { return !EngineTestAccess::driver(e()).isActive(); }));
        }
        emulator.clearReceived();
        logs.clear();
        // Snapshots of the register's transaction and stock, to show the refused request changed
        // neither.
        const auto before = coinRegister->transactionToJson();
        const auto stock = coinRegister->toJson();

        EXPECT_EQ(row.call(), row.expected);
        if (!row.line.empty()) {
            EXPECT_TRUE(logs.waitFor(row.line)) << row.line;
        }
        // No transaction command may reach the board for any refused request.
        EXPECT_TRUE(txCommands().empty());
        EXPECT_EQ(coinRegister->transactionToJson(), before);
        EXPECT_EQ(coinRegister->toJson(), stock);

        if (down) {
            // Lets answers through again and waits up to 10 s for the driver to come back before
            // the next row.
            emulator.clearFaults();
            ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::driver(e()).isActive(); }, 10000));
        }
    }
    // No request started a flow.
    EXPECT_TRUE(waitFlowIdle());
    // The only events allowed come from the tamper flag rising and clearing across the rows.
    for (const auto& event : events->list()) {
        EXPECT_EQ(event, "registerTamperChanged");
    }
}

TEST_F(FlowChecks, OutputIgnoresEntriesWithoutCoins)
{
    PositionMap carousels;
    carousels[0] = 1;
    // Entries with zero coins are skipped: carousel 5 and hopper 2, refused in the table when
    // asked for one coin, pass here, and the board's transaction holds one drop and E2.
    carousels[5] = 0;
    PositionMap hoppers;
    hoppers[2] = 0;
    ASSERT_EQ(e().transactionOutput(carousels, hoppers), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"OutputSuccess({0:1},{})"}));
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 E2"}));
    expectHeadOk();
}

} // namespace
