/*
 * Builds each test's world in a fixed order and takes it down in reverse. The constructor makes
 * the temporary directory and the emulator on a device inside it. SetUp writes HEAD and the
 * layout, loads the layout, puts the same bytes with their hash on the board's card, starts the
 * emulator and builds the engine. The engine holds references to layout and coinRegister, so
 * destroyEngine drops it first. The request helpers read the emulator's record of what it
 * received, and pass clears that record first so that it returns one pass alone.
 */
#include "support/EngineFixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>
#include <unistd.h>

#include "Log.h"
#include "common/MD5.h"
#include "register/Blockchain.h"
#include "register/InFile.h"
#include "support/BoardBytes.h"

namespace EngineTest {

namespace {

// A file that does not exist yet reads as an empty string, so tamperLog is empty before any tamper
// is logged.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

const char* const SmallLayout = R"(<?xml version="1.0" encoding="UTF-8"?>
<coin>
    <currency>
        <name>EUR</name>
        <multi>100</multi>
        <coins>
            <value channel="1">10</value>
            <value channel="2">20</value>
            <value channel="3">50</value>
            <value channel="4">100</value>
        </coins>
    </currency>
    <params>
        <coin_limit>60</coin_limit>
    </params>
    <devices>
        <opto>
            <position>carousel_output</position>
        </opto>
        <carousel position="0">
            <channel>1</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <carousel position="1">
            <channel>2</channel>
            <capacity>100</capacity>
            <inhibit>false</inhibit>
        </carousel>
        <hopper position="0">
            <capacity>500</capacity>
            <inhibit>false</inhibit>
            <options>
                <require_id>false</require_id>
            </options>
        </hopper>
        <hopper position="1">
            <capacity>500</capacity>
            <inhibit>false</inhibit>
            <options>
                <require_id>true</require_id>
            </options>
        </hopper>
        <coinbox>
            <capacity>2000</capacity>
            <options>
                <require_id>false</require_id>
            </options>
        </coinbox>
        <escrow>
            <capacity>40</capacity>
        </escrow>
        <validator>
            <options>
                <reject>false</reject>
                <line_0><channel>1</channel><inhibit>false</inhibit></line_0>
                <line_1><channel>2</channel><inhibit>false</inhibit></line_1>
                <line_2><channel>3</channel><inhibit>false</inhibit></line_2>
                <line_3><channel>4</channel><inhibit>false</inhibit></line_3>
                <line_4><channel>5</channel><inhibit>true</inhibit></line_4>
                <line_5><channel>6</channel><inhibit>true</inhibit></line_5>
            </options>
        </validator>
    </devices>
</coin>
)";

namespace {

// mkdtemp fills in the X's in place, so the pattern must be a writable array; on failure the
// result is empty, which SetUp asserts against.
std::string makeTempDir()
{
    char pattern[] = "/tmp/coffrex-engine-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? std::string(made) : std::string();
}

// The error_code overload gives an empty path instead of throwing, and TearDown then skips
// changing back.
std::string currentDir()
{
    std::error_code ec;
    return std::filesystem::current_path(ec).string();
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace

// With seed 0x51 every byte of the id is 0x51; the value-initialisation matters only for sizes
// fill does not cover.
PeripheralId peripheralId(uint8_t seed)
{
    PeripheralId id {};
    id.fill(seed);
    return id;
}

// Polls every 5 ms and checks once more after the deadline, so a condition that turned true during
// the last sleep still counts; a timeout of 0 gives exactly one check.
bool waitUntil(const std::function<bool()>& done, int timeoutMs)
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

EngineFixture::EngineFixture(std::string layoutXml)
    : dir(makeTempDir())
    , previousDir(currentDir())
    , devicePath(dir + "/coin")
    , layoutText(std::move(layoutXml))
    , emulator(devicePath)
    , board(emulator)
{
    Log::open("engine-test", true, false);
    Log::setLevel(Log::Debug);
}

EngineFixture::~EngineFixture() = default;

// An ASSERT failure returns from SetUp at once, so no later step runs on a missing directory or a
// layout that failed to load.
void EngineFixture::SetUp()
{
    ASSERT_FALSE(dir.empty()) << "no temporary directory";
    ASSERT_EQ(chdir(dir.c_str()), 0);
    writeFile(dir + "/HEAD", "");
    writeFile(dir + "/coin_config.xml", layoutText);
    layout = std::make_unique<CoinBoard::HardwareConfiguration>(dir + "/coin_config.xml");
    ASSERT_EQ(layout->getErrorCode(), Common::Success);

    // The board's card holds the same layout, so its hash matches ours.
    const Bytes layoutBytes(layoutText.begin(), layoutText.end());
    board.storeFile("coin_config.xml", layoutBytes);
    // Hopper 1 gets its id here so that it does not start out reporting a missing one.
    board.withState([&](BoardEmu::BoardState& s) {
        s.layoutHash = Common::MD5::calculate(layoutBytes);
        s.peripheral(static_cast<uint8_t>(Type::hopper), 1).id = peripheralId(Hopper1IdSeed);
    });

    // The engine is built but not started; startEngine starts it, so a test can change the board
    // state first.
    emulator.start();
    makeEngine();
}

// The engine goes before the emulator stops, and the working directory is restored before the
// temporary one is removed; the error_code overload keeps a failed removal from throwing.
void EngineFixture::TearDown()
{
    destroyEngine();
    emulator.stop();
    if (!previousDir.empty()) {
        EXPECT_EQ(chdir(previousDir.c_str()), 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Reads *layout, so the layout must be loaded before makeEngine runs, as SetUp does.
std::unique_ptr<Register::Interface> EngineFixture::makeRegister()
{
    return std::make_unique<Register::InFile>(registerDirectory(), *layout);
}

std::string EngineFixture::registerDirectory() const
{
    return dir + "/registerInFile";
}

// The trailing space matters: the line for location 12 does not match inside the line for location
// 123.
std::string tamperLine(TamperCause cause)
{
    const TamperCauseEntry& entry = tamperCause(cause);
    return "reason=" + Common::toStr(entry.reason) + " engine_line=" + std::to_string(entry.location) + " \n";
}

std::string EngineFixture::tamperLog() const
{
    return readFile(registerDirectory() + "/tampered-events.txt");
}

// True only when the cause's line starts at the first "reason=" in the log; an empty log gives
// npos and so false.
bool EngineFixture::firstTamperIs(TamperCause cause) const
{
    const std::string log = tamperLog();
    const size_t line = log.find(tamperLine(cause));
    return line != std::string::npos && line == log.find("reason=");
}

std::string EngineFixture::headFile() const
{
    return readFile(dir + "/HEAD");
}

// The register is built before the engine, which takes it by reference. ManualPeriod keeps the
// status timer from firing, so passes come only from pass() or maintenanceCacher.
void EngineFixture::makeEngine()
{
    coinRegister = makeRegister();
    engine = std::make_unique<Engine>(devicePath, *layout, *coinRegister);
    EngineTestAccess::driver(*engine).setAnswerWait(AnswerWait);
    ASSERT_EQ(engine->setConfig({{"statusPeriod", ManualPeriod}}), Common::Success);
}

void EngineFixture::destroyEngine()
{
    engine.reset();
    coinRegister.reset();
}

// The recorder is attached before start so that an initialisation during start is counted. Because
// the period is manual, the loop drives maintenanceCacher itself for up to 20 s; exactly one
// initialisation must have been seen.
void EngineFixture::startEngine()
{
    SignalRecorder<> initialized(engine->boardInitialized);
    engine->start();
    ASSERT_TRUE(engine->isRunning());
    // On a loaded machine an answer may miss its wait at start; the poller
    // then initialises the board, as it does in service.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (initialized.count() == 0 && std::chrono::steady_clock::now() < deadline) {
        engine->maintenanceCacher();
        if (initialized.count() == 0) {
            // A pass that met the link still retransmitting quick-fails.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    ASSERT_EQ(initialized.count(), 1u) << "the board was not initialised";
}

// Payloads shorter than two bytes are dropped as well, so every request returned has the two key
// bytes that commandKeys and txCommands read.
std::vector<BoardEmu::Request> EngineFixture::commands() const
{
    std::vector<BoardEmu::Request> out;
    for (const auto& r : emulator.received()) {
        if (r.payload.size() < 2 || (r.payload[0] == 0x01 && r.payload[1] == 0x00)) {
            continue;
        }
        out.push_back(r);
    }
    return out;
}

std::vector<std::pair<uint8_t, uint8_t>> EngineFixture::commandKeys() const
{
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const auto& r : commands()) {
        out.emplace_back(r.payload[0], r.payload[1]);
    }
    return out;
}

// Clearing the record first keeps earlier requests out of this pass's result.
std::vector<std::pair<uint8_t, uint8_t>> EngineFixture::pass()
{
    emulator.clearReceived();
    engine->maintenanceCacher();
    // The board records each request before its answer goes out, so all
    // of the pass's requests are on record now.
    return commandKeys();
}

std::vector<BoardEmu::Request> EngineFixture::txCommands() const
{
    std::vector<BoardEmu::Request> out;
    for (const auto& r : commands()) {
        if (r.payload[0] == Tx) {
            out.push_back(r);
        }
    }
    return out;
}

Common::MD5::Digest EngineFixture::boardHead() const
{
    return board.chainHead();
}

// Loads a new chain from disk on each call; a failed init is recorded but the head is still
// returned.
Common::MD5::Digest EngineFixture::storedHead() const
{
    Blockchain loaded(dir + "/HEAD");
    EXPECT_EQ(loaded.init(), Common::Success);
    return loaded.getHead();
}

// Owning the lock means no flow held it at that moment. It is released as the lambda returns, so a
// flow that starts after the check goes unseen.
bool EngineFixture::waitFlowIdle(int timeoutMs)
{
    return waitUntil(
        [this] {
            std::unique_lock<std::mutex> lock(EngineTestAccess::flowMutex(*engine), std::try_to_lock);
            return lock.owns_lock();
        },
        timeoutMs);
}

void EngineFixture::setPeripheral(Type type, uint8_t position, uint8_t status, const PeripheralId& id)
{
    board.withState([&](BoardEmu::BoardState& s) {
        auto& p = s.peripheral(static_cast<uint8_t>(type), position);
        p.status = status;
        p.id = id;
    });
}

// Unlike setPeripheral, this leaves the peripheral's id as it is.
void EngineFixture::setPeripheralStatus(Type type, uint8_t position, uint8_t status)
{
    board.withState(
        [&](BoardEmu::BoardState& s) { s.peripheral(static_cast<uint8_t>(type), position).status = status; });
}

}  // namespace EngineTest
