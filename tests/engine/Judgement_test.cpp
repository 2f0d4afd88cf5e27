// What the engine makes of the board's answers and records, one row per
// board behaviour: the completion the flow announces (carrying what the
// board said) and the tamper cause it raises, with its reason, or none.
// Every cause raised is one of the table of causes, whose reasons
// docs/MQTT.md lists.

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <string>

#include "engine/TamperCause.h"
#include "support/BoardBytes.h"
#include "support/FlowFixture.h"

using namespace EngineTest;

namespace {

constexpr uint8_t Refused = 0x80;   // the board's general error

class Judgement;

struct JudgementRow {
    const char* name;
    // Brings the engine to the moment the board misbehaves.
    std::function<void(Judgement&)> arrange;
    // What the board does, and the request that meets it.
    std::function<void(Judgement&)> act;
    // The completion announced, in full or as its beginning.
    std::string completion;
    // The tamper log's line for the cause, or empty: no tamper.
    std::string tamper;
    // Every raise of the flag in order, where causes follow the first one
    // (they leave no line of their own); empty: not checked.
    std::vector<uint64_t> raises;
};

// Names the row in the test's output.
void PrintTo(const JudgementRow& row, std::ostream* os)
{
    *os << row.name;
}

class Judgement : public FlowFixture, public ::testing::WithParamInterface<JudgementRow> {
public:
    Engine& engine() { return e(); }
    using FlowFixture::pausedSale;
    using FlowFixture::waitPendingInput;
    BoardEmu::BoardCommandSet& boardSet() { return board; }
    BoardEmu::BoardEmulator& line() { return emulator; }
    bool tampered() const { return coinRegister->isTampered(); }
};

void pausedWithEscrowCoin(Judgement& f)
{
    f.pausedSale(3, Escrow);
}

void accept(Judgement& f)
{
    ASSERT_EQ(f.engine().transactionInputAccept(), Common::Success);
}

void saleWaitingForACoin(Judgement& f)
{
    ASSERT_EQ(f.engine().transactionInputStart(), Common::Success);
    ASSERT_TRUE(f.waitPendingInput());
}

void feedWaitingForACoin(Judgement& f)
{
    ASSERT_EQ(f.engine().transactionFeedStart(), Common::Success);
    ASSERT_TRUE(f.waitPendingInput());
}

// The pending input fails on the board with a hardware error, no coin taken.
void inputFails(Judgement& f)
{
    ASSERT_TRUE(f.boardSet().finishInput(0x82, 0x86, {}));
}

TEST_P(Judgement, CompletionAndTamperAreWhatTheBoardSaid)
{
    const JudgementRow& row = GetParam();
    row.arrange(*this);
    ASSERT_FALSE(HasFatalFailure());
    events->clear();
    row.act(*this);
    ASSERT_FALSE(HasFatalFailure());

    const std::string name = row.completion.substr(0, row.completion.find('('));
    ASSERT_TRUE(events->waitCount(name, 1, 60000)) << name;
    std::string announced;
    for (const std::string& event : events->list()) {
        if (event.rfind(name, 0) == 0) {
            announced = event;
        }
    }
    EXPECT_EQ(announced.substr(0, row.completion.size()), row.completion);
    emulator.endSilence();
    board.clearForced();
    ASSERT_TRUE(waitFlowIdle());
    if (row.tamper.empty()) {
        EXPECT_FALSE(coinRegister->isTampered()) << tamperLog();
    } else {
        EXPECT_TRUE(coinRegister->isTampered());
        // The first cause decides the flag's reason: the log holds one line.
        EXPECT_EQ(tamperLog().find("reason="), tamperLog().find(row.tamper)) << tamperLog();
        EXPECT_NE(tamperLog().find(row.tamper), std::string::npos) << tamperLog();
    }
    if (!row.raises.empty()) {
        EXPECT_EQ(recording->raises(), row.raises);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Board, Judgement,
    ::testing::Values(
        // The board refuses the stop (and the cancel after it): its answer,
        // not the wait, and the stop's cause.
        JudgementRow {"StopRefusedAtAccept", pausedWithEscrowCoin,
                      [](Judgement& f) {
                          f.boardSet().forceCode(Tx, TxStop, Refused);
                          f.boardSet().forceCode(Tx, TxCancel, Refused, -1, 0,
                                                 BoardEmu::BoardCommandSet::TransactionCancelForm);
                          accept(f);
                      },
                      "AcceptFinished(200,{},{50:1},{})", tamperLine(TamperCause::StopRefused), {}},
        // The board falls silent as the accept empties the escrow: what it
        // did cannot be read, which the flag and 152 say.
        JudgementRow {"SilentAtAccept", pausedWithEscrowCoin,
                      [](Judgement& f) {
                          f.line().silence();
                          accept(f);
                      },
                      "AcceptFinished(152,", tamperLine(TamperCause::ActionStatusUnread), {}},
        // A coin input that fails: a feed raises the flag for the input; a
        // sale recovers, and the board finishes its transaction in error.
        JudgementRow {"FeedInputFails",
                      feedWaitingForACoin,
                      inputFails,
                      "FeedAutoStopped(", tamperLine(TamperCause::FeedInputFailed), {}},
        JudgementRow {"SaleInputFails",
                      saleWaitingForACoin,
                      inputFails,
                      "RecoverFinished(0,{},{},{},{})", tamperLine(TamperCause::FinalStateError), {}},
        // A board replaced while a sale waits for a coin: the waiting input's
        // record is the first the board cannot give.
        JudgementRow {"BoardReplacedDuringSale",
                      saleWaitingForACoin,
                      [](Judgement& f) {
                          f.boardSet().setRestartForgetsTransaction(true);
                          f.boardSet().powerCut(500);
                      },
                      "RecoverFinished(", tamperLine(TamperCause::ActionStatusUnread), {}},
        // The board refuses to cancel the pending input that a feed's stop
        // asks it to end, and again when the raised flag asks it; the coin
        // that lands then ends the feed.
        JudgementRow {"FeedStopCancelRefused", feedWaitingForACoin,
                      [](Judgement& f) {
                          f.boardSet().forceCode(Tx, TxCancel, Refused, -1, 0,
                                                 BoardEmu::BoardCommandSet::ActionCancelForm);
                          ASSERT_EQ(f.engine().transactionFeedStop(), Common::Success);
                          ASSERT_TRUE(waitUntil([&f] { return f.tampered(); }));
                          ASSERT_TRUE(f.boardSet().insertCoin(1, Carousel, 0));
                      },
                      "FeedFinished(0,{0:1},{})", tamperLine(TamperCause::FeedStopCancelRefused), {}},
        // The board numbers the input otherwise than the register.
        JudgementRow {"ActionMisnumbered", [](Judgement&) {},
                      [](Judgement& f) {
                          f.boardSet().forceAnswer(Tx, TxInput, {0x00, 0x09});
                          ASSERT_EQ(f.engine().transactionInputStart(), Common::Success);
                      },
                      "RecoverFinished(152,{},{},{},{})", tamperLine(TamperCause::ActionIndexMismatch), {}},
        // A pay-out whose drop fails and whose stop the board refuses: the
        // refusal is the log's line, the failed pay-out's stop follows it.
        JudgementRow {"StopRefusedAfterFailedOutput", [](Judgement&) {},
                      [](Judgement& f) {
                          f.boardSet().setCarouselStock(0, 1);
                          f.boardSet().forceCode(Tx, TxStop, Refused, 1);
                          ASSERT_EQ(f.engine().transactionOutput(at(0, 2), PositionMap()), Common::Success);
                      },
                      "OutputFailure(352,{},{},{0:1},{},{0:1},{},{})", tamperLine(TamperCause::StopRefused),
                      {tamperCause(TamperCause::StopRefused).location,
                       tamperCause(TamperCause::FinalStateError).location,
                       tamperCause(TamperCause::FailedOutputStopFailed).location}},
        // The board's head cannot be read once the sale has ended.
        JudgementRow {"HeadUnreadAfterAccept", pausedWithEscrowCoin,
                      [](Judgement& f) {
                          f.boardSet().forceCode(Mgmt, MgmtTransactionStatus, Refused);
                          accept(f);
                      },
                      "AcceptFinished(200,{},{50:1},{})", tamperLine(TamperCause::BoardHeadUnread), {}}),
    [](const ::testing::TestParamInfo<JudgementRow>& info) { return std::string(info.param.name); });

// The board refuses to cancel the pending input a pause asks it to end: the
// pause answers the refusal and raises the flag; the input stays pending,
// and the engine's stop closes the sale.
class RefusedPause : public FlowFixture {};

TEST_F(RefusedPause, AnswersTheBoardsCodeAndLeavesTheSaleToTheStop)
{
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());
    board.forceCode(Tx, TxCancel, Refused, 1, 0, BoardEmu::BoardCommandSet::ActionCancelForm);
    PositionMap virtualEscrow;
    StorageMap physicalEscrow;
    EXPECT_EQ(e().transactionInputPause(virtualEscrow, physicalEscrow), Common::General);
    EXPECT_TRUE(firstTamperIs(TamperCause::InputPauseCancelRefused)) << tamperLog();
    EXPECT_TRUE(boardHasOpenTransaction());

    e().stop();
    expectNothingOpen();
    EXPECT_EQ(recording->raises().front(), tamperCause(TamperCause::InputPauseCancelRefused).location);
}

// Every cause has its own location, and a reason the tamper log can name.
TEST(TamperCauses, EachHasItsOwnLocationAndANamedReason)
{
    std::set<uint64_t> locations;
    for (const TamperCauseEntry& entry : tamperCauses()) {
        EXPECT_TRUE(locations.insert(entry.location).second) << entry.location;
        EXPECT_EQ(Common::toStr(entry.reason).find("unknown"), std::string::npos) << entry.location;
        EXPECT_EQ(&tamperCause(entry.cause), &entry);
    }
}

} // namespace
