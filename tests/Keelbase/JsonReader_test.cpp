/*
 * Tests JsonReader's read and readFirst against a byte-size limit and a nesting-depth limit. read
 * must take the whole input as one value, while readFirst looks only at the first value. Both
 * report Read, Malformed, TooDeep or TooLarge, and on any refusal they leave the output document
 * in the discarded state. Very deep input within the size limit must be refused as too deep.
 */
#include "JsonReader.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

// Puts levels opening brackets before inner and as many closing ones after, so nested(3) is
// "[[[]]]".
std::string nested(std::size_t levels, const std::string& inner = "")
{
    return std::string(levels, '[') + inner + std::string(levels, ']');
}

// As the cases show, the first value is the size limit in bytes and the second the deepest nesting
// allowed: 64 spaces fit and 65 do not, nested(3) reads and nested(4) is too deep.
const JsonReader::Limits Small{64, 3};

TEST(JsonReader, ReadsWithinTheBounds)
{
    nlohmann::json document;
    EXPECT_EQ(JsonReader::read(R"({"a":[1,{"b":2}]})", Small, document), JsonReader::Outcome::Read);
    EXPECT_EQ(document["a"][1]["b"], 2);
    EXPECT_EQ(JsonReader::read("5", Small, document), JsonReader::Outcome::Read);
    EXPECT_EQ(document, 5);
    EXPECT_EQ(JsonReader::read(nested(3), Small, document), JsonReader::Outcome::Read);
    // 64 spaces fit the size limit but hold no value, so the outcome is Malformed rather than
    // TooLarge.
    EXPECT_EQ(JsonReader::read(std::string(64, ' ') , Small, document), JsonReader::Outcome::Malformed);
}

TEST(JsonReader, RefusesWhatIsBeyondThemAndHandsBackNothing)
{
    struct Case
    {
        std::string text;
        JsonReader::Outcome expected;
    } cases[] = {
        {"", JsonReader::Outcome::Malformed},
        {"{", JsonReader::Outcome::Malformed},
        {"[1] x", JsonReader::Outcome::Malformed},
        {"\"\xff\"", JsonReader::Outcome::Malformed},
        {nested(4), JsonReader::Outcome::TooDeep},
        {R"({"a":{"b":{"c":{}}}})", JsonReader::Outcome::TooDeep},
        // Too deep and malformed further on: the depth is what is told.
        {nested(4) + "x", JsonReader::Outcome::TooDeep},
        {std::string(65, ' ') + "1", JsonReader::Outcome::TooLarge},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starting from 7 shows that a refusal replaces the previous value instead of leaving it
        // in place.
        nlohmann::json document = 7;
        EXPECT_EQ(JsonReader::read(c.text, Small, document), c.expected);
        EXPECT_TRUE(document.is_discarded());
    }
}

// The whole input is read: a zero byte anywhere, after the document too, is
// no end of it, as text after the document is none. readFirst looks at the
// first value only, up to a zero byte as up to any other text.
TEST(JsonReader, AZeroByteIsNoEndOfTheInput)
{
    const std::string nul(1, '\0');
    const struct
    {
        std::string text;
        JsonReader::Outcome first;
    } cases[] = {
        {R"({"a":1})" + nul, JsonReader::Outcome::Read},
        {R"({"a":1})" + nul + "garbage", JsonReader::Outcome::Read},
        {"5" + nul + "6", JsonReader::Outcome::Read},
        {"[1]" + nul + "]", JsonReader::Outcome::Read},
        {nul + R"({"a":1})", JsonReader::Outcome::Malformed},
        {R"({"a":)" + nul + "1}", JsonReader::Outcome::Malformed},
        {R"({"a":")" + nul + R"("})", JsonReader::Outcome::Malformed},
        {nul, JsonReader::Outcome::Malformed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text));
        nlohmann::json document = 7;
        // read refuses every case, even where a whole document comes before the zero byte, and the
        // pointer-and-length form must agree.
        EXPECT_EQ(JsonReader::read(c.text, Small, document), JsonReader::Outcome::Malformed);
        EXPECT_TRUE(document.is_discarded());
        EXPECT_EQ(JsonReader::read(c.text.data(), c.text.size(), Small, document), JsonReader::Outcome::Malformed);
        // readFirst succeeds only where a complete value ends before the zero byte.
        EXPECT_EQ(JsonReader::readFirst(c.text, Small, document), c.first);
    }
    // Escaped, it is a character of a string like any other.
    nlohmann::json document;
    EXPECT_EQ(JsonReader::read(R"({"a":"x\u0000y"})", Small, document), JsonReader::Outcome::Read);
    EXPECT_EQ(document["a"], "x" + nul + "y");
}

// 100,000 levels in 200 KB: refused without recursion over them.
TEST(JsonReader, DeepDocumentWithinTheSizeLimit)
{
    const JsonReader::Limits limits{256 * 1024, 64};
    nlohmann::json document;
    // nested(100000) is 200000 bytes, below the 262144-byte limit, so only depth can refuse it,
    // for read and readFirst alike.
    EXPECT_EQ(JsonReader::read(nested(100000), limits, document), JsonReader::Outcome::TooDeep);
    EXPECT_EQ(JsonReader::readFirst(nested(100000), limits, document), JsonReader::Outcome::TooDeep);
    // The depth limit is inclusive: 64 levels read, 65 do not.
    EXPECT_EQ(JsonReader::read(nested(64), limits, document), JsonReader::Outcome::Read);
    EXPECT_EQ(JsonReader::read(nested(65), limits, document), JsonReader::Outcome::TooDeep);
}

TEST(JsonReader, FirstValueOnly)
{
    nlohmann::json document;
    EXPECT_EQ(JsonReader::readFirst(R"({"a":1} tail)", Small, document), JsonReader::Outcome::Read);
    EXPECT_EQ(document["a"], 1);
    EXPECT_EQ(JsonReader::readFirst("", Small, document), JsonReader::Outcome::Malformed);
    EXPECT_EQ(JsonReader::readFirst("{\"a\":", Small, document), JsonReader::Outcome::Malformed);
    EXPECT_EQ(JsonReader::readFirst(nested(4), Small, document), JsonReader::Outcome::TooDeep);
    // 65 spaces are both oversized and empty; the size refusal is the one reported.
    EXPECT_EQ(JsonReader::readFirst(std::string(65, ' '), Small, document), JsonReader::Outcome::TooLarge);
    EXPECT_TRUE(document.is_discarded());
}

} // namespace
