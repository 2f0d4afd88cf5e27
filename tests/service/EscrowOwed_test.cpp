// The escrow's coins a sale owes its customer, against the real coffrex, its
// own broker and the emulated board: a sale holding a carousel coin and two
// 50s in the escrow, whose pause the board refuses to carry out, recovers;
// one step of the escrow's return then fails once (the board refuses the
// return's transaction start, falls silent for 20 s, or the disk refuses
// every write for 20 s; or the service is stopped and started again before
// the board answers). The completion names the coins still owed; they go
// back to the customer once the board and the disk answer (or, past the
// bound, into the coin box), and the next customer's cancelled sale of one
// 50 gets that 50 back, no more. The books equal the board's records
// throughout.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/RefusingDisk.h"
#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

namespace Board = BoardEmu::Board;

const uint8_t TxStart = 0x00;
const uint8_t TxCancel = 0x03;
const uint8_t Refused = 0x80;
constexpr auto FaultLasts = std::chrono::seconds(20);

enum class Fault {
    ReturnStartRefusedOnce,
    BoardSilentAtTheExtraWait,
    DiskRefusesEveryWrite,
    // The board silent, and the service stopped and started again before
    // it answers: the return owed is on disk.
    RestartWithTheReturnOwed,
    // The same, the machine off for longer than the return's bound.
    RestartPastTheBound,
};

struct Row {
    const char* name;
    Fault fault;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class EscrowOwed : public RpcTest, public ::testing::WithParamInterface<Row>
{
protected:
    EscrowOwed()
        : disk(fixture)
    {
    }

    void prepare() override { disk.install(); }

    std::string id(const char* tag) { return std::string(tag) + std::to_string(++calls); }
    json books() { return asJson(request("register/get", "", id("rg")))["data"]; }

    static uint64_t coins(const json& counts)
    {
        uint64_t n = 0;
        for (const auto& count : counts) {
            n += count.get<uint64_t>();
        }
        return n;
    }

    // The register's escrow and coin box hold what the board's do, and of
    // the escrow coins the customers put in, none went elsewhere.
    void expectBooksAreTheBoards(size_t putIn, const char* when)
    {
        SCOPED_TRACE(when);
        const json counts = books();
        const auto board = fixture.board.coinCounts();
        EXPECT_EQ(coins(counts["escrow"]["physical"]), board.escrow) << counts;
        EXPECT_EQ(coins(counts["coinbox"]), board.coinbox) << counts;
        EXPECT_EQ(board.escrow + board.coinbox + board.user, putIn);
    }

    // register/set {} once the board answers and the disk takes writes.
    void loadOnceTheBoardAnswers()
    {
        std::string loaded;
        EXPECT_TRUE(eventually(
            [&] {
                loaded = request("register/set", "{}", id("load"));
                return asJson(loaded)["completed"] == true;
            },
            60000))
            << loaded;
    }

    // The service stopped while the board is silent, and started again once
    // it answers; `since` moved back by `earlier` in the journal.
    void restart(std::chrono::seconds earlier)
    {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(60000), 0);
        json journal = json::parse(fixture.readFile("registerInFile/intent.json"), nullptr, false);
        ASSERT_TRUE(journal.is_object() && journal.contains("owed")) << fixture.readFile("registerInFile/intent.json");
        ASSERT_EQ(journal["owed"]["escrow"], json({{"50", 2}})) << journal;
        journal["owed"]["since"] = journal["owed"]["since"].get<uint64_t>() - earlier.count();
        fixture.writeFile("registerInFile/intent.json", journal.dump() + "\n");
        fixture.emulator.endSilence();
        process = fixture.launchReady();
        ASSERT_TRUE(process->waitFor("Launched!"));
        ASSERT_TRUE(waitForActive(true));
    }

    RefusingDisk disk;
    int calls = 0;
};

TEST_P(EscrowOwed, TheCustomersCoinsGoBackAndNeverToTheNextCustomer)
{
    const Fault fault = GetParam().fault;
    const bool restarts = fault == Fault::RestartWithTheReturnOwed || fault == Fault::RestartPastTheBound;
    ASSERT_EQ(asJson(request("register/set", R"({"carousel":{"0":20}})", "setup"))["completed"], true);
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(1, Board::PeripheralCarousel, 0));
    EXPECT_FALSE(next("event/coin/inserted").empty());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(3, Board::PeripheralEscrow, 0));
        EXPECT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"escrow","value":50})");
    }
    ASSERT_TRUE(waitPendingInput());

    // The board refuses to cancel the input: the pause answers its refusal,
    // the sale recovers; its escrow goes back in a transaction of its own.
    fixture.board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, TxCancel, Refused, -1, 0,
                            BoardEmu::BoardCommandSet::ActionCancelForm);
    if (fault == Fault::ReturnStartRefusedOnce) {
        fixture.board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, TxStart, Refused, 1);
    }
    EXPECT_EQ(request("transaction/input/pause", "", "p1"), refusedWith(200, "General"));
    const auto faultBegan = std::chrono::steady_clock::now();
    if (fault == Fault::DiskRefusesEveryWrite) {
        disk.refuse(true);
    } else if (fault != Fault::ReturnStartRefusedOnce) {
        // The flow waits one answer wait more for the input the board holds.
        ASSERT_TRUE(process->waitFor("its flow waits"));
        fixture.emulator.silence();
    }

    const std::string ended = next("transaction/input/recover/finished/s1", 90000);
    ASSERT_FALSE(ended.empty()) << "no recover/finished";
    const json recovered = asJson(ended);
    EXPECT_EQ(recovered["error"]["code"], 152) << ended;
    EXPECT_EQ(recovered["data"]["captured"]["carousel"], json({{"0", 1}})) << ended;
    EXPECT_EQ(recovered["data"]["returned"]["escrow"], json::object()) << ended;
    EXPECT_EQ(recovered["data"]["lost"]["escrow"], json::object()) << ended;
    // What did not go back is named.
    EXPECT_EQ(recovered["data"].value("owed", json::object()), json({{"escrow", {{"50", 2}}}})) << ended;
    // While the fault holds (a start refused once is over already, and the
    // return may be under way).
    if (fault != Fault::ReturnStartRefusedOnce) {
        expectBooksAreTheBoards(2, "owed");
    }

    // The fault lasts its time, and at least until the completion.
    if (fault == Fault::DiskRefusesEveryWrite) {
        std::this_thread::sleep_until(faultBegan + FaultLasts);
        disk.refuse(false);
    } else if (fault == Fault::BoardSilentAtTheExtraWait) {
        std::this_thread::sleep_until(faultBegan + FaultLasts);
        fixture.emulator.endSilence();
    } else if (restarts) {
        restart(fault == Fault::RestartPastTheBound ? std::chrono::seconds(200) : std::chrono::seconds(0));
        ASSERT_FALSE(HasFatalFailure());
    }

    // The customer gets the coins back once the board and the disk answer;
    // past the bound they go into the coin box, logged for a refund.
    const bool pastTheBound = fault == Fault::RestartPastTheBound;
    EXPECT_EQ(next("event/escrow/settled", 120000),
              pastTheBound ? R"({"escrow":{"50":2},"to":"coinbox"})" : R"({"escrow":{"50":2},"to":"user"})");
    expectBooksAreTheBoards(2, "settled");
    EXPECT_EQ(fixture.board.coinCounts().user, pastTheBound ? 0u : 2u);
    if (pastTheBound) {
        EXPECT_TRUE(process->waitFor("refund the customer 100")) << process->output();
    }
    EXPECT_EQ(json::parse(fixture.readFile("registerInFile/intent.json"), nullptr, false).count("owed"), 0u);

    // The flag the refused cancel raised is cleared, and the next customer's
    // cancelled sale of one 50 gets that 50 back.
    fixture.board.clearForced();
    loadOnceTheBoardAnswers();
    ASSERT_EQ(request("transaction/input/start", "", "s2"), ok());
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(3, Board::PeripheralEscrow, 0));
    EXPECT_FALSE(next("event/coin/inserted").empty());
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/input/pause", "", "p2"), ok(R"({"escrow":{"physical":{"50":1},"virtual":{}}})"));
    ASSERT_EQ(request("transaction/input/cancel", "", "c2"), ok());
    EXPECT_EQ(next("transaction/input/cancel/finished/c2", 30000), ok(R"({"returned":{"escrow":{"50":1}}})"));
    expectBooksAreTheBoards(3, "next customer");
    EXPECT_EQ(fixture.board.coinCounts().user, pastTheBound ? 1u : 3u);
}

INSTANTIATE_TEST_SUITE_P(Fault, EscrowOwed,
                         ::testing::Values(Row {"ReturnStartRefusedOnce", Fault::ReturnStartRefusedOnce},
                                           Row {"BoardSilentAtTheExtraWait", Fault::BoardSilentAtTheExtraWait},
                                           Row {"DiskRefusesEveryWrite", Fault::DiskRefusesEveryWrite},
                                           Row {"RestartWithTheReturnOwed", Fault::RestartWithTheReturnOwed},
                                           Row {"RestartPastTheBound", Fault::RestartPastTheBound}),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
