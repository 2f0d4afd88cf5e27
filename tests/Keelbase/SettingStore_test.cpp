/*
 * Exercises SettingStore, a flat map from slash-separated keys to Variant values. It announces
 * each changed key through its changed signal, splits nested JSON into leaf keys and composes it
 * back, and saves or loads JSON and SQLite files. Announcements connects a slot that records keys
 * in emission order, so tests can compare what was announced with what was stored. File tests run
 * in the SettingStoreFiles fixture, which creates a private temporary directory and sets the
 * creation mask to 022 so that expected modes such as 0644 and 0600 hold. TearDown restores the
 * mask and deletes the directory, and standard error is captured around calls whose log lines are
 * checked.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>
#include <atomic>

#include <sys/stat.h>
#include <unistd.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <nlohmann/json.hpp>

#include "Log.h"
#include "SettingStore.h"

namespace
{

using nlohmann::json;

// Records every announced key.
struct Announcements
{
    // Because it connects in the constructor, only announcements made after this object exists are
    // recorded. The slot captures this, so the object must not be destroyed while the store can
    // still emit.
    explicit Announcements(SettingStore& store)
    {
        store.changed.connect([this](std::string key) { keys.push_back(key); });
    }
    std::vector<std::string> keys;
};

// Reads in binary mode so the bytes compared are exactly the bytes written.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    // The temporary stream is flushed and closed at the end of the statement, so the file is
    // complete before the next line runs.
    std::ofstream(path, std::ios::binary) << text;
}

// Keeps only the nine rwx bits and drops the file-type and set-id bits, so the result compares
// directly with octal modes like 0644.
mode_t permissions(const std::string& path)
{
    struct stat st;
    // EXPECT is used because ASSERT cannot return from a function that yields a value; streaming
    // the path names the failing file.
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 0777;
}

// A fresh directory per test; file permissions are checked under a known
// creation mask.
class SettingStoreFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X characters in place, so the array must be writable, and the
        // new name is read back from it.
        char pattern[] = "/tmp/settingstore-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        // With mask 022, new files get no group or other write bit, and the 0644 expectations
        // below depend on that. The old mask is kept for TearDown.
        oldMask = ::umask(022);
        // Opened before each test because the store's log lines, which some tests capture and
        // search, go to standard error.
        Log::open("SettingStore_test", true, false);
    }
    void TearDown() override
    {
        ::umask(oldMask);
        // Removes the directory and everything a test left in it, including FIFOs and symbolic
        // links.
        std::system(("rm -rf '" + dir + "'").c_str());
    }
    std::string path(const std::string& name) const { return dir + "/" + name; }

    // Builds one store holding every value kind the file tests need: a password key, which makes
    // saved files owner-only; a password text starting with a brace, which must stay a string;
    // unsigned, bool, negative, double and null values; and list/0 and list/1, which compose into
    // a JSON array.
    static SettingStore sample()
    {
        SettingStore store;
        store.set("mqtt/password", Variant("{abc"));
        store.set("mqtt/url", Variant("ssl://host:8883"));
        store.set("mqtt/keepAliveSec", Variant(20u));
        store.set("mqtt/log/payload", Variant(true));
        store.set("device/offset", Variant(-3));
        store.set("device/ratio", Variant(0.25));
        store.set("device/none", Variant());
        store.set("list/0", Variant("a"));
        store.set("list/1", Variant("b"));
        return store;
    }

    // Asserting on the key lists first guarantees the loop only indexes keys that both stores
    // hold.
    static void expectSameSettings(SettingStore& a, SettingStore& b)
    {
        ASSERT_EQ(a.keys(), b.keys());
        for (const std::string& key : a.keys())
            EXPECT_EQ(a[key], b[key]) << key;
    }

    std::string dir;
    mode_t oldMask = 0;
};

// Setting an equal value announces nothing, so the second set of url is silent.
TEST(SettingStore, AnnouncesOnlyChanges)
{
    SettingStore store;
    Announcements seen(store);
    store.set("url", Variant("u"));
    store.set("url", Variant("u"));
    // Same text, other tag: a change.
    store.set("keepAliveSec", Variant(20));
    // Signed 20 and unsigned 20 differ by tag, so this set announces and replaces the tag, as the
    // type check below confirms.
    store.set("keepAliveSec", Variant(20u));
    EXPECT_EQ(seen.keys, (std::vector<std::string>{"url", "keepAliveSec", "keepAliveSec"}));
    EXPECT_EQ(store.get("keepAliveSec").type(), Variant::UInt);
}

TEST(SettingStore, SetOfMapStoresEntriesBelowKey)
{
    SettingStore store;
    Announcements seen(store);
    // A Map-tagged Variant is split into leaf keys below mqtt, with one announcement per leaf, and
    // mqtt itself holds no value.
    store.set("mqtt", Variant(R"({"log":{"payload":true},"url":"u"})", Variant::Map));
    EXPECT_EQ(seen.keys, (std::vector<std::string>{"mqtt/log/payload", "mqtt/url"}));
    EXPECT_FALSE(store.exists("mqtt"));
    EXPECT_EQ(store.get("mqtt/log/payload"), Variant(true));

    // Text that does not parse as a map throws nlohmann's parse_error before anything is stored,
    // so the key count stays at the two leaves stored above.
    EXPECT_THROW(store.set("bad", Variant("{nope", Variant::Map)), json::parse_error);
    EXPECT_EQ(store.keys().size(), 2u);
}

TEST(SettingStore, GetGivesValueSubTreeOrNull)
{
    SettingStore store;
    store.set("mqtt/url", Variant("u"));
    store.set("mqtt/log/payload", Variant(true));

    // A missing key yields a null Variant that converts to 0, to false and to empty text instead
    // of throwing.
    const Variant absent = store.get("absent");
    EXPECT_EQ(absent, Variant());
    EXPECT_EQ(static_cast<unsigned int>(absent), 0u);
    EXPECT_FALSE(static_cast<bool>(absent));
    EXPECT_EQ(absent.toString(), "");

    EXPECT_EQ(store.get("mqtt/url"), Variant("u"));
    // Asking for a prefix composes its leaves back into a Map-tagged Variant holding compact JSON
    // text.
    EXPECT_EQ(store.get("mqtt"), Variant(R"({"log":{"payload":true},"url":"u"})", Variant::Map));
    EXPECT_EQ(store.get("mqtt/log"), Variant(R"({"payload":true})", Variant::Map));

    // What get gives for one key, set copies under another.
    store.set("copy", store.get("mqtt/log"));
    EXPECT_EQ(store.get("copy/payload"), Variant(true));
}

TEST(SettingStore, UpdateFromJsonMergesAndAnnouncesChangesOnly)
{
    SettingStore store;
    store.set("url", Variant("u"));
    store.set("base", Variant("b"));
    Announcements seen(store);

    // Only url differs, so only url is announced; base is compared and left as it is.
    store.updateFromJson(json::parse(R"({"url": "x", "base": "b"})"));
    EXPECT_EQ(seen.keys, std::vector<std::string>{"url"});
    EXPECT_EQ(store.get("base"), Variant("b"));

    // JSON scalars map to tags by kind: booleans to Bool, non-negative integers to UInt, negative
    // ones to Int, and fractions to Double. A null still creates the key.
    store.updateFromJson(json::parse(R"({"log": {"payload": false}, "n": 20, "m": -1, "d": 1.5, "z": null})"));
    EXPECT_EQ(store.get("log/payload"), Variant("false", Variant::Bool));
    EXPECT_EQ(store.get("n"), Variant("20", Variant::UInt));
    EXPECT_EQ(store.get("m"), Variant("-1", Variant::Int));
    EXPECT_EQ(store.get("d"), Variant("1.5", Variant::Double));
    EXPECT_TRUE(store.exists("z"));

    // parse places a document below a given prefix, and array elements become index keys, so the
    // first element of k lands at sub/k/0.
    store.parse("sub", json::parse(R"({"k": [1]})"));
    EXPECT_EQ(store.get("sub/k/0"), Variant(1u));

    // fromJson builds a new store from a document, flattening nested objects into slash-joined
    // keys.
    SettingStore fresh = SettingStore::fromJson(json::parse(R"({"a": {"b": 1}})"));
    EXPECT_EQ(fresh.keys(), std::vector<std::string>{"a/b"});
}

TEST(SettingStore, ToJsonComposesArraysByIndex)
{
    SettingStore store;
    // An empty store composes to JSON null, not to an empty object.
    EXPECT_TRUE(store.toJson().is_null());

    json list = json::array();
    // Twelve entries check numeric index order: as text, list/10 sorts before list/2, yet the
    // array still comes out in index order.
    for (unsigned i = 0; i < 12; ++i) {
        store.set("list/" + std::to_string(i), Variant(i));
        list.push_back(i);
    }
    // Keys below an index compose into an object inside the array.
    store.set("a/0/x", Variant(1u));
    store.set("a/0/y", Variant(2u));
    EXPECT_EQ(store.toJson(), (json{{"list", list}, {"a", json::parse(R"([{"x": 1, "y": 2}])")}}));

    // Composed the same way every time, so callers may compare documents.
    EXPECT_EQ(store.toJson().dump(), SettingStore(store).toJson().dump());
}

TEST(SettingStore, ToJsonRefusesImpossibleStructures)
{
    SettingStore conflict;
    // Here a holds a scalar and is also the parent of a/b, which JSON cannot represent, so
    // composing throws nlohmann's type_error.
    conflict.set("a", Variant(1));
    conflict.set("a/b", Variant(2));
    EXPECT_THROW(conflict.toJson(), json::type_error);

    SettingStore farIndex;
    // A lone index of one million would need that many array slots, and composing throws
    // out_of_range instead.
    farIndex.set("x/1000000", Variant(1));
    EXPECT_THROW(farIndex.toJson(), std::out_of_range);
}

TEST(SettingStore, SlotExceptionLeavesEarlierValuesStored)
{
    SettingStore store;
    store.changed.connect([](std::string key) {
        if (key == "b")
            throw std::runtime_error("refused");
    });
    // Settings are stored and announced one at a time in document order. a is stored and
    // announced, b is stored before its slot throws, and the exception leaves updateFromJson
    // before c is reached.
    EXPECT_THROW(store.updateFromJson(json::parse(R"({"a": 1, "b": 2, "c": 3})")), std::runtime_error);
    EXPECT_TRUE(store.exists("a"));
    EXPECT_TRUE(store.exists("b"));
    EXPECT_FALSE(store.exists("c"));
}

TEST(SettingStore, SlotsComeAndGoWhileAnotherThreadStores)
{
    SettingStore store;
    std::atomic<int> steady{0};
    store.changed.connect([&steady](std::string) { ++steady; });

    // Every value of i differs from the last, so each of the 2000 sets announces. The steady slot
    // must count all of them while this thread adds and removes temporary slots.
    std::thread storing([&store] {
        for (int i = 0; i < 2000; ++i)
            store.set("k", Variant(i));
    });
    for (int i = 0; i < 200; ++i) {
        const int id = store.changed.connect([](std::string key) { EXPECT_EQ(key, "k"); });
        store.changed.disconnect(id);
    }
    storing.join();
    EXPECT_EQ(steady.load(), 2000);
    EXPECT_EQ(store.changed.slotCount(), 1u);
}

TEST(SettingStore, CopiesShareSettingsNotSlots)
{
    SettingStore original;
    Announcements seen(original);
    original.set("k", Variant(1));

    // A copy takes the settings but starts with no slots.
    SettingStore copy(original);
    EXPECT_EQ(copy.changed.slotCount(), 0u);
    EXPECT_EQ(copy.get("k"), Variant(1));

    SettingStore other;
    other.set("other", Variant(2));
    // Assignment replaces the settings but keeps the target's own slots, so seen goes on recording
    // from original.
    original = other;
    EXPECT_EQ(original.keys(), std::vector<std::string>{"other"});
    EXPECT_EQ(original.changed.slotCount(), 1u);
    original.set("after", Variant(3));
    // k was announced before the copy and after was announced by the assigned store. Nothing set
    // on other reached seen.
    EXPECT_EQ(seen.keys, (std::vector<std::string>{"k", "after"}));
}

TEST(SettingStore, SilentOperations)
{
    SettingStore store;
    Announcements seen(store);
    VariantMap map;
    map.set("a", Variant(1));
    map.set("b/c", Variant(2));
    // updateFromMap, operator[], erase and load all change settings without announcing anything.
    store.updateFromMap(map);
    store["d"] = Variant(4);
    store.erase("b");
    // load replaces the whole content, which is why only x is left.
    store.load(std::map<std::string, Variant>{{"x", Variant(9)}});
    EXPECT_TRUE(seen.keys.empty());
    EXPECT_EQ(store.keys(), std::vector<std::string>{"x"});

    // merge announces each key it takes from the map.
    store.merge(map);
    EXPECT_EQ(seen.keys, (std::vector<std::string>{"a", "b/c"}));
    // x plus the two merged keys gives three.
    EXPECT_EQ(store.toMap().size(), 3u);
    EXPECT_EQ(SettingStore::fromMap(map).keys(), (std::vector<std::string>{"a", "b/c"}));
}

TEST(SettingStore, PrintMasksPasswordsAndKeepsValuesAsText)
{
    Log::open("SettingStore_test", true, false);
    SettingStore store;
    // The secret contains printf conversions, so print must write it neither as text nor as a
    // format string.
    store.set("mqtt/password", Variant("a-very-long-secret-value-%s%n"));
    store.set("password", Variant("x"));
    store.set("note", Variant("100%d"));

    testing::internal::CaptureStderr();
    store.print();
    const std::string out = testing::internal::GetCapturedStderr();

    EXPECT_EQ(out.find("secret"), std::string::npos);
    // Password keys, whether at the top level or below a prefix, show a fixed mask of eight stars.
    // The setting column grows to fit mqtt/password, which is thirteen characters.
    EXPECT_NE(out.find("| mqtt/password : ******** "), std::string::npos);
    EXPECT_NE(out.find("| password      : ******** "), std::string::npos);
    // The text 100%d comes out literally, so values are never used as a format.
    EXPECT_NE(out.find("| note          : 100%d      |"), std::string::npos);
    // The value column is as wide as its minimum, not as the secret.
    EXPECT_NE(out.find("[Settings] +---------------+------------+"), std::string::npos);
    EXPECT_NE(out.find("[Settings] | SETTING       | VALUE      |"), std::string::npos);
}

TEST(SettingStore, PrintOfEmptyStore)
{
    Log::open("SettingStore_test", true, false);
    testing::internal::CaptureStderr();
    SettingStore().print();
    const std::string out = testing::internal::GetCapturedStderr();
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line.substr(line.find("[Settings] ")));
    // With no rows, both columns keep their ten-character minimum plus one space of padding on
    // each side. The table is then the header between rules plus a closing rule.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[Settings] +------------+------------+",
                         "[Settings] | SETTING    | VALUE      |",
                         "[Settings] +------------+------------+",
                         "[Settings] +------------+------------+",
                     }));
}

TEST_F(SettingStoreFiles, JsonRoundTripKeepsPasswordAndTypes)
{
    SettingStore store = sample();
    // saveJSON writes the password in clear text; masking applies only to print.
    ASSERT_TRUE(store.saveJSON(path("conf.json")));

    const json written = json::parse(readFile(path("conf.json")));
    EXPECT_EQ(written["mqtt"]["password"], "{abc");
    EXPECT_EQ(written["list"], json::parse(R"(["a", "b"])"));
    // The file holds exactly toJson indented by four spaces, with no trailing newline.
    EXPECT_EQ(readFile(path("conf.json")), store.toJson().dump(4));

    SettingStore loaded;
    Announcements seen(loaded);
    ASSERT_TRUE(loaded.loadJSON(path("conf.json")));
    // Loading announces every key it stores, in the same order as keys().
    EXPECT_EQ(seen.keys, loaded.keys());
    EXPECT_EQ(loaded.get("mqtt/password"), Variant("{abc"));
    // JSON keeps numbers, not their C types: 20u and -3 come back tagged
    // by sign.
    EXPECT_EQ(loaded.get("device/offset"), Variant(-3));
    EXPECT_EQ(loaded.get("mqtt/keepAliveSec"), Variant(20u));
    EXPECT_EQ(loaded.toJson(), store.toJson());
}

TEST_F(SettingStoreFiles, JsonFileIsReplacedWholeAndOwnerOnlyWithPassword)
{
    const std::string file = path("conf.json");
    // An existing longer file checks that a save truncates rather than overwriting only the start.
    writeFile(file, std::string(5000, 'x'));

    SettingStore plain;
    plain.set("a", Variant(1));
    ASSERT_TRUE(plain.saveJSON(file));
    EXPECT_EQ(readFile(file), "{\n    \"a\": 1\n}");
    // writeFile created the file as 0644 under the fixture's mask, and a save without a password
    // keeps that mode.
    EXPECT_EQ(permissions(file), 0644u);

    // An existing file keeps its permissions.
    ::chmod(file.c_str(), 0640);
    ASSERT_TRUE(plain.saveJSON(file));
    EXPECT_EQ(permissions(file), 0640u);

    // Settings with a password narrow an existing file to 0600, and a new file is created as 0600.
    ASSERT_TRUE(sample().saveJSON(file));
    EXPECT_EQ(permissions(file), 0600u);
    ASSERT_TRUE(sample().saveJSON(path("new.json")));
    EXPECT_EQ(permissions(path("new.json")), 0600u);

    // No sibling is left behind, also after a stale one was there.
    writeFile(file + ".temp", "stale");
    ASSERT_TRUE(plain.saveJSON(file));
    EXPECT_FALSE(::access((file + ".temp").c_str(), F_OK) == 0);

    SettingStore empty;
    ASSERT_TRUE(empty.saveJSON(file));
    // An empty store writes the text null.
    EXPECT_EQ(readFile(file), "null");
}

TEST_F(SettingStoreFiles, JsonSaveThroughLinkReplacesLinkedFile)
{
    writeFile(path("real.json"), "{}");
    // The link target is relative, so it resolves inside the test directory.
    ASSERT_EQ(::symlink("real.json", path("link.json").c_str()), 0);
    SettingStore store;
    store.set("a", Variant(1));
    // Saving through the link rewrites its target, and the link itself stays a link.
    ASSERT_TRUE(store.saveJSON(path("link.json")));

    struct stat st;
    ASSERT_EQ(::lstat(path("link.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(path("real.json")), "{\n    \"a\": 1\n}");
}

TEST_F(SettingStoreFiles, FailedJsonSaveLeavesOldFile)
{
    const std::string file = path("conf.json");
    writeFile(file, "{\"old\": 1}");

    SettingStore conflict;
    conflict.set("a", Variant(1));
    conflict.set("a/b", Variant(2));
    // Composing fails before the file is touched, so the exception escapes and the old content
    // survives.
    EXPECT_THROW(conflict.saveJSON(file), json::type_error);
    EXPECT_EQ(readFile(file), "{\"old\": 1}");

    testing::internal::CaptureStderr();
    // A missing parent directory makes saveJSON log the failure and return false instead of
    // throwing.
    EXPECT_FALSE(sample().saveJSON(path("missing/conf.json")));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[Settings] saveJSON(): could not open file"), std::string::npos);
}

TEST_F(SettingStoreFiles, JsonSaveRefusesNamesThatCannotBeFiles)
{
    ASSERT_EQ(::mkdir(path("sub").c_str(), 0755), 0);
    // These files sit where a save to sub/ or to sub would place a .temp sibling, and the refused
    // saves must leave them untouched.
    writeFile(path("sub/.temp"), "someone's file");
    writeFile(path("sub.temp"), "someone else's file");
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0644), 0);
    // An empty name, a trailing slash, a directory and a FIFO all fail with the same log line
    // quoting the name.
    for (const std::string& name : {std::string(), path("sub/"), path("sub"), path("pipe")}) {
        testing::internal::CaptureStderr();
        EXPECT_FALSE(sample().saveJSON(name)) << name;
        const std::string out = testing::internal::GetCapturedStderr();
        EXPECT_NE(out.find("[Settings] saveJSON(): could not open file '" + name + "'"), std::string::npos) << out;
    }
    EXPECT_EQ(readFile(path("sub/.temp")), "someone's file");
    EXPECT_EQ(readFile(path("sub.temp")), "someone else's file");
    struct stat st;
    ASSERT_EQ(::stat(path("pipe").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(SettingStoreFiles, LoadJsonReplacesSettings)
{
    SettingStore store;
    store.set("old", Variant(1));
    Announcements seen(store);

    writeFile(path("empty.json"), "{}");
    ASSERT_TRUE(store.loadJSON(path("empty.json")));
    // Loading {} removes old without announcing the removal.
    EXPECT_TRUE(store.keys().empty());
    EXPECT_TRUE(seen.keys.empty());

    store.set("old", Variant(1));
    // Text after the first JSON value is not read, so this load succeeds.
    writeFile(path("a.json"), "{\"a\": 1} trailing text is not read");
    ASSERT_TRUE(store.load(path("a.json"), SettingStore::Auto));
    EXPECT_EQ(store.keys(), std::vector<std::string>{"a"});
    // The entry old comes from the set above; its removal by the load is not announced, only the
    // new key a.
    EXPECT_EQ(seen.keys, (std::vector<std::string>{"old", "a"}));

    writeFile(path("bad.json"), "{\"b\": ");
    // Malformed JSON, and JSON preceded by a comment, throw parse_error instead of returning
    // false.
    EXPECT_THROW(store.loadJSON(path("bad.json")), json::parse_error);
    writeFile(path("comment.json"), "// note\n{}");
    EXPECT_THROW(store.loadJSON(path("comment.json")), json::parse_error);

    testing::internal::CaptureStderr();
    // A missing file is logged and reported as false, and the settings stay as they were.
    EXPECT_FALSE(store.loadJSON(path("absent.json")));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[Settings] loadJSON(): could not open file '" + path("absent.json") + "'."),
              std::string::npos);
    EXPECT_EQ(store.keys(), std::vector<std::string>{"a"});
}

TEST_F(SettingStoreFiles, SqliteRoundTripKeepsKeysTextsAndTags)
{
    SettingStore store = sample();
    // Keys and values containing quotes and SQL text must come back unchanged.
    store.set("odd/key'); DROP TABLE settings; --", Variant("value'); DELETE FROM settings; --"));
    // A tag outside the named ones, and text with an embedded NUL byte, must also survive the
    // round trip.
    store["weird"] = Variant("t", static_cast<Variant::Type>(42));
    store["embedded"] = Variant(std::string("a\0b", 3));
    ASSERT_TRUE(store.saveSQLite(path("settings.db")));
    // The password key in sample makes the database owner-only.
    EXPECT_EQ(permissions(path("settings.db")), 0600u);

    SettingStore loaded;
    Announcements seen(loaded);
    ASSERT_TRUE(loaded.loadSQLite(path("settings.db")));
    // Unlike loadJSON, loading from SQLite announces nothing.
    EXPECT_TRUE(seen.keys.empty());
    expectSameSettings(store, loaded);

    // A second save replaces the table rather than adding to it.
    SettingStore smaller;
    smaller.set("only", Variant(1));
    // Auto picks SQLite for the .db extension, and this save replaces the rows written before.
    ASSERT_TRUE(smaller.save(path("settings.db"), SettingStore::Auto));
    SettingStore reloaded;
    reloaded.set("kept", Variant(true));
    // loadSQLite adds to the existing settings, so kept remains alongside only.
    ASSERT_TRUE(reloaded.load(path("settings.db"), SettingStore::SQLite));
    EXPECT_EQ(reloaded.keys(), (std::vector<std::string>{"kept", "only"}));
}

TEST_F(SettingStoreFiles, SqliteWithPasswordIsOwnerOnlyAlsoWhenItExisted)
{
    SettingStore plain;
    plain.set("a", Variant(1));
    ASSERT_TRUE(plain.saveSQLite(path("settings.db")));
    EXPECT_EQ(permissions(path("settings.db")), 0644u);

    ASSERT_TRUE(sample().saveSQLite(path("settings.db")));
    // Saving a password into the existing 0644 database narrows it to 0600.
    EXPECT_EQ(permissions(path("settings.db")), 0600u);
    SettingStore loaded;
    ASSERT_TRUE(loaded.loadSQLite(path("settings.db")));
    EXPECT_EQ(loaded.get("mqtt/password"), Variant("{abc"));

    ASSERT_EQ(::mkfifo(path("pipe.db").c_str(), 0644), 0);
    testing::internal::CaptureStderr();
    // A FIFO cannot serve as a database file, so saveSQLite logs the failure and returns false.
    EXPECT_FALSE(sample().saveSQLite(path("pipe.db")));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("[Settings] saveSQLite(): "), std::string::npos);
}

TEST_F(SettingStoreFiles, SqliteNullColumnsReadAsEmpty)
{
    {
        SQLite::Database db(path("s.sqlite3"), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
        // The table is built by hand so that both value and type can be NULL; such a row reads
        // back as a null Variant.
        db.exec("CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT, type INTEGER)");
        db.exec("INSERT INTO settings VALUES ('k', NULL, NULL)");
    }
    SettingStore store;
    // Auto picks SQLite for the .sqlite3 extension as well.
    ASSERT_TRUE(store.load(path("s.sqlite3"), SettingStore::Auto));
    EXPECT_EQ(store["k"], Variant());
}

TEST_F(SettingStoreFiles, SqliteFailuresAreLoggedAndReported)
{
    testing::internal::CaptureStderr();
    SettingStore store;
    EXPECT_FALSE(store.loadSQLite(path("absent.db")));
    EXPECT_FALSE(sample().saveSQLite(path("missing/dir.db")));
    // Plain text is not a database, so loadSQLite rejects it.
    writeFile(path("notes.db"), "this is not a database, just some text that is long enough");
    EXPECT_FALSE(store.loadSQLite(path("notes.db")));
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("[Settings] loadSQLite(): "), std::string::npos);
    EXPECT_NE(out.find("[Settings] saveSQLite(): "), std::string::npos);
    // Failed loads leave the store empty.
    EXPECT_TRUE(store.keys().empty());
}

TEST_F(SettingStoreFiles, FileFormFollowsExtension)
{
    SettingStore store;
    store.set("a", Variant(1));
    ASSERT_TRUE(store.save(path("settings.db"), SettingStore::Auto));
    ASSERT_TRUE(store.save(path("settings.sqlite3"), SettingStore::Auto));
    ASSERT_TRUE(store.save(path("settings.json"), SettingStore::Auto));
    // Each SQLite database file begins with this format header text.
    EXPECT_EQ(readFile(path("settings.db")).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(readFile(path("settings.sqlite3")).substr(0, 15), "SQLite format 3");
    EXPECT_EQ(readFile(path("settings.json")), "{\n    \"a\": 1\n}");

    testing::internal::CaptureStderr();
    // An unknown extension or an out-of-range FileType fails without logging anything and without
    // creating a file.
    EXPECT_FALSE(store.save(path("settings.txt"), SettingStore::Auto));
    EXPECT_FALSE(store.load(path("settings.txt"), SettingStore::Auto));
    EXPECT_FALSE(store.save(path("x.json"), static_cast<SettingStore::FileType>(7)));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_NE(::access(path("settings.txt").c_str(), F_OK), 0);
    EXPECT_NE(::access(path("x.json").c_str(), F_OK), 0);
}

} // namespace
