#include "coinboard/Driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <unistd.h>
#include <thread>
#include <utility>
#include <vector>

#include "BoardEmulator.h"
#include "HDLC.h"
#include "Log.h"
#include "coinboard/LinkPacket.h"
#include "coinboard/LinkSecrets.h"
#include "common/Helpers.h"
#include "support/LogTap.h"

using namespace std::chrono_literals;
using BoardEmu::AnswerFault;
using BoardEmu::BoardEmulator;
using BoardEmu::HandshakeFault;
using CoinBoard::Driver;
using CoinBoard::DriverConfig;
using CoinBoard::FrameFlags;
using CoinBoard::LinkKey;
using Common::ErrorCode;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr auto AnswerWait = 1000ms;

const Bytes DeviceHeartbeat = {0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
const Bytes MgmtHeartbeat = {0x10, 0xF0, 0xA1, 0xB2, 0xC3, 0xD4};

template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = 10000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

size_t countOf(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) {
        ++count;
    }
    return count;
}

// Lines of the log proper, without the history dump's copies.
size_t countLogLines(const std::string& text, const std::string& needle)
{
    size_t count = 0;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(begin, end - begin);
        if (line.find(needle) != std::string::npos && line.find("Debug: ") == std::string::npos) {
            ++count;
        }
        begin = end + 1;
    }
    return count;
}

std::string linesWith(const std::string& text, const std::string& needle)
{
    std::string out;
    size_t begin = 0;
    while (begin < text.size()) {
        size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            end = text.size();
        }
        const std::string line = text.substr(begin, end - begin);
        if (line.find(needle) != std::string::npos) {
            out += line + "\n";
        }
        begin = end + 1;
    }
    return out;
}

double cpuSeconds()
{
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Read and write system calls of the calling thread so far, from its
// /proc/thread-self/io (syscr, syscw); nothing when that cannot be read.
std::optional<std::pair<uint64_t, uint64_t>> threadIoCalls()
{
    std::ifstream in("/proc/thread-self/io");
    std::string key;
    uint64_t value = 0;
    std::optional<uint64_t> reads;
    std::optional<uint64_t> writes;
    while (in >> key >> value) {
        if (key == "syscr:") {
            reads = value;
        } else if (key == "syscw:") {
            writes = value;
        }
    }
    if (!reads || !writes) {
        return std::nullopt;
    }
    return std::make_pair(*reads, *writes);
}

// The octets of one frame around data, as the framing sends them.
Bytes framed(const Bytes& data)
{
    Bytes octets;
    HdlcContext context {};
    HDLC_init(
        &context, [](char octet, void* user) { static_cast<Bytes*>(user)->push_back(static_cast<uint8_t>(octet)); },
        nullptr, &octets);
    HDLC_transmit(&context, data.data(), static_cast<unsigned short>(data.size()));
    return octets;
}

class DriverTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/driver-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        dir = pattern;
        path = dir + "/coin";
        Log::open("driver-test", true, false);
        Log::setLevel(Log::Debug);
        testing::internal::CaptureStderr();
        capturing = true;
        board = std::make_unique<BoardEmulator>(path);
        board->start();
        driver = std::make_unique<Driver>(path);
        driver->setAnswerWait(AnswerWait);
        driver->activeChanged.connect([this](bool state) { (state ? becameActive : becameInactive)++; });
        driver->deviceReopened.connect([this] { reopened++; });
    }

    void TearDown() override
    {
        driver.reset();
        board.reset();
        capturedLog();
        Log::setLevel(Log::Info);
        std::system(("rm -rf " + dir).c_str());
    }

    // Everything logged since the capture began or since the last call;
    // the capture goes on.
    std::string logSoFar()
    {
        std::string text = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return text;
    }

    // Everything logged so far; ends the capture.
    const std::string& capturedLog()
    {
        if (capturing) {
            log = testing::internal::GetCapturedStderr();
            capturing = false;
        }
        return log;
    }

    void startActive()
    {
        driver->start();
        ASSERT_TRUE(eventually([this] { return driver->isActive() && board->hasSession(); }));
        ASSERT_TRUE(eventually([this] { return becameActive == 1; }));
    }

    size_t handshakes() const
    {
        size_t count = 0;
        for (const auto& request : board->received()) {
            if (request.payload.size() >= 2 && request.payload[0] == 0x01 && request.payload[1] == 0x00) {
                ++count;
            }
        }
        return count;
    }

    // Sends a plain indication behind whatever the board sent before and
    // waits for it: the listener handles the line in order, so everything
    // earlier has been handled (and logged) once it arrives.
    bool listenerCaughtUp()
    {
        const Bytes marker = {0x7F, 0x4D, 0x41, 0x52, 0x4B};
        auto seen = std::make_shared<std::promise<void>>();
        auto once = std::make_shared<std::once_flag>();
        const int slot = driver->indicationReceived.connect([seen, once, marker](const Bytes& payload, FrameFlags) {
            if (payload == marker) {
                std::call_once(*once, [&seen] { seen->set_value(); });
            }
        });
        board->sendPacket(0x01, 0x00, marker);
        const bool arrived = seen->get_future().wait_for(5s) == std::future_status::ready;
        driver->indicationReceived.disconnect(slot);
        return arrived;
    }

    ErrorCode send(const Bytes& command, Bytes& answer, FrameFlags flags)
    {
        return driver->transmit(command, answer, flags);
    }

    std::string dir;
    std::string path;
    std::unique_ptr<BoardEmulator> board;
    std::unique_ptr<Driver> driver;
    std::atomic<int> becameActive {0};
    std::atomic<int> becameInactive {0};
    std::atomic<int> reopened {0};
    bool capturing = false;
    std::string log;
};

} // namespace

TEST(DriverKeys, DerivationVectors)
{
    LinkKey r1 {};
    for (size_t i = 0; i < r1.size(); ++i) {
        r1[i] = static_cast<uint8_t>(i);
    }
    const LinkKey c1 = {0x14, 0x8a, 0xb8, 0x85, 0x86, 0xb0, 0xdc, 0x62, 0x75, 0xf9, 0x15, 0x86, 0xe5, 0xc5, 0x73, 0x67};
    EXPECT_EQ(c1, Driver::theSecretAlgorithm(r1));

    const LinkKey r2 = {0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90};
    const LinkKey c2 = {0x5a, 0x74, 0x92, 0xfc, 0x31, 0x46, 0x11, 0xee, 0xa3, 0x31, 0xe8, 0x05, 0x26, 0xa5, 0x85, 0xb1};
    EXPECT_EQ(c2, Driver::theSecretAlgorithm(r2));

    Bytes pKey;
    for (uint8_t b = 0x10; b <= 0x1f; ++b) {
        pKey.push_back(b);
    }
    const Bytes enciphered = {0xf8, 0xc6, 0xfd, 0xd6, 0x9e, 0xab, 0x7a, 0xf8, 0x38, 0x51, 0x62, 0x98, 0xc9, 0x7b, 0x8f, 0xd1};
    EXPECT_EQ(enciphered, Driver::encipherKey(c1, pKey));
    EXPECT_EQ(pKey, Driver::decipherKey(c1, enciphered));

    EXPECT_NE(Driver::generateRandomKey(), Driver::generateRandomKey());
    EXPECT_EQ(0xB00710ADu, CoinBoard::LinkSecrets::RebootGuardWord);
}

TEST_F(DriverTest, HandshakeOnStartAndRoundTrips)
{
    startActive();
    const auto requests = board->received();
    ASSERT_FALSE(requests.empty());
    const auto& hello = requests.front();
    EXPECT_EQ(0x00, hello.flags);
    ASSERT_EQ(18u, hello.payload.size());
    EXPECT_EQ(0x01, hello.payload[0]);
    EXPECT_EQ(0x00, hello.payload[1]);
    EXPECT_TRUE(driver->isRunning());

    Bytes answer;
    EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));
    EXPECT_EQ((Bytes {0x00, 0x11, 0x22, 0x33, 0x44}), answer);
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    EXPECT_EQ((Bytes {0x00, 0xA1, 0xB2, 0xC3, 0xD4}), answer);
    const auto last = board->received().back();
    EXPECT_TRUE(last.enciphered);
    EXPECT_TRUE(last.crcOk);
    EXPECT_EQ(MgmtHeartbeat, last.payload);

    // Indications arrive enciphered while there is a session.
    std::promise<std::pair<Bytes, FrameFlags>> indication;
    driver->indicationReceived.connect(
        [&indication](const Bytes& payload, FrameFlags flags) { indication.set_value({payload, flags}); });
    board->sendIndication({0x40, 0x01, 0x02});
    auto future = indication.get_future();
    ASSERT_EQ(std::future_status::ready, future.wait_for(3s));
    const auto got = future.get();
    EXPECT_EQ((Bytes {0x40, 0x01, 0x02}), got.first);
    EXPECT_EQ(static_cast<FrameFlags>(0x03), got.second);

    // The longest command goes out whole; the board does not know it.
    Bytes longest(200, 0x5A);
    longest[0] = 0x20;
    longest[1] = 0x01;
    EXPECT_EQ(Common::Success, send(longest, answer, FrameFlags::Encrypted));
    EXPECT_EQ(Bytes {0xF1}, answer);
    EXPECT_EQ(longest, board->received().back().payload);

    // Commands that cannot be sent as they are.
    Bytes untouched = {0xEE};
    EXPECT_EQ(Common::InvalidArgument, send(Bytes(201, 0x00), untouched, FrameFlags::None));
    EXPECT_EQ(Bytes {0xEE}, untouched);
    EXPECT_EQ(Common::TransmissionRequestMalformed, send(Bytes {0x00}, untouched, FrameFlags::None));
    EXPECT_EQ(Bytes {0xEE}, untouched);
    const size_t before = board->received().size();
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(before, board->received().size());

    EXPECT_EQ(1, becameActive);
    EXPECT_EQ(0, becameInactive);

    // No key material reaches the log: neither the R-Key sent in plain nor
    // the session key, nor the enciphered session key of the answer.
    const Bytes rKey(hello.payload.begin() + 2, hello.payload.end());
    const auto session = board->sessionKey();
    ASSERT_TRUE(session);
    driver.reset();
    const std::string& text = capturedLog();
    EXPECT_NE(std::string::npos, text.find("Handshake: Success (attempts=0)"));
    EXPECT_EQ(std::string::npos, text.find(Common::Helpers::hexStr(Bytes(rKey.begin(), rKey.begin() + 6))));
    EXPECT_EQ(std::string::npos, text.find(Common::Helpers::hexStr(Bytes(session->begin(), session->begin() + 6))));
    EXPECT_EQ(std::string::npos, text.find(Common::Helpers::hexStr(Bytes(session->begin() + 8, session->end()))));
}

TEST_F(DriverTest, LostAnswerIsRetransmittedOnceAndExecutedOnce)
{
    startActive();
    board->clearReceived();
    board->dropAnswers(1);
    Bytes answer;
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    EXPECT_EQ((Bytes {0x00, 0xA1, 0xB2, 0xC3, 0xD4}), answer);
    const auto requests = board->received();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(requests[0].sequence, requests[1].sequence);
    EXPECT_EQ(requests[0].raw, requests[1].raw);
    EXPECT_TRUE(requests[1].repeated);
    EXPECT_EQ(1u, board->executions(0x10, 0xF0));
    EXPECT_TRUE(driver->isActive());
    EXPECT_EQ(0, becameInactive);
}

TEST_F(DriverTest, TwoLostAnswersEndTheSession)
{
    startActive();
    const size_t handshakesBefore = handshakes();
    board->dropAnswers(2);
    Bytes answer = {0xEE};
    EXPECT_EQ(Common::TransmissionTimeout, send(DeviceHeartbeat, answer, FrameFlags::None));
    EXPECT_EQ(Bytes {0xEE}, answer);
    EXPECT_FALSE(driver->isActive());
    EXPECT_EQ(1, becameInactive);
    // A new session follows on its own.
    ASSERT_TRUE(eventually([&] { return becameActive == 2; }));
    EXPECT_EQ(handshakesBefore + 1, handshakes());
    EXPECT_TRUE(driver->isActive());
    EXPECT_EQ(1, becameInactive);

    driver.reset();
    const std::string& text = capturedLog();
    EXPECT_EQ(1u, countOf(text, "Printing the last "));
    EXPECT_NE(std::string::npos, text.find("Debug: method=transmit sequence="));
    EXPECT_NE(std::string::npos, text.find("result=TransmissionTimeout"));
}

TEST_F(DriverTest, CallerDuringRetransmissionFailsAtOnce)
{
    startActive();
    board->clearReceived();
    board->dropAnswers(2);
    std::atomic<bool> firstDone {false};
    auto first = std::async(std::launch::async, [&] {
        Bytes answer;
        const ErrorCode ec = send(DeviceHeartbeat, answer, FrameFlags::None);
        firstDone = true;
        return ec;
    });
    ASSERT_TRUE(board->waitForRequests(2, 5000));
    Bytes answer;
    EXPECT_EQ(Common::TransmissionTimeout, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    EXPECT_FALSE(firstDone) << "the second caller waited for the first exchange";
    EXPECT_EQ(Common::TransmissionTimeout, first.get());
    for (const auto& request : board->received()) {
        EXPECT_NE(MgmtHeartbeat, request.payload);
    }
}

TEST_F(DriverTest, SecondCallerWaitsForTheLink)
{
    startActive();
    board->clearReceived();
    board->clearSent();
    board->delayNextAnswer(250);
    auto first = std::async(std::launch::async, [&] {
        Bytes answer;
        return send(DeviceHeartbeat, answer, FrameFlags::None);
    });
    ASSERT_TRUE(board->waitForRequests(1, 5000));
    Bytes answer;
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    EXPECT_EQ(Common::Success, first.get());
    const auto requests = board->received();
    ASSERT_EQ(2u, requests.size());
    const auto sent = board->sent();
    ASSERT_FALSE(sent.empty());
    // The second request left only after the first answer had arrived.
    EXPECT_GE(requests[1].time, sent.front().time);
}

// Extensions of one exchange, by the sequence number in the log lines.
size_t extensionsOf(const std::string& text, uint8_t sequence)
{
    return countLogLines(text, "sequence=" + std::to_string(sequence) + " : Got extension +5ms");
}

TEST_F(DriverTest, WaitIsExtendedWhileBytesKeepArriving)
{
    struct Case {
        const char* settings;
        int junkIntervalMs;
        size_t extensions;
    } cases[] = {
        {R"({})", 1, 6},
        {R"({"timeoutExtensionMs": 7, "maxTimeoutExtensionMs": 30})", 1, 5},
        {R"({"timeoutExtensionMs": 140, "maxTimeoutExtensionMs": 600})", 5, 5},
        // A zero step could never reach the cap: no extension at all.
        {R"({"timeoutExtensionMs": 0})", 1, 0},
    };
    startActive();
    // A loaded machine may leave a window without a byte, which ends the
    // extensions early (as it should); so each case is tried until it
    // reaches its count, a few times at most, and must never pass it.
    constexpr int Attempts = 8;
    std::string text;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        driver->configSet(DriverConfig(nlohmann::json::parse(c.settings)));
        size_t most = 0;
        std::string tried;
        for (int attempt = 0; attempt < Attempts; ++attempt) {
            board->clearReceived();
            AnswerFault fault;
            fault.drop = true;
            fault.junkMs = static_cast<int>(AnswerWait.count()) + 1000;
            fault.junkIntervalMs = c.junkIntervalMs;
            board->injectAnswerFault(fault, 1);
            Bytes answer;
            // The first sending is lost under junk; the retransmission is answered.
            EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));
            ASSERT_FALSE(board->received().empty());
            const uint8_t sequence = board->received().front().sequence;
            const std::string attemptLog = logSoFar();
            const size_t count = extensionsOf(attemptLog, sequence);
            EXPECT_LE(count, c.extensions) << linesWith(attemptLog, " : ");
            most = std::max(most, count);
            tried += linesWith(attemptLog, " : ");
            text += attemptLog;
            ASSERT_TRUE(eventually([this] { return driver->isActive(); }));
            if (most == c.extensions) {
                break;
            }
        }
        EXPECT_EQ(c.extensions, most) << tried;
    }
    EXPECT_NE(std::string::npos, text.find("Got extension +5ms (total=30)"));
    EXPECT_NE(std::string::npos, text.find("Got extension +5ms (total=35)"));
    EXPECT_NE(std::string::npos, text.find("Got extension +5ms (total=700)"));
    EXPECT_NE(std::string::npos, text.find("Received something else: true"));
}

TEST_F(DriverTest, LateAnswerDuringExtensionCompletesTheExchange)
{
    startActive();
    driver->configSet(DriverConfig(nlohmann::json::parse(R"({"timeoutExtensionMs": 100, "maxTimeoutExtensionMs": 600})")));
    AnswerFault fault;
    fault.delayMs = static_cast<int>(AnswerWait.count()) + 150;
    fault.junkMs = static_cast<int>(AnswerWait.count()) + 400;
    fault.junkIntervalMs = 5;
    board->injectAnswerFault(fault, 1);
    board->clearReceived();
    Bytes answer;
    EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));
    EXPECT_EQ(1u, board->received().size()) << "no retransmission";
}

TEST_F(DriverTest, BadAnswersInvalidateTheSession)
{
    startActive();
    struct Case {
        const char* name;
        AnswerFault fault;
    };
    std::vector<Case> cases;
    cases.push_back({"wrong CRC-8", [] { AnswerFault f; f.wrongCrc = true; return f; }()});
    cases.push_back({"authentication failed", [] { AnswerFault f; f.authFailed = true; return f; }()});
    int expectedActive = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t handshakesBefore = handshakes();
        board->injectAnswerFault(c.fault, 1);
        Bytes answer = {0xEE};
        EXPECT_EQ(Common::TransmissionAuthenticationFailed, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
        EXPECT_TRUE(answer.empty());
        ++expectedActive;
        ASSERT_TRUE(eventually([&] { return becameActive == expectedActive; }));
        EXPECT_EQ(handshakesBefore + 1, handshakes());
        EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    }

    // A plain request for a command the board wants enciphered.
    Bytes answer = {0xEE};
    EXPECT_EQ(Common::TransmissionAuthenticationFailed, send(MgmtHeartbeat, answer, FrameFlags::None));
    EXPECT_TRUE(answer.empty());
    ASSERT_TRUE(eventually([&] { return becameActive == expectedActive + 1; }));
    EXPECT_EQ(0, becameInactive);
}

TEST_F(DriverTest, SequenceAndSizeFaults)
{
    startActive();
    Bytes answer;
    // An answer carrying the previous number is ignored; the retransmission
    // gets the real one.
    AnswerFault previous;
    previous.sequenceOffset = -1;
    board->injectAnswerFault(previous, 1);
    EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));
    // A size byte larger than its packet counts as a missing answer.
    AnswerFault size;
    size.sizeTooLarge = true;
    board->injectAnswerFault(size, 1);
    EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));
    // A second copy of an answer already taken is ignored.
    AnswerFault twice;
    twice.repeatAfterMs = 20;
    board->injectAnswerFault(twice, 1);
    EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));
    std::this_thread::sleep_for(150ms);
    EXPECT_EQ(1, becameActive);

    // One above the current number: the session is broken.
    AnswerFault next;
    next.sequenceOffset = 1;
    board->injectAnswerFault(next, 1);
    EXPECT_EQ(Common::TransmissionAuthenticationFailed, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    ASSERT_TRUE(eventually([&] { return becameActive == 2; }));

    driver.reset();
    const std::string& text = capturedLog();
    EXPECT_NE(std::string::npos, text.find("message=\"Ignoring duplicate previous response\""));
    EXPECT_NE(std::string::npos, text.find("message=\"reported size mismatch\""));
    EXPECT_NE(std::string::npos, text.find("message=\"Ignoring duplicate current response\""));
    EXPECT_NE(std::string::npos, text.find("message=\"Unexpected sequence! Authentication Broken!\""));
}

TEST_F(DriverTest, FrameFaultsAreSurvived)
{
    startActive();
    for (auto fault : {BoardEmu::FrameFault::FlipFcsBit, BoardEmu::FrameFault::FlipDataBit,
                       BoardEmu::FrameFault::GarbageBefore, BoardEmu::FrameFault::AbortSequence,
                       BoardEmu::FrameFault::Overlong}) {
        board->injectFrameFault(fault, 1);
        Bytes answer;
        EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None)) << static_cast<int>(fault);
        EXPECT_EQ((Bytes {0x00, 0x11, 0x22, 0x33, 0x44}), answer);
    }
    // A good frame too short to be a packet, and an enciphered one that is
    // not whole blocks.
    board->sendFrame({0x01, 0x02, 0x03});
    board->sendFrame({0x03, 0x00, 0x01, 0x00, 0x40, 0x00});
    Bytes answer;
    EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));
    EXPECT_EQ(1, becameActive);
    driver.reset();
    const std::string& text = capturedLog();
    EXPECT_NE(std::string::npos, text.find("Dropping frame: smaller than 4 bytes."));
    EXPECT_NE(std::string::npos, text.find("message=\"decipher: payload not multiple of 8\""));
}

TEST_F(DriverTest, HandshakeFailures)
{
    struct Case {
        HandshakeFault fault;
        const char* line;
    } cases[] = {
        {HandshakeFault::CodeOnly, "Handshake failed: malformed response (0 bytes after the code)"},
        {HandshakeFault::ShortKey, "Handshake failed: malformed response (12 bytes after the code)"},
        {HandshakeFault::NoAnswer,
         "Handshake failed: TransmissionTimeout (This message will not be repeated, but will keep retrying...)"},
    };
    startActive();
    for (const auto& c : cases) {
        board->setHandshakeFault(c.fault, 2);
        const size_t before = handshakes();
        const ErrorCode ec = driver->handshake();
        EXPECT_EQ(c.fault == HandshakeFault::NoAnswer ? Common::TransmissionTimeout : Common::TransmissionResponseMalformed,
                  ec);
        // The session thread takes over with the second faulty handshake and
        // then succeeds.
        ASSERT_TRUE(eventually([&] { return handshakes() >= before + 3 && driver->isActive(); }, 10000ms));
        Bytes answer;
        EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    }

    // A wrong C-Key gives the host a key the board does not use.
    board->setHandshakeFault(HandshakeFault::WrongCKey, 1);
    EXPECT_EQ(Common::Success, driver->handshake());
    Bytes answer;
    EXPECT_EQ(Common::TransmissionAuthenticationFailed, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    ASSERT_TRUE(eventually([&] { return board->hasSession() && driver->isActive(); }));
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));

    driver.reset();
    const std::string& text = capturedLog();
    for (const auto& c : cases) {
        EXPECT_NE(std::string::npos, text.find(c.line)) << c.line;
    }
    EXPECT_EQ(1u, countOf(text, "Handshake failed: TransmissionTimeout"));
    EXPECT_NE(std::string::npos, text.find("Handshake: Success (attempts=2)"));
}

TEST_F(DriverTest, EmergencyHandshakeWithoutSession)
{
    startActive();
    // Keep the session thread from renewing the session first. Its handshakes
    // fail at once, so that it never holds the link long enough to make the
    // command quick-fail behind a retransmission.
    board->setHandshakeFault(HandshakeFault::CodeOnly, -1);
    board->injectAnswerFault([] { AnswerFault f; f.authFailed = true; return f; }(), 1);
    Bytes answer;
    EXPECT_EQ(Common::TransmissionAuthenticationFailed, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    const int inactiveBefore = becameInactive;
    EXPECT_EQ(Common::TransmissionResponseMalformed, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    EXPECT_FALSE(driver->isActive());
    EXPECT_GT(becameInactive, inactiveBefore);
    board->clearFaults();
    ASSERT_TRUE(eventually([&] { return driver->isActive(); }, 10000ms));
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));

    driver.reset();
    EXPECT_NE(std::string::npos, capturedLog().find("Transmit: Emergency handshake failed"));
}

TEST_F(DriverTest, RebootMakesTheLinkInactiveWhileWaiting)
{
    // The answer comes well after the request is seen, and well within the wait.
    driver->setAnswerWait(10s);
    startActive();
    board->setRebootDelay(50);
    board->delayNextAnswer(1500);
    const uint32_t guard = CoinBoard::LinkSecrets::RebootGuardWord;
    const Bytes reboot = {0x10, 0xFF, static_cast<uint8_t>(guard), static_cast<uint8_t>(guard >> 8),
                          static_cast<uint8_t>(guard >> 16), static_cast<uint8_t>(guard >> 24)};
    auto result = std::async(std::launch::async, [&] {
        Bytes answer;
        return send(reboot, answer, FrameFlags::Encrypted);
    });
    // The host clears the flag before the request goes out, so it is clear
    // once the board has the request.
    ASSERT_TRUE(board->waitUntil([](const std::vector<BoardEmu::Request>& r) { return !r.empty() && r.back().payload.size() == 6 && r.back().payload[1] == 0xFF; }, 5000));
    EXPECT_FALSE(driver->isActive());
    EXPECT_EQ(Common::Success, result.get());
    EXPECT_TRUE(driver->isActive());
    // The board restarts and forgets the key: the next enciphered command
    // fails once, and the link recovers with a new session.
    ASSERT_TRUE(eventually([&] { return board->restartCount() == 1; }));
    Bytes answer;
    EXPECT_EQ(Common::TransmissionAuthenticationFailed, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    ASSERT_TRUE(eventually([&] { return board->hasSession() && driver->isActive(); }));
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
}

TEST_F(DriverTest, VanishedDeviceNodeComesBack)
{
    startActive();
    {
        // The node comes back only once the driver has seen it gone:
        // restored before its next look, nothing would have vanished for it.
        const LogTap tap;
        board->removeNode();
        ASSERT_TRUE(tap.waitFor(
            "Could not open '" + path + "': No such file or directory. Will keep trying to open every 2sec", 10000));
    }
    board->restoreNode();
    ASSERT_TRUE(eventually([&] { return reopened == 1; }));
    Bytes answer;
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    EXPECT_EQ(1, reopened);

    driver.reset();
    const std::string& text = capturedLog();
    EXPECT_EQ(1u, countOf(text, "Could not open '" + path + "': No such file or directory. Will keep trying to open every 2sec"));
    EXPECT_EQ(1u, countOf(text, "SerialPort: Re-Opening '" + path + "' ..."));
    EXPECT_EQ(1u, countOf(text, "SerialPort: Device '" + path + "' opened successfully"));
}

TEST_F(DriverTest, HungUpLineDoesNotSpinAndANewBoardIsFound)
{
    startActive();
    // The board goes away entirely: the line hangs up and the node vanishes.
    board->stop();
    std::this_thread::sleep_for(300ms);
    const double cpuBefore = cpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1500ms);
    const double cpu = cpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_LT(cpu, wall * 0.5) << "the driver's threads spin on a dead line";

    // A new board on the same path: the device is reopened and a new session made.
    board = std::make_unique<BoardEmulator>(path);
    board->start();
    ASSERT_TRUE(eventually([&] { return reopened == 1; }, 10000ms));
    // The new board knows no session: the link makes one after reopening,
    // before any command needs it.
    ASSERT_TRUE(eventually([&] { return board->hasSession() && driver->isActive() && becameActive == 2; }));
    Bytes answer;
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    EXPECT_EQ(1, becameInactive);

    driver.reset();
    EXPECT_EQ(1u, countOf(capturedLog(), "SerialPort: the line of '" + path + "' hung up; reopening"));
}

TEST_F(DriverTest, ReplacedNodeIsReopenedWhileTheSessionIsValid)
{
    startActive();
    // Another board appears behind the path while the first one's line stays
    // up: only the node tells.
    BoardEmulator other(dir + "/other");
    other.start();
    const std::string next = path + ".next";
    ASSERT_EQ(0, symlink(other.slavePath().c_str(), next.c_str()));
    ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
    ASSERT_TRUE(eventually([&] { return reopened == 1; }));
    ASSERT_TRUE(eventually([&] { return other.hasSession() && driver->isActive() && becameActive == 2; }));
    other.clearReceived();
    Bytes answer;
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    ASSERT_TRUE(other.waitForRequests(1, 2000));
    EXPECT_EQ(MgmtHeartbeat, other.received().back().payload);
    EXPECT_EQ(1, reopened);
}

TEST_F(DriverTest, Lifecycle)
{
    // Never started.
    EXPECT_FALSE(driver->isActive());
    EXPECT_FALSE(driver->isRunning());
    driver->stop();
    Bytes answer;
    EXPECT_EQ(Common::TransmissionTimeout, send(DeviceHeartbeat, answer, FrameFlags::None));

    // Started twice, stopped: the link is no longer active.
    startActive();
    driver->start();
    EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));
    driver->stop();
    EXPECT_FALSE(driver->isActive());
    EXPECT_FALSE(driver->isRunning());
    EXPECT_EQ(Common::TransmissionTimeout, send(DeviceHeartbeat, answer, FrameFlags::None));

    // A failed start, then stop, a good start and the destructor.
    Driver missing(dir + "/nothing");
    try {
        missing.start();
        FAIL() << "started on a missing device";
    } catch (const std::invalid_argument& e) {
        const std::string what = e.what();
        EXPECT_EQ(0u, what.find("SerialPort.open(" + dir + "/nothing) failed: No such file or directory."));
    }
    missing.stop();
    missing.stop();
    ASSERT_EQ(0, symlink(board->slavePath().c_str(), (dir + "/nothing").c_str()));
    board->removeNode();
    missing.setAnswerWait(AnswerWait);
    missing.start();
    EXPECT_TRUE(eventually([&] { return missing.isActive(); }));

    const std::string& text = capturedLog();
    EXPECT_EQ(1u, countOf(text, "Opening " + path + "\n") + countOf(text, "Opening " + path + "\x1b"));
    EXPECT_GE(countOf(text, "[Driver] Starting..."), 2u);
}

TEST_F(DriverTest, FailedReopenIsRetriedWhileTheNodeStays)
{
    startActive();
    board->removeNode();
    std::this_thread::sleep_for(300ms);
    // The node comes back as something that is not a terminal; the driver's
    // attempt on it is seen as it closes the file again (a missed one is
    // followed by the next one, a retry period later).
    ASSERT_EQ(0, std::system(("touch " + path).c_str()));
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_CLOSE), 0);
    pollfd closed {watch, POLLIN, 0};
    EXPECT_EQ(1, poll(&closed, 1, 20000)) << "no attempt on the file";
    close(watch);
    EXPECT_EQ(0, reopened);
    ASSERT_EQ(0, unlink(path.c_str()));
    ASSERT_EQ(0, symlink(board->slavePath().c_str(), path.c_str()));
    ASSERT_TRUE(eventually([&] { return reopened == 1; }, 4000ms));
    Bytes answer;
    EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));

    driver.reset();
    const std::string& text = capturedLog();
    EXPECT_EQ(1u, countOf(text, "SerialPort: could not open device (" + path + "): Inappropriate ioctl for device"));
    EXPECT_GE(countOf(text, "SerialPort: Re-Opening '" + path + "' ..."), 2u);
}

TEST_F(DriverTest, HistoryLeavesQuietCommandsOut)
{
    startActive();
    driver->debugDump();
    Log::info("---- mark ----");
    Bytes answer;
    EXPECT_EQ(Common::Success, send(DeviceHeartbeat, answer, FrameFlags::None));
    driver->debugDump();
    Log::info("---- mark ----");
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));
    driver->debugDump();

    driver.reset();
    const std::string& text = capturedLog();
    const size_t first = text.find("---- mark ----");
    const size_t second = text.find("---- mark ----", first + 1);
    ASSERT_NE(std::string::npos, second);
    const std::string heartbeat = linesWith(text.substr(first, second - first), "Debug: ");
    EXPECT_EQ(std::string::npos, heartbeat.find("Transmit: [")) << heartbeat;
    EXPECT_EQ(std::string::npos, heartbeat.find("command_size=")) << heartbeat;
    EXPECT_NE(std::string::npos, heartbeat.find("result=Success")) << heartbeat;
    const std::string management = linesWith(text.substr(second), "Debug: ");
    EXPECT_NE(std::string::npos, management.find("Debug: Transmit: [10 f0 a1 b2 c3 d4 ]")) << management;
    EXPECT_NE(std::string::npos, management.find("command_size=6 packet_size=17 flags=0x02")) << management;
    EXPECT_NE(std::string::npos, management.find("result=Success")) << management;
}

TEST_F(DriverTest, LateAnswerAfterTimeOutChangesNothing)
{
    startActive();
    // With the node gone the session thread stays away from the link, so
    // nothing else takes a sequence number meanwhile.
    board->removeNode();
    board->clearReceived();
    board->dropAnswers(2);
    Bytes answer;
    EXPECT_EQ(Common::TransmissionTimeout, send(DeviceHeartbeat, answer, FrameFlags::None));
    ASSERT_FALSE(board->received().empty());
    const uint8_t sequence = board->received().back().sequence;
    board->sendPacket(0x00, sequence, {0x00, 0x11, 0x22, 0x33, 0x44});
    board->sendPacket(0x00, static_cast<uint8_t>(sequence - 1), {0x00});
    ASSERT_TRUE(listenerCaughtUp());
    EXPECT_FALSE(driver->isActive());
    EXPECT_EQ(1, becameInactive);

    driver.reset();
    const std::string& text = capturedLog();
    EXPECT_NE(std::string::npos, text.find(" sequence=" + std::to_string(sequence) +
                                           " encrypted=false sync=true size=5 parsed=\"00 11 22 33 44 \" "
                                           "error_message=\"not expected sync message\""));
    EXPECT_NE(std::string::npos, text.find("message=\"Ignoring duplicate previous response\""));
}

TEST_F(DriverTest, IndicationWithWrongCrcFailsTheWaitingExchange)
{
    startActive();
    board->delayNextAnswer(1000);
    auto result = std::async(std::launch::async, [&] {
        Bytes answer = {0xEE};
        const ErrorCode ec = send(MgmtHeartbeat, answer, FrameFlags::Encrypted);
        return std::make_pair(ec, answer);
    });
    ASSERT_TRUE(board->waitUntil(
        [](const std::vector<BoardEmu::Request>& r) { return !r.empty() && r.back().payload.size() > 1 && r.back().payload[1] == 0xF0; },
        5000));
    Bytes indication = CoinBoard::LinkPacket::build(0x01, 0x33, {0x40, 0x01});
    indication[CoinBoard::LinkPacket::CrcOffset] ^= 0x10;
    board->sendFrame(indication);
    const auto [ec, answer] = result.get();
    EXPECT_EQ(Common::TransmissionAuthenticationFailed, ec);
    EXPECT_TRUE(answer.empty());
    ASSERT_TRUE(eventually([&] { return becameActive == 2; }));
    driver.reset();
    EXPECT_NE(std::string::npos, capturedLog().find("  - Wrong CRC in sequence=51 (actual="));
}

TEST_F(DriverTest, LateHandshakeAnswerShowsNoKeyBytes)
{
    startActive();
    // Keep the session thread away from the link once it has seen the node
    // go; should it still take the link, the late answers are merely dropped
    // for another reason.
    board->removeNode();
    std::this_thread::sleep_for(300ms);
    board->setHandshakeFault(HandshakeFault::NoAnswer, 1);
    board->clearReceived();
    EXPECT_EQ(Common::TransmissionTimeout, driver->handshake());
    ASSERT_FALSE(board->received().empty());
    const uint8_t sequence = board->received().back().sequence;
    // The board's answer comes after the host gave up, and once more.
    const Bytes keyAnswer = {0x00, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7,
                             0xC8, 0xC9, 0xCA, 0xCB, 0xCC, 0xCD, 0xCE, 0xCF};
    board->sendPacket(0x00, sequence, keyAnswer);
    board->sendPacket(0x00, sequence, keyAnswer);
    ASSERT_TRUE(listenerCaughtUp());

    driver.reset();
    const std::string& text = capturedLog();
    const std::string received = linesWith(linesWith(text, "method=receive"), " sequence=" + std::to_string(sequence) + " ");
    EXPECT_EQ(2u, countLogLines(received, "method=receive")) << received;
    EXPECT_EQ(std::string::npos, text.find("c0 c1 c2 c3")) << received;
}

TEST_F(DriverTest, EachFrameLeavesInOneWrite)
{
    startActive();
    if (!threadIoCalls()) {
        GTEST_SKIP() << "no /proc/thread-self/io";
    }
    // Long enough that nothing is sent twice; quiet, so that this thread
    // writes nothing but frames.
    driver->setAnswerWait(10000ms);
    Log::setLevel(Log::Error);
    Bytes longest(200, 0x5A);
    longest[0] = 0x20;
    longest[1] = 0x01;
    const std::vector<std::pair<Bytes, FrameFlags>> commands = {
        {DeviceHeartbeat, FrameFlags::None},
        {MgmtHeartbeat, FrameFlags::Encrypted},
        {longest, FrameFlags::Encrypted},
    };
    for (const auto& [command, flags] : commands) {
        // Reading the counters costs reads of its own: measured, then left out.
        const auto before = threadIoCalls();
        const auto probe = threadIoCalls();
        Bytes answer;
        const ErrorCode ec = send(command, answer, flags);
        const auto after = threadIoCalls();
        ASSERT_EQ(Common::Success, ec) << command.size() << " bytes";
        const uint64_t ownReads = probe->first - before->first;
        EXPECT_EQ(1u, after->second - probe->second) << "writes for a command of " << command.size() << " bytes";
        EXPECT_EQ(0u, after->first - probe->first - ownReads) << "the sender reads nothing itself";
        EXPECT_EQ(command, board->received().back().payload);
    }
    Log::setLevel(Log::Debug);
}

// The listener hands the deframer whatever one read brought: frames run
// across reads and several share one, and each is still delivered whole,
// once, in order; a damaged one among them is dropped alone.
TEST(DriverBlocks, FramesAcrossAndWithinReadsArriveInOrder)
{
    Log::setLevel(Log::Error);
    const Bytes first = {0x40, 0x01, 0x7E, 0x7D};
    const Bytes second(40, 0x33);
    const Bytes third = {0x40, 0x03};
    const Bytes fourth = {0x41, 0x00, 0x02};
    Bytes line = {0x55, 0x55};
    const auto append = [&line](const Bytes& octets) { line.insert(line.end(), octets.begin(), octets.end()); };
    append(framed(CoinBoard::LinkPacket::build(0x01, 1, first)));
    append(framed(CoinBoard::LinkPacket::build(0x01, 2, second)));
    Bytes damaged = framed(CoinBoard::LinkPacket::build(0x01, 3, third));
    damaged[3] ^= 0x01;
    append(damaged);
    append(framed(CoinBoard::LinkPacket::build(0x01, 4, fourth)));

    for (const size_t blockSize : {size_t(1), size_t(7), size_t(64), size_t(250), line.size()}) {
        Driver driver("/nonexistent/coin-blocks");
        std::vector<Bytes> delivered;
        driver.indicationReceived.connect([&delivered](const Bytes& payload, FrameFlags) { delivered.push_back(payload); });
        for (size_t at = 0; at < line.size(); at += blockSize) {
            driver.octetsReceived(line.data() + at, std::min(blockSize, line.size() - at));
        }
        EXPECT_EQ((std::vector<Bytes> {first, second, fourth}), delivered) << "blocks of " << blockSize;
    }
    Log::setLevel(Log::Info);
}

TEST_F(DriverTest, FailingSlotsDoNotStopTheLink)
{
    driver->activeChanged.connect([](bool) { throw std::runtime_error("active slot failed"); });
    driver->indicationReceived.connect(
        [](const Bytes&, FrameFlags) { throw std::runtime_error("indication slot failed"); });
    startActive();
    board->sendIndication({0x40, 0x01, 0x02});
    // The loss of the link is announced on this thread, its return on the
    // session thread: neither may be unwound by the slot.
    board->dropAnswers(2);
    Bytes answer;
    EXPECT_EQ(Common::TransmissionTimeout, send(DeviceHeartbeat, answer, FrameFlags::None));
    EXPECT_EQ(1, becameInactive);
    ASSERT_TRUE(eventually([&] { return becameActive == 2 && driver->isActive(); }));
    EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));

    driver.reset();
    const std::string& text = capturedLog();
    EXPECT_EQ(3u, countOf(text, "Slot of activeChanged failed: active slot failed"));
    EXPECT_EQ(1u, countOf(text, "Received packet not handled: indication slot failed"));
}

// The host restarts and its first sequence number is the one it used last:
// the board takes the handshake for a retransmission and answers it with
// its last answer. The handshake must neither use that answer nor wait it
// out: a fresh handshake with the next number follows at once.
TEST_F(DriverTest, ReplayedAnswerToTheHandshakeIsFollowedByAFreshOneAtOnce)
{
    struct Case {
        const char* name;
        FrameFlags lastAnswer;      // how the last run's last exchange went
        const char* line;           // what the new run logs about the replay
        const char* success;
    } cases[] = {
        {"enciphered", FrameFlags::Encrypted, "Handshake: the board replayed an earlier answer; a fresh handshake follows",
         "Handshake: Success (attempts=1)"},
        // Unreadable as a key: the session thread's next handshake follows.
        {"plain", FrameFlags::None, "Handshake failed: malformed response (4 bytes after the code)",
         "Handshake: Success (attempts=0)"},
    };
    startActive();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes answer;
        ASSERT_EQ(Common::Success, send(c.lastAnswer == FrameFlags::None ? DeviceHeartbeat : MgmtHeartbeat, answer,
                                        c.lastAnswer));
        driver.reset();
        logSoFar();

        board->replayNextRequest();
        board->clearReceived();
        const size_t runsBefore = board->executions(0x01, 0x00);
        driver = std::make_unique<Driver>(path);
        // The service's wait: a handshake that waited out one would show.
        driver->setAnswerWait(Driver::DefaultAnswerWait);
        std::atomic<int> active {0};
        driver->activeChanged.connect([&active](bool state) { active += state ? 1 : 0; });
        const auto started = std::chrono::steady_clock::now();
        driver->start();
        ASSERT_TRUE(eventually([&] { return driver->isActive(); }, 3 * Driver::DefaultAnswerWait));
        const auto back = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        RecordProperty(std::string("link_back_after_replay_ms_") + c.name, static_cast<int>(back.count()));
        EXPECT_LT(back, Driver::DefaultAnswerWait) << "the handshake waited for an answer after the replay";

        // The replayed handshake was neither run nor sent again; the next
        // one, with the next number, made the session both ends hold.
        const auto requests = board->received();
        ASSERT_GE(requests.size(), 2u);
        EXPECT_TRUE(requests[0].repeated);
        EXPECT_FALSE(requests[1].repeated);
        EXPECT_EQ(static_cast<uint8_t>(requests[0].sequence + 1), requests[1].sequence);
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_GE(requests[i].payload.size(), 2u);
            EXPECT_EQ(0x01, requests[i].payload[0]);
            EXPECT_EQ(0x00, requests[i].payload[1]);
        }
        EXPECT_EQ(runsBefore + 1, board->executions(0x01, 0x00));
        EXPECT_EQ(1, active);
        const auto session = board->sessionKey();
        ASSERT_TRUE(session);
        EXPECT_TRUE(std::equal(session->begin(), session->end(), driver->getSession()));
        EXPECT_EQ(Common::Success, send(MgmtHeartbeat, answer, FrameFlags::Encrypted));

        const std::string text = logSoFar();
        EXPECT_EQ(1u, countLogLines(text, c.line)) << text;
        EXPECT_EQ(1u, countLogLines(text, c.success)) << text;
    }
}
