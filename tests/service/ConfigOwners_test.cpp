// The two section owners on the configuration store, in-process: the real
// engine (not started) on a real file register, the real MQTT client (not
// started). What a black-box run cannot reach directly: a register whose
// transaction is open, and a section whose members come and go.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <stdlib.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "coinboard/HardwareConfiguration.h"
#include "engine/Engine.h"
#include "mqtt/Client.h"
#include "register/InFile.h"
#include "service/ConfigAdapter.h"
#include "service/ConfigurationEngine.h"
#include "service/ConfigurationMqttAdapter.h"
#include "support/InProcess.h"
#include "support/LogTap.h"
#include "support/MosquittoBroker.h"
#include "support/ProbeClient.h"
#include "support/ServiceProcess.h"

using nlohmann::json;

namespace {

// Fixture that registers the MQTT section owner and the device section owner on one store over the
// in-process service's "coffrex.json", so every test starts from that file as loaded and can
// compare the file's bytes before and after a write.
class ConfigOwnersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Debug level makes replacement and refusal lines reach the log tap, which the tests
        // count.
        Log::open("test", true, false);
        Log::setLevel(Log::Debug);
        // The service's layout must have loaded before any owner is built; otherwise the test
        // stops here rather than failing later for an unrelated reason.
        ASSERT_EQ(service.layout->getErrorCode(), Common::Success);
        store = std::make_shared<Configuration::Engine>(service.path("coffrex.json"));
        mqttOwner = std::make_shared<Configuration::MqttAdapter>(store, client);
        deviceOwner = std::make_shared<ConfigAdapter>(store, engine);
        // Both owners are registered before the single update below, so that first load reaches
        // the "mqtt" and "device" sections alike.
        store->registerConfigurable(mqttOwner);
        store->registerConfigurable(deviceOwner);
        store->update();
    }

    void TearDown() override
    {
        // The device owner is shut down while the store and engine still exist; the store is then
        // released before both owners.
        deviceOwner->shutdown();
        store.reset();
        mqttOwner.reset();
        deviceOwner.reset();
    }

    // Returns the whole file as text; a file that cannot be opened gives an empty string, since
    // nothing is copied into the stream.
    std::string readFile() const
    {
        std::ifstream file(service.path("coffrex.json"));
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }

    ServiceTest::InProcess service;
    // Raw pointer into the register the service owns; it is valid only while service lives, and
    // service, declared above, is built before this initializer runs.
    Register::InFile* coinRegister = service.coinRegister.get();
    // Shared copies of the service's engine and client; like coinRegister, they rely on service
    // being declared first.
    std::shared_ptr<Engine> engine = service.engine;
    std::shared_ptr<MQTT::Client> client = service.client;
    // Collects log lines so tests can count them; the counts include every line since it was made
    // or last cleared.
    LogTap logs;
    std::shared_ptr<Configuration::Engine> store;
    std::shared_ptr<Configuration::MqttAdapter> mqttOwner;
    std::shared_ptr<ConfigAdapter> deviceOwner;
};

// A device section write is checked against the register's transaction: with one open, only a
// section equal to what is in force goes through, any change refuses with TransactionInProgress,
// and a malformed member refuses with InvalidArgument whatever the transaction. A refusal leaves
// engine and file byte for byte as before.
TEST_F(ConfigOwnersTest, DeviceSection)
{
    // Snapshot after SetUp's update; changed differs at the top level, changedDriver only inside
    // "driver", so both levels are checked under an open transaction.
    const json device = engine->getConfig();
    json changed = device;
    changed["statusPeriod"] = 150;
    json changedDriver = device;
    changedDriver["driver"]["serialTimeout"] = 300;

    struct Case
    {
        const char* name;
        json section;
        bool transactionOpen;
        Common::ErrorCode expected;
    };
    // Order matters: only the first two and the last case succeed, and the last one applies
    // statusPeriod 150, which the check after the loop reads. The refusing rows carry a single
    // member each, so each row tests exactly one bound or type.
    const Case cases[] = {
        {"unchanged", device, false, Common::Success},
        {"unchanged, transaction open", device, true, Common::Success},
        {"changed, transaction open", changed, true, Common::TransactionInProgress},
        {"driver changed, transaction open", changedDriver, true, Common::TransactionInProgress},
        {"not an object", json::array({1}), false, Common::InvalidArgument},
        // Members the settings would not take as they are refuse the write.
        {"period 0", {{"statusPeriod", 0}}, false, Common::InvalidArgument},
        {"period 9", {{"statusPeriod", 9}}, false, Common::InvalidArgument},
        {"period 2^31", {{"statusPeriod", 2147483648ull}}, false, Common::InvalidArgument},
        {"period text", {{"statusPeriod", "x"}}, false, Common::InvalidArgument},
        {"period fraction", {{"statusPeriod", 150.5}}, false, Common::InvalidArgument},
        {"step negative", {{"emptyStep", -1}}, false, Common::InvalidArgument},
        {"reinstall 2^32", {{"hopperReinstallSeconds", 4294967296ll}}, false, Common::InvalidArgument},
        {"reinstall text", {{"hopperReinstallSeconds", "30"}}, false, Common::InvalidArgument},
        {"driver not an object", {{"driver", 5}}, false, Common::InvalidArgument},
        {"driver null", {{"driver", nullptr}}, false, Common::InvalidArgument},
        {"baud rate text", {{"driver", {{"baudRate", "fast"}}}}, false, Common::InvalidArgument},
        {"baud rate no port speed", {{"driver", {{"baudRate", 12345}}}}, false, Common::InvalidArgument},
        {"baud rate beyond 32 bits", {{"driver", {{"baudRate", 4294967296 + 115200ull}}}}, false,
         Common::InvalidArgument},
        {"serial time-out", {{"driver", {{"serialTimeout", 25501}}}}, false, Common::InvalidArgument},
        {"extension", {{"driver", {{"timeoutExtensionMs", 2147483648ull}}}}, false, Common::InvalidArgument},
        {"extension limit", {{"driver", {{"maxTimeoutExtensionMs", -5}}}}, false, Common::InvalidArgument},
        {"changed", changed, false, Common::Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // 4711 is just a transaction number to open one with; the other branch sets the state the
        // assertion below requires to read as no transaction.
        if (c.transactionOpen) {
            coinRegister->transactionStart(4711);
        } else {
            coinRegister->transactionStateSet(CoinBoard::Transaction::State(0x06));
        }
        // Guards the arrangement: if the register did not take the intended state, the case stops
        // instead of testing the wrong rule.
        ASSERT_EQ(coinRegister->hasActiveTransaction(), c.transactionOpen);
        const json before = engine->getConfig();
        const std::string fileBefore = readFile();
        EXPECT_EQ(store->set(json {{"device", c.section}}), c.expected);
        // Every succeeding case passes a complete section, so the engine's whole settings can be
        // compared with it.
        if (c.expected == Common::Success) {
            EXPECT_EQ(engine->getConfig(), c.section);
            // Written before it was applied: the file holds what is in force.
            EXPECT_EQ(json::parse(readFile())["device"], engine->getConfig());
        } else {
            EXPECT_EQ(engine->getConfig(), before);
            EXPECT_EQ(readFile(), fileBefore);
        }
    }
    // The file ends with the last case's value, showing the refused rows in between wrote nothing.
    EXPECT_EQ(json::parse(readFile())["device"]["statusPeriod"], 150);
}

// A document is taken or refused as a whole: the device section refused for the open transaction
// keeps the mqtt section's keepAliveSec 42 from being applied or written.
TEST_F(ConfigOwnersTest, RefusedDeviceChangeLeavesTheMqttSectionToo)
{
    coinRegister->transactionStart(4712);
    ASSERT_TRUE(coinRegister->hasActiveTransaction());
    const json mqttBefore = client->getConfig().toJson();
    const std::string fileBefore = readFile();
    const json document = {{"device", {{"statusPeriod", 150}}}, {"mqtt", {{"keepAliveSec", 42}}}};
    EXPECT_EQ(store->set(document), Common::TransactionInProgress);
    EXPECT_EQ(client->getConfig().toJson(), mqttBefore);
    EXPECT_EQ(readFile(), fileBefore);
}

// The mqtt section merges into what is in force, and a stored password is kept only while the URL
// stays the same.
TEST_F(ConfigOwnersTest, MqttSectionMergesAndKeepsThePasswordForTheSameBrokerOnly)
{
    ASSERT_EQ(store->set(json {{"mqtt", {{"url", "127.0.0.1:1999"}, {"username", "u"}, {"password", "pw-1"}}}}),
              Common::Success);
    // A partial section keeps the rest, "base" included.
    ASSERT_EQ(store->set(json {{"mqtt", {{"keepAliveSec", 30}}}}), Common::Success);
    // After the partial write, "base" still holds the root, the password is still pw-1 and
    // keepAliveSec is 30.
    json mqtt = client->getConfig().toJson();
    EXPECT_EQ(mqtt["base"], ServiceTest::Root);
    EXPECT_EQ(mqtt["password"], "pw-1");
    EXPECT_EQ(mqtt["keepAliveSec"], 30);

    struct Case
    {
        json section;
        Common::ErrorCode expected;
        std::string password;
    };
    // Each row names the password expected afterwards. The masked "********" or no password keeps
    // pw-1 on the same URL, while a new URL with a stored password refuses; once the password is
    // emptied, a URL change goes through. Wrong types, keepAliveSec 65536, ports 0 and 65536, an
    // empty host and a ws URL refuse; 65535 and mqtts go through; an unknown member is ignored. An
    // empty user name refuses while a password is stored, and a password without a user name
    // refuses too.
    const Case cases[] = {
        {{{"url", "127.0.0.1:1999"}, {"password", "********"}}, Common::Success, "pw-1"},
        {{{"username", "u"}}, Common::Success, "pw-1"},
        {{{"url", "127.0.0.1:2000"}}, Common::InvalidArgument, "pw-1"},
        {{{"url", "127.0.0.1:2000"}, {"password", "********"}}, Common::InvalidArgument, "pw-1"},
        {{{"username", "v"}, {"password", ""}}, Common::Success, ""},
        // Nothing stored any more: nothing can travel to another broker.
        {{{"url", "127.0.0.1:2001"}}, Common::Success, ""},
        {{{"password", "pw-2"}}, Common::Success, "pw-2"},
        {{{"username", "w"}, {"password", "pw-3"}}, Common::Success, "pw-3"},
        {json::array(), Common::InvalidArgument, "pw-3"},
        {{{"keepAliveSec", "20"}}, Common::InvalidArgument, "pw-3"},
        {{{"keepAliveSec", -1}}, Common::InvalidArgument, "pw-3"},
        {{{"log", 5}}, Common::InvalidArgument, "pw-3"},
        {{{"log", {{"payload", "yes"}}}}, Common::InvalidArgument, "pw-3"},
        {{{"url", 5}}, Common::InvalidArgument, "pw-3"},
        {{{"log", {{"payload", true}}}, {"unknown", 1}}, Common::Success, "pw-3"},
        // Settings the client could not connect with.
        {{{"username", ""}}, Common::InvalidArgument, "pw-3"},
        {{{"keepAliveSec", 65536}}, Common::InvalidArgument, "pw-3"},
        {{{"url", "ws://127.0.0.1:2001"}, {"password", "pw-3"}}, Common::InvalidArgument, "pw-3"},
        {{{"url", "tcp://:2001"}, {"password", "pw-3"}}, Common::InvalidArgument, "pw-3"},
        {{{"url", "127.0.0.1:0"}, {"password", "pw-3"}}, Common::InvalidArgument, "pw-3"},
        {{{"url", "127.0.0.1:65536"}, {"password", "pw-3"}}, Common::InvalidArgument, "pw-3"},
        {{{"keepAliveSec", 65535}}, Common::Success, "pw-3"},
        {{{"url", "mqtts://127.0.0.1:2002"}, {"password", "pw-3"}}, Common::Success, "pw-3"},
        {{{"username", ""}, {"password", ""}}, Common::Success, ""},
        {{{"password", "pw-4"}}, Common::InvalidArgument, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.section.dump());
        // Read before each write so a refused row can be checked to leave the file byte for byte
        // the same.
        const std::string fileBefore = readFile();
        EXPECT_EQ(store->set(json {{"mqtt", c.section}}), c.expected);
        // Checked after refusals too: a refused row must not change the password in force.
        EXPECT_EQ(client->getConfig().getPassword(), c.password);
        if (c.expected != Common::Success) {
            EXPECT_EQ(readFile(), fileBefore);
        }
        // Holds after every row, taken or refused: the file's mqtt section is exactly what the
        // client holds.
        EXPECT_EQ(json::parse(readFile())["mqtt"], client->getConfig().toJson());
    }
    // No password of any row may appear in any log line.
    for (const char* secret : {"pw-1", "pw-2", "pw-3", "pw-4"}) {
        EXPECT_EQ(logs.count(secret), 0u) << secret;
    }
}

// The file at start refuses nothing: the transaction the last run left open
// holds no setting back, and what cannot be used is replaced and named,
// each member on its own, while the file stays as the user wrote it.
TEST_F(ConfigOwnersTest, FileAtStartIsAppliedWithWhatCannotBeUsedReplaced)
{
    // The transaction stays open through all cases; the check at the end shows a load neither
    // refuses because of it nor closes it.
    coinRegister->transactionStart(4713);
    ASSERT_TRUE(coinRegister->hasActiveTransaction());
    // Restored before every case so each load starts from the defaults, as a service start does.
    const json deviceDefaults = engine->getConfig();
    const json driverDefaults = deviceDefaults["driver"];
    struct Case
    {
        const char* name;
        json file;
        json device;                        // members expected in the engine's settings
        json mqtt;                          // members expected in the client's settings
        std::vector<std::string> logged;    // replacements named
    };
    // Each row lists only the members it checks. In the second row each bad member is paired with
    // its replacement, for example statusPeriod 5 becomes 10, serialTimeout 30000 becomes 25500,
    // timeoutExtensionMs 7.6 becomes 8 and keepAliveSec 70000 becomes 65535, and the password is
    // named masked. The last row shows a device section that is no object leaves the mqtt section
    // applied.
    const Case cases[] = {
        {"usable as it stands",
         {{"device", {{"statusPeriod", 200}, {"driver", {{"serialTimeout", 300}}}}},
          {"mqtt", {{"url", "mqtt://127.0.0.1:1999"}, {"username", "u"}, {"password", "pw-load-1"}}}},
         {{"statusPeriod", 200}, {"driver", {{"serialTimeout", 300}}}},
         {{"url", "mqtt://127.0.0.1:1999"}, {"username", "u"}, {"password", "pw-load-1"}},
         {}},
        {"members out of their field or of the wrong type",
         {{"device",
           {{"statusPeriod", 5},
            {"emptyStep", -3},
            {"hopperReinstallSeconds", 1e12},
            {"driver", {{"baudRate", 12345}, {"serialTimeout", 30000}, {"timeoutExtensionMs", 7.6}}}}},
          {"mqtt",
           {{"url", "mqtt://"},
            {"keepAliveSec", 70000},
            {"base", "vesk/+/x"},
            {"clientId", 5},
            {"log", {{"payload", "yes"}, {"received", true}}},
            {"password", "pw-load-2"},
            {"username", ""}}}},
         {{"statusPeriod", 10},
          {"emptyStep", 0},
          {"hopperReinstallSeconds", 4294967295},
          {"driver", {{"baudRate", 115200}, {"serialTimeout", 25500}, {"timeoutExtensionMs", 8}}}},
         {{"url", "127.0.0.1:1883"},
          {"keepAliveSec", 65535},
          {"base", ServiceTest::Root},
          {"clientId", ""},
          {"log", {{"payload", false}, {"received", true}}},
          {"password", ""}},
         {"device/statusPeriod 5 is not usable, 10 used", "device/emptyStep -3 is not usable, 0 used",
          "device/hopperReinstallSeconds 1000000000000.0 is not usable, 4294967295 used",
          "device/driver/baudRate 12345 is not usable, 115200 used",
          "device/driver/serialTimeout 30000 is not usable, 25500 used",
          "device/driver/timeoutExtensionMs 7.6 is not usable, 8 used",
          R"(mqtt/url "mqtt://" is not usable, "127.0.0.1:1883" used)",
          "mqtt/keepAliveSec 70000 is not usable, 65535 used",
          R"(mqtt/base "vesk/+/x" is not usable, "vesk/qrx/coffrex" used)",
          R"(mqtt/clientId 5 is not usable, "" used)", R"(mqtt/log/payload "yes" is not usable, false used)",
          R"(mqtt/password ******** is not usable, "" used)"}},
        {"sections that are no objects",
         {{"device", 5}, {"mqtt", "x"}},
         {{"statusPeriod", 100}, {"driver", driverDefaults}},
         {{"url", "127.0.0.1:1883"}},
         {"device 5 is not usable", R"(mqtt "x" is not usable)"}},
        {"a device section that is no object leaves the mqtt section applied",
         {{"device", json::array({1})}, {"mqtt", {{"url", "tcp://127.0.0.1:2000"}}}},
         {{"statusPeriod", 100}},
         {{"url", "tcp://127.0.0.1:2000"}},
         {"device [1] is not usable"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the defaults, as a start does.
        ASSERT_EQ(engine->setConfig(deviceDefaults), Common::Success);
        client->setConfig(MQTT::Config(ServiceTest::Root, "MQTT"));
        const std::string text = c.file.dump(4);
        {
            // The stream is a temporary, so the text is written and the file closed before update
            // reads it.
            std::ofstream(service.path("coffrex.json"), std::ios::trunc) << text;
        }
        // Cleared per case so each replacement line can be counted as exactly one for this load.
        logs.clear();
        store->update();
        const json device = engine->getConfig();
        // Only the listed members are compared; "driver" member by member, so driver members a row
        // does not list need not match.
        for (auto member = c.device.begin(); member != c.device.end(); ++member) {
            if (member.key() == "driver") {
                for (auto inner = member->begin(); inner != member->end(); ++inner) {
                    EXPECT_EQ(device["driver"][inner.key()], inner.value()) << inner.key();
                }
            } else {
                EXPECT_EQ(device[member.key()], member.value()) << member.key();
            }
        }
        const json mqtt = client->getConfig().toJson();
        // Same for "log": only the listed log flags are compared, one by one.
        for (auto member = c.mqtt.begin(); member != c.mqtt.end(); ++member) {
            if (member.key() == "log") {
                for (auto inner = member->begin(); inner != member->end(); ++inner) {
                    EXPECT_EQ(mqtt["log"][inner.key()], inner.value()) << inner.key();
                }
            } else {
                EXPECT_EQ(mqtt[member.key()], member.value()) << member.key();
            }
        }
        for (const std::string& line : c.logged) {
            EXPECT_EQ(logs.count(line), 1u) << line;
        }
        // Replacement is not failure: no load may log that it could not apply a section.
        EXPECT_EQ(logs.count("Could not apply"), 0u);
        // A fully usable file is written back, so its bytes differ from the text written though
        // statusPeriod 200 is kept; with any replacement the file keeps the user's bytes and this
        // is logged once.
        if (c.logged.empty()) {
            EXPECT_NE(readFile(), text);
            EXPECT_EQ(json::parse(readFile())["device"]["statusPeriod"], 200);
        } else {
            EXPECT_EQ(readFile(), text);
            EXPECT_EQ(logs.count("is left as it is"), 1u);
        }
    }
    EXPECT_TRUE(coinRegister->hasActiveTransaction());
    // Passwords from the loaded files never reach the log.
    for (const char* secret : {"pw-load-1", "pw-load-2"}) {
        EXPECT_EQ(logs.count(secret), 0u) << secret;
    }
}

// A document that is no object names no section: refused, nothing written.
TEST_F(ConfigOwnersTest, DocumentThatIsNoObject)
{
    const json engineBefore = engine->getConfig();
    const json mqttBefore = client->getConfig().toJson();
    const std::string fileBefore = readFile();
    // An array, a string, a number, null and an empty array are each refused; the checks after the
    // loop show none applied or wrote anything.
    for (const json& document : {json::array({1, 2}), json("x"), json(5), json(nullptr), json::array()}) {
        SCOPED_TRACE(document.dump());
        EXPECT_EQ(store->set(document), Common::InvalidArgument);
    }
    EXPECT_EQ(engine->getConfig(), engineBefore);
    EXPECT_EQ(client->getConfig().toJson(), mqttBefore);
    EXPECT_EQ(readFile(), fileBefore);
}

// A section owner whose members are whatever was written last.
class ShapeOwner : public Configuration::Configurable
{
public:
    // Accepts every document, so the store never refuses a write because of this section.
    Common::ErrorCode configCheck(const json&) override { return Common::Success; }
    // Takes "shape" when the document has it and keeps the previous section otherwise; it never
    // fails.
    Common::ErrorCode configSet(const json& document) override
    {
        if (document.is_object() && document.contains("shape")) {
            section = document.at("shape");
        }
        return Common::Success;
    }
    // Gives the section as it would be after the document: the document's shape if present, the
    // current one otherwise.
    json configAfter(const json& document) override
    {
        return json {{"shape", document.is_object() && document.contains("shape") ? document.at("shape") : section}};
    }
    json configGet() override { return json {{"shape", section}}; }

    // Starts with one member "a", so the first get of shape/a answers 1.
    json section = {{"a", 1}};
};

// A section's members each get their own request topics; after a write replaces member a with b,
// requests for a get no answer while b answers.
TEST(ConfigNodeTopics, AWriteDropsTheTopicsOfMembersThatWentAway)
{
    Log::open("test", true, false);
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    ServiceTest::InProcess service;
    auto store = std::make_shared<Configuration::Engine>(service.path("coffrex.json"));
    auto mqttOwner = std::make_shared<Configuration::MqttAdapter>(store, service.client);
    store->registerConfigurable(mqttOwner);
    store->registerConfigurable(std::make_shared<ShapeOwner>());
    store->update();
    // The broker's URL and a client id are set before the client is started, so its first
    // connection goes to that broker.
    ASSERT_EQ(store->set(json {{"mqtt", {{"url", broker.url()}, {"clientId", "config-topics"}}}}), Common::Success);
    // Requests wait until the first connection's registrations were handed
    // over.
    auto registered = std::make_shared<std::atomic<bool>>(false);
    // The slot holds its own share of the flag, so the flag stays valid on whatever thread the
    // signal runs.
    const int slot = service.client->connected.connect([registered] { *registered = true; });
    service.client->start();
    // Polls up to 600 × 50 ms, about 30 s, for the first connection.
    for (int i = 0; i < 600 && !*registered; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Disconnected before the assertion, so a failing assertion does not leave the slot connected.
    service.client->connected.disconnect(slot);
    ASSERT_TRUE(*registered);

    ProbeClient probe(broker.url(), "config-probe");
    ASSERT_TRUE(probe.connect());
    const std::string config = std::string(ServiceTest::Root) + "/config";
    // "+" matches one level only: "config/set/response/3" matches this filter, while
    // "config/shape/a/get/response/1" needs the second one.
    ASSERT_TRUE(probe.subscribe(config + "/+/response/+", 0));
    ASSERT_TRUE(probe.subscribe(config + "/shape/+/get/response/+", 0));
    int ids = 0;
    // Each request gets a fresh id counting up from 1; no reply within the timeout gives an empty
    // string.
    const auto call = [&](const std::string& name, const std::string& payload, int timeoutMs = 15000) {
        const std::string id = std::to_string(++ids);
        probe.publish(config + "/" + name + "/request/" + id, payload);
        const auto reply = probe.waitFor(config + "/" + name + "/response/" + id, timeoutMs);
        return reply ? reply->payload : std::string();
    };
    // The answer once the topics are subscribed (asked for without waiting
    // for the broker's confirmation).
    const auto callOnceSubscribed = [&](const std::string& name, const std::string& payload = std::string()) {
        // Retries up to 60 times at 500 ms, about 30 s, until a reply arrives, since the service's
        // subscriptions may not be in place yet.
        std::string reply;
        for (int attempt = 0; attempt < 60 && reply.empty(); ++attempt) {
            reply = call(name, payload, 500);
        }
        return reply;
    };
    EXPECT_EQ(callOnceSubscribed("shape/a/get"), R"({"completed":true,"data":1})");

    // Replaces shape {"a":1} with {"b":2}; the reply is parsed without exceptions.
    EXPECT_EQ(json::parse(callOnceSubscribed("set", R"({"shape":{"b":2}})"), nullptr, false)["completed"], true);
    // a's topics were unsubscribed before b's were subscribed, on the same
    // connection: once b answers, a's requests no longer reach the service.
    EXPECT_EQ(callOnceSubscribed("shape/b/get"), R"({"completed":true,"data":2})");
    // Published with id "gone" before the b request below; that request's reply is awaited before
    // a's response topic is checked to be empty.
    ASSERT_TRUE(probe.publish(config + "/shape/a/get/request/gone", ""));
    EXPECT_EQ(call("shape/b/get", ""), R"({"completed":true,"data":2})");
    EXPECT_TRUE(probe.messagesOn(config + "/shape/a/get/response/gone").empty());
    // Stops the client while the broker still runs; locals then go in reverse order, the probe
    // first and the broker last.
    service.client->stop();
}

} // namespace
