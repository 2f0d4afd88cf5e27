/*
 * Checks StorageMap, a map from 64-bit values to counts that iterates from the largest value down.
 * Its += and + add counts per value, and total sums all counts; both clamp at the 64-bit maximum
 * and log a line when they do. Its JSON form uses decimal text keys. fromJson merges an object
 * only when every key and count is valid.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Log.h"
#include "common/StorageMap.h"

using nlohmann::json;
using testing::HasSubstr;

namespace {

class StorageMapTest : public testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("StorageMap_test", true, false);
        Log::setLevel(Log::Debug);
    }
};

} // namespace

TEST_F(StorageMapTest, IteratesLargestValueFirst)
{
    // Initializer order does not matter: 5, 200, 10 come out as 200, 10, 5.
    StorageMap m { { 5, 1 }, { 200, 2 }, { 10, 3 } };
    std::vector<uint64_t> order;
    for (const auto& e : m) {
        order.push_back(e.first);
    }
    EXPECT_EQ(order, (std::vector<uint64_t> { 200, 10, 5 }));
}

TEST_F(StorageMapTest, SumsAndTotals)
{
    StorageMap a { { 10, 1 } };
    // The shared value 10 sums 1 + 2 = 3, and the new value 5 is inserted with 4, so the total is
    // 3 + 4 = 7.
    a += StorageMap { { 10, 2 }, { 5, 4 } };
    EXPECT_EQ(a, (StorageMap { { 10, 3 }, { 5, 4 } }));
    EXPECT_EQ(a.begin()->first, 10u);
    EXPECT_EQ(a.total(), 7u);
    EXPECT_EQ(StorageMap().total(), 0u);
    EXPECT_EQ((StorageMap { { 1, 4000000000u }, { 2, 4000000000u } }).total(), 8000000000u);

    const StorageMap b { { 50, 1 }, { 5, 1 } };
    // Operator + leaves a unchanged and adds per value. Value 5 gets 4 + 1 = 5, and value 50 is
    // new.
    EXPECT_EQ(a + b, (StorageMap { { 50, 1 }, { 10, 3 }, { 5, 5 } }));
    EXPECT_EQ(a, (StorageMap { { 10, 3 }, { 5, 4 } }));
}

TEST_F(StorageMapTest, SumsNeverWrapRound)
{
    constexpr uint64_t most = 18446744073709551615u;
    testing::internal::CaptureStderr();
    EXPECT_EQ((StorageMap { { 200, most }, { 10, 0 } }).total(), most);
    // The maximum minus 1, plus 1, lands exactly on the maximum. That is no overflow and logs
    // nothing.
    StorageMap exact { { 200, most - 1 } };
    exact += StorageMap { { 200, 1 } };
    EXPECT_EQ(exact, (StorageMap { { 200, most } }));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    testing::internal::CaptureStderr();
    EXPECT_EQ((StorageMap { { 200, most }, { 10, 2 } }).total(), most);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Coin count total overflows, taken as 18446744073709551615"));

    StorageMap a { { 200, most - 1 }, { 10, 1 } };
    testing::internal::CaptureStderr();
    // Value 200 would pass the maximum, so it is held there with one warning. Value 10 adds
    // normally to 3.
    a += StorageMap { { 200, 5 }, { 10, 2 } };
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
        HasSubstr("Value 200 count sum overflows (18446744073709551614 + 5), taken as 18446744073709551615"));
    EXPECT_EQ(a, (StorageMap { { 200, most }, { 10, 3 } }));
}

TEST_F(StorageMapTest, JsonForm)
{
    EXPECT_EQ(StorageMap().toJson().dump(), "{}");
    // Keys are ordered as text, so "10" precedes "200" and "50", regardless of the map's
    // largest-first iteration.
    EXPECT_EQ((StorageMap { { 200, 1 }, { 10, 3 } }).toJson().dump(), R"({"10":3,"200":1})");
    EXPECT_EQ((StorageMap { { 10, 3 }, { 200, 1 }, { 50, 0 } }).toJson().dump(), R"({"10":3,"200":1,"50":0})");

    StorageMap m { { 7, 7 } };
    // "050" reads as 50, the 64-bit maximum is a valid key, and the existing entry for 7 survives
    // the merge.
    ASSERT_TRUE(m.fromJson(json::parse(R"({"10":3,"200":1,"050":0,"18446744073709551615":2})")));
    EXPECT_EQ(m, (StorageMap { { 18446744073709551615u, 2 }, { 200, 1 }, { 50, 0 }, { 10, 3 }, { 7, 7 } }));
}

TEST_F(StorageMapTest, MalformedInputLeavesTheMapUnchanged)
{
    struct Case {
        const char* text;
        const char* line;
    };
    // The key one past the 64-bit maximum is refused like other non-integer keys. A count written
    // as 2.0 is refused because it parses as a floating number.
    const Case cases[] = {
        { R"({"10":1,"ten":2})", "ten key is not numeric: ten" },
        { R"({"-200":1})", "-200 key is not numeric: -200" },
        { R"({"+200":1})", "+200 key is not numeric: +200" },
        { R"({"18446744073709551616":1})", "18446744073709551616 key is not numeric: 18446744073709551616" },
        { R"({"200":-1})", "200 count is not numeric: -1" },
        { R"({"200":2.0})", "200 count is not numeric: 2.0" },
    };
    for (const auto& c : cases) {
        StorageMap m { { 1, 9 } };
        testing::internal::CaptureStderr();
        EXPECT_FALSE(m.fromJson(json::parse(c.text))) << c.text;
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_EQ(m, (StorageMap { { 1, 9 } })) << c.text;
        EXPECT_THAT(out, HasSubstr(c.line)) << c.text;
    }
    StorageMap m;
    testing::internal::CaptureStderr();
    // A non-object is refused with no log output.
    EXPECT_FALSE(m.fromJson(json::array()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}
