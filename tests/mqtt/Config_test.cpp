/*
 * Checks MQTT::Config: its defaults, the single log line each construction writes, its JSON form
 * and partial updates, keep-alive parsing, the switch to logfmt lines, and what assignment carries
 * over. It also checks the static checks on broker addresses, ports, topic names, topic roots and
 * client ids. Each fixture test first opens the log at Debug level, so any Config line reaches the
 * stderr that the tests capture and search.
 */
#include <gtest/gtest.h>

#include "Log.h"
#include "mqtt/Config.h"

namespace
{

class ConfigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("mqtt-config-test", true, false);
        // At Debug level, the lines are captured whatever level Config writes them at.
        Log::setLevel(Log::Debug);
    }
};

TEST_F(ConfigTest, DefaultsAndOneLogfmtLinePerConstruction)
{
    // The capture spans both the construction and the copy, so the single-match check below also
    // covers the copy constructor.
    testing::internal::CaptureStderr();
    const MQTT::Config config("vesk/qrx/coffrex", "MQTT");
    const MQTT::Config copy = config;
    const std::string log = testing::internal::GetCapturedStderr();

    EXPECT_EQ("vesk/qrx/coffrex", config.getBase());
    // The default keep-alive is 20 seconds, shown as keepAliveSec in the JSON form.
    EXPECT_EQ(20u, config.getKeepAlive());
    EXPECT_EQ("127.0.0.1:1883", config.getUrl());
    EXPECT_EQ("", config.getUsername());
    EXPECT_EQ("", config.getPassword());
    EXPECT_EQ("", config.getClientId());
    EXPECT_FALSE(config.getLogPayload());
    EXPECT_FALSE(config.getLogPublished());
    EXPECT_FALSE(config.getLogReceived());
    EXPECT_FALSE(config.getLogSubscriptions());
    EXPECT_FALSE(config.getLogfmt());
    EXPECT_FALSE(config.getLogLowLevel());

    const std::string line = "lib=keelbase module=mqtt class=Config client=\"MQTT\" message=\"Loading default configuration.\"";
    const auto first = log.find(line);
    ASSERT_NE(std::string::npos, first) << log;
    // The search restarts one character past the first match, so a second identical line from the
    // copy would be found.
    EXPECT_EQ(std::string::npos, log.find(line, first + 1)) << "the copy logs nothing";
}

TEST_F(ConfigTest, JsonFormListsMembersInKeyOrder)
{
    const MQTT::Config config("", "MQTT");
    // Keys come out in alphabetical order, nested ones too. The low-level log switch has no member
    // in this form.
    EXPECT_EQ("{\"base\":\"\",\"clientId\":\"\",\"keepAliveSec\":20,\"log\":{\"logfmt\":false,\"payload\":false,"
              "\"published\":false,\"received\":false,\"subscriptions\":false},\"password\":\"\","
              "\"url\":\"127.0.0.1:1883\",\"username\":\"\"}",
              config.toJson().dump());
}

TEST_F(ConfigTest, DocumentWithOnlyUrlChangesOnlyUrl)
{
    MQTT::Config config("root", "MQTT");
    const nlohmann::json before = config.toJson();
    // A document that holds only some keys leaves every other member as it was.
    config.updateFromJson({{"url", "tcp://broker:1884"}});
    nlohmann::json expected = before;
    expected["url"] = "tcp://broker:1884";
    EXPECT_EQ(expected, config.toJson());
}

TEST_F(ConfigTest, KeepAliveReadsNumbersInAnyBase)
{
    MQTT::Config config("root", "MQTT");
    config.setKeepAlive(30);
    EXPECT_EQ(30u, config.getKeepAlive());
    // A string such as "0x1E" is parsed with its base prefix, so it gives 30. Text that is no
    // number, like "none", gives 0.
    config.set("keepAliveSec", Variant("0x1E"));
    EXPECT_EQ(30u, config.getKeepAlive());
    config.set("keepAliveSec", Variant("none"));
    EXPECT_EQ(0u, config.getKeepAlive());

    // The JSON form compares numbers, not how they were stored.
    MQTT::Config unsignedTwenty("root", "MQTT");
    unsignedTwenty.setKeepAlive(20);
    EXPECT_EQ(MQTT::Config("root", "MQTT").toJson(), unsignedTwenty.toJson());
}

TEST_F(ConfigTest, LogfmtSwitchChangesTheNextLine)
{
    // A name holding "%s" shows that the client name is copied into the line and not treated as a
    // format string.
    MQTT::Config config("root", "Name%s");
    testing::internal::CaptureStderr();
    config.log(Log::Info, "plain %d", 1);
    // The switch applies from the next line: the plain form is "[name::Config] message", and the
    // logfmt form is key=value pairs.
    config.setLogfmt(true);
    config.log(Log::Info, "logfmt %d", 2);
    const std::string log = testing::internal::GetCapturedStderr();
    // A '%' in the name is no conversion.
    EXPECT_NE(std::string::npos, log.find("[Name%s::Config] plain 1"));
    EXPECT_NE(std::string::npos, log.find("lib=keelbase module=mqtt class=Config client=\"Name%s\" message=\"logfmt 2\""));
}

TEST_F(ConfigTest, CopiesCarryEveryMember)
{
    MQTT::Config config("root", "Named");
    config.setPassword("secret");
    config.setLogLowLevel(true);
    MQTT::Config other("elsewhere", "Other");
    // The target was built with another root and name, so the checks below show that assignment
    // replaces those as well.
    other = config;
    EXPECT_EQ("secret", other.getPassword());
    EXPECT_TRUE(other.getLogLowLevel());
    EXPECT_EQ("root", other.rootDefault());
    EXPECT_EQ("Named", other.logName());
}

TEST(ConfigUrlTest, BrokerAddressesTheClientCanConnectTo)
{
    // Accepted schemes are none, tcp, ssl, mqtts and mqtt, and IPv6 hosts go in brackets.
    // Uppercase schemes, empty hosts, port 0 or above 65535, user info, paths and whitespace are
    // refused.
    const char* valid[] = {"127.0.0.1:1883", "localhost", "tcp://broker:1", "ssl://broker.example:8883",
                           "mqtts://[::1]:65535", "[fe80::1]", "tcp://h", "mqtt://broker:1883", "mqtt://h",
                           "mqtt://[::1]:42"};
    for (const char* url : valid)
        EXPECT_TRUE(MQTT::Config::isValidUrl(url)) << url;
    const char* invalid[] = {"", "ws://broker:80", "http://broker", "TCP://broker", "tcp://", "tcp://:1883",
                             ":1883", "broker:0", "broker:65536", "broker:99999999999", "broker:", "broker:x1",
                             "broker:-1", "tcp://user@broker", "broker/path", "bro ker", "broker\n", "[::1",
                             "[::1]x", "[]:1883"};
    for (const char* url : invalid)
        EXPECT_FALSE(MQTT::Config::isValidUrl(url)) << url;
}

TEST(ConfigUrlTest, PortOfABrokerAddress)
{
    // Without a port, tcp, mqtt or no scheme give 1883, and ssl or mqtts give 8883. An invalid
    // address gives 0, as do an explicit port 0 and an unsupported scheme.
    const std::pair<const char*, uint16_t> cases[] = {
        {"127.0.0.1:1883", 1883}, {"localhost", 1883},      {"tcp://h", 1883},   {"ssl://broker", 8883},
        {"mqtts://[::1]", 8883},  {"[fe80::1]:42", 42},     {"tcp://b:65535", 65535},
        {"broker:0", 0},          {"ws://broker:80", 0},    {"", 0},
        {"mqtt://h", 1883},       {"mqtt://h:42", 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, MQTT::Config::urlPort(c.first)) << c.first;
}

} // namespace

// What a broker takes as a topic name, and as a root to build topics on;
// mosquitto drops a client that publishes on anything else.
TEST(ConfigTopicTest, TopicNamesAndRoots)
{
    const std::string longest(MQTT::Config::MaxTopicBytes, 'a');
    // A root must leave TopicRoomBelowBase bytes for the levels built below it, so the longest
    // root is that much shorter than the longest name.
    const std::string longestRoot(MQTT::Config::MaxTopicBytes - MQTT::Config::TopicRoomBelowBase, 'a');
    struct Case
    {
        std::string text;
        bool name;
        bool root;
    };
    // A name may start with '$' or have empty levels, but a root may not. Wildcards, control
    // characters, malformed byte sequences and anything longer than MaxTopicBytes are refused by
    // both.
    const Case cases[] = {
        {"vesk/qrx/coffrex", true, true},
        {"a", true, true},
        {"caf\xc3\xa9/\xf0\x9f\x98\x80", true, true},
        {longestRoot, true, true},
        {longestRoot + "a", true, false},
        {longest, true, false},
        {longest + "a", false, false},
        {"", false, false},
        {"vesk/+/coffrex", false, false},
        {"vesk/#", false, false},
        {std::string("ve\0sk", 5), false, false},
        {"ve\x01sk", false, false},
        {"ve\x7fsk", false, false},
        {"ve\xc2\x85sk", false, false},
        {"ve\xef\xbf\xbesk", false, false},
        {"ve\xef\xb7\x90sk", false, false},
        {"ve\xc3sk", false, false},
        {"ve\xc0\xafsk", false, false},
        {"ve\xed\xa0\x80sk", false, false},
        {"$SYS/broker", true, false},
        {"/vesk", true, false},
        {"vesk/", true, false},
        {"vesk//qrx", true, false},
    };
    for (const Case& c : cases) {
        // Only the first 40 characters go in the trace, since the longest cases run to the full
        // topic bound.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(MQTT::Config::isTopicName(c.text), c.name);
        EXPECT_EQ(MQTT::Config::isValidBase(c.text), c.root);
    }
    // A client id may be empty and may hold wildcards; mosquitto refuses
    // the same characters in it as in a topic.
    for (const std::string id : {"", "coffrex", "a+b#", "caf\xc3\xa9"})
        EXPECT_TRUE(MQTT::Config::isClientId(id)) << id;
    for (const std::string id : {"co\x01", "\xc2\x85", "\xef\xbf\xbe", "\xc3"})
        EXPECT_FALSE(MQTT::Config::isClientId(id)) << id;
    // A client id has the same length bound as a topic name.
    EXPECT_FALSE(MQTT::Config::isClientId(longest + "a"));
}
