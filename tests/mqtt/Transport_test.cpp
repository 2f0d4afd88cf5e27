/*
 * Tests the transport layer directly, with no broker involved: the in-memory persistence store,
 * the table of connect reason texts, and a transport that refuses every request because it never
 * connected. NullListener ignores each callback except send failures. It records each of those as
 * "topic tag reason", so the last test can check what the owner was told.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <mqtt/exception.h>

#include "Log.h"
#include "mqtt/MQTTClient.h"
#include "mqtt/MQTTClientListener.h"
#include "mqtt/MQTTMemoryPersistence.h"

namespace
{

TEST(PersistenceTest, StoresJoinedBuffersAndListsKeysInOrder)
{
    // put joins its buffers into one value, and a second put on the same key replaces the value. A
    // put with no buffers ("s-10") still creates the key. keys() comes back in string order, so
    // "s-10" sorts before "s-2".
    MQTTMemoryPersistence persistence;
    persistence.open("client", "tcp://127.0.0.1:1883");
    persistence.put("s-2", {mqtt::string_view("ab"), mqtt::string_view("cd")});
    EXPECT_EQ("abcd", persistence.get("s-2"));
    persistence.put("s-2", {mqtt::string_view("x")});
    EXPECT_EQ("x", persistence.get("s-2"));
    persistence.put("c-1", {mqtt::string_view("y")});
    persistence.put("s-10", {});
    EXPECT_TRUE(persistence.contains_key("c-1"));
    EXPECT_FALSE(persistence.contains_key("c-2"));

    const auto keys = persistence.keys();
    ASSERT_EQ(3u, keys.size());
    EXPECT_EQ("c-1", keys[0]);
    EXPECT_EQ("s-10", keys[1]);
    EXPECT_EQ("s-2", keys[2]);

    persistence.remove("c-1");
    EXPECT_FALSE(persistence.contains_key("c-1"));
    // Removing a key that was just removed fails the same way as removing one that never existed:
    // persistence_exception with return code -2. get throws for both as well.
    for (const char* missing : {"c-1", "nothing"}) {
        try {
            persistence.remove(missing);
            ADD_FAILURE() << "remove of a missing key";
        } catch (const mqtt::persistence_exception& e) {
            EXPECT_EQ(-2, e.get_return_code());
        }
        EXPECT_THROW(persistence.get(missing), mqtt::persistence_exception);
    }
    persistence.clear();
    EXPECT_TRUE(persistence.keys().empty());
}

TEST(TransportTest, ReasonTable)
{
    // Codes 0 to 5 are the standard MQTT connect return codes and -1 is a time-out. Any other
    // value, negative or above 5, gets the same fallback text.
    const std::pair<int, const char*> cases[] = {
        {0, "Connection accepted"}, {1, "Unacceptable protocol version"}, {2, "Identifier rejected"},
        {3, "Service unavailable"}, {4, "Bad user name or password"},     {5, "Not authorized"},
        {-1, "Connection timeout"}, {-3, "Unknown reason"},               {6, "Unknown reason"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.second, MQTTClient::reasonText(c.first)) << c.first;
}

class NullListener : public MQTTClientListener
{
public:
    void onConnected() override {}
    void onDisconnected() override {}
    void onSubscribed(const std::string&) override {}
    void onUnsubscribed(const std::string&) override {}
    void onMessageSent(int) override {}
    void onMessageDelivered(int) override {}
    void onMessageReceived(const std::string&, const std::string&, int, bool) override {}
    void onMessageTooLarge(const std::string&, std::size_t, int, bool) override {}
    void onConnectFailed(const std::string&) override {}
    void onSubscribeFailed(const std::string&) override {}
    void onUnsubscribeFailed(const std::string&) override {}
    void onMessageSendFailed(int, const std::string& topic, int tag, const std::string& reason) override
    {
        sendFailures.push_back(topic + " " + std::to_string(tag) + " " + reason);
    }

    std::vector<std::string> sendFailures;
};

TEST(TransportTest, RequestsBeforeConnectAreRefused)
{
    Log::open("mqtt-transport-test", true, false);
    Log::setLevel(Log::Debug);
    NullListener listener;
    MQTTClient transport(&listener);
    // The client id the transport has when none was set.
    EXPECT_EQ("vesk_mqtt_client", transport.clientId());
    transport.setPassword("hunter2");
    EXPECT_EQ("hunter2", transport.password());

    // Every request is refused the same way whether logging is on or off; only stderr differs.
    // With logging on, the payload's password shows masked, and the password set on the transport
    // never appears in either pass.
    for (const bool logged : {false, true}) {
        transport.setLogEnabled(logged);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(transport.subscribe("a/request/+", 0));
        EXPECT_FALSE(transport.unsubscribe("a/request/+"));
        EXPECT_FALSE(transport.publish("a/b", "{\"password\":\"hunter2\"}", 0, false, 4));
        EXPECT_FALSE(transport.disconnect(0));
        EXPECT_FALSE(transport.wait(0));
        EXPECT_FALSE(transport.isConnected());
        const std::string log = testing::internal::GetCapturedStderr();
        if (logged) {
            EXPECT_NE(std::string::npos, log.find("[MQTTClient] Client not connected.")) << log;
            EXPECT_NE(std::string::npos, log.find("[MQTTClient] Data      = '{\"password\":\"********\"}'")) << log;
        } else {
            EXPECT_EQ("", log);
        }
        EXPECT_EQ(std::string::npos, log.find("hunter2"));
    }
    // Reported to the owner, with the topic and the tag it was given.
    EXPECT_EQ(listener.sendFailures, std::vector<std::string>(2, "a/b 4 not connected"));
}

} // namespace
