// The board is unplugged and plugged in again on the same path (the emulator
// stopped and started: the line hangs up, a new pseudo-terminal appears behind
// the same name), with short gaps and whatever the link was doing. Each time
// the link must come back by itself, soon, without the listener spinning on
// the dead line, and a transfer cut by the outage must never be reported as
// done with bytes missing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "BoardCommandSet.h"
#include "BoardEmulator.h"
#include "Log.h"
#include "coinboard/Driver.h"
#include "coinboard/Parser.h"

using namespace std::chrono_literals;
using BoardEmu::AnswerFault;
using BoardEmu::BoardCommandSet;
using BoardEmu::BoardEmulator;
using BoardEmu::HandshakeFault;
using BoardEmu::Request;
using CoinBoard::Driver;
using CoinBoard::FrameFlags;
using CoinBoard::Parser;
using Common::ErrorCode;
using SteadyClock = std::chrono::steady_clock;

namespace {

using Bytes = std::vector<uint8_t>;

// Long enough to tell an exchange ended at once from one that waits out its
// answer time, also on a loaded machine.
constexpr auto AnswerWait = 5s;
// Beyond the answer wait: a node missing for a moment is looked for again
// after 2 s, then the device is reopened and a handshake made. An unanswered
// handshake left to wait out both its sendings would take twice the answer
// wait.
constexpr auto RecoverySlack = 3s;

const Bytes MgmtHeartbeat = {0x10, 0xF0, 0xA1, 0xB2, 0xC3, 0xD4};
const Bytes MgmtHeartbeatAnswer = {0x00, 0xA1, 0xB2, 0xC3, 0xD4};
constexpr uint8_t FileCategory = 0xF1;
constexpr uint8_t FileWriteCommand = 0x01;
constexpr size_t FileSize = 300;

enum class Phase { Idle, UnansweredHandshake, EncipheredExchange, FileWrite };

const char* phaseName(Phase phase)
{
    switch (phase) {
    case Phase::Idle: return "idle";
    case Phase::UnansweredHandshake: return "during a handshake that gets no answer";
    case Phase::EncipheredExchange: return "during an enciphered exchange";
    case Phase::FileWrite: return "in the middle of a file write";
    }
    return "";
}

template <typename Predicate>
bool eventuallyBefore(SteadyClock::time_point deadline, Predicate predicate)
{
    while (!predicate()) {
        if (SteadyClock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::chrono::duration<double> threadCpu(clockid_t clock)
{
    timespec now {};
    clock_gettime(clock, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

size_t countRequests(const std::vector<Request>& requests, uint8_t category, uint8_t command)
{
    size_t count = 0;
    for (const auto& request : requests) {
        if (request.payload.size() >= 2 && request.payload[0] == category && request.payload[1] == command) {
            ++count;
        }
    }
    return count;
}

// Segment number of a file write request (0 for the header), -1 for others.
int writeSegment(const Request& request)
{
    const Bytes& p = request.payload;
    if (p.size() < 5 || p[0] != FileCategory || p[1] != FileWriteCommand) {
        return -1;
    }
    return p[3] | (p[4] << 8);
}

Bytes filePattern(uint8_t seed)
{
    Bytes bytes(FileSize);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return bytes;
}

class Replug : public ::testing::Test {
protected:
    Replug()
    {
        char pattern[] = "/tmp/replug-test-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir = made ? made : "/tmp";
        path = dir + "/coin";
        board = std::make_unique<BoardEmulator>(path);
        commands = std::make_unique<BoardCommandSet>(*board);
        driver = std::make_unique<Driver>(path);
        parser = std::make_unique<Parser>(*driver);
    }

    void SetUp() override
    {
        Log::open("replug-test", true, false);
        Log::setLevel(Log::Info);
        driver->setAnswerWait(AnswerWait);
        driver->activeChanged.connect([this](bool state) {
            if (state) {
                ++becameActive;
            }
        });
        // Indications are handed over on the listener thread: the first one
        // tells which thread's CPU time to watch.
        driver->indicationReceived.connect([this](const Bytes&, FrameFlags) {
            std::call_once(listenerSeen, [this] {
                clockid_t clock {};
                if (pthread_getcpuclockid(pthread_self(), &clock) == 0) {
                    listenerClock = clock;
                    listenerKnown = true;
                }
            });
        });
        board->start();
        driver->start();
        ASSERT_TRUE(eventuallyBefore(SteadyClock::now() + 10s, [this] { return driver->isActive(); }));
        commands->indicateSdCard(1);
        ASSERT_TRUE(eventuallyBefore(SteadyClock::now() + 10s, [this] { return listenerKnown.load(); }));
    }

    void TearDown() override
    {
        parser.reset();
        driver.reset();
        commands.reset();
        board.reset();
        std::system(("rm -rf " + dir).c_str());
    }

    size_t handshakes() const
    {
        return countRequests(board->received(), BoardEmulator::CategorySession, BoardEmulator::CommandHandshake);
    }

    // Brings the link into the phase and returns what was left running in
    // it, if anything.
    std::future<ErrorCode> enter(Phase phase, const Bytes& file)
    {
        switch (phase) {
        case Phase::Idle:
            break;
        case Phase::UnansweredHandshake: {
            // A refused command ends the session; the session thread's next
            // handshake then waits in vain.
            const size_t before = handshakes();
            board->setHandshakeFault(HandshakeFault::NoAnswer, -1);
            AnswerFault refused;
            refused.authFailed = true;
            board->injectAnswerFault(refused, 1);
            Bytes answer;
            EXPECT_EQ(Common::TransmissionAuthenticationFailed,
                      driver->transmit(MgmtHeartbeat, answer, FrameFlags::Encrypted));
            EXPECT_TRUE(board->waitUntil(
                [before](const std::vector<Request>& r) {
                    return countRequests(r, BoardEmulator::CategorySession, BoardEmulator::CommandHandshake) > before;
                },
                10000));
            break;
        }
        case Phase::EncipheredExchange: {
            const size_t before = countRequests(board->received(), 0x10, 0xF0);
            AnswerFault lost;
            lost.drop = true;
            board->injectAnswerFault(lost, 2);
            auto pending = std::async(std::launch::async, [this] {
                Bytes answer;
                return driver->transmit(MgmtHeartbeat, answer, FrameFlags::Encrypted);
            });
            EXPECT_TRUE(board->waitUntil(
                [before](const std::vector<Request>& r) { return countRequests(r, 0x10, 0xF0) > before; }, 10000));
            return pending;
        }
        case Phase::FileWrite: {
            // Header and first segment are answered, the second is not: the
            // line goes while the host waits for it.
            board->clearReceived();
            commands->forceNoAnswer(FileCategory, FileWriteCommand, 1, 2);
            auto pending = std::async(std::launch::async, [this, file] { return parser->fileWrite("replug.bin", file); });
            EXPECT_TRUE(board->waitUntil(
                [](const std::vector<Request>& r) {
                    for (const auto& request : r) {
                        if (writeSegment(request) == 2) {
                            return true;
                        }
                    }
                    return false;
                },
                10000));
            return pending;
        }
        }
        return {};
    }

    std::string dir;
    std::string path;
    std::unique_ptr<BoardEmulator> board;
    std::unique_ptr<BoardCommandSet> commands;
    std::unique_ptr<Driver> driver;
    std::unique_ptr<Parser> parser;
    std::atomic<int> becameActive {0};
    std::once_flag listenerSeen;
    std::atomic<bool> listenerKnown {false};
    clockid_t listenerClock {};
};

} // namespace

TEST_F(Replug, LinkComesBackAfterEveryReplug)
{
    const Phase phases[] = {Phase::Idle, Phase::UnansweredHandshake, Phase::EncipheredExchange, Phase::FileWrite};
    const std::chrono::milliseconds gaps[] = {0ms, 10ms, 50ms};
    uint8_t seed = 1;
    for (const Phase phase : phases) {
        for (const auto gap : gaps) {
            SCOPED_TRACE(std::string(phaseName(phase)) + ", gap " + std::to_string(gap.count()) + " ms");
            const Bytes file = filePattern(seed++);
            const int activeBefore = becameActive;
            std::future<ErrorCode> pending = enter(phase, file);

            const auto cpuBefore = threadCpu(listenerClock);
            const auto unplugged = SteadyClock::now();
            board->stop();
            std::this_thread::sleep_for(gap);   // the outage itself
            board->clearFaults();
            commands->clearForced();
            board->start();

            if (phase == Phase::EncipheredExchange) {
                // The exchange ends with the line, not after its answer wait:
                // without an answer, or with the session gone with the line.
                ASSERT_EQ(std::future_status::ready, pending.wait_until(unplugged + AnswerWait));
                const ErrorCode ec = pending.get();
                EXPECT_TRUE(ec == Common::TransmissionTimeout || ec == Common::TransmissionAuthenticationFailed) << ec;
            }
            if (phase == Phase::FileWrite) {
                // It fails with a code, or completes after starting over on
                // the new line: then every byte is on the board.
                ASSERT_EQ(std::future_status::ready, pending.wait_until(unplugged + 4 * AnswerWait));
                const ErrorCode ec = pending.get();
                if (ec == Common::Success) {
                    EXPECT_EQ(file, commands->fileContent("replug.bin"));
                }
            }

            ASSERT_TRUE(eventuallyBefore(unplugged + AnswerWait + RecoverySlack,
                                         [&] { return becameActive > activeBefore && driver->isActive(); }))
                << "the link did not come back";
            const auto back = SteadyClock::now();
            const double cpu = (threadCpu(listenerClock) - cpuBefore).count();
            const double wall = std::chrono::duration<double>(back - unplugged).count();
            // A sleeping thread: a few reads and wake-ups, not a loop on the dead line.
            EXPECT_LT(cpu, 0.1 * wall + 0.03) << "listener CPU " << cpu << " s over " << wall << " s";

            Bytes answer;
            EXPECT_EQ(Common::Success, driver->transmit(MgmtHeartbeat, answer, FrameFlags::Encrypted));
            EXPECT_EQ(MgmtHeartbeatAnswer, answer);
        }
    }
    // A write on the recovered link is whole.
    const Bytes file = filePattern(0xA0);
    EXPECT_EQ(Common::Success, parser->fileWrite("replug.bin", file));
    EXPECT_EQ(file, commands->fileContent("replug.bin"));
}
