// A tamper flag raised in the middle of a flow never traps it, against the
// real coffrex, its own broker and the emulated board: whatever raises the
// flag (the disk refusing a booking, the board, a peripheral, the checks of
// the board's set-up), every flow ends by itself or by its documented
// request within a generous bound, and `register/set` is then open: it
// answers success and clears the flag. The disk refuses one rename through
// a preloaded module (tests/support/FailRenamePreload.cpp).

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t CarouselType = BoardEmu::Board::PeripheralCarousel;
// The bound within which each flow ends once the flag has risen.
constexpr int EndBoundMs = 30000;

enum class Cause { Disk, Board, Peripheral, StartChecks };
enum class Flow { Feed, Sale, PausedSale, Accept, Cancel, Output, Emptying, Alignment };

const char* name(Cause cause)
{
    switch (cause) {
    case Cause::Disk: return "disk";
    case Cause::Board: return "board";
    case Cause::Peripheral: return "peripheral";
    case Cause::StartChecks: return "start's checks";
    }
    return "?";
}

const char* name(Flow flow)
{
    switch (flow) {
    case Flow::Feed: return "feed";
    case Flow::Sale: return "sale";
    case Flow::PausedSale: return "paused sale";
    case Flow::Accept: return "accept";
    case Flow::Cancel: return "cancel";
    case Flow::Output: return "output";
    case Flow::Emptying: return "emptying";
    case Flow::Alignment: return "alignment";
    }
    return "?";
}

// The service with the disk's module preloaded: the first rename over
// `refusedFile` after each arming fails.
class FlagService : public RpcTest
{
protected:
    explicit FlagService(std::string refused = "transaction.json")
        : refusedFile(std::move(refused))
    {
    }

    void prepare() override
    {
        fixture.environment.push_back(std::string("LD_PRELOAD=") + COFFREX_FAIL_RENAME);
        fixture.environment.push_back("FAIL_RENAME_NAME=" + refusedFile);
        fixture.environment.push_back("FAIL_RENAME_ARM=" + fixture.path("fail-rename.arm"));
    }

    // The next rename over the refused file fails.
    void armDisk()
    {
        std::ofstream(fixture.path("fail-rename.arm"), std::ios::trunc) << "arming " << ++armings;
    }

    bool completed(const std::string& payload) const
    {
        const json reply = json::parse(payload, nullptr, false);
        return reply.is_object() && reply.value("completed", false);
    }

    bool tampered()
    {
        const json status = json::parse(request("status/get", "", "st" + std::to_string(++calls)), nullptr, false);
        return status["data"]["device"]["tampered"] == true;
    }

    bool waitTampered(int timeoutMs = EndBoundMs)
    {
        return eventually([this] { return tampered(); }, timeoutMs);
    }

    json registerCounts() { return json::parse(request("register/get", "", "rg" + std::to_string(++calls)))["data"]; }

    std::string refusedFile;
    int armings = 0;
    int calls = 0;
};

class FlagTable : public FlagService, public ::testing::WithParamInterface<Cause>
{
protected:
    // The flow brought to where the cause strikes, the cause, the flow's end
    // within its bound, and the flag cleared by register/set.
    void cell(Flow flow)
    {
        const Cause cause = GetParam();
        const std::string tag = std::string("c") + std::to_string(static_cast<int>(flow));
        SCOPED_TRACE(std::string(name(flow)) + " x " + name(cause));
        ASSERT_FALSE(tampered());
        const auto strike = [&] {
            switch (cause) {
            case Cause::Disk: armDisk(); break;
            case Cause::Board: fixture.board.setBoardTampered(true); break;
            case Cause::Peripheral: fixture.board.indicateTamper(CarouselType, 2); break;
            case Cause::StartChecks:
                fixture.board.setBoardTampered(true);
                fixture.emulator.restart();
                break;
            }
        };
        // The input the cause meets: a coin whose booking the disk refuses,
        // a coin input the board fails, or a peripheral's tamper.
        const auto strikeInput = [&] {
            ASSERT_TRUE(waitPendingInput());
            if (cause == Cause::Board) {
                ASSERT_TRUE(fixture.board.finishInput(0x82, 0x84, {}));
                return;
            }
            strike();
            if (cause == Cause::Disk) {
                ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
            }
        };
        // The id of the sale's start, under which its recovery comes.
        std::string sale = tag;
        const auto pausedSale = [&](bool strikeAtPause) {
            sale = tag + "s";
            ASSERT_EQ(request("transaction/input/start", "", sale), ok());
            ASSERT_TRUE(waitPendingInput());
            ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
            ASSERT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
            ASSERT_TRUE(waitPendingInput());
            if (strikeAtPause && cause == Cause::Disk) {
                armDisk();
            }
            ASSERT_TRUE(completed(request("transaction/input/pause", "", tag + "p")));
        };

        std::string end;
        auto struck = Clock::now();
        switch (flow) {
        case Flow::Feed:
            ASSERT_EQ(request("transaction/feed/start", "", tag), ok());
            struck = Clock::now();
            strikeInput();
            end = "transaction/feed/autostop/" + tag;
            break;
        case Flow::Sale:
            ASSERT_EQ(request("transaction/input/start", "", tag), ok());
            struck = Clock::now();
            strikeInput();
            // A peripheral's tamper pauses the sale for its client;
            // register/set then ends it.
            end = cause == Cause::Peripheral ? "transaction/input/autopause/" + tag
                                             : "transaction/input/recover/finished/" + tag;
            break;
        case Flow::PausedSale:
            pausedSale(true);
            if (cause == Cause::StartChecks) {
                // The board's set-up waits for the paused sale: its accept
                // ends the sale, and the set-up's checks raise the flag after.
                strike();
                struck = Clock::now();
                std::string answer;
                EXPECT_TRUE(eventually(
                    [&] {
                        answer = request("transaction/input/accept", "", tag);
                        return answer == ok();
                    },
                    EndBoundMs))
                    << answer;
                end = "transaction/input/accept/finished/" + tag;
                break;
            }
            if (cause != Cause::Disk) {
                strike();
            }
            ASSERT_TRUE(waitTampered());
            ASSERT_TRUE(waitForActive(true));
            EXPECT_EQ(request("transaction/input/accept", "", tag + "a"), refusedWith(152, "TransactionTampered"));
            break;
        case Flow::Accept:
        case Flow::Cancel: {
            pausedSale(false);
            const char* step = flow == Flow::Accept ? "accept" : "cancel";
            if (cause != Cause::Peripheral) {
                strike();
            }
            ASSERT_EQ(request(std::string("transaction/input/") + step, "", tag), ok());
            if (cause == Cause::Peripheral) {
                strike();
            }
            end = std::string("transaction/input/") + step + "/finished/" + tag;
            break;
        }
        case Flow::Output:
        case Flow::Emptying:
        case Flow::Alignment: {
            std::string name = "transaction/output";
            std::string payload = R"({"carousel":{"0":1}})";
            end = "transaction/output/finished/" + tag;
            if (flow == Flow::Emptying) {
                name = "peripheral/carousel/0/empty";
                payload = R"({"count":1})";
                end = "peripheral/carousel/0/empty/finished/" + tag;
            } else if (flow == Flow::Alignment) {
                // Emptied whole once aligned: the board holds what the
                // register counts.
                fixture.board.setCarouselStock(0, static_cast<uint32_t>(registerCounts()["carousel"]["0"]));
                fixture.board.setDrumError(0);
                name = "peripheral/carousel/0/align";
                payload.clear();
                end = "peripheral/carousel/0/align/finished/" + tag;
            }
            if (cause != Cause::Peripheral) {
                strike();
            }
            std::string answer;
            ASSERT_TRUE(eventually(
                [&] {
                    answer = request(name, payload, tag);
                    return answer == ok();
                },
                10000))
                << answer;
            if (cause == Cause::Peripheral) {
                strike();
            }
            break;
        }
        }

        if (!end.empty()) {
            const std::string ended = next(end, EndBoundMs);
            EXPECT_FALSE(ended.empty()) << "no " << end << " within the bound";
            EXPECT_LT(Clock::now() - struck, std::chrono::milliseconds(EndBoundMs));
            if (flow == Flow::Feed) {
                // Stopped by itself with what it booked: for the flag (152),
                // the board's failed input (350), the supervisor (351).
                const int code = cause == Cause::Disk ? 152 : cause == Cause::Board ? 350 : 351;
                const json stopped = json::parse(ended, nullptr, false);
                EXPECT_EQ(stopped["error"]["code"], code) << ended;
                EXPECT_EQ(stopped["inserted"], cause == Cause::Disk ? json({{"0", 1}}) : json::object()) << ended;
            }
        }
        EXPECT_TRUE(waitTampered()) << "the cause raised no flag";
        if (cause == Cause::Disk) {
            EXPECT_EQ(process->count("FailRenamePreload: rename 1 of transaction.json refused"),
                      static_cast<std::size_t>(armings));
        }

        // The way out: the peripheral reset first, then the register load.
        fixture.board.setBoardTampered(false);
        fixture.board.clearStock();
        if (cause == Cause::Peripheral) {
            ASSERT_EQ(request("peripheral/carousel/2/reset", "", tag + "r"), ok());
            ASSERT_TRUE(eventually(
                [&] {
                    const json peripheral = json::parse(request("peripheral/get", "", "pg" + std::to_string(++calls)),
                                                        nullptr, false);
                    return peripheral["data"]["carousel"]["2"]["tamper"] == false;
                },
                10000));
        }
        const std::string loaded = request("register/set", "{}", tag + "l");
        EXPECT_TRUE(completed(loaded)) << loaded;
        EXPECT_FALSE(tampered());
        // A sale the flag left paused is ended by the load, as a failed
        // input ends: the carousel keeps the coin it took.
        if ((flow == Flow::PausedSale && cause != Cause::StartChecks)
            || (flow == Flow::Sale && cause == Cause::Peripheral)) {
            const json recovered = json::parse(next("transaction/input/recover/finished/" + sale), nullptr, false);
            EXPECT_EQ(recovered["error"]["code"], 350) << recovered;
            if (flow == Flow::PausedSale) {
                EXPECT_EQ(recovered["data"]["captured"]["carousel"], json({{"0", 1}})) << recovered;
            }
        }
        // Nothing is left running: the next sale starts.
        ASSERT_EQ(request("transaction/input/start", "", tag + "n"), ok());
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(completed(request("transaction/input/pause", "", tag + "np")));
        ASSERT_EQ(request("transaction/input/accept", "", tag + "na"), ok());
        EXPECT_TRUE(completed(next("transaction/input/accept/finished/" + tag + "na", EndBoundMs)));
    }
};

// Every flow against the cause of the test, one after the other in one
// service: each ends, and the register load clears the flag for the next.
TEST_P(FlagTable, EveryFlowEndsAndTheRegisterLoadClearsTheFlag)
{
    ASSERT_TRUE(completed(request("register/set", R"({"carousel":{"0":20}})", "setup")));
    for (const Flow flow : {Flow::Feed, Flow::Sale, Flow::PausedSale, Flow::Accept, Flow::Cancel, Flow::Output,
                            Flow::Emptying, Flow::Alignment}) {
        // The board's set-up waits for every flow and for a paused sale's
        // accept or cancel: its checks meet no flow, only a paused sale
        // that waits for them.
        if (GetParam() == Cause::StartChecks && flow != Flow::PausedSale) {
            continue;
        }
        // A paused sale asks the board nothing: only its set-up's checks
        // can reach it (that column).
        if (GetParam() == Cause::Board && flow == Flow::PausedSale) {
            continue;
        }
        cell(flow);
        if (HasFatalFailure()) {
            return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Causes, FlagTable,
                         ::testing::Values(Cause::Disk, Cause::Board, Cause::Peripheral, Cause::StartChecks),
                         [](const ::testing::TestParamInfo<Cause>& info) {
                             switch (info.param) {
                             case Cause::Disk: return std::string("Disk");
                             case Cause::Board: return std::string("Board");
                             case Cause::Peripheral: return std::string("Peripheral");
                             case Cause::StartChecks: return std::string("StartChecks");
                             }
                             return std::string("Unknown");
                         });

// The issue's own case: a feed whose carousel coin the disk will not store.
class FeedCoinRefused : public FlagService
{
protected:
    FeedCoinRefused()
        : FlagService("carousel.json")
    {
    }
};

// The feed stops by itself with the coin it booked, the register load is
// open, and the coin is counted once, also after a restart of the service.
TEST_F(FeedCoinRefused, FeedStopsAndItsCoinIsBookedOnce)
{
    const auto before = registerCounts()["carousel"]["0"].get<uint64_t>();
    ASSERT_EQ(request("transaction/feed/start", "", "f1"), ok());
    ASSERT_TRUE(waitPendingInput());
    armDisk();
    ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
    const json stopped = json::parse(next("transaction/feed/autostop/f1", EndBoundMs), nullptr, false);
    EXPECT_EQ(stopped["inserted"], json({{"0", 1}})) << stopped;
    EXPECT_EQ(stopped["error"]["code"], 152) << stopped;
    EXPECT_TRUE(process->waitFor("FailRenamePreload: rename 1 of carousel.json refused"));
    EXPECT_TRUE(tampered());
    EXPECT_EQ(registerCounts()["carousel"]["0"], before + 1);
    // The board holds no open transaction for a feed that goes on.
    EXPECT_FALSE(waitPendingInput(1000));

    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(), 0);
    process = fixture.launchReady();
    ASSERT_TRUE(process->waitFor("Launched!"));
    ASSERT_TRUE(waitForActive(true));
    EXPECT_EQ(registerCounts()["carousel"]["0"], before + 1);
    EXPECT_TRUE(tampered());

    const std::string loaded = request("register/set", "{}", "l1");
    EXPECT_TRUE(completed(loaded)) << loaded;
    EXPECT_FALSE(tampered());
    EXPECT_EQ(registerCounts()["carousel"]["0"], before + 1);
}

} // namespace
