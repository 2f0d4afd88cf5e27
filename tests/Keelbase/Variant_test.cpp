/*
 * Checks Variant, a value held as text plus a type tag: which tag each constructor and assignment
 * picks, and that equality needs both text and tag. It also checks that conversions read the text
 * whatever the tag says, and how a value composes into JSON. The composed helper stores a value in
 * a VariantMap under one key and reads it back from toJson, so tests see the JSON form the map
 * would write.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "Variant.h"
#include "VariantMap.h"

namespace
{

using nlohmann::json;

// The JSON form a single value composes to.
json composed(const Variant& value)
{
    VariantMap map;
    map.set("v", value);
    return map.toJson()["v"];
}

TEST(Variant, DefaultIsNullAndDiffersFromEmptyString)
{
    const Variant null;
    const Variant empty(std::string(""));
    EXPECT_EQ(null.type(), Variant::Null);
    EXPECT_TRUE(null.isNull());
    EXPECT_EQ(null.toString(), "");
    EXPECT_EQ(empty.type(), Variant::String);
    EXPECT_FALSE(empty.isNull());
    // A null Variant and an empty String both print as empty text, so only the tag separates them.
    EXPECT_NE(null, empty);
    // The tag alone decides nullness.
    EXPECT_FALSE(Variant("", Variant::Int).isNull());
    EXPECT_TRUE(Variant("x", Variant::Null).isNull());
}

TEST(Variant, ConstructorsSetTextAndTag)
{
    struct Case
    {
        Variant value;
        Variant::Type type;
        std::string text;
    };
    // char is tagged Int and prints its code, while unsigned char is UInt. Doubles print with six
    // significant digits, so 3.14159265 becomes 3.14159, and an unlisted tag value is kept as
    // given.
    const Case cases[] = {
        {Variant("abc"), Variant::String, "abc"},
        {Variant(std::string("x y")), Variant::String, "x y"},
        {Variant('A'), Variant::Int, "65"},
        {Variant(static_cast<unsigned char>(200)), Variant::UInt, "200"},
        {Variant(static_cast<short>(-1)), Variant::Int, "-1"},
        {Variant(static_cast<unsigned short>(65535)), Variant::UInt, "65535"},
        {Variant(-7), Variant::Int, "-7"},
        {Variant(7u), Variant::UInt, "7"},
        {Variant(-9000000000L), Variant::Int, "-9000000000"},
        {Variant(18446744073709551615UL), Variant::UInt, "18446744073709551615"},
        {Variant(0.1), Variant::Double, "0.1"},
        {Variant(3.14159265), Variant::Double, "3.14159"},
        {Variant(true), Variant::Bool, "true"},
        {Variant(false), Variant::Bool, "false"},
        {Variant("anything", static_cast<Variant::Type>(42)), static_cast<Variant::Type>(42), "anything"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.type(), c.type) << c.text;
        EXPECT_EQ(c.value.toString(), c.text);
    }
}

TEST(Variant, SignedSmallTypesComposeAsNegativeNumbers)
{
    // A negative short or char composes to a negative JSON number, not a wrapped unsigned one.
    EXPECT_EQ(composed(Variant(static_cast<short>(-1))), json(-1));
    EXPECT_EQ(composed(Variant(static_cast<char>(-5))), json(-5));

    Variant assigned;
    assigned = static_cast<short>(-1);
    EXPECT_EQ(assigned.type(), Variant::Int);
    EXPECT_EQ(composed(assigned), json(-1));
    // Assigning an unsigned char tags it Int, whereas constructing from one gives UInt.
    assigned = static_cast<unsigned char>(7);
    EXPECT_EQ(assigned.type(), Variant::Int);
    EXPECT_EQ(assigned.toString(), "7");
}

TEST(Variant, AssignmentsSetTextAndTag)
{
    Variant v;
    v = "s";
    EXPECT_EQ(v, Variant("s"));
    v = 5u;
    EXPECT_EQ(v.type(), Variant::UInt);
    v = 5;
    EXPECT_EQ(v.type(), Variant::Int);
    v = 2.5;
    EXPECT_EQ(v, Variant("2.5", Variant::Double));
    v = true;
    EXPECT_EQ(v, Variant("true", Variant::Bool));
    v = std::string("back");
    EXPECT_EQ(v, Variant("back"));
}

TEST(Variant, EqualityNeedsSameTextAndTag)
{
    // The same number under different tags, or as a String, compares unequal.
    EXPECT_NE(Variant(5), Variant(5u));
    EXPECT_NE(Variant(5), Variant("5"));
    EXPECT_NE(Variant(5u), Variant("5"));
    EXPECT_EQ(Variant(5), Variant("5", Variant::Int));
    EXPECT_FALSE(Variant(5) != Variant(5));
}

TEST(Variant, ConversionsReadTheTextWhateverTheTag)
{
    // Integer reads take leading digits only, treat 0x as hex and a leading 0 as octal, and give 0
    // when nothing parses.
    EXPECT_EQ(Variant("12abc").toInt(), 12);
    EXPECT_EQ(Variant("0x1F").toInt(), 31);
    EXPECT_EQ(Variant("010").toInt(), 8);
    EXPECT_EQ(Variant("abc").toInt(), 0);
    EXPECT_EQ(Variant("-1").toUInt(), UINT64_MAX);
    EXPECT_EQ(Variant("18446744073709551615", Variant::UInt).toUInt(), UINT64_MAX);
    EXPECT_EQ(Variant("9223372036854775808", Variant::UInt).toUInt(), 9223372036854775808ULL);
    // 300 narrowed to unsigned char wraps to 300 - 256 = 44, and a Bool tag does not stop an int
    // read of -3.
    EXPECT_EQ(static_cast<unsigned char>(Variant("300")), 44);
    EXPECT_EQ(static_cast<int>(Variant("-3", Variant::Bool)), -3);
    EXPECT_EQ(static_cast<unsigned int>(Variant(7u)), 7u);
    EXPECT_DOUBLE_EQ(Variant("2.5xyz").toDouble(), 2.5);
    // toBool takes yes and capital ON as true; off and empty text are false.
    EXPECT_TRUE(Variant("yes").toBool());
    EXPECT_TRUE(Variant("ON").toBool());
    EXPECT_FALSE(Variant("off").toBool());
    EXPECT_FALSE(Variant("").toBool());
    const std::string text = Variant(42);
    EXPECT_EQ(text, "42");
}

TEST(Variant, UnsignedValuesAboveSignedRangeComposeExactly)
{
    // UINT64_MAX lies above the signed range yet composes to the same unsigned JSON number.
    EXPECT_EQ(composed(Variant(UINT64_MAX)), json(UINT64_MAX));
}

TEST(Variant, StringComposesAsStringWhateverItBeginsWith)
{
    // String-tagged text is written as a JSON string even when it reads as an object, array or
    // null.
    for (const char* text : {"{abc", "{\"a\":1}", "[1]", "", "null"})
        EXPECT_EQ(composed(Variant(text)), json(text)) << text;
}

TEST(Variant, MapValueCarriesCompactJsonAndReadsBack)
{
    VariantMap map;
    map.set("url", Variant("u"));
    map.set("log/payload", Variant(true));
    map.set("name", Variant("\xc3\xa9t\xc3\xa9"));
    const Variant value(map);
    EXPECT_EQ(value.type(), Variant::Map);
    // The Map form is compact JSON with keys in sorted order, and toMap rebuilds an equal map.
    EXPECT_EQ(value.toString(), "{\"log\":{\"payload\":true},\"name\":\"\xc3\xa9t\xc3\xa9\",\"url\":\"u\"}");
    EXPECT_EQ(value.toMap(), map);

    // An empty map holds the text null and reads back as an empty map.
    EXPECT_EQ(Variant(VariantMap()).toString(), "null");
    EXPECT_TRUE(Variant(VariantMap()).toMap().empty());
    // Only the Map tag is read as a map.
    EXPECT_TRUE(Variant("{\"a\":1}").toMap().empty());
    // Malformed Map text throws parse_error when read back.
    EXPECT_THROW(Variant("{oops", Variant::Map).toMap(), json::parse_error);
}

TEST(Variant, FailedMapAssignmentLeavesValueUnchanged)
{
    VariantMap bad;
    bad.set("a", Variant(1));
    bad.set("a/b", Variant(2));
    Variant v("keep");
    // A map that cannot compose, or one holding text that is not valid UTF-8, throws type_error
    // during assignment and leaves the old value in place.
    EXPECT_THROW(v = bad, json::type_error);
    EXPECT_EQ(v, Variant("keep"));

    VariantMap invalidUtf8;
    invalidUtf8.set("a", Variant("\xff"));
    EXPECT_THROW(v = invalidUtf8, json::type_error);
    EXPECT_EQ(v, Variant("keep"));
}

} // namespace
