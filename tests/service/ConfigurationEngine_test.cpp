/*
 * Tests the configuration engine against a temporary JSON file and two fake section owners, device
 * and mqtt, which SetUp registers. Each test drives update() or set(), then checks what the owners
 * applied, what the file holds and what the log tap captured. The fake owner refuses a section
 * holding "refuse" in the check phase and fails on "failOnSet" in the apply phase, so one owner
 * can fail while the other would accept. TempFileWriter's step hook makes one write step fail and
 * is cleared after each case, so later writes go through normally.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "TempFileWriter.h"
#include "service/ConfigurationEngine.h"
#include "support/LogTap.h"

using Configuration::Engine;
using nlohmann::json;

namespace {

// A section owner holding one JSON object under its name; it refuses any
// section holding "refuse", and can report a section of a foreign name.
class FakeOwner : public Configuration::Configurable
{
public:
    FakeOwner(std::string section, json value)
        : section(std::move(section))
        , value(std::move(value))
    {
    }

    // Refuses only when the document is an object, holds this owner's section, and that section
    // has a "refuse" member; a document without the section passes.
    Common::ErrorCode configCheck(const json& document) override
    {
        if (document.is_object() && document.contains(section) && document.at(section).contains("refuse")) {
            return Common::InvalidArgument;
        }
        return Common::Success;
    }

    // Fails with TransactionInProgress before changing anything when its section holds
    // "failOnSet". Otherwise it stores the section and counts it in applied, and a document
    // without the section leaves both as they were.
    Common::ErrorCode configSet(const json& document) override
    {
        if (document.is_object() && document.contains(section) && document.at(section).contains("failOnSet")) {
            return Common::TransactionInProgress;
        }
        if (document.is_object() && document.contains(section)) {
            value = document.at(section);
            ++applied;
        }
        return Common::Success;
    }

    // Reports the section as it would stand after the document: the document's section when
    // present, else the value in force.
    json configAfter(const json& document) override
    {
        return json {{section, document.is_object() && document.contains(section) ? document.at(section) : value}};
    }

    json configGet() override { return json {{section, value}}; }

    std::string section;
    json value;
    // Counts only the successful configSet calls that carried the section; the tests check it
    // stays 0 whenever nothing may apply.
    int applied = 0;
};

class ConfigurationEngineTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // mkdtemp rewrites the XXXXXX in this writable array in place, so each run gets its own
        // directory.
        char pattern[] = "/tmp/coffrex-config-XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/coffrex.json";
        Log::open("test", true, false);
        Log::setLevel(Log::Debug);
        store = std::make_shared<Engine>(path);
        device = std::make_shared<FakeOwner>("device", json {{"statusPeriod", 100}});
        mqtt = std::make_shared<FakeOwner>("mqtt", json {{"password", "secret"}, {"url", "127.0.0.1:1883"}});
        store->registerConfigurable(device);
        store->registerConfigurable(mqtt);
        // mqtt is registered a second time, yet the expected file and get() still hold a single
        // mqtt key.
        store->registerConfigurable(mqtt);
    }

    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    void writeFile(const std::string& text)
    {
        // The temporary stream is flushed and closed at the end of this statement, and the text is
        // written exactly, with no newline added.
        std::ofstream(path) << text;
    }

    std::string readFile() const
    {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    std::string dir;
    std::string path;
    LogTap logs;
    std::shared_ptr<Engine> store;
    std::shared_ptr<FakeOwner> device;
    std::shared_ptr<FakeOwner> mqtt;
};

// The exact text written from the owners' current values: four-space indent, sections in key
// order, and no trailing newline.
const char* const DefaultText = "{\n"
                                "    \"device\": {\n"
                                "        \"statusPeriod\": 100\n"
                                "    },\n"
                                "    \"mqtt\": {\n"
                                "        \"password\": \"secret\",\n"
                                "        \"url\": \"127.0.0.1:1883\"\n"
                                "    }\n"
                                "}";

TEST_F(ConfigurationEngineTest, MissingFileIsCreatedOwnerOnlyWithTheValuesInForce)
{
    // Under umask 022 a plain create would give 0644, so the 0600 checked below must come from the
    // engine itself.
    const mode_t previous = umask(022);
    store->update();
    umask(previous);

    EXPECT_TRUE(logs.waitFor("Could not apply '" + path + "' : Could not read config file"));
    EXPECT_EQ(readFile(), DefaultText);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The ".temp" sibling must be gone once the write is renamed into place.
    EXPECT_NE(access((path + ".temp").c_str(), F_OK), 0);
    // The password from the mqtt section never reaches the log.
    EXPECT_EQ(logs.count("secret"), 0u);
}

TEST_F(ConfigurationEngineTest, UnreadableOrCorruptFileIsLeftAsItIs)
{
    // Three cases: an empty file, a truncated object and text that is not JSON. Each must leave
    // the file byte for byte as written and apply no section.
    for (const std::string text : {"", "{\"device\": ", "not json"}) {
        SCOPED_TRACE(text);
        writeFile(text);
        logs.clear();
        store->update();
        EXPECT_TRUE(logs.waitFor("(Continuing with default configuration values)"));
        EXPECT_EQ(readFile(), text);
        EXPECT_EQ(device->applied, 0);
    }
}

TEST_F(ConfigurationEngineTest, FileIsAppliedAndRewrittenWithoutForeignMembersOrTrailingText)
{
    // Text after the closing brace is tolerated. The unowned "other" member is dropped when the
    // file is rewritten.
    writeFile("{\"device\": {\"statusPeriod\": 250}, \"other\": 1} trailing words");
    store->update();
    EXPECT_EQ(device->value, json({{"statusPeriod", 250}}));
    const json written = json::parse(readFile());
    EXPECT_FALSE(written.contains("other"));
    EXPECT_EQ(written["device"]["statusPeriod"], 250);
    EXPECT_EQ(written["mqtt"]["password"], "secret");
}

TEST_F(ConfigurationEngineTest, SectionThatCannotBeLoadedTakesNoOtherWithItAndLeavesTheFile)
{
    const std::string text = R"({"device": {"statusPeriod": 250}, "mqtt": {"refuse": true}})";
    writeFile(text);
    store->update();
    EXPECT_EQ(device->value, json({{"statusPeriod", 250}}));
    EXPECT_EQ(mqtt->value, json({{"password", "secret"}, {"url", "127.0.0.1:1883"}}));
    // Refusing mqtt in the check phase still applies device. It gives one section log line and no
    // whole-file failure, and the file keeps its original text.
    EXPECT_EQ(logs.count("a section could not be applied: InvalidArgument"), 1u);
    EXPECT_EQ(logs.count("Could not apply"), 0u);
    EXPECT_EQ(readFile(), text);
}

TEST_F(ConfigurationEngineTest, RefusedDocumentChangesNoSectionAndNotTheFile)
{
    store->update();
    const std::string before = readFile();
    const Common::ErrorCode ec =
        store->set(json {{"device", {{"statusPeriod", 300}}}, {"mqtt", {{"refuse", true}}}});
    // One refusing section refuses the whole document, so device, though valid, is never applied.
    EXPECT_EQ(ec, Common::InvalidArgument);
    EXPECT_EQ(device->applied, 0);
    EXPECT_EQ(readFile(), before);
}

TEST_F(ConfigurationEngineTest, OwnerRefusingWhileApplyingLeavesTheOthersAsTheyWere)
{
    store->update();
    const std::string before = readFile();
    // Either owner failing in the apply phase, whichever of the two it is, leaves both values and
    // the file as they were.
    for (const json& document : {json {{"device", {{"statusPeriod", 300}}}, {"mqtt", {{"failOnSet", true}}}},
                                 json {{"device", {{"failOnSet", true}}}, {"mqtt", {{"url", "elsewhere"}}}}}) {
        SCOPED_TRACE(document.dump());
        EXPECT_EQ(store->set(document), Common::TransactionInProgress);
        EXPECT_EQ(device->value, json({{"statusPeriod", 100}}));
        EXPECT_EQ(mqtt->value, json({{"password", "secret"}, {"url", "127.0.0.1:1883"}}));
        EXPECT_EQ(readFile(), before);
    }
}

// A write the file does not take applies nothing: the file is written
// before any owner applies, so there is nothing to put back (an owner that
// applied would have restarted or reconnected what it owns). A store closed
// for the stop writes nothing at all.
TEST_F(ConfigurationEngineTest, WriteTheFileDoesNotTakeAppliesNothing)
{
    store->update();
    const std::string before = readFile();
    struct Case
    {
        const char* name;
        TempFileWriter::Step failing;
        bool closed;
        Common::ErrorCode expected;
    };
    const Case cases[] = {
        {"the sibling's write", TempFileWriter::Step::Write, false, Common::FileErrorGeneral},
        {"the sibling's flush", TempFileWriter::Step::Sync, false, Common::FileErrorGeneral},
        {"the rename", TempFileWriter::Step::Rename, false, Common::FileErrorGeneral},
        // Last: a store is not opened again.
        {"the store closed", TempFileWriter::Step::Open, true, Common::General},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.closed) {
            store->close();
        } else {
            const TempFileWriter::Step failing = c.failing;
            // The hook lets every step but the chosen one proceed, so only that one step of the
            // file write fails.
            TempFileWriter::setStepHook(
                [failing](TempFileWriter::Step step, const std::string&) { return step != failing; });
        }
        EXPECT_EQ(store->set(json {{"device", {{"statusPeriod", 300}}}, {"mqtt", {{"url", "elsewhere"}}}}),
                  c.expected);
        // Cleared before the checks so that a failed assertion cannot leave the hook in force for
        // later tests.
        TempFileWriter::setStepHook({});
        EXPECT_EQ(device->applied, 0);
        EXPECT_EQ(mqtt->applied, 0);
        EXPECT_EQ(readFile(), before);
        EXPECT_NE(access((path + ".temp").c_str(), F_OK), 0);
    }
    // The closed-store case logs its stop line exactly once.
    EXPECT_EQ(logs.count("Configuration refused: the service stops"), 1u);
}

TEST_F(ConfigurationEngineTest, FirstOwnerReportingASectionWinsAndLogsAreMasked)
{
    auto twin = std::make_shared<FakeOwner>("device", json {{"statusPeriod", 1}});
    store->registerConfigurable(twin);
    const json merged = store->get();
    // Owners are kept in address order: the lower address reports first.
    const json expected = device.get() < twin.get() ? device->value : twin->value;
    EXPECT_EQ(merged["device"], expected);

    // masked replaces a non-empty password with eight asterisks; the next line shows that an empty
    // one stays empty.
    EXPECT_EQ(Engine::masked(merged)["mqtt"]["password"], "********");
    EXPECT_EQ(Engine::masked(json {{"mqtt", {{"password", ""}}}})["mqtt"]["password"], "");
    store->set(json {{"mqtt", {{"password", "other"}, {"url", "x"}}}});
    // The new password given to set is masked in whatever set logs.
    EXPECT_EQ(logs.count("other"), 0u);
}

} // namespace
