// The engine object: construction and wiring, start/stop/restart, the small
// queries and the settings.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/EngineFixture.h"

using namespace EngineTest;
using EC = Common::ErrorCode;

namespace {

class EngineObject : public EngineFixture {};

// Flattens the per-type, per-position signal map into (type, position) pairs; a std::set makes the
// comparison independent of map order.
std::set<std::pair<Type, uint8_t>> signalKeys(Engine& engine)
{
    std::set<std::pair<Type, uint8_t>> keys;
    for (const auto& type : engine.getPeripheralSignals()) {
        for (const auto& position : type.second) {
            keys.emplace(type.first, position.first);
        }
    }
    return keys;
}

TEST_F(EngineObject, PeripheralSignalsFollowTheLayout)
{
    // Carousels 0 and 2, hopper 1, optical sensors 1 and 3.
    std::string xml = SmallLayout;
    // Erases from the first `from` up to, not including, the next `to` after it, so each cut
    // removes whole elements of the layout text.
    const auto cut = [&](const std::string& from, const std::string& to) {
        const size_t a = xml.find(from);
        const size_t b = xml.find(to, a);
        xml.erase(a, b - a);
    };
    // Removes the text from carousel 1 up to hopper 0, then hopper 0 itself up to hopper 1.
    cut("<carousel position=\"1\">", "<hopper position=\"0\">");
    cut("<hopper position=\"0\">", "<hopper position=\"1\">");
    // A replace of zero length inserts: carousel 2 and an opto element go in just before carousel
    // 0.
    xml.replace(xml.find("<carousel position=\"0\">"), 0,
                "<carousel position=\"2\"><channel>3</channel><capacity>50</capacity><inhibit>false</inhibit>"
                "</carousel>\n<opto><position>coin_pocket</position></opto>\n");
    {
        // The stream closes at the end of this block, so the file is complete before the
        // configuration reads it.
        std::ofstream out(dir + "/other.xml");
        out << xml;
    }
    const CoinBoard::HardwareConfiguration other(dir + "/other.xml");
    ASSERT_EQ(other.getErrorCode(), EC::Success);

    // Built but never started: the signal map is complete from construction on.
    Engine built(devicePath, other, *coinRegister);
    const std::set<std::pair<Type, uint8_t>> expected = {
        {Type::hopper, 1}, {Type::carousel, 0}, {Type::carousel, 2}, {Type::opto, 1}, {Type::opto, 3},
        {Type::antipin, 0}, {Type::coinbox, 0}, {Type::escrow, 0}, {Type::validator, 0},
    };
    EXPECT_EQ(signalKeys(built), expected);
}

TEST_F(EngineObject, FreshEngineAnswersItsDefaults)
{
    EXPECT_FALSE(coinRegister->isTampered()) << "an empty HEAD is a good chain";
    EXPECT_EQ(engine->getConfigurationStatus(), 3);
    EXPECT_FALSE(engine->isRunning());
    EXPECT_FALSE(engine->isActive());
    EXPECT_EQ(&engine->getRegister(), coinRegister.get());

    // What the fixture set aside, the defaults.
    ASSERT_EQ(engine->setConfig({{"statusPeriod", 100}}), EC::Success);
    // Only statusPeriod was set; every other key in this document is a default.
    const nlohmann::json expected = {
        {"driver", {{"baudRate", 115200}, {"maxTimeoutExtensionMs", 30}, {"serialTimeout", 200},
                    {"timeoutExtensionMs", 5}}},
        {"emptyStep", 2},
        {"hopperReinstallSeconds", 30},
        {"statusPeriod", 100},
    };
    EXPECT_EQ(engine->getConfig(), expected);
    // The dump comparison also pins the key order, which nlohmann::json's default object type
    // keeps sorted by key.
    EXPECT_EQ(engine->getConfig().dump(),
              R"({"driver":{"baudRate":115200,"maxTimeoutExtensionMs":30,"serialTimeout":200,)"
              R"("timeoutExtensionMs":5},"emptyStep":2,"hopperReinstallSeconds":30,"statusPeriod":100})");

    // Filled with all ones, so the expected raw value can only come from the engine's answer.
    CoinBoard::BootloaderFlags flags(uint16_t {0xFFFF});
    EXPECT_EQ(engine->otaBootloaderFlagsGet(flags), EC::Success);
    EXPECT_EQ(flags.toRaw(), 0x0030);
}

TEST_F(EngineObject, MissingHeadLeavesTheRegisterTampered)
{
    destroyEngine();
    // Without the HEAD file the new engine leaves the register tampered, unlike the empty HEAD of
    // a fresh engine.
    std::filesystem::remove(dir + "/HEAD");
    makeEngine();
    EXPECT_TRUE(coinRegister->isTampered());
    EXPECT_NE(tamperLog().find("reason=BlockchainInitFailed engine_line=167 \n"), std::string::npos) << tamperLog();
}

TEST_F(EngineObject, StartAndStopEmitOnceEach)
{
    SignalRecorder<bool> active(engine->deviceActiveChanged);
    SignalRecorder<> initialized(engine->boardInitialized);
    SignalRecorder<> started(engine->started);
    SignalRecorder<> stopped(engine->stopped);
    // Start initialises the board once the link settled; on a loaded machine
    // the handshake may not have ended by then, and the poller's next pass
    // initialises it instead. Either way, once per start.
    auto initializedTimes = [&](size_t n) {
        // Runs passes for up to 20 s until n initialisations were seen, sleeping 100 ms between
        // tries only while short, and returns the count so an extra initialisation shows as a
        // mismatch.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (initialized.count() < n && std::chrono::steady_clock::now() < deadline) {
            engine->maintenanceCacher();
            if (initialized.count() < n) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        return initialized.count();
    };

    engine->start();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(started.count(), 1u);
    EXPECT_EQ(initializedTimes(1), 1u);
    ASSERT_TRUE(active.waitCount(1));
    EXPECT_EQ(std::get<0>(active.calls().front()), true);
    EXPECT_TRUE(engine->isActive());

    // Start on a running engine emits nothing and initialises nothing again.
    engine->start();
    EXPECT_EQ(started.count(), 1u);
    EXPECT_EQ(initialized.count(), 1u);

    engine->stop();
    EXPECT_FALSE(engine->isRunning());
    EXPECT_EQ(stopped.count(), 1u);
    EXPECT_FALSE(engine->isActive());
    // A second stop is silent as well.
    engine->stop();
    EXPECT_EQ(stopped.count(), 1u);

    // A stopped engine restarts by starting only.
    engine->restart();
    EXPECT_TRUE(engine->isRunning());
    EXPECT_EQ(stopped.count(), 1u);
    EXPECT_EQ(started.count(), 2u);
    EXPECT_EQ(initializedTimes(2), 2u);

    // Restart on a running engine stops and then starts it: both counts rise by one.
    engine->restart();
    EXPECT_EQ(stopped.count(), 2u);
    EXPECT_EQ(started.count(), 3u);
    EXPECT_TRUE(logs.waitFor("Restarted!"));
}

TEST_F(EngineObject, StartOnAMissingNodeLeavesTheEngineStartable)
{
    emulator.removeNode();
    // Both entry points are tried against the same missing node; each must throw invalid_argument
    // naming the device path and leave the engine stopped.
    for (bool viaRestart : {false, true}) {
        SCOPED_TRACE(viaRestart ? "restart" : "start");
        try {
            viaRestart ? engine->restart() : engine->start();
            // Reached only if the call returned instead of throwing.
            FAIL() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("SerialPort.open(" + devicePath + ") failed: "), std::string::npos)
                << e.what();
        }
        EXPECT_FALSE(engine->isRunning());
    }

    emulator.restoreNode();
    // Polls until the emulator reports the node back, so the start below finds it.
    ASSERT_TRUE(waitUntil([this] { return emulator.nodePresent(); }));
    startEngine();
    EXPECT_TRUE(engine->isActive());
}

// ---- Settings ----------------------------------------------------------------------------

struct ConfigCase {
    // Label SCOPED_TRACE shows for the row.
    const char* what;
    nlohmann::json document;
    // Whether setConfig must emit started exactly once for this row.
    bool restarts;
    bool readBack = false;   // the document is what getConfig answers
};

TEST_F(EngineObject, SettingsRestartOnlyOnARealChange)
{
    startEngine();
    SignalRecorder<> started(engine->started);

    // Back to a period the timer does reach, then see what restarts.
    const std::vector<ConfigCase> cases = {
        {"a new period", {{"statusPeriod", 250}}, true},
        {"the same period again", {{"statusPeriod", 250}}, false},
        {"a negative period", {{"statusPeriod", -5}}, false},
        {"an unknown key", {{"foo", 1}}, false},
        {"the document read back", nullptr, false, true},
        {"null", nlohmann::json(), false},
        {"an empty array", nlohmann::json::array(), false},
        {"a new empty step", {{"emptyStep", 3}}, true},
    };
    // Rows run in order on one running engine, so each is compared with what the rows before
    // stored: the second 250 is no change because the first stored it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The read-back row sends whatever getConfig answers at that moment, 250 included, which
        // must change nothing.
        const nlohmann::json document = c.readBack ? engine->getConfig() : c.document;
        // Cleared per row, so each row's restart count stands alone.
        started.clear();
        EXPECT_EQ(engine->setConfig(document), EC::Success);
        EXPECT_EQ(started.count(), c.restarts ? 1u : 0u);
        EXPECT_TRUE(engine->isRunning());
    }
    // The -5 row left 250 in place, so a negative period is not stored.
    EXPECT_EQ(engine->getConfig()["statusPeriod"], 250);
    EXPECT_EQ(engine->getConfig()["emptyStep"], 3);
}

TEST_F(EngineObject, ThePeriodIsKeptWithinBoundsAtTheTimer)
{
    // Set while stopped: the timer starts with period 0, which it clamps to 10 ms and logs, while
    // getConfig keeps 0.
    ASSERT_EQ(engine->setConfig({{"statusPeriod", 0}}), EC::Success);
    startEngine();
    EXPECT_TRUE(logs.waitFor("statusPeriod 0 ms out of range, using 10 ms"));
    // The timer drives whole cycles by itself.
    EXPECT_TRUE(logs.waitForCount("Cacher: done", 3, 10000));
    EXPECT_EQ(engine->getConfig()["statusPeriod"], 0) << "the stored value stays";
    engine->stop();
}

TEST_F(EngineObject, DriverSettingsAloneChangeOnlyTheLink)
{
    startEngine();
    SignalRecorder<> started(engine->started);
    const nlohmann::json link = {{"baudRate", 57600}, {"maxTimeoutExtensionMs", 40}, {"serialTimeout", 100},
                                 {"timeoutExtensionMs", 7}};
    // A change inside driver alone reaches the driver's own settings; started stays at 0, so the
    // engine is not restarted.
    EXPECT_EQ(engine->setConfig({{"driver", link}}), EC::Success);
    EXPECT_EQ(started.count(), 0u);
    EXPECT_EQ(engine->getConfig()["driver"], link);
    EXPECT_EQ(EngineTestAccess::driver(*engine).configGet().toJson(), link);
}

TEST_F(EngineObject, ReinstallTimeReachesTheRegister)
{
    // The value reaches the register as given, -1 included, on an engine that is not started.
    EXPECT_EQ(engine->setConfig({{"hopperReinstallSeconds", -1}}), EC::Success);
    EXPECT_EQ(coinRegister->getHopperReinstallTime(), -1);
    EXPECT_EQ(engine->setConfig({{"hopperReinstallSeconds", 60}}), EC::Success);
    EXPECT_EQ(coinRegister->getHopperReinstallTime(), 60);
    EXPECT_EQ(engine->getConfig()["hopperReinstallSeconds"], 60);
}

TEST_F(EngineObject, ADocumentThatIsNoObjectThrowsAndChangesNothing)
{
    const nlohmann::json before = engine->getConfig();
    // Each non-object document must make setConfig throw nlohmann::json::invalid_iterator with id
    // 207, and getConfig afterwards must equal the snapshot, so nothing was applied before the
    // throw.
    for (const nlohmann::json& document : {nlohmann::json(5), nlohmann::json("text"), nlohmann::json::array({1})}) {
        SCOPED_TRACE(document.dump());
        try {
            engine->setConfig(document);
            FAIL() << "no exception";
        } catch (const nlohmann::json::invalid_iterator& e) {
            EXPECT_EQ(e.id, 207);
        }
        EXPECT_EQ(engine->getConfig(), before);
    }
}

TEST_F(EngineObject, AChangeDuringATransactionIsRefused)
{
    startEngine();
    SignalRecorder<> started(engine->started);
    const nlohmann::json before = engine->getConfig();

    // An open register transaction by itself makes any real change answer TransactionInProgress,
    // driver changes included.
    coinRegister->transactionStart(4711);
    ASSERT_TRUE(coinRegister->hasActiveTransaction());
    EXPECT_EQ(engine->setConfig({{"statusPeriod", 300}}), EC::TransactionInProgress);
    EXPECT_EQ(engine->setConfig({{"driver", {{"serialTimeout", 150}}}}), EC::TransactionInProgress);
    // Nothing to change is no change, transaction or not.
    EXPECT_EQ(engine->setConfig(before), EC::Success);
    EXPECT_EQ(engine->getConfig(), before);
    EXPECT_EQ(started.count(), 0u);

    // State 0x04 leaves the register with no active transaction, as asserted next, so the refusal
    // below comes from the running flow alone.
    coinRegister->transactionStateSet(CoinBoard::Transaction::State(0x04));
    ASSERT_FALSE(coinRegister->hasActiveTransaction());
    {
        // A flow runs.
        Operations::Ticket feed = EngineTestAccess::operations(*engine).enter(Operations::Kind::Feed);
        EXPECT_EQ(engine->setConfig({{"statusPeriod", 300}}), EC::TransactionInProgress);
    }
    EXPECT_EQ(engine->getConfig(), before);
    // The ticket was released at the block's end, so the same change now succeeds and restarts
    // once.
    EXPECT_EQ(engine->setConfig({{"statusPeriod", 300}}), EC::Success);
    EXPECT_EQ(started.count(), 1u);
}

TEST_F(EngineObject, AStoppedEngineTakesAChangeBesideATransactionLeftOpen)
{
    // As a new process finds the register after a stop that could not
    // close its transaction: its settings still apply before it starts.
    coinRegister->transactionStart(4711);
    ASSERT_TRUE(coinRegister->hasActiveTransaction());
    // Stopped, the engine applies both the period and the driver setting despite the open
    // transaction, and stays stopped.
    EXPECT_EQ(engine->setConfig({{"statusPeriod", 300}, {"driver", {{"serialTimeout", 150}}}}), EC::Success);
    EXPECT_EQ(engine->getConfig()["statusPeriod"], 300);
    EXPECT_EQ(engine->getConfig()["driver"]["serialTimeout"], 150);
    EXPECT_FALSE(engine->isRunning());
}

}  // namespace
