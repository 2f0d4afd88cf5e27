// Board initialisation bringing the board's transaction record in line with
// the register and the hash chain: an open board transaction, a board that
// reports itself tampered, heads that differ, and a board that restarted in
// the middle of a sale, against the emulated board.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/BoardBytes.h"
#include "support/EngineFixture.h"
#include "support/FlowLockHolder.h"
#include "support/RecordingRegister.h"

namespace EngineTest {
namespace {

using Action = CoinBoard::Transaction::Action;
using Key = std::pair<uint8_t, uint8_t>;

constexpr uint8_t EscrowType = 3;
constexpr uint8_t EscrowChannel = 3;   // 50

size_t lines(const std::string& text)
{
    return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

class InitializeChain : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        EngineTestAccess::setExecutableDirectory(*engine, dir);
    }

    // A transaction open on the board with one input waiting for a coin, as
    // a host that went down mid-sale left it; with registerKnows the register
    // holds its record too (it survived the host's restart on disk).
    uint64_t openBoardTransaction(bool registerKnows)
    {
        const uint64_t id = board.withState([](BoardEmu::BoardState& s) {
            BoardEmu::BoardTransaction t;
            t.id = s.nextTransactionId++;
            t.timestamp = s.clockSeconds();
            t.head = s.chainHead;
            BoardEmu::BoardAction input;
            input.state = BoardEmu::Board::ActionWaiting;
            t.actions.push_back(input);
            s.transactions[t.id] = t;
            s.currentTransaction = t.id;
            return t.id;
        });
        if (registerKnows) {
            coinRegister->transactionStart(id);
            coinRegister->actionPush(Action());
        }
        return id;
    }

    // A transaction this process opens, as a flow's start opens it.
    uint64_t openOwnTransaction()
    {
        if (EngineTestAccess::transactionPackagedStart(*engine) != Common::Success) {
            return 0;
        }
        return coinRegister->getLastTransactionId();
    }

    // Finished, or forgotten with the board's chain reset.
    bool boardClosed(uint64_t id)
    {
        return board.withState([&](BoardEmu::BoardState& s) {
            const auto* t = s.transaction(id);
            return s.currentTransaction != id && (t == nullptr || t->finished());
        });
    }

    // Where the key first shows up among the requests, or npos.
    size_t position(const std::vector<Key>& keys, Key key)
    {
        const auto it = std::find(keys.begin(), keys.end(), key);
        return it == keys.end() ? std::string::npos : static_cast<size_t>(it - keys.begin());
    }
};

// ---- An open transaction ------------------------------------------------------------------

TEST_F(InitializeChain, OpenTransactionTheRegisterKnowsIsStoppedAndChained)
{
    const uint64_t id = openBoardTransaction(true);

    startEngine();

    EXPECT_TRUE(boardClosed(id));
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_TRUE(coinRegister->getLastTransactionState().isFinished());
    // The input the board cancelled is booked as the board hashed it.
    const auto actions = coinRegister->getActions();
    ASSERT_EQ(actions.size(), 1u);
    EXPECT_TRUE(actions[0].state.isFinished());
    EXPECT_NE(boardHead(), Common::MD5::Digest {});
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_EQ(tamperLog(), "");
}

// A transaction the board opened after the one the register's files name
// last, whose opening never reached them (the host went down between the
// board's answer and the write) while the intent written before its start
// did: the board's records stand in for what the files lack. Its coin is
// booked as the board reports it, the transaction chained, and nothing
// contradicts the register.
TEST_F(InitializeChain, OpenTransactionTheFilesNeverRecordedIsTakenOver)
{
    ASSERT_TRUE(coinRegister->writeIntent(
        {{"after", coinRegister->getLastTransactionId()}, {"flow", "Input"}, {"plan", nullptr}}));
    const uint64_t id = openBoardTransaction(false);

    startEngine();

    EXPECT_TRUE(boardClosed(id));
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(coinRegister->getLastTransactionId(), id);
    ASSERT_EQ(coinRegister->getActions().size(), 1u);
    EXPECT_TRUE(coinRegister->getActions()[0].state.isFinished());
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_EQ(tamperLog(), "");
}

// The same transaction where no intent of this side names it (another
// sender opened it while the host was down): not this side's. The flag
// stands, and nothing of it is booked.
TEST_F(InitializeChain, OpenTransactionNoFileNamesIsFlagged)
{
    const StorageMap escrow = coinRegister->getPhysicalEscrow();
    const uint64_t coinbox = coinRegister->getCoinboxTotal();
    openBoardTransaction(false);

    startEngine();

    EXPECT_TRUE(waitUntil([&] { return coinRegister->isTampered(); }, 10000));
    EXPECT_TRUE(firstTamperIs(TamperCause::RecordMismatch)) << tamperLog();
    EXPECT_EQ(coinRegister->getPhysicalEscrow(), escrow);
    EXPECT_EQ(coinRegister->getCoinboxTotal(), coinbox);
}

// Once this process has opened a transaction of its own, every action it
// sends is in the register before its command goes out: a transaction
// another sender opened on the board with an action the register never
// recorded is not this side's. Its coin is booked as the board reports it
// and the transaction chained, so that the books and HEAD follow the board,
// and the flag tells someone to look.
TEST_F(InitializeChain, OpenTransactionAnotherSenderOpenedIsTakenOverAndFlagged)
{
    startEngine();
    const uint64_t own = openOwnTransaction();
    ASSERT_NE(own, 0u);
    ASSERT_EQ(EngineTestAccess::transactionPackagedStop(*engine, own, false), Common::Success);
    ASSERT_FALSE(coinRegister->isTampered());

    // The engine's own restart (new settings) takes the board up again in
    // the same process.
    const uint64_t id = openBoardTransaction(false);
    engine->restart();
    ASSERT_TRUE(waitUntil([&] { return boardClosed(id); }, 10000));

    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(coinRegister->getLastTransactionId(), id);
    EXPECT_EQ(storedHead(), boardHead());
    // The restart's own stop finds it first (4476), else its take-over
    // (3481).
    EXPECT_TRUE(coinRegister->isTampered());
    const std::string log = tamperLog();
    EXPECT_TRUE(log.find("engine_line=4476 \n") != std::string::npos
                || log.find("reason=BoardReported engine_line=3481 \n") != std::string::npos)
        << log;
}

// ---- Records the register's files lack ------------------------------------------------------

// A host that went down while its disk refused the register's writes: the
// board finished a transaction whose last actions (or the whole of it but
// the intent before its start) the register's files never stored. The board's records name each action but
// not the position or direction the host attached to it; the board's head
// tells them.
enum class Behind { CancelsActions, WholePayOut, ChainDoesNotFollow };

class FilesBehindTheBoard : public InitializeChain, public ::testing::WithParamInterface<Behind> {
protected:
    static BoardEmu::BoardAction boardAction(uint8_t type, std::vector<uint32_t> args, BoardEmu::Bytes payload = {},
                                             uint8_t state = BoardEmu::Board::ActionDone,
                                             uint8_t code = BoardEmu::Board::ActionOk)
    {
        BoardEmu::BoardAction a;
        a.type = type;
        a.args = std::move(args);
        a.payload = std::move(payload);
        a.state = state;
        a.code = code;
        return a;
    }

    // The register's record of a board action, as a live flow leaves it.
    static Action registerAction(const BoardEmu::BoardAction& a)
    {
        Action action;
        action.type = static_cast<Action::Type>(a.type);
        action.state = Action::State(a.state);
        action.code = static_cast<Action::Code>(a.code);
        action.payload = a.payload;
        action.args = a.args;
        return action;
    }

    // Finished on the board, on the previous head given; the board keeps
    // naming it as its last transaction, as boards may.
    uint64_t finishedOnBoard(const std::vector<BoardEmu::BoardAction>& actions, Common::MD5::Digest previous)
    {
        return board.withState([&](BoardEmu::BoardState& s) {
            s.chainHead = previous;
            BoardEmu::BoardTransaction t;
            t.id = s.nextTransactionId++;
            t.timestamp = s.clockSeconds();
            t.head = s.chainHead;
            t.actions = actions;
            s.finishTransaction(t);
            s.transactions[t.id] = t;
            s.currentTransaction = t.id;
            return t.id;
        });
    }
};

TEST_P(FilesBehindTheBoard, TheStartBooksWhatTheBoardsChainProves)
{
    namespace Board = BoardEmu::Board;
    const bool payOut = GetParam() == Behind::WholePayOut;
    // A paused sale with a coin in carousel 0 and one in the escrow (50),
    // cancelled: the carousel's coin dropped back and both went back to the
    // customer. Or a pay-out of two coins from carousel 0.
    const std::vector<BoardEmu::BoardAction> onBoard = payOut
        ? std::vector<BoardEmu::BoardAction> {boardAction(Board::ActionCarousel, {0}),
                                              boardAction(Board::ActionCarousel, {0}),
                                              boardAction(Board::ActionEscrow, {2})}
        : std::vector<BoardEmu::BoardAction> {
              boardAction(Board::ActionInput, {}, {1, Board::PeripheralCarousel, 0}),
              boardAction(Board::ActionInput, {}, {EscrowChannel, EscrowType, 0}),
              boardAction(Board::ActionInput, {}, {}, Board::ActionCancelled, Board::ActionInterrupt),
              boardAction(Board::ActionCarousel, {0}), boardAction(Board::ActionEscrow, {2})};
    Common::MD5::Digest previous {};
    if (GetParam() == Behind::ChainDoesNotFollow) {
        previous[0] = 1;
    }
    const uint64_t id = finishedOnBoard(onBoard, previous);
    std::vector<Action> stored;
    for (size_t k = 0; k < 3 && !payOut; ++k) {
        stored.push_back(registerAction(onBoard[k]));
    }
    ASSERT_EQ(coinRegister->configure({{0, 10}}, {}, payOut ? PositionMap() : PositionMap({{0, 1}}),
                                      payOut ? StorageMap() : StorageMap({{50, 1}}), {}, {}, payOut ? 0 : id,
                                      payOut ? CoinBoard::Transaction::State()
                                             : CoinBoard::Transaction::State(CoinBoard::Transaction::State::Active),
                                      stored),
              Common::Success);
    if (payOut) {
        // The pay-out's intent reached the files before its start went out.
        ASSERT_TRUE(coinRegister->writeIntent(
            {{"after", uint64_t(0)}, {"flow", "Output"}, {"plan", {{"carousel", {{"0", 2}}}, {"escrow", 2}}}}));
    }

    startEngine();

    if (GetParam() == Behind::ChainDoesNotFollow) {
        // Left as the files hold it, flagged once, and not tried again.
        EXPECT_TRUE(coinRegister->isTampered());
        EXPECT_NE(tamperLog().find("reason=BlockchainHashMismatch engine_line=3487 \n"), std::string::npos)
            << tamperLog();
        EXPECT_EQ(coinRegister->getActions().size(), 3u);
        engine->maintenanceCacher();
        engine->maintenanceCacher();
        EXPECT_EQ(logs.count("left to register/set"), 1u) << logs.text();
        return;
    }
    EXPECT_FALSE(coinRegister->isTampered()) << tamperLog();
    EXPECT_EQ(coinRegister->getLastTransactionId(), id);
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    const auto actions = coinRegister->getActions();
    ASSERT_EQ(actions.size(), onBoard.size());
    for (size_t k = 0; k < actions.size(); ++k) {
        EXPECT_EQ(actions[k].args, std::vector<uint32_t>(onBoard[k].args.begin(), onBoard[k].args.end())) << k;
        EXPECT_TRUE(actions[k].state.isFinished()) << k;
    }
    EXPECT_EQ(coinRegister->getCarouselCount(0), payOut ? 8u : 10u);
    EXPECT_EQ(coinRegister->getVirtualEscrow().total(), 0u);
    EXPECT_EQ(coinRegister->getPhysicalEscrow().total(), 0u);
    // The customer's coins went back to the customer, not to the coin box.
    EXPECT_EQ(coinRegister->getCoinboxTotal(), 0u);
    EXPECT_EQ(storedHead(), boardHead());
}

INSTANTIATE_TEST_SUITE_P(Cases, FilesBehindTheBoard,
                         ::testing::Values(Behind::CancelsActions, Behind::WholePayOut, Behind::ChainDoesNotFollow));

// The start meets a transaction the register's files name open, and a board
// that refuses its records: what the files may lack cannot be proven. It is
// judged once (3487, logged as left to register/set), not asked again at
// every status pass, and register/set ends it.
TEST_F(InitializeChain, RecordsTheBoardRefusesAtTheStartAreJudgedOnce)
{
    const uint64_t id = openBoardTransaction(true);
    board.forceCode(Tx, TxStatus, 0x80, -1, 0, BoardEmu::BoardCommandSet::TransactionStatusForm);

    startEngine();

    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_NE(tamperLog().find("reason=BlockchainHashMismatch engine_line=3487 \n"), std::string::npos)
        << tamperLog();
    EXPECT_EQ(coinRegister->getLastTransactionId(), id);
    const size_t reads = emulator.executions(Tx, TxStatus);
    engine->maintenanceCacher();
    engine->maintenanceCacher();
    EXPECT_EQ(logs.count("left to register/set"), 1u) << logs.text();
    EXPECT_EQ(emulator.executions(Tx, TxStatus), reads);

    board.clearForced();
    EXPECT_EQ(engine->configureRegister(PositionMap(), PositionMap(), PositionMap(), StorageMap(), StorageMap(),
                                        StorageMap()),
              Common::Success);
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
}

// ---- A board reporting itself tampered ----------------------------------------------------

class TamperedBoard : public InitializeChain, public ::testing::WithParamInterface<bool> {
protected:
    std::unique_ptr<Register::Interface> makeRegister() override
    {
        auto made = std::make_unique<RecordingFileRegister>(registerDirectory(), *layout);
        recording = made.get();
        return made;
    }

    RecordingFileRegister* recording = nullptr;
};

TEST_P(TamperedBoard, TransactionStoppedBothChainsResetOneTamperLine)
{
    const bool registerKnows = GetParam();
    const uint64_t id = openBoardTransaction(registerKnows);
    board.setBoardTampered(true);

    startEngine();

    EXPECT_TRUE(boardClosed(id));
    EXPECT_FALSE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(emulator.executions(Mgmt, MgmtTransactionReset), 1u);
    EXPECT_EQ(boardHead(), Common::MD5::Digest {});
    EXPECT_EQ(headFile(), "");
    EXPECT_EQ(EngineTestAccess::blockchain(*engine).getHead(), Common::MD5::Digest {});

    const std::string log = tamperLog();
    EXPECT_EQ(lines(log), 1u) << log;
    // The set-up's own cause is the one logged, whichever of its reads saw
    // the report first.
    EXPECT_NE(log.find("reason=BoardReported engine_line=1947 \n"), std::string::npos) << log;
    EXPECT_TRUE(recording->raisedAt(tamperCause(TamperCause::BoardReportedAtInitialization).location));
    EXPECT_FALSE(recording->raisedAt(tamperCause(TamperCause::BoardReportsTampered).location));
    EXPECT_TRUE(logs.waitFor("Board transaction was tampered"));

    // Stopped, then reset, then the updater options written.
    const auto keys = commandKeys();
    const size_t stop = position(keys, {Tx, TxStop});
    const size_t reset = position(keys, {Mgmt, MgmtTransactionReset});
    const size_t flags = position(keys, {Ota, OtaFlags});
    ASSERT_NE(stop, std::string::npos);
    ASSERT_NE(reset, std::string::npos);
    ASSERT_NE(flags, std::string::npos);
    EXPECT_LT(stop, reset);
    EXPECT_LT(reset, flags);
}

INSTANTIATE_TEST_SUITE_P(RegisterKnowsTransaction, TamperedBoard, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Known") : std::string("Unknown");
                         });

TEST_F(InitializeChain, RefusedBoardChainResetLeavesHeadAndCompletes)
{
    startEngine();
    board.setBoardTampered(true);
    std::ofstream(dir + "/HEAD", std::ios::trunc) << "abc";
    board.forceCode(Mgmt, MgmtTransactionReset, 0x80, 1);
    SignalRecorder<> initialized(engine->boardInitialized);

    EXPECT_EQ(EngineTestAccess::initialize(*engine, true), Common::Success);

    EXPECT_TRUE(logs.waitFor("Failed to reset transaction: General"));
    EXPECT_EQ(headFile(), "abc");
    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_TRUE(coinRegister->isTampered());
}

// ---- A flow holding the lock ----------------------------------------------------------------

TEST_F(InitializeChain, RunningFlowDefersTheInitialisationToALaterPass)
{
    startEngine();
    coinRegister->userToEscrow(EscrowChannel);
    SignalRecorder<> initialized(engine->boardInitialized);
    {
        FlowLockHolder flow(*engine);
        EXPECT_EQ(EngineTestAccess::initialize(*engine, true), Common::TransactionInProgress);
        EXPECT_EQ(coinRegister->getPhysicalEscrow(), StorageMap({{50, 1}}));
        EXPECT_EQ(initialized.count(), 0u);
    }
    EXPECT_TRUE(logs.waitFor("initialization retried at the next pass"));

    const size_t moves = emulator.executions(Tx, TxEscrow);
    engine->maintenanceCacher();
    EXPECT_EQ(initialized.count(), 1u);
    // The set-up books nothing the board did not move: the escrow's coin
    // reaches the coin box by the board's escrow move, in the set-up's
    // pass.
    EXPECT_TRUE(waitUntil([this] { return EngineTestAccess::workersIdle(*engine) && waitFlowIdle(0); }, 15000));
    EXPECT_EQ(emulator.executions(Tx, TxEscrow), moves + 1);
    EXPECT_EQ(coinRegister->getPhysicalEscrow().total(), 0u);
    EXPECT_EQ(coinRegister->getCoinboxTotal(), 1u);
}

// ---- Heads ----------------------------------------------------------------------------------

TEST_F(InitializeChain, DifferentHeadsTamperTheRegisterAndStillComplete)
{
    board.withState([](BoardEmu::BoardState& s) { s.chainHead.fill(0x42); });

    startEngine();

    EXPECT_NE(tamperLog().find("reason=BlockchainHashMismatch engine_line=1953 \n"), std::string::npos)
        << tamperLog();
    EXPECT_EQ(lines(tamperLog()), 1u);
    EXPECT_EQ(emulator.executions(Mgmt, MgmtTransactionReset), 0u);
}

// ---- A board restarting in the middle of a sale -----------------------------------------------

TEST_F(InitializeChain, BoardRestartMidSaleRecoversThenClosesTheSaleAtReinitialisation)
{
    startEngine();
    SignalRecorder<Common::ErrorCode> recoverStarted(engine->transactionInputRecoverStarted);
    SignalRecorder<Common::ErrorCode, StorageMap, PositionMap, PositionMap, StorageMap, StorageMap> recoverFinished(
        engine->transactionInputRecoverFinished);
    SignalRecorder<> initialized(engine->boardInitialized);
    const auto pendingInputs = [this](size_t n) {
        return waitUntil([&] {
            return coinRegister->getActionCount() == n && !coinRegister->isLastActionDone()
                && board.withState([](BoardEmu::BoardState& s) {
                       const auto* t = s.current();
                       return t != nullptr && !t->actions.empty() && t->actions.back().pending();
                   });
        }, 10000);
    };

    ASSERT_EQ(engine->transactionInputStart(), Common::Success);
    ASSERT_TRUE(pendingInputs(1));
    ASSERT_TRUE(board.insertCoin(EscrowChannel, EscrowType, 0));
    ASSERT_TRUE(pendingInputs(2));
    ASSERT_EQ(coinRegister->getPhysicalEscrow(), StorageMap({{50, 1}}));
    const uint64_t id = coinRegister->getLastTransactionId();

    // The board goes down for longer than the link waits for an answer; it
    // comes back restarted, its scratchpad lost, its transaction kept.
    EngineTestAccess::driver(*engine).setAnswerWait(std::chrono::milliseconds(300));
    emulator.silence();
    ASSERT_TRUE(recoverFinished.waitCount(1, 15000));
    ASSERT_EQ(recoverStarted.count(), 1u);
    // The failed status read of the pending input raises the flag; the flow
    // may have ended on the link going down first.
    EXPECT_TRUE(waitUntil([this] {
        return tamperLog().find("reason=TransactionActionStatus engine_line=2394 \n") != std::string::npos;
    }, 10000)) << tamperLog();
    emulator.restart();
    emulator.endSilence();
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(coinRegister->getPhysicalEscrow(), StorageMap({{50, 1}}));
    EXPECT_FALSE(boardClosed(id));

    const uint64_t coinboxBefore = coinRegister->getCoinboxTotal();
    SignalRecorder<StorageMap, Engine::EscrowWent> settled(engine->escrowSettled);
    ASSERT_TRUE(waitUntil([&] {
        engine->maintenanceCacher();
        return initialized.count() >= 1;
    }, 15000));

    // The set-up books nothing the board did not move: the escrow's coin,
    // owed to the customer, goes back by the status pass's own escrow move,
    // in a transaction of its own, once the sale's is closed.
    ASSERT_TRUE(waitUntil([&] {
        engine->maintenanceCacher();
        return settled.count() >= 1;
    }, 15000));
    // Later passes find the marker again: no second initialisation.
    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_TRUE(boardClosed(id));
    EXPECT_TRUE(waitUntil([this] { return !coinRegister->hasActiveTransaction() && waitFlowIdle(0); }, 15000));
    EXPECT_TRUE(logs.waitFor(" - take-over: action 2 (Input) booked from the board's record", 20000));
    const auto saleActions = board.withState([id](BoardEmu::BoardState& s) {
        const BoardEmu::BoardTransaction* t = s.transaction(id);
        return t == nullptr ? std::vector<BoardEmu::BoardAction>() : t->actions;
    });
    ASSERT_EQ(saleActions.size(), 2u);
    EXPECT_FALSE(saleActions[1].pending());
    EXPECT_EQ(coinRegister->getPhysicalEscrow().total(), 0u);
    EXPECT_EQ(coinRegister->getCoinboxTotal(), coinboxBefore);
    EXPECT_EQ(board.coinCounts().user, 1u);
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_EQ(lines(tamperLog()), 1u) << tamperLog();

    EXPECT_EQ(engine->transactionInputStart(), Common::TransactionTampered);
}

}  // namespace
}  // namespace EngineTest
