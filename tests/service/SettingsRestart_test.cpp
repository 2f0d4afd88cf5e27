// A settings restart of the engine while the board's device node is gone:
// the service keeps trying the device, as the link does after a replug, and
// sells again once the node is back, without a restart of the process.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

class SettingsRestart : public RpcTest
{
};

TEST_F(SettingsRestart, WithoutTheDeviceComesBackWithTheNode)
{
    fixture.emulator.removeNode();
    const json reply = json::parse(request("config/set", R"({"device":{"statusPeriod":150}})", "c1"), nullptr, false);
    EXPECT_EQ(reply["completed"], true) << reply;
    ASSERT_TRUE(process->waitFor("Restarted!"));
    EXPECT_NE(process->output().find("Will keep trying to open it"), std::string::npos);
    EXPECT_EQ(process->output().find("Engine restart failed"), std::string::npos);
    EXPECT_TRUE(waitForActive(false));

    fixture.emulator.restoreNode();
    // A sale within 30 s: the first start that the board takes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string started;
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
        started = request("transaction/input/start", "", "s" + std::to_string(n));
        if (started == ok()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ASSERT_EQ(started, ok());
    oneCoinPaused();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(request("transaction/input/accept", "", "a1"), ok());
    EXPECT_EQ(next("transaction/input/accept/finished/a1"), ok(R"({"captured":{"carousel":{"0":1},"coinbox":{}}})"));
}

} // namespace
