// The transaction record and the tamper flag.
#include <gtest/gtest.h>

#include <string>

#include "RegisterFixture.h"

using namespace RegisterTest;

namespace {

// Builds an action with every field set from the arguments; code and state are given as raw bytes
// so each test can set them by number.
Action makeAction(Action::Type type, uint8_t code, uint8_t state, std::vector<uint8_t> payload,
                  std::vector<uint32_t> args)
{
    Action action;
    action.type = type;
    action.code = static_cast<Action::Code>(code);
    action.state = Action::State(state);
    action.payload = std::move(payload);
    action.args = std::move(args);
    return action;
}

} // namespace

// Starting transaction 7 after five actions and state 0x05 resets the record: the state goes back
// to 0x01, the action list empties and the transaction stays active.
TEST(RegisterRecord, TransactionStartDropsTheActions)
{
    Register::InMemory reg(registerLayout());
    reg.transactionStart(3);
    for (int i = 0; i < 5; ++i)
        reg.actionPush(Action());
    reg.transactionStateSet(State(0x05));
    EXPECT_EQ(reg.getActionCount(), 5u);

    reg.transactionStart(7);
    EXPECT_EQ(reg.getLastTransactionId(), 7u);
    EXPECT_EQ(reg.getLastTransactionState().value(), 0x01);
    EXPECT_EQ(reg.getActionCount(), 0u);
    EXPECT_TRUE(reg.hasActiveTransaction());
}

TEST(RegisterRecord, ActionPushPopAndLastActionQueries)
{
    Register::InMemory reg(registerLayout());
    // Popping an empty action list returns false rather than failing.
    EXPECT_FALSE(reg.actionPop());

    // The last-action queries look only at the most recent push: carousel with state 0x04 reads as
    // done and not input, then input with 0x02 reads as input and not done.
    reg.actionPush(makeAction(Action::Type::Carousel, 0, 0x04, {}, {1}));
    EXPECT_FALSE(reg.isLastActionInput());
    EXPECT_TRUE(reg.isLastActionDone());
    reg.actionPush(makeAction(Action::Type::Input, 0, 0x02, {}, {}));
    EXPECT_TRUE(reg.isLastActionInput());
    EXPECT_FALSE(reg.isLastActionDone());
    EXPECT_TRUE(reg.hasActions());
    EXPECT_EQ(reg.getActionCount(), 2u);

    // Pop takes from the end, so the carousel action, pushed first, is the one left.
    EXPECT_TRUE(reg.actionPop());
    EXPECT_EQ(reg.getActions().size(), 1u);
    EXPECT_EQ(reg.getActions()[0].type, Action::Type::Carousel);
    EXPECT_TRUE(reg.actionPop());
    EXPECT_FALSE(reg.actionPop());
    EXPECT_FALSE(reg.hasActions());
}

TEST(RegisterRecord, ActionUpdateCopiesCodeStateAndPayloadWithinBounds)
{
    Register::InMemory reg(registerLayout());
    const Action first = makeAction(Action::Type::Hopper, 0, 0x01, {1}, {2});
    const Action second = makeAction(Action::Type::Carousel, 0, 0x01, {1, 2, 3}, {4, 5});
    reg.actionPush(first);
    reg.actionPush(second);
    const Action report = makeAction(Action::Type::Escrow, 0x83, 0x84, {9}, {7, 7, 7});

    // With two actions, index 0 and index 3 are both refused and leave the list untouched, so
    // valid indexes run from 1 to the action count.
    EXPECT_FALSE(reg.actionUpdate(0, report));
    EXPECT_FALSE(reg.actionUpdate(3, report));
    EXPECT_EQ(reg.getActions(), (Register::Interface::Actions {first, second}));

    // Index 2 names the second action: its type and args stay, while code, state and payload are
    // copied from the report; the first action is untouched.
    EXPECT_TRUE(reg.actionUpdate(2, report));
    const Action updated = reg.getActions()[1];
    EXPECT_EQ(updated.type, Action::Type::Carousel);
    EXPECT_EQ(updated.args, (std::vector<uint32_t> {4, 5}));
    EXPECT_EQ(updated.code, Action::Code::CoinError);
    EXPECT_EQ(updated.state.value(), 0x84);
    EXPECT_EQ(updated.payload, (std::vector<uint8_t> {9}));
    EXPECT_EQ(reg.getActions()[0], first);
}

TEST(RegisterRecord, TamperRaiseAndClearAreIdempotent)
{
    Register::InMemory reg(registerLayout());
    int changes = 0;
    reg.tamperChanged.connect([&] { ++changes; });

    // The first raise fires tamperChanged once and logs both the via value and the reason name.
    std::string out = captured([&] { reg.setTampered(167, Common::BlockchainInitFailed); });
    EXPECT_TRUE(reg.isTampered());
    EXPECT_EQ(changes, 1);
    EXPECT_TRUE(contains(out, "[InMemory] Activating tamper flag (via=167, reason=BlockchainInitFailed)")) << out;

    // While the flag is already up, neither kind of raise signals or logs.
    out = captured([&] {
        reg.setTampered(3, Common::DeviceTimeout);
        reg.setTamperedPeripheral(Common::BoardPeripheral, Type::hopper, 1, 0x80, "again");
    });
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(out, "");

    // Clearing signals and logs once; a second clear on a lowered flag does nothing.
    out = captured([&] { reg.clearTampered(); });
    EXPECT_FALSE(reg.isTampered());
    EXPECT_EQ(changes, 2);
    EXPECT_TRUE(contains(out, "[InMemory] Clearing tamper flag")) << out;

    out = captured([&] { reg.clearTampered(); });
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(out, "");

    // A peripheral raise on a lowered flag signals again and logs reason, peripheral, position,
    // status in hex and message.
    out = captured([&] { reg.setTamperedPeripheral(Common::BoardPeripheral, Type::carousel, 4, 0x80, "drum"); });
    EXPECT_TRUE(reg.isTampered());
    EXPECT_EQ(changes, 3);
    EXPECT_TRUE(contains(out, "[InMemory] Activating tamper flag (reason=BoardPeripheral, peripheral=carousel, "
                              "position=4, status=0x80, msg=drum)"))
        << out;
}
