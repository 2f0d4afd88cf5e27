/*
 * Checks PositionMap, an ordered map from CoinBoard::Peripheral::Position to 64-bit counts. Its
 * total clamps at the 64-bit maximum and its difference clamps at zero instead of wrapping, and
 * each case logs one line. Its JSON form keeps every entry under decimal text keys. fromJson
 * merges an object into the map only when every key and count is valid. The fixture opens Log at
 * Debug level so these warnings reach the captured standard error.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Log.h"
#include "common/PositionMap.h"

using nlohmann::json;
using testing::HasSubstr;

namespace {

class PositionMapTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("PositionMap_test", true, false);
        Log::setLevel(Log::Debug);
    }

    // Counts newline characters, so a test can prove that exactly one log line was written.
    static size_t lineCount(const std::string& text)
    {
        return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    }
};

using P = CoinBoard::Peripheral::Position;

// Builds a map from plain int positions. A later duplicate position overwrites the earlier count.
PositionMap make(std::initializer_list<std::pair<int, uint64_t>> entries)
{
    PositionMap m;
    for (const auto& e : entries) {
        m[static_cast<P>(e.first)] = e.second;
    }
    return m;
}

} // namespace

TEST_F(PositionMapTest, EmptyMap)
{
    const PositionMap m;
    EXPECT_EQ(m.total(), 0u);
    EXPECT_EQ(m.toJson().dump(), "{}");
    EXPECT_TRUE((m - m).empty());
}

TEST_F(PositionMapTest, BehavesAsAnOrderedMap)
{
    // The map can be built from a single pair. Iteration follows the numeric position rather than
    // insertion order: inserting 3, 1, 5 gives 1, 3, 5.
    PositionMap m(std::make_pair(static_cast<P>(3), uint64_t { 7 }));
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m.at(static_cast<P>(3)), 7u);
    m[static_cast<P>(1)] = 0;
    m[static_cast<P>(5)] = 2;
    std::vector<int> order;
    for (const auto& e : m) {
        order.push_back(static_cast<int>(e.first));
    }
    EXPECT_EQ(order, (std::vector<int> { 1, 3, 5 }));
    // A copy is independent: erasing from it leaves m with three entries.
    PositionMap copy = m;
    copy.erase(static_cast<P>(3));
    EXPECT_EQ(m.size(), 3u);
    EXPECT_EQ(copy.size(), 2u);
}

TEST_F(PositionMapTest, TotalIsSixtyFourBits)
{
    // Each 4000000000 fits in 32 bits but their sum does not, so the result shows the total is
    // held in 64 bits.
    EXPECT_EQ(make({ { 0, 4000000000u }, { 1, 4000000000u } }).total(), 8000000000u);
    testing::internal::CaptureStderr();
    // Reaching exactly the 64-bit maximum is not an overflow and logs nothing.
    EXPECT_EQ(make({ { 0, 18446744073709551615u }, { 1, 0 } }).total(), 18446744073709551615u);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PositionMapTest, TotalNeverWrapsRound)
{
    testing::internal::CaptureStderr();
    // The maximum plus 1 would wrap to 0. The total instead stays at the maximum and logs a single
    // warning.
    EXPECT_EQ(make({ { 0, 18446744073709551615u }, { 1, 1 } }).total(), 18446744073709551615u);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Position count total overflows, taken as 18446744073709551615"));
    EXPECT_EQ(lineCount(out), 1u);
}

TEST_F(PositionMapTest, JsonKeepsZeroCountsAndSortsAsText)
{
    // A zero count is kept in the JSON. Keys are ordered as text, so "10" comes before "2" and
    // "255".
    EXPECT_EQ(make({ { 0, 12 }, { 3, 0 } }).toJson().dump(), R"({"0":12,"3":0})");
    EXPECT_EQ(make({ { 2, 1 }, { 10, 2 }, { 255, 18446744073709551615u } }).toJson().dump(),
        R"({"10":2,"2":1,"255":18446744073709551615})");
}

TEST_F(PositionMapTest, Difference)
{
    testing::internal::CaptureStderr();
    // In {0:5,1:2} - {0:5,2:9}, position 0 (5 - 5) is absent from the result. Position 2, present
    // only on the right, is ignored. Position 1 keeps its 2.
    EXPECT_EQ(make({ { 0, 5 }, { 1, 2 } }) - make({ { 0, 5 }, { 2, 9 } }), make({ { 1, 2 } }));
    EXPECT_EQ(make({ { 0, 7 }, { 4, 1 } }) - PositionMap(), make({ { 0, 7 }, { 4, 1 } }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(PositionMapTest, DifferenceNeverWrapsBelowZero)
{
    const PositionMap a = make({ { 0, 2 }, { 1, 9 } });
    const PositionMap b = make({ { 0, 3 }, { 1, 4 } });
    testing::internal::CaptureStderr();
    // Position 0 would be 2 - 3, so it is kept with count 0 and one line is logged. Position 1
    // gives 9 - 4 = 5. Neither operand is modified.
    const PositionMap d = a - b;
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(d, make({ { 0, 0 }, { 1, 5 } }));
    EXPECT_THAT(out, HasSubstr("Position 0 count difference is negative (2 - 3), taken as 0"));
    EXPECT_EQ(lineCount(out), 1u);
    EXPECT_EQ(a, make({ { 0, 2 }, { 1, 9 } }));
    EXPECT_EQ(b, make({ { 0, 3 }, { 1, 4 } }));
}

TEST_F(PositionMapTest, FromJsonMergesIntoTheMap)
{
    PositionMap m = make({ { 1, 1 }, { 7, 70 } });
    // Keys in the object overwrite or add entries, and keys absent from it, here 7, keep their
    // counts. A later empty object changes nothing.
    ASSERT_TRUE(m.fromJson(json::parse(R"({"1":5,"3":0,"255":18446744073709551615})")));
    EXPECT_EQ(m, make({ { 1, 5 }, { 3, 0 }, { 7, 70 }, { 255, 18446744073709551615u } }));

    ASSERT_TRUE(m.fromJson(json::object()));
    EXPECT_EQ(m.size(), 4u);

    PositionMap fresh;
    // The output of toJson, read back by fromJson, rebuilds the same map.
    ASSERT_TRUE(fresh.fromJson(make({ { 0, 12 }, { 3, 0 } }).toJson()));
    EXPECT_EQ(fresh, make({ { 0, 12 }, { 3, 0 } }));
}

TEST_F(PositionMapTest, KeysArePlainDecimal)
{
    PositionMap m;
    // Leading zeros are read as decimal digits, so "010" is 10 and "007" is 7.
    ASSERT_TRUE(m.fromJson(json::parse(R"({"010":4,"007":1})")));
    EXPECT_EQ(m, make({ { 10, 4 }, { 7, 1 } }));  // never octal
    json j = json::object();
    j["5"] = 3;  // a count held as a signed number with a non-negative value
    ASSERT_TRUE(m.fromJson(j));
    EXPECT_EQ(m.at(static_cast<P>(5)), 3u);
}

TEST_F(PositionMapTest, MalformedInputLeavesTheMapUnchanged)
{
    struct Case {
        const char* text;
        const char* line;  // nullptr: no line at all
    };
    // Non-object input is refused silently. An object with any bad key or count is refused after
    // one logged line, even when an earlier entry such as "1":5 was valid. Keys must be plain
    // decimal digits no greater than 255, since 256 fails. Counts must be non-negative integers,
    // so 1e3, parsed as a floating number, fails.
    const Case cases[] = {
        { "[]", nullptr },
        { "\"{}\"", nullptr },
        { "null", nullptr },
        { "3", nullptr },
        { R"({"1":5,"x":2})", "x key is not numeric: x" },
        { R"({"+3":7})", "+3 key is not numeric: +3" },
        { R"({"-3":7})", "-3 key is not numeric: -3" },
        { R"({"260":1})", "260 key is not numeric: 260" },
        { R"({"256":1})", "256 key is not numeric: 256" },
        { R"({"":1})", " key is not numeric: " },
        { R"({" 1":1})", " 1 key is not numeric:  1" },
        { R"({"0x1":1})", "0x1 key is not numeric: 0x1" },
        { R"({"99999999999999999999":1})", "99999999999999999999 key is not numeric: 99999999999999999999" },
        { R"({"2":-1})", "2 count is not numeric: -1" },
        { R"({"2":1.5})", "2 count is not numeric: 1.5" },
        { R"({"2":"3"})", "2 count is not numeric: \"3\"" },
        { R"({"2":true})", "2 count is not numeric: true" },
        { R"({"2":null})", "2 count is not numeric: null" },
        { R"({"2":[1]})", "2 count is not numeric: [1]" },
        { R"({"1":1,"2":1e3})", "2 count is not numeric: 1000.0" },
    };
    for (const auto& c : cases) {
        // Each round starts from a fresh one-entry map, so a partial merge would show up as a
        // changed map.
        PositionMap m = make({ { 1, 9 } });
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m.fromJson(json::parse(c.text))) << c.text;
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m, make({ { 1, 9 } })) << c.text;
        if (c.line == nullptr) {
            EXPECT_EQ(out, "") << c.text;
        } else {
            EXPECT_THAT(out, HasSubstr(c.line)) << c.text;
            EXPECT_EQ(lineCount(out), 1u) << c.text;
        }
    }
}
