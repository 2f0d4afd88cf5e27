#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/ServiceProcess.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

const std::string R = Root;
const std::string User = "coffrex";
const std::string Password = "s3cr3t-pw";

json parse(const std::string& text)
{
    return json::parse(text, nullptr, false);
}

// Without a usable configuration the service would look for the default
// broker: these runs end at the device that is not there, after the
// configuration was applied and written, before the MQTT client starts.
std::unique_ptr<ServiceProcess> launchWithoutBroker(ServiceFixture& fixture)
{
    return fixture.launch({"-e", "-d", fixture.path("no-device")}, false);
}

TEST(ConfigTest, FirstStartWritesTheDefaultDocumentOwnerOnly)
{
    ServiceFixture fixture;
    auto process = launchWithoutBroker(fixture);
    EXPECT_EQ(process->wait(), 1);
    EXPECT_NE(process->output().find("Could not apply './coffrex.json' : Could not read config file"),
              std::string::npos);

    const std::string expected = "{\n"
                                 "    \"device\": {\n"
                                 "        \"driver\": {\n"
                                 "            \"baudRate\": 115200,\n"
                                 "            \"maxTimeoutExtensionMs\": 30,\n"
                                 "            \"serialTimeout\": 200,\n"
                                 "            \"timeoutExtensionMs\": 5\n"
                                 "        },\n"
                                 "        \"emptyStep\": 2,\n"
                                 "        \"hopperReinstallSeconds\": 30,\n"
                                 "        \"statusPeriod\": 100\n"
                                 "    },\n"
                                 "    \"mqtt\": {\n"
                                 "        \"base\": \"vesk/qrx/coffrex\",\n"
                                 "        \"clientId\": \"\",\n"
                                 "        \"keepAliveSec\": 20,\n"
                                 "        \"log\": {\n"
                                 "            \"logfmt\": false,\n"
                                 "            \"payload\": false,\n"
                                 "            \"published\": false,\n"
                                 "            \"received\": false,\n"
                                 "            \"subscriptions\": false\n"
                                 "        },\n"
                                 "        \"password\": \"\",\n"
                                 "        \"url\": \"127.0.0.1:1883\",\n"
                                 "        \"username\": \"\"\n"
                                 "    }\n"
                                 "}";
    EXPECT_EQ(fixture.readFile("coffrex.json"), expected);
    struct stat info {};
    ASSERT_EQ(stat(fixture.path("coffrex.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(ConfigTest, FileIsMergedOntoTheSettingsInForce)
{
    ServiceFixture fixture;
    // Only the broker address, an unknown member and trailing text.
    fixture.writeFile("coffrex.json",
                      "{\"mqtt\": {\"url\": \"" + fixture.broker.url() + "\", \"bogus\": 1}, \"other\": {}} tail");
    auto process = fixture.launchReady({"-e"});
    ASSERT_TRUE(fixture.probe().waitFor(R + "/config", 30000));
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);

    const json written = parse(fixture.readFile("coffrex.json"));
    ASSERT_TRUE(written.is_object());
    EXPECT_EQ(written["mqtt"]["url"], fixture.broker.url());
    EXPECT_EQ(written["mqtt"]["base"], R);
    EXPECT_EQ(written["mqtt"]["keepAliveSec"], 20);
    EXPECT_FALSE(written["mqtt"].contains("bogus"));
    EXPECT_FALSE(written.contains("other"));
    EXPECT_EQ(written["device"]["statusPeriod"], 100);
}

// A user name or password longer than a CONNECT field carries made every
// CONNECT a protocol error at the broker: the member is replaced at the
// start, named in the log, and the service reaches its broker.
TEST(ConfigTest, CredentialsMqttCannotCarryAreReplacedAndTheServiceConnects)
{
    struct Case
    {
        std::string member;
        std::string username;
        std::string password;
    };
    for (const Case& c : {Case {"username", std::string(70000, 'u'), "pw"},
                          Case {"password", User, std::string(70000, 'p')}}) {
        SCOPED_TRACE(c.member);
        ServiceFixture fixture;
        const json config = {{"mqtt", {{"url", fixture.broker.url()}, {"username", c.username}, {"password", c.password}}}};
        fixture.writeFile("coffrex.json", config.dump());
        auto process = fixture.launchReady({"-e"});
        EXPECT_EQ(parse(fixture.call("status/get", "", 15000))["data"]["service"], true);
        EXPECT_NE(process->output().find("': mqtt/" + c.member + " "), std::string::npos);
        EXPECT_NE(fixture.broker.log().find("New client connected"), std::string::npos);
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        // Left for the user to mend, as written.
        EXPECT_EQ(fixture.readFile("coffrex.json"), config.dump());
        // Cut short in the log.
        EXPECT_EQ(process->output().find(std::string(1000, c.member == "username" ? 'u' : 'p')), std::string::npos);
    }
}

TEST(ConfigTest, CorruptFileIsLeftUntouched)
{
    ServiceFixture fixture;
    fixture.writeFile("coffrex.json", "{\"mqtt\": ");
    auto process = launchWithoutBroker(fixture);
    EXPECT_EQ(process->wait(), 1);
    EXPECT_NE(process->output().find("(Continuing with default configuration values)"), std::string::npos);
    EXPECT_EQ(fixture.readFile("coffrex.json"), "{\"mqtt\": ");
}

class ConfigNodeTest : public ::testing::Test
{
protected:
    ConfigNodeTest()
        : fixture(Layout, brokerOptions())
    {
    }

    static MosquittoBroker::Options brokerOptions()
    {
        MosquittoBroker::Options options;
        options.username = User;
        options.password = Password;
        return options;
    }

    void SetUp() override
    {
        fixture.writeConfig(", \"username\": \"" + User + "\", \"password\": \"" + Password + "\"");
        MosquittoBroker::Options options = brokerOptions();
        process = fixture.launch({"-e", "-vvv"});
        fixture.startBoard();
        probe = std::make_unique<ProbeClient>(fixture.broker.url(), "config-probe");
        ASSERT_TRUE(probe->connect(options.username, options.password));
        probe->subscribe(R + "/#", 0);
        probe->subscribe("other/#", 0);
        ASSERT_TRUE(process->waitFor("Launched!"));
        ASSERT_TRUE(waitReady(*probe));
    }

    void TearDown() override
    {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        EXPECT_EQ(process->output().find(Password), std::string::npos) << "the password reached the log";
    }

    json call(const std::string& name, const json& payload, const std::string& root = R, int timeoutMs = 8000)
    {
        const std::string id = "c" + std::to_string(++lastId);
        probe->publish(root + "/" + name + "/request/" + id, payload.is_discarded() ? "" : payload.dump());
        auto reply = probe->waitFor(root + "/" + name + "/response/" + id, timeoutMs);
        return reply ? parse(reply->payload) : json();
    }

    // The first answer under the root within 20 s.
    json serving(const std::string& root)
    {
        json reply;
        for (int i = 0; i < 20 && reply.is_null(); ++i) {
            reply = call("info/service/type/get", nullptr, root, 1000);
        }
        return reply;
    }

    ServiceFixture fixture;
    std::unique_ptr<ServiceProcess> process;
    std::unique_ptr<ProbeClient> probe;
    int lastId = 0;
};

TEST_F(ConfigNodeTest, WritingBackWhatGetShowedKeepsTheConnection)
{
    const json got = call("config/get", nullptr);
    ASSERT_EQ(got["completed"], true) << got;
    EXPECT_EQ(got["data"]["mqtt"]["password"], "********");
    const std::size_t connections = process->count("Restarting");
    const json set = call("config/set", got["data"]);
    EXPECT_EQ(set["completed"], true) << set;
    // Still connected and still serving.
    EXPECT_EQ(call("config/get", nullptr)["completed"], true);
    EXPECT_EQ(process->count("Restarting"), connections);
    EXPECT_EQ(fixture.broker.log().find("as coffrex"), fixture.broker.log().rfind("as coffrex"));
    EXPECT_NE(fixture.readFile("coffrex.json").find("s3cr3t-pw"), std::string::npos);
}

TEST_F(ConfigNodeTest, CredentialRules)
{
    const json refused = {{"config", {{"code", 201}, {"what", "InvalidArgument"}}}};
    struct Case
    {
        json mqtt;
        bool accepted;
    };
    const std::string url = fixture.broker.url();
    const std::string before = fixture.readFile("coffrex.json");
    for (const Case& c : {Case {{{"url", "tcp://127.0.0.1:1"}}, false},
                          Case {{{"username", "other"}, {"password", "********"}}, false},
                          Case {{{"url", "tcp://127.0.0.1:1"}, {"password", "********"}}, false},
                          Case {{{"url", url}, {"password", "********"}}, true},
                          Case {{{"keepAliveSec", 20}}, true}}) {
        SCOPED_TRACE(c.mqtt.dump());
        const json reply = call("config/set", json {{"mqtt", c.mqtt}});
        if (c.accepted) {
            EXPECT_EQ(reply["completed"], true) << reply;
        } else {
            EXPECT_EQ(reply["completed"], false) << reply;
            EXPECT_EQ(reply["error"], refused) << reply;
            EXPECT_EQ(fixture.readFile("coffrex.json"), before);
        }
    }
    EXPECT_TRUE(process->waitFor("Configuration refused: a new broker address or user name needs its password"));
}

// Settings that would take the service off its broker, until someone mends
// the file on site: refused whole, as a document, a section or a leaf.
TEST_F(ConfigNodeTest, SettingsThatWouldCostTheBrokerAreRefused)
{
    const json refused = {{"config", {{"code", 201}, {"what", "InvalidArgument"}}}};
    const std::string before = fixture.readFile("coffrex.json");
    const std::size_t disconnections = process->count("Disconnected from broker");
    const json whole = call("config/get", nullptr)["data"];
    struct Case
    {
        std::string key;
        json value;
    };
    const Case cases[] = {
        {"base", ""},
        {"base", "vesk/+/coffrex"},
        {"base", "vesk/qrx/#"},
        {"base", std::string("vesk\0qrx", 8)},
        {"base", "vesk\x01qrx"},
        {"base", "$SYS/coffrex"},
        {"base", "vesk//coffrex"},
        {"base", "/vesk"},
        {"base", "vesk/"},
        {"base", 5},
        {"clientId", "coffrex\x01"},
        {"clientId", "coffrex\xef\xbf\xbe"},
        {"clientId", 5},
        {"clientId", nullptr},
        {"clientId", json::array({"a"})},
        {"username", true},
        {"username", json::object()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key + " = " + c.value.dump());
        json document = whole;
        document["mqtt"][c.key] = c.value;
        for (const auto& request : {std::make_pair(std::string("config/set"), document),
                                    std::make_pair(std::string("config/mqtt/set"), document["mqtt"]),
                                    std::make_pair("config/mqtt/" + c.key + "/set", c.value)}) {
            SCOPED_TRACE(request.first);
            const json reply = call(request.first, request.second);
            EXPECT_EQ(reply["completed"], false) << reply;
            EXPECT_EQ(reply["error"], refused) << reply;
        }
        EXPECT_EQ(fixture.readFile("coffrex.json"), before);
    }
    // Still on the broker, under the same root, on the same connection.
    EXPECT_EQ(call("status/get", nullptr)["completed"], true);
    EXPECT_EQ(process->count("Disconnected from broker"), disconnections);
    EXPECT_EQ(call("config/get", nullptr)["data"], whole);
}

// A write the file cannot take is no accepted write: refused with 228, the
// settings in force and whatever stands at the name unchanged, no sibling
// left; once the name is free again the same write goes through.
TEST_F(ConfigNodeTest, AWriteTheFileCannotTakeIsRefused)
{
    const std::string config = fixture.path("coffrex.json");
    const std::string sibling = config + ".temp";
    const json change = {{"mqtt", {{"keepAliveSec", 21}}}};
    ASSERT_EQ(::unlink(config.c_str()), 0);
    ASSERT_EQ(::mkdir(config.c_str(), 0700), 0);
    const json reply = call("config/set", change);
    EXPECT_EQ(reply["completed"], false) << reply;
    EXPECT_EQ(reply["error"], (json {{"config", {{"code", 228}, {"what", "FileErrorGeneral"}}}})) << reply;
    EXPECT_EQ(call("config/get", nullptr)["data"]["mqtt"]["keepAliveSec"], 20);
    struct stat info {};
    ASSERT_EQ(::lstat(config.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_NE(::lstat(sibling.c_str(), &info), 0);

    ASSERT_EQ(::rmdir(config.c_str()), 0);
    EXPECT_EQ(call("config/set", change)["completed"], true);
    EXPECT_EQ(parse(fixture.readFile("coffrex.json"))["mqtt"]["keepAliveSec"], 21);
    EXPECT_NE(::lstat(sibling.c_str(), &info), 0);
}

TEST_F(ConfigNodeTest, DeviceSectionUnchangedRestartsNothingChangedRestartsAfterTheAnswer)
{
    const json got = call("config/get", nullptr);
    json document = {{"device", got["data"]["device"]}};
    EXPECT_EQ(call("config/set", document)["completed"], true);
    EXPECT_EQ(process->count("Restarting..."), 0u);

    document["device"]["statusPeriod"] = 150;
    const json reply = call("config/set", document);
    EXPECT_EQ(reply["completed"], true) << reply;
    EXPECT_TRUE(process->waitFor("Restarted!"));
    EXPECT_EQ(parse(fixture.readFile("coffrex.json"))["device"]["statusPeriod"], 150);
    EXPECT_EQ(call("config/get", nullptr)["data"]["device"]["statusPeriod"], 150);
}

TEST_F(ConfigNodeTest, PartialSetAndBaseChange)
{
    const std::string connectedLine = "Connected to broker";
    ASSERT_TRUE(process->waitForCount(connectedLine, 1));

    // A set aimed at one member merges onto the section in force.
    json reply = call("config/mqtt/keepAliveSec/set", 25);
    EXPECT_EQ(reply["completed"], true) << reply;
    EXPECT_EQ(parse(fixture.readFile("coffrex.json"))["mqtt"]["keepAliveSec"], 25);
    EXPECT_EQ(parse(fixture.readFile("coffrex.json"))["mqtt"]["password"], "s3cr3t-pw");
    // The client reconnects with the new keep-alive.
    ASSERT_TRUE(process->waitForCount(connectedLine, 2));
    ASSERT_FALSE(serving(R).is_null());

    // Answered on the old root, then served under the new one.
    reply = call("config/set", json {{"mqtt", {{"base", "other/root"}}}});
    EXPECT_EQ(reply["completed"], true) << reply;
    ASSERT_TRUE(process->waitForCount(connectedLine, 3));
    EXPECT_EQ(serving("other/root")["data"], "coffrex");
    EXPECT_EQ(parse(fixture.readFile("coffrex.json"))["mqtt"]["base"], "other/root");
}

// Without a test's shortening, changed broker settings are on trial for
// 60 s: the trial's bound shows in the log as the change is tried.
TEST_F(ConfigNodeTest, ChangedBrokerSettingsAreTriedForSixtySeconds)
{
    const std::string trial = "unless they serve within 60000 ms";
    const std::size_t before = process->count(trial);
    EXPECT_EQ(call("config/mqtt/keepAliveSec/set", 30)["completed"], true);
    EXPECT_TRUE(process->waitForCount(trial, before + 1));
    EXPECT_EQ(serving(R)["data"], "coffrex");
}

// Changed broker settings on a short trial, as a test can wait for it.
class BrokerTrialTest : public ConfigNodeTest
{
protected:
    static constexpr int TrialMs = 3000;

    BrokerTrialTest() { fixture.environment.push_back("COFFREX_BROKER_TRIAL_MS=" + std::to_string(TrialMs)); }

    // The file's document, once it is the one given (null when it does not
    // become that within the time).
    json fileBecomes(const json& expected, int timeoutMs = 15000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        json document;
        do {
            document = parse(fixture.readFile("coffrex.json"));
            if (document == expected) {
                return document;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return document;
    }
};

// Settings that are well-formed but establish no connection (nothing listens
// at the address, a password or user name the broker refuses) are accepted
// and tried. Once the trial is over the service is back on the broker that
// worked, the file holds those settings again, and a restart of the process
// comes back on that broker.
TEST_F(BrokerTrialTest, SettingsThatDoNotConnectGiveWayToThoseThatLastDid)
{
    RefusingPort gone;
    ASSERT_NE(gone.port(), 0);
    const std::string wrongPassword = "wr0ng-pw-41";
    const json working = parse(fixture.readFile("coffrex.json"));
    ASSERT_EQ(working["mqtt"]["url"], fixture.broker.url()) << working;
    ASSERT_EQ(working["mqtt"]["password"], Password);

    struct Case
    {
        const char* what;
        json mqtt;
        std::string tried;   // the broker and user the warning names
    };
    const Case cases[] = {
        {"nothing listens", {{"url", gone.url()}, {"password", Password}}, gone.url() + "', user '" + User},
        {"wrong password", {{"password", wrongPassword}}, fixture.broker.url() + "', user '" + User},
        {"unknown user", {{"username", "intruder"}, {"password", Password}}, fixture.broker.url() + "', user 'intruder"},
    };
    const std::string back = "back to the settings that last served (broker '" + fixture.broker.url()
        + "', user '" + User + "')";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t restored = process->count("Broker settings restored");
        const json reply = call("config/set", json {{"mqtt", c.mqtt}});
        // Answered at once, on the connection in force: accepted, and tried
        // from then on.
        EXPECT_EQ(reply["completed"], true) << reply;
        EXPECT_EQ(reply.dump().find(c.mqtt.value("password", "")), std::string::npos) << reply;
        json tried = working;
        tried["mqtt"].merge_patch(c.mqtt);
        EXPECT_EQ(fileBecomes(tried), tried);

        ASSERT_TRUE(process->waitForCount("Broker settings restored", restored + 1, 30000));
        const std::string warning = "The new settings did not serve (broker '" + c.tried + "': ";
        EXPECT_NE(process->output().find(warning), std::string::npos) << warning;
        EXPECT_NE(process->output().find(back), std::string::npos);
        EXPECT_EQ(fileBecomes(working), working);
        EXPECT_EQ(serving(R)["data"], "coffrex");
        EXPECT_EQ(call("config/get", nullptr)["data"]["mqtt"]["url"], fixture.broker.url());
    }
    EXPECT_EQ(process->output().find(wrongPassword), std::string::npos) << "the password reached the log";

    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0);
    process = fixture.launch({"-e", "-vvv"});
    EXPECT_EQ(serving(R)["data"], "coffrex");
    EXPECT_EQ(parse(fixture.readFile("coffrex.json")), working);
}

} // namespace
