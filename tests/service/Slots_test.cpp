#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "support/RpcFixture.h"

using namespace ServiceTest;

namespace {

const uint8_t CategoryManagement = 0x10;
const uint8_t CommandReboot = 0xFF;

// Only an accept the engine took stores its id: a refused one, also one
// that comes while the accepted one still runs, completes nothing and
// leaves the running accept its own completion.
TEST_F(RpcTest, RefusedAcceptStoresNoId)
{
    EXPECT_EQ(request("transaction/input/accept", "", "a0"), refusedWith(151, "TransactionNotFound"));
    // A refused cancel stores nothing.
    EXPECT_EQ(request("transaction/input/cancel", "", "c0"), refusedWith(151, "TransactionNotFound"));

    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    oneCoinPaused();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(request("transaction/input/accept", "", "a1"), ok());
    // A second accept of the same sale is refused, while the first runs or
    // after it ended; nothing completes twice.
    EXPECT_NE(request("transaction/input/accept", "", "a2"), ok());
    EXPECT_EQ(next("transaction/input/accept/finished/a1"), ok(R"({"captured":{"carousel":{"0":1},"coinbox":{}}})"));
    EXPECT_FALSE(fixture.probe().waitFor(topic("transaction/input/accept/finished/a2"), 1000));
    for (const auto& m : fixture.probe().messages()) {
        EXPECT_EQ(m.topic.find("finished/a0"), std::string::npos) << m.topic;
        EXPECT_EQ(m.topic.find("finished/c0"), std::string::npos) << m.topic;
    }
}

// A reboot request left retained on the broker reaches the service when it
// connects, and is not run.
class RetainedReboot : public RpcTest
{
protected:
    void prepare() override
    {
        // Not empty: an empty retained message only clears what the broker
        // keeps.
        ASSERT_TRUE(fixture.probe().publish(topic("board/reboot/request/rr1"), "{}", 0, true));
    }
};

TEST_F(RetainedReboot, IsNotRun)
{
    EXPECT_TRUE(process->waitFor("Ignoring retained message on topic", 20000));
    // A request that is not retained is run: the retained one was seen first.
    EXPECT_EQ(request("board/reboot", "", "rb1"), ok());
    EXPECT_EQ(next("board/reboot/finished/rb1", 30000), R"({"completed":true})");
    EXPECT_EQ(fixture.emulator.executions(CategoryManagement, CommandReboot), 1u);
    EXPECT_TRUE(fixture.probe().messagesOn(topic("board/reboot/response/rr1")).empty());
    EXPECT_TRUE(fixture.probe().messagesOn(topic("board/reboot/finished/rr1")).empty());
}

} // namespace
