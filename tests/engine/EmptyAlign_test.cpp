// Emptying carousels and hoppers into the coin box in groups of one board
// transaction each, with coins that run out and no-coin drops; aligning a
// carousel whose drum reports an error; and requests that meet a running
// flow.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "support/BoardBytes.h"
#include "support/FlowFixture.h"

using namespace EngineTest;
using Ec = Common::ErrorCode;

namespace {

// Peripheral type byte that the alignment's management commands carry right after their command
// byte, as indexOf and sentAndRun match it ahead of the carousel number.
constexpr uint8_t Carousel = 2;
// Carousel status that setDrumError leads the board to report; tests wait for it before aligning,
// and the stuck case's log prints the same value.
constexpr uint8_t DrumError = 0x83;

// Index of the first request of (category, command) whose arguments start
// with `args`, or -1.
long indexOf(const std::vector<BoardEmu::Request>& requests, uint8_t category, uint8_t command,
             const std::vector<uint8_t>& args)
{
    // Linear scan that returns the first match, so a command sent twice yields its earliest index;
    // a payload is laid out as category, command, then arguments, and the size check keeps
    // std::equal from reading past a short payload (arguments {Carousel, 1, 5} need at least five
    // bytes).
    for (size_t i = 0; i < requests.size(); ++i) {
        const auto& p = requests[i].payload;
        if (p.size() >= 2 + args.size() && p[0] == category && p[1] == command
            && std::equal(args.begin(), args.end(), p.begin() + 2)) {
            return static_cast<long>(i);
        }
    }
    // A missing request yields -1, which any EXPECT_LT against an earlier, found index then fails.
    return -1;
}

// The answer of a request that may wait for flowMutex at most its bound.
Ec boundedAnswer(std::function<Ec()> call)
{
    // The call runs on its own thread so the test can time it instead of blocking on it.
    auto answer = std::async(std::launch::async, std::move(call));
    // The bound is the engine's own flow-lock wait plus a 1.5 s margin; a timeout only records a
    // failure, and get() below still waits for the answer.
    EXPECT_EQ(answer.wait_for(Engine::FlowLockWait + std::chrono::milliseconds(1500)), std::future_status::ready)
        << "the request waited for the running flow";
    return answer.get();
}

// ---- Emptying ----------------------------------------------------------------------------

TEST_P(FlowRow, S8a_EmptyingACarouselInGroupsFindsEveryCoin)
{
    // A count of 0 empties whatever the carousel holds; the fixture's register starts with eight
    // coins at carousel 0.
    ASSERT_EQ(e().transactionEmptyCarousel(0, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1));
    expectIdle();
    // The event's fields as the other tests here vary them: result code, position, coins counted,
    // coins booked lost, then a map.
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(0,0,8,0,{})"}));
    EXPECT_EQ(registerText(), "carousels {1:4} hoppers {0:6} V {} P {} coinbox {100:8} lost {}");
    // The eight booked coins are the eight unmarked actions across the first two groups; the
    // emptying still opens a third group, all of whose actions are marked, before it finishes, and
    // no group holds more than five actions before its E1.
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 C0 C0 C0 C0 E1", "C0 C0 C0 C0! C0! E1",
                                                             "C0! C0! C0! E1"}));
    expectHeadOk();
}

TEST_P(FlowRow, S8b_CarouselRunningOutBooksTheRestLost)
{
    // The board holds six coins while the register books eight, so 8 − 6 = 2 end up booked lost.
    board.setCarouselStock(0, 6);
    ASSERT_EQ(e().transactionEmptyCarousel(0, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(0,0,6,2,{})"}));
    EXPECT_EQ(registerText(), "carousels {1:4} hoppers {0:6} V {} P {} coinbox {100:6} lost {100:2}");
    // Two groups are enough here: five coins, then the sixth followed by marked actions.
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 C0 C0 C0 C0 E1", "C0 C0! C0! C0! E1"}));
    expectHeadOk();
}

TEST_P(FlowRow, S8c_NoCoinSlotDoesNotLeaveALaterCoinUncounted)
{
    // With three coins booked and the first action scripted as a no-coin drop, the emptying goes
    // on and still counts the three coins that follow it.
    bookRegister(PositionMap({{0, 3}, {1, 4}}));
    board.scriptActions(BoardEmu::Board::ActionCarousel, 0, {BoardEmu::ActionResult::noCoin()});
    ASSERT_EQ(e().transactionEmptyCarousel(0, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(0,0,3,0,{})"}));
    EXPECT_EQ(registerText(), "carousels {1:4} hoppers {0:6} V {} P {} coinbox {100:3} lost {}");
    // The scripted drop is the first marked action of the first group; the three coins come after
    // it.
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0! C0 C0 C0 C0! E1", "C0! C0! C0! E1"}));
    expectHeadOk();
}

TEST_P(FlowRow, S9_EmptyingAHopper)
{
    // The hopper's six coins go to coinbox value 50; its register entry stays as 0, whereas an
    // emptied carousel drops out of the carousels list.
    ASSERT_EQ(e().transactionEmptyHopper(0, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyHopperFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyHopperFinished(0,0,6,0,{})"}));
    EXPECT_EQ(registerText(), "carousels {0:8,1:4} hoppers {0:0} V {} P {} coinbox {50:6} lost {}");
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"H0 H0 H0 H0 H0 E1", "H0 H0! H0! H0! E1"}));
    expectHeadOk();
}

// ---- Alignment ------------------------------------------------------------------------------

TEST_P(FlowRow, S10_AlignmentEmptiesTheCarouselAndLetsGoOfTheSignal)
{
    board.setDrumError(1);
    ASSERT_TRUE(waitCarouselStatus(1, DrumError));
    // Snapshot of the completion signal's slots, compared at the end to show the alignment's
    // temporary slot left again.
    const size_t slots = e().transactionEmptyCarouselFinished.slotCount();
    // Cleared so that commands() below holds only this alignment's requests.
    emulator.clearReceived();
    // What the status said each time it changed, and how many flow events
    // had come by then. No poller pass runs here.
    std::mutex statusMutex;
    std::vector<std::string> statuses;
    // Each statusChanged records the activity and how many flow events were already listed;
    // "active after 0" means the status came back before either event of the alignment.
    const int statusSlot = e().statusChanged.connect([&] {
        const std::string said = std::string(e().isActive() ? "active" : "inactive") + " after "
            + std::to_string(events->list().size());
        std::lock_guard<std::mutex> lock(statusMutex);
        statuses.push_back(said);
    });

    ASSERT_EQ(e().alignCarousel(1), Common::Success);
    ASSERT_TRUE(events->waitCount("carouselAlignFinished", 1));
    expectIdle();
    // Disconnected before the vector is compared, so no later emit can append to it.
    e().statusChanged.disconnect(statusSlot);
    EXPECT_EQ(events->list(),
              std::vector<std::string>({"EmptyCarouselFinished(0,1,4,0,{})", "carouselAlignFinished(1,0)"}));
    // The status shows the carousel back once its reset cleared the error,
    // before the emptying ends and the alignment's end is announced, not
    // whenever the poller looks at it next.
    EXPECT_EQ(statuses, std::vector<std::string>({"active after 0"}));
    // Carousel 1's four coins went to coinbox value 200 and its entry is gone.
    EXPECT_EQ(registerText(), "carousels {0:8} hoppers {0:6} V {} P {} coinbox {200:4} lost {}");

    // Command 5, the reset and the status read, in this order, before the
    // first transaction.
    const auto requests = commands();
    // Each lookup takes the first match; with align found, a missing later request gives -1 and
    // breaks the EXPECT_LT chain below.
    const long align = indexOf(requests, 0x10, 0x23, {Carousel, 1, 5});
    const long reset = indexOf(requests, 0x10, 0x22, {Carousel, 1});
    const long status = indexOf(requests, 0x10, 0x20, {Carousel, 1});
    const long start = indexOf(requests, 0x20, 0x00, {});
    ASSERT_GE(align, 0);
    EXPECT_LT(align, reset);
    EXPECT_LT(reset, status);
    EXPECT_LT(status, start);

    // The completion slot removed itself, and only itself.
    EXPECT_TRUE(waitUntil([&] { return e().transactionEmptyCarouselFinished.slotCount() == slots; }));
    // Aligning carousel 0, which never reported the drum error, is answered IllegalPosition.
    EXPECT_EQ(e().alignCarousel(0), Common::IllegalPosition);

    events->clear();
    // Carousel 1 is already booked empty, so this emptying counts zero coins.
    ASSERT_EQ(e().transactionEmptyCarousel(1, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(0,1,0,0,{})"}));
    expectHeadOk();
}

TEST_P(FlowRow, S13_TamperedRegisterIsStillEmptiedAndAlignedButNothingElse)
{
    // Flagging the register and reloading makes the engine start with a tampered register.
    coinRegister->setTampered(1, Common::RegisterRestore);
    reloadEngine();
    ASSERT_FALSE(HasFatalFailure());
    board.setIndications(GetParam());
    ASSERT_TRUE(coinRegister->isTampered());

    // Emptying is still allowed while the register is tampered.
    ASSERT_EQ(e().transactionEmptyCarousel(1, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(0,1,4,0,{})"}));

    emulator.clearReceived();
    // Sales, feeding, pay-outs and hopper emptying are all refused, and none of them sends a
    // transaction command.
    EXPECT_EQ(e().transactionFeedStart(), Common::TransactionTampered);
    EXPECT_EQ(e().transactionFeedStop(), Common::TransactionTampered);
    EXPECT_EQ(e().transactionOutput(at(0, 1), PositionMap()), Common::TransactionTampered);
    EXPECT_EQ(e().transactionEmptyHopper(0, 0), Common::TransactionTampered);
    EXPECT_TRUE(txCommands().empty());

    board.setDrumError(0);
    // Carousel 0 needs the drum error before its alignment is accepted.
    ASSERT_TRUE(waitCarouselStatus(0, DrumError));
    ASSERT_EQ(e().alignCarousel(0), Common::Success);
    ASSERT_TRUE(events->waitCount("carouselAlignFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list().back(), "carouselAlignFinished(0,0)");
    // Coinbox value 200 holds carousel 1's four coins from above, and value 100 holds the eight
    // that the alignment's emptying took from carousel 0.
    EXPECT_EQ(registerText(), "carousels {} hoppers {0:6} V {} P {} coinbox {200:4,100:8} lost {}");
    expectHeadOk({1});
}

TEST_P(FlowRow, S14a_RequestsDuringAFlowAnswer150AndLeaveItAlone)
{
    // An alignment asked for during a sale.
    board.setDrumError(1);
    ASSERT_TRUE(waitCarouselStatus(1, DrumError));
    // The sale must be waiting for coins so that the alignment really meets a running flow.
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());
    // The alignment is refused with TransactionInProgress within the bound, and the sale goes on
    // untouched.
    EXPECT_EQ(boundedAnswer([this] { return e().alignCarousel(1); }), Common::TransactionInProgress);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());
    PositionMap virtualEscrow;
    StorageMap physicalEscrow;
    ASSERT_EQ(e().transactionInputPause(virtualEscrow, physicalEscrow), Common::Success);
    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
    expectIdle();
    // The coin accepted here lands on carousel 0, which the later emptying counts.
    EXPECT_EQ(events->list(), std::vector<std::string>({"coinInserted(100,2,0)", "AcceptFinished(0,{0:1},{},{})"}));

    // Starts asked for during an emptying, slowed down so that it outlasts
    // their bounded wait.
    events->clear();
    BoardEmu::AnswerFault slow;
    // A 60 ms delay on each answer makes the emptying outlast the three starts' bounded waits.
    slow.delayMs = 60;
    emulator.injectAnswerFault(slow, 200);
    ASSERT_EQ(e().transactionEmptyCarousel(0, 0), Common::Success);
    // Waiting until the register has an active transaction makes sure the starts meet the emptying
    // and do not race ahead of it.
    ASSERT_TRUE(waitUntil([this] { return coinRegister->hasActiveTransaction(); }, 10000));
    // Each start runs on its own thread, so all three wait for the lock at the same time.
    auto input = std::async(std::launch::async, [this] { return boundedAnswer([this] { return e().transactionInputStart(); }); });
    auto feed = std::async(std::launch::async, [this] { return boundedAnswer([this] { return e().transactionFeedStart(); }); });
    auto output = std::async(std::launch::async,
                             [this] { return boundedAnswer([this] { return e().transactionOutput(at(1, 1), {}); }); });
    EXPECT_EQ(input.get(), Common::TransactionInProgress);
    EXPECT_EQ(feed.get(), Common::TransactionInProgress);
    EXPECT_EQ(output.get(), Common::TransactionInProgress);

    // The long timeout allows for the slowed answers.
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1, 60000));
    expectIdle();
    emulator.clearFaults();
    // Nine coins: the eight the fixture started with plus the one accepted during the sale, 8 + 1
    // = 9.
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(0,0,9,0,{})"}));
    EXPECT_EQ(registerText(), "carousels {1:4} hoppers {0:6} V {} P {} coinbox {100:9} lost {}");
    expectHeadOk();
}

// Every FlowRow test runs twice, with indications on and off, named by indicationsName.
INSTANTIATE_TEST_SUITE_P(Indications, FlowRow, ::testing::Values(true, false), indicationsName);

// ---- A flow that holds the lock between its board transactions ---------------------------

class Requests : public FlowFixture {};

TEST_F(Requests, StartsGiveUpOnAFlowThatKeepsTheLock)
{
    board.setDrumError(1);
    ASSERT_TRUE(waitCarouselStatus(1, DrumError));
    emulator.clearReceived();
    // Holding the engine's flow mutex from the test thread makes every start wait out its bound
    // and give up.
    std::unique_lock<std::mutex> held(EngineTestAccess::flowMutex(e()));
    EXPECT_EQ(boundedAnswer([this] { return e().transactionInputStart(); }), Common::TransactionInProgress);
    EXPECT_EQ(boundedAnswer([this] { return e().transactionFeedStart(); }), Common::TransactionInProgress);
    EXPECT_EQ(boundedAnswer([this] { return e().transactionOutput(at(0, 1), {}); }), Common::TransactionInProgress);
    EXPECT_EQ(boundedAnswer([this] { return e().alignCarousel(1); }), Common::TransactionInProgress);
    held.unlock();
    // Once the lock is free, the abandoned requests log that they gave up; none of them reached
    // the board or opened a transaction.
    EXPECT_TRUE(logs.waitFor("Feed Start: another flow is still running"));
    EXPECT_TRUE(logs.waitFor("Output: another flow is still running"));
    EXPECT_TRUE(logs.waitFor("Align: another flow is still running"));
    EXPECT_TRUE(txCommands().empty());
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_TRUE(events->list().empty());
}

// One of the alignment's commands (the drum's turn, the carousel's reset,
// its status read) meets trouble on the line.
enum class LineTrouble {
    // The board restarts right as the command reaches it and cannot read
    // it.
    Restart,
    // The board runs the command, but its answers are lost.
    AnswersLost,
    // The board restarts on it as the engine's stop begins.
    RestartAsTheStopBegins,
};

// name labels the instantiation, command is the management command that meets the trouble, and
// trouble chooses how.
struct AlignCase {
    const char* name;
    uint8_t command;
    LineTrouble trouble;
};

// gtest prints a parameter through PrintTo, so failure messages show the case's name.
void PrintTo(const AlignCase& c, std::ostream* os)
{
    *os << c.name;
}

class AlignmentResent : public FlowFixture, public ::testing::WithParamInterface<AlignCase> {
protected:
    // The alignment's command for the carousel as the board received it,
    // and as it ran it.
    std::pair<size_t, size_t> sentAndRun(uint8_t position)
    {
        // first counts every copy the board received; second leaves out rejected and repeated
        // ones, so it counts the runs.
        std::pair<size_t, size_t> counts;
        for (const auto& r : emulator.received()) {
            const auto& p = r.payload;
            // The size check guards the index into p[3].
            if (p.size() >= 4 && p[0] == Mgmt && p[1] == GetParam().command && p[2] == Carousel
                && p[3] == position) {
                ++counts.first;
                counts.second += r.rejected || r.repeated ? 0 : 1;
            }
        }
        return counts;
    }
};

// None of the alignment's commands moves a coin: one the board did not
// answer goes out once more, under the new key once the link has it, and
// the alignment runs to its emptying. A board that fails it again ends the
// alignment with the line's code, having emptied nothing; so does the stop
// that has begun, which sends nothing once more.
TEST_P(AlignmentResent, ACommandTheBoardDidNotAnswerGoesOutOnceMore)
{
    const AlignCase& c = GetParam();
    board.setDrumError(1);
    ASSERT_TRUE(waitCarouselStatus(1, DrumError));
    emulator.clearReceived();
    switch (c.trouble) {
    case LineTrouble::Restart:
        board.restartOnNext(Mgmt, c.command);
        break;
    case LineTrouble::AnswersLost:
        // Both answers lost cost two answer waits: short ones here.
        EngineTestAccess::driver(e()).setAnswerWait(AnswerWait);
        board.loseAnswer(Mgmt, c.command, 1);
        break;
    case LineTrouble::RestartAsTheStopBegins:
        // The restart hook begins the engine's stop, so the resend is skipped: the command went
        // out once, never ran, and the alignment ends with code 81.
        emulator.onRestart([this] { beginStop(); });
        board.restartOnNext(Mgmt, c.command);
        ASSERT_EQ(e().alignCarousel(1), Common::Success);
        ASSERT_TRUE(events->waitCount("carouselAlignFinished", 1));
        EXPECT_EQ(events->list(), std::vector<std::string>({"carouselAlignFinished(1,81)"}));
        EXPECT_EQ(sentAndRun(1), std::make_pair(size_t {1}, size_t {0}));
        awaitStop();
        // The board's next transaction id is untouched, so no board transaction was opened.
        EXPECT_EQ(board.withState([](BoardEmu::BoardState& s) { return s.nextTransactionId; }), firstTransactionId);
        EXPECT_EQ(registerText(), "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
        return;
    }
    ASSERT_EQ(e().alignCarousel(1), Common::Success);
    ASSERT_TRUE(events->waitCount("carouselAlignFinished", 1, 15000));
    EXPECT_TRUE(waitFlowIdle());
    EXPECT_EQ(events->list(),
              std::vector<std::string>({"EmptyCarouselFinished(0,1,4,0,{})", "carouselAlignFinished(1,0)"}));
    // Lost answers mean the board ran both copies; a restart means the first copy was never read,
    // so only the resend ran.
    EXPECT_EQ(sentAndRun(1).second, c.trouble == LineTrouble::AnswersLost ? 2u : 1u);
    // The logged failure code depends on the trouble: a timeout when answers are lost, an
    // authentication failure after a restart.
    EXPECT_TRUE(logs.waitFor("failed with: " + Common::ec2str(c.trouble == LineTrouble::AnswersLost
                                                                   ? Common::TransmissionTimeout
                                                                   : Common::TransmissionAuthenticationFailed)
                             + "; the command goes out once more"));
    EXPECT_EQ(registerText(), "carousels {0:8} hoppers {0:6} V {} P {} coinbox {200:4} lost {}");
    // Only the plain restart goes on to the case where the resend fails as well.
    if (c.trouble != LineTrouble::Restart) {
        return;
    }
    EXPECT_EQ(emulator.restartCount(), 1u);

    events->clear();
    board.setDrumError(0);
    ASSERT_TRUE(waitCarouselStatus(0, DrumError));
    emulator.clearReceived();
    std::atomic<bool> again {true};
    // The hook re-arms a restart once, so the resend meets a restart too; exchange makes it fire
    // only on the first restart.
    emulator.onRestart([this, &again, command = c.command] {
        if (again.exchange(false)) {
            board.restartOnNext(Mgmt, command);
        }
    });
    board.restartOnNext(Mgmt, c.command);
    ASSERT_EQ(e().alignCarousel(0), Common::Success);
    ASSERT_TRUE(events->waitCount("carouselAlignFinished", 1));
    EXPECT_TRUE(waitFlowIdle());
    EXPECT_EQ(events->list(), std::vector<std::string>({"carouselAlignFinished(0,81)"}));
    // One restart from the first alignment plus two here gives 1 + 2 = 3.
    EXPECT_EQ(emulator.restartCount(), 3u);
    // Carousel 0's command was sent twice and ran neither time, so nothing was emptied and no
    // transaction was opened.
    EXPECT_EQ(sentAndRun(0), std::make_pair(size_t {2}, size_t {0}));
    EXPECT_TRUE(txCommands().empty());
    EXPECT_FALSE(boardHasOpenTransaction());
    EXPECT_EQ(registerText(), "carousels {0:8} hoppers {0:6} V {} P {} coinbox {200:4} lost {}");
}

// Each case's name field becomes the test's name.
INSTANTIATE_TEST_SUITE_P(
    Commands, AlignmentResent,
    ::testing::Values(AlignCase {"DrumTurnRestart", MgmtPeripheralCommand, LineTrouble::Restart},
                      AlignCase {"ResetRestart", MgmtPeripheralReset, LineTrouble::Restart},
                      AlignCase {"StatusReadRestart", MgmtPeripheralStatus, LineTrouble::Restart},
                      AlignCase {"ResetAnswersLost", MgmtPeripheralReset, LineTrouble::AnswersLost},
                      AlignCase {"ResetRestartAsTheStopBegins", MgmtPeripheralReset,
                                 LineTrouble::RestartAsTheStopBegins}),
    [](const ::testing::TestParamInfo<AlignCase>& info) { return std::string(info.param.name); });

TEST_F(Requests, DrumErrorThatOutlastsTheAlignmentEmptiesNothing)
{
    // A stuck drum error persists through the alignment's reset, which ends with 202 and leaves
    // the register as it was.
    board.setDrumError(1, BoardEmu::DrumError::Stuck);
    ASSERT_TRUE(waitCarouselStatus(1, DrumError));
    emulator.clearReceived();
    ASSERT_EQ(e().alignCarousel(1), Common::Success);
    ASSERT_TRUE(events->waitCount("carouselAlignFinished", 1));
    EXPECT_TRUE(waitFlowIdle());
    EXPECT_EQ(events->list(), std::vector<std::string>({"carouselAlignFinished(1,202)"}));
    EXPECT_TRUE(logs.waitFor("Align: carousel still in error state: 0x83"));
    EXPECT_TRUE(txCommands().empty());
    EXPECT_EQ(registerText(), "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
}

// ---- Layouts with gaps and limits ------------------------------------------------------------

FlowLayoutOptions carouselsZeroAndTwo()
{
    FlowLayoutOptions options;
    // Carousels 0 and 2 are configured; position 1 is a gap.
    options.carousels = {0, 2};
    return options;
}

class GappedLayout : public FlowFixture {
protected:
    GappedLayout()
        : FlowFixture(carouselsZeroAndTwo())
    {
    }
};

TEST_F(GappedLayout, TheHighestCarouselIsAlignedAndGuardsTheOnesBelow)
{
    board.setDrumError(2);
    ASSERT_TRUE(waitCarouselStatus(2, DrumError));
    // With carousel 2 in drum error, aligning 0 is refused with the log naming carousel 2, and 1
    // is refused as out of range.
    EXPECT_EQ(e().alignCarousel(0), Common::IllegalPosition);
    EXPECT_TRUE(logs.waitFor("Align: a lower carousel (2) has drum error"));
    EXPECT_EQ(e().alignCarousel(1), Common::IllegalPosition);
    EXPECT_TRUE(logs.waitFor("Align: requested carousel (1) out of range"));

    ASSERT_EQ(e().alignCarousel(2), Common::Success);
    ASSERT_TRUE(events->waitCount("carouselAlignFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(),
              std::vector<std::string>({"EmptyCarouselFinished(0,2,4,0,{})", "carouselAlignFinished(2,0)"}));
    // Carousel 2's four coins go to the coinbox; carousel 0 keeps its eight.
    EXPECT_EQ(registerText(), "carousels {0:8} hoppers {0:6} V {} P {} coinbox {200:4} lost {}");
    expectHeadOk();
}

FlowLayoutOptions coinLimitZero()
{
    FlowLayoutOptions options;
    // A coin limit of 0 for the layout.
    options.coinLimit = 0;
    return options;
}

class NoCoinLimit : public FlowFixture {
protected:
    NoCoinLimit()
        : FlowFixture(coinLimitZero())
    {
    }
};

TEST_F(NoCoinLimit, EmptyingFinishesAtOnceWithoutAWordToTheBoard)
{
    ASSERT_EQ(e().transactionEmptyCarousel(0, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1));
    ASSERT_EQ(e().transactionEmptyHopper(0, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyHopperFinished", 1));
    EXPECT_TRUE(waitFlowIdle());
    // Both emptyings end with first field 10 and zero coins, no transaction command is sent, and
    // the register stays as it was.
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(10,0,0,0,{})",
                                                        "EmptyHopperFinished(10,0,0,0,{})"}));
    EXPECT_TRUE(txCommands().empty());
    EXPECT_EQ(registerText(), "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    expectHeadOk();
}

// With the carousel output sensor every dropped coin is counted, also
// beyond what the register held; without it no more than that.
FlowLayoutOptions withOutputSensor()
{
    FlowLayoutOptions options;
    // Raw XML fragment adding an opto device at the carousel_output position.
    options.extraDevices = R"(        <opto>
            <position>carousel_output</position>
        </opto>
)";
    return options;
}

class OutputSensor : public FlowFixture {
protected:
    OutputSensor()
        : FlowFixture(withOutputSensor())
    {
    }
};

TEST_F(OutputSensor, CountsEveryCoinTheCarouselDrops)
{
    // The register books three coins while the board holds five; with the sensor all five are
    // counted and booked to the coinbox.
    bookRegister(PositionMap({{0, 3}, {1, 4}}));
    board.setCarouselStock(0, 5);
    ASSERT_EQ(e().transactionEmptyCarousel(0, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(0,0,5,0,{})"}));
    EXPECT_EQ(registerText(), "carousels {1:4} hoppers {0:6} V {} P {} coinbox {100:5} lost {}");
}

class Emptying : public FlowFixture {};

TEST_F(Emptying, CountsNoMoreThanTheRegisterHeldWithoutTheSensor)
{
    // Same stock without the sensor: only the three booked coins are counted, and nothing is
    // booked lost.
    bookRegister(PositionMap({{0, 3}, {1, 4}}));
    board.setCarouselStock(0, 5);
    ASSERT_EQ(e().transactionEmptyCarousel(0, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(0,0,3,0,{})"}));
    EXPECT_EQ(registerText(), "carousels {1:4} hoppers {0:6} V {} P {} coinbox {100:3} lost {}");
}

TEST_F(Emptying, PartialEmptyingAsksForNoMoreThanTheRegisterHolds)
{
    bookRegister(PositionMap({{0, 3}, {1, 4}}));
    // Five coins are asked for but the register holds three, so one group of three actions goes
    // out.
    ASSERT_EQ(e().transactionEmptyCarousel(0, 5), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyCarouselFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyCarouselFinished(0,0,3,0,{})"}));
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C0 C0 C0 E1"}));
    expectHeadOk();
}

TEST_F(Emptying, GroupThatCannotStartEndsTheEmptyingWithItsCode)
{
    // Forces code 0x82 on a transaction start; the first group still completes, so five coins are
    // booked and the hopper keeps 6 − 5 = 1 as the emptying ends with 202.
    board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, 0x00, 0x82, 1, 1);
    ASSERT_EQ(e().transactionEmptyHopper(0, 0), Common::Success);
    ASSERT_TRUE(events->waitCount("EmptyHopperFinished", 1));
    expectIdle();
    EXPECT_EQ(events->list(), std::vector<std::string>({"EmptyHopperFinished(202,0,5,0,{})"}));
    EXPECT_TRUE(logs.waitFor("## Flow EmptyHopper: failed - Device"));
    EXPECT_EQ(registerText(), "carousels {0:8,1:4} hoppers {0:1} V {} P {} coinbox {50:5} lost {}");
    expectHeadOk();
}

} // namespace
