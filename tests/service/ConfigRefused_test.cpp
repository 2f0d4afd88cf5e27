// A config/set the service refuses changes nothing: not the settings in
// force, not the engine (no restart), not the broker connection, not the
// file. The disk refuses the file (its sibling's write, or its rename,
// through the modules tests/support/FullDiskPreload.cpp and
// FailRenamePreload.cpp preloaded into the service copy), or the service
// stops. A change is admitted before its file is written (a slow flush
// through SlowDiskPreload.cpp).

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/SlowFlushes.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

// Whether the reply refuses the write with the code.
::testing::AssertionResult configRefused(const std::string& reply, int code, const std::string& what)
{
    const json answer = asJson(reply);
    if (answer.value("completed", true) == false
        && answer.value("error", json()) == json {{"config", {{"code", code}, {"what", what}}}}) {
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "reply: " << reply;
}

// A way the disk refuses coffrex.json, armed and disarmed by the test.
struct DiskRefusal
{
    const char* name;
    const char* id;   // the test's name
    std::function<std::vector<std::string>(const ServiceFixture&)> environment;
    std::function<void(const ServiceFixture&, bool)> refuse;
};

void PrintTo(const DiskRefusal& refusal, std::ostream* os)
{
    *os << refusal.name;
}

const char* const Control = "config-disk-refuses";

const DiskRefusal Refusals[] = {
    {"the sibling's write", "SiblingWrite",
     [](const ServiceFixture& f) {
         return std::vector<std::string> {"LD_PRELOAD=" COFFREX_FULL_DISK_PRELOAD,
                                          "COFFREX_FULL_DISK_DIR=" + f.dir + "/",
                                          "COFFREX_FULL_DISK_CONTROL=" + f.path(Control),
                                          "COFFREX_FULL_DISK_FILE=coffrex.json"};
     },
     [](const ServiceFixture& f, bool on) {
         if (on) {
             f.writeFile(Control, "");
         } else {
             std::remove(f.path(Control).c_str());
         }
     }},
    {"the rename", "Rename",
     [](const ServiceFixture& f) {
         return std::vector<std::string> {std::string("LD_PRELOAD=") + COFFREX_FAIL_RENAME,
                                          "FAIL_RENAME_NAME=coffrex.json", "FAIL_RENAME_ARM=" + f.path(Control)};
     },
     [](const ServiceFixture& f, bool on) {
         if (on) {
             f.writeFile(Control, "armed");
         } else {
             std::remove(f.path(Control).c_str());
         }
     }},
};

class RefusedConfigWrite : public RpcTest, public ::testing::WithParamInterface<DiskRefusal>
{
protected:
    void prepare() override { fixture.environment = GetParam().environment(fixture); }

    json configInForce() { return asJson(request("config/get", "", "get-" + std::to_string(++gets)))["data"]; }

    int gets = 0;
};

TEST_P(RefusedConfigWrite, ChangesNothing)
{
    const json before = configInForce();
    ASSERT_TRUE(before.is_object());
    const std::string fileBefore = fixture.readFile("coffrex.json");
    // The broker owner's apply says so, before the answer: never, here.
    const std::size_t brokerApplies = process->count("Setting config to:");
    const json change = {{"device", {{"statusPeriod", 150}}}, {"mqtt", {{"keepAliveSec", 21}}}};

    GetParam().refuse(fixture, true);
    EXPECT_TRUE(configRefused(request("config/set", change.dump(), "refused"), 228, "FileErrorGeneral"));
    GetParam().refuse(fixture, false);
    EXPECT_EQ(configInForce(), before);
    EXPECT_EQ(fixture.readFile("coffrex.json"), fileBefore);
    EXPECT_NE(::access(fixture.path("coffrex.json.temp").c_str(), F_OK), 0);
    EXPECT_EQ(process->count("Setting config to:"), brokerApplies);
    // Had the change been applied, either it would still be in force or its
    // restart would have run before it could be put back.
    EXPECT_EQ(process->count("Restarting..."), 0u);

    // The same change of the device, taken: its restart is the only one.
    const json device = {{"device", {{"statusPeriod", 150}}}};
    EXPECT_EQ(asJson(request("config/set", device.dump(), "taken"))["completed"], true);
    ASSERT_TRUE(process->waitFor("Restarted!"));
    EXPECT_EQ(process->count("Restarting..."), 1u);
    EXPECT_EQ(asJson(fixture.readFile("coffrex.json")), configInForce());
}

INSTANTIATE_TEST_SUITE_P(DiskRefuses, RefusedConfigWrite, ::testing::ValuesIn(Refusals),
                         [](const ::testing::TestParamInfo<DiskRefusal>& info) { return std::string(info.param.id); });

// The flush of coffrex.json the test arms lasts until the test releases it:
// the file is written before the change is applied.
class ConfigWrittenSlowly : public RpcTest
{
protected:
    static constexpr int FlushMs = 50000;

    void prepare() override { fixture.environment = disk.of("coffrex.json").held().environment(FlushMs); }

    SlowFlushes disk {fixture, ""};
};

// A change of the device settings is admitted before its file is written: a
// sale asked for meanwhile is refused (150) and cannot refuse the change
// once it is written.
TEST_F(ConfigWrittenSlowly, TheChangeIsAdmittedBeforeItsFileIsWritten)
{
    ProbeClient& probe = fixture.probe();
    disk.arm();
    probe.publish(topic("config/set/request/slow"), R"({"device":{"statusPeriod":150}})");
    ASSERT_TRUE(eventually([&] { return disk.begun(); }, 15000));
    EXPECT_EQ(request("transaction/input/start", "", "sale"), refusedWith(150, "TransactionInProgress"));
    disk.release();
    const auto answer = probe.waitFor(topic("config/set/response/slow"), 15000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(asJson(answer->payload)["completed"], true) << answer->payload;
    ASSERT_TRUE(process->waitFor("Restarted!"));
    EXPECT_EQ(asJson(fixture.readFile("coffrex.json"))["device"]["statusPeriod"], 150);
}

class ConfigDuringTheStop : public RpcTest
{
};

// The stop writes no configuration: a config/set that comes while the stop
// waits for a pay-out's drop is refused with 200, and nothing is written.
TEST_F(ConfigDuringTheStop, IsRefusedWithGeneral)
{
    ASSERT_EQ(asJson(request("register/set", R"({"carousel":{"0":5}})", "load"))["completed"], true);
    fixture.board.setCarouselStock(0, 5);
    fixture.board.scriptActions(BoardEmu::Board::ActionCarousel, 0, {BoardEmu::ActionResult::stuck()});
    ASSERT_EQ(request("transaction/output", R"({"carousel":{"0":1}})", "o1"), ok());
    ASSERT_TRUE(eventually(
        [&] {
            return fixture.board.withState([](BoardEmu::BoardState& s) {
                const BoardEmu::BoardTransaction* t = s.current();
                return t != nullptr && !t->actions.empty();
            });
        },
        15000));
    const std::string fileBefore = fixture.readFile("coffrex.json");

    process->signal(SIGTERM);
    ASSERT_TRUE(process->waitFor("configuration writes are refused from now on"));
    const std::string reply = request("config/set", R"({"device":{"statusPeriod":150}})", "during-stop");
    EXPECT_TRUE(configRefused(reply, 200, "General"));
    EXPECT_EQ(process->wait(), 0);
    EXPECT_EQ(process->count("Configuration refused: the service stops"), 1u);
    EXPECT_EQ(fixture.readFile("coffrex.json"), fileBefore);
}

} // namespace
