/*
 * Checks that VariantMap flattens a JSON document into slash-separated keys holding tagged Variant
 * values and composes it back with toJson, mostly through the flat helper, which builds a map by
 * fromJson. Tests cover the tag chosen for each JSON type and how empty containers vanish or come
 * back as null. They cover how array indices are parsed and bounded and which key sets cannot
 * compose, with the error each throws. The map operations get, set, erase, merge, indexing and the
 * table text are checked too.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "VariantMap.h"

namespace
{

using nlohmann::json;

VariantMap flat(const json& document)
{
    VariantMap map;
    map.fromJson(document);
    return map;
}

TEST(VariantMap, FlattensNestedDocumentWithTags)
{
    const json document = json::parse(R"({"a": {"b": [1, -2, {"c": null}]}, "d": "x"})");
    const VariantMap map = flat(document);
    // Keys come back sorted as text, and array positions become path parts. Non-negative integers
    // are tagged UInt, negative ones Int, and null becomes the default Variant.
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"a/b/0", "a/b/1", "a/b/2/c", "d"}));
    EXPECT_EQ(map["a/b/0"], Variant("1", Variant::UInt));
    EXPECT_EQ(map["a/b/1"], Variant("-2", Variant::Int));
    EXPECT_EQ(map["a/b/2/c"], Variant());
    EXPECT_EQ(map["d"], Variant("x"));
    // The round trip restores the exact document, including the null inside the array.
    EXPECT_EQ(map.toJson(), document);
}

TEST(VariantMap, TopLevelArraysAndScalars)
{
    const VariantMap array = flat(json::parse("[true, 2.5]"));
    EXPECT_EQ(array["0"], Variant("true", Variant::Bool));
    EXPECT_EQ(array["1"], Variant("2.5", Variant::Double));
    EXPECT_EQ(array.toJson(), json::parse("[true, 2.5]"));

    const VariantMap scalar = flat(json("text"));
    // A lone scalar is stored under the empty key, but toJson yields null, so scalars do not
    // round-trip.
    EXPECT_EQ(scalar.size(), 1u);
    EXPECT_EQ(scalar[""], Variant("text"));
    EXPECT_TRUE(scalar.toJson().is_null());

    // Empty objects and arrays leave no entries, so documents made only of them flatten to
    // nothing.
    for (const char* empty : {"null", "{}", R"({"a": {}, "b": []})"})
        EXPECT_TRUE(flat(json::parse(empty)).empty()) << empty;
    EXPECT_TRUE(VariantMap().toJson().is_null());
}

TEST(VariantMap, FromJsonReplacesEveryEntry)
{
    VariantMap map;
    map.set("old", Variant(1));
    map.fromJson(json::parse(R"({"new": 2})"));
    // fromJson clears earlier entries instead of merging into them.
    EXPECT_EQ(map.keys(), std::vector<std::string>{"new"});
}

TEST(VariantMap, LongArrayComposesInIndexOrder)
{
    json list = json::array();
    for (int i = 0; i < 12; ++i)
        list.push_back(i);
    const json document = {{"list", list}};
    const VariantMap map = flat(document);
    // Keys sort as text, so list/10 comes before list/2, yet toJson still places elements by
    // numeric index.
    EXPECT_EQ(map.keys()[2], "list/10");
    EXPECT_EQ(map.toJson(), document);
}

TEST(VariantMap, ObjectsInsideArraysStayObjects)
{
    const json document = json::parse(R"({"a": [{"x": 1, "y": 2}, {"x": 3}], "b": [[1, 2], [3]]})");
    EXPECT_EQ(flat(document).toJson(), document);
}

TEST(VariantMap, StringsBeginningWithBraceStayStrings)
{
    const json document = json::parse(R"({"password": "{abc", "obj": "{\"a\":1}"})");
    // Text that looks like JSON is tagged String and is never parsed when composing.
    EXPECT_EQ(flat(document).toJson(), document);
}

TEST(VariantMap, ArrayIndexIsBoundedBeforeAllocating)
{
    // An index may name at most one element past the keys below its array.
    const char* refused[] = {"x/3", "x/2147483647", "x/99999999999999999999", "x/-1", "0/5"};
    // With one key under an array, indices up to 1 pass, so x/3 fails. Huge, overflowing and
    // negative indices fail as well, all with out_of_range.
    for (const char* key : refused) {
        VariantMap map;
        map.set(key, Variant(1));
        EXPECT_THROW(map.toJson(), std::out_of_range) << key;
    }

    VariantMap many;
    many.set("x/0", Variant(0));
    many.set("x/4", Variant(4));
    // Two keys allow indices up to 2, so index 4 is refused.
    EXPECT_THROW(many.toJson(), std::out_of_range);

    // A gap left by an empty object in the source document is still fine.
    const json withGap = json::parse(R"({"x": [1, {}, 2]})");
    // The flattened keys are x/0 and x/2; index 2 is within two keys plus one, and the gap comes
    // back as null.
    EXPECT_EQ(flat(withGap).toJson(), json::parse(R"({"x": [1, null, 2]})"));

    VariantMap leadingZero;
    leadingZero.set("x/0", Variant(0));
    leadingZero.set("x/01", Variant(1));
    // 01 is read as index 1, so it fills the second slot rather than acting as a separate name.
    EXPECT_EQ(leadingZero.toJson(), json::parse(R"({"x": [0, 1]})"));
}

TEST(VariantMap, ConflictingKeysFailWithTypeError)
{
    // A key that is both a value and a parent, or an index beside a name under the same parent,
    // cannot compose.
    const std::vector<std::vector<std::string>> conflicts = {
        {"a", "a/b"},
        {"x/0", "x/name"},
        {"0", "name"},
    };
    for (const auto& keys : conflicts) {
        VariantMap map;
        for (const auto& key : keys)
            map.set(key, Variant(1));
        try {
            map.toJson();
            ADD_FAILURE() << keys[0] << " beside " << keys[1] << " composed";
        } catch (const json::type_error& e) {
            EXPECT_EQ(e.id, 305);
        }
    }
}

TEST(VariantMap, KeysWithEmptyPartsAndMapTexts)
{
    VariantMap map;
    // Leading, trailing and doubled slashes are skipped as empty parts, and a key of only slashes
    // adds nothing to the document.
    map.set("/a//b/", Variant(1));
    map.set("///", Variant(2));
    // Map texts are stored whole through indexing; set would expand them.
    map["m"] = Variant("{\"k\":[1]}", Variant::Map);
    EXPECT_EQ(map.toJson(), json::parse(R"({"a": {"b": 1}, "m": {"k": [1]}})"));

    // Map text that is not valid JSON makes toJson throw the parser's parse_error.
    map["bad"] = Variant("{nope", Variant::Map);
    EXPECT_THROW(map.toJson(), json::parse_error);
}

TEST(VariantMap, GetReturnsExactEntryOrSubTree)
{
    VariantMap map;
    map.set("mqtt/url", Variant("u"));
    map.set("mqtt/log/payload", Variant(true));

    // A key with entries below it gathers them into one Map Variant of compact JSON. A partial
    // part such as mqtt/lo matches nothing and gives a null Variant.
    EXPECT_EQ(map.get("mqtt"), Variant(R"({"log":{"payload":true},"url":"u"})", Variant::Map));
    EXPECT_EQ(map.get("mqtt/log"), Variant(R"({"payload":true})", Variant::Map));
    EXPECT_EQ(map.get("mqtt/url"), Variant("u"));
    EXPECT_EQ(map.get("mqtt/lo"), Variant());
    EXPECT_EQ(map.get("absent"), Variant());

    // An exact key never gathers.
    map.set("mqtt", Variant(5));
    EXPECT_EQ(map.get("mqtt"), Variant(5));
}

TEST(VariantMap, SetExpandsMapValuesAndKeepsOtherEntries)
{
    VariantMap source;
    source.set("b/x", Variant(1));
    source.set("b/y/z", Variant("s"));

    VariantMap map;
    map.set("a/keep", Variant(true));
    // Setting a Map value expands it into entries under the key while keeping siblings such as
    // a/keep, so no entry named a itself exists.
    map.set("a", source.get("b"));
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"a/keep", "a/x", "a/y/z"}));
    EXPECT_FALSE(map.exists("a"));

    // An empty map and a Map holding the text null add no entries.
    map.set("e", Variant(VariantMap()));
    map.set("n", Variant("null", Variant::Map));
    EXPECT_EQ(map.size(), 3u);

    // A parse failure inside set leaves the map as it was.
    EXPECT_THROW(map.set("bad", Variant("{nope", Variant::Map)), json::parse_error);
    EXPECT_EQ(map.size(), 3u);
}

TEST(VariantMap, EraseRemovesSubTreeOnly)
{
    VariantMap map;
    for (const char* key : {"a", "a/b", "a/b/c", "ab", "a-b"})
        map.set(key, Variant(1));
    // Only a and keys beginning a/ go; ab and a-b share the letter but not the separator.
    map.erase("a");
    EXPECT_EQ(map.keys(), (std::vector<std::string>{"a-b", "ab"}));
    map.erase("nothing");
    EXPECT_EQ(map.size(), 2u);
}

TEST(VariantMap, MergeKeepsPresentValues)
{
    VariantMap map;
    map.set("k", Variant(1));
    VariantMap other;
    other.set("k", Variant(2));
    other.set("new", Variant(3));
    // merge only adds keys the map lacks, so k keeps 1.
    map.merge(other);
    EXPECT_EQ(map["k"], Variant(1));
    EXPECT_EQ(map["new"], Variant(3));
}

TEST(VariantMap, IndexingAndComparison)
{
    VariantMap map;
    try {
        // The const index operator throws out_of_range naming the key and adds no entry.
        static_cast<const VariantMap&>(map)["missing"];
        ADD_FAILURE() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Key not found: missing");
    }
    EXPECT_TRUE(map.empty());

    // The non-const index operator inserts a null entry when the key is absent.
    map["added"];
    EXPECT_TRUE(map.exists("added"));
    EXPECT_TRUE(map["added"].isNull());

    VariantMap copy(map);
    EXPECT_EQ(copy, map);
    copy["added"] = 1;
    EXPECT_NE(copy, map);
    // Self-assignment must leave the single entry intact.
    copy = copy;
    EXPECT_EQ(copy.size(), 1u);
    map = copy;
    EXPECT_EQ(map, copy);
}

TEST(VariantMap, TableText)
{
    // Each column is at least ten characters wide, and an empty map prints only the frame.
    EXPECT_EQ(VariantMap().toString(),
              "+------------+------------+\n"
              "| KEY        | VALUE      |\n"
              "+------------+------------+\n"
              "+------------+------------+\n");

    VariantMap map;
    map.set("a-rather-long-key", Variant("100%s"));
    // The key column grows to the longest key, rows separate key and value with a colon, and a
    // percent sign in a value prints literally.
    EXPECT_EQ(map.toString(),
              "+-------------------+------------+\n"
              "| KEY               | VALUE      |\n"
              "+-------------------+------------+\n"
              "| a-rather-long-key : 100%s      |\n"
              "+-------------------+------------+\n");
}

} // namespace
