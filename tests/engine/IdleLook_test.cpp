// The status pass's look at the board's chain while this side holds no
// transaction open. It reads the board without the flow lock and takes the
// lock only to judge what the books do not explain, raising the flag before
// it takes another sender's transaction in: a request that comes during its
// exchange or its take-over is served, or refused as the raised flag
// refuses it, never held for them. It also hears the board's own report
// that it is tampered.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <thread>

#include "support/BoardBytes.h"
#include "support/EngineTestAccess.h"
#include "support/FlowFixture.h"
#include "support/FlowLockHolder.h"

using namespace EngineTest;

namespace {

constexpr size_t ActionStatusForm = BoardEmu::BoardCommandSet::ActionStatusForm;

class IdleLook : public FlowFixture
{
protected:
    void SetUp() override
    {
        FlowFixture::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The look has seen the board as this side left it.
        EngineTestAccess::statusFunction(e(), true);
        ASSERT_FALSE(coinRegister->isTampered());
        // Long enough for the answers held back below: the exchange waits
        // for them, without a retransmission.
        EngineTestAccess::driver(e()).setAnswerWait(LongAnswerWait);
    }

    void TearDown() override
    {
        if (passer.joinable()) {
            passer.join();
        }
        FlowFixture::TearDown();
    }

    // A status pass on a thread of its own, once the board has run the
    // request the predicate names, whose answer is held back.
    void passUntil(const std::function<bool(const BoardEmu::Request&)>& held)
    {
        emulator.clearReceived();
        passer = std::thread([this] { EngineTestAccess::statusFunction(e(), true); });
        ASSERT_TRUE(emulator.waitUntil(
            [&](const std::vector<BoardEmu::Request>& requests) {
                return std::any_of(requests.begin(), requests.end(), held);
            },
            10000));
    }

    // Longer than a request waits for the flow lock.
    static constexpr int HeldBack = static_cast<int>(Engine::FlowLockWait.count()) + 1500;
    static constexpr std::chrono::milliseconds LongAnswerWait {HeldBack + 4000};

    std::thread passer;
};

bool isChainRead(const BoardEmu::Request& r)
{
    return r.payload.size() >= 2 && r.payload[0] == Mgmt && r.payload[1] == MgmtTransactionStatus;
}

bool isActionRead(const BoardEmu::Request& r)
{
    return r.payload.size() == ActionStatusForm && r.payload[0] == Tx && r.payload[1] == TxStatus;
}

// The board answers the look's read of its chain late (within the link's
// answer wait): a pay-out asked for meanwhile goes out once the line is
// free, and is paid.
TEST_F(IdleLook, APayOutDuringItsExchangeIsServed)
{
    board.delayAnswer(Mgmt, MgmtTransactionStatus, HeldBack);
    passUntil(isChainRead);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(e().transactionOutput(at(0, 1), {}), Common::Success);
    passer.join();
    ASSERT_TRUE(events->waitCount("Output", 1));
    expectIdle();
    EXPECT_EQ(registerText(), "carousels {0:7,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}");
    EXPECT_FALSE(coinRegister->isTampered());
}

// Another sender's transaction, open with a drop of its own: the look takes
// it in, and the board answers the take-over's read of the drop late. A
// sale asked for meanwhile is refused with 152 at once, as the flag, raised
// before the take-over, refuses it; nothing of it reaches the board.
TEST_F(IdleLook, ASaleDuringItsTakeOverIsRefusedByTheRaisedFlag)
{
    ASSERT_TRUE(board.openTransaction().has_value());
    ASSERT_TRUE(board.appendAction(BoardEmu::Board::ActionCarousel, 1).has_value());
    ASSERT_TRUE(board.waitForActions(10000));
    const std::string before = registerText();
    board.delayAnswer(Tx, TxStatus, HeldBack, 1, 0, ActionStatusForm);
    passUntil(isActionRead);
    ASSERT_FALSE(HasFatalFailure());

    EXPECT_EQ(e().transactionInputStart(), Common::TransactionTampered);
    passer.join();
    EXPECT_TRUE(firstTamperIs(TamperCause::RecordMismatch)) << tamperLog();
    EXPECT_EQ(registerText(), before);
    EXPECT_EQ(boardTransactions(), std::vector<std::string>({"C1"}));
}

// The flag rises while a sale that passed its checks waits for the flow
// lock, held as the look holds it while it takes another sender's
// transaction in: the sale is refused with 152 once it could go on, and
// nothing of it reaches the board.
TEST_F(IdleLook, ASaleWaitingForTheLockWhenTheFlagRisesIsRefused)
{
    std::optional<FlowLockHolder> flow(std::in_place, e());
    std::future<Common::ErrorCode> sale =
        std::async(std::launch::async, [this] { return e().transactionInputStart(); });
    ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::operations(e()).isRunning(Operations::Kind::Sale); }));
    coinRegister->setTampered(tamperCause(TamperCause::RecordMismatch).location,
                              tamperCause(TamperCause::RecordMismatch).reason);
    flow.reset();
    EXPECT_EQ(sale.get(), Common::TransactionTampered);
    EXPECT_TRUE(boardTransactions().empty());
}

// This side's start half done as the look reads the board: the board has
// opened the transaction, the register not yet, and the start holds the
// flow lock. The look judges nothing of that read; once the register holds
// the transaction, as the start's answer leaves it, the books explain the
// board. The flag is never raised.
TEST_F(IdleLook, AStartHalfDoneIsNoOtherSendersTransaction)
{
    std::optional<FlowLockHolder> start(std::in_place, e());
    const std::optional<uint64_t> opened = board.openTransaction();
    ASSERT_TRUE(opened.has_value());
    EngineTestAccess::statusFunction(e(), true);
    EXPECT_FALSE(coinRegister->isTampered()) << tamperLog();

    coinRegister->transactionStart(*opened);
    start.reset();
    EngineTestAccess::statusFunction(e(), true);
    EXPECT_FALSE(coinRegister->isTampered()) << tamperLog();
}

// The board reports its transaction tampered while the service is idle:
// the next pass raises the flag, as a flow's read of the board's chain
// does; register/set restarts both chains, the board's report with them,
// and the machine sells.
TEST_F(IdleLook, ABoardThatReportsItselfTamperedIsFlaggedAtTheNextPass)
{
    board.setBoardTampered(true);
    EngineTestAccess::statusFunction(e(), true);
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_TRUE(firstTamperIs(TamperCause::BoardReportsTampered)) << tamperLog();
    EXPECT_EQ(e().transactionOutput(at(0, 1), {}), Common::TransactionTampered);

    ASSERT_EQ(e().configureRegister({}, {}, {}, {}, {}, {}), Common::Success);
    EngineTestAccess::statusFunction(e(), true);
    EXPECT_FALSE(coinRegister->isTampered());
    saleCompletes();
}

}  // namespace
