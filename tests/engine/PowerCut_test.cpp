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

class PowerCut : public FlowFixture, public ::testing::WithParamInterface<PowerCutCase> {
protected:
    void TearDown() override
    {
        killHost();
        FlowFixture::TearDown();
    }

    // The in-process engine lets go of the board and the register, and the
    // host takes them over with the flow.
    void launch(const char* flow)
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
        ASSERT_EQ(posix_spawn(&host, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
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

    makeEngine();
    startOnRegister();
    ASSERT_FALSE(HasFatalFailure());
    expectNothingOpen();
    EXPECT_EQ(registerText(), c.booked);
    for (const uint8_t position : {0, 1}) {
        EXPECT_EQ(coinRegister->getCarouselCount(position), board.carouselStock(position).value_or(0));
    }
    EXPECT_EQ(coinRegister->getHopperCount(0), board.hopperStock(0).value_or(0));
    EXPECT_EQ(storedHead(), boardHead());
    EXPECT_EQ(tamperLog(), "");

    saleCompletes();
    ASSERT_FALSE(HasFatalFailure());
    expectHeadOk();
}

// The dropped coin lies in the escrow, which the start books into the coin
// box as every start does.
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

}  // namespace
