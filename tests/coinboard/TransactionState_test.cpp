/*
 * Checks the transaction state byte: which bits the six named flags read, the exact JSON text that
 * toJson writes, and how fromJson merges a JSON object into the bits the state already holds. The
 * tests also check which JSON inputs fromJson refuses, and that a JSON round trip keeps the named
 * bits of every byte value.
 */
#include <gtest/gtest.h>

#include "coinboard/TransactionState.h"

using CoinBoard::Transaction::State;
using nlohmann::json;

TEST(TransactionState, FlagsFollowTheirBits)
{
    // 0xC7 sets every bit that one of the five non-idle flags reads, so each of them is true, and
    // idle is false because a bit is set.
    const State s(0xC7);
    EXPECT_TRUE(s.isActive());
    EXPECT_TRUE(s.isStopped());
    EXPECT_TRUE(s.isFinished());
    EXPECT_TRUE(s.isTimedout());
    EXPECT_TRUE(s.hasError());
    EXPECT_FALSE(s.isIdle());
    EXPECT_EQ(s.value(), 0xC7);

    // A default-built state holds zero, the only value for which idle is true in these tests.
    const State none;
    EXPECT_TRUE(none.isIdle());
    EXPECT_FALSE(none.isActive() || none.isStopped() || none.isFinished() || none.isTimedout() || none.hasError());
}

TEST(TransactionState, JsonTextIsSortedAndExact)
{
    // The comparison can be on exact text because nlohmann::json keeps object members in a sorted
    // map, so keys come out in alphabetical order.
    EXPECT_EQ(State(0x05).toJson().dump(),
        R"({"active":true,"error":false,"finished":true,"idle":false,"stop":false,"timeout":false})");
    // an unnamed bit alone is neither idle nor anything else
    EXPECT_EQ(State(0x08).toJson().dump(),
        R"({"active":false,"error":false,"finished":false,"idle":false,"stop":false,"timeout":false})");
    EXPECT_EQ(State(0x00).toJson().dump(),
        R"({"active":false,"error":false,"finished":false,"idle":true,"stop":false,"timeout":false})");
    EXPECT_EQ(State(0xC2).toJson().dump(),
        R"({"active":false,"error":true,"finished":false,"idle":false,"stop":true,"timeout":true})");
}

TEST(TransactionState, FromJsonAppliesOnTopOfCurrentBits)
{
    // One fromJson call: the starting byte, the JSON text, the expected return value, and the byte
    // expected afterwards, whether the call succeeds or fails.
    struct Case {
        uint8_t start;
        const char* text;
        bool ok;
        uint8_t expected;
    };
    // Reading the cases together: null, an empty array and an empty object change nothing and
    // succeed; other non-objects, non-boolean values and unknown keys fail. 0x45 with finished and
    // timeout cleared leaves 0x01.
    const Case cases[] = {
        { 0x80, R"({"active": true})", true, 0x81 },
        { 0x88, R"({"idle": true, "stop": true})", true, 0x00 },  // idle clears unnamed bits too
        { 0x45, R"({"idle": false})", true, 0x45 },
        { 0x45, R"({"finished": false, "timeout": false})", true, 0x01 },
        { 0x00, R"({"active":true,"error":false,"finished":true,"idle":false,"stop":false,"timeout":false})", true, 0x05 },
        { 0x12, "null", true, 0x12 },
        { 0x12, "[]", true, 0x12 },
        { 0x12, "{}", true, 0x12 },
        { 0x12, "[1]", false, 0x12 },
        { 0x12, "\"active\"", false, 0x12 },
        { 0x12, "5", false, 0x12 },
        { 0x00, R"({"active": 1})", false, 0x00 },
        { 0x00, R"({"running": true})", false, 0x00 },
        { 0x00, R"({"idle": "yes"})", false, 0x00 },
        // members before the fault stay applied
        { 0x00, R"({"active": true, "zzz": true})", false, 0x01 },
    };
    for (const auto& c : cases) {
        // Each case starts from its own fresh state so that a failed case cannot leak bits into
        // the next.
        State s(c.start);
        EXPECT_EQ(s.fromJson(json::parse(c.text)), c.ok) << c.text;
        EXPECT_EQ(s.value(), c.expected) << c.text;
    }
}

TEST(TransactionState, JsonRoundTripForEveryByte)
{
    for (int v = 0; v < 256; ++v) {
        // Every byte value, including those with unnamed bits, must survive toJson and fromJson
        // with only the 0xC7 bits kept.
        const State original(static_cast<uint8_t>(v));
        State back(0);
        ASSERT_TRUE(back.fromJson(original.toJson()));
        // unnamed bits have no key, so only the named ones come back
        EXPECT_EQ(back.value(), v & 0xC7) << v;
    }
}
