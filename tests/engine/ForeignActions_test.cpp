// Another sender on the board's link appends an action to the transaction
// this process holds open, and the board runs it. Every action this side
// sends is in the register's memory before its command goes out, so a
// running process knows the action is not its own: whoever looks at the
// board's records first (the flow's own numbering of its next action, its
// stop, the status pass, the engine's stop) raises the tamper flag, nothing
// of the action is booked, the flow's own coins are booked as they moved, and
// register/set ends whatever the take-over left open.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "support/BoardBytes.h"
#include "support/EngineTestAccess.h"
#include "support/FlowFixture.h"
#include "support/SignalRecorder.h"

using namespace EngineTest;

namespace {

// What the other sender appends.
struct Foreign {
    const char* name;
    uint8_t type;
    uint8_t argument;
};

void PrintTo(const Foreign& foreign, std::ostream* os)
{
    *os << foreign.name;
}

const Foreign Foreigns[] = {
    {"CarouselDrop", BoardEmu::Board::ActionCarousel, 1},
    {"HopperDrop", BoardEmu::Board::ActionHopper, 0},
    {"EscrowToCoinbox", BoardEmu::Board::ActionEscrow, 1},
};

class AnotherSender : public FlowFixture {
protected:
    // Appends the action to the board's open transaction; remembers where.
    void append(const Foreign& foreign)
    {
        const uint64_t id = board.withState([](BoardEmu::BoardState& s) {
            const BoardEmu::BoardTransaction* t = s.current();
            return t == nullptr ? uint64_t(0) : t->id;
        });
        const std::optional<uint8_t> index = board.appendAction(foreign.type, foreign.argument);
        appendedTo = id;
        appendedAt = index.value_or(0);
    }

    // The board ran the appended action to its end, without an error.
    bool boardRanIt()
    {
        return board.withState([this](BoardEmu::BoardState& s) {
            const BoardEmu::BoardTransaction* t = s.transaction(appendedTo);
            if (t == nullptr || appendedAt == 0 || appendedAt > t->actions.size()) {
                return false;
            }
            const BoardEmu::BoardAction& a = t->actions[appendedAt - 1];
            return !a.pending() && !a.failed();
        });
    }

    // register/set {} ends what the take-over left open and clears the
    // flag; the machine sells again, in step with the board.
    void registerSetEndsIt()
    {
        events->clear();
        ASSERT_EQ(e().configureRegister({}, {}, {}, {}, {}, {}), Common::Success);
        EXPECT_FALSE(coinRegister->isTampered());
        expectNothingOpen();
        saleCompletes();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(storedHead(), boardHead());
        EXPECT_FALSE(coinRegister->isTampered());
    }

    std::atomic<uint64_t> appendedTo {0};
    std::atomic<uint8_t> appendedAt {0};
};

// ---- During a flow -------------------------------------------------------------------

enum class Flow { Sale, PausedSale, Accept, PayOut, PayOutBetweenDrops, Feed };

struct FlowCase {
    const char* name;
    Flow flow;
    // The first look at the board's records that meets the action: the
    // flow's next command, numbered after it (2418), or the flow's stop
    // (3481).
    TamperCause first;
    const char* completion;
    // The register after the flow: its own coins only (from 8 coins in
    // carousel 0, 4 in carousel 1, 6 in hopper 0).
    const char* books;
};

void PrintTo(const FlowCase& c, std::ostream* os)
{
    *os << c.name;
}

const FlowCase Flows[] = {
    // A coin, the other sender's action while the next input waits, a coin
    // on that input: the sale's next input is numbered after the action.
    // It recovers; both coins stay in carousel 0.
    {"Sale", Flow::Sale, TamperCause::ActionIndexMismatch, "RecoverFinished(152,{},{0:2},{},{})",
     "carousels {0:10,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
    // Paused with a coin in carousel 0, the other sender's action, the
    // accept: its escrow move is numbered after the action.
    {"PausedSale", Flow::PausedSale, TamperCause::ActionIndexMismatch, "AcceptFinished(152,{0:1},{},{})",
     "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
    // The same accept, the other sender's action while its escrow move
    // runs: the accept's stop finds it.
    {"Accept", Flow::Accept, TamperCause::RecordMismatch, "AcceptFinished(152,{0:1},{},{})",
     "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
    // One coin each of carousels 0 and 1, the other sender's action while
    // the escrow move to the customer runs: the pay-out's stop finds it.
    {"PayOut", Flow::PayOut, TamperCause::RecordMismatch, "OutputFailure(152,{},{},{},{},{},{},{})",
     "carousels {0:7,1:3} hoppers {0:6} V {} P {} coinbox {} lost {}"},
    // The same pay-out, the other sender's action while its first drop
    // runs: its second drop is numbered after the action, and still booked
    // as it moved; the stop finds the action.
    {"PayOutBetweenDrops", Flow::PayOutBetweenDrops, TamperCause::ActionIndexMismatch,
     "OutputFailure(152,{},{},{},{},{},{},{})", "carousels {0:7,1:3} hoppers {0:6} V {} P {} coinbox {} lost {}"},
    // A coin into carousel 0, the other sender's action while the next
    // input waits, the feed's stop: the stop finds it.
    {"Feed", Flow::Feed, TamperCause::RecordMismatch, "FeedFinished(152,{0:1},{})",
     "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
};

class DuringAFlow : public AnotherSender, public ::testing::WithParamInterface<std::tuple<FlowCase, Foreign>> {};

TEST_P(DuringAFlow, IsFlaggedAndNothingOfItIsBooked)
{
    const FlowCase& c = std::get<0>(GetParam());
    const Foreign& foreign = std::get<1>(GetParam());
    std::string completion;
    switch (c.flow) {
    case Flow::Sale:
        ASSERT_EQ(e().transactionInputStart(), Common::Success);
        coin(1, Carousel, 0);
        ASSERT_TRUE(waitPendingInput());
        append(foreign);
        ASSERT_TRUE(board.insertCoin(1, Carousel, 0));
        completion = "RecoverFinished";
        break;
    case Flow::PausedSale:
        pausedSale(1, Carousel);
        ASSERT_FALSE(HasFatalFailure());
        append(foreign);
        ASSERT_EQ(e().transactionInputAccept(), Common::Success);
        completion = "AcceptFinished";
        break;
    case Flow::Accept:
        pausedSale(1, Carousel);
        ASSERT_FALSE(HasFatalFailure());
        board.setActionTime(BoardEmu::Board::ActionEscrow, 200);
        board.onExecuted(Tx, TxEscrow, [this, foreign] { append(foreign); }, true);
        ASSERT_EQ(e().transactionInputAccept(), Common::Success);
        completion = "AcceptFinished";
        break;
    case Flow::PayOut:
    case Flow::PayOutBetweenDrops: {
        if (c.flow == Flow::PayOut) {
            board.setActionTime(BoardEmu::Board::ActionEscrow, 200);
            board.onExecuted(Tx, TxEscrow, [this, foreign] { append(foreign); }, true);
        } else {
            board.setActionTime(BoardEmu::Board::ActionCarousel, 200);
            board.onExecuted(Tx, TxCarousel, [this, foreign] { append(foreign); }, true);
        }
        PositionMap coins;
        coins[0] = 1;
        coins[1] = 1;
        ASSERT_EQ(e().transactionOutput(coins, {}), Common::Success);
        completion = "Output";
        break;
    }
    case Flow::Feed:
        ASSERT_EQ(e().transactionFeedStart(), Common::Success);
        coin(1, Carousel, 0);
        ASSERT_TRUE(waitPendingInput());
        append(foreign);
        ASSERT_EQ(e().transactionFeedStop(), Common::Success);
        completion = "Feed";
        break;
    }
    ASSERT_TRUE(events->waitCount(completion, 1));
    ASSERT_TRUE(waitFlowIdle());
    ASSERT_TRUE(boardRanIt());

    EXPECT_EQ(events->list().back(), c.completion);
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_TRUE(firstTamperIs(c.first)) << tamperLog();
    EXPECT_EQ(registerText(), c.books);
    registerSetEndsIt();
}

INSTANTIATE_TEST_SUITE_P(Flows, DuringAFlow,
                         ::testing::Combine(::testing::ValuesIn(Flows), ::testing::ValuesIn(Foreigns)),
                         [](const ::testing::TestParamInfo<std::tuple<FlowCase, Foreign>>& info) {
                             return std::string(std::get<0>(info.param).name) + "_"
                                    + std::get<1>(info.param).name;
                         });

// ---- In a transaction nobody drives ----------------------------------------------------

// The register holds a transaction open that no flow drives (the engine
// opened it itself); the other sender's action is found by the status pass's
// take-over, or by the engine's stop. Either raises the flag and books
// nothing; the status pass leaves the transaction to register/set.
enum class Look { StatusPass, EngineStop };

class HeldOpen : public AnotherSender, public ::testing::WithParamInterface<std::tuple<Look, Foreign>> {};

TEST_P(HeldOpen, IsFlaggedAndNothingOfItIsBooked)
{
    const Look look = std::get<0>(GetParam());
    const Foreign& foreign = std::get<1>(GetParam());
    const std::string before = registerText();
    ASSERT_EQ(EngineTestAccess::transactionPackagedStart(e()), Common::Success);
    append(foreign);
    ASSERT_TRUE(boardRanIt());

    if (look == Look::StatusPass) {
        EngineTestAccess::statusFunction(e(), false);
        // Judged once: a later pass leaves it alone.
        EngineTestAccess::statusFunction(e(), false);
        EXPECT_EQ(recording->raises(), std::vector<uint64_t>({tamperCause(TamperCause::RecordMismatch).location}));
    } else {
        e().stop();
    }
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_TRUE(firstTamperIs(TamperCause::RecordMismatch)) << tamperLog();
    EXPECT_EQ(registerText(), before);
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    if (look == Look::StatusPass) {
        registerSetEndsIt();
    }
}

INSTANTIATE_TEST_SUITE_P(Looks, HeldOpen,
                         ::testing::Combine(::testing::Values(Look::StatusPass, Look::EngineStop),
                                            ::testing::ValuesIn(Foreigns)),
                         [](const ::testing::TestParamInfo<std::tuple<Look, Foreign>>& info) {
                             return std::string(std::get<0>(info.param) == Look::StatusPass ? "StatusPass"
                                                                                            : "EngineStop")
                                    + "_" + std::get<1>(info.param).name;
                         });

// ---- A transaction of another sender's own ------------------------------------------------

// Another sender opens a transaction of its own on the board and drops a
// coin from carousel 1 in it, while this side is idle, down, or between two
// of its flows. No file of this side names it (the register's last
// transaction is another, and no intent says a start of this side was about
// to go out after it): whoever looks at the board's records next raises the
// flag and books nothing of it, however the look comes. Left open, its
// take-over finds the drop another sender's (3481), unless the engine's own
// stop before the look finds the board's transaction open first (4476);
// stopped, the board's head no longer follows HEAD (1953).
enum class When { Idle, Down, BetweenFlows };
enum class NextLook { BoardRestart, SettingsRestart, ProcessStart };

struct OthersCase {
    const char* name;
    When when;
    NextLook look;
    bool stopped;
    // The first raise is one of these.
    std::vector<TamperCause> first;
};

void PrintTo(const OthersCase& c, std::ostream* os)
{
    *os << c.name;
}

const std::vector<TamperCause> Foreign = {TamperCause::RecordMismatch};
const std::vector<TamperCause> StoppedOrForeign = {TamperCause::BoardTransactionOpenAtSafeStop,
                                                   TamperCause::RecordMismatch};
const std::vector<TamperCause> Mismatch = {TamperCause::HeadMismatchAtInitialization};

const OthersCase OthersCases[] = {
    {"IdleThenBoardRestart", When::Idle, NextLook::BoardRestart, false, Foreign},
    {"IdleThenSettingsRestart", When::Idle, NextLook::SettingsRestart, false, StoppedOrForeign},
    {"IdleThenProcessStart", When::Idle, NextLook::ProcessStart, false, StoppedOrForeign},
    {"DownThenProcessStart", When::Down, NextLook::ProcessStart, false, Foreign},
    {"BetweenFlowsThenBoardRestart", When::BetweenFlows, NextLook::BoardRestart, false, Foreign},
    {"BetweenFlowsThenSettingsRestart", When::BetweenFlows, NextLook::SettingsRestart, false, StoppedOrForeign},
    {"BetweenFlowsThenProcessStart", When::BetweenFlows, NextLook::ProcessStart, false, StoppedOrForeign},
    {"IdleStoppedThenBoardRestart", When::Idle, NextLook::BoardRestart, true, Mismatch},
    {"DownStoppedThenProcessStart", When::Down, NextLook::ProcessStart, true, Mismatch},
    {"BetweenFlowsStoppedThenSettingsRestart", When::BetweenFlows, NextLook::SettingsRestart, true, Mismatch},
};

class OthersTransaction : public AnotherSender, public ::testing::WithParamInterface<OthersCase> {
protected:
    void runOthersTransaction(bool stopped)
    {
        ASSERT_TRUE(board.openTransaction().has_value());
        ASSERT_TRUE(board.appendAction(BoardEmu::Board::ActionCarousel, 1).has_value());
        ASSERT_TRUE(board.waitForActions(10000));
        if (stopped) {
            ASSERT_TRUE(board.stopTransaction().has_value());
        }
    }
};

TEST_P(OthersTransaction, IsFlaggedAndNothingOfItIsBooked)
{
    const OthersCase& c = GetParam();
    if (c.when == When::BetweenFlows) {
        PositionMap coins;
        coins[0] = 1;
        ASSERT_EQ(e().transactionOutput(coins, {}), Common::Success);
        ASSERT_TRUE(events->waitCount("Output", 1));
        ASSERT_TRUE(waitFlowIdle());
        ASSERT_FALSE(coinRegister->isTampered());
    }
    const std::string before = registerText();
    if (c.when == When::Down) {
        events.reset();
        destroyEngine();
    }
    runOthersTransaction(c.stopped);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(board.carouselStock(1), 3u);

    switch (c.look) {
    case NextLook::BoardRestart: {
        SignalRecorder<> initialized(e().boardInitialized);
        emulator.restart();
        ASSERT_TRUE(waitUntil(
            [&] {
                e().maintenanceCacher();
                return initialized.count() >= 1;
            },
            15000));
        break;
    }
    case NextLook::SettingsRestart:
        e().restart();
        break;
    case NextLook::ProcessStart:
        if (c.when != When::Down) {
            events.reset();
            destroyEngine();
        }
        makeEngine();
        startOnRegister();
        break;
    }
    EXPECT_TRUE(waitUntil([this] { return coinRegister->isTampered(); }, 15000));
    EXPECT_TRUE(std::any_of(c.first.begin(), c.first.end(), [this](TamperCause cause) {
        return firstTamperIs(cause);
    })) << tamperLog();
    EXPECT_EQ(registerText(), before);
}

INSTANTIATE_TEST_SUITE_P(Looks, OthersTransaction, ::testing::ValuesIn(OthersCases),
                         [](const ::testing::TestParamInfo<OthersCase>& info) { return std::string(info.param.name); });


// ---- Met by a running, idle engine ----------------------------------------------------

// The engine runs and holds no transaction open; another sender opens one
// of its own and drops a coin from carousel 1 in it, and maybe stops it. The
// next status pass, or a start before any pass, meets it: the flag with the
// cause the board's state gives (3481 while open, 1953 once closed, the
// board's head no longer following HEAD), nothing of it booked, and the
// start refused with 152 before anything of it reaches the board; also when
// the other sender opens right after the start's look, and the board
// refuses the start for it.
enum class IdleLook { StatusPass, Start, StartRefused };

struct IdleCase {
    const char* name;
    IdleLook look;
    bool stopped;
    TamperCause cause;
};

void PrintTo(const IdleCase& c, std::ostream* os)
{
    *os << c.name;
}

const IdleCase IdleCases[] = {
    {"OpenThenStatusPass", IdleLook::StatusPass, false, TamperCause::RecordMismatch},
    {"OpenThenStart", IdleLook::Start, false, TamperCause::RecordMismatch},
    {"OpenedAsTheStartGoesOut", IdleLook::StartRefused, false, TamperCause::RecordMismatch},
    {"ClosedThenStatusPass", IdleLook::StatusPass, true, TamperCause::HeadMismatchAtInitialization},
    {"ClosedThenStart", IdleLook::Start, true, TamperCause::HeadMismatchAtInitialization},
};

// The board's transaction status, as its management command reads it.
constexpr uint8_t MgmtTransactionStatus = 0x10;

class MetWhileIdle : public AnotherSender, public ::testing::WithParamInterface<IdleCase> {
protected:
    void othersDrop()
    {
        ASSERT_TRUE(board.openTransaction().has_value());
        ASSERT_TRUE(board.appendAction(BoardEmu::Board::ActionCarousel, 1).has_value());
    }
};

TEST_P(MetWhileIdle, IsFlaggedAndNothingOfItIsBooked)
{
    const IdleCase& c = GetParam();
    // A pass before: the look has seen the board as this side left it.
    EngineTestAccess::statusFunction(e(), true);
    ASSERT_FALSE(coinRegister->isTampered());
    const std::string before = registerText();
    const size_t transactionsBefore = boardTransactions().size();
    if (c.look == IdleLook::StartRefused) {
        board.onExecuted(BoardEmu::BoardCommandSet::CategoryManagement, MgmtTransactionStatus,
                         [this] { othersDrop(); }, true);
    } else {
        othersDrop();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(board.waitForActions(10000));
        if (c.stopped) {
            ASSERT_TRUE(board.stopTransaction().has_value());
        }
    }

    if (c.look == IdleLook::StatusPass) {
        EngineTestAccess::statusFunction(e(), true);
        const std::vector<uint64_t> raised = recording->raises();
        ASSERT_FALSE(raised.empty());
        EXPECT_EQ(raised.front(), tamperCause(c.cause).location);
        // Judged once: a later pass raises nothing more.
        EngineTestAccess::statusFunction(e(), true);
        EXPECT_EQ(recording->raises(), raised);
    }
    EXPECT_EQ(e().transactionOutput(at(0, 1), {}), Common::TransactionTampered);
    ASSERT_TRUE(board.waitForActions(10000));
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_TRUE(firstTamperIs(c.cause)) << tamperLog();
    EXPECT_EQ(registerText(), before);
    // No transaction of this side's reached the board.
    EXPECT_EQ(boardTransactions().size(), transactionsBefore + 1);
    EXPECT_EQ(board.carouselStock(1), 3u);
    registerSetEndsIt();
}

INSTANTIATE_TEST_SUITE_P(Looks, MetWhileIdle, ::testing::ValuesIn(IdleCases),
                         [](const ::testing::TestParamInfo<IdleCase>& info) { return std::string(info.param.name); });

// A transaction only the intent on disk names (a start of the process
// before, whose answer was lost, may have opened it) is no other sender's:
// the new process's first look at the board takes it in as this side's,
// holding none of this side's actions, raises nothing, and the next start
// goes through.
TEST_F(AnotherSender, AnIntentsTransactionIsTakenInAtTheProcessStart)
{
    ASSERT_TRUE(coinRegister->writeIntent(
        {{"after", coinRegister->getLastTransactionId()}, {"flow", "Output"}, {"plan", nullptr}}));
    const std::optional<uint64_t> opened = board.openTransaction();
    ASSERT_TRUE(opened.has_value());

    reloadEngine();
    EngineTestAccess::statusFunction(e(), true);
    EXPECT_FALSE(coinRegister->isTampered()) << tamperLog();
    EXPECT_EQ(coinRegister->getLastTransactionId(), *opened);
    EXPECT_FALSE(coinRegister->hasActiveTransaction());

    ASSERT_EQ(e().transactionOutput(at(0, 1), {}), Common::Success);
    ASSERT_TRUE(events->waitCount("Output", 1));
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_FALSE(coinRegister->isTampered()) << tamperLog();
    EXPECT_EQ(storedHead(), boardHead());
}

}  // namespace
