// The search for what the host attached to actions whose records the
// register's files lack, without a board: each case builds the chain record
// a board would hash for a flow's actions, hides the arguments, and asks the
// search to find them again from the board's head.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "coinboard/EscrowDirection.h"
#include "common/MD5.h"
#include "engine/ChainProof.h"
#include "engine/TransactionPlan.h"
#include "support/TestLayout.h"

namespace {

using Action = CoinBoard::Transaction::Action;
using State = CoinBoard::Transaction::State;

constexpr uint8_t Done = Action::State::Execute | Action::State::Finished;
constexpr uint8_t Failed = Action::State::Execute | Action::State::Finished | Action::State::Error;

Action drop(Action::Type type, uint32_t position, bool gave = true)
{
    Action action;
    action.type = type;
    action.state = Action::State(gave ? Done : Failed);
    action.code = gave ? Action::Code::Ok : Action::Code::CoinError;
    action.args = {position};
    return action;
}

Action carousel(uint32_t position, bool gave = true)
{
    return drop(Action::Type::Carousel, position, gave);
}

Action hopper(uint32_t position, bool gave = true)
{
    return drop(Action::Type::Hopper, position, gave);
}

Action escrow(CoinBoard::EscrowDirection direction)
{
    Action action;
    action.type = Action::Type::Escrow;
    action.state = Action::State(Done);
    action.args = {static_cast<uint32_t>(direction)};
    return action;
}

Action input(uint8_t carouselPosition)
{
    Action action;
    action.type = Action::Type::Input;
    action.state = Action::State(Done);
    action.payload = {1, static_cast<uint8_t>(CoinBoard::Peripheral::Type::carousel), carouselPosition};
    return action;
}

// The board's side: the actions as it ran them, `known` of them in the
// register's files; the rest are handed to the search without arguments.
ChainProof::Question asked(const std::vector<Action>& ran, size_t known, std::vector<TransactionPlan> plans)
{
    ChainProof::Question question;
    question.id = 1001;
    question.deviceId.fill(0x5A);
    question.timestamp = 1765900000;
    question.state = State(State::Stop | State::Finished);
    question.previousHead.fill(0x11);
    question.known.assign(ran.begin(), ran.begin() + static_cast<std::ptrdiff_t>(known));
    for (size_t i = known; i < ran.size(); ++i) {
        Action record = ran[i];
        record.args.clear();
        question.records.push_back(record);
    }
    question.boardHead = Common::MD5::calculate(Blockchain::record(question.id, question.deviceId,
                                                                   question.timestamp, question.state, ran,
                                                                   question.previousHead));
    question.plans = std::move(plans);
    return question;
}

std::vector<Action> tail(const std::vector<Action>& ran, size_t known)
{
    return std::vector<Action>(ran.begin() + static_cast<std::ptrdiff_t>(known), ran.end());
}

CoinBoard::HardwareConfiguration sixCarouselsThreeHoppers()
{
    static const CoinBoard::HardwareConfiguration layout = [] {
        // Every test runs in a process of its own, side by side: each writes
        // a file of its own.
        const std::string path = ::testing::TempDir() + "chainproof_coin_config." + std::to_string(::getpid()) + ".xml";
        std::ofstream(path) << TestLayout::WideXml;
        CoinBoard::HardwareConfiguration read(path);
        std::remove(path.c_str());
        return read;
    }();
    return layout;
}

constexpr size_t Budget = size_t(1) << 22;

} // namespace

// The largest pay-out one request can ask on a machine of six carousels and
// three hoppers, every position giving its share: the plan it stored with the
// transaction's opening leads the search straight to it, and a cut anywhere
// (the register's files hold the first actions only) changes nothing.
TEST(ChainProof, ThePlanProvesAPayOutOverEveryPosition)
{
    PositionMap carousels;
    PositionMap hoppers;
    std::vector<Action> ran;
    for (uint32_t c = 0; c < 6; ++c) {
        carousels[static_cast<uint8_t>(c)] = 10;
        for (int n = 0; n < 10; ++n) {
            ran.push_back(carousel(c));
        }
    }
    for (uint32_t h = 0; h < 3; ++h) {
        hoppers[static_cast<uint8_t>(h)] = 6;
        for (int n = 0; n < 6; ++n) {
            ran.push_back(hopper(h));
        }
    }
    ran.push_back(escrow(CoinBoard::EscrowDirection::User));
    const TransactionPlan plan(carousels, hoppers);
    for (const size_t known : {size_t(0), size_t(1), size_t(35), ran.size() - 1}) {
        const ChainProof::Answer answer = ChainProof::prove(asked(ran, known, {plan}), Budget, Budget);
        ASSERT_TRUE(answer.proven) << "known " << known;
        EXPECT_EQ(answer.actions, tail(ran, known));
        // The flow's own course is the first record tried.
        EXPECT_LE(answer.steps, 2 * ran.size());
    }
}

// A pay-out whose drop at carousel 2 found no coin ends its drops there and
// sends the escrow to the coin box; one cut off by a power cut ends anywhere.
TEST(ChainProof, ThePlanProvesAPayOutThatFailedOrWasCutOff)
{
    PositionMap carousels {{0, 3}, {2, 4}, {5, 2}};
    PositionMap hoppers {{1, 2}};
    const TransactionPlan plan(carousels, hoppers);
    const std::vector<Action> failed = {carousel(0), carousel(0), carousel(0), carousel(2), carousel(2, false),
                                        escrow(CoinBoard::EscrowDirection::Coinbox)};
    const std::vector<Action> cutOff = {carousel(0), carousel(0), carousel(0), carousel(2), carousel(2),
                                        carousel(2), carousel(2), carousel(5)};
    const std::vector<Action> hoppersOnly = {hopper(1), hopper(1), escrow(CoinBoard::EscrowDirection::User)};
    for (const auto& ran : {failed, cutOff, hoppersOnly}) {
        const ChainProof::Answer answer = ChainProof::prove(asked(ran, 0, {plan}), Budget, Budget);
        ASSERT_TRUE(answer.proven);
        EXPECT_EQ(answer.actions, ran);
    }
}

// A sale's cancel drops the coins the carousels took for it back to the
// customer: the positions come from the sale's own input records.
TEST(ChainProof, ASalesInputsProveItsCancel)
{
    const std::vector<Action> ran = {input(4), input(1), input(4), carousel(1), carousel(4), carousel(4),
                                     escrow(CoinBoard::EscrowDirection::User)};
    for (const size_t known : {size_t(0), size_t(3)}) {
        const std::vector<Action> knownActions(ran.begin(), ran.begin() + static_cast<std::ptrdiff_t>(known));
        const ChainProof::Question question = asked(ran, known, {});
        ChainProof::Question withPlan = question;
        withPlan.plans = {ChainProof::saleCoins(knownActions, question.records)};
        const ChainProof::Answer answer = ChainProof::prove(withPlan, Budget, Budget);
        ASSERT_TRUE(answer.proven) << "known " << known;
        EXPECT_EQ(answer.actions, tail(ran, known));
    }
}

// Without any plan (the transaction's opening never reached the disk) the
// whole layout is searched: an emptying's drops of one position, and a few
// drops over several positions, are found.
TEST(ChainProof, TheLayoutProvesWhatNoPlanTells)
{
    const TransactionPlan every = ChainProof::everyPosition(sixCarouselsThreeHoppers());
    std::vector<Action> emptying(40, hopper(2));
    emptying.push_back(hopper(2, false));
    emptying.push_back(escrow(CoinBoard::EscrowDirection::Coinbox));
    const std::vector<Action> spread = {carousel(1), carousel(3), carousel(3), carousel(5), hopper(0), hopper(2),
                                        escrow(CoinBoard::EscrowDirection::User)};
    for (const auto& ran : {emptying, spread}) {
        const ChainProof::Answer answer = ChainProof::prove(asked(ran, 0, {every}), Budget, Budget);
        ASSERT_TRUE(answer.proven);
        EXPECT_EQ(answer.actions, ran);
    }
}

// A head the records cannot give (the chain does not follow the local head,
// or a plan that is not the flow's) proves nothing, and the search ends
// within its budget.
TEST(ChainProof, AHeadNoArgumentsGiveProvesNothing)
{
    const std::vector<Action> ran = {carousel(0), carousel(3), hopper(1), escrow(CoinBoard::EscrowDirection::User)};
    ChainProof::Question question = asked(ran, 0, {ChainProof::everyPosition(sixCarouselsThreeHoppers())});
    question.previousHead.fill(0x22);
    const ChainProof::Answer answer = ChainProof::prove(question, Budget, Budget);
    EXPECT_FALSE(answer.proven);
    EXPECT_TRUE(answer.actions.empty());

    // A plan that names other positions than the flow took.
    const ChainProof::Answer wrongPlan = ChainProof::prove(
        asked(ran, 0, {TransactionPlan(PositionMap {{1, 1}, {3, 1}}, PositionMap {{1, 1}})}), Budget, Budget);
    EXPECT_FALSE(wrongPlan.proven);

    const std::vector<Action> many(60, carousel(0));
    std::vector<Action> spread = many;
    spread[59] = carousel(5);
    ChainProof::Question large = asked(spread, 0, {ChainProof::everyPosition(sixCarouselsThreeHoppers())});
    large.boardHead.fill(0);
    const ChainProof::Answer exhausted = ChainProof::prove(large, 1000, 1000);
    EXPECT_FALSE(exhausted.proven);
    EXPECT_LE(exhausted.steps, 1000u);
}

// A plan that lies (it comes from a file) searches on a budget of its own:
// the search over the layout after it keeps the whole of its budget. The
// layout's budget here is exactly what the layout alone needs.
TEST(ChainProof, APlanThatLiesLeavesTheLayoutItsWholeBudget)
{
    const auto layout = sixCarouselsThreeHoppers();
    const std::vector<Action> ran = {carousel(1), carousel(3), carousel(3), hopper(2),
                                     escrow(CoinBoard::EscrowDirection::User)};
    const TransactionPlan every = ChainProof::everyPosition(layout);
    const ChainProof::Answer alone = ChainProof::prove(asked(ran, 0, {every}), Budget, Budget);
    ASSERT_TRUE(alone.proven);

    // Positions the flow never took, and more records over them than the
    // plan's budget lets it try.
    const TransactionPlan lying(PositionMap {{0, 20}, {2, 20}, {4, 20}, {5, 20}}, PositionMap {{0, 20}, {1, 20}});
    const size_t planBudget = 50;
    const ChainProof::Answer lied = ChainProof::prove(asked(ran, 0, {lying, every}), planBudget, alone.steps);
    ASSERT_TRUE(lied.proven);
    EXPECT_EQ(lied.actions, ran);
    EXPECT_EQ(lied.steps, planBudget + alone.steps);
}

// The plan a transaction record or an intent carries comes from a file: only
// its own form on positions of the layout, for no more coins than the escrow
// takes, is a plan.
TEST(TransactionPlan, ReadsOnlyItsOwnFormOnTheLayout)
{
    const auto layout = sixCarouselsThreeHoppers();
    TransactionPlan plan(PositionMap {{0, 2}, {5, 1}}, PositionMap {{2, 3}});
    plan.escrow = static_cast<uint32_t>(CoinBoard::EscrowDirection::User);
    EXPECT_EQ(TransactionPlan::fromJson(plan.toJson(), layout), plan);
    EXPECT_TRUE(TransactionPlan().toJson().is_null());
    const uint64_t capacity = layout.getEscrowCapacity();
    const TransactionPlan full(PositionMap {{0, capacity}}, PositionMap());
    EXPECT_EQ(TransactionPlan::fromJson(full.toJson(), layout), full);
    const std::string overCapacity = R"({"carousel":{"0":)" + std::to_string(capacity) + R"(},"hopper":{"0":1}})";
    const std::string wraps = R"({"carousel":{"0":18446744073709551615},"hopper":{"0":2}})";
    for (const std::string& text :
         {std::string(R"({"carousel":{"6":1}})"), std::string(R"({"hopper":{"3":1}})"),
          std::string(R"({"carousel":[1,2]})"), std::string(R"({"carousel":{"x":1}})"),
          std::string(R"({"carousel":{"0":-1}})"), std::string(R"({"carousel":{"0":99999999}})"),
          std::string(R"({"carousel":{"0":1.5}})"), std::string(R"({"carousel":{"0":"1"}})"),
          std::string(R"({"carousel":{"0":1},"escrow":3})"), std::string(R"({"carousel":{"0":1},"escrow":"user"})"),
          overCapacity, wraps, std::string(R"([1])"), std::string(R"("plan")")}) {
        EXPECT_TRUE(TransactionPlan::fromJson(nlohmann::json::parse(text), layout).empty()) << text;
    }
}
