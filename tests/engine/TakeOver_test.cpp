// The board's records are the truth for money. Whatever cuts an exchange
// short (both answers to a command lost, the engine's stop during an action,
// a board restart, a command the board never took), the register ends up
// booking what the board moved, HEAD follows the board's head, nothing is
// flagged, and the next sale goes through.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/BoardBytes.h"
#include "support/FlowFixture.h"
#include "support/SignalRecorder.h"

using namespace EngineTest;

namespace {

constexpr uint8_t EscrowChannel = 3;

// Two lost answers cost two answer waits: short ones here, long enough for
// the exchanges that are answered on a loaded machine.
constexpr std::chrono::milliseconds LossAnswerWait {2000};

class TakeOver : public FlowFixture {
protected:
    // The register agrees with the board and with itself, and a new sale
    // goes through.
    void expectInStep(const std::string& booked)
    {
        ASSERT_TRUE(waitFlowIdle());
        EXPECT_TRUE(waitUntil([this] { return !coinRegister->hasActiveTransaction() && !boardHasOpenTransaction(); },
                              30000));
        EXPECT_EQ(registerText(), booked);
        for (const uint8_t position : {0, 1}) {
            EXPECT_EQ(coinRegister->getCarouselCount(position), board.carouselStock(position).value_or(0))
                << "carousel " << static_cast<int>(position);
        }
        EXPECT_EQ(storedHead(), boardHead());
        EXPECT_EQ(tamperLog(), "");
        EngineTestAccess::driver(e()).setAnswerWait(FlowAnswerWait);
        const auto begun = std::chrono::steady_clock::now();
        saleCompletes();
        EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(30));
        expectHeadOk();
    }

    void ended(const std::string& completion)
    {
        const std::string name = completion.substr(0, completion.find('('));
        ASSERT_TRUE(events->waitCount(name, 1, 60000)) << ::testing::PrintToString(events->list());
        EXPECT_EQ(events->list().back(), completion);
    }
};

// ---- Both answers to one command lost ---------------------------------------------------------

enum class Lost { Input, AcceptEscrow, CancelEscrow, CarouselDrop, StatusRead, ManagementStatus };

struct LostCase {
    const char* name;
    Lost lost;
};

void PrintTo(const LostCase& c, std::ostream* os)
{
    *os << c.name;
}

class TwoLostAnswers : public TakeOver, public ::testing::WithParamInterface<LostCase> {};

TEST_P(TwoLostAnswers, TheBoardsRecordDecides)
{
    EngineTestAccess::driver(e()).setAnswerWait(LossAnswerWait);
    switch (GetParam().lost) {
    case Lost::Input:
        board.loseAnswer(Tx, TxInput, 1);
        pausedSale(1, Carousel);
        ASSERT_EQ(e().transactionInputAccept(), Common::Success);
        ended("AcceptFinished(0,{0:1},{},{})");
        expectInStep("carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
        break;
    case Lost::AcceptEscrow:
        pausedSale(EscrowChannel, Escrow);
        board.loseAnswer(Tx, TxEscrow, 1);
        ASSERT_EQ(e().transactionInputAccept(), Common::Success);
        ended("AcceptFinished(0,{},{50:1},{})");
        expectInStep("carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {50:1} lost {}");
        break;
    case Lost::CancelEscrow:
        pausedSale(EscrowChannel, Escrow);
        board.loseAnswer(Tx, TxEscrow, 1);
        ASSERT_EQ(e().transactionInputCancel(), Common::Success);
        ended("CancelFinished(0,{50:1},{},{},{})");
        expectInStep("carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
        break;
    case Lost::CarouselDrop:
        board.loseAnswer(Tx, TxCarousel, 1);
        ASSERT_EQ(e().transactionOutput(at(0, 2), PositionMap()), Common::Success);
        ended("OutputSuccess({0:2},{})");
        expectInStep("carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
        break;
    case Lost::StatusRead:
        // Without indications the stop learns the end from its status reads.
        board.setIndications(false);
        pausedSale(1, Carousel);
        board.loseAnswer(Tx, TxStatus, 1, 0, BoardEmu::BoardCommandSet::TransactionStatusForm);
        ASSERT_EQ(e().transactionInputAccept(), Common::Success);
        ended("AcceptFinished(0,{0:1},{},{})");
        board.setIndications(true);
        expectInStep("carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
        break;
    case Lost::ManagementStatus:
        pausedSale(1, Carousel);
        board.loseAnswer(Mgmt, MgmtTransactionStatus, 1);
        ASSERT_EQ(e().transactionInputAccept(), Common::Success);
        ended("AcceptFinished(0,{0:1},{},{})");
        expectInStep("carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(Commands, TwoLostAnswers,
                         ::testing::Values(LostCase {"Input", Lost::Input},
                                           LostCase {"EscrowOfAnAccept", Lost::AcceptEscrow},
                                           LostCase {"EscrowOfACancel", Lost::CancelEscrow},
                                           LostCase {"CarouselDrop", Lost::CarouselDrop},
                                           LostCase {"StatusRead", Lost::StatusRead},
                                           LostCase {"ManagementStatus", Lost::ManagementStatus}),
                         [](const ::testing::TestParamInfo<LostCase>& info) { return std::string(info.param.name); });

// ---- The engine's stop while an accept or a cancel runs ----------------------------------------

class StopDuringTheEscrow : public TakeOver, public ::testing::WithParamInterface<bool> {};

// The escrow's answer takes a while: the stop waits for the accept or the
// cancel, which closes the sale as it would have anyway.
TEST_P(StopDuringTheEscrow, TheStopWaitsForTheSaleToEnd)
{
    const bool accept = GetParam();
    pausedSale(EscrowChannel, Escrow);
    board.delayAnswer(Tx, TxEscrow, 1500);
    if (accept) {
        ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    } else {
        ASSERT_EQ(e().transactionInputCancel(), Common::Success);
    }
    ASSERT_TRUE(waitUntil([this] { return emulator.executions(Tx, TxEscrow) == 1; }));
    e().stop();

    EXPECT_EQ(events->list().back(), accept ? "AcceptFinished(0,{},{50:1},{})" : "CancelFinished(0,{50:1},{},{},{})");
    expectNothingOpen();
    EXPECT_EQ(tamperLog(), "");
    EXPECT_EQ(storedHead(), boardHead());
    reloadEngine();
    ASSERT_FALSE(HasFatalFailure());
    expectInStep(accept ? "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {50:1} lost {}"
                        : "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
}

INSTANTIATE_TEST_SUITE_P(Sale, StopDuringTheEscrow, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "Accept" : "Cancel");
                         });

// ---- A board restart ----------------------------------------------------------------------------

// The board restarts while the feed waits for a coin: the link comes back,
// the pending input is still the board's, and the feed goes on; a stop right
// after the restart still stops it.
TEST_F(TakeOver, AFeedRidesOutABoardRestart)
{
    for (const bool stopAtOnce : {false, true}) {
        SCOPED_TRACE(stopAtOnce ? "stopped right after the restart" : "a coin after the restart");
        events->clear();
        ASSERT_EQ(e().transactionFeedStart(), Common::Success);
        coin(1, Carousel, 0);
        ASSERT_TRUE(waitPendingInput());
        emulator.restart();
        if (!stopAtOnce) {
            coin(1, Carousel, 0);
        }
        ASSERT_EQ(e().transactionFeedStop(), Common::Success);
        ended(stopAtOnce ? "FeedFinished(0,{0:1},{})" : "FeedFinished(0,{0:2},{})");
        ASSERT_TRUE(waitFlowIdle());
        expectNothingOpen();
        EXPECT_EQ(tamperLog(), "");
        EXPECT_EQ(storedHead(), boardHead());
    }
    expectInStep("carousels {0:11,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
}

// The board restarted just before a drop: it refuses the command (the link
// has no session with it any more) and never runs it. Nothing is lost: the
// command goes out again on the new session.
TEST_F(TakeOver, ADropTheBoardNeverTookLosesNothing)
{
    board.onExecuted(Tx, TxStart, [this] { emulator.restart(); }, true);
    ASSERT_EQ(e().transactionOutput(at(0, 2), PositionMap()), Common::Success);
    ended("OutputSuccess({0:2},{})");
    EXPECT_TRUE(logs.waitFor("the board did not take the command"));
    expectInStep("carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
}

// ---- Transactions nobody drives ---------------------------------------------------------------

// The board goes silent while an accept stops its sale: the stop cannot tell
// how the transaction ended and leaves it open. Once the board answers
// again, the status pass takes it over within ten seconds: closed, chained,
// and nothing flagged.
TEST_F(TakeOver, ATransactionLeftOpenIsTakenOverOnceTheBoardIsBack)
{
    EngineTestAccess::driver(e()).setAnswerWait(LossAnswerWait);
    pausedSale(1, Carousel);
    board.onExecuted(Tx, TxStop, [this] { emulator.silence(); });
    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ended("AcceptFinished(80,{0:1},{},{})");
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_TRUE(coinRegister->hasActiveTransaction());

    emulator.endSilence();
    const auto back = std::chrono::steady_clock::now();
    EXPECT_TRUE(waitUntil([this] {
        e().maintenanceCacher();
        return !coinRegister->hasActiveTransaction();
    }, 10000));
    EXPECT_LT(std::chrono::steady_clock::now() - back, std::chrono::seconds(10));
    EXPECT_TRUE(logs.waitFor("is driven by nobody; taking it over"));
    expectInStep("carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
}

// The host went down between the register's end of a transaction and HEAD:
// the next start finds the board's head one record ahead and catches up.
TEST_F(TakeOver, AHeadTheHostDidNotStoreIsCaughtUpAtTheNextStart)
{
    const std::string before = headFile();
    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_NE(headFile(), before);
    events.reset();
    destroyEngine();
    std::ofstream(dir + "/HEAD", std::ios::trunc) << before;

    makeEngine();
    startOnRegister();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(logs.waitFor("was chained on the board only; chaining it"));
    expectInStep("carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
}

// The host went down during a sale and the board came back without its
// records (replaced, or restarted empty): the next start finds the
// register's transaction unknown to the board. It is closed with what it
// booked, the tamper flag says the books are no longer vouched for, and a
// register load brings the sales back.
TEST_F(TakeOver, ATransactionTheBoardForgotIsClosedAtTheNextStart)
{
    events.reset();
    destroyEngine();
    makeEngine();
    const std::string booked = registerText();
    coinRegister->transactionStart(77);
    ASSERT_TRUE(coinRegister->hasActiveTransaction());

    startOnRegister();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(logs.waitFor("Transaction 77 is unknown to the board"));
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_TRUE(firstTamperIs(TamperCause::TransactionStatusUnread)) << tamperLog();
    EXPECT_EQ(registerText(), booked);

    const PositionMap carousels({{0, coinRegister->getCarouselCount(0)}, {1, coinRegister->getCarouselCount(1)}});
    const PositionMap hoppers({{0, coinRegister->getHopperCount(0)}});
    ASSERT_EQ(e().configureRegister(carousels, hoppers, PositionMap(), StorageMap(), StorageMap(), StorageMap()),
              Common::Success);
    EXPECT_FALSE(coinRegister->isTampered());
    saleCompletes();
}

// ---- A finish that never ran ------------------------------------------------------------------

// A drop the board reports finished without an error, but without the
// executed bit, never ran: its coin is still in the carousel.
TEST_F(TakeOver, AFinishThatNeverRanMovesNothing)
{
    const BoardEmu::ActionResult plain {BoardEmu::Board::ActionOk, BoardEmu::Board::ActionFinished, {}};
    board.scriptActions(BoardEmu::Board::ActionCarousel, 0, {plain});
    ASSERT_EQ(e().transactionOutput(at(0, 1), PositionMap()), Common::Success);
    ended("OutputFailure(350,{0:1},{},{},{},{},{},{})");
    expectInStep("carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
}

// ---- The search for what the files lack ---------------------------------------------------

// Six carousels: drops spread over all of them are more than the search
// over the layout can try.
FlowLayoutOptions sixCarousels()
{
    FlowLayoutOptions options;
    options.carousels = {0, 1, 2, 3, 4, 5};
    return options;
}

class WideTakeOver : public FlowFixture {
protected:
    WideTakeOver()
        : FlowFixture(sixCarousels())
    {
    }
};

// A transaction of this side's that the board ran sixty drops in, ten from
// each of six carousels, whose drops never reached the files, and whose
// opening record names no plan (written before plans were): the search
// over the layout for what the files lack runs out of its budget, which
// takes a while. It runs with the stop lock and the record lock let
// go, so that neither a request nor the stop waits for it, and a stop that
// comes meanwhile shares it instead of searching again. Unproven, the flag
// stands (3487) and nothing is booked.
TEST_F(WideTakeOver, TheSearchHoldsNoLockAndRunsOnce)
{
    const std::string before = registerText();
    events.reset();
    destroyEngine();
    board.clearStock();
    const std::optional<uint64_t> id = board.openTransaction();
    ASSERT_TRUE(id.has_value());
    for (int i = 0; i < 60; ++i) {
        ASSERT_TRUE(board.appendAction(BoardEmu::Board::ActionCarousel, static_cast<uint8_t>(i / 10)).has_value());
    }
    ASSERT_TRUE(board.waitForActions(10000));
    makeEngine();
    coinRegister->transactionStart(*id);
    // Loaded from its files, as after a power cut.
    destroyEngine();
    makeEngine();

    // Started as the service starts it: the board is initialised beside the
    // start, so the stop does not wait for the start's take-over to end.
    e().start(Engine::Initialization::Beside);
    const bool searching = logs.waitFor("searching the board's chain", 30000);
    const bool locksFree = EngineTestAccess::takeOverLocksFree(e());
    const bool stillSearching = logs.count("records tried") == 0;
    e().stop();
    ASSERT_TRUE(searching);
    EXPECT_TRUE(locksFree);
    EXPECT_TRUE(stillSearching) << "the search ended before the locks were looked at";
    // The start's take-over and the stop's both judged the one proof.
    EXPECT_EQ(logs.count("searching the board's chain"), 1u);
    EXPECT_EQ(logs.count("does not prove them on the local HEAD"), 2u);
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_TRUE(firstTamperIs(TamperCause::BoardRecordsUnproven)) << tamperLog();
    EXPECT_EQ(registerText(), before);
}

// ---- A plan is data from disk ------------------------------------------------------------

struct PlanCase {
    const char* name;
    // The "plan" member of the transaction's record; the start's log says
    // why it is ignored.
    std::string plan;
    const char* ignored;
};

void PrintTo(const PlanCase& c, std::ostream* os)
{
    *os << c.name;
}

const char* const NoRequestAsks = "is none one request asks";
const char* const TooLarge = "Ignoring the transaction's plan of";

const PlanCase PlanCases[] = {
    // More coins than the escrow takes, on every position.
    {"Lying", R"({"carousel":{"0":65536,"1":65536},"hopper":{"0":65536}})", NoRequestAsks},
    {"WrongTypes", R"({"carousel":{"1":"3"},"hopper":[0]})", NoRequestAsks},
    {"OutsideTheLayout", R"({"carousel":{"9":3}})", NoRequestAsks},
    {"TooLarge", R"({"carousel":{"1":3},"note":")" + std::string(8000, 'x') + R"("})", TooLarge},
};

class PlanFromDisk : public TakeOver, public ::testing::WithParamInterface<PlanCase> {};

// The register's files hold this side's transaction open, without the
// three drops from carousel 1 the board ran in it (the disk refused their
// records), and with a plan no flow wrote: the start ignores the plan with a
// log line, and the search over the layout proves and books the drops.
TEST_P(PlanFromDisk, IsIgnoredAndTheLayoutProvesWhatItCan)
{
    const PlanCase& c = GetParam();
    events.reset();
    destroyEngine();
    const std::optional<uint64_t> id = board.openTransaction();
    ASSERT_TRUE(id.has_value());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(board.appendAction(BoardEmu::Board::ActionCarousel, 1).has_value());
    }
    ASSERT_TRUE(board.waitForActions(10000));
    makeEngine();
    coinRegister->transactionStartWithPlan(*id, nlohmann::json::parse(c.plan));
    // Loaded from its files, as after a power cut.
    destroyEngine();
    makeEngine();
    startOnRegister();
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_TRUE(logs.waitFor(c.ignored, 10000));
    EXPECT_TRUE(logs.waitFor("the board's chain proves the 3 actions", 30000));
    // The three coins the drops left in the escrow go into the coin box by
    // the status pass's own escrow move.
    EXPECT_TRUE(escrowEmptiedByPasses());
    EXPECT_FALSE(boardHasOpenTransaction());
    EXPECT_EQ(board.coinCounts().coinbox, 3u);
    EXPECT_EQ(coinRegister->getCarouselCount(1), board.carouselStock(1).value_or(0));
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_FALSE(coinRegister->isTampered()) << tamperLog();
}

INSTANTIATE_TEST_SUITE_P(Plans, PlanFromDisk, ::testing::ValuesIn(PlanCases),
                         [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

}  // namespace
