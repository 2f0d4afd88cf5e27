// Another sender on the board's link, against the real coffrex, its own
// broker and the emulated board, while the machine is idle: it opens a
// transaction of its own and drops a coin from carousel 2 in it. The status
// poll meets it within its period (the bound below only keeps a broken
// service from hanging the test): the tamper flag with the cause the docs
// name (3481 for the transaction found open, 1953 for one found closed, whose
// head the local chain does not hold), nothing of it booked, a sale answered
// with 152; `register/set {}` ends it and the next sale starts.
// A transaction it opened without an action the status poll takes in and
// closes itself: a request that comes while it does waits for it.

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

// The board's transaction status, as its management command reads it.
const uint8_t TransactionStatusCommand = 0x10;
// The board's general error, refusing a command.
const uint8_t BoardGeneralError = 0x80;
const uint8_t OthersCarousel = 2;
// Far beyond the status period: only a look that never comes fails it.
constexpr int FlagBoundMs = 10000;

struct IdleRow {
    const char* name;
    // The other sender closes its transaction before the poll can look.
    bool closedBeforeLook;
    // The tamper log's line for the cause.
    const char* cause;
};

void PrintTo(const IdleRow& row, std::ostream* os)
{
    *os << row.name;
}

const IdleRow IdleRows[] = {
    {"OpenWithADropThenClosed", false, "reason=BoardReported engine_line=3481 "},
    {"OpenedRunAndClosed", true, "reason=BlockchainHashMismatch engine_line=1953 "},
};

class AnotherSender : public RpcTest, public ::testing::WithParamInterface<IdleRow> {
protected:
    bool tampered()
    {
        const json status = asJson(request("status/get", "", "status-" + std::to_string(++asked)));
        return status["data"]["device"]["tampered"] == true;
    }

    json registerData() { return asJson(request("register/get", "", "register-" + std::to_string(++asked)))["data"]; }

    int asked = 0;
};

TEST_P(AnotherSender, OnAnIdleServiceIsFlaggedAndEndedByRegisterSet)
{
    const IdleRow& row = GetParam();
    BoardEmu::BoardCommandSet& board = fixture.board;
    const json before = registerData();
    ASSERT_TRUE(before.is_object());
    ASSERT_FALSE(tampered());

    if (row.closedBeforeLook) {
        // The poll's look at the board's chain is refused until the other
        // sender has closed its transaction.
        board.forceCode(BoardEmu::BoardCommandSet::CategoryManagement, TransactionStatusCommand,
                        BoardGeneralError);
    }
    ASSERT_TRUE(board.openTransaction().has_value());
    ASSERT_TRUE(board.appendAction(BoardEmu::Board::ActionCarousel, OthersCarousel).has_value());
    ASSERT_TRUE(board.waitForActions(10000));
    if (row.closedBeforeLook) {
        ASSERT_TRUE(board.stopTransaction().has_value());
        board.clearForced();
    }

    EXPECT_TRUE(eventually([&] { return tampered(); }, FlagBoundMs));
    if (!row.closedBeforeLook) {
        ASSERT_TRUE(board.stopTransaction().has_value());
    }
    EXPECT_EQ(request("transaction/input/start", "", "sale-refused"), refusedWith(152, "TransactionTampered"));
    const std::string log = fixture.readFile("registerInFile/tampered-events.txt");
    EXPECT_NE(log.find(row.cause), std::string::npos) << log;
    EXPECT_EQ(registerData(), before);

    const json set = asJson(request("register/set", "{}", "set"));
    EXPECT_EQ(set["completed"], true) << set.dump();
    EXPECT_EQ(set["data"], before);
    EXPECT_FALSE(tampered());

    ASSERT_EQ(request("transaction/input/start", "", "sale"), ok());
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/input/pause", "", "pause"), ok(R"({"escrow":{"physical":{},"virtual":{}}})"));
    EXPECT_EQ(request("transaction/input/cancel", "", "cancel"), ok());
    EXPECT_EQ(asJson(next("transaction/input/cancel/finished/cancel"))["completed"], true);
    EXPECT_FALSE(tampered());
}

INSTANTIATE_TEST_SUITE_P(Idle, AnotherSender, ::testing::ValuesIn(IdleRows),
                         [](const ::testing::TestParamInfo<IdleRow>& info) { return std::string(info.param.name); });

// The board's answer to the next transaction stop, held until released:
// the take-in's stop, with the other sender's transaction open in the
// register. Released at the latest when this goes, so that the board's
// reader never waits for a test that has ended.
class HeldStop
{
public:
    explicit HeldStop(BoardEmu::BoardCommandSet& board)
    {
        board.onExecuted(TransactionCategory, StopCommand, [state = state] {
            std::unique_lock<std::mutex> lock(state->mutex);
            state->held = true;
            state->changed.notify_all();
            state->changed.wait(lock, [&] { return state->released; });
        });
    }
    ~HeldStop() { release(); }
    HeldStop(const HeldStop&) = delete;
    HeldStop& operator=(const HeldStop&) = delete;

    bool waitHeld(int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        return state->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return state->held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->released = true;
        state->changed.notify_all();
    }

private:
    static constexpr uint8_t TransactionCategory = 0x20;
    static constexpr uint8_t StopCommand = 0x02;
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool released = false;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
};

struct TakeInRow {
    const char* name;
    const char* rpc;
    const char* payload;
    const char* completion;
    // The request aligns carousel 2, which must be in drum error first.
    bool alignment;
};

void PrintTo(const TakeInRow& row, std::ostream* os)
{
    *os << row.name;
}

const TakeInRow TakeInRows[] = {
    {"Emptying", "peripheral/carousel/0/empty", R"({"count":1})", R"({"completed":true,"data":{"dropped":0}})",
     false},
    {"Alignment", "peripheral/carousel/2/align", "", R"({"completed":true,"data":null})", true},
    {"Reboot", "board/reboot", "", R"({"completed":true})", false},
};

class TakenIn : public RpcTest, public ::testing::WithParamInterface<TakeInRow> {
};

// An emptying, an alignment or a reboot sent while the take-in runs waits
// for it (the log says so: the board's answer is held until then) and runs
// once it has closed the transaction; the log names the close, and leaves
// only the flag to register/set.
TEST_P(TakenIn, ARequestMeanwhileWaitsForItAndRuns)
{
    const TakeInRow& row = GetParam();
    BoardEmu::BoardCommandSet& board = fixture.board;
    if (row.alignment) {
        // The alignment's checks read the cache; no coin for its emptying.
        board.setCarouselStock(2, 0);
        board.setDrumError(2);
        ASSERT_TRUE(eventually(
            [&] { return asJson(fixture.call("peripheral/carousel/2/get", ""))["data"]["status"]["code"] == 131; },
            FlagBoundMs));
    }
    HeldStop stop(board);
    const std::optional<uint64_t> id = board.openTransaction();
    ASSERT_TRUE(id.has_value());
    ASSERT_TRUE(stop.waitHeld(FlagBoundMs));

    const std::string waits = "waits for the take-in of another sender's transaction";
    const std::string response = topic(std::string(row.rpc) + "/response/r");
    ProbeClient& probe = fixture.probe();
    probe.publish(topic(std::string(row.rpc) + "/request/r"), row.payload);
    EXPECT_TRUE(eventually([&] { return process->count(waits) > 0 || !probe.messagesOn(response).empty(); },
                           FlagBoundMs));
    stop.release();
    const auto answer = probe.waitFor(response, 15000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->payload, ok());
    EXPECT_EQ(next(std::string(row.rpc) + "/finished/r"), row.completion);

    const std::string closed = "Transaction " + std::to_string(*id)
        + " of another sender is closed; the tamper flag is left to register/set";
    EXPECT_TRUE(process->waitFor(closed));
    EXPECT_EQ(process->count("left to register/set"), 1u) << process->output();
}

INSTANTIATE_TEST_SUITE_P(Idle, TakenIn, ::testing::ValuesIn(TakeInRows),
                         [](const ::testing::TestParamInfo<TakeInRow>& info) { return std::string(info.param.name); });

} // namespace
