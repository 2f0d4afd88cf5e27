// The status poller against the emulated board: what each pass brings in and
// notices, what the getters answer, a board that stops answering, restarts or
// comes back on a new line. Passes are driven by hand through
// maintenanceCacher.

#include <gtest/gtest.h>

#include "support/EngineFixture.h"

using namespace EngineTest;
using EC = Common::ErrorCode;
using Key = std::pair<uint8_t, uint8_t>;

namespace {

const Key Heartbeat {0x00, 0x01};
const Key Scratchpad {0x10, 0xF2};
const Key Uptime {0x00, 0x03};
const Key ClockQuery {0x10, 0x02};
const Key SdCard {0x10, 0x03};
const Key ManagementStatus {0x10, 0x00};
const Key BootloaderStatus {0x10, 0x01};
const Key TransactionStatus {0x10, 0x10};

class Poller : public EngineFixture {};

// Every peripheral the pass keeps an eye on: the layout's carousels, hoppers
// and optical sensors, and the four devices every board has.
std::vector<std::pair<Type, uint8_t>> watchedPeripherals(const CoinBoard::HardwareConfiguration& layout)
{
    std::vector<std::pair<Type, uint8_t>> out;
    for (const auto& carousel : layout.getCarousels()) {
        out.emplace_back(Type::carousel, carousel.first);
    }
    for (const auto& hopper : layout.getHoppers()) {
        out.emplace_back(Type::hopper, hopper.first);
    }
    for (const auto opto : layout.getOptos()) {
        out.emplace_back(Type::opto, static_cast<uint8_t>(opto));
    }
    for (const Type single : {Type::antipin, Type::coinbox, Type::escrow, Type::validator}) {
        out.emplace_back(single, 0);
    }
    return out;
}

// What a cycle of three passes must bring in, each value changed on the
// board before the pass that must read it: the first pass every watched
// peripheral's status and id (and announces the change), the second the
// board's uptime, clock and SD card, the third its status flags and its
// updater's status; the next pass begins the next cycle with the
// peripherals again. The board hears from this side at every pass, and the
// link stays up.
TEST_F(Poller, ThreePassesMakeOneCycle)
{
    startEngine();
    SignalRecorder<> announced(engine->statusChanged);
    const auto peripherals = watchedPeripherals(*layout);
    // The small layout's five and the four single devices.
    ASSERT_EQ(peripherals.size(), 9u);
    const auto setOnTheBoard = [&](uint8_t status, uint8_t idSeed) {
        for (const auto& [type, position] : peripherals) {
            setPeripheral(type, position, status, peripheralId(idSeed));
        }
    };
    const auto expectRead = [&](uint8_t status, uint8_t idSeed) {
        for (const auto& [type, position] : peripherals) {
            SCOPED_TRACE(static_cast<int>(type) * 100 + position);
            uint8_t cached = 0xFF;
            EXPECT_EQ(engine->managementPeripheralStatus(type, position, cached), EC::Success);
            EXPECT_EQ(cached, status);
            PeripheralId id {};
            EXPECT_EQ(engine->managementPeripheralIdGet(type, position, id), EC::Success);
            EXPECT_EQ(id, peripheralId(idSeed));
        }
    };
    const auto heard = [this] {
        const bool spoke = !pass().empty();
        return spoke && EngineTestAccess::driver(*engine).isActive();
    };

    // Neither the error nor the removal bit: nothing for the supervisor to do.
    setOnTheBoard(0x01, 0x61);
    board.withState([](BoardEmu::BoardState& s) {
        s.bootTime -= std::chrono::hours(1);
        s.clockOffset += 86400;
        s.sdCard = 0x80;
        s.busHealth = 0x07;
        s.bootloaderStatus = 0x0001;
        s.bootloaderText = "update ok";
    });

    EXPECT_TRUE(heard());
    expectRead(0x01, 0x61);
    EXPECT_GE(announced.count(), 1u) << "the changed peripherals were not announced";

    EXPECT_TRUE(heard());
    const auto state = board.withState([](BoardEmu::BoardState& s) { return s; });
    uint32_t uptime = 0;
    EXPECT_EQ(engine->deviceUptimeGet(uptime), EC::Success);
    EXPECT_GE(uptime, 3600u);
    EXPECT_LE(uptime, state.uptimeSeconds());
    uint32_t clock = 0;
    EXPECT_EQ(engine->managementClockGet(clock), EC::Success);
    EXPECT_NEAR(static_cast<double>(clock), static_cast<double>(state.clockSeconds()), 5.0);
    auto sd = CoinBoard::Status::SdCard::Mounted;
    EXPECT_EQ(engine->managementSdCard(sd), EC::Success);
    EXPECT_EQ(sd, CoinBoard::Status::SdCard::ErrorMounting);

    EXPECT_TRUE(heard());
    uint8_t busHealth = 0;
    EXPECT_EQ(engine->managementStatusBusHealthGet(busHealth), EC::Success);
    EXPECT_EQ(busHealth, 0x07);
    CoinBoard::BootloaderStatus bootloader;
    std::string text;
    EXPECT_EQ(engine->managementBootloaderStatusGet(bootloader, text), EC::Success);
    EXPECT_EQ(bootloader.toRaw(), 0x0001);
    EXPECT_EQ(text, "update ok");

    // The next cycle.
    setOnTheBoard(0x00, 0x62);
    EXPECT_TRUE(heard());
    expectRead(0x00, 0x62);
}

// Whichever pass of the cycle comes next, idle, it notices a board that has
// restarted (the marker gone, the board is set up again) and meets a
// transaction another sender opened on the board (the flag is raised).
enum class OnTheBoard { Restart, OthersTransaction };

struct Meeting {
    const char* name;
    OnTheBoard what;
    int passesBefore;  // of the cycle, before the one that must notice it
};

void PrintTo(const Meeting& m, std::ostream* os)
{
    *os << m.name;
}

class EveryPass : public EngineFixture, public ::testing::WithParamInterface<Meeting> {};

TEST_P(EveryPass, NoticesWhatHappenedOnTheBoard)
{
    const Meeting& m = GetParam();
    startEngine();
    for (int i = 0; i < m.passesBefore; ++i) {
        pass();
    }
    ASSERT_FALSE(coinRegister->isTampered());
    SignalRecorder<> initialized(engine->boardInitialized);

    if (m.what == OnTheBoard::Restart) {
        board.withState([](BoardEmu::BoardState& s) { s.scratchpad[3] = 0; });
        pass();
        EXPECT_EQ(initialized.count(), 1u);
        EXPECT_EQ(board.withState([](BoardEmu::BoardState& s) { return s.scratchpad[3]; }), Engine::RestartMarker);
    } else {
        ASSERT_TRUE(board.openTransaction().has_value());
        pass();
        EXPECT_TRUE(coinRegister->isTampered()) << tamperLog();
    }
}

const Meeting Meetings[] = {
    {"RestartBeforeTheFirstPass", OnTheBoard::Restart, 0},
    {"RestartBeforeTheSecondPass", OnTheBoard::Restart, 1},
    {"RestartBeforeTheThirdPass", OnTheBoard::Restart, 2},
    {"OthersTransactionBeforeTheFirstPass", OnTheBoard::OthersTransaction, 0},
    {"OthersTransactionBeforeTheSecondPass", OnTheBoard::OthersTransaction, 1},
    {"OthersTransactionBeforeTheThirdPass", OnTheBoard::OthersTransaction, 2},
};

INSTANTIATE_TEST_SUITE_P(Cycle, EveryPass, ::testing::ValuesIn(Meetings),
                         [](const ::testing::TestParamInfo<Meeting>& info) { return std::string(info.param.name); });

TEST_F(Poller, GettersAnswerTheBoardsValues)
{
    board.withState([](BoardEmu::BoardState& s) {
        s.busHealth = 0x07;
        s.bootloaderStatus = 0x0001;
        s.bootloaderText = "update ok";
        s.clockOffset = -100;
    });
    setPeripheral(Type::carousel, 1, 0x00, peripheralId(0x21));
    startEngine();
    pass();
    pass();
    pass();

    const auto state = board.withState([](BoardEmu::BoardState& s) { return s; });

    CoinBoard::HardwareId id {};
    EXPECT_EQ(engine->deviceIdGet(id), EC::Success);
    EXPECT_EQ(id, state.deviceId);
    CoinBoard::Info info;
    EXPECT_EQ(engine->deviceInfoGet(info), EC::Success);
    EXPECT_EQ(info.getFirmwareName(), state.firmwareName);
    EXPECT_EQ(info.getHardwareRevision(), state.hardwareRevision);

    uint32_t uptime = 99999;
    EXPECT_EQ(engine->deviceUptimeGet(uptime), EC::Success);
    EXPECT_LE(uptime, state.uptimeSeconds());
    uint32_t clock = 0;
    EXPECT_EQ(engine->managementClockGet(clock), EC::Success);
    EXPECT_NEAR(static_cast<double>(clock), static_cast<double>(state.clockSeconds()), 5.0);

    auto sd = CoinBoard::Status::SdCard::Missing;
    EXPECT_EQ(engine->managementSdCard(sd), EC::Success);
    EXPECT_EQ(sd, CoinBoard::Status::SdCard::Mounted);
    CoinBoard::Flags flags;
    EXPECT_EQ(engine->managementStatusFlagsGet(flags), EC::Success);
    EXPECT_TRUE(flags.sdCard());
    EXPECT_TRUE(flags.configOk());
    uint8_t busHealth = 0;
    EXPECT_EQ(engine->managementStatusBusHealthGet(busHealth), EC::Success);
    EXPECT_EQ(busHealth, 0x07);

    CoinBoard::BootloaderStatus bootloader;
    std::string text;
    EXPECT_EQ(engine->managementBootloaderStatusGet(bootloader, text), EC::Success);
    EXPECT_EQ(bootloader.toRaw(), 0x0001);
    EXPECT_EQ(text, "update ok");
    text.clear();
    EXPECT_EQ(engine->otaBootloaderDescriptionGet(text), EC::Success);
    EXPECT_EQ(text, "update ok");

    uint32_t marker = 0;
    EXPECT_EQ(engine->managementScratchpadGet(3, marker), EC::Success);
    EXPECT_EQ(marker, Engine::RestartMarker);
    EXPECT_EQ(state.scratchpad[3], Engine::RestartMarker);
    EXPECT_EQ(engine->managementScratchpadGet(0, marker), EC::TransmissionTimeout) << "slot 0 is never read";
    EXPECT_EQ(engine->managementScratchpadGet(5, marker), EC::InvalidArgument);

    PeripheralId pid {};
    EXPECT_EQ(engine->managementPeripheralIdGet(Type::carousel, 1, pid), EC::Success);
    EXPECT_EQ(pid, peripheralId(0x21));
    EXPECT_EQ(engine->managementPeripheralIdGet(Type::hopper, 1, pid), EC::Success);
    EXPECT_EQ(pid, peripheralId(Hopper1IdSeed));
    uint8_t status = 0xFF;
    bool tamper = true;
    EXPECT_EQ(engine->managementPeripheralStatus(Type::hopper, 1, status), EC::Success);
    EXPECT_EQ(status, 0x00);
    EXPECT_EQ(engine->managementPeripheralTamper(Type::hopper, 1, tamper), EC::Success);
    EXPECT_FALSE(tamper);
    EXPECT_EQ(engine->getConfigurationStatus(), 0) << "the configuration was checked at start";
}

TEST_F(Poller, GettersWithoutARecord)
{
    startEngine();
    uint8_t status = 0;
    bool tamper = false;
    PeripheralId id {};
    // Beyond the positions the board has: no record, and none is made.
    for (const auto& [type, position] : std::vector<std::pair<Type, uint8_t>> {
             {Type::carousel, 6}, {Type::hopper, 3}, {Type::opto, 4}, {Type::coinbox, 1}, {Type(9), 0}}) {
        SCOPED_TRACE(static_cast<int>(type) * 100 + position);
        EXPECT_EQ(engine->managementPeripheralStatus(type, position, status), EC::IllegalPosition);
        EXPECT_EQ(engine->managementPeripheralTamper(type, position, tamper), EC::IllegalPosition);
        EXPECT_EQ(engine->managementPeripheralIdGet(type, position, id), EC::IllegalPosition);
    }
    // Positions the board has but the layout lacks have a record.
    EXPECT_EQ(engine->managementPeripheralStatus(Type::carousel, 5, status), EC::TransmissionTimeout);
}

TEST_F(Poller, ACarouselWithoutIdShowsTheRegistersId)
{
    startEngine();
    ASSERT_EQ(coinRegister->configureCarouselId(0, peripheralId(0xC0)), EC::Success);
    PeripheralId id {};
    EXPECT_EQ(engine->managementPeripheralIdGet(Type::carousel, 0, id), EC::Success);
    EXPECT_EQ(id, peripheralId(0xC0));
}

TEST_F(Poller, AFailedDeviceIdReadStopsTheInitialisation)
{
    board.forceCode(0x00, 0x02, 0x80, 1);
    SignalRecorder<> initialized(engine->boardInitialized);
    engine->start();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(initialized.count(), 0u);
    EXPECT_TRUE(logs.waitFor("Board initialization failed: General"));

    CoinBoard::Info info;
    EXPECT_EQ(engine->deviceInfoGet(info), EC::Success);
    uint8_t status = 0;
    EXPECT_EQ(engine->managementPeripheralStatus(Type::carousel, 0, status), EC::TransmissionTimeout);
    PeripheralId id {};
    EXPECT_EQ(engine->managementPeripheralIdGet(Type::hopper, 1, id), EC::TransmissionTimeout);
    CoinBoard::HardwareId deviceId {};
    EXPECT_EQ(engine->deviceIdGet(deviceId), EC::General);

    // The next pass finds the board uninitialised and initialises it.
    logs.clear();
    engine->maintenanceCacher();
    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_TRUE(logs.waitFor("Connection restored with uninitialized board"));
    EXPECT_EQ(engine->managementPeripheralStatus(Type::carousel, 0, status), EC::Success);
}

TEST_F(Poller, AHeartbeatErrorIsLoggedOncePerCodeAndTheCycleResumes)
{
    startEngine();
    pass();   // the sweep: the next pass reads uptime, clock and SD card
    // With the flag raised the pass looks for no other sender: its first
    // exchange is the heartbeat.
    coinRegister->setTampered(4652, Common::TamperedReason::BoardReported);

    const auto message = [](const char* name) {
        return "Device Heartbeat: " + std::string(name) +
               " (This message will not be repeated, but will keep retrying...)";
    };

    logs.clear();
    board.forceCode(0x00, 0x01, 0x80);
    EXPECT_EQ(pass(), (std::vector<Key> {Heartbeat}));
    EXPECT_EQ(pass(), (std::vector<Key> {Heartbeat}));
    EXPECT_EQ(logs.count(message("General")), 1u);

    // Silence: the heartbeat times out, a new code.
    board.clearForced();
    emulator.silence();
    engine->maintenanceCacher();
    engine->maintenanceCacher();
    EXPECT_EQ(logs.count(message("TransmissionTimeout")), 1u);
    EXPECT_EQ(logs.count(message("General")), 1u);

    emulator.endSilence();
    ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::driver(*engine).isActive(); }, 10000));
    // The first pass with the link back also looks for a transaction on the
    // board that nobody drives any more.
    EXPECT_EQ(pass(), (std::vector<Key> {Heartbeat, Scratchpad, TransactionStatus, Uptime, ClockQuery, SdCard}));
    EXPECT_EQ(pass(), (std::vector<Key> {Heartbeat, Scratchpad, ManagementStatus, BootloaderStatus}));

    // The same code after a good heartbeat is news again.
    logs.clear();
    board.forceCode(0x00, 0x01, 0x80, 1);
    pass();
    EXPECT_EQ(logs.count(message("General")), 1u);
}

TEST_F(Poller, APowerCutIsFoundByTheLostMarker)
{
    startEngine();
    SignalRecorder<> initialized(engine->boardInitialized);
    const size_t restarts = emulator.restartCount();
    logs.clear();

    // Longer than an exchange with its retransmission.
    emulator.powerCut(static_cast<int>(AnswerWait.count() * 3));
    engine->maintenanceCacher();
    EXPECT_TRUE(logs.waitFor("Device Heartbeat: TransmissionTimeout"));
    ASSERT_TRUE(emulator.waitForRestarts(restarts + 1, 5000));
    EXPECT_EQ(initialized.count(), 0u);

    // Once the board answers again, a pass finds the marker gone. The board
    // also forgot the session: the pass's first read meets that, the marker's
    // read agrees a new key and finds the restart.
    for (int i = 0; i < 3 && initialized.count() == 0; ++i) {
        ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::driver(*engine).isActive(); }, 10000));
        engine->maintenanceCacher();
    }
    EXPECT_TRUE(logs.waitFor("Scratchpad mismatch! (Reboot detected)"));
    EXPECT_TRUE(logs.waitFor("Emergency Initializing Board"));
    EXPECT_EQ(initialized.count(), 1u);
    EXPECT_EQ(logs.count("Scratchpad mismatch!"), 1u);
    EXPECT_EQ(board.withState([](BoardEmu::BoardState& s) { return s.scratchpad[3]; }), Engine::RestartMarker);

    // The re-initialisation ran a whole cycle: the next pass starts a new one.
    EXPECT_EQ(pass().size(), 2u + 18u);
    uint32_t marker = 0;
    EXPECT_EQ(engine->managementScratchpadGet(3, marker), EC::Success);
    EXPECT_EQ(marker, Engine::RestartMarker);
}

TEST_F(Poller, AFailedMarkerReadIsNoRestart)
{
    startEngine();
    SignalRecorder<> initialized(engine->boardInitialized);
    pass();   // the sweep
    logs.clear();

    board.forceCode(0x10, 0xF2, 0x80, 1);
    EXPECT_EQ(pass(), (std::vector<Key> {TransactionStatus, Scratchpad}));
    uint32_t marker = 0;
    EXPECT_EQ(engine->managementScratchpadGet(3, marker), EC::General);
    EXPECT_EQ(logs.count("Scratchpad mismatch!"), 0u);
    EXPECT_EQ(initialized.count(), 0u);

    // Progress was kept: the cycle goes on with uptime, clock and SD card.
    EXPECT_EQ(pass(), (std::vector<Key> {TransactionStatus, Scratchpad, Uptime, ClockQuery, SdCard}));
    EXPECT_EQ(engine->managementScratchpadGet(3, marker), EC::Success);
    EXPECT_EQ(marker, Engine::RestartMarker);
}

TEST_F(Poller, AReopenedLineInitialisesTheBoardAgain)
{
    startEngine();
    SignalRecorder<> initialized(engine->boardInitialized);
    SignalRecorder<> reopened(EngineTestAccess::driver(*engine).deviceReopened);

    // The board unplugged and plugged in again: a new line at the same path.
    emulator.stop();
    emulator.start();
    ASSERT_TRUE(reopened.waitCount(1, 10000));
    ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::driver(*engine).isActive(); }, 10000));
    logs.clear();
    engine->maintenanceCacher();
    EXPECT_TRUE(logs.waitFor("Driver forced initialization"));
    EXPECT_EQ(initialized.count(), 1u);
    engine->maintenanceCacher();
    EXPECT_EQ(logs.count("Driver forced initialization"), 1u);
}

TEST_F(Poller, IndicationsRunOnThreadsOfTheirOwn)
{
    startEngine();
    pass();
    pass();
    pass();

    board.indicateSdCard(0x00);
    EXPECT_TRUE(logs.waitFor("!> event=SdCardevent: (status=Missing)"));

    // The status query of the tamper check is answered late, yet within the
    // link's answer wait.
    board.withState([](BoardEmu::BoardState& s) { s.peripheral(5, 0).tamper = 1; });
    emulator.delayNextAnswer(static_cast<int>(AnswerWait.count() / 2));
    const auto begin = std::chrono::steady_clock::now();
    board.indicateTamper(5, 0);
    EXPECT_TRUE(logs.waitFor("!> event=DeviceTampered: (type=hopper, position=0)"));
    ASSERT_TRUE(waitUntil([this] { return coinRegister->isTampered(); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - begin, AnswerWait * 2);
}

}  // namespace
