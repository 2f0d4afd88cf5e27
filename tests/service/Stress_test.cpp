// The service under load: engine restarts from configuration writes while
// the board's peripherals come and go, the poller runs and the register is
// written; requests still arriving while the service stops. Every wait has a
// time-out, so a hang fails the test instead of stalling it. Under the
// sanitizer builds the executable itself is instrumented: a report ends it
// with a non-zero status.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ServiceProcess.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

const std::string R = Root;
const uint8_t HopperType = 5;
const uint8_t RemovedStatus = 0x40;

void expectNoSanitizerReport(const ServiceProcess& process)
{
    EXPECT_EQ(process.output().find("Sanitizer"), std::string::npos) << process.output();
    EXPECT_EQ(process.output().find("runtime error:"), std::string::npos) << process.output();
}

TEST(StressTest, EngineRestartsUnderLoadNeverHang)
{
    ServiceFixture fixture;
    fixture.writeConfig();
    auto process = fixture.launchReady({"-e"});
    ASSERT_TRUE(process->waitFor("Launched!"));

    // The hopper leaves and comes back all along: the poller notices, the
    // register books the removal and the return, the nodes are republished.
    std::atomic<bool> done {false};
    std::thread board([&] {
        bool removed = false;
        while (!done) {
            removed = !removed;
            fixture.board.setPeripheralStatus(HopperType, 1, removed ? RemovedStatus : 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(120));
        }
        fixture.board.setPeripheralStatus(HopperType, 1, 0);
    });

    const std::size_t restarts = 6;
    std::size_t accepted = 0;
    for (std::size_t i = 0; accepted < restarts && i < 4 * restarts; ++i) {
        const json document = {{"device", {{"statusPeriod", 40 + 20 * (i % 2)}}}};
        const std::string reply = fixture.call("config/set", document.dump(), 10000);
        ASSERT_FALSE(reply.empty()) << "config/set not answered";
        const json answer = json::parse(reply, nullptr, false);
        // The carousel id write goes to the register file while the engine
        // restarts.
        const std::string id = i % 2 ? "0123456789ab:cdef01234567:89abcdef0123:456789abcdef"
                                     : "fedcba987654:3210fedcba98:76543210fedc:ba9876543210";
        ASSERT_FALSE(fixture.call("peripheral/carousel/0/set", json {{"id", id}}.dump(), 10000).empty());
        if (answer["completed"] == true) {
            ++accepted;
            ASSERT_TRUE(process->waitForCount("Restarted!", accepted, 30000)) << "restart " << accepted;
        } else {
            // The only refusal a restart may meet: the engine's flow lock is
            // briefly held by the board's initialisation.
            EXPECT_EQ(answer["error"]["config"]["code"], 150) << reply;
        }
    }
    done = true;
    board.join();
    EXPECT_EQ(accepted, restarts);
    ASSERT_FALSE(fixture.call("status/get", "", 10000).empty());

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(30000), 0);
    expectNoSanitizerReport(*process);
}

TEST(StressTest, RequestsInFlightDuringTheStop)
{
    ServiceFixture fixture;
    fixture.writeConfig();
    auto process = fixture.launchReady({"-e"});
    ASSERT_TRUE(process->waitFor("Launched!"));

    ProbeClient sender(fixture.broker.url(), "sender");
    ASSERT_TRUE(sender.connect());
    const char* const names[] = {"status/get", "register/get", "config/get", "info/board/get",
                                 "peripheral/opto/reset", "board/clock/get", "peripheral/get",
                                 "transaction/input/start"};
    std::atomic<bool> done {false};
    std::atomic<int> sent {0};
    std::thread flood([&] {
        for (int n = 0; !done && n < 20000; ++n) {
            const char* name = names[n % (sizeof names / sizeof names[0])];
            sender.publish(R + "/" + name + "/request/f" + std::to_string(n), "");
            ++sent;
            if (n % 20 == 19) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    });
    // Let the requests pile up, then stop the service among them.
    while (sent < 200) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    process->signal(SIGTERM);
    const int status = process->wait(30000);
    done = true;
    flood.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(process->count("Signal caught: Terminated [15]"), 1u);
    expectNoSanitizerReport(*process);
}

} // namespace
