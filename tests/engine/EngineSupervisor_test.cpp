// The peripheral supervisor: removals and re-attachments told to the
// register, a peripheral missing its id, a failing peripheral reset once.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/Config.h"
#include "support/EngineFixture.h"
#include "support/EngineTestAccess.h"

using namespace EngineTest;
using EC = Common::ErrorCode;

namespace {

// Status byte these tests give a peripheral so the supervisor sees it removed; the FlowChecks
// table reads the same 0x40 in the cache as "Hopper 0 is removed".
constexpr uint8_t Removed = 0x40;

// Drives the poller by hand: each maintenanceCacher call runs one pass on the calling thread, so a
// signal count checked right after cycle() needs no waiting, unlike the timer-driven
// default-window test further down.
class Supervisor : public EngineFixture {
protected:
    // One whole cycle of the poller; the first of its passes checks every
    // peripheral.
    void cycle()
    {
        // Three calls are taken as one cycle of the poller; if the cycle had more passes, a status
        // set just before cycle() could go unchecked.
        for (int i = 0; i < 3; ++i) {
            engine->maintenanceCacher();
        }
    }

    // Counts every reset logged so far, start-up's included, so the tests take a count before the
    // fault and compare differences.
    size_t resets() const { return logs.count("managementPeripheralReset("); }
};

TEST_F(Supervisor, ACarouselRemovedAndBackWithAnotherId)
{
    // The id 0x21 is set before the start so the engine knows the carousel by it; the removal
    // below reports that id.
    setPeripheral(Type::carousel, 1, 0x00, peripheralId(0x21));
    startEngine();
    // Three coins put carousel 1 at 3, so the removal's clearing to 0 is visible.
    for (int i = 0; i < 3; ++i) {
        coinRegister->userToCarousel(1);
    }
    ASSERT_EQ(coinRegister->getCarouselCount(1), 3u);
    SignalRecorder<PeripheralId, Type, uint8_t> removed(engine->deviceRemoved);
    SignalRecorder<PeripheralId, Type, uint8_t, bool> attached(engine->deviceAttached);
    // The position's own signal fires on the removal and again on the attachment: counts 1, then
    // 2.
    SignalRecorder<> changed(engine->getPeripheralSignals()[Type::carousel][1]);

    setPeripheralStatus(Type::carousel, 1, Removed);
    cycle();
    ASSERT_EQ(removed.count(), 1u);
    EXPECT_EQ(removed.calls()[0], std::make_tuple(peripheralId(0x21), Type::carousel, uint8_t {1}));
    EXPECT_EQ(coinRegister->getCarouselCount(1), 0u);
    EXPECT_EQ(changed.count(), 1u);
    EXPECT_EQ(attached.count(), 0u);

    // A different id, 0x22, makes the return a new carousel: the attachment carries that id and
    // false as its last value.
    setPeripheral(Type::carousel, 1, 0x00, peripheralId(0x22));
    cycle();
    ASSERT_EQ(attached.count(), 1u);
    EXPECT_EQ(attached.calls()[0], std::make_tuple(peripheralId(0x22), Type::carousel, uint8_t {1}, false));
    EXPECT_EQ(removed.count(), 1u);
    EXPECT_EQ(changed.count(), 2u);
    // A further cycle with nothing changed must not report the attachment again.
    cycle();
    EXPECT_EQ(attached.count(), 1u) << "told once";
}

TEST_F(Supervisor, AFaultyStatusAfterRemovalAttachesNothing)
{
    startEngine();
    SignalRecorder<PeripheralId, Type, uint8_t, bool> attached(engine->deviceAttached);

    setPeripheralStatus(Type::carousel, 0, Removed);
    cycle();
    // While the status reads faulty the carousel stays unattached over two cycles; only clearing
    // the fault and setting 0x00 brings the single attachment.
    board.setPeripheralFault(2, 0, 0x84);
    cycle();
    cycle();
    EXPECT_EQ(attached.count(), 0u);
    board.clearPeripheralFault(2, 0);
    setPeripheralStatus(Type::carousel, 0, 0x00);
    cycle();
    EXPECT_EQ(attached.count(), 1u);
}

TEST_F(Supervisor, AHopperMissingItsIdIsRemovedAndTampered)
{
    startEngine();
    SignalRecorder<PeripheralId, Type, uint8_t> removed(engine->deviceRemoved);
    SignalRecorder<> tamperChanged(engine->registerTamperChanged);
    ASSERT_FALSE(coinRegister->isTampered());

    // An empty id on hopper 1 counts as a removal and tampers the register, while hopper 0 below
    // may report none.
    setPeripheral(Type::hopper, 1, 0x00, PeripheralId {});
    cycle();
    ASSERT_EQ(removed.count(), 1u);
    // The removal names the id hopper 1 had before, seeded by the fixture, not the empty one it
    // now reports.
    EXPECT_EQ(removed.calls()[0], std::make_tuple(peripheralId(Hopper1IdSeed), Type::hopper, uint8_t {1}));
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_GE(tamperChanged.count(), 1u);
    EXPECT_NE(tamperLog().find("reason=BoardPeripheral peripheral=hopper position=1 status=0x00 message=Ok \n"),
              std::string::npos)
        << tamperLog();
    // Starts false so only the call can make it true.
    bool tamper = false;
    EXPECT_EQ(engine->managementPeripheralTamper(Type::hopper, 1, tamper), EC::Success);
    EXPECT_TRUE(tamper);
    EXPECT_TRUE(logs.waitFor("Peripheral status changed: type=hopper index=1 message=Ok tamper=true error=false "
                             "status=0x00 id=000000000000:"));

    // Hopper 0 needs no id: none is no fault.
    setPeripheral(Type::hopper, 0, 0x00, PeripheralId {});
    cycle();
    EXPECT_EQ(removed.count(), 1u);
}

TEST_F(Supervisor, AConfiguredHopperBackInTimeKeepsItsCount)
{
    setPeripheral(Type::hopper, 0, 0x00, peripheralId(0x50));
    startEngine();
    // A 600 s window, so the hopper's return within these few cycles counts as in time.
    ASSERT_EQ(engine->setConfig({{"hopperReinstallSeconds", 600}}), EC::Success);
    // The last argument, 12, is the count the return below must keep.
    ASSERT_EQ(coinRegister->configureHopper(0, 50, 12), EC::Success);
    SignalRecorder<PeripheralId, Type, uint8_t> removed(engine->deviceRemoved);
    SignalRecorder<PeripheralId, Type, uint8_t, bool> attached(engine->deviceAttached);

    setPeripheralStatus(Type::hopper, 0, Removed);
    cycle();
    ASSERT_EQ(removed.count(), 1u);
    setPeripheralStatus(Type::hopper, 0, 0x00);
    cycle();
    ASSERT_EQ(attached.count(), 1u);
    // The same id within the window: the attachment's last value is true and the count 12 survives
    // the removal.
    EXPECT_EQ(attached.calls()[0], std::make_tuple(peripheralId(0x50), Type::hopper, uint8_t {0}, true));
    EXPECT_EQ(coinRegister->getHopperCount(0), 12u);

    // Another hopper in its place is a new one.
    setPeripheralStatus(Type::hopper, 0, Removed);
    cycle();
    // A new id, 0x60, after another removal: attached as a new hopper, last value false.
    setPeripheral(Type::hopper, 0, 0x00, peripheralId(0x60));
    cycle();
    ASSERT_EQ(attached.count(), 2u);
    EXPECT_EQ(attached.calls()[1], std::make_tuple(peripheralId(0x60), Type::hopper, uint8_t {0}, false));
}

// An engine whose settings were never applied (a configuration file
// without a "device" section) still gives a hopper the default window.
TEST_F(Supervisor, AHopperBackWithinTheDefaultWindowKeepsItsCount)
{
    // Built here without any setConfig, so the register keeps the default reinstall time checked
    // below.
    destroyEngine();
    coinRegister = makeRegister();
    engine = std::make_unique<Engine>(devicePath, *layout, *coinRegister);
    EngineTestAccess::driver(*engine).setAnswerWait(AnswerWait);
    EXPECT_EQ(coinRegister->getHopperReinstallTime(), Config::DefaultHopperReinstallSeconds);
    setPeripheral(Type::hopper, 0, 0x00, peripheralId(0x50));
    startEngine();
    ASSERT_EQ(coinRegister->configureHopper(0, 50, 5), EC::Success);
    SignalRecorder<PeripheralId, Type, uint8_t> removed(engine->deviceRemoved);
    SignalRecorder<PeripheralId, Type, uint8_t, bool> attached(engine->deviceAttached);

    setPeripheralStatus(Type::hopper, 0, Removed);
    // The timer that startEngine started runs the passes here, so the test waits on signal counts
    // instead of calling cycle().
    ASSERT_TRUE(waitUntil([&] { return removed.count() == 1; }));
    // The hopper stays removed for over a second, still inside the default window, and comes back
    // with its old id 0x50.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    setPeripheralStatus(Type::hopper, 0, 0x00);
    ASSERT_TRUE(waitUntil([&] { return attached.count() == 1; }));
    EXPECT_EQ(attached.calls()[0], std::make_tuple(peripheralId(0x50), Type::hopper, uint8_t {0}, true));
    EXPECT_EQ(coinRegister->getHopperCount(0), 5u);
    EXPECT_EQ(logs.count("Hopper attached in time"), 1u);
}

TEST_F(Supervisor, AFaultThatStaysIsResetOnce)
{
    startEngine();
    // Taken first, so resets logged at start-up are left out of the difference.
    const size_t before = resets();
    ASSERT_TRUE(engine->isActive());

    board.setPeripheralFault(5, 0, 0x82);
    // Three cycles with the fault present: the difference stays 1, so a fault that stays is reset
    // once only.
    for (int i = 0; i < 3; ++i) {
        cycle();
    }
    EXPECT_EQ(resets() - before, 1u);
    EXPECT_EQ(logs.count("Peripheral status remained: type=hopper index=0"), 1u);
    EXPECT_EQ(logs.count("managementPeripheralReset(hopper, 0)"), 1u);
    EXPECT_FALSE(engine->isActive());

    // Clearing the fault makes the engine active again with no further reset.
    board.clearPeripheralFault(5, 0);
    cycle();
    EXPECT_TRUE(engine->isActive());
    EXPECT_EQ(resets() - before, 1u);
}

TEST_F(Supervisor, ARefusedResetLeavesThePeripheralFaulty)
{
    startEngine();
    // The board refuses the reset, so the validator's faulty status 0x81 remains and the engine
    // stays inactive after two cycles.
    board.refusePeripheralReset(1, 0, 0x80);
    setPeripheralStatus(Type::validator, 0, 0x81);
    cycle();
    cycle();
    EXPECT_EQ(logs.count("Peripheral status remained: type=validator index=0"), 1u);
    EXPECT_FALSE(engine->isActive());
}

TEST_F(Supervisor, AFaultClearedByTheResetRecovers)
{
    startEngine();
    // This cycle leaves the poller at the start of its next cycle, so the single pass below is the
    // one that checks every peripheral.
    cycle();
    SignalRecorder<> statusChanged(engine->statusChanged);
    const size_t before = resets();

    // The fault is only a status set on the board, which the one reset clears, so the pass logs a
    // recovery and nothing remaining.
    setPeripheralStatus(Type::hopper, 0, 0x82);
    engine->maintenanceCacher();
    EXPECT_EQ(resets() - before, 1u);
    EXPECT_TRUE(logs.waitFor("Peripheral status recovered: type=hopper index=0"));
    EXPECT_EQ(logs.count("Peripheral status remained"), 0u);
    EXPECT_GE(statusChanged.count(), 1u);
    EXPECT_TRUE(engine->isActive());
    // 0xFF beforehand, so reading 0x00 shows the call wrote the recovered status.
    uint8_t status = 0xFF;
    EXPECT_EQ(engine->managementPeripheralStatus(Type::hopper, 0, status), EC::Success);
    EXPECT_EQ(status, 0x00);
}

}  // namespace
