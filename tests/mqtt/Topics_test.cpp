// Topic grammar, filters, envelopes and message log lines; no broker needed.
#include <gtest/gtest.h>

#include <algorithm>

#include "Log.h"
#include "mqtt/Client.h"
#include "mqtt/PayloadMask.h"

namespace
{

// Root the clients are built with; request topics and part removals below are built on it.
const std::string Root = "vesk/qrx/coffrex";

TEST(TopicsTest, TopicMatchTable)
{
    struct Case
    {
        const char* topic;
        const char* filter;
        bool match;
    };
    // Worked cases: "a/bc" fails "a/b/#" because the level "bc" is not "b". "a/b" matches "a/b/#"
    // because "#" also matches the parent level. "x" fails "+/+/#" because two levels are
    // required. "+" matches exactly one level, so "a/b" fails it, and an empty filter matches
    // nothing.
    const Case cases[] = {
        {"a/b", "a/b", true},      {"a/bc", "a/b/#", false}, {"a/b", "a/b/#", true},   {"a/b/c/d", "a/b/#", true},
        {"a", "a/b/#", false},     {"x", "#", true},         {"x", "+/+/#", false},    {"x/y", "+/+/#", true},
        {"a/x/c", "a/+/c", true},  {"a/x", "a/+/c", false},  {"a/x/c/d", "a/+/c", false}, {"a/b", "a/c", false},
        {"status/get", "status/get", true}, {"a/b", "+", false}, {"anything", "", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.match, MQTT::Client::topicMatch(c.topic, c.filter)) << c.topic << " ~ " << c.filter;
}

TEST(TopicsTest, RemoveTopicPartTable)
{
    struct Case
    {
        std::string topic;
        std::string part;
        std::string result;
    };
    // The root is removed together with its separator, leaving "status/get", and a part that is
    // absent leaves the topic as it was. Empty levels collapse: "a//b///c" minus "b" gives "a/c".
    const Case cases[] = {
        {Root + "/status/get", Root, "status/get"},
        {Root + "/status/get", "other/root", Root + "/status/get"},
        {"", Root, ""},
        {"a/b", "", "a/b"},
        {"a//b///c", "b", "a/c"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.result, MQTT::Client::removeTopicPart(c.topic, c.part)) << c.topic << " - " << c.part;
}

TEST(TopicsTest, RequestAndResponseGrammar)
{
    const MQTT::Client client(Root);
    struct Case
    {
        std::string topic;
        std::string issuer;
        std::string name;
        std::string id;
    };
    // The name is everything between the root and "/request/". One level after it is the id
    // ("42"). With more levels, the first is the issuer and the rest the id ("panel", "7/8"). An
    // empty id or issuer level, a missing name, another root, a root without its separator, or a
    // response topic all give three empty fields.
    const Case requests[] = {
        {Root + "/transaction/input/start/request/42", "", "transaction/input/start", "42"},
        {Root + "/board/reboot/request/panel/7", "panel", "board/reboot", "7"},
        {Root + "/board/reboot/request/panel/7/8", "panel", "board/reboot", "7/8"},
        {Root + "/board/reboot/request/", "", "", ""},
        {Root + "/board/reboot/request//7", "", "", ""},
        {Root + "/board/reboot/request/panel/", "", "", ""},
        {Root + "/request/42", "", "", ""},
        {"other/root/board/reboot/request/42", "", "", ""},
        {Root + "x/board/request/42", "", "", ""},
        {Root + "/board/reboot/response/42", "", "", ""},
    };
    for (const auto& c : requests) {
        const auto data = client.parseRpcTopicRequest(c.topic);
        EXPECT_EQ(c.issuer, data.issuer) << c.topic;
        EXPECT_EQ(c.name, data.name) << c.topic;
        EXPECT_EQ(c.id, data.id) << c.topic;
    }

    // Responses are not tied to the root: the name is all of the topic before "/response/", and
    // the issuer stays empty.
    const auto response = client.parseRpcTopicResponse("other/service/call/response/12345");
    EXPECT_EQ("other/service/call", response.name);
    EXPECT_EQ("12345", response.id);
    EXPECT_EQ("", response.issuer);
    EXPECT_EQ("", client.parseRpcTopicResponse("other/service/call/request/1").name);
}

TEST(TopicsTest, EnvelopesLeaveOutEmptyMembers)
{
    using MQTT::Client;
    // "data" is left out for null, an empty object and an empty array. It is kept for 0 and "",
    // which are values.
    EXPECT_EQ("{\"completed\":true}", Client::makeRpcCompleted(nullptr));
    EXPECT_EQ("{\"completed\":true}", Client::makeRpcCompleted(nlohmann::json::object()));
    EXPECT_EQ("{\"completed\":true}", Client::makeRpcCompleted(nlohmann::json::array()));
    EXPECT_EQ("{\"completed\":true,\"data\":0}", Client::makeRpcCompleted(0));
    EXPECT_EQ("{\"completed\":true,\"data\":\"\"}", Client::makeRpcCompleted(""));
    EXPECT_EQ("{\"completed\":true,\"data\":{\"a\":\"é\",\"b\":1}}", Client::makeRpcCompleted({{"b", 1}, {"a", "é"}}))
        << "keys in ascending order";
    // In a failed envelope, "error" and "data" are each left out when null. When both are given,
    // "data" comes first in the output.
    EXPECT_EQ("{\"completed\":false}", Client::makeRpcFailed(nullptr, nullptr));
    EXPECT_EQ("{\"completed\":false,\"data\":[1],\"error\":{\"code\":201}}",
              Client::makeRpcFailed({{"code", 201}}, nlohmann::json::array({1})));
    // Invalid UTF-8 (an exception text, say) is replaced, never thrown.
    EXPECT_NO_THROW(Client::makeRpcFailed({{"description", std::string("bad \xff byte")}}));
}

TEST(TopicsTest, ErrorMessageGoesToTheErrorTopic)
{
    Log::open("mqtt-topics-test", true, false);
    Log::setLevel(Log::Debug);
    const MQTT::Client client(Root);
    testing::internal::CaptureStderr();
    // The "%s" in the command comes back literally in both the payload and the log line, so the
    // command is not used as a format string. The message topic is the bare "error".
    const MQTT::Message message = client.makeErrorMessage("Unknown topic", Root + "/a/%s/b");
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ("error", message.topic);
    EXPECT_EQ("{\"command\":\"" + Root + "/a/%s/b\",\"error\":\"Unknown topic\"}", message.payload);
    EXPECT_EQ(MQTT::Retained::No, message.retained);
    EXPECT_EQ(MQTT::QoS::AtMostOnce, message.qos);
    EXPECT_NE(std::string::npos, log.find("Handling of topic '" + Root + "/a/%s/b' failed: \"Unknown topic\""));
}

TEST(TopicsTest, QosAndRetainMapping)
{
    using MQTT::QoS;
    // The enum values are not wire levels: toLevel maps AtMostOnce to 0 and AtLeastOnce to 1. An
    // out-of-range enum (7) gives level 0, and an unknown level (3) gives AtMostOnce.
    EXPECT_EQ(0, static_cast<int>(QoS::AtLeastOnce));
    EXPECT_EQ(1, static_cast<int>(QoS::AtMostOnce));
    EXPECT_EQ(2, static_cast<int>(QoS::ExactlyOnce));
    EXPECT_EQ(0, static_cast<int>(MQTT::Retained::Yes));
    EXPECT_EQ(1, static_cast<int>(MQTT::Retained::No));

    EXPECT_EQ(1, MQTT::toLevel(QoS::AtLeastOnce));
    EXPECT_EQ(0, MQTT::toLevel(QoS::AtMostOnce));
    EXPECT_EQ(2, MQTT::toLevel(QoS::ExactlyOnce));
    EXPECT_EQ(0, MQTT::toLevel(static_cast<QoS>(7)));
    EXPECT_EQ(QoS::AtMostOnce, MQTT::fromLevel(0));
    EXPECT_EQ(QoS::AtLeastOnce, MQTT::fromLevel(1));
    EXPECT_EQ(QoS::ExactlyOnce, MQTT::fromLevel(2));
    EXPECT_EQ(QoS::AtMostOnce, MQTT::fromLevel(3));
    EXPECT_EQ(MQTT::Retained::Yes, MQTT::fromRetainFlag(true));
    EXPECT_EQ(MQTT::Retained::No, MQTT::fromRetainFlag(false));
}

TEST(TopicsTest, PasswordMembersAreMasked)
{
    // Masked output is written back compact, so "{ \"password\" : 5 }" loses its spaces. Strings,
    // arrays, objects, numbers and booleans are all replaced the same way.
    EXPECT_EQ("{\"mqtt\":{\"password\":\"********\",\"url\":\"x\"}}",
              MQTT::maskPasswords("{\"mqtt\":{\"password\":\"secret\",\"url\":\"x\"}}"));
    EXPECT_EQ("[{\"password\":\"********\"}]", MQTT::maskPasswords("[{\"password\":\"p\"}]"));
    // A password of another type may spell the secret out too.
    const std::pair<std::string, std::string> otherTypes[] = {
        {"{\"password\":[\"secret\"]}", "{\"password\":\"********\"}"},
        {"{\"mqtt\":{\"password\":{\"a\":[\"secret\"]}}}", "{\"mqtt\":{\"password\":\"********\"}}"},
        {"{ \"password\" : 5 }", "{\"password\":\"********\"}"},
        {"{\"password\":true}", "{\"password\":\"********\"}"},
        {"{\"password\":[]}", "{\"password\":\"********\"}"},
    };
    for (const auto& masked : otherTypes)
        EXPECT_EQ(masked.second, MQTT::maskPasswords(masked.first));
    // An empty or null password is left as it is. Text that is not JSON, and empty text, are
    // returned unchanged.
    const std::string untouched[] = {"{\"password\":\"\"}", "{\"password\":null}", "not json", ""};
    for (const auto& payload : untouched)
        EXPECT_EQ(payload, MQTT::maskPasswords(payload));
    // Deep documents are masked without recursion.
    const std::string deep = std::string(60, '[') + "{\"password\":\"p\"}" + std::string(60, ']');
    EXPECT_EQ(std::string(60, '[') + "{\"password\":\"********\"}" + std::string(60, ']'), MQTT::maskPasswords(deep));
}

// A payload that cannot be read is never shown with a password in it, also
// one whose member name is spelled with escapes; without one it shows as it
// is.
TEST(TopicsTest, UnreadablePayloadsThatMayHoldAPasswordShowOnlyTheirLength)
{
    // Each of these is shown only as its byte count: a document cut short, an escaped member name
    // with a trailing comma, 100 levels of nesting and a 300 KiB value. Sixty levels are read
    // while 100 are not.
    const std::string hidden[] = {
        "{\"password\":\"marker\"",
        "{\"pass\\u0077ord\":\"marker\",}",
        std::string(100, '[') + "{\"password\":\"marker\"}" + std::string(100, ']'),
        "{\"password\":\"" + std::string(300 * 1024, 'm') + "\"}",
    };
    for (const auto& payload : hidden) {
        const std::string shown = MQTT::maskPasswords(payload);
        EXPECT_EQ("[payload of " + std::to_string(payload.size()) + " bytes not shown]", shown);
    }
    // Unreadable, but with no password in it, so it is returned as it is.
    EXPECT_EQ("{\"a\":", MQTT::maskPasswords("{\"a\":"));
}

// A broker drops the connection of a client that publishes on a topic it
// cannot take: a request whose reply would need one is not run, and no such
// topic is handed to the transport.
TEST(TopicsTest, NothingGoesOutOnATopicABrokerWouldDropTheConnectionFor)
{
    // The reply topic swaps "request" for "response", one byte longer. A request exactly
    // MaxTopicBytes long would need a reply one byte over the limit, so its handler is not run. A
    // request one byte shorter has a reply that fits, so the handler runs once.
    MQTT::Client client(Root);
    int runs = 0;
    client.subscribeRpc("status/get", [&](const std::string&, const std::string&, const std::string&) {
        ++runs;
        return std::string("{}");
    });
    const std::string head = Root + "/status/get/request/";
    // The reply topic is one byte longer than the request's.
    client.onMessageReceived(head + std::string(MQTT::Config::MaxTopicBytes - head.size(), 'x'), "", 0, false);
    EXPECT_EQ(runs, 0);
    client.onMessageReceived(head + std::string(MQTT::Config::MaxTopicBytes - 1 - head.size(), 'x'), "", 0, false);
    EXPECT_EQ(runs, 1);

    const MQTT::Message message("", "{}", MQTT::Retained::No, MQTT::QoS::AtMostOnce);
    // Refused: an empty topic, the wildcards "+" and "#", a control byte, and a topic one byte
    // over the limit. A topic of exactly MaxTopicBytes is accepted.
    for (const std::string& topic : {std::string(), std::string("a/+/b"), std::string("a/#"), std::string("a\x01") + "b",
                                    std::string(MQTT::Config::MaxTopicBytes + 1, 't')}) {
        MQTT::Message bad = message;
        bad.topic = topic;
        EXPECT_FALSE(client.publish(bad, false)) << topic.substr(0, 20);
    }
    MQTT::Message good = message;
    good.topic = std::string(MQTT::Config::MaxTopicBytes, 't');
    EXPECT_TRUE(client.publish(good, false));
}

class MessageLogTest : public ::testing::Test
{
protected:
    // Every log switch is on, so received lines carry their payload. "config" becomes a secret
    // topic for SecretsNeverReachTheLog.
    void SetUp() override
    {
        Log::open("mqtt-log-test", true, false);
        Log::setLevel(Log::Debug);
        MQTT::Config config = client.getConfig();
        config.setLogReceived(true);
        config.setLogPublished(true);
        config.setLogPayload(true);
        client.setConfig(config);
        client.addSecretTopic("config");
    }

    // The config is applied again on each call to switch between logfmt and plain form. stderr is
    // captured around this one log call only.
    std::string received(const std::string& topic, const std::string& payload, bool logfmt)
    {
        MQTT::Config config = client.getConfig();
        config.setLogfmt(logfmt);
        client.setConfig(config);
        testing::internal::CaptureStderr();
        client.logReceived(Log::Info, MQTT::Message(topic, payload, MQTT::Retained::No, MQTT::QoS::AtMostOnce));
        return testing::internal::GetCapturedStderr();
    }

    MQTT::Client client{Root};
};

TEST_F(MessageLogTest, PayloadWithDoubleQuoteIsEscapedInLogfmt)
{
    // In logfmt the payload is quoted, its double quotes get a backslash and "%" stays as it is.
    // qos shows the enum's integer, 1 for AtMostOnce.
    const std::string line = received(Root + "/x/%s", "say \"hi\" 100%", true);
    EXPECT_NE(std::string::npos,
              line.find("lib=keelbase module=mqtt class=Client client=\"MQTT\" method=received topic=" + Root
                        + "/x/%s qos=1 retained=false payload=\"say \\\"hi\\\" 100%\""))
        << line;
}

TEST_F(MessageLogTest, PlainFormShowsPayloadAfterTopic)
{
    const std::string line = received(Root + "/a", "{\"v\":1}", false);
    EXPECT_NE(std::string::npos, line.find("[MQTT::Client] New message received (qos=1): " + Root + "/a : {\"v\":1}"))
        << line;
    testing::internal::CaptureStderr();
    // A retained AtLeastOnce message logs with "retained" in the text and qos=0.
    client.logPublished(Log::Info, MQTT::Message("event/coin/inserted", "{}", MQTT::Retained::Yes, MQTT::QoS::AtLeastOnce));
    const std::string published = testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, published.find("Publishing retained message (qos=0): event/coin/inserted : {}"))
        << published;
}

// Outside topics and payloads show cut short with their full length, their
// control characters escaped: one line, whatever a client sent.
TEST_F(MessageLogTest, LongTopicsAndPayloadsAreCut)
{
    // The topic holds a newline and 70000 extra bytes, and the payload is 1 MiB. In both forms the
    // line stays under 2000 bytes, the newline shows as "\n", each cut shows the full size, and
    // only the line's own terminator ends it.
    const std::string topic = Root + "/x\ny/" + std::string(70000, 't');
    const std::string payload = "{\"path\":\"" + std::string(1024 * 1024, 'p') + "\"}";
    for (const bool logfmt : {false, true}) {
        const std::string line = received(topic, payload, logfmt);
        EXPECT_LT(line.size(), 2000u) << line.substr(0, 2000);
        EXPECT_NE(std::string::npos, line.find("x\\ny/ttt")) << line;
        EXPECT_NE(std::string::npos, line.find("...(" + std::to_string(topic.size()) + " bytes)")) << line;
        EXPECT_NE(std::string::npos, line.find("...(" + std::to_string(payload.size()) + " bytes)")) << line;
        EXPECT_EQ(1, std::count(line.begin(), line.end(), '\n')) << line;
    }
}

TEST_F(MessageLogTest, SecretsNeverReachTheLog)
{
    // In turn: a request under the secret topic "config", the secret topic itself, a topic with a
    // "password" level, and a password member deep in the payload. Each must show the mask and not
    // the value.
    const struct
    {
        std::string topic;
        std::string payload;
    } cases[] = {
        {Root + "/config/set/request/1", "{\"mqtt\":{\"url\":\"topsecret\"}}"},
        {Root + "/config", "topsecret"},
        {Root + "/user/password/set", "topsecret"},
        {Root + "/anything", "{\"deep\":{\"password\":\"topsecret\"}}"},
    };
    for (const bool logfmt : {false, true}) {
        for (const auto& c : cases) {
            const std::string line = received(c.topic, c.payload, logfmt);
            EXPECT_EQ(std::string::npos, line.find("topsecret")) << line;
            EXPECT_NE(std::string::npos, line.find("********")) << line;
        }
    }
    // A topic that only begins like a secret one is no secret.
    EXPECT_NE(std::string::npos, received(Root + "/configuration", "visible", false).find("visible"));
}

// Counts matches that overlap too, because the search resumes one byte past each hit.
std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(MessageLogTest, FailedPublicationsAreLoggedByTopicAndOnlyCompletionsEscapeTheRateLimit)
{
    // Never started: every publication finds no connection.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 8; ++i)
        client.publish(MQTT::Message("event/coin/" + std::to_string(i), "{\"password\":\"topsecret\"}",
                                     MQTT::Retained::No, MQTT::QoS::AtMostOnce),
                       true, MQTT::Content::Event);
    for (int i = 0; i < 3; ++i)
        client.publish(MQTT::Message("transaction/output/finished/" + std::to_string(i), "{}", MQTT::Retained::No,
                                     MQTT::QoS::AtMostOnce),
                       true, MQTT::Content::Completion);
    const std::string log = testing::internal::GetCapturedStderr();
    // Of the 8 failed event publications on a client never started, 5 log a line; the rest are
    // held back by the rate limit. Each of the 3 completions logs exactly once. Log lines name the
    // topic with the root in front, and payloads never appear.
    EXPECT_EQ(5u, occurrences(log, "[MQTT::Client] Publishing event on '" + Root + "/event/coin/")) << log;
    EXPECT_NE(std::string::npos,
              log.find("[MQTT::Client] Publishing event on '" + Root + "/event/coin/0' failed: not connected"))
        << log;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(1u, occurrences(log, "[MQTT::Client] Completion on '" + Root + "/transaction/output/finished/"
                                           + std::to_string(i) + "' not delivered: not connected"))
            << log;
    EXPECT_EQ(std::string::npos, log.find("topsecret"));
}

} // namespace
