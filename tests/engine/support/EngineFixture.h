#pragma once

// What the engine tests share: a fresh temporary working directory holding an
// empty "HEAD" and the hardware layout (written from a string), the emulated
// board on a pty whose SD card holds that layout, a register, and an engine
// built on all of it. Helpers wait for signals, log lines and board requests
// with time-outs.
//
// The working directory is changed to the temporary one for the test (the
// hash chain and the board configuration live in the working directory) and
// changed back afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "BoardCommandSet.h"
#include "BoardEmulator.h"
#include "coinboard/HardwareConfiguration.h"
#include "common/MD5.h"
#include "engine/Engine.h"
#include "engine/TamperCause.h"
#include "register/Interface.h"
#include "support/EngineTestAccess.h"
#include "support/LogTap.h"
#include "support/SignalRecorder.h"

namespace EngineTest {

using Bytes = std::vector<uint8_t>;
using Type = CoinBoard::Peripheral::Type;
using PeripheralId = CoinBoard::Peripheral::Id;

// Carousels 0 (channel 1) and 1 (channel 2); hopper 0, and hopper 1 which
// requires an id; a coin box without id; optical sensor 1 (carousel output).
extern const char* const SmallLayout;

// An id whose bytes are all `seed` (never all zero for a seed above 0).
PeripheralId peripheralId(uint8_t seed);

bool waitUntil(const std::function<bool()>& done, int timeoutMs = 5000);

// The tamper log's line for the cause (after its time stamp and version).
std::string tamperLine(TamperCause cause);

class EngineFixture : public ::testing::Test {
protected:
    // Short, so that lost answers don't slow the suite; long enough for a
    // loaded machine.
    static constexpr std::chrono::milliseconds AnswerWait {1000};
    // The board's own answer wait, for tests that run whole transactions:
    // on a loaded machine (a sanitizer suite beside them) a shorter one
    // takes the link down in the middle of a flow.
    static constexpr std::chrono::milliseconds FlowAnswerWait {6000};
    // A period the timer never reaches in a test: passes are driven by hand.
    static constexpr uint64_t ManualPeriod = 2147483647;
    // What the fixture gives hopper 1 so that it is not missing its id.
    static constexpr uint8_t Hopper1IdSeed = 0x51;

    explicit EngineFixture(std::string layoutXml = SmallLayout);
    ~EngineFixture() override;

    void SetUp() override;
    void TearDown() override;

    // The register the engine runs on: the file register in the working
    // directory. A test fixture may override it.
    virtual std::unique_ptr<Register::Interface> makeRegister();
    std::string registerDirectory() const;
    // The register's tamper log as it is now.
    std::string tamperLog() const;
    // The tamper log's first line is the cause's (later raises leave none).
    bool firstTamperIs(TamperCause cause) const;
    // "HEAD" as it is now.
    std::string headFile() const;
    // Builds the register and the engine (answer wait shortened, passes by
    // hand). SetUp calls it; a test may destroy and build again.
    void makeEngine();
    void destroyEngine();

    // Starts the engine and checks that it came up.
    void startEngine();

    // Requests the board executed, handshakes left out.
    std::vector<BoardEmu::Request> commands() const;
    // (category, command) pairs of those requests.
    std::vector<std::pair<uint8_t, uint8_t>> commandKeys() const;
    // Runs one poller pass through maintenanceCacher and returns the
    // commands it sent.
    std::vector<std::pair<uint8_t, uint8_t>> pass();
    // Transaction commands (category 0x20) the board executed.
    std::vector<BoardEmu::Request> txCommands() const;

    // The board's hash-chain head, and the one "HEAD" holds as a new chain
    // loads it.
    Common::MD5::Digest boardHead() const;
    Common::MD5::Digest storedHead() const;
    // The flow has ended (it holds flowMutex while it runs).
    bool waitFlowIdle(int timeoutMs = 15000);

    void setPeripheral(Type type, uint8_t position, uint8_t status, const PeripheralId& id);
    void setPeripheralStatus(Type type, uint8_t position, uint8_t status);

    LogTap logs;
    std::string dir;
    std::string previousDir;
    std::string devicePath;
    std::string layoutText;
    BoardEmu::BoardEmulator emulator;
    BoardEmu::BoardCommandSet board;
    std::unique_ptr<CoinBoard::HardwareConfiguration> layout;
    std::unique_ptr<Register::Interface> coinRegister;
    std::unique_ptr<Engine> engine;
};

}  // namespace EngineTest
