// Board initialisation at start and again by the poller, the board
// configuration check and the clock check, against the emulated board.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "common/MD5.h"
#include "support/EngineFixture.h"

namespace EngineTest {
namespace {

constexpr uint8_t Mgmt = 0x10;
constexpr uint8_t CmdClock = 0x02;
constexpr uint8_t CmdConfiguration = 0x04;
constexpr uint8_t CmdReboot = 0xFF;
constexpr uint8_t Ota = 0xF0;
constexpr uint8_t CmdOtaFlags = 0x02;
constexpr uint8_t File = 0xF1;
constexpr uint8_t CmdFileWrite = 0x01;
constexpr size_t ClockGetForm = 2;

class InitializeTest : public EngineFixture {
protected:
    size_t count(uint8_t category, uint8_t command, size_t length = 0) const
    {
        const auto all = commands();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const BoardEmu::Request& r) {
            return r.payload[0] == category && r.payload[1] == command
                && (length == 0 || r.payload.size() == length);
        }));
    }

    // Runs poller passes until the board was initialised again (or time-out).
    bool passUntil(SignalRecorder<>& initialized, size_t n)
    {
        return waitUntil([&] {
            engine->maintenanceCacher();
            return initialized.count() >= n;
        }, 10000);
    }
};

TEST_F(InitializeTest, MatchingBoardBooksEscrowsWritesFlagsAndMarker)
{
    coinRegister->userToEscrow(3);            // 50 in the physical escrow
    coinRegister->userToVirtualEscrow(0);     // one coin held back for carousel 0
    ASSERT_EQ(coinRegister->getPhysicalEscrow(), StorageMap({{50, 1}}));
    const uint64_t carouselBefore = coinRegister->getCarouselCount(0);
    board.withState([](BoardEmu::BoardState& s) { s.bootloaderFlags = 0; });

    startEngine();

    EXPECT_EQ(coinRegister->getCoinboxTotal(), 1u);
    EXPECT_EQ(coinRegister->getPhysicalEscrow().total(), 0u);
    EXPECT_EQ(coinRegister->getCarouselCount(0), carouselBefore + 1);
    EXPECT_EQ(coinRegister->getVirtualEscrow().total(), 0u);
    board.withState([](BoardEmu::BoardState& s) {
        EXPECT_EQ(s.bootloaderFlags, 0x0030);
        EXPECT_EQ(s.scratchpad[Engine::RestartMarkerSlot], Engine::RestartMarker);
    });
    EXPECT_EQ(engine->getConfigurationStatus(), 0);
    EXPECT_EQ(count(File, CmdFileWrite), 0u);
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 0u);
}

// Without its card the board is set up all the same, and announced once:
// what describes it follows it, and a reboot waiting for it ends.
TEST_F(InitializeTest, NoSdCardSkipsConfigurationBookingsAndPeripheralPassAndIsAnnounced)
{
    coinRegister->userToEscrow(3);
    board.withState([](BoardEmu::BoardState& s) { s.statusFlags = 0x20; });
    SignalRecorder<> initialized(engine->boardInitialized);

    engine->start();

    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_EQ(count(Mgmt, CmdConfiguration), 0u);
    EXPECT_EQ(count(Ota, CmdOtaFlags, 4), 0u);
    EXPECT_EQ(coinRegister->getCoinboxTotal(), 0u);
    EXPECT_EQ(coinRegister->getPhysicalEscrow().total(), 1u);
    EXPECT_EQ(engine->getConfigurationStatus(), 3);
    // Initialised: a pass starts no initialisation.
    emulator.clearReceived();
    engine->maintenanceCacher();
    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_FALSE(logs.text().find("Connection restored with uninitialized board") != std::string::npos);
}

TEST_F(InitializeTest, HashMismatchWritesLayoutRebootsAndCompletesAfterRestart)
{
    const std::string stale = "<coin>old</coin>";
    board.withState([&](BoardEmu::BoardState& s) {
        s.storeFile("coin_config.xml", Bytes(stale.begin(), stale.end()));
        s.layoutHash = Common::MD5::calculate(Bytes(stale.begin(), stale.end()));
    });
    SignalRecorder<> initialized(engine->boardInitialized);

    engine->start();
    EXPECT_EQ(initialized.count(), 0u);
    EXPECT_EQ(engine->getConfigurationStatus(), 1);
    EXPECT_EQ(board.fileContent("coin_config.xml"), Bytes(layoutText.begin(), layoutText.end()));
    ASSERT_TRUE(emulator.waitForRestarts(1, 5000));
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 1u);

    emulator.clearReceived();
    ASSERT_TRUE(passUntil(initialized, 1));
    EXPECT_TRUE(logs.waitFor("Emergency Initializing Board"));
    EXPECT_TRUE(logs.waitFor("Collecting peripheral IDs and statuses"));
    EXPECT_EQ(logs.count("RTC Checking..."), 1u) << "an emergency initialisation checks no clock";
    EXPECT_EQ(count(File, CmdFileWrite), 0u);
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 1u);
    EXPECT_EQ(engine->getConfigurationStatus(), 0);
    EXPECT_EQ(initialized.count(), 1u);
}

// The board answers for a while after the reboot command before it
// restarts: a pass meanwhile must not take it up with its old layout, and
// the start ends with the initialisation after the restart.
TEST_F(InitializeTest, PassBeforeTheLayoutRestartWaitsForTheRestart)
{
    const std::string stale = "<coin>old</coin>";
    board.withState([&](BoardEmu::BoardState& s) {
        s.storeFile("coin_config.xml", Bytes(stale.begin(), stale.end()));
        s.layoutHash = Common::MD5::calculate(Bytes(stale.begin(), stale.end()));
    });
    emulator.setRebootDelay(1500);
    SignalRecorder<> initialized(engine->boardInitialized);

    engine->start();
    EXPECT_FALSE(engine->isStarted());
    engine->maintenanceCacher();
    EXPECT_EQ(initialized.count(), 0u);
    EXPECT_EQ(logs.count("Connection restored with uninitialized board"), 0u);
    EXPECT_FALSE(engine->isStarted());

    ASSERT_TRUE(emulator.waitForRestarts(1, 5000));
    ASSERT_TRUE(passUntil(initialized, 1));
    EXPECT_EQ(engine->getConfigurationStatus(), 0);
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 1u);
    EXPECT_TRUE(engine->isStarted());
}

TEST_F(InitializeTest, BoardKeepingItsOldHashIsWrittenOnceAndCompletesInvalid)
{
    const std::string stale = "<coin>old</coin>";
    board.withState([&](BoardEmu::BoardState& s) {
        s.layoutHash = Common::MD5::calculate(Bytes(stale.begin(), stale.end()));
        s.layoutFileName = "elsewhere.xml";   // the restart does not load what we write
    });
    SignalRecorder<> initialized(engine->boardInitialized);

    engine->start();
    ASSERT_TRUE(emulator.waitForRestarts(1, 5000));
    ASSERT_TRUE(passUntil(initialized, 1));

    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 1u);
    EXPECT_EQ(emulator.executions(File, 0x00), 1u) << "the layout is written once";
    EXPECT_EQ(engine->getConfigurationStatus(), 1);
    EXPECT_EQ(initialized.count(), 1u);
}

TEST_F(InitializeTest, FullPassAfterInitializationStartsNoNestedInitialization)
{
    startEngine();
    SignalRecorder<> initialized(engine->boardInitialized);
    logs.clear();
    // The link reopened: the poller initialises once, and the pass that
    // initialisation ends with does not initialise again.
    EngineTestAccess::initialize(*engine, true);
    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_EQ(logs.count("Initializing Board"), 1u);
}

// ---- Clock ---------------------------------------------------------------------------------

class RtcTest : public InitializeTest {
protected:
    // Runs the check with the board's clock `offset` seconds from the host's
    // and returns the log of that check and the Dt it logged (-1: none).
    std::pair<std::string, long> check(int64_t offset)
    {
        board.withState([&](BoardEmu::BoardState& s) { s.clockOffset = offset; });
        logs.clear();
        EngineTestAccess::checkRtc(*engine);
        // The log reaches the tap through a pipe: wait for the check's last line.
        waitUntil([&] {
            const std::string t = logs.text();
            return has(t, "RTC Set (") || has(t, "RTC was correct") || has(t, "Could not set main RTC");
        });
        const std::string text = logs.text();
        std::smatch m;
        long dt = -1;
        if (std::regex_search(text, m, std::regex("Dt=([0-9]+)"))) {
            dt = std::stol(m[1]);
        }
        return {text, dt};
    }

    static bool has(const std::string& text, const std::string& needle)
    {
        return text.find(needle) != std::string::npos;
    }
};

TEST_F(RtcTest, WarnsOnlyBeyondOneHourAndCorrectsEveryDifference)
{
    startEngine();

    // A second boundary between the board's read and the host's clock
    // moves the difference by one: each row is judged on the Dt logged.
    for (int64_t offset : {-3600LL, -3601LL, 3601LL, 10LL}) {
        const auto [text, dt] = check(offset);
        ASSERT_GE(dt, 0) << text;
        EXPECT_LE(std::labs(dt - std::labs(offset)), 1) << offset;
        EXPECT_EQ(has(text, "RTC was off by more than 1h"), dt > 3600) << text;
        EXPECT_TRUE(has(text, "RTC Set (time from get to set:")) << text;
        const int64_t after = board.withState([](BoardEmu::BoardState& s) { return s.clockOffset; });
        EXPECT_LE(std::llabs(after), 1);
    }
}

TEST_F(RtcTest, EqualClockIsLeftAlone)
{
    startEngine();
    for (int attempt = 0; attempt < 5; ++attempt) {
        emulator.clearReceived();
        const auto [text, dt] = check(0);
        if (dt < 0) {
            EXPECT_TRUE(has(text, "RTC was correct: ")) << text;
            EXPECT_EQ(count(Mgmt, CmdClock, 6), 0u);
            return;
        }
    }
    FAIL() << "clock never read equal";
}

TEST_F(RtcTest, UnreadableClockIsSetAnywayUnsettableIsOnlyLogged)
{
    startEngine();
    board.forceCode(Mgmt, CmdClock, 0x80, 1, 0, ClockGetForm);
    auto [text, dt] = check(-100);
    EXPECT_TRUE(has(text, "Could not get main RTC")) << text;
    EXPECT_FALSE(has(text, "RTC was off by more than 1h")) << text;
    EXPECT_TRUE(has(text, "RTC Set")) << text;
    EXPECT_LE(std::llabs(board.withState([](BoardEmu::BoardState& s) { return s.clockOffset; })), 1);

    board.forceCode(Mgmt, CmdClock, 0x80, -1, 0, 6);
    board.withState([](BoardEmu::BoardState& s) { s.clockOffset = -50; });
    SignalRecorder<> initialized(engine->boardInitialized);
    logs.clear();
    EXPECT_EQ(EngineTestAccess::initialize(*engine, false), Common::Success);
    EXPECT_TRUE(logs.waitFor("Could not set main RTC"));
    EXPECT_EQ(initialized.count(), 1u) << "the initialisation goes on";
}

// A read of the initialisation that the board refuses is what the
// initialisation answers: never a Success that another read left in the
// cache while the board stays uninitialised, and no boardInitialized.
TEST_F(InitializeTest, AnUnreadStepAnswersItsOwnCode)
{
    constexpr uint8_t Device = 0x00;
    constexpr uint8_t CmdDeviceId = 0x02;
    constexpr uint8_t CmdStatus = 0x00;
    constexpr uint8_t CmdChainStatus = 0x10;
    constexpr uint8_t Refused = 0x80;
    struct Row {
        const char* read;
        uint8_t category;
        uint8_t command;
    };
    const Row rows[] = {
        {"device id", Device, CmdDeviceId},
        {"status flags", Mgmt, CmdStatus},
        {"chain status", Mgmt, CmdChainStatus},
    };
    startEngine();
    SignalRecorder<> initialized(engine->boardInitialized);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.read);
        board.forceCode(row.category, row.command, Refused);
        EXPECT_EQ(Common::ec2str(EngineTestAccess::initialize(*engine, true)), Common::ec2str(Common::General));
        EXPECT_EQ(initialized.count(), 0u);
        board.clearForced();
    }
    EXPECT_EQ(EngineTestAccess::initialize(*engine, true), Common::Success);
    EXPECT_EQ(initialized.count(), 1u);
}

}  // namespace
}  // namespace EngineTest
