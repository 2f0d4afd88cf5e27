#pragma once

// A parser over a real driver talking to the emulated board on a pty: what the command-set
// tests share. Each test gets a fresh temporary directory for the device node.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BoardCommandSet.h"
#include "BoardEmulator.h"
#include "Log.h"
#include "coinboard/Driver.h"
#include "coinboard/Parser.h"

namespace ParserTest {

using Bytes = std::vector<uint8_t>;

inline std::string makeTempDir()
{
    char pattern[] = "/tmp/coffrex-parser-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? std::string(dir) : std::string("/tmp");
}

// Bytes of a little-endian value, for expected requests.
inline Bytes le(uint64_t value, size_t width)
{
    Bytes out;
    for (size_t i = 0; i < width; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
    return out;
}

inline Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The echoed log shows each line's level by its colour.
constexpr const char* ErrorColour = "\033[31m";
constexpr const char* WarningColour = "\033[33m";

// The log line that holds the text ("" when none does).
inline std::string lineWith(const std::string& log, const std::string& text)
{
    const size_t at = log.find(text);
    if (at == std::string::npos) {
        return std::string();
    }
    const size_t begin = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1,
                      end == std::string::npos ? std::string::npos : end - (begin == std::string::npos ? 0 : begin + 1));
}

class ParserLink : public ::testing::Test {
protected:
    // Short enough that lost answers don't slow the suite, long enough for a loaded machine.
    static constexpr std::chrono::milliseconds AnswerWait{1000};

    ParserLink()
        : dir(makeTempDir())
        , path(dir + "/coin")
        , emulator(path)
        , board(emulator)
        , driver(path)
        , parser(driver)
    {
        Log::open("parser-test", true, true);
        Log::setLevel(Log::Debug);
    }

    void SetUp() override
    {
        emulator.start();
        driver.setAnswerWait(AnswerWait);
        driver.start();
        ASSERT_TRUE(waitActive()) << "no session with the emulated board";
        emulator.clearReceived();
    }

    void TearDown() override
    {
        driver.stop();
        emulator.stop();
        rmdir(dir.c_str());
    }

    static bool waitFor(const std::function<bool()>& done, int timeoutMs = 5000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (done()) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    bool waitActive(int timeoutMs = 5000)
    {
        return waitFor([this] { return driver.isActive(); }, timeoutMs);
    }

    // Requests the board saw, handshakes left out.
    std::vector<BoardEmu::Request> commands() const
    {
        std::vector<BoardEmu::Request> out;
        for (const auto& r : emulator.received()) {
            if (r.payload.size() >= 2 && r.payload[0] == 0x01 && r.payload[1] == 0x00) {
                continue;
            }
            out.push_back(r);
        }
        return out;
    }

    // The board records a request once its answer is on the way, so the host may see the
    // answer first: wait until at least n commands are recorded.
    std::vector<BoardEmu::Request> waitCommands(size_t n, int timeoutMs = 2000) const
    {
        waitFor([this, n] { return commands().size() >= n; }, timeoutMs);
        return commands();
    }

    std::vector<Bytes> commandPayloads() const
    {
        std::vector<Bytes> out;
        for (const auto& r : commands()) {
            out.push_back(r.payload);
        }
        return out;
    }

    std::string dir;
    std::string path;
    BoardEmu::BoardEmulator emulator;
    BoardEmu::BoardCommandSet board;
    CoinBoard::Driver driver;
    CoinBoard::Parser parser;
};

// Captures what the log echoes on standard error while it lives.
class LogCapture {
public:
    LogCapture() { ::testing::internal::CaptureStderr(); }
    ~LogCapture()
    {
        if (!taken) {
            ::testing::internal::GetCapturedStderr();
        }
    }
    std::string text()
    {
        taken = true;
        return ::testing::internal::GetCapturedStderr();
    }

private:
    bool taken = false;
};

}  // namespace ParserTest
