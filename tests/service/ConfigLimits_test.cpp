// The "mqtt" section's owner and the configuration store on their own, with
// an MQTT client that is not started: what a CONNECT cannot carry never
// becomes a setting, and a write the disk does not take is no accepted one.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "TempFileWriter.h"
#include "mqtt/Client.h"
#include "service/ConfigurationEngine.h"
#include "service/ConfigurationMqttAdapter.h"
#include "support/LogTap.h"

using nlohmann::json;

namespace {

const char* const Root = "vesk/qrx/coffrex";

class ConfigLimits : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("test", true, false);
        Log::setLevel(Log::Debug);
        char pattern[] = "/tmp/coffrex-limits-XXXXXX";
        dir = mkdtemp(pattern);
        path = dir + "/coffrex.json";
        store = std::make_shared<Configuration::Engine>(path);
        client = std::make_shared<MQTT::Client>(Root, "MQTT");
        owner = std::make_shared<Configuration::MqttAdapter>(store, client);
        store->registerConfigurable(owner);
    }

    void TearDown() override
    {
        TempFileWriter::setStepHook({});
        owner->detach();
        std::system(("rm -rf " + dir).c_str());
    }

    void writeFile(const std::string& text) { std::ofstream(path, std::ios::trunc) << text; }

    std::string readFile() const
    {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    bool exists(const std::string& name) const
    {
        struct stat info {};
        return ::lstat(name.c_str(), &info) == 0;
    }

    std::string dir;
    std::string path;
    LogTap logs;
    std::shared_ptr<Configuration::Engine> store;
    std::shared_ptr<MQTT::Client> client;
    std::shared_ptr<Configuration::MqttAdapter> owner;
};

struct FieldCase
{
    const char* name;
    const char* key;
    std::string value;
    bool usable;
};

// MQTT carries each CONNECT field's length in 16 bits: a longer user name or
// password makes every CONNECT a protocol error at the broker. At start the
// member is replaced and named (the file stays as written); config/set
// refuses it, nothing applied and nothing written.
TEST_F(ConfigLimits, ConnectFieldsBeyondWhatMqttCarries)
{
    const std::string longest(65535, 'u');
    const FieldCase cases[] = {
        {"longest user name", "username", longest, true},
        {"user name one byte over", "username", longest + "u", false},
        {"user name of 70000 bytes", "username", std::string(70000, 'u'), false},
        {"user name with a control character", "username", "ab\x01", false},
        {"longest password", "password", std::string(65535, 'p'), true},
        {"password one byte over", "password", std::string(65536, 'p'), false},
        {"password of 70000 bytes", "password", std::string(70000, 'p'), false},
        {"longest client id", "clientId", std::string(65535, 'c'), true},
        {"client id one byte over", "clientId", std::string(65536, 'c'), false},
    };
    for (const FieldCase& c : cases) {
        SCOPED_TRACE(c.name);
        json section = {{"url", "127.0.0.1:1999"}, {"username", "user"}, {"password", "pw-limit"}};
        section[c.key] = c.value;

        // At start, from the defaults.
        client->setConfig(MQTT::Config(Root, "MQTT"));
        const std::string text = json {{"mqtt", section}}.dump(4);
        writeFile(text);
        logs.clear();
        store->update();
        const json loaded = client->getConfig().toJson();
        EXPECT_EQ(loaded["url"], "127.0.0.1:1999");
        EXPECT_EQ(loaded[c.key] == c.value, c.usable);
        if (c.usable) {
            EXPECT_EQ(logs.count("is not usable"), 0u);
        } else {
            EXPECT_EQ(loaded[c.key], "");
            EXPECT_EQ(logs.count(std::string("'") + path + "': mqtt/" + c.key + " "), 1u);
            EXPECT_EQ(readFile(), text);
        }

        // config/set, on settings in force without the member.
        client->setConfig(MQTT::Config(Root, "MQTT"));
        ASSERT_EQ(store->set(json {{"mqtt", {{"url", "127.0.0.1:1998"}}}}), Common::Success);
        const std::string before = readFile();
        json given = {{"url", "127.0.0.1:1998"}, {"username", "user"}, {"password", "pw-limit"}};
        given[c.key] = c.value;
        EXPECT_EQ(store->set(json {{"mqtt", given}}), c.usable ? Common::Success : Common::InvalidArgument);
        if (!c.usable) {
            EXPECT_EQ(client->getConfig().toJson()[c.key], "");
            EXPECT_EQ(readFile(), before);
        }
    }
    // A long value is shown cut short, a password never.
    EXPECT_EQ(logs.count(std::string(70000, 'u')), 0u);
    EXPECT_EQ(logs.count("pw-limit"), 0u);
    EXPECT_EQ(logs.count(std::string(100, 'p')), 0u);
}

// A write of the configuration that the disk does not take: the settings
// in force stay as they were, the answer says so, and no sibling holding
// the password stays behind.
TEST_F(ConfigLimits, WriteThatFailsIsRefusedAndLeavesNoSibling)
{
    store->update();
    ASSERT_EQ(store->set(json {{"mqtt", {{"url", "127.0.0.1:1999"}, {"username", "u"}, {"password", "pw-1"}}}}),
              Common::Success);
    const json inForce = client->getConfig().toJson();
    const std::string fileBefore = readFile();
    const std::string sibling = TempFileWriter::tempPath(path);
    const json change = {{"mqtt", {{"url", "127.0.0.1:1999"}, {"username", "u"}, {"password", "pw-2"}}}};

    for (const TempFileWriter::Step failing :
         {TempFileWriter::Step::Write, TempFileWriter::Step::Sync, TempFileWriter::Step::Rename}) {
        SCOPED_TRACE(TempFileWriter::stepName(failing));
        TempFileWriter::setStepHook([failing](TempFileWriter::Step step, const std::string&) { return step != failing; });
        EXPECT_EQ(store->set(change), Common::FileErrorGeneral);
        TempFileWriter::setStepHook({});
        EXPECT_EQ(client->getConfig().toJson(), inForce);
        EXPECT_EQ(readFile(), fileBefore);
        EXPECT_FALSE(exists(sibling));
    }

    // Something other than a file at the name: refused before anything is
    // applied, and what stands there is left as it is.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    EXPECT_EQ(store->set(change), Common::FileErrorGeneral);
    EXPECT_EQ(client->getConfig().toJson(), inForce);
    EXPECT_FALSE(exists(sibling));
    struct stat info {};
    ASSERT_EQ(::lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));

    // Once the name is free again, the same write is taken.
    ASSERT_EQ(::rmdir(path.c_str()), 0);
    EXPECT_EQ(store->set(change), Common::Success);
    EXPECT_EQ(client->getConfig().getPassword(), "pw-2");
    EXPECT_EQ(json::parse(readFile())["mqtt"]["password"], "pw-2");
    EXPECT_FALSE(exists(sibling));
}

// A name that names no file is refused at the start, before anything is
// read or written: an empty one would write "./.temp" and never read it.
// checkName tells it before anything else is made; update still refuses it.
TEST_F(ConfigLimits, NameThatNamesNoFileIsRefused)
{
    char* previous = getcwd(nullptr, 0);
    ASSERT_EQ(chdir(dir.c_str()), 0);
    writeFile("{}");
    for (const char* name : {"", "./", ".", "..", "sub/..", "coffrex.json/inside"}) {
        SCOPED_TRACE(std::string("'") + name + "'");
        Configuration::Engine named(name);
        named.registerConfigurable(owner);
        EXPECT_THROW(named.checkName(), Configuration::Engine::Refused);
        EXPECT_THROW(named.update(), Configuration::Engine::Refused);
        EXPECT_EQ(logs.count(std::string("Refused: Config file name '") + name + "' names no file"), 2u);
        EXPECT_FALSE(exists(dir + "/.temp"));
        EXPECT_FALSE(exists(dir + "/coffrex.json.temp"));
    }
    // A file, or none yet in a folder that is there, may be one.
    for (const char* name : {"coffrex.json", "other.json"}) {
        SCOPED_TRACE(name);
        EXPECT_NO_THROW(Configuration::Engine(name).checkName());
    }
    EXPECT_EQ(readFile(), "{}");
    EXPECT_FALSE(exists(dir + "/other.json"));
    EXPECT_EQ(chdir(previous), 0);
    free(previous);
}

} // namespace
