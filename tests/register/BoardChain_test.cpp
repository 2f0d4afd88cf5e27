// The emulated board keeps its hash chain the way the host's Blockchain does: after each
// stop the board's head equals the head the host computes from the same transaction, its
// actions recorded as the host pushes them (inputs without arguments, drops with their
// position, escrows with their direction) and updated with the board's reports.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "coinboard/ParserFixture.h"
#include "register/Blockchain.h"

using namespace ParserTest;
using EC = Common::ErrorCode;
namespace Tx = CoinBoard::Transaction;
namespace Board = BoardEmu::Board;
using BoardEmu::ActionResult;

namespace {

class BoardChain : public ParserLink {
protected:
    // Adds an action on the board and pushes its record as the host does.
    void push(Tx::Action::Type type, std::vector<uint32_t> args, EC added)
    {
        uint8_t index = 0;
        switch (type) {
        case Tx::Action::Type::Input:
            ASSERT_EQ(parser.transactionActionInput(id, index), added);
            break;
        case Tx::Action::Type::Carousel:
            ASSERT_EQ(parser.transactionActionCarousel(id, static_cast<uint8_t>(args[0]), index), added);
            break;
        case Tx::Action::Type::Hopper:
            ASSERT_EQ(parser.transactionActionHopper(id, static_cast<uint8_t>(args[0]), index), added);
            break;
        case Tx::Action::Type::Escrow:
            ASSERT_EQ(parser.transactionActionEscrow(id, static_cast<CoinBoard::EscrowDirection>(args[0]), index),
                      added);
            break;
        }
        Tx::Action a;
        a.type = type;
        a.args = args;
        actions.push_back(a);
        ASSERT_EQ(index, actions.size());
    }

    // Stops the transaction on the board and chains it on the host; both heads must agree.
    void stopAndCompare(Blockchain& chain)
    {
        ASSERT_EQ(parser.transactionStop(id), EC::Success);
        for (size_t i = 0; i < actions.size(); ++i) {
            ASSERT_EQ(parser.transactionActionStatus(id, static_cast<uint8_t>(i + 1), actions[i]), EC::Success);
        }
        uint32_t timestamp = 0;
        CoinBoard::HardwareId uuid{}, head{};
        Tx::State state;
        bool dirty = false;
        uint8_t count = 0;
        ASSERT_EQ(parser.transactionStatus(id, timestamp, uuid, head, state, dirty, count), EC::Success);
        CoinBoard::HardwareId device{};
        ASSERT_EQ(parser.deviceIdGet(device), EC::Success);
        const auto local = chain.add(id, device, timestamp, state, actions);
        uint64_t current = 1;
        bool tampered = true;
        CoinBoard::HardwareId remote{};
        ASSERT_EQ(parser.managementTransactionStatus(current, tampered, remote), EC::Success);
        EXPECT_EQ(local, remote);
        EXPECT_EQ(head, remote);
        EXPECT_EQ(current, 0u);
    }

    uint64_t id = 0;
    std::vector<Tx::Action> actions;
};

TEST_F(BoardChain, HeadsAgreeOverASeriesOfTransactions)
{
    Blockchain chain(dir + "/HEAD");
    using T = Tx::Action::Type;
    board.setHopperStock(0, 1);

    // A sale: coins into a carousel and the escrow, a cancelled input, coins back out.
    ASSERT_EQ(parser.transactionStart(id), EC::Success);
    push(T::Input, {}, EC::Success);
    ASSERT_TRUE(board.insertCoin(1, 2, 0));
    push(T::Input, {}, EC::Success);
    ASSERT_TRUE(board.insertCoin(3, 3, 0));
    push(T::Input, {}, EC::Success);
    ASSERT_EQ(parser.transactionActionCancel(id, 3), EC::Success);
    push(T::Carousel, {0}, EC::Success);
    push(T::Escrow, {2}, EC::Success);
    stopAndCompare(chain);
    EXPECT_EQ(actions[2].state.value(), 0x0C);

    // Failures: a hopper runs dry, a scripted drop never runs, the stop cancels an input.
    actions.clear();
    ASSERT_EQ(parser.transactionStart(id), EC::Success);
    push(T::Hopper, {0}, EC::Success);
    push(T::Hopper, {0}, EC::Success);
    board.scriptActions(Board::ActionCarousel, 1, {ActionResult::notExecuted()});
    push(T::Carousel, {1}, EC::Success);
    push(T::Escrow, {1}, EC::Success);
    push(T::Input, {}, EC::Success);
    stopAndCompare(chain);
    EXPECT_EQ(actions[1].state.value(), 0x86);

    // A transaction without actions.
    actions.clear();
    ASSERT_EQ(parser.transactionStart(id), EC::Success);
    stopAndCompare(chain);
    std::remove((dir + "/HEAD").c_str());
}

}  // namespace
