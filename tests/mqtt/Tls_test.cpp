// TLS: the server certificate must chain to a trusted CA and name the host.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "Log.h"
#include "support/ClientSupport.h"
#include "support/MosquittoBroker.h"

namespace
{
// Root the TLS clients are built with; both tests use it.
const std::string Root = "test/root";

class TlsTest : public ::testing::Test
{
protected:
    // Runs once for the whole suite. SSL_CERT_FILE is set only when certificate generation
    // succeeded.
    static void SetUpTestSuite()
    {
        certificates = new TestCertificates;
        ready = certificates->generate();
        // OpenSSL's default trust store, read when a connection is made.
        if (ready)
            setenv("SSL_CERT_FILE", certificates->caFile.c_str(), 1);
    }

    static void TearDownTestSuite()
    {
        delete certificates;
        certificates = nullptr;
    }

    void SetUp() override
    {
        Log::open("mqtt-tls-test", true, false);
        Log::setLevel(Log::Debug);
        // If generation failed, every test stops here before any broker starts.
        ASSERT_TRUE(ready);
    }

    static TestCertificates* certificates;
    static bool ready;
};

TestCertificates* TlsTest::certificates = nullptr;
bool TlsTest::ready = false;

TEST_F(TlsTest, LocalhostWithTrustedCertificateConnects)
{
    MosquittoBroker broker(MosquittoBroker::Options{"", "", certificates->certFile, certificates->keyFile, ""});
    ASSERT_TRUE(broker.start());
    // Each scheme gets a fresh client, so a success on "ssl" cannot hide a failure on "mqtts".
    for (const std::string scheme : {"ssl", "mqtts"}) {
        auto client = std::make_unique<MQTT::Client>(Root);
        client->setConfig(settingsFor(*client, scheme + "://localhost:" + std::to_string(broker.port()), "tls-" + scheme));
        SignalRecorder connected(client->connected);
        client->start();
        EXPECT_TRUE(connected.waitFor(1)) << scheme;
    }
}

TEST_F(TlsTest, WrongHostNameOrUntrustedCertificateFailsAndIsRetried)
{
    MosquittoBroker trusted(MosquittoBroker::Options{"", "", certificates->certFile, certificates->keyFile, ""});
    MosquittoBroker untrusted(
        MosquittoBroker::Options{"", "", certificates->untrustedCertFile, certificates->untrustedKeyFile, ""});
    ASSERT_TRUE(trusted.start());
    ASSERT_TRUE(untrusted.start());
    const std::string urls[] = {
        "ssl://127.0.0.1:" + std::to_string(trusted.port()),
        "ssl://localhost:" + std::to_string(untrusted.port()),
    };
    for (const auto& url : urls) {
        auto client = std::make_unique<MQTT::Client>(Root);
        client->setConfig(settingsFor(*client, url, "tls-refused"));
        SignalRecorder failed(client->connectFailed);
        SignalRecorder connected(client->connected);
        testing::internal::CaptureStderr();
        client->start();
        // A second connectFailed within 15 s shows the client retried after the first refusal.
        const bool retried = failed.waitFor(2, 15000);
        client->stop();
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(retried) << url;
        // Neither broker may ever report a connection, not even once between retries.
        EXPECT_EQ(0u, connected.count()) << url;
        EXPECT_NE(std::string::npos, log.find("[MQTT::Client] Connection failed (reason=")) << url;
    }
}

} // namespace
