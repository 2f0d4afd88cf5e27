// Another sender on the board's link, against the real coffrex, its own
// broker and the emulated board, while the machine is idle: it opens a
// transaction of its own and drops a coin from carousel 2 in it. The status
// poll meets it within its period (the bound below only keeps a broken
// service from hanging the test): the tamper flag with the cause the docs
// name (3481 for the transaction found open, 1953 for one found closed, whose
// head the local chain does not hold), nothing of it booked, a sale answered
// with 152; `register/set {}` ends it and the next sale starts.

#include <gtest/gtest.h>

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

} // namespace
