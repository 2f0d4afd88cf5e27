// A power cut in the middle of a flow: the engine runs in a process of its
// own, which is killed (SIGKILL) the moment the board has run the flow's
// first drop (or a sale's second input) and before its answer leaves the
// board. The next process finds
// the drop on the board only: it takes the board's records over, so that the
// register books what the board moved, HEAD follows the board's head, and
// nothing is flagged.

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "support/BoardBytes.h"
#include "support/FlowFixture.h"

extern char** environ;

using namespace EngineTest;

namespace {

struct PowerCutCase {
    const char* name;
    const char* flow;
    // The board command at which the host goes down.
    uint8_t cutAt;
    const char* booked;
};

void PrintTo(const PowerCutCase& c, std::ostream* os)
{
    *os << c.name;
}

// The engine in a host process of its own, whose power the test cuts.
class HostFixture : public FlowFixture {
protected:
    void TearDown() override
    {
        killHost();
        FlowFixture::TearDown();
    }

    // The in-process engine lets go of the board and the register, and the
    // host takes them over with the flow.
    // cut: where the host's power goes among its file steps (see the
    // host), empty for none; refuseWhile: a file whose presence makes the
    // host's register disk refuse every write, empty for none.
    void launch(const char* flow, const std::string& cut = std::string(),
                const std::string& refuseWhile = std::string())
    {
        events.reset();
        destroyEngine();
        const std::string program = COFFREX_ENGINE_HOST;
        std::vector<std::string> words {program, devicePath, dir, flow};
        std::vector<char*> argv;
        for (std::string& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        std::string cutVariable = "ENGINE_HOST_CUT=" + cut;
        std::string refuseVariable = "ENGINE_HOST_REFUSE=" + refuseWhile;
        std::vector<char*> env;
        for (char** variable = environ; *variable != nullptr; ++variable) {
            env.push_back(*variable);
        }
        if (!cut.empty()) {
            env.push_back(cutVariable.data());
        }
        if (!refuseWhile.empty()) {
            env.push_back(refuseVariable.data());
        }
        env.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&host, program.c_str(), nullptr, nullptr, argv.data(), env.data()), 0);
    }

    bool hostEnded(int timeoutMs)
    {
        return waitUntil(
            [this] {
                int status = 0;
                if (waitpid(host, &status, WNOHANG) == host) {
                    host = 0;
                    return true;
                }
                return false;
            },
            timeoutMs);
    }

    // After the host went down: a new engine on the same register and
    // board books what the board did, once, and sells.
    void restartAndCheck(const std::string& booked)
    {
        makeEngine();
        startOnRegister();
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(escrowEmptiedByPasses());
        expectNothingOpen();
        EXPECT_EQ(registerText(), booked);
        for (const uint8_t position : {0, 1}) {
            EXPECT_EQ(coinRegister->getCarouselCount(position), board.carouselStock(position).value_or(0));
        }
        EXPECT_EQ(coinRegister->getHopperCount(0), board.hopperStock(0).value_or(0));
        EXPECT_EQ(storedHead(), boardHead());
        EXPECT_FALSE(coinRegister->isTampered());
        EXPECT_EQ(tamperLog(), "");

        saleCompletes();
        ASSERT_FALSE(HasFatalFailure());
        expectHeadOk();
    }

    void killHost()
    {
        if (host > 0) {
            kill(host, SIGKILL);
            waitpid(host, nullptr, 0);
            host = 0;
        }
    }

    pid_t host = 0;
};

class PowerCut : public HostFixture, public ::testing::WithParamInterface<PowerCutCase> {
};

TEST_P(PowerCut, TheNextStartBooksWhatTheBoardMovedAfterTheHostWentDown)
{
    const PowerCutCase& c = GetParam();
    const std::string flow = c.flow;
    std::atomic<pid_t> victim {0};
    std::atomic<bool> cut {false};
    const std::function<void()> powerCut = [&] {
        kill(victim.load(), SIGKILL);
        cut = true;
    };
    if (flow == "sale") {
        // The sale's second input, right after its first coin.
        board.onExecuted(Tx, c.cutAt, [&] { board.onExecuted(Tx, c.cutAt, powerCut); });
    } else {
        board.onExecuted(Tx, c.cutAt, powerCut);
    }
    launch(c.flow);
    ASSERT_FALSE(HasFatalFailure());
    victim = host;
    if (flow == "cancel" || flow == "sale") {
        ASSERT_TRUE(waitUntil([this] { return board.insertCoin(1, Carousel, 0); }, 30000));
    }
    ASSERT_TRUE(waitUntil([&] { return cut.load(); }, 30000)) << "the flow never dropped a coin";
    killHost();
    restartAndCheck(c.booked);
}

// The dropped coin lies in the escrow: no journal entry owes it to a
// customer, and the status pass moves it into the coin box by the board's
// escrow move.
INSTANTIATE_TEST_SUITE_P(
    Flows, PowerCut,
    ::testing::Values(
        PowerCutCase {"PayOut", "output", TxCarousel,
                      "carousels {0:7,1:4} hoppers {0:6} V {} P {} coinbox {100:1} lost {}"},
        PowerCutCase {"CarouselEmptying", "empty-carousel", TxCarousel,
                      "carousels {0:7,1:4} hoppers {0:6} V {} P {} coinbox {100:1} lost {}"},
        PowerCutCase {"HopperEmptying", "empty-hopper", TxHopper,
                      "carousels {0:8,1:4} hoppers {0:5} V {} P {} coinbox {50:1} lost {}"},
        PowerCutCase {"CancelGivingTheCoinBack", "cancel", TxCarousel,
                      "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {100:1} lost {}"},
        // The sale's coin stays in its carousel; its pending second input
        // is cancelled by the board's stop and chained as the board hashed it.
        PowerCutCase {"SaleAfterItsFirstCoin", "sale", TxInput,
                      "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"}),
    [](const ::testing::TestParamInfo<PowerCutCase>& info) { return std::string(info.param.name); });

// The power goes inside the register's commit of a board action's booking:
// at each of its renames, at the directory fsync after them, and while its
// commit record is emptied. The next start finds the booking whole or not
// at all, and the take-over books the board's action exactly once.
struct FileCutCase {
    std::string name;
    const char* flow;
    // The commit: the n-th that renames this file.
    const char* file;
    int occurrence;
    // The step from its first rename: one per file, then the directory
    // fsync, then the commit record's emptying.
    int step;
    const char* booked;
};

void PrintTo(const FileCutCase& c, std::ostream* os)
{
    *os << c.name;
}

// Each booking's commit cut at every step from its first rename to the
// directory fsync after its last (files: how many it renames).
std::vector<FileCutCase> fileCutCases()
{
    struct Booking {
        const char* name;
        const char* flow;
        const char* file;
        int occurrence;
        int files;
        const char* booked;
    };
    const Booking bookings[] = {
        // The coin: its action's record and the virtual escrow.
        {"SalesCoin", "sale", "virtualEscrow.json", 1, 2,
         "carousels {0:9,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
        // The drop: its action's record, the physical escrow and the carousel.
        {"PayOutDrop", "output", "physicalEscrow.json", 1, 3,
         "carousels {0:7,1:4} hoppers {0:6} V {} P {} coinbox {100:1} lost {}"},
        {"EmptyingDrop", "empty-carousel", "physicalEscrow.json", 1, 3,
         "carousels {0:7,1:4} hoppers {0:6} V {} P {} coinbox {100:1} lost {}"},
        // The cancel's escrow back to the customer (the first commit that
        // renames the physical escrow is the return drop's).
        {"CancelsEscrow", "cancel", "physicalEscrow.json", 2, 2,
         "carousels {0:8,1:4} hoppers {0:6} V {} P {} coinbox {} lost {}"},
    };
    std::vector<FileCutCase> cases;
    for (const Booking& b : bookings) {
        for (int step = 0; step <= b.files + 1; ++step) {
            cases.push_back({std::string(b.name) + "AtStep" + std::to_string(step), b.flow, b.file, b.occurrence,
                             step, b.booked});
        }
    }
    return cases;
}

class FileCut : public HostFixture, public ::testing::WithParamInterface<FileCutCase> {
};

TEST_P(FileCut, TheNextStartFindsTheBookingWholeOrNotAtAll)
{
    const FileCutCase& c = GetParam();
    launch(c.flow, std::string(c.file) + ":" + std::to_string(c.occurrence) + ":" + std::to_string(c.step));
    ASSERT_FALSE(HasFatalFailure());
    if (std::string(c.flow) == "sale" || std::string(c.flow) == "cancel") {
        ASSERT_TRUE(waitUntil([this] { return board.insertCoin(1, Carousel, 0); }, 30000));
    }
    ASSERT_TRUE(hostEnded(30000)) << "the host never reached the commit";
    restartAndCheck(c.booked);
}

INSTANTIATE_TEST_SUITE_P(Bookings, FileCut, ::testing::ValuesIn(fileCutCases()),
                         [](const ::testing::TestParamInfo<FileCutCase>& info) { return info.param.name; });

// The disk fills up once the flow's first command has run (its booking and
// everything after it refused), another sender on the board's link appends
// an action to the flow's transaction as a later command of the flow runs,
// and the power goes. The register's files lack the flow's own actions and
// the other sender's alike, and the board's records cannot tell them apart:
// the next start books whatever the board's chain proves on the local HEAD,
// the other sender's action included, and raises nothing.
struct RefusedDiskCase {
    const char* name;
    const char* flow;
    // The command whose run fills the disk, and the next command after it
    // that brings the other sender's action and the power cut.
    uint8_t fillsAt;
    uint8_t cutAt;
    uint8_t type;
    uint8_t argument;
    // The other sender's action fits the plan the files name (a sale names
    // none): the board's chain proves it with the flow's own.
    bool fitsPlan = true;
};

void PrintTo(const RefusedDiskCase& c, std::ostream* os)
{
    *os << c.name;
}

class RefusedDiskThenAnotherSender : public HostFixture, public ::testing::WithParamInterface<RefusedDiskCase> {
protected:
    // What the board's escrow and coin box hold, by value.
    uint64_t boardValue()
    {
        const auto valueOf = [this](const BoardEmu::BoardCoin& coin) -> uint64_t {
            if (coin.from == BoardEmu::Board::ActionCarousel) {
                // Carousel 0 takes channel 1 (100), every other channel 2 (200).
                return coin.position == 0 ? 100 : 200;
            }
            if (coin.from == BoardEmu::Board::ActionHopper) {
                // Hopper 0, the only one, is booked with coins of 50.
                return 50;
            }
            const auto& values = layout->getChannelValues();
            const auto found = values.find(coin.channel);
            return found == values.end() ? 0 : found->second;
        };
        return board.withState([&](BoardEmu::BoardState& s) {
            uint64_t total = 0;
            for (const auto* coins : {&s.escrow, &s.coinbox}) {
                for (const BoardEmu::BoardCoin& coin : *coins) {
                    total += valueOf(coin);
                }
            }
            return total;
        });
    }

    // What the register holds in the escrow and the coin box, by value.
    uint64_t registerValue()
    {
        StorageMap coinbox;
        coinbox.fromJson(coinRegister->toJson().at("coinbox"));
        const auto value = [](const StorageMap& coins) {
            uint64_t total = 0;
            for (const auto& entry : coins) {
                total += entry.first * entry.second;
            }
            return total;
        };
        return value(coinbox) + value(coinRegister->getPhysicalEscrow());
    }
};

TEST_P(RefusedDiskThenAnotherSender, TheNextStartBooksWhatTheBoardsChainProves)
{
    const RefusedDiskCase& c = GetParam();
    const std::string full = dir + "/disk-full";
    std::atomic<pid_t> victim {0};
    std::atomic<bool> cut {false};
    std::atomic<int> appended {0};
    const std::function<void()> senderThenPowerCut = [&] {
        const std::optional<uint8_t> index = board.appendAction(c.type, c.argument);
        appended = index.value_or(0);
        kill(victim.load(), SIGKILL);
        cut = true;
    };
    // The hooks below use this test's locals: the host goes down with them
    // on any way out.
    struct AtExit {
        std::function<void()> run;
        ~AtExit() { run(); }
    } hostEnds {[this] { killHost(); }};
    board.onExecuted(Tx, c.fillsAt, [&] {
        std::ofstream(full).put('\n');
        board.onExecuted(Tx, c.cutAt, senderThenPowerCut);
    });
    launch(c.flow, std::string(), full);
    ASSERT_FALSE(HasFatalFailure());
    victim = host;
    if (std::string(c.flow) == "sale") {
        // Into the escrow, where another sender's escrow move can take it.
        ASSERT_TRUE(waitUntil([this] { return board.insertCoin(3, Escrow, 0); }, 30000));
    }
    ASSERT_TRUE(waitUntil([&] { return cut.load(); }, 30000)) << "the flow never sent the command of the cut";
    killHost();
    ASSERT_NE(appended.load(), 0) << "no transaction was open for the other sender";
    std::remove(full.c_str());

    makeEngine();
    startOnRegister();
    ASSERT_FALSE(HasFatalFailure());
    if (!c.fitsPlan) {
        // A drop outside the pay-out's plan is another sender's: the layout
        // is not searched for it, nothing of it is booked, and the
        // transaction is left to register/set.
        EXPECT_TRUE(coinRegister->isTampered());
        EXPECT_NE(tamperLog().find("engine_line=3487"), std::string::npos) << tamperLog();
        if (c.type == BoardEmu::Board::ActionHopper) {
            EXPECT_EQ(coinRegister->getHopperCount(c.argument), board.hopperStock(c.argument).value_or(0) + 1);
        } else {
            EXPECT_EQ(coinRegister->getCarouselCount(c.argument),
                      board.carouselStock(c.argument).value_or(0) + 1);
        }
        return;
    }
    ASSERT_TRUE(escrowEmptiedByPasses());
    expectNothingOpen();
    for (const uint8_t position : {0, 1}) {
        EXPECT_EQ(coinRegister->getCarouselCount(position), board.carouselStock(position).value_or(0)) << position;
    }
    EXPECT_EQ(coinRegister->getHopperCount(0), board.hopperStock(0).value_or(0));
    EXPECT_EQ(registerValue(), boardValue());
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_EQ(tamperLog(), "");

    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    expectHeadOk();
}

// The pay-out drops two coins of carousel 0: the other sender's action comes
// as the second runs; a drop from another carousel or a hopper is outside
// the pay-out's plan. The sale takes a coin into the escrow; the refused
// booking of that coin raises the flag, and the sale hands the coin back:
// the other sender's action comes as that escrow move runs.
INSTANTIATE_TEST_SUITE_P(
    Actions, RefusedDiskThenAnotherSender,
    ::testing::Values(
        RefusedDiskCase {"PayOutCarousel", "output", TxCarousel, TxCarousel, BoardEmu::Board::ActionCarousel, 1, false},
        RefusedDiskCase {"PayOutHopper", "output", TxCarousel, TxCarousel, BoardEmu::Board::ActionHopper, 0, false},
        RefusedDiskCase {"PayOutEscrowToCoinbox", "output", TxCarousel, TxCarousel, BoardEmu::Board::ActionEscrow, 1},
        RefusedDiskCase {"SaleCarousel", "sale", TxInput, TxEscrow, BoardEmu::Board::ActionCarousel, 1},
        RefusedDiskCase {"SaleHopper", "sale", TxInput, TxEscrow, BoardEmu::Board::ActionHopper, 0},
        RefusedDiskCase {"SaleEscrowToCoinbox", "sale", TxInput, TxEscrow, BoardEmu::Board::ActionEscrow, 1}),
    [](const ::testing::TestParamInfo<RefusedDiskCase>& info) { return std::string(info.param.name); });

// A pay-out whose second drop the board finished without running it (no
// execute bit, no error): the disk refuses from the board's opening of the
// transaction and the power goes as the escrow moves to the customer. The
// start proves the drops from the board's chain and books only the coin the
// board gave.
TEST_F(HostFixture, TheProofBooksNoCoinOfADropTheBoardDidNotRun)
{
    const std::string full = dir + "/disk-full";
    std::atomic<pid_t> victim {0};
    std::atomic<bool> cut {false};
    board.scriptActions(BoardEmu::Board::ActionCarousel, 0,
                        {BoardEmu::ActionResult::done(),
                         BoardEmu::ActionResult {BoardEmu::Board::ActionOk, BoardEmu::Board::ActionFinished, {}},
                         BoardEmu::ActionResult::done()});
    board.onExecuted(Tx, TxStart, [&] { std::ofstream(full).put('\n'); });
    board.onExecuted(Tx, TxEscrow, [&] {
        kill(victim.load(), SIGKILL);
        cut = true;
    });
    const uint32_t before = board.carouselStock(0).value_or(0);
    launch("output", std::string(), full);
    ASSERT_FALSE(HasFatalFailure());
    victim = host;
    ASSERT_TRUE(waitUntil([&] { return cut.load(); }, 30000)) << "the pay-out never moved its escrow";
    killHost();
    std::remove(full.c_str());
    const bool unrun = board.withState([](BoardEmu::BoardState& s) {
        const BoardEmu::BoardTransaction* t = s.current();
        return t != nullptr && t->actions.size() >= 2 && t->actions[1].state == BoardEmu::Board::ActionFinished;
    });
    ASSERT_TRUE(unrun) << "the board ran the second drop";
    ASSERT_LT(board.carouselStock(0).value_or(0), before);

    makeEngine();
    startOnRegister();
    ASSERT_FALSE(HasFatalFailure());
    expectNothingOpen();
    EXPECT_EQ(coinRegister->getCarouselCount(0), board.carouselStock(0).value_or(0));
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_EQ(tamperLog(), "");
}

// A register load whose host goes down right after the board's records were
// reset, before HEAD was emptied: the next start finishes the pair, the heads
// agree and nothing is flagged.
using RegisterLoadCut = HostFixture;

TEST_F(RegisterLoadCut, AfterTheBoardsResetItIsFinishedAtTheNextStart)
{
    // A chained sale first, so that the board's reset moves its head.
    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    launch("register-set", "@HEAD.temp");
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(hostEnded(30000)) << "the load never reset HEAD";
    ASSERT_NE(storedHead(), boardHead()) << "the cut came after both resets";
    makeEngine();
    startOnRegister();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_FALSE(coinRegister->isTampered());
    EXPECT_EQ(tamperLog(), "");
    EXPECT_EQ(coinRegister->getCarouselCount(0), 5u);
    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    expectHeadOk();
}

}  // namespace
