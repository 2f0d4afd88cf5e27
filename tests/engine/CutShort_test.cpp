// The engine when things are cut short: the engine's stop right after a flow
// opened its own transaction, start answers lost on the line, drops the
// board interrupts, and a coin reported where the layout has no place. In
// every case the register books what the board moved and HEAD stays in step
// with the board's head.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/BoardBytes.h"
#include "support/FlowFixture.h"

using namespace EngineTest;
using Ec = Common::ErrorCode;

namespace {

enum class Ending { Accept, Cancel, Output };

class CutShort : public FlowFixture {
protected:
    // The register's stock is the board's, position by position.
    void expectStockAsBoard()
    {
        for (const uint8_t position : {0, 1}) {
            EXPECT_EQ(coinRegister->getCarouselCount(position), board.carouselStock(position).value_or(0))
                << "carousel " << static_cast<int>(position);
        }
        EXPECT_EQ(coinRegister->getHopperCount(0), board.hopperStock(0).value_or(0)) << "hopper 0";
    }

    // The engine knows hopper 0's status, so that it may be emptied.
    void hopperStatusKnown()
    {
        ASSERT_TRUE(waitUntil([this] {
            e().maintenanceCacher();
            uint8_t status = 0xFF;
            return e().managementPeripheralStatus(Type::hopper, 0, status) == Common::Success && status == 0;
        }, 15000));
    }

    void newProcess()
    {
        events.reset();
        destroyEngine();
        makeEngine();
        startOnRegister();
    }

    // An accept or a cancel ends a paused sale holding one coin on
    // `channel`, taken to `type`; an output pays two coins of carousel 0.
    void arrange(Ending ending, uint8_t channel, uint8_t type)
    {
        if (ending == Ending::Output) {
            return;
        }
        pausedSale(channel, type);
    }

    void end(Ending ending)
    {
        switch (ending) {
        case Ending::Accept:
            ASSERT_EQ(e().transactionInputAccept(), Common::Success);
            break;
        case Ending::Cancel:
            ASSERT_EQ(e().transactionInputCancel(), Common::Success);
            break;
        case Ending::Output:
            ASSERT_EQ(e().transactionOutput(at(0, 2), PositionMap()), Common::Success);
            break;
        }
    }

    // The ending's completion, and what the register booked, once the
    // flow is over.
    void expectEnded(const std::string& completion, const std::string& booked)
    {
        const std::string name = completion.substr(0, completion.find('('));
        ASSERT_TRUE(events->waitCount(name, 1, 30000));
        ASSERT_TRUE(waitFlowIdle());
        EXPECT_EQ(events->list().back(), completion);
        EXPECT_EQ(registerText(), booked);
        expectNothingOpen();
    }
};

// ---- The engine's stop right after a flow opened its transaction ----------------------------

enum class Opened { EmptyCarousel, EmptyHopper, FeedRestart };

struct StopCase {
    const char* name;
    Opened opened;
    int offsetMs;
    // Coins an emptying asks for; 0: all.
    uint64_t coins = 2;
};

void PrintTo(const StopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopAfterOpen : public CutShort, public ::testing::WithParamInterface<StopCase> {};

TEST_P(StopAfterOpen, RegisterAsBoardNoTamperHeadInStep)
{
    const StopCase& c = GetParam();
    switch (c.opened) {
    case Opened::EmptyCarousel:
        ASSERT_EQ(e().transactionEmptyCarousel(0, c.coins), Common::Success);
        break;
    case Opened::EmptyHopper:
        hopperStatusKnown();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_EQ(e().transactionEmptyHopper(0, c.coins), Common::Success);
        break;
    case Opened::FeedRestart:
        // The coin limit is 5: the fifth coin makes the feed restart its
        // transaction at once.
        ASSERT_EQ(e().transactionFeedStart(), Common::Success);
        for (int i = 0; i < 5; ++i) {
            coin(1, Carousel, 0);
        }
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(c.offsetMs));
    const auto stopBegun = std::chrono::steady_clock::now();
    e().stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopBegun, Engine::StopWaitLimit);

    expectNothingOpen();
    expectStockAsBoard();
    EXPECT_EQ(tamperLog(), "");
    newProcess();
    ASSERT_FALSE(HasFatalFailure());
    expectNothingOpen();
    expectStockAsBoard();
    EXPECT_EQ(tamperLog(), "");
    EXPECT_EQ(storedHead(), boardHead());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, StopAfterOpen,
    ::testing::Values(StopCase {"EmptyCarousel0ms", Opened::EmptyCarousel, 0},
                      StopCase {"EmptyCarousel25ms", Opened::EmptyCarousel, 25},
                      StopCase {"EmptyCarousel50ms", Opened::EmptyCarousel, 50},
                      StopCase {"EmptyWholeCarousel10ms", Opened::EmptyCarousel, 10, 0},
                      StopCase {"EmptyWholeCarousel40ms", Opened::EmptyCarousel, 40, 0},
                      StopCase {"EmptyHopper0ms", Opened::EmptyHopper, 0},
                      StopCase {"EmptyHopper25ms", Opened::EmptyHopper, 25},
                      StopCase {"EmptyHopper50ms", Opened::EmptyHopper, 50},
                      StopCase {"FeedRestart0ms", Opened::FeedRestart, 0},
                      StopCase {"FeedRestart25ms", Opened::FeedRestart, 25},
                      StopCase {"FeedRestart50ms", Opened::FeedRestart, 50}),
    [](const ::testing::TestParamInfo<StopCase>& info) { return std::string(info.param.name); });

// ---- Both answers to a transaction start lost ---------------------------------------------------

enum class Starting { Input, Output, Feed, Empty };

struct LostStartCase {
    const char* name;
    Starting starting;
};

void PrintTo(const LostStartCase& c, std::ostream* os)
{
    *os << c.name;
}

class LostStart : public CutShort, public ::testing::WithParamInterface<LostStartCase> {
protected:
    // The flow runs and ends as if its start had been answered at once, in
    // the one transaction the board opened for it; the engine announced
    // the start's trouble with `logged`.
    void flowEndsAsUsual(const std::string& logged)
    {
        switch (GetParam().starting) {
        case Starting::Input: {
            pausedSale(1, Carousel);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_EQ(e().transactionInputAccept(), Common::Success);
            expectEnded("AcceptFinished(0,{0:1},{},{})",
                        "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
            break;
        }
        case Starting::Output:
            ASSERT_EQ(e().transactionOutput(at(0, 1), PositionMap()), Common::Success);
            expectEnded("OutputSuccess({0:1},{})", "carousels {0:7,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
            break;
        case Starting::Feed:
            ASSERT_EQ(e().transactionFeedStart(), Common::Success);
            coin(1, Carousel, 0);
            ASSERT_EQ(e().transactionFeedStop(), Common::Success);
            expectEnded("FeedFinished(0,{0:1},{})", "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
            break;
        case Starting::Empty:
            ASSERT_EQ(e().transactionEmptyCarousel(0, 2), Common::Success);
            expectEnded("EmptyCarouselFinished(0,0,2,0,{})",
                        "carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {100:2} lost {}");
            break;
        }
        EXPECT_TRUE(logs.waitFor(logged));
        EXPECT_EQ(coinRegister->getLastTransactionId(), firstTransactionId);
        expectStockAsBoard();
        EXPECT_EQ(tamperLog(), "");
        EXPECT_EQ(storedHead(), boardHead());
    }
};

// Both answers to the start are lost, but the board opened the transaction:
// the flow goes on with it as if it had been answered, and ends as usual.
TEST_P(LostStart, TheFlowGoesOnWithTheTransactionTheBoardOpened)
{
    // Answers lost on the line cost two short answer waits here.
    EngineTestAccess::driver(e()).setAnswerWait(AnswerWait);
    board.loseAnswer(Tx, TxStart, 1);
    flowEndsAsUsual("the board opened transaction");
    ASSERT_FALSE(HasFatalFailure());

    EngineTestAccess::driver(e()).setAnswerWait(FlowAnswerWait);
    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    expectHeadOk();
}

// The board restarts right as the start reaches it and cannot read it: it
// opened nothing, so the start goes out once more under the new key, and
// the flow runs as if nothing had happened.
TEST_P(LostStart, AStartTheRestartedBoardNeverTookGoesOutOnceMore)
{
    board.restartOnNext(Tx, TxStart);
    flowEndsAsUsual("the start goes out once more");
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(emulator.restartCount(), 1u);

    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    expectHeadOk();
}

// The board closed the transaction of the lost start before it was asked
// (its own time-out): the board chained it, so HEAD takes it in too, and the
// start fails.
TEST_F(CutShort, ALostStartTheBoardClosedMeanwhileIsChained)
{
    EngineTestAccess::driver(e()).setAnswerWait(AnswerWait);
    board.loseAnswer(Tx, TxStart, 1);
    // While the host waits for the start's answers, the board times the new
    // transaction out, and keeps naming it as its current one.
    std::thread board([this] {
        ASSERT_TRUE(waitUntil([this] { return emulator.executions(Tx, TxStart) == 1; }));
        ASSERT_TRUE(this->board.timeOutOpenTransaction(true));
    });
    EXPECT_EQ(e().transactionInputStart(), Common::TransmissionTimeout);
    board.join();
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_TRUE(logs.waitFor("is taken over"));
    expectNothingOpen();
    EXPECT_EQ(tamperLog(), "");
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_EQ(coinRegister->getLastTransactionId(), firstTransactionId);
}

// The start goes out once more only: a board that restarts again as it
// comes, or refuses it, ends the pay-out with its code; nothing was opened,
// booked or flagged, and the next sale goes through.
TEST_F(CutShort, AStartSentOnceMoreIsNotSentAThirdTime)
{
    const std::string before = registerText();
    const uint64_t last = coinRegister->getLastTransactionId();
    std::atomic<bool> again {true};
    emulator.onRestart([this, &again] {
        if (again.exchange(false)) {
            board.restartOnNext(Tx, TxStart);
        }
    });
    board.restartOnNext(Tx, TxStart);
    EXPECT_EQ(e().transactionOutput(at(0, 1), PositionMap()), Common::TransmissionAuthenticationFailed);
    const auto starts = emulator.received();
    EXPECT_EQ(std::count_if(starts.begin(), starts.end(),
                            [](const BoardEmu::Request& r) {
                                return r.payload.size() >= 2 && r.payload[0] == Tx && r.payload[1] == TxStart;
                            }),
              2);
    EXPECT_EQ(emulator.restartCount(), 2u);

    board.restartOnNext(Tx, TxStart);
    board.forceCode(Tx, TxStart, 0x80, 1);
    EXPECT_EQ(e().transactionOutput(at(0, 1), PositionMap()), Common::General);

    expectNothingOpen();
    EXPECT_EQ(registerText(), before);
    EXPECT_EQ(tamperLog(), "");
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_EQ(coinRegister->getLastTransactionId(), last);
    EXPECT_EQ(board.withState([](BoardEmu::BoardState& s) { return s.nextTransactionId; }), firstTransactionId);
    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    expectHeadOk();
}

// A start the host never heard back from (a stop cut it short, its answers
// were lost) leaves the board a transaction without actions: the engine's
// stop, or the next start's initialisation, takes it in and chains it.
TEST_F(CutShort, AStartWithoutItsAnswerIsChainedByTheStopOrTheNextStart)
{
    uint64_t id = 0;
    ASSERT_EQ(EngineTestAccess::parser(e()).transactionStart(id), Common::Success);
    e().stop();
    expectNothingOpen();
    EXPECT_EQ(coinRegister->getLastTransactionId(), id);
    EXPECT_EQ(tamperLog(), "");
    EXPECT_EQ(storedHead(), boardHead());

    id = board.withState([](BoardEmu::BoardState& s) {
        BoardEmu::BoardTransaction t;
        t.id = s.nextTransactionId++;
        t.timestamp = s.clockSeconds();
        t.head = s.chainHead;
        t.state = BoardEmu::Board::TransactionActive;
        s.transactions[t.id] = t;
        s.currentTransaction = t.id;
        return t.id;
    });
    newProcess();
    ASSERT_FALSE(HasFatalFailure());
    expectNothingOpen();
    EXPECT_EQ(coinRegister->getLastTransactionId(), id);
    EXPECT_EQ(tamperLog(), "");
    EXPECT_EQ(storedHead(), boardHead());
    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    expectHeadOk();
}

INSTANTIATE_TEST_SUITE_P(Flows, LostStart,
                         ::testing::Values(LostStartCase {"Input", Starting::Input},
                                           LostStartCase {"Output", Starting::Output},
                                           LostStartCase {"Feed", Starting::Feed},
                                           LostStartCase {"Empty", Starting::Empty}),
                         [](const ::testing::TestParamInfo<LostStartCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- The engine's stop while a start the restarted board never took is weighed -----------------

// Where the stop begins: as the board restarts on the start, or while the
// board's chain status, which decides whether the start goes out once more,
// has not been answered yet (a late answer).
enum class StopPoint { BoardRestarts, ChainReadUnanswered };

struct ResendStopCase {
    const char* name;
    Starting starting;
    StopPoint point;
};

void PrintTo(const ResendStopCase& c, std::ostream* os)
{
    *os << c.name;
}

class StopDuringResend : public CutShort, public ::testing::WithParamInterface<ResendStopCase> {
protected:
    // The flow's request, and the code its flow ended with.
    Ec startFlow(Starting starting)
    {
        switch (starting) {
        case Starting::Input:
            return e().transactionInputStart();
        case Starting::Output:
            return e().transactionOutput(at(0, 1), PositionMap());
        case Starting::Feed:
            return e().transactionFeedStart();
        case Starting::Empty:
            EXPECT_EQ(e().transactionEmptyCarousel(0, 2), Common::Success);
            EXPECT_TRUE(events->waitCount("EmptyCarouselFinished", 1, 30000));
            EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(81,0,0,0,{})"}));
            return Common::TransmissionAuthenticationFailed;
        }
        return Common::General;
    }

    size_t startsReceived()
    {
        const auto requests = emulator.received();
        return std::count_if(requests.begin(), requests.end(), [](const BoardEmu::Request& r) {
            return r.payload.size() >= 2 && r.payload[0] == Tx && r.payload[1] == TxStart;
        });
    }
};

// The stop that has begun sends no start, first or again: the flow ends with
// the line's code, the board opened nothing, the register booked nothing,
// and HEAD stays the board's.
TEST_P(StopDuringResend, OpensNothing)
{
    const ResendStopCase& c = GetParam();
    const std::string before = registerText();
    const uint64_t last = coinRegister->getLastTransactionId();
    emulator.clearReceived();
    emulator.onRestart([this, point = c.point] {
        if (point == StopPoint::BoardRestarts) {
            beginStop();
        } else {
            board.onExecuted(Mgmt, MgmtTransactionStatus, [this] { beginStop(); });
        }
    });
    board.restartOnNext(Tx, TxStart);

    EXPECT_EQ(startFlow(c.starting), Common::TransmissionAuthenticationFailed);
    awaitStop();

    EXPECT_EQ(startsReceived(), 1u);
    EXPECT_EQ(board.withState([](BoardEmu::BoardState& s) { return s.nextTransactionId; }), firstTransactionId);
    EXPECT_TRUE(logs.waitFor("Stopped!"));
    EXPECT_EQ(logs.count("goes out once more"), 0u);
    expectNothingOpen();
    EXPECT_EQ(registerText(), before);
    EXPECT_EQ(coinRegister->getLastTransactionId(), last);
    EXPECT_EQ(tamperLog(), "");
    EXPECT_EQ(storedHead(), boardHead());
}

INSTANTIATE_TEST_SUITE_P(
    Flows, StopDuringResend,
    ::testing::Values(ResendStopCase {"OutputAsTheBoardRestarts", Starting::Output, StopPoint::BoardRestarts},
                      ResendStopCase {"OutputInTheLateChainRead", Starting::Output, StopPoint::ChainReadUnanswered},
                      ResendStopCase {"InputInTheLateChainRead", Starting::Input, StopPoint::ChainReadUnanswered},
                      ResendStopCase {"FeedInTheLateChainRead", Starting::Feed, StopPoint::ChainReadUnanswered},
                      ResendStopCase {"EmptyAsTheBoardRestarts", Starting::Empty, StopPoint::BoardRestarts},
                      ResendStopCase {"EmptyInTheLateChainRead", Starting::Empty, StopPoint::ChainReadUnanswered}),
    [](const ::testing::TestParamInfo<ResendStopCase>& info) { return std::string(info.param.name); });

// ---- The engine's stop during a drop that does not end by itself ---------------------------------

class StopDuringDrop : public CutShort, public ::testing::WithParamInterface<bool> {};

TEST_P(StopDuringDrop, TheInterruptedDropLeavesItsCoin)
{
    const bool output = GetParam();
    // The second drop runs until the stop interrupts it.
    board.scriptActions(BoardEmu::Board::ActionCarousel, 0,
                        {BoardEmu::ActionResult::done(), BoardEmu::ActionResult::stuck()});
    if (output) {
        ASSERT_EQ(e().transactionOutput(at(0, 2), PositionMap()), Common::Success);
    } else {
        ASSERT_EQ(e().transactionEmptyCarousel(0, 2), Common::Success);
    }
    ASSERT_TRUE(waitUntil([this] { return coinRegister->getActionCount() == 2 && !coinRegister->isLastActionDone(); },
                          15000));
    e().stop();

    expectNothingOpen();
    // One coin left carousel 0 (into the escrow, then the coin box); the
    // interrupted drop's coin is still there.
    EXPECT_EQ(coinRegister->getCarouselCount(0), 7u);
    expectStockAsBoard();
    newProcess();
    ASSERT_FALSE(HasFatalFailure());
    // A stop that ran out of time before the pay-out's escrow move leaves
    // the coin in the escrow: the status pass moves it on first.
    ASSERT_TRUE(escrowEmptiedByPasses());
    expectNothingOpen();
    expectStockAsBoard();
    EXPECT_EQ(storedHead(), boardHead());
}

INSTANTIATE_TEST_SUITE_P(Flows, StopDuringDrop, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "Output" : "Empty");
});

// ---- A stop answered after its first answer wait --------------------------------------------------

struct LateStopCase {
    const char* name;
    Ending ending;
    std::string completion;
    std::string booked;
    // Later than both of the link's answer waits: the stop's answer is lost.
    bool beyondBothWaits = false;
};

void PrintTo(const LateStopCase& c, std::ostream* os)
{
    *os << c.name;
}

class LateStop : public CutShort, public ::testing::WithParamInterface<LateStopCase> {};

TEST_P(LateStop, TheCompletionIsWhatTheRegisterBooked)
{
    const LateStopCase& c = GetParam();
    if (c.ending == Ending::Accept) {
        arrange(c.ending, 3, Escrow);
    } else {
        arrange(c.ending, 1, Carousel);
    }
    ASSERT_FALSE(HasFatalFailure());
    events->clear();
    if (c.beyondBothWaits) {
        EngineTestAccess::driver(e()).setAnswerWait(AnswerWait);
        board.delayAnswer(Tx, 0x02, static_cast<int>(AnswerWait.count() * 5 / 2));
    } else {
        board.delayAnswer(Tx, 0x02, 7000);
    }
    end(c.ending);
    ASSERT_FALSE(HasFatalFailure());
    expectEnded(c.completion, c.booked);
    expectHeadOk();

    EngineTestAccess::driver(e()).setAnswerWait(FlowAnswerWait);
    saleCompletes();
}

INSTANTIATE_TEST_SUITE_P(
    Flows, LateStop,
    ::testing::Values(LateStopCase {"Accept", Ending::Accept, "AcceptFinished(0,{},{50:1},{})",
                                    "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {50:1} lost {}"},
                      LateStopCase {"Cancel", Ending::Cancel, "CancelFinished(0,{100:1},{},{},{})",
                                    "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
                      LateStopCase {"Output", Ending::Output, "OutputSuccess({0:2},{})",
                                    "carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
                      LateStopCase {"AcceptAnswerLost", Ending::Accept, "AcceptFinished(0,{},{50:1},{})",
                                    "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {50:1} lost {}", true},
                      LateStopCase {"CancelAnswerLost", Ending::Cancel, "CancelFinished(0,{100:1},{},{},{})",
                                    "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}", true},
                      LateStopCase {"OutputAnswerLost", Ending::Output, "OutputSuccess({0:2},{})",
                                    "carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}", true}),
    [](const ::testing::TestParamInfo<LateStopCase>& info) { return std::string(info.param.name); });

// ---- An escrow that moves nothing ----------------------------------------------------------------

// The board interrupts the escrow (no executed bit, no error) or refuses the
// command: the escrow's coins stay where they were, and no completion may
// call them lost or handed over. A cancel's and a pay-out's name them as
// owed to the customer; the status pass then moves them by a board escrow
// move of their own, to the customer, or (an accept's) into the coin box.
enum class Unmoved { Interrupted, Refused };

struct UnmovedCase {
    const char* name;
    Ending ending;
    Unmoved fault;
    std::string completion;
    std::string booked;
    std::vector<uint64_t> tamperLines;
    std::string settled;
    std::string settledBooks;
};

void PrintTo(const UnmovedCase& c, std::ostream* os)
{
    *os << c.name;
}

class UnmovedEscrow : public CutShort, public ::testing::WithParamInterface<UnmovedCase> {};

TEST_P(UnmovedEscrow, TheCompletionIsWhatTheRegisterBooked)
{
    const UnmovedCase& c = GetParam();
    constexpr uint8_t ToCoinbox = 1;
    constexpr uint8_t ToUser = 2;
    constexpr uint8_t TxEscrow = 0x13;
    arrange(c.ending, 3, Escrow);
    ASSERT_FALSE(HasFatalFailure());
    events->clear();
    if (c.fault == Unmoved::Interrupted) {
        const uint8_t direction = c.ending == Ending::Accept ? ToCoinbox : ToUser;
        board.scriptActions(BoardEmu::Board::ActionEscrow, direction,
                            {BoardEmu::ActionResult {BoardEmu::Board::ActionInterrupt,
                                                     BoardEmu::Board::ActionCancelled, {}}});
    } else {
        board.forceCode(Tx, TxEscrow, 0x82, 1);
    }
    end(c.ending);
    ASSERT_FALSE(HasFatalFailure());
    expectEnded(c.completion, c.booked);
    ASSERT_TRUE(events->settledByPasses(e()));
    EXPECT_EQ(events->list().back(), c.settled);
    EXPECT_EQ(registerText(), c.settledBooks);
    expectHeadOk(c.tamperLines);
}

INSTANTIATE_TEST_SUITE_P(
    Flows, UnmovedEscrow,
    ::testing::Values(
        // A failed accept tampers the register whatever moved: the sale
        // needs someone to look at the machine.
        UnmovedCase {"AcceptInterrupted", Ending::Accept, Unmoved::Interrupted, "AcceptFinished(350,{},{},{})",
                     "carousels {0:8,1:4} hoppers {0:6} V {} P {50:1} coinbox {} lost {}", {3152},
                     "EscrowSettled({50:1},coinbox)",
                     "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {50:1} lost {}"},
        UnmovedCase {"AcceptRefused", Ending::Accept, Unmoved::Refused, "AcceptFinished(202,{},{},{})",
                     "carousels {0:8,1:4} hoppers {0:6} V {} P {50:1} coinbox {} lost {}", {3152},
                     "EscrowSettled({50:1},coinbox)",
                     "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {50:1} lost {}"},
        UnmovedCase {"CancelInterrupted", Ending::Cancel, Unmoved::Interrupted,
                     "CancelFinished(350,{},{},{},{},owed {50:1})",
                     "carousels {0:8,1:4} hoppers {0:6} V {} P {50:1} coinbox {} lost {}", {},
                     "EscrowSettled({50:1},user)", "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
        UnmovedCase {"CancelRefused", Ending::Cancel, Unmoved::Refused, "CancelFinished(202,{},{},{},{},owed {50:1})",
                     "carousels {0:8,1:4} hoppers {0:6} V {} P {50:1} coinbox {} lost {}", {},
                     "EscrowSettled({50:1},user)", "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
        // The dropped coins wait in the escrow: neither dispensed nor lost,
        // but owed.
        UnmovedCase {"OutputInterrupted", Ending::Output, Unmoved::Interrupted,
                     "OutputFailure(350,{},{},{},{},{},{},{},owed {100:2})",
                     "carousels {0:6,1:4} hoppers {0:6} V {} P {100:2} coinbox {} lost {}", {},
                     "EscrowSettled({100:2},user)", "carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
        UnmovedCase {"OutputRefused", Ending::Output, Unmoved::Refused,
                     "OutputFailure(202,{},{},{},{},{},{},{},owed {100:2})",
                     "carousels {0:6,1:4} hoppers {0:6} V {} P {100:2} coinbox {} lost {}", {},
                     "EscrowSettled({100:2},user)", "carousels {0:6,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"}),
    [](const ::testing::TestParamInfo<UnmovedCase>& info) { return std::string(info.param.name); });

// ---- Line noise during a pending sale ----------------------------------------------------------------

class LineNoise : public CutShort, public ::testing::WithParamInterface<bool> {};

TEST_P(LineNoise, ThePendingSaleGoesOnAndIsAccepted)
{
    const bool nodeRemoved = GetParam();
    // The action's wait reads its status: that is the exchange that loses
    // its answers.
    board.setIndications(false);
    EngineTestAccess::driver(e()).setAnswerWait(AnswerWait);
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());

    if (nodeRemoved) {
        emulator.removeNode();
        emulator.restoreNode(300);
    } else {
        BoardEmu::AnswerFault lost;
        lost.drop = true;
        // The answer and the answer to its retransmission.
        emulator.injectAnswerFault(lost, 2);
    }
    // Long enough for the link to lose its session and come back.
    std::this_thread::sleep_for(AnswerWait * 3);
    ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::driver(e()).isActive(); }, 10000));
    EXPECT_EQ(tamperLog(), "");

    coin(1, Carousel, 0);
    PositionMap v;
    StorageMap p;
    ASSERT_EQ(e().transactionInputPause(v, p), Common::Success);
    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1, 15000));
    EXPECT_EQ(events->list().back(), "AcceptFinished(0,{0:2},{},{})");
    ASSERT_TRUE(waitFlowIdle());
    expectNothingOpen();
    expectHeadOk();
}

INSTANTIATE_TEST_SUITE_P(Sale, LineNoise, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& info) {
    return std::string(info.param ? "NodeRemoved" : "ExchangeLost");
});

// ---- A settings restart without the device --------------------------------------------------------

// The restart of a running engine does not give up on a device node that is
// gone: the link keeps trying to open it, as after a replug, and once the
// node is back the board is initialised and polled again and sells, without
// another start.
TEST_F(CutShort, ASettingsRestartWithoutItsDeviceComesBackWithTheNode)
{
    SignalRecorder<> initialized(e().boardInitialized);
    emulator.removeNode();
    // A period the timer reaches: the poller finds the board by itself.
    ASSERT_EQ(e().setConfig({{"statusPeriod", 100}}), Ec::Success);
    EXPECT_TRUE(logs.waitFor("Restarted!"));
    EXPECT_TRUE(e().isRunning());
    EXPECT_TRUE(logs.waitFor("Will keep trying to open it"));
    EXPECT_FALSE(e().isActive());

    emulator.restoreNode();
    ASSERT_TRUE(initialized.waitCount(1, 30000));
    ASSERT_TRUE(waitUntil([this] { return e().isActive(); }, 30000));
    saleCompletes();
    expectHeadOk();
}

// ---- The board restarting during a sale -------------------------------------------------------------

TEST_F(CutShort, ABoardRestartInASaleIsDealtWithAtTheEndOfTheSale)
{
    SignalRecorder<> initialized(e().boardInitialized);
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(3, Escrow, 0);
    ASSERT_TRUE(waitPendingInput());

    emulator.restart();
    ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::driver(e()).isActive(); }, 15000));
    for (int i = 0; i < 3; ++i) {
        e().maintenanceCacher();
    }
    EXPECT_TRUE(logs.waitFor("initialization deferred until the running flow ends"));

    // Paused, the sale still holds the board's transaction: no
    // initialisation closes it under its requester.
    PositionMap v;
    StorageMap p;
    ASSERT_EQ(e().transactionInputPause(v, p), Common::Success);
    ASSERT_TRUE(waitFlowIdle());
    for (int i = 0; i < 3; ++i) {
        e().maintenanceCacher();
    }
    EXPECT_EQ(initialized.count(), 0u);
    EXPECT_TRUE(coinRegister->hasActiveTransaction());

    events->clear();
    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_EQ(events->list().back(), "AcceptFinished(0,{},{50:1},{})");
    EXPECT_EQ(registerText(), "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {50:1} lost {}");

    // The first pass after the sale initialises the board.
    e().maintenanceCacher();
    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_EQ(registerText(), "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {50:1} lost {}");
    expectNothingOpen();
    expectStockAsBoard();
    expectHeadOk();
}

// ---- The engine's stop on a board that does not answer ----------------------------------------------

// AfterItsFirstAnswer: the board answers the stop's first look at the sale,
// and nothing after it.
enum class Silent { Board, DuringTheStop, SettingsRestart, AfterItsFirstAnswer };

class SilentStop : public CutShort, public ::testing::WithParamInterface<Silent> {};

TEST_P(SilentStop, EndsWithinItsBound)
{
    const Silent silent = GetParam();
    if (silent != Silent::SettingsRestart) {
        // A paused sale: the stop has a transaction to close. (Settings are
        // refused beside one.)
        pausedSale(1, Carousel);
        ASSERT_FALSE(HasFatalFailure());
    }

    // Set by the slot, on the thread that stops the engine: this one.
    std::optional<std::chrono::steady_clock::time_point> stoppedAt;
    const int slot = e().stopped.connect([&stoppedAt] { stoppedAt = std::chrono::steady_clock::now(); });
    std::thread silencer;
    std::thread poller;
    if (silent == Silent::AfterItsFirstAnswer) {
        board.onExecuted(Tx, TxStatus, [this] { emulator.silence(); }, true);
    } else if (silent == Silent::DuringTheStop) {
        silencer = std::thread([this] {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            emulator.silence();
        });
    } else {
        emulator.silence();
        // The board is quiet while the poller asks it something.
        poller = std::thread([this] { e().maintenanceCacher(); });
        EXPECT_TRUE(emulator.waitUntil(
            [](const std::vector<BoardEmu::Request>& requests) {
                return std::any_of(requests.begin(), requests.end(),
                                   [](const BoardEmu::Request& r) { return r.silenced; });
            },
            5000));
    }
    const auto begun = std::chrono::steady_clock::now();
    if (silent == Silent::SettingsRestart) {
        EXPECT_EQ(e().setConfig(nlohmann::json {{"statusPeriod", 1234}}), Common::Success);
    } else {
        e().stop();
    }
    e().stopped.disconnect(slot);
    if (silencer.joinable()) {
        silencer.join();
    }
    // The poller's pass ends with the board's silence, before the fixture
    // and its engine are gone.
    emulator.endSilence();
    if (poller.joinable()) {
        poller.join();
    }
    ASSERT_TRUE(stoppedAt.has_value()) << "the engine never announced its stop";
    RecordProperty("stop_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(*stoppedAt - begun).count()));
    EXPECT_LT(*stoppedAt - begun, std::chrono::seconds(15));
    EXPECT_TRUE(waitFlowIdle());
}

std::string silentName(const ::testing::TestParamInfo<Silent>& info)
{
    const char* const names[] = {"SilentBoard", "SilentDuringTheStop", "SettingsRestart", "SilentAfterItsFirstAnswer"};
    return names[static_cast<int>(info.param)];
}

INSTANTIATE_TEST_SUITE_P(Board, SilentStop,
                         ::testing::Values(Silent::Board, Silent::DuringTheStop, Silent::SettingsRestart,
                                           Silent::AfterItsFirstAnswer),
                         silentName);

// ---- A coin where the layout has no place for it -------------------------------------------------

TEST_F(CutShort, ACoinAtAnUnknownPositionIsAFailureAndTampers)
{
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());
    // Carousel 7 is no carousel of the layout.
    ASSERT_TRUE(board.finishInput(0x00, 0x06, {1, Carousel, 7}));
    ASSERT_TRUE(events->waitCount("RecoverFinished", 1, 15000));
    ASSERT_TRUE(waitFlowIdle());
    EXPECT_EQ(events->list().back(), "RecoverFinished(152,{},{},{},{})");
    expectNothingOpen();
    expectHeadOk({2412});
}

}  // namespace
