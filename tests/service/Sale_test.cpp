#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/RpcFixture.h"
#include "coinboard/Peripheral.h"

using namespace ServiceTest;

namespace {

const uint8_t Carousel = 2;
const uint8_t Escrow = 3;
const uint8_t Hopper = 5;
const uint8_t StatusRemoved = 0x40;

// The shared layout with an input that pauses by itself after three coins.
std::string smallLimitLayout()
{
    std::string layout = Layout;
    const std::string limit = "<coin_limit>60</coin_limit>";
    layout.replace(layout.find(limit), limit.size(), "<coin_limit>3</coin_limit>");
    return layout;
}

// Each sale runs with the board's indications on and off: the engine then
// learns of finished actions from its own status reads only.
class Sale : public RpcTest, public ::testing::WithParamInterface<bool>
{
protected:
    Sale()
        : RpcTest(smallLimitLayout())
    {
    }

    void prepare() override
    {
        fixture.board.setIndications(GetParam());
        fixture.board.setPeripheralId(Hopper, 1, hopperId());
    }

    static BoardEmu::PeripheralIdBytes hopperId()
    {
        BoardEmu::PeripheralIdBytes id {};
        for (size_t i = 0; i < id.size(); ++i) {
            id[i] = static_cast<uint8_t>(0xA0 + i);
        }
        return id;
    }

    static std::string hopperIdText()
    {
        CoinBoard::Peripheral::Id id {};
        const auto bytes = hopperId();
        std::copy(bytes.begin(), bytes.end(), id.begin());
        return CoinBoard::Peripheral::idToStr(id);
    }

    void coin(uint8_t channel, uint8_t type, uint8_t position)
    {
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(channel, type, position));
    }

    // Index of the last message on the topic so far (-1: none).
    long lastIndex(const std::string& relative)
    {
        const auto all = fixture.probe().messages();
        for (long i = static_cast<long>(all.size()) - 1; i >= 0; --i) {
            if (all[static_cast<size_t>(i)].topic == topic(relative)) {
                return i;
            }
        }
        return -1;
    }

    // Waits until a message on later follows the last one on first.
    bool follows(const std::string& first, const std::string& later, int timeoutMs = 15000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            const long a = lastIndex(first);
            if (a >= 0 && lastIndex(later) > a) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    size_t countPayloads(const std::string& relative, const std::string& payload)
    {
        size_t n = 0;
        for (const auto& m : fixture.probe().messagesOn(topic(relative))) {
            n += m.payload == payload ? 1 : 0;
        }
        return n;
    }
};

TEST_P(Sale, CoinFlowsEndToEnd)
{
    const std::string carouselCoin = R"({"position":0,"type":"carousel","value":10})";
    const std::string escrowCoin = R"({"position":0,"type":"escrow","value":50})";
    EXPECT_EQ(request("peripheral/hopper/1/configure", R"({"value":20,"count":5})", "h1"), ok());

    // A sale that pauses by itself at the coin limit and is accepted.
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    coin(1, Carousel, 0);
    EXPECT_EQ(next("event/coin/inserted"), carouselCoin);
    EXPECT_TRUE(follows("event/coin/inserted", "register"));
    coin(3, Escrow, 0);
    EXPECT_EQ(next("event/coin/inserted"), escrowCoin);
    coin(1, Carousel, 0);
    EXPECT_EQ(next("event/coin/inserted"), carouselCoin);
    EXPECT_EQ(next("transaction/input/autopause/s1"), R"({"escrow":{"physical":{"50":1},"virtual":{"0":2}}})");
    EXPECT_EQ(request("transaction/input/pause", "", "p1"), ok(R"({"escrow":{"physical":{"50":1},"virtual":{"0":2}}})"));
    // The issuer answers the request but is no part of the completion.
    EXPECT_EQ(request("transaction/input/accept", "", "kiosk/a1"), ok());
    EXPECT_EQ(next("transaction/input/accept/finished/a1"),
              ok(R"({"captured":{"carousel":{"0":2},"coinbox":{"50":1}}})"));

    // A sale that is cancelled gives the coin back.
    ASSERT_EQ(request("transaction/input/start", "", "s2"), ok());
    coin(1, Carousel, 0);
    EXPECT_EQ(next("event/coin/inserted"), carouselCoin);
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/input/pause", "", "p2"), ok(R"({"escrow":{"physical":{},"virtual":{"0":1}}})"));
    EXPECT_EQ(request("transaction/input/cancel", "", "c1"), ok());
    EXPECT_EQ(next("transaction/input/cancel/finished/c1"), ok(R"({"returned":{"escrow":{"10":1}}})"));

    // Feeding: an escrow coin goes back unannounced, a carousel coin is kept
    // and announced.
    ASSERT_EQ(request("transaction/feed/start", "", "f1"), ok());
    coin(3, Escrow, 0);
    EXPECT_EQ(next("event/coin/rejected"), escrowCoin);
    coin(1, Carousel, 0);
    EXPECT_EQ(next("event/coin/inserted"), carouselCoin);
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/feed/stop", "", "fs"), ok());
    EXPECT_EQ(next("transaction/feed/stop/finished/f1"), ok(R"({"inserted":{"0":1}})"));
    EXPECT_EQ(countPayloads("event/coin/inserted", escrowCoin), 1u);
    EXPECT_TRUE(process->waitFor("Signal: Skipping inserted due to feed command"));

    // Pay-out, emptying and alignment.
    EXPECT_EQ(request("transaction/output", R"({"carousel":{"0":1},"hopper":{"01":1}})", "o1"), ok());
    EXPECT_EQ(next("transaction/output/finished/o1"), ok(R"({"dispensed":{"carousel":{"0":1},"hopper":{"1":1}}})"));
    fixture.board.setCarouselStock(0, 2);
    EXPECT_EQ(request("peripheral/carousel/0/empty", R"({"count":2})", "e1"), ok());
    EXPECT_EQ(next("peripheral/carousel/0/empty/finished/e1"), ok(R"({"dropped":2})"));
    // Alignment is for a carousel whose drum is out of place; the request
    // is refused until the service has seen the drum error.
    fixture.board.setDrumError(0);
    std::string aligned;
    for (int i = 0; i < 100 && aligned != ok(); ++i) {
        aligned = request("peripheral/carousel/0/align", "", "al" + std::to_string(i));
        if (aligned != ok()) {
            EXPECT_TRUE(aligned == refusedWith(11, "IllegalPosition")) << aligned;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        } else {
            EXPECT_EQ(next("peripheral/carousel/0/align/finished/al" + std::to_string(i)), ok());
        }
    }
    EXPECT_EQ(aligned, ok());

    // The hopper taken out and put back in time keeps its coins.
    fixture.board.setPeripheralStatus(Hopper, 1, StatusRemoved);
    EXPECT_EQ(next("event/device/removed", 30000),
              R"({"device":{"id":")" + hopperIdText() + R"("},"position":1,"type":"hopper"})");
    fixture.board.setPeripheralStatus(Hopper, 1, 0);
    // A hopper has "contents": its coins when it was reinstalled, else null.
    const std::string attached = next("event/device/attached", 30000);
    const auto event = nlohmann::json::parse(attached, nullptr, false);
    ASSERT_TRUE(event.is_object()) << attached;
    const bool reinstalled = event["device"]["reinstalled"] == true;
    EXPECT_EQ(attached, R"({"device":{"contents":)"
                            + std::string(reinstalled ? R"({"channel":2,"count":4,"value":20})" : "null") + R"(,"id":")"
                            + hopperIdText() + R"(","reinstalled":)" + (reinstalled ? "true" : "false")
                            + R"(,"status":{"code":0,"description":"Ok"}},"position":1,"type":"hopper"})");

    // Reboot; a later board initialisation finds no pending id.
    EXPECT_EQ(request("board/reboot", "", "rb1"), ok());
    EXPECT_EQ(next("board/reboot/finished/rb1", 30000), R"({"completed":true})");
    const size_t skipped = process->count("No known reboot RPC ID. Skipping notification");
    fixture.emulator.restart();
    EXPECT_TRUE(process->waitForCount("No known reboot RPC ID. Skipping notification", skipped + 1, 30000));
    EXPECT_EQ(fixture.probe().messagesOn(topic("board/reboot/finished/rb1")).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Indications, Sale, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "On" : "Off"; });

} // namespace
