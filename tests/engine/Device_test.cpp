// Direct board operations: reboot, firmware installation and upload, board
// file reads into the local "files" directory, peripheral operations and the
// maintenance pass-throughs, against the emulated board.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "support/EngineFixture.h"
#include "support/EngineTestAccess.h"
#include "support/TestFiles.h"

namespace EngineTest {
namespace {

namespace fs = std::filesystem;

// Each category byte pairs with the command bytes listed after it. count() matches a request on
// its first payload byte as category and its second as command. emulator.executions and
// board.forceCode take the same pairs.
constexpr uint8_t Device = 0x00;
constexpr uint8_t Mgmt = 0x10;
constexpr uint8_t CmdReboot = 0xFF;
constexpr uint8_t CmdTransactionReset = 0x11;
constexpr uint8_t CmdPeripheralId = 0x21;
constexpr uint8_t CmdPeripheralReset = 0x22;
constexpr uint8_t Ota = 0xF0;
constexpr uint8_t CmdOtaDownload = 0x01;
constexpr uint8_t Transaction = 0x20;
constexpr uint8_t CmdTransactionStart = 0x00;

// A firmware image with a valid header of this version (hundreds, tens,
// units: 130 is 1.3.0).
Bytes firmwareImage(uint32_t version, size_t size = 0x100 + 300)
{
    // Every byte that putFirmwareHeader does not overwrite keeps the filler value. The default
    // size is 0x100 + 300 = 556 bytes.
    Bytes image(size, 0xA5);
    putFirmwareHeader(image, version);
    return image;
}

std::string fileText(const std::string& path)
{
    // Reads the whole file as raw bytes. A file that cannot be opened gives an empty string, so
    // the checks against "" below also pass when the file does not exist.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test its own executable directory under the fixture's dir. The firmwares, accepted
// and files paths below all hang off it and start empty.
class DeviceTest : public EngineFixture {
protected:
    void SetUp() override
    {
        EngineFixture::SetUp();
        appDir = dir + "/app";
        fs::create_directories(appDir);
        // Has to come after EngineFixture::SetUp, which creates the engine. The engine then
        // resolves "firmwares" and "files" inside appDir rather than beside the real test binary.
        EngineTestAccess::setExecutableDirectory(*engine, appDir);
    }

    std::string firmwares() const { return appDir + "/firmwares"; }
    std::string accepted() const { return appDir + "/firmwares/accepted"; }
    std::string files() const { return appDir + "/files"; }

    // Counts the requests the emulator has received whose first two payload bytes equal the pair.
    // The count covers everything since the last emulator.clearReceived().
    size_t count(uint8_t category, uint8_t command) const
    {
        const auto all = commands();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const BoardEmu::Request& r) {
            return r.payload[0] == category && r.payload[1] == command;
        }));
    }

    // Counts entries whose name contains ".tmp", used to check that no partial copy is left
    // behind. fs::directory_iterator throws if the directory does not exist.
    size_t temporaries(const std::string& directory) const
    {
        size_t n = 0;
        for (const auto& entry : fs::directory_iterator(directory)) {
            if (entry.path().filename().string().find(".tmp") != std::string::npos) {
                ++n;
            }
        }
        return n;
    }

    // Runs one status pass synchronously on the test thread, passing false. Tests call it to make
    // the engine take in board state they have just changed, or to retry until a condition holds.
    void fullPass() { EngineTestAccess::statusFunction(*engine, false); }

    std::string appDir;
};

// ---- Reboot ------------------------------------------------------------------------------

TEST_F(DeviceTest, RebootWithTheLinkDownSendsNothing)
{
    // Without startEngine the link is down. The reboot times out and the emulator never executes
    // the command.
    EXPECT_EQ(engine->managementReboot(), Common::TransmissionTimeout);
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 0u);
}

TEST_F(DeviceTest, RebootResetsTheCacheAndTheBoardIsInitialisedAgain)
{
    startEngine();
    SignalRecorder<> changed(engine->statusChanged);
    SignalRecorder<> initialized(engine->boardInitialized);

    ASSERT_EQ(engine->managementReboot(), Common::Success);
    uint8_t status = 0;
    // Straight after the reboot the cache is reset, so a status query times out instead of
    // answering from stale data.
    EXPECT_EQ(engine->managementPeripheralStatus(Type::hopper, 0, status), Common::TransmissionTimeout);
    ASSERT_TRUE(emulator.waitForRestarts(1, 5000));

    // maintenanceCacher is called on every poll so the cache is rebuilt. Up to 10 seconds are
    // allowed for both the initialization and the status-change signals.
    ASSERT_TRUE(waitUntil([&] {
        engine->maintenanceCacher();
        return initialized.count() >= 1 && changed.count() >= 1;
    }, 10000));
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 1u);
    // Once re-initialised, the same query succeeds, and exactly one reboot command reached the
    // board.
    EXPECT_EQ(engine->managementPeripheralStatus(Type::hopper, 0, status), Common::Success);
}

// A reboot the board refuses is its refusal at once, and keeps nothing out.
TEST_F(DeviceTest, FailedRebootCommandIsTheAnswer)
{
    startEngine();
    // Code 0x80 is forced for one execution of the reboot command. The last argument is the count;
    // -1 elsewhere means every time.
    board.forceCode(Mgmt, CmdReboot, 0x80, 1);
    ASSERT_EQ(engine->managementReboot(), Common::General);
    EXPECT_TRUE(logs.waitFor("Reboot command failed"));
    // The refused reboot leaves no Reboot operation running, so a transaction start is let through
    // at once.
    EXPECT_FALSE(EngineTestAccess::operations(*engine).isRunning(Operations::Kind::Reboot));
    EXPECT_EQ(engine->transactionInputStart(), Common::Success);
}

// ---- Automatic firmware installation --------------------------------------------------------

TEST_F(DeviceTest, NewestImageIsInstalledWhateverTheListingOrder)
{
    // Versions 1.2.0, 1.3.0 and 1.1.0, plus d.bin with no valid header. Only b.bin, the highest,
    // should be chosen.
    fs::create_directories(firmwares());
    writeBytes(firmwares() + "/a.bin", firmwareImage(120));
    writeBytes(firmwares() + "/b.bin", firmwareImage(130));
    writeBytes(firmwares() + "/c.bin", firmwareImage(110));
    writeBytes(firmwares() + "/d.bin", Bytes(600, 0x11));

    startEngine();

    EXPECT_TRUE(logs.waitFor("Could not parse firmware header"));
    EXPECT_TRUE(logs.waitFor("Lower version than previously selected"));
    // The chosen image is moved into "accepted". The images not chosen, including the unparsable
    // one, stay in "firmwares".
    EXPECT_TRUE(fs::exists(accepted() + "/b.bin"));
    EXPECT_FALSE(fs::exists(firmwares() + "/b.bin"));
    for (const char* left : {"/a.bin", "/c.bin", "/d.bin"}) {
        EXPECT_TRUE(fs::exists(firmwares() + left)) << left;
    }
    // The board restarts once, on version 130, after a single reboot command. Starting also
    // creates the "files" directory.
    ASSERT_TRUE(emulator.waitForRestarts(1, 5000));
    EXPECT_EQ(board.withState([](BoardEmu::BoardState& s) { return s.firmwareVersion; }), 130);
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 1u);
    EXPECT_TRUE(fs::is_directory(files()));
}

TEST_F(DeviceTest, FailedUploadKeepsTheImageForTheNextStart)
{
    fs::create_directories(firmwares());
    writeBytes(firmwares() + "/new.bin", firmwareImage(130));
    board.forceCode(Ota, CmdOtaDownload, 0x84, -1);   // a transfer error on every segment

    startEngine();

    // The whole failure is logged with the image path, and the image stays where it was. With no
    // reboot sent, the next start finds it again.
    EXPECT_TRUE(logs.waitFor("OTA '" + firmwares() + "/new.bin' failed with '"));
    EXPECT_TRUE(logs.waitFor("Will retry on next restart."));
    EXPECT_TRUE(fs::exists(firmwares() + "/new.bin"));
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 0u);
}

TEST_F(DeviceTest, NoUploadWithoutTheBoardIdentityOrForAnImageNotNewer)
{
    fs::create_directories(firmwares());
    writeBytes(firmwares() + "/old.bin", firmwareImage(100));   // what the board runs

    // First start: the command (Device, 0x00) is refused every time, and without that answer no
    // upload is attempted.
    board.forceCode(Device, 0x00, 0x80, -1);
    engine->start();
    EXPECT_EQ(count(Ota, CmdOtaDownload), 0u);
    EXPECT_TRUE(fs::exists(firmwares() + "/old.bin"));
    engine->stop();

    // Clears the forced codes and the recorded requests so the second count sees only the second
    // start. There the board runs version 100, the same as old.bin.
    board.clearForced();
    emulator.clearReceived();
    engine->start();
    EXPECT_EQ(count(Ota, CmdOtaDownload), 0u);
    EXPECT_TRUE(fs::exists(firmwares() + "/old.bin"));
    EXPECT_TRUE(logs.waitFor("is not newer than the board's"));
}

// A fresh board restarts for its new layout first: the image goes up once
// the status pass has initialised it again, and the board restarts on it.
TEST_F(DeviceTest, ImageFoundAtStartIsInstalledOnceTheFreshBoardIsInitialised)
{
    fs::create_directories(firmwares());
    writeBytes(firmwares() + "/new.bin", firmwareImage(130));
    // Filling the layout hash marks the board as fresh, so per the comment above the start
    // restarts it for its layout before installing.
    board.withState([](BoardEmu::BoardState& s) { s.layoutHash.fill(0x77); });

    engine->start();

    // The first restart is the layout one, and no OTA segment has been sent yet.
    ASSERT_TRUE(emulator.waitForRestarts(1, 5000));
    EXPECT_EQ(count(Ota, CmdOtaDownload), 0u);
    EXPECT_TRUE(logs.waitFor("Firmware installation follows the board's initialization"));
    // Status passes are driven until the image has been moved to "accepted". The installation
    // waits for the pass that initialises the board again.
    ASSERT_TRUE(waitUntil([&] {
        fullPass();
        return fs::exists(accepted() + "/new.bin");
    }, 30000));
    // The second restart is onto the new image, making two reboot commands in all.
    ASSERT_TRUE(emulator.waitForRestarts(2, 10000));
    EXPECT_FALSE(fs::exists(firmwares() + "/new.bin"));
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 2u);
    EXPECT_EQ(board.withState([](BoardEmu::BoardState& s) { return s.firmwareVersion; }), 130);
}

// Only what lay in "firmwares" when the start began is the start's: an image
// put there later, or rewritten since, is left for a request, however late
// the start's installation comes (here: after the board's restart for its
// layout).
TEST_F(DeviceTest, StartInstallsOnlyTheImagesThatLayThereWhenItBegan)
{
    fs::create_directories(firmwares());
    // Only start.bin (1.2.0) and rewritten.bin (1.1.0) lie there when the start begins.
    writeBytes(firmwares() + "/start.bin", firmwareImage(120));
    writeBytes(firmwares() + "/rewritten.bin", firmwareImage(110));
    board.withState([](BoardEmu::BoardState& s) { s.layoutHash.fill(0x77); });

    engine->start();
    // Both writes happen after start(). The rewrite also changes the size from 556 to 656 bytes
    // (0x100 + 400) along with the version.
    writeBytes(firmwares() + "/late.bin", firmwareImage(140));
    writeBytes(firmwares() + "/rewritten.bin", firmwareImage(130, 0x100 + 400));

    ASSERT_TRUE(emulator.waitForRestarts(1, 5000));
    ASSERT_TRUE(waitUntil([&] {
        fullPass();
        return fs::exists(accepted() + "/start.bin");
    }, 30000));
    ASSERT_TRUE(emulator.waitForRestarts(2, 10000));
    EXPECT_TRUE(logs.waitFor("late.bin: Put there after the start; left for board/firmwareUpgrade"));
    EXPECT_TRUE(logs.waitFor("rewritten.bin: Put there after the start; left for board/firmwareUpgrade"));
    EXPECT_TRUE(fs::exists(firmwares() + "/late.bin"));
    EXPECT_TRUE(fs::exists(firmwares() + "/rewritten.bin"));
    // The board ends on 1.2.0, although newer images 1.3.0 and 1.4.0 lie in the directory.
    EXPECT_EQ(board.withState([](BoardEmu::BoardState& s) { return s.firmwareVersion; }), 120);

    // Its request is let in once the board is set up after the start's
    // reboot.
    SignalRecorder<Common::ErrorCode> finished(engine->firmwareUpgradeFinished);
    // The request is retried after each pass because it is refused until the board is set up after
    // the start's reboot. The outcome then arrives through firmwareUpgradeFinished.
    ASSERT_TRUE(waitUntil([&] {
        fullPass();
        return engine->otaFirmwareDownload("late.bin") == Common::Success;
    }, 30000));
    ASSERT_TRUE(finished.waitCount(1, 10000));
    EXPECT_EQ(std::get<0>(finished.calls()[0]), Common::Success);
}

// ---- Manual firmware upload -----------------------------------------------------------------

TEST_F(DeviceTest, ManualUploadChecksNameFileAndHeaderBeforeSending)
{
    startEngine();
    fs::create_directories(firmwares());
    writeBytes(firmwares() + "/plain.bin", Bytes(700, 0x11));
    // outside.bin carries a valid header, so refusing "../../outside.bin" has to come from the
    // name alone.
    writeBytes(dir + "/outside.bin", firmwareImage(130));

    // Empty, absolute, escaping, into "accepted", and bare dot entries are all refused before any
    // file is touched.
    for (const std::string name : {"", "/etc/passwd", "../../outside.bin", "accepted/x.bin", ".", ".."}) {
        EXPECT_EQ(engine->otaFirmwareDownload(name), Common::InvalidArgument) << name;
    }
    EXPECT_EQ(engine->otaFirmwareDownload("missing.bin"), Common::FileNotFound);
    EXPECT_TRUE(logs.waitFor("File not found: missing.bin"));
    // A file without a parsable header is refused with a format error. None of these requests
    // sends an OTA segment.
    EXPECT_EQ(engine->otaFirmwareDownload("plain.bin"), Common::OtaErrorFormat);
    EXPECT_EQ(count(Ota, CmdOtaDownload), 0u);
}

TEST_F(DeviceTest, ManualUploadSendsTheImageWithoutMoveOrReboot)
{
    startEngine();
    fs::create_directories(firmwares());
    writeBytes(firmwares() + "/good.bin", firmwareImage(130));
    SignalRecorder<float> progress(engine->firmwareUpgradeProgress);
    SignalRecorder<Common::ErrorCode> finished(engine->firmwareUpgradeFinished);

    // The call returns Success once the upload is started; the result comes later through
    // firmwareUpgradeFinished.
    ASSERT_EQ(engine->otaFirmwareDownload("good.bin"), Common::Success);
    ASSERT_TRUE(finished.waitCount(1, 10000));
    EXPECT_EQ(std::get<0>(finished.calls()[0]), Common::Success);
    EXPECT_GE(progress.count(), 1u);
    // A manual upload neither moves the image to "accepted" nor reboots, yet the board holds an
    // accepted image.
    EXPECT_TRUE(fs::exists(firmwares() + "/good.bin"));
    EXPECT_EQ(emulator.executions(Mgmt, CmdReboot), 0u);
    EXPECT_TRUE(board.withState([](BoardEmu::BoardState& s) { return s.acceptedImage.has_value(); }));
}

// ---- File read -------------------------------------------------------------------------------

TEST_F(DeviceTest, FileReadRefusesNamesOutsideTheFilesDirectory)
{
    startEngine();
    board.storeFile("log.txt", Bytes {1, 2, 3});
    writeBytes(dir + "/victim", Bytes {9, 9});
    // "out" links to a directory outside "files" and "leaf" to a file outside it. The "files"
    // directory itself already exists because startEngine created it.
    fs::create_symlink(dir, files() + "/out");
    fs::create_symlink(dir + "/victim", files() + "/leaf");

    for (const std::string name :
         {"", "/tmp/x", "../HEAD", "a/../b", "./a", "a//b", "a/", "out/victim", "leaf"}) {
        EXPECT_EQ(engine->fileRead("log.txt", name), Common::InvalidArgument) << name;
    }
    // victim keeps its bytes, so nothing was written through the "leaf" link.
    EXPECT_EQ(readBytes(dir + "/victim"), (Bytes {9, 9}));
    EXPECT_EQ(fileText(dir + "/HEAD"), "");
}

TEST_F(DeviceTest, FileReadOfAMissingBoardFileKeepsTheOldTarget)
{
    startEngine();
    writeBytes(files() + "/keep", Bytes {7, 7, 7});
    SignalRecorder<Common::ErrorCode> finished(engine->fileReadFinished);

    // The request is accepted; the board's missing file is reported only through fileReadFinished.
    ASSERT_EQ(engine->fileRead("nothing.txt", "keep"), Common::Success);
    ASSERT_TRUE(finished.waitCount(1));
    EXPECT_EQ(std::get<0>(finished.calls()[0]), Common::FileNotFound);
    // The old target keeps its content, and no temporary file is left beside it.
    EXPECT_EQ(readBytes(files() + "/keep"), (Bytes {7, 7, 7}));
    EXPECT_EQ(temporaries(files()), 0u);
}

TEST_F(DeviceTest, FileReadIntoAMissingDirectoryAnswersAtOnce)
{
    startEngine();
    SignalRecorder<Common::ErrorCode> finished(engine->fileReadFinished);
    // A target directory that does not exist is refused synchronously. No request of that read
    // category and command is sent, and no finished signal follows.
    EXPECT_EQ(engine->fileRead("log.txt", "nodir/x"), Common::FileNotFound);
    EXPECT_EQ(count(0xF1, 0x02), 0u);
    EXPECT_EQ(finished.count(), 0u);
}

TEST_F(DeviceTest, FileReadCopiesEverySizeExactly)
{
    startEngine();
    fs::create_directories(files() + "/sub");
    // The sizes cover empty, one byte, both sides of 128, and a longer file.
    for (size_t size : {0u, 1u, 128u, 129u, 300u}) {
        Bytes content(size);
        for (size_t i = 0; i < size; ++i) {
            // Each byte depends on its index and the size, so a wrong offset or a stale copy shows
            // up. For size 300, byte 40 is (280 + 300) mod 256 = 68.
            content[i] = static_cast<uint8_t>(i * 7 + size);
        }
        const std::string name = "f" + std::to_string(size);
        board.storeFile(name, content);
        // A one-byte old file sits at each target, so the test shows it is replaced rather than
        // appended to.
        writeBytes(files() + "/sub/" + name, Bytes {1});   // an old file to replace
        SignalRecorder<Common::ErrorCode> finished(engine->fileReadFinished);
        SignalRecorder<float> progress(engine->fileReadProgress);

        ASSERT_EQ(engine->fileRead(name, "sub/" + name), Common::Success);
        ASSERT_TRUE(finished.waitCount(1)) << size;
        EXPECT_EQ(std::get<0>(finished.calls()[0]), Common::Success) << size;
        EXPECT_EQ(readBytes(files() + "/sub/" + name), content) << size;
        // An empty file is not required to report progress.
        if (size > 0) {
            EXPECT_GE(progress.count(), 1u) << size;
        }
    }
    EXPECT_EQ(temporaries(files() + "/sub"), 0u);
}

// ---- Peripherals -------------------------------------------------------------------------------

TEST_F(DeviceTest, ConfigureHopperChecksPositionRemovalAndFlows)
{
    startEngine();
    // Position 3 is refused as illegal.
    EXPECT_EQ(engine->configureHopper(3, 10, 5), Common::IllegalPosition);

    // With status 0x40 on hopper 0 after a pass, configuring it fails with Device and the register
    // is left unconfigured.
    setPeripheralStatus(Type::hopper, 0, 0x40);
    fullPass();
    EXPECT_EQ(engine->configureHopper(0, 10, 5), Common::Device);
    EXPECT_FALSE(coinRegister->isConfiguredHopper(0));
    setPeripheralStatus(Type::hopper, 0, 0x00);
    fullPass();

    // Hopper 1 must carry an identifier: without one it is removed too.
    setPeripheral(Type::hopper, 1, 0x00, PeripheralId {});
    fullPass();
    EXPECT_EQ(engine->configureHopper(1, 10, 5), Common::Device);
    EXPECT_FALSE(coinRegister->isConfiguredHopper(1));
    setPeripheral(Type::hopper, 1, 0x00, peripheralId(0x51));
    fullPass();
    EXPECT_EQ(engine->configureHopper(1, 10, 5), Common::Success);
    EXPECT_EQ(coinRegister->getHopperCount(1), 5u);

    {
        // While a flow holds its lock the configuration is refused and the register is untouched.
        // After release the same call succeeds.
        std::lock_guard<std::mutex> flow(EngineTestAccess::flowMutex(*engine));
        EXPECT_EQ(engine->configureHopper(0, 10, 5), Common::TransactionInProgress);
    }
    EXPECT_FALSE(coinRegister->isConfiguredHopper(0));
    EXPECT_EQ(engine->configureHopper(0, 10, 5), Common::Success);
    EXPECT_EQ(coinRegister->getHopperCount(0), 5u);

    // An active register transaction refuses the change as well: the count stays 5 instead of
    // becoming 9.
    coinRegister->transactionStart(77);
    EXPECT_EQ(engine->configureHopper(0, 10, 9), Common::TransactionInProgress);
    EXPECT_EQ(coinRegister->getHopperCount(0), 5u);
}

TEST_F(DeviceTest, ConfigureHopperResetsATamperedHopperAndClearsTheFlagOnlyOnSuccess)
{
    startEngine();
    // The board state addresses peripherals by its own numbering; the tamper set here is read back
    // below as hopper 0.
    board.withState([](BoardEmu::BoardState& s) { s.peripheral(5, 0).tamper = 1; });
    fullPass();
    bool tamper = false;
    ASSERT_EQ(engine->managementPeripheralTamper(Type::hopper, 0, tamper), Common::Success);
    ASSERT_TRUE(tamper);

    // When the board refuses the reset with 0x82 the configuration fails with Device, and the
    // tamper flag stays set.
    board.refusePeripheralReset(5, 0, 0x82);
    EXPECT_EQ(engine->configureHopper(0, 10, 5), Common::Device);
    EXPECT_EQ(coinRegister->getHopperCount(0), 5u) << "the register was changed before the reset";
    engine->managementPeripheralTamper(Type::hopper, 0, tamper);
    EXPECT_TRUE(tamper);

    board.acceptPeripheralReset(5, 0);
    // Only after a reset the board accepts does the flag clear.
    EXPECT_EQ(engine->configureHopper(0, 10, 6), Common::Success);
    engine->managementPeripheralTamper(Type::hopper, 0, tamper);
    EXPECT_FALSE(tamper);
}

TEST_F(DeviceTest, CarouselIdSetChecksTypeAndPositionAndIsReadBack)
{
    startEngine();
    const PeripheralId id = peripheralId(0x42);
    // Only carousels take an identifier. Hoppers are refused as an invalid argument, and carousel
    // position 7 is refused as illegal.
    EXPECT_EQ(engine->managementPeripheralIdSet(Type::hopper, 0, id), Common::InvalidArgument);
    EXPECT_EQ(engine->managementPeripheralIdSet(Type::carousel, 7, id), Common::IllegalPosition);
    ASSERT_EQ(engine->managementPeripheralIdSet(Type::carousel, 1, id), Common::Success);
    PeripheralId read {};
    ASSERT_EQ(engine->managementPeripheralIdGet(Type::carousel, 1, read), Common::Success);
    EXPECT_EQ(read, id);
    // The identifier set is readable at once and is stored in the register too.
    EXPECT_EQ(coinRegister->getCarouselId(1), id);
}

// The identifier set shows at once; from the next pass on a carousel whose
// board reports an identifier of its own shows the board's, one that reports
// none keeps showing the one set. The register keeps the one set either way.
TEST_F(DeviceTest, ASetCarouselIdShowsUntilTheBoardReportsItsOwn)
{
    // Carousel 0 reports an identifier of its own; carousel 1 reports an empty one.
    setPeripheral(Type::carousel, 0, 0x00, peripheralId(0x21));
    setPeripheral(Type::carousel, 1, 0x00, PeripheralId {});
    startEngine();
    for (const uint8_t position : {0, 1}) {
        ASSERT_EQ(engine->managementPeripheralIdSet(Type::carousel, position, peripheralId(0x42)), Common::Success);
        PeripheralId read {};
        ASSERT_EQ(engine->managementPeripheralIdGet(Type::carousel, position, read), Common::Success);
        EXPECT_EQ(read, peripheralId(0x42)) << "carousel " << int(position);
    }
    fullPass();
    const std::pair<uint8_t, PeripheralId> shown[] = {{0, peripheralId(0x21)}, {1, peripheralId(0x42)}};
    for (const auto& expected : shown) {
        PeripheralId read {};
        ASSERT_EQ(engine->managementPeripheralIdGet(Type::carousel, expected.first, read), Common::Success);
        EXPECT_EQ(read, expected.second) << "carousel " << int(expected.first);
        // Whatever the engine shows after the pass, the register still holds 0x42 for both.
        EXPECT_EQ(coinRegister->getCarouselId(expected.first), peripheralId(0x42));
    }
}

TEST_F(DeviceTest, LostIdAnswerKeepsTheCachedIdAndTheAttachment)
{
    setPeripheral(Type::hopper, 0, 0x00, peripheralId(0x33));
    startEngine();
    SignalRecorder<PeripheralId, Type, uint8_t> removed(engine->deviceRemoved);
    SignalRecorder<PeripheralId, Type, uint8_t, bool> attached(engine->deviceAttached);
    const auto cachedId = [&] {
        return EngineTestAccess::cache(*engine).read(
            [](const Cache::Data& d) { return d.peripherals.at(Type::hopper).at(0).id; });
    };
    ASSERT_EQ(cachedId(), peripheralId(0x33));

    // Every identifier query is refused during this pass, yet the cached identifier stays 0x33.
    board.forceCode(Mgmt, CmdPeripheralId, 0x80, -1);
    fullPass();
    EXPECT_EQ(cachedId(), peripheralId(0x33));
    board.clearForced();
    fullPass();

    PeripheralId after {};
    ASSERT_EQ(engine->managementPeripheralIdGet(Type::hopper, 0, after), Common::Success);
    EXPECT_EQ(after, peripheralId(0x33));
    // Because the id did not change across the lost answer, no removal or attachment was
    // signalled.
    EXPECT_EQ(removed.count(), 0u);
    EXPECT_EQ(attached.count(), 0u);
}

// ---- Maintenance ------------------------------------------------------------------------------

// A start and a reset of the chains, the commands that move the board's
// chain, wait for a running flow's lock and are refused once it stays held:
// nothing of them reaches the board.
TEST_F(DeviceTest, MaintenanceStartAndResetRefusedBesideARunningFlow)
{
    startEngine();
    uint64_t id = 0;
    {
        // With the flow lock held both commands are refused and neither request reaches the board.
        // Recorded requests are cleared first so only these calls count.
        std::lock_guard<std::mutex> flow(EngineTestAccess::flowMutex(*engine));
        emulator.clearReceived();
        EXPECT_EQ(engine->maintenanceTransactionStart(id), Common::TransactionInProgress);
        EXPECT_EQ(engine->maintenanceManagementTransactionReset(), Common::TransactionInProgress);
        EXPECT_EQ(count(Transaction, CmdTransactionStart), 0u);
        EXPECT_EQ(count(Mgmt, CmdTransactionReset), 0u);
    }
    // After the lock is released, an active register transaction still refuses the start.
    coinRegister->transactionStart(77);
    emulator.clearReceived();
    EXPECT_EQ(engine->maintenanceTransactionStart(id), Common::TransactionInProgress);
    EXPECT_EQ(count(Transaction, CmdTransactionStart), 0u);
}

TEST_F(DeviceTest, MaintenanceStartAndStopKeepTheRegisterInStep)
{
    startEngine();
    uint64_t id = 0;
    // The id the board returns becomes the register's last transaction id, and that transaction is
    // active.
    ASSERT_EQ(engine->maintenanceTransactionStart(id), Common::Success);
    EXPECT_EQ(coinRegister->getLastTransactionId(), id);
    EXPECT_TRUE(coinRegister->hasActiveTransaction());

    // The stop command is refused once with 0x81. The register's last transaction then stays
    // unstopped, and the retry succeeds and marks it stopped.
    board.forceCode(Transaction, 0x02, 0x81, 1);
    EXPECT_NE(engine->maintenanceTransactionStop(id), Common::Success);
    EXPECT_EQ(coinRegister->getLastTransactionState().toJson().at("stop"), false);

    EXPECT_EQ(engine->maintenanceTransactionStop(id), Common::Success);
    EXPECT_EQ(coinRegister->getLastTransactionState().toJson().at("stop"), true);
}

TEST_F(DeviceTest, RefusedBoardChainResetLeavesHeadAlone)
{
    startEngine();
    writeBytes(dir + "/HEAD", Bytes {'a', 'b', 'c'});
    board.forceCode(Mgmt, CmdTransactionReset, 0x80, 1);
    // A refused reset leaves HEAD as it was. A successful one leaves it empty or gone, and
    // fileText reads both as "".
    EXPECT_EQ(engine->maintenanceManagementTransactionReset(), Common::General);
    EXPECT_EQ(fileText(dir + "/HEAD"), "abc");

    EXPECT_EQ(engine->maintenanceManagementTransactionReset(), Common::Success);
    EXPECT_EQ(fileText(dir + "/HEAD"), "");
}

// ---- Handshake --------------------------------------------------------------------------------

TEST_F(DeviceTest, HandshakeBesidePollerPassesFailsNoExchange)
{
    startEngine();
    std::atomic<bool> done {false};
    std::atomic<int> failures {0};
    // The poller sends heartbeats without pause while the handshakes run. Neither side may fail
    // from sharing the link.
    std::thread poller([&] {
        while (!done) {
            uint32_t v = 0;
            if (engine->deviceHeartbeat(v) != Common::Success) {
                ++failures;
            }
        }
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(engine->handshake(), Common::Success);
    }
    done = true;
    poller.join();
    EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace EngineTest
