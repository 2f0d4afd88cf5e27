// A disk that stops returning a call 15 s before SIGTERM (a preload,
// tests/support/SlowDiskPreload.cpp, makes one call last an hour): a flush
// in a register file as a pay-out books its first drop, in HEAD's sibling
// once the pay-out closed, in the intent's sibling or its folder's flush
// before the pay-out's start, in coffrex.json's sibling as config/set writes
// it; a write of HEAD's or the intent's sibling, a rename of HEAD or of
// coffrex.json. Whatever the call and whichever thread waits for it, the
// stop ends the process with exit code 1 and its log line 60 s after the
// disk stopped returning (with the guard's look as margin); the next start
// comes up as the docs say, flagged (`RegisterRestore`) where the hang left
// a register file's sibling, and register/set clears the flag.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/SlowFlushes.h"

using namespace ServiceTest;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int HangMs = 3600 * 1000;
constexpr auto HungBeforeSignal = std::chrono::seconds(15);
// The documented bound, counted from when the disk stopped returning: 60 s,
// and the guard's look (every 0.1 s) within the documented second.
constexpr auto HangLimit = std::chrono::seconds(60);
constexpr auto Margin = std::chrono::seconds(1);
// Room for a loaded machine (a sanitizer suite beside this one).
constexpr auto LoadRoom = std::chrono::seconds(4);
constexpr uint32_t Stock = 10;
constexpr uint32_t Coins = 2;

enum class Trigger { PayOut, ConfigSet };

struct HangRow {
    const char* name;
    // Below the service's folder: "registerInFile/" or "" (HEAD, coffrex.json).
    const char* folder;
    // The call that hangs: "fsync" (a flush), "write", "rename".
    const char* call;
    // The file's name as it begins (a rename's: the name renamed to), or "/"
    // for the folder's own flush.
    const char* file;
    Trigger trigger;
    // The next start raises the flag for a register file's sibling left.
    bool flagged;
};

void PrintTo(const HangRow& row, std::ostream* os) { *os << row.name; }

json parse(const std::string& text) { return json::parse(text, nullptr, false); }

class HungDisk : public RpcTest, public ::testing::WithParamInterface<HangRow>
{
protected:
    void prepare() override { fixture.environment = disk.environment(HangMs); }

    SlowFlushes disk = SlowFlushes(fixture, GetParam().folder).call(GetParam().call).counted();
};

TEST_P(HungDisk, TheStopEndsTheProcessWithinItsBoundAndTheNextStartIsAsDocumented)
{
    const HangRow row = GetParam();
    const std::string set = request("register/set", "{\"carousel\":{\"0\":" + std::to_string(Stock) + "}}", "setup");
    ASSERT_EQ(parse(set).value("completed", false), true) << set;
    fixture.board.setCarouselStock(0, Stock);

    disk.arm(row.file);
    if (row.trigger == Trigger::PayOut) {
        fixture.probe().publish(topic("transaction/output/request/flow"),
                                "{\"carousel\":{\"0\":" + std::to_string(Coins) + "}}");
    } else {
        fixture.probe().publish(topic("config/set/request/flow"), R"({"mqtt":{"keepAliveSec":20}})");
    }
    ASSERT_TRUE(eventually([&] { return disk.count() > 0; }, 30000)) << "the disk never hung; " << process->output();
    const auto hangBegun = Clock::now();
    // The scenario itself: the disk has not returned for 15 s when the
    // signal comes.
    std::this_thread::sleep_until(hangBegun + HungBeforeSignal);
    process->signal(SIGTERM);
    const int status =
        process->wait(static_cast<int>(std::chrono::milliseconds(HangLimit + Margin + LoadRoom + std::chrono::seconds(30)).count()));
    const auto took = Clock::now() - hangBegun;
    const auto tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    RecordProperty("exit_after_hang_ms", std::to_string(tookMs));
    const std::string ended = process->output();
    process.reset();
    std::remove(disk.control().c_str());
    EXPECT_EQ(status, 1) << ended;
    EXPECT_GE(took, HangLimit - std::chrono::milliseconds(200)) << tookMs << " ms";
    EXPECT_LT(took, HangLimit + Margin + LoadRoom) << tookMs << " ms";
    EXPECT_NE(ended.find("The register's disk has not completed a write for 60 s"), std::string::npos) << ended;

    start();
    ASSERT_FALSE(HasFatalFailure()) << ended;
    ASSERT_TRUE(eventually(
        [&] { return fixture.board.withState([](BoardEmu::BoardState& s) { return s.current() == nullptr; }); },
        30000));
    const json books = parse(request("register/get", "", "after"))["data"];
    const auto stock = fixture.board.carouselStock(0);
    ASSERT_TRUE(stock.has_value());
    EXPECT_EQ(books["carousel"]["0"], *stock) << books;
    const std::string started = process->output();
    const json tampered = parse(request("status/get", "", "st"))["data"]["device"]["tampered"];
    EXPECT_EQ(tampered, row.flagged) << started;
    EXPECT_EQ(started.find("reason=RegisterRestore") != std::string::npos, row.flagged) << started;
    if (row.flagged) {
        EXPECT_EQ(parse(request("register/set", "{}", "clear")).value("completed", false), true);
        EXPECT_EQ(parse(request("status/get", "", "st2"))["data"]["device"]["tampered"], false);
    }
    if (HasFailure()) {
        std::cerr << "---- the run that was stopped:\n" << ended;
    }
}

const HangRow Rows[] = {
    {"RegisterFile", "registerInFile/", "fsync", "carousel.json", Trigger::PayOut, true},
    {"Head", "", "fsync", "HEAD", Trigger::PayOut, false},
    {"Intent", "registerInFile/", "fsync", "intent.json", Trigger::PayOut, false},
    {"IntentFolder", "registerInFile/", "fsync", "/", Trigger::PayOut, false},
    {"Configuration", "", "fsync", "coffrex.json", Trigger::ConfigSet, false},
    {"HeadWrite", "", "write", "HEAD", Trigger::PayOut, false},
    {"HeadRename", "", "rename", "HEAD", Trigger::PayOut, false},
    {"IntentWrite", "registerInFile/", "write", "intent.json", Trigger::PayOut, false},
    {"ConfigurationRename", "", "rename", "coffrex.json", Trigger::ConfigSet, false},
};

INSTANTIATE_TEST_SUITE_P(Calls, HungDisk, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<HangRow>& info) { return std::string(info.param.name); });

} // namespace
