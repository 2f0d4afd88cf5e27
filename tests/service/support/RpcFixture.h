#pragma once

// What the RPC tests share: a running service on the emulated board, and
// requests sent under ids the test chooses, so that completions can be
// looked for under the same id.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/ServiceProcess.h"

namespace ServiceTest {

// Reply envelopes as the service writes them.
inline std::string ok(const std::string& data = "null") { return "{\"completed\":true,\"data\":" + data + "}"; }
inline std::string refusedWith(int code, const std::string& what)
{
    return "{\"completed\":false,\"error\":{\"code\":" + std::to_string(code) + ",\"what\":\"" + what + "\"}}";
}
inline std::string invalidArgument() { return refusedWith(201, "InvalidArgument"); }

// A payload as JSON; discarded when it is none.
inline nlohmann::json asJson(const std::string& text)
{
    return nlohmann::json::parse(text, nullptr, false);
}

// The value of a count map keyed by coin value ({"50":2} is 100).
inline uint64_t countsValue(const nlohmann::json& counts)
{
    uint64_t sum = 0;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (it.value().is_number_unsigned()) {
            sum += std::stoull(it.key()) * it.value().get<uint64_t>();
        }
    }
    return sum;
}

// Asks every 50 ms until the condition holds; false when it still does not
// once the time is over.
template <typename Condition>
bool eventually(Condition condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}


class RpcTest : public ::testing::Test
{
protected:
    explicit RpcTest(const std::string& layout = Layout)
        : fixture(layout)
    {
    }

    void SetUp() override { start(); }

    void start()
    {
        prepare();
        fixture.writeConfig(mqttSettings());
        process = fixture.launchReady();
        ASSERT_TRUE(process->waitFor("Launched!"));
        // No flow starts before the link to the board is up.
        ASSERT_TRUE(waitForActive(true));
    }

    // Runs before the service starts.
    virtual void prepare() {}
    // Members added to the "mqtt" section, each after a comma.
    virtual std::string mqttSettings() const { return std::string(); }

    void TearDown() override
    {
        if (process) {
            process->signal(SIGTERM);
            EXPECT_EQ(process->wait(), 0);
            if (HasFailure()) {
                std::cerr << process->output();
            }
        }
    }

    static std::string topic(const std::string& relative) { return std::string(Root) + "/" + relative; }

    // Sends a request under the id and returns the reply payload (empty on
    // time-out). Generous: the sanitizer builds are slow.
    std::string request(const std::string& name, const std::string& payload, const std::string& id,
                        int timeoutMs = 15000)
    {
        ProbeClient& probe = fixture.probe();
        probe.publish(topic(name + "/request/" + id), payload);
        const auto reply = probe.waitFor(topic(name + "/response/" + id), timeoutMs);
        return reply ? reply->payload : std::string();
    }

    // The payload of the next message on the topic (empty on time-out).
    std::string next(const std::string& relative, int timeoutMs = 15000)
    {
        const auto message = fixture.probe().waitFor(topic(relative), timeoutMs);
        return message ? message->payload : std::string();
    }

    // Asks for the link state until it is the one given.
    bool waitForActive(bool active, int timeoutMs = 60000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        int n = 0;
        while (std::chrono::steady_clock::now() < end) {
            const std::string reply = request("status/device/active/get", "", "active-" + std::to_string(n++));
            if (reply == ok(active ? "true" : "false")) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // Whether the emulated board waits for a coin: the engine has asked for
    // the next one.
    bool boardHasPendingInput()
    {
        return fixture.board.withState([](BoardEmu::BoardState& s) {
            const BoardEmu::BoardTransaction* t = s.current();
            if (t == nullptr || t->actions.empty()) {
                return false;
            }
            const auto& last = t->actions.back();
            return last.type == BoardEmu::Board::ActionInput && last.pending();
        });
    }

    bool waitPendingInput(int timeoutMs = 20000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (boardHasPendingInput()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // On the sale just started: a coin of channel 1 (10) into carousel 0,
    // once the service announced it, then the pause that holds it.
    void oneCoinPaused()
    {
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(1, BoardEmu::Board::PeripheralCarousel, 0));
        EXPECT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
        ASSERT_TRUE(waitPendingInput());
        EXPECT_EQ(request("transaction/input/pause", "", "p1"), ok(R"({"escrow":{"physical":{},"virtual":{"0":1}}})"));
    }

    ServiceFixture fixture;
    std::unique_ptr<ServiceProcess> process;
};

} // namespace ServiceTest
