// The coin input of a sale on the emulated board: coins taken, the pause, the
// automatic pause, the recovery, accept and cancel, and the races between
// them.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "support/BoardBytes.h"
#include "support/EngineFixture.h"
#include "support/FlowEvents.h"
#include "support/FlowLayout.h"
#include "support/MapText.h"
#include "support/RecordingRegister.h"

using namespace EngineTest;
using Action = CoinBoard::Transaction::Action;
using TxState = CoinBoard::Transaction::State;
using Ec = Common::ErrorCode;

namespace {

// The flow layout without channel 4: channels 1 -> 100, 2 -> 200, 3 -> 50;
// carousels 0 (channel 1) and 1 (channel 2) of capacity 20; hopper 0 (20);
// coin box 500; escrow 10; coin limit 5, so the input limit is 5.
FlowLayoutOptions inputLayout()
{
    // Erasing key 4 from the default coin map leaves every other default untouched. A test that
    // needs channel 4 would have to build its own layout.
    FlowLayoutOptions options;
    options.coins.erase(4);
    return options;
}

// Holds the result of one transactionInputPause call: its error code and the two escrow maps the
// engine fills through out-parameters. ec starts at General, so a Paused whose call never ran
// cannot read as Success.
struct Paused {
    Ec ec = Common::General;
    PositionMap virtualEscrow;
    StorageMap physicalEscrow;
};

// Builds the engine on inputLayout, puts a recording register in place, starts the engine, books a
// known stock and records engine events. Tests then drive sales through e() and the emulated
// board, and read the outcome from events, the register and the logs.
class InputFlows : public EngineFixture {
protected:
    InputFlows()
        : EngineFixture(flowLayout(inputLayout()))
    {
    }

    // The fixture takes ownership of the returned register. recording keeps a non-owning pointer
    // to it, so it is valid only while the fixture holds that register.
    std::unique_ptr<Register::Interface> makeRegister() override
    {
        auto made = std::make_unique<RecordingMemoryRegister>(*layout);
        recording = made.get();
        return made;
    }

    void SetUp() override
    {
        // Each step is followed by a HasFatalFailure check because a failed ASSERT inside a helper
        // returns only from that helper, not from SetUp.
        EngineFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The answer wait is set before startEngine so that the start and every later exchange use
        // FlowAnswerWait.
        EngineTestAccess::driver(e()).setAnswerWait(FlowAnswerWait);
        startEngine();
        if (HasFatalFailure()) {
            return;
        }
        // The stock is booked after the engine has started. The event recorder is created last, so
        // the booking leaves no events behind.
        bookRegister({{0, 8}, {1, 4}});
        events = std::make_unique<FlowEvents>(e());
    }

    void TearDown() override
    {
        // The event recorder, which was built on the engine, is destroyed before the base
        // teardown.
        events.reset();
        EngineFixture::TearDown();
    }

    // Sets the hopper and the register to a known stock: the given carousel counts, hopper 0
    // holding 6, the given coin box, last transaction 77 and state 0x06. The same counts are then
    // mirrored on the board so that register and board agree. With the default {{0,8},{1,4}},
    // carousel 0 holds 8 coins and carousel 1 holds 4.
    void bookRegister(const PositionMap& carousels, const StorageMap& coinbox = StorageMap())
    {
        ASSERT_EQ(coinRegister->configureHopper(0, 50, 6), Common::Success);
        PositionMap hoppers;
        hoppers[0] = 6;
        ASSERT_EQ(coinRegister->configure(carousels, hoppers, PositionMap(), StorageMap(), coinbox, StorageMap(), 77,
                                          TxState(0x06), {}),
                  Common::Success);
        ASSERT_FALSE(coinRegister->isTampered());
        for (const auto& c : carousels) {
            board.setCarouselStock(c.first, static_cast<uint32_t>(c.second));
        }
        board.setHopperStock(0, 6);
        // Recorded raises and received requests are cleared here, so each test's checks count only
        // what happens after the booking.
        recording->forget();
        emulator.clearReceived();
    }

    Engine& e() { return *engine; }

    bool boardHasPendingInput()
    {
        // Reads the emulated board's state inside withState. The result is false when there is no
        // current transaction or it has no actions. It is true only when the last action is an
        // input that is still pending.
        return board.withState([](BoardEmu::BoardState& s) {
            const BoardEmu::BoardTransaction* t = s.current();
            if (t == nullptr || t->actions.empty()) {
                return false;
            }
            const auto& last = t->actions.back();
            return last.type == BoardEmu::Board::ActionInput && last.pending();
        });
    }

    // The flow waits for a coin: its input is pending on the board and in
    // the register.
    bool waitPendingInput()
    {
        return waitUntil(
            [this] {
                // Both sides must agree before this returns true: the register's last action is an
                // unfinished input, and the board holds that input pending. A coin inserted next
                // therefore lands on an input the engine is already waiting on.
                return coinRegister->hasActions() && coinRegister->isLastActionInput()
                       && !coinRegister->isLastActionDone() && boardHasPendingInput();
            },
            10000);
    }

    // A coin on the pending input; returns once the engine announced it.
    void coin(uint8_t channel, uint8_t type, uint8_t position)
    {
        // The count is taken before the insert, so waiting for before + 1 holds however many coins
        // earlier steps announced.
        const size_t before = events->count("coinInserted");
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(board.insertCoin(channel, type, position));
        ASSERT_TRUE(events->waitCount("coinInserted", before + 1));
    }

    Paused pause()
    {
        // The maps inside p are filled by the engine as out-parameters, next to the returned code.
        Paused p;
        p.ec = e().transactionInputPause(p.virtualEscrow, p.physicalEscrow);
        return p;
    }

    void expectHeadOk()
    {
        // Board and register agree on the head, the register is not tampered, and no raise was
        // recorded since the last booking.
        EXPECT_EQ(storedHead(), boardHead());
        EXPECT_FALSE(coinRegister->isTampered());
        EXPECT_TRUE(recording->raises().empty());
    }

    void expectIdle()
    {
        // Both the register's transaction and the flow must be finished, so the next step of a
        // test starts from no sale.
        EXPECT_TRUE(waitUntil([this] { return !coinRegister->hasActiveTransaction(); }, 10000));
        EXPECT_TRUE(waitFlowIdle(10000));
    }

    void expectEvents(const std::vector<std::string>& expected)
    {
        EXPECT_EQ(events->list(), expected);
    }

    std::string registerText()
    {
        // For example, after S1 this reads "carousels {0:9,1:4} V {} P {}": carousel stock, then
        // the virtual escrow, then the physical escrow.
        return "carousels " + text(coinRegister->getCarousels()) + " V " + text(coinRegister->getVirtualEscrow())
               + " P " + text(coinRegister->getPhysicalEscrow());
    }

    RecordingMemoryRegister* recording = nullptr;
    std::unique_ptr<FlowEvents> events;
};

// Each sale runs with the board's indications on and off: the engine then
// learns of every finished action from its own status reads only.
class InputSale : public InputFlows, public ::testing::WithParamInterface<bool> {
protected:
    // The parameter is applied after the base SetUp, so the engine start and the booking always
    // run with the board's default indications.
    void SetUp() override
    {
        InputFlows::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        board.setIndications(GetParam());
    }

    // Shared by S11 (restart true) and S12 (restart false). It ends with the sale recovered and
    // the register tampered.
    void loseTheBoardDuringAnInput(bool restart);
};

// ---- Sales that end accepted or cancelled -------------------------------------------

TEST_P(InputSale, S1_CoinsPausedAndAcceptedGoToCarouselAndCoinbox)
{
    // The channel 1 coin goes to carousel 0 and the channel 3 coin goes to the escrow. The pause
    // therefore reports {0:1} as virtual escrow and {50:1} as physical escrow.
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    coin(3, Escrow, 0);
    ASSERT_TRUE(waitPendingInput());
    const Paused p = pause();
    EXPECT_EQ(p.ec, Common::Success);
    EXPECT_EQ(text(p.virtualEscrow), "{0:1}");
    EXPECT_EQ(text(p.physicalEscrow), "{50:1}");
    EXPECT_TRUE(logs.waitFor("## Flow InputAsync: paused"));

    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
    expectIdle();
    expectEvents({"coinInserted(100,2,0)", "coinInserted(50,3,0)", "AcceptFinished(0,{0:1},{50:1},{})"});

    // Carousel 0 goes from the booked 8 to 9 with the accepted coin, and carousel 1 stays at 4.
    // The escrow's 50 ends up in the coin box, and both escrows are empty.
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} V {} P {}");
    // Four actions: the two coin inputs, the third input that the pause cancelled (as S2 shows for
    // its own sale), and then the escrow action with argument 1.
    const auto actions = coinRegister->getActions();
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[3].type, Action::Type::Escrow);
    EXPECT_EQ(actions[3].args, std::vector<uint32_t>({1}));
    EXPECT_EQ(coinRegister->getLastTransactionState().value(), 0x06);
    EXPECT_EQ(coinRegister->toJson()["coinbox"], StorageMap({{50, 1}}).toJson());
    expectHeadOk();
}

TEST_P(InputSale, S2_CancelledSaleReturnsEveryCoin)
{
    // Three coins, then a cancel. The two 100s are paid back by two Carousel actions on position
    // 0, and the 50 is handed back by the escrow action with argument 2.
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    coin(1, Carousel, 0);
    coin(3, Escrow, 0);
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(pause().ec, Common::Success);

    ASSERT_EQ(e().transactionInputCancel(), Common::Success);
    ASSERT_TRUE(events->waitCount("CancelFinished", 1));
    expectIdle();
    expectEvents({"coinInserted(100,2,0)", "coinInserted(100,2,0)", "coinInserted(50,3,0)",
                  "CancelFinished(0,{100:2,50:1},{},{},{})"});

    // Carousel 0 ends at the booked 8 because both of its coins went back to the customer.
    EXPECT_EQ(registerText(), "carousels {0:8,1:4} V {} P {}");
    const auto actions = coinRegister->getActions();
    // Seven actions: four inputs (three coins and the input the pause cancelled), two carousel
    // payouts and one escrow action.
    ASSERT_EQ(actions.size(), 7u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(actions[i].type, Action::Type::Input) << i;
    }
    EXPECT_TRUE(actions[3].payload.empty()) << "the fourth input was cancelled by the pause";
    EXPECT_EQ(actions[4].type, Action::Type::Carousel);
    EXPECT_EQ(actions[4].args, std::vector<uint32_t>({0}));
    EXPECT_EQ(actions[5].args, std::vector<uint32_t>({0}));
    EXPECT_EQ(actions[6].type, Action::Type::Escrow);
    EXPECT_EQ(actions[6].args, std::vector<uint32_t>({2}));
    expectHeadOk();
}

TEST_P(InputSale, S3a_InputLimitPausesByItself)
{
    // The layout's input limit is 5, so the fifth coin triggers the automatic pause without any
    // request from the test.
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    for (int i = 0; i < 5; ++i) {
        coin(1, Carousel, 0);
    }
    ASSERT_TRUE(events->waitCount("AutoPause", 1));
    EXPECT_TRUE(logs.waitFor("## Flow InputAsync: autopause, too many coins (limit=5)"));

    // A user pause after the automatic one still succeeds; the log shows it found a pause already
    // requested.
    const Paused p = pause();
    EXPECT_EQ(p.ec, Common::Success);
    EXPECT_TRUE(logs.waitFor("Pause already requested"));
    EXPECT_EQ(text(p.virtualEscrow), "{0:5}");
    EXPECT_EQ(text(p.physicalEscrow), "{}");

    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
    expectIdle();
    expectEvents({"coinInserted(100,2,0)", "coinInserted(100,2,0)", "coinInserted(100,2,0)", "coinInserted(100,2,0)",
                  "coinInserted(100,2,0)", "AutoPause({0:5},{})", "AcceptFinished(0,{0:5},{},{})"});
    // Carousel 0 holds the booked 8 plus the five accepted coins, which makes 13.
    EXPECT_EQ(registerText(), "carousels {0:13,1:4} V {} P {}");
    const auto actions = coinRegister->getActions();
    // Exactly five inputs and nothing else: the automatic pause stops the flow before a sixth
    // input goes out, so the pause has no pending input to cancel.
    EXPECT_EQ(actions.size(), 5u);
    for (const auto& a : actions) {
        EXPECT_EQ(a.type, Action::Type::Input);
    }
    expectHeadOk();
}

TEST_P(InputSale, S3b_PeripheralFaultPausesAndTheSaleIsCancelled)
{
    // The fault is set while an input is pending.
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());

    // A hopper fault that no reset clears: the supervisor pauses the input.
    board.setPeripheralFault(Hopper, 0, 0x82);
    // maintenanceCacher runs up to 40 times and stops as soon as one AutoPause has been counted.
    // waitCount then gives the event more time if none has arrived yet.
    for (int i = 0; i < 40 && events->count("AutoPause") == 0; ++i) {
        e().maintenanceCacher();
    }
    ASSERT_TRUE(events->waitCount("AutoPause", 1));
    EXPECT_TRUE(logs.waitFor("## Flow InputAsync: autopause (ActionCanceled)"));
    EXPECT_FALSE(e().isActive());

    // The cancel still succeeds while the engine is inactive, and it hands back the one 100, so
    // carousel 0 returns to 8.
    ASSERT_EQ(e().transactionInputCancel(), Common::Success);
    ASSERT_TRUE(events->waitCount("CancelFinished", 1));
    expectIdle();
    expectEvents({"coinInserted(100,2,0)", "AutoPause({0:1},{})", "CancelFinished(0,{100:1},{},{},{})"});
    EXPECT_EQ(registerText(), "carousels {0:8,1:4} V {} P {}");
    EXPECT_FALSE(e().isActive()) << "the fault stays";
    expectHeadOk();
}

TEST_P(InputSale, S4_CoinOverflowingAFullCarouselIsReturnedToo)
{
    // Carousel 1 is booked at 19 of its capacity of 20, so only one more coin fits.
    bookRegister({{0, 8}, {1, 19}});
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(2, Carousel, 1);
    coin(2, Carousel, 1);
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(pause().ec, Common::Success);

    ASSERT_EQ(e().transactionInputCancel(), Common::Success);
    ASSERT_TRUE(events->waitCount("CancelFinished", 1));
    expectIdle();
    // The second 200 is reported with a different type and position from the first, because
    // carousel 1 is already full.
    expectEvents({"coinInserted(200,2,1)", "coinInserted(200,4,0)", "CancelFinished(0,{200:2},{},{},{})"});
    // The counts trace as follows: 19 + 1 = 20 after the first coin; the second coin goes to the
    // coin box; the two returned 200s leave carousel 1 at 18, while the coin box keeps one 200.
    EXPECT_EQ(text(coinRegister->getCarousels()), "{0:8,1:18}");
    EXPECT_EQ(coinRegister->toJson()["coinbox"], StorageMap({{200, 1}}).toJson());
    expectHeadOk();
}

TEST_P(InputSale, S5_FailedInputRecovers)
{
    // The board ends the pending input itself with the two state values and no coin. The engine
    // has to recover instead of waiting for a pause.
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    coin(3, Escrow, 0);
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(board.finishInput(0x82, 0x86, {}));

    ASSERT_TRUE(events->waitCount("RecoverFinished", 1));
    expectIdle();
    // Recovery keeps the carousel coin, so carousel 0 goes to 9. It hands the escrow's 50 back
    // through the escrow action with argument 2, and it tampers the register on the way.
    expectEvents({"coinInserted(100,2,0)", "coinInserted(50,3,0)", "RecoverStarted(202)", "registerTamperChanged",
                  "RecoverFinished(202,{50:1},{0:1},{},{})"});
    // Exactly one raise, with this value, is expected. That is why expectHeadOk is not used here
    // and only the heads are compared.
    EXPECT_EQ(recording->raises(), std::vector<uint64_t>({3429}));
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} V {} P {}");
    const auto actions = coinRegister->getActions();
    ASSERT_EQ(actions.size(), 4u);
    EXPECT_EQ(actions[3].type, Action::Type::Escrow);
    EXPECT_EQ(actions[3].args, std::vector<uint32_t>({2}));
    // The last transaction state is the second value given to finishInput.
    EXPECT_EQ(coinRegister->getLastTransactionState().value(), 0x86);
    EXPECT_EQ(storedHead(), boardHead());
}

// The board stops answering during the third input, for longer than the link
// waits for an answer: the action waiter's read of the pending input goes
// unanswered, and the board stays away past the one answer wait the waiter
// rides out, so the waiter gives the action up and tampers. Either the board
// comes back as it was (silence) or restarted with its scratchpad lost and
// the open transaction kept (a power cut); the flow ends the same way in both.
void InputSale::loseTheBoardDuringAnInput(bool restart)
{
    // Two coins are put in the sale first, so the register holds carousel 0 at 9 and the 50 in the
    // physical escrow when the board goes away.
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    coin(3, Escrow, 0);
    ASSERT_TRUE(waitPendingInput());

    // The shorter answer wait is set only after the coins, so the earlier exchanges ran with
    // FlowAnswerWait.
    EngineTestAccess::driver(e()).setAnswerWait(std::chrono::milliseconds(300));
    // The waiter's next status read is the exchange on the line when the
    // board goes away: no other exchange loses the link first.
    emulator.clearReceived();
    // This leaves the matching transaction status read without an answer. The wait that follows
    // sees only requests sent after the clearReceived just above.
    board.forceNoAnswer(Tx, TxStatus, 1, 0, BoardEmu::BoardCommandSet::ActionStatusForm);
    ASSERT_TRUE(emulator.waitUntil(
        [](const std::vector<BoardEmu::Request>& requests) {
            return std::any_of(requests.begin(), requests.end(), [](const BoardEmu::Request& r) {
                return r.payload.size() == BoardEmu::BoardCommandSet::ActionStatusForm && r.payload[0] == Tx
                       && r.payload[1] == TxStatus;
            });
        },
        5000));
    if (restart) {
        // Longer than the flow and the waiter ride out a lost link: the
        // sale ends before the board is back.
        emulator.powerCut(8000);
    } else {
        // silence lasts until endSilence, which is called only in this branch once recovery is
        // done. The power cut is given its own duration.
        emulator.silence();
    }
    // The 15000 wait covers the lost link, the waiter giving up the action and the recovery. On
    // failure, the event list is printed.
    ASSERT_TRUE(events->waitCount("RecoverFinished", 1, 15000)) << ::testing::PrintToString(events->list());
    ASSERT_TRUE(events->waitCount("registerTamperChanged", 1, 15000)) << ::testing::PrintToString(events->list());
    if (!restart) {
        emulator.endSilence();
    }
    // The driver has to become active again, and the flow has to be idle, before the register is
    // inspected.
    ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::driver(e()).isActive(); }, 15000));
    ASSERT_TRUE(waitFlowIdle(10000));

    EXPECT_TRUE(coinRegister->isTampered());
    ASSERT_FALSE(recording->raises().empty());
    // The first recorded raise must have this value. Any later raises are not checked.
    EXPECT_EQ(recording->raises().at(0), 2394u);

    const auto list = events->list();
    ASSERT_GE(list.size(), 5u) << ::testing::PrintToString(list);
    EXPECT_EQ(list[0], "coinInserted(100,2,0)");
    EXPECT_EQ(list[1], "coinInserted(50,3,0)");
    // The register is tampered exactly once, even though the link is lost and recovery runs.
    EXPECT_EQ(std::count(list.begin(), list.end(), "registerTamperChanged"), 1);
    std::string code;
    // The recovery may start with either of two codes, and the test accepts both. code keeps the
    // last one found in the list.
    for (const char* c : {"152", "80"}) {
        if (std::find(list.begin(), list.end(), std::string("RecoverStarted(") + c + ")") != list.end()) {
            code = c;
        }
    }
    ASSERT_FALSE(code.empty()) << ::testing::PrintToString(list);
    // The escrow's coin was not handed back, nor lost: the register keeps it
    // in the escrow, and the completion names it as owed to the customer.
    const auto finished =
        std::find(list.begin(), list.end(), "RecoverFinished(" + code + ",{},{0:1},{},{},owed {50:1})");
    ASSERT_NE(finished, list.end()) << ::testing::PrintToString(list);
    // The completion must come after a start with the same code.
    EXPECT_LT(std::find(list.begin(), list.end(), "RecoverStarted(" + code + ")"), finished);
}

TEST_P(InputSale, S11_BoardRestartDuringAnInputKeepsTheCoinsAndTampers)
{
    // The restart variant loses the board for longer than the sale takes to end.
    loseTheBoardDuringAnInput(true);
    EXPECT_EQ(events->count("RecoverFinished"), 1u);
    // The carousel coin stays booked (carousel 0 at 9) and the virtual escrow is empty.
    EXPECT_EQ(text(coinRegister->getVirtualEscrow()), "{}");
    EXPECT_EQ(coinRegister->getCarouselCount(0), 9u);
    // The register keeps the coin of the physical escrow until the board's
    // re-initialisation has dealt with its open transaction; then it goes
    // back to the customer, as the board's escrow move.
    ASSERT_TRUE(events->settledByPasses(e())) << ::testing::PrintToString(events->list());
    EXPECT_EQ(events->list().back(), "EscrowSettled({50:1},user)");
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} V {} P {}");
    EXPECT_EQ(board.coinCounts().escrow, 0u);
    EXPECT_EQ(board.coinCounts().user, 1u);
}

TEST_P(InputSale, S12_BoardSilentDuringAnInputKeepsTheCoinsAndTampers)
{
    // The head is captured first, to show that a silent board leaves it unchanged.
    const auto headBefore = storedHead();
    loseTheBoardDuringAnInput(false);
    if (HasFatalFailure()) {
        return;
    }
    const auto list = events->list();
    // Five events in all: the two coins, the recovery start, the tamper change and the recovery's
    // completion.
    EXPECT_EQ(list.size(), 5u) << ::testing::PrintToString(list);

    // The transaction stays open with its last input unfinished. The 50 is still held in the
    // physical escrow.
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    EXPECT_TRUE(coinRegister->isLastActionInput());
    EXPECT_FALSE(coinRegister->isLastActionDone());
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} V {} P {50:1}");
    EXPECT_EQ(storedHead(), headBefore);

    emulator.clearReceived();
    PositionMap v;
    StorageMap p;
    // The sale's transaction stays open for the board's re-initialisation,
    // and the tampered register refuses the sale's requests.
    EXPECT_EQ(e().transactionInputStart(), Common::TransactionTampered);
    EXPECT_EQ(e().transactionInputPause(v, p), Common::TransactionTampered);
    EXPECT_EQ(e().transactionInputAccept(), Common::TransactionTampered);
    EXPECT_EQ(e().transactionInputCancel(), Common::TransactionTampered);
    // Nothing was sent for them (the poller may read a transaction's status).
    for (const auto& request : txCommands()) {
        EXPECT_EQ(request.payload.at(1), TxStatus) << ::testing::PrintToString(request.payload);
    }
    // The status pass closes the sale's transaction from the board's
    // records, then hands the escrow's coin back to the customer.
    ASSERT_TRUE(events->settledByPasses(e())) << ::testing::PrintToString(events->list());
    EXPECT_EQ(events->list().back(), "EscrowSettled({50:1},user)");
    EXPECT_EQ(registerText(), "carousels {0:9,1:4} V {} P {}");
    EXPECT_EQ(board.coinCounts().escrow, 0u);
    EXPECT_EQ(board.coinCounts().user, 1u);
}

// Each InputSale test runs twice, named IndicationsOn and IndicationsOff after the parameter.
INSTANTIATE_TEST_SUITE_P(Indications, InputSale, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("IndicationsOn") : std::string("IndicationsOff");
                         });

// ---- A tampered register ----------------------------------------------------------

TEST_F(InputFlows, S13_TamperedRegisterRefusesEverythingAndSendsNothing)
{
    // The register is tampered before any sale, and the recorders are cleared afterwards, so the
    // checks below see only the effects of the four requests.
    coinRegister->setTampered(1, Common::RegisterRestore);
    recording->forget();
    emulator.clearReceived();
    events->clear();

    PositionMap v;
    StorageMap p;
    EXPECT_EQ(e().transactionInputStart(), Common::TransactionTampered);
    EXPECT_EQ(e().transactionInputPause(v, p), Common::TransactionTampered);
    EXPECT_EQ(e().transactionInputAccept(), Common::TransactionTampered);
    EXPECT_EQ(e().transactionInputCancel(), Common::TransactionTampered);
    // All four requests are refused before anything is sent, raised or announced.
    EXPECT_TRUE(txCommands().empty());
    EXPECT_TRUE(recording->raises().empty());
    EXPECT_TRUE(events->list().empty());
}

// ---- Accept and cancel never wait for a running flow ------------------------------

TEST_F(InputFlows, S14a_AcceptAndCancelWhileTheInputRunsAnswerAtOnce)
{
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());

    // atOnce runs the call on its own thread and fails the test if no answer arrives within 1500
    // ms. It then returns the answer, and get still waits for a call that was late.
    const auto atOnce = [this](std::function<Ec()> call) {
        auto answer = std::async(std::launch::async, std::move(call));
        EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(1500)), std::future_status::ready)
            << "the request waited for the flow";
        return answer.get();
    };
    // While an input is pending, accept and cancel both answer TransactionInProgress instead of
    // waiting for the flow.
    EXPECT_EQ(atOnce([this] { return e().transactionInputAccept(); }), Common::TransactionInProgress);
    EXPECT_EQ(atOnce([this] { return e().transactionInputCancel(); }), Common::TransactionInProgress);
    EXPECT_TRUE(logs.waitFor("Last action has not finished"));

    // The next input's answer comes late: its coin is booked, the next input
    // not yet pushed.
    BoardEmu::AnswerFault late;
    // With late.delayMs at 500 and the injected fault, accept and cancel are asked in the gap
    // between the coin being booked and the next input being pushed.
    late.delayMs = 500;
    emulator.injectAnswerFault(late, 3);
    coin(1, Carousel, 0);
    EXPECT_EQ(atOnce([this] { return e().transactionInputAccept(); }), Common::TransactionInProgress);
    EXPECT_EQ(atOnce([this] { return e().transactionInputCancel(); }), Common::TransactionInProgress);

    // The flow goes on.
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());
    const Paused p = pause();
    EXPECT_EQ(p.ec, Common::Success);
    // The two carousel coins make {0:2}.
    EXPECT_EQ(text(p.virtualEscrow), "{0:2}");
    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
    expectIdle();
    EXPECT_EQ(events->count("CancelFinished"), 0u);
    expectHeadOk();
}

// ---- One end per sale --------------------------------------------------------------

TEST_F(InputFlows, S14b_AcceptAndCancelOfOnePausedSaleEndItOnce)
{
    // Twenty runs alternate between a carousel coin with accept asked first and an escrow coin
    // with cancel asked first. Each run races the two requests on separate threads.
    for (int run = 0; run < 20; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        events->clear();
        ASSERT_EQ(e().transactionInputStart(), Common::Success);
        coin(run % 2 == 0 ? 1 : 3, run % 2 == 0 ? Carousel : Escrow, 0);
        ASSERT_TRUE(waitPendingInput());
        ASSERT_EQ(pause().ec, Common::Success);

        const bool acceptFirst = run % 2 == 0;
        auto first = std::async(std::launch::async, [this, acceptFirst] {
            return acceptFirst ? e().transactionInputAccept() : e().transactionInputCancel();
        });
        auto second = std::async(std::launch::async, [this, acceptFirst] {
            return acceptFirst ? e().transactionInputCancel() : e().transactionInputAccept();
        });
        const Ec a = first.get();
        const Ec b = second.get();
        // The minimum is Success and the maximum is the loser. This relies on Success ordering
        // below the two refusal codes.
        EXPECT_EQ(std::min(a, b), Common::Success);
        // The loser meets the ending sale (150) or, when the winner's worker
        // was quicker than its check, no sale at all (151); never a second end.
        const Ec loser = std::max(a, b);
        EXPECT_TRUE(loser == Common::TransactionInProgress || loser == Common::TransactionNotFound) << loser;

        // The test waits until either end has been announced, and then for idle, before counting
        // ends.
        ASSERT_TRUE(waitUntil([this] { return events->count("AcceptFinished") + events->count("CancelFinished") >= 1; },
                              10000));
        expectIdle();
        // A second end would have come by now: the winner's worker has
        // finished and no other worker was started.
        EXPECT_EQ(events->count("AcceptFinished") + events->count("CancelFinished"), 1u);
        // Whichever end won, both escrows are empty afterwards.
        EXPECT_EQ(text(coinRegister->getVirtualEscrow()), "{}");
        EXPECT_EQ(text(coinRegister->getPhysicalEscrow()), "{}");
        expectHeadOk();
    }
    // Every accepted carousel coin stayed, every cancelled one went back.
    const uint64_t stock = coinRegister->getCarouselCount(0);
    EXPECT_GE(stock, 8u);
    EXPECT_LE(stock, 18u);
}

// ---- A coin racing the pause -------------------------------------------------------

TEST_F(InputFlows, S14c_CoinLandingAsThePauseCancelsIsBookedAndReported)
{
    // Fifty runs alternate the code the board finishes the cancel with. Each run has a coin land
    // just before the pause's cancel.
    for (int run = 0; run < 50; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const bool refused = run % 2 == 1;
        board.setFinishedCancelCode(refused ? 0x82 : 0x00);
        events->clear();
        ASSERT_EQ(e().transactionInputStart(), Common::Success);
        ASSERT_TRUE(waitPendingInput());

        // The coin lands on the board just before the cancel that the next pause sends.
        board.landCoinBeforeNextCancel(1, Carousel, 0);
        const Paused p = pause();
        EXPECT_EQ(p.ec, Common::Success);
        EXPECT_FALSE(coinRegister->isTampered());
        // The coin landed: it is booked and announced, and the pause says so.
        EXPECT_TRUE(events->waitCount("coinInserted", 1));
        EXPECT_EQ(text(p.virtualEscrow), "{0:1}");
        EXPECT_EQ(text(coinRegister->getVirtualEscrow()), "{0:1}");

        ASSERT_EQ(e().transactionInputAccept(), Common::Success);
        ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
        expectIdle();
        expectHeadOk();
        // The loop stops at the first failing run so that one fault does not repeat across the
        // remaining runs.
        if (HasFailure()) {
            break;
        }
    }
}

// The pause comes after the flow has looked for one and before its next
// input holds pauseMutex: the pause finds the last input done and has
// nothing to cancel, so the input must not go out. The sale pauses with its
// coin and is accepted.
TEST_F(InputFlows, PauseBetweenTheFlowsLookAndItsNextInputSendsNoInput)
{
    // The race state is shared through a shared_ptr because the register hook and the signal slot
    // capture it. flow holds the thread id seen by the coin handler, and met makes the pause start
    // only once.
    struct Race {
        std::atomic<std::thread::id> flow {};
        std::atomic<bool> met {false};
        std::promise<Paused> paused;
        std::thread pausing;
        std::promise<void> started;
    };
    const auto race = std::make_shared<Race>();
    // The handler records the thread that announces the coin. The hook below then acts only on
    // that thread.
    const int slot = e().coinInserted.connect(
        [race](uint64_t, Type, CoinBoard::Peripheral::Position) { race->flow = std::this_thread::get_id(); });
    // The flow's first read of the action count after its coin is its next
    // input's first step, past its look for a pause.
    recording->setBeforeActionCount([this, race] {
        // The hook returns at once on other threads and on every call after the first, because
        // exchange sets met.
        if (std::this_thread::get_id() != race->flow.load() || race->met.exchange(true)) {
            return;
        }
        // The pause runs on its own thread while the flow's thread blocks in this hook. The flow's
        // next step therefore happens only after the log shows the pause returned.
        race->pausing = std::thread([this, race] { race->paused.set_value(pause()); });
        race->started.set_value();
        EXPECT_TRUE(logs.waitFor("Already paused, returning: Success"));
    });
    // The destructor removes the hook and disconnects the slot on every exit path, including an
    // early return from an ASSERT.
    struct Unhook {
        std::function<void()> unhook;
        ~Unhook() { unhook(); }
    } unhook {[this, slot] {
        recording->setBeforeActionCount({});
        e().coinInserted.disconnect(slot);
    }};

    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    auto started = race->started.get_future();
    ASSERT_EQ(started.wait_for(std::chrono::seconds(15)), std::future_status::ready);
    auto paused = race->paused.get_future();
    race->pausing.join();
    const Paused p = paused.get();
    EXPECT_EQ(p.ec, Common::Success);
    EXPECT_EQ(text(p.virtualEscrow), "{0:1}");
    EXPECT_TRUE(logs.waitFor("## Flow InputAsync: paused"));
    EXPECT_EQ(logs.count("input flow still running"), 0u);
    // Only the coin's input was pushed. The input the flow was about to send never reached the
    // register or the board.
    EXPECT_EQ(coinRegister->getActionCount(), 1u);
    EXPECT_FALSE(boardHasPendingInput());

    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
    expectIdle();
    expectEvents({"coinInserted(100,2,0)", "AcceptFinished(0,{0:1},{},{})"});
    expectHeadOk();
}

// ---- Flags -------------------------------------------------------------------------

TEST_F(InputFlows, AnAutomaticPauseWithNoSaleDoesNotTurnALaterUserPauseIntoAnAutopause)
{
    // Asking the sale to stop automatically while no sale runs answers NotRunning. That request
    // must not mark the later user pause as automatic.
    EXPECT_EQ(EngineTestAccess::askStop(e(), Operations::Kind::Sale, true), Operations::StopAsk::NotRunning);
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    coin(1, Carousel, 0);
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(pause().ec, Common::Success);
    EXPECT_TRUE(logs.waitFor("## Flow InputAsync: paused"));
    // The later pause is a plain one: no autopause log line and no AutoPause event.
    EXPECT_EQ(logs.count("## Flow InputAsync: autopause"), 0u);
    EXPECT_EQ(events->count("AutoPause"), 0u);
    ASSERT_EQ(e().transactionInputCancel(), Common::Success);
    ASSERT_TRUE(events->waitCount("CancelFinished", 1));
    expectIdle();
}

TEST_F(InputFlows, SecondCancelOfOneInputIsRefusedUntilTheNextStart)
{
    // The sale takes no coin, so the cancel finishes with all its maps empty.
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());
    ASSERT_EQ(pause().ec, Common::Success);
    ASSERT_EQ(e().transactionInputCancel(), Common::Success);
    ASSERT_TRUE(events->waitCount("CancelFinished", 1));
    expectIdle();
    expectEvents({"CancelFinished(0,{},{},{},{})"});
    // After the end, a second cancel finds no sale, and the sale is not left marked paused.
    EXPECT_EQ(e().transactionInputCancel(), Common::TransactionNotFound);
    EXPECT_FALSE(EngineTestAccess::salePaused(e()));

    // A new start gives a new sale that is not paused until it is asked to pause.
    ASSERT_EQ(e().transactionInputStart(), Common::Success);
    ASSERT_TRUE(waitPendingInput());
    EXPECT_FALSE(EngineTestAccess::salePaused(e()));
    ASSERT_EQ(pause().ec, Common::Success);
    ASSERT_EQ(e().transactionInputAccept(), Common::Success);
    ASSERT_TRUE(events->waitCount("AcceptFinished", 1));
    expectIdle();
    expectHeadOk();
}

// ---- The four check lists ----------------------------------------------------------

TEST_F(InputFlows, CheckListsAnswerTheFirstFailingCheckAndSendNothing)
{
    using Op = std::function<Ec()>;
    // Each row sets up one state and gives the code each of the four requests must answer. Skip
    // marks a request that is not made in that row.
    PositionMap v;
    StorageMap p;
    const Op start = [this] { return e().transactionInputStart(); };
    const Op pauseOp = [this, &v, &p] { return e().transactionInputPause(v, p); };
    const Op accept = [this] { return e().transactionInputAccept(); };
    const Op cancel = [this] { return e().transactionInputCancel(); };
    constexpr Ec Skip = Common::CodeTranslationMissing;

    // pushInput pushes an input. When done is true, it updates that same action, addressed by the
    // action count after the push, to state 0x06 with a carousel coin as payload.
    const auto pushInput = [this](bool done) {
        Action a;
        a.type = Action::Type::Input;
        coinRegister->actionPush(a);
        if (done) {
            Action d = a;
            d.state = Action::State(0x06);
            d.payload = {1, Carousel, 0};
            coinRegister->actionUpdate(static_cast<uint8_t>(coinRegister->getActionCount()), d);
        }
    };
    const auto openSale = [this] { coinRegister->transactionStart(4242); };
    // The sale whose steps are asked for, in the transaction openSale opens.
    Operations::Ticket sale;
    // saleRuns enters a Sale operation for transaction 4242 and keeps its ticket in sale, so the
    // engine sees the sale as running.
    const auto saleRuns = [this, &sale] { sale = EngineTestAccess::runFlow(e(), Operations::Kind::Sale, 4242); };

    struct Row {
        std::string name;
        std::function<void()> setUp;
        Ec start, pause, accept, cancel;
        std::string line;   // a log line the row must produce ("" none)
    };
    // The "link down" row also tampers the register, and all four requests still answer
    // TransmissionTimeout: the link check is made before the tamper check.
    const std::vector<Row> rows = {
        {"link down", [&] { openSale(); coinRegister->setTampered(1, Common::RegisterRestore); },
         Common::TransmissionTimeout, Common::TransmissionTimeout, Common::TransmissionTimeout,
         Common::TransmissionTimeout, "Input Cancel: driver inactive"},
        {"tampered", [&] { openSale(); coinRegister->setTampered(1, Common::RegisterRestore); },
         Common::TransactionTampered, Common::TransactionTampered, Common::TransactionTampered,
         Common::TransactionTampered, "Input Cancel: is tampered"},
        {"no transaction", [] {}, Skip, Common::TransactionNotFound, Common::TransactionNotFound,
         Common::TransactionNotFound, "Input Cancel: No sale in progress"},
        {"coin box full", [this] { bookRegister({{0, 8}, {1, 4}}, StorageMap({{100, 495}})); },
         Common::CoinCapacityLimit, Skip, Skip, Skip, ""},
        {"no actions", [&] { openSale(); saleRuns(); }, Common::TransactionInProgress, Common::TransactionInProgress,
         Common::TransactionInProgress, Common::TransactionInProgress, "Input Cancel: No actions found"},
        {"last action not an input",
         [&] {
             openSale();
             saleRuns();
             Action a;
             a.type = Action::Type::Carousel;
             a.args = {0};
             coinRegister->actionPush(a);
         },
         Common::TransactionInProgress, Common::TransactionInProgress, Common::TransactionInProgress,
         Common::TransactionInProgress, "Input Cancel: Last action is not Input"},
        {"input pending", [&] { openSale(); saleRuns(); pushInput(false); }, Common::TransactionInProgress, Skip,
         Common::TransactionInProgress, Common::TransactionInProgress, "Input Cancel: Last action has not finished"},
        // Mended: an input done but not paused is still running.
        {"input done, not paused", [&] { openSale(); saleRuns(); pushInput(true); }, Common::TransactionInProgress, Skip,
         Common::TransactionInProgress, Common::TransactionInProgress,
         "Input Cancel: the sale's input has not paused, or is already ending"},
        // Mended: one end per sale; the one that took up the paused sale
        // runs, the other is refused.
        {"paused, input ending",
         [&] {
             openSale();
             saleRuns();
             pushInput(true);
             EngineTestAccess::askStop(e(), Operations::Kind::Sale);
         },
         Skip, Common::Success, Common::TransactionInProgress, Common::TransactionInProgress,
         "Input Cancel: the sale's input has not paused, or is already ending"},
    };

    // Before each row: the tamper is cleared, the stock is rebooked, and any Sale or PausedSale
    // ticket left from the previous row is released.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        coinRegister->clearTampered();
        bookRegister({{0, 8}, {1, 4}});
        sale.release();
        EngineTestAccess::operations(e()).take(Operations::Kind::PausedSale).release();
        row.setUp();
        // For the link-down row, the emulator drops answers and a heartbeat is sent until the
        // driver turns inactive.
        if (row.name == "link down") {
            emulator.dropAnswers(1000000);
            uint32_t value = 0;
            EngineTestAccess::parser(e()).deviceHeartbeat(value);
            ASSERT_TRUE(waitUntil([this] { return !EngineTestAccess::driver(e()).isActive(); }));
        }
        emulator.clearReceived();
        logs.clear();
        // The transaction is snapshotted after the row's own set-up. Any change made by a refused
        // request would then show.
        const auto before = coinRegister->transactionToJson();

        if (row.start != Skip) {
            EXPECT_EQ(start(), row.start) << "start";
        }
        if (row.pause != Skip) {
            EXPECT_EQ(pauseOp(), row.pause) << "pause";
        }
        if (row.accept != Skip) {
            EXPECT_EQ(accept(), row.accept) << "accept";
        }
        if (row.cancel != Skip) {
            EXPECT_EQ(cancel(), row.cancel) << "cancel";
        }
        if (!row.line.empty()) {
            EXPECT_TRUE(logs.waitFor(row.line)) << row.line;
        }
        // Whatever the refusal, no transaction command was sent, the transaction is unchanged and
        // no sale ended.
        EXPECT_TRUE(txCommands().empty());
        EXPECT_EQ(coinRegister->transactionToJson(), before);
        EXPECT_EQ(events->count("AcceptFinished") + events->count("CancelFinished"), 0u);

        // The link is restored before the next row, which expects an active driver.
        if (row.name == "link down") {
            emulator.clearFaults();
            ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::driver(e()).isActive(); }, 10000));
        }
    }
}

TEST_F(InputFlows, AcceptAndCancelGiveUpOnAFlowThatKeepsTheLock)
{
    // The test builds by hand a parked sale in transaction 4242 whose single input is done with a
    // carousel coin.
    coinRegister->transactionStart(4242);
    Action a;
    a.type = Action::Type::Input;
    coinRegister->actionPush(a);
    a.state = Action::State(0x06);
    a.payload = {1, Carousel, 0};
    coinRegister->actionUpdate(1, a);
    EngineTestAccess::parkSale(e(), 4242);
    emulator.clearReceived();

    // The test thread holds the flow mutex. Accept and cancel must return TransactionInProgress
    // instead of waiting for it.
    std::unique_lock<std::mutex> held(EngineTestAccess::flowMutex(e()));
    EXPECT_EQ(e().transactionInputAccept(), Common::TransactionInProgress);
    EXPECT_EQ(e().transactionInputCancel(), Common::TransactionInProgress);
    EXPECT_TRUE(logs.waitFor("Input Accept: another flow is still running"));
    EXPECT_TRUE(logs.waitFor("Input Cancel: another flow is still running"));
    held.unlock();
    // Neither refused request sent anything.
    EXPECT_TRUE(txCommands().empty());
    // The sale stays paused for an accept or cancel that can run.
    EXPECT_TRUE(EngineTestAccess::salePaused(e()));
    EXPECT_EQ(events->count("AcceptFinished") + events->count("CancelFinished"), 0u);
}

} // namespace
