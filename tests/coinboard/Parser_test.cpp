// The board command set against the emulated board: the exact request bytes and cipher flag
// of every command, the decoding of every answer, the three code-byte families, the length
// rules with untouched outputs, and the reboot's result.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ParserFixture.h"
#include "common/MD5.h"

using namespace ParserTest;
using CoinBoard::Parser;
using EC = Common::ErrorCode;
namespace Tx = CoinBoard::Transaction;
using PType = CoinBoard::Peripheral::Type;

namespace {

// Adds renewSession to the link fixture for the reboot tests.
class ParserCommands : public ParserLink {
protected:
    // After a board restart the first enciphered command finds the session gone; the link
    // then renews it.
    void renewSession()
    {
        uint32_t beat = 0;
        // This first call's result is dropped because it may be the one that finds the session
        // gone. The second call must succeed, and the driver must be active again afterwards.
        parser.managementHeartbeat(beat);
        ASSERT_EQ(parser.managementHeartbeat(beat), EC::Success);
        ASSERT_TRUE(waitActive());
    }
};

// One row per command: a label, a closure that makes the call, the payload the board must record,
// and whether it must arrive enciphered.
struct RequestCase {
    const char* what;
    std::function<EC()> run;
    Bytes request;      // the last request the board saw
    bool enciphered;
};

TEST_F(ParserCommands, EveryCommandSendsItsExactBytes)
{
    // A real transaction is started first so that the transaction commands carry an id the board
    // knows; le() lays it out as 8 little-endian bytes.
    uint64_t id = 0;
    ASSERT_EQ(parser.transactionStart(id), EC::Success);
    const Bytes idBytes = le(id, 8);

    CoinBoard::Info info;
    uint32_t u32 = 0;
    // Multi-byte arguments go out little-endian: 0x11223344 appears in the request as 0x44, 0x33,
    // 0x22, 0x11.
    uint32_t heartbeat = 0x11223344;
    uint32_t mgmtBeat = 0xA1B2C3D4;
    uint8_t u8 = 0;
    bool flag = false;
    CoinBoard::HardwareId id16{};
    CoinBoard::Peripheral::Id id24{};
    CoinBoard::Flags flags;
    CoinBoard::BootloaderStatus bootStatus;
    CoinBoard::BootloaderFlags bootFlags;
    std::string text;
    CoinBoard::Status::SdCard sd{};
    CoinBoard::Status::Configuration configuration{};
    CoinBoard::Status::Devices devices{};
    uint64_t u64 = 0;
    Tx::State state;
    Tx::Action action;
    uint8_t index = 0;

    // Each request begins with a category byte and a command byte. Only the device rows and
    // fileOpen are sent plain. Commands that share a prefix differ by what follows:
    // transactionStatus sends the id alone, and transactionActionStatus adds the action index.
    // transactionCancel adds four zero bytes, and transactionActionCancel adds one index byte.
    const std::vector<RequestCase> cases = {
        {"deviceDataInfoGet", [&] { return parser.deviceDataInfoGet(info); }, {0x00, 0x00}, false},
        {"deviceHeartbeat", [&] { return parser.deviceHeartbeat(heartbeat); }, {0x00, 0x01, 0x44, 0x33, 0x22, 0x11},
         false},
        {"deviceIdGet", [&] { return parser.deviceIdGet(id16); }, {0x00, 0x02}, false},
        {"deviceUptimeGet", [&] { return parser.deviceUptimeGet(u32); }, {0x00, 0x03}, false},
        {"managementStatusGet", [&] { return parser.managementStatusGet(flags, u8); }, {0x10, 0x00}, true},
        {"managementBootloaderStatusGet", [&] { return parser.managementBootloaderStatusGet(bootStatus, text); },
         {0x10, 0x01}, true},
        {"managementClockGet", [&] { return parser.managementClockGet(u32); }, {0x10, 0x02}, true},
        {"managementClockSet", [&] { return parser.managementClockSet(0x01020304); },
         {0x10, 0x02, 0x04, 0x03, 0x02, 0x01}, true},
        {"managementSdCard", [&] { return parser.managementSdCard(sd); }, {0x10, 0x03}, true},
        {"managementConfiguration", [&] { return parser.managementConfiguration(configuration, devices, id16); },
         {0x10, 0x04}, true},
        {"managementTransactionStatus", [&] { return parser.managementTransactionStatus(u64, flag, id16); },
         {0x10, 0x10}, true},
        {"managementPeripheralStatus",
         [&] { return parser.managementPeripheralStatus(PType::hopper, 1, u8, flag); }, {0x10, 0x20, 0x05, 0x01},
         true},
        {"managementPeripheralIdGet", [&] { return parser.managementPeripheralIdGet(PType::carousel, 4, id24); },
         {0x10, 0x21, 0x02, 0x04}, true},
        {"managementPeripheralReset", [&] { return parser.managementPeripheralReset(PType::coinbox, 0); },
         {0x10, 0x22, 0x04, 0x00}, true},
        {"managementPeripheralCommand",
         [&] {
             // The raw value 5 is cast into the command enum and goes out as the last request
             // byte.
             return parser.managementPeripheralCommand(PType::carousel, 3, static_cast<CoinBoard::Peripheral::Command>(5));
         },
         {0x10, 0x23, 0x02, 0x03, 0x05}, true},
        {"managementHeartbeat", [&] { return parser.managementHeartbeat(mgmtBeat); },
         {0x10, 0xF0, 0xD4, 0xC3, 0xB2, 0xA1}, true},
        {"managementScratchpadSet", [&] { return parser.managementScratchpadSet(2, 0xCAFEF00D); },
         {0x10, 0xF2, 0x01, 0x02, 0x0D, 0xF0, 0xFE, 0xCA}, true},
        {"managementScratchpadGet", [&] { return parser.managementScratchpadGet(2, u32); }, {0x10, 0xF2, 0x00, 0x02},
         true},
        {"managementScratchpadClear", [&] { return parser.managementScratchpadClear(2, u32); },
         {0x10, 0xF2, 0x02, 0x02}, true},
        {"transactionActionInput", [&] { return parser.transactionActionInput(id, index); },
         cat({{0x20, 0x10}, idBytes}), true},
        {"transactionActionCarousel", [&] { return parser.transactionActionCarousel(id, 4, index); },
         cat({{0x20, 0x11}, idBytes, {0x04}}), true},
        {"transactionActionHopper", [&] { return parser.transactionActionHopper(id, 2, index); },
         cat({{0x20, 0x12}, idBytes, {0x02}}), true},
        {"transactionActionEscrow",
         [&] { return parser.transactionActionEscrow(id, CoinBoard::EscrowDirection::User, index); },
         cat({{0x20, 0x13}, idBytes, {0x02}}), true},
        {"transactionActionStatus", [&] { return parser.transactionActionStatus(id, 2, action); },
         cat({{0x20, 0x01}, idBytes, {0x02}}), true},
        {"transactionActionCancel", [&] { return parser.transactionActionCancel(id, 1); },
         cat({{0x20, 0x03}, idBytes, {0x01}}), true},
        {"transactionStatus",
         [&] { return parser.transactionStatus(id, u32, id16, id16, state, flag, u8); },
         cat({{0x20, 0x01}, idBytes}), true},
        {"transactionStop", [&] { return parser.transactionStop(id); }, cat({{0x20, 0x02}, idBytes}), true},
        {"transactionCancel", [&] { return parser.transactionCancel(id); },
         cat({{0x20, 0x03}, idBytes, {0, 0, 0, 0}}), true},
        {"managementTransactionReset", [&] { return parser.managementTransactionReset(); }, {0x10, 0x11}, true},
        {"otaBootloaderStatusGet", [&] { return parser.otaBootloaderStatusGet(bootStatus, text); }, {0xF0, 0x00},
         true},
        {"otaBootloaderFlagsGet", [&] { return parser.otaBootloaderFlagsGet(bootFlags); }, {0xF0, 0x02}, true},
        {"otaBootloaderFlagsSet", [&] { return parser.otaBootloaderFlagsSet(CoinBoard::BootloaderFlags(0x1234)); },
         {0xF0, 0x02, 0x34, 0x12}, true},
        {"fileOpen", [&] { return parser.fileOpen("ab").first; }, {0xF1, 0x00, 'a', 'b', 0x00}, false},
        {"managementReboot", [&] { return parser.managementReboot(); }, {0x10, 0xFF, 0xAD, 0x10, 0x07, 0xB0}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The record is cleared before each call, so the single command seen afterwards belongs to
        // this row.
        emulator.clearReceived();
        EXPECT_EQ(c.run(), EC::Success);
        // The board records a request only after its answer is under way, so the test waits
        // instead of reading at once.
        const auto seen = waitCommands(1);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen.back().payload, c.request);
        EXPECT_EQ(seen.back().enciphered, c.enciphered);
    }
}

// fileChecksum and fileDelete each send an open by name first and then their own command with the
// returned descriptor, which makes four commands in all.
TEST_F(ParserCommands, FileCommandsOpenFirstAndUseTheDescriptor)
{
    board.storeFile("layout.xml", {1, 2, 3});
    CoinBoard::HardwareId sum{};
    ASSERT_EQ(parser.fileChecksum("layout.xml", sum), EC::Success);
    ASSERT_EQ(parser.fileDelete("layout.xml"), EC::Success);
    waitCommands(4);
    const auto seen = commandPayloads();
    ASSERT_EQ(seen.size(), 4u);
    const Bytes open = {0xF1, 0x00, 'l', 'a', 'y', 'o', 'u', 't', '.', 'x', 'm', 'l', 0x00};
    EXPECT_EQ(seen[0], open);
    // The descriptor is read from the emulator's state, so the test does not depend on how the
    // board numbers descriptors.
    const uint8_t fd = board.withState([](BoardEmu::BoardState& s) { return s.descriptorFor("layout.xml"); });
    EXPECT_EQ(seen[1], (Bytes{0xF1, 0x04, fd}));
    EXPECT_EQ(seen[2], open);
    EXPECT_EQ(seen[3], (Bytes{0xF1, 0x03, fd}));
    // The checksum must equal the MD5 of the stored content, and the delete must remove the file
    // from the board.
    EXPECT_EQ(sum, Common::MD5::calculate(Bytes{1, 2, 3}));
    EXPECT_FALSE(board.fileContent("layout.xml").has_value());
}

TEST_F(ParserCommands, AnswersAreDecoded)
{
    // All board state is set in one withState call before any command, so every answer below is
    // decoded from these values.
    board.withState([](BoardEmu::BoardState& s) {
        s.firmwareVersion = 42;
        s.statusFlags = 0x38;
        s.busHealth = 7;
        s.sdCard = 0x80;
        s.configuration = 0x84;
        s.devices = 0x83;
        s.layoutHash.fill(0x5A);
        s.tampered = true;
        s.bootloaderStatus = 0x0201;
        s.bootloaderText = "downgrade";
        s.bootloaderFlags = 0xFF12;
        auto& p = s.peripheral(5, 2);
        p.status = 0x81;
        p.tamper = 2;
        for (size_t i = 0; i < p.id.size(); ++i) {
            p.id[i] = static_cast<uint8_t>(i + 1);
        }
    });

    CoinBoard::Info info;
    ASSERT_EQ(parser.deviceDataInfoGet(info), EC::Success);
    EXPECT_EQ(info.getFirmwareVersion(), 42);
    // The firmware name, revision and hash are fixed by the emulator, not set above.
    EXPECT_EQ(info.getFirmwareName(), "qrx-coin-fw");
    EXPECT_EQ(info.getHardwareRevision(), 3);
    EXPECT_EQ(info.getFirmwareGitHash(), "4f2a9c1");

    uint32_t beat = 0xDEADBEEF;
    // The heartbeat answer echoes the value that was sent, so beat comes back unchanged.
    ASSERT_EQ(parser.deviceHeartbeat(beat), EC::Success);
    EXPECT_EQ(beat, 0xDEADBEEFu);

    CoinBoard::HardwareId deviceId{};
    ASSERT_EQ(parser.deviceIdGet(deviceId), EC::Success);
    EXPECT_EQ(deviceId, board.withState([](BoardEmu::BoardState& s) { return s.deviceId; }));

    CoinBoard::Flags flags;
    uint8_t bus = 0;
    ASSERT_EQ(parser.managementStatusGet(flags, bus), EC::Success);
    EXPECT_TRUE(flags.rtcError());
    EXPECT_TRUE(flags.sdCard());
    EXPECT_EQ(bus, 7);

    ASSERT_EQ(parser.managementClockSet(1800000000u), EC::Success);
    uint32_t clock = 0;
    ASSERT_EQ(parser.managementClockGet(clock), EC::Success);
    // The board clock keeps running after the set, so a few seconds of drift are allowed.
    EXPECT_GE(clock, 1800000000u);
    EXPECT_LE(clock, 1800000005u);

    CoinBoard::Status::SdCard sd{};
    ASSERT_EQ(parser.managementSdCard(sd), EC::Success);
    EXPECT_EQ(static_cast<int>(sd), 0x80);

    CoinBoard::Status::Configuration configuration{};
    CoinBoard::Status::Devices devices{};
    CoinBoard::HardwareId layout{};
    ASSERT_EQ(parser.managementConfiguration(configuration, devices, layout), EC::Success);
    EXPECT_EQ(static_cast<int>(configuration), 0x84);
    EXPECT_EQ(static_cast<int>(devices), 0x83);
    EXPECT_EQ(layout[0], 0x5A);
    EXPECT_EQ(layout[15], 0x5A);

    CoinBoard::BootloaderStatus status;
    std::string text;
    ASSERT_EQ(parser.managementBootloaderStatusGet(status, text), EC::Success);
    EXPECT_EQ(status.toRaw(), 0x0201);
    EXPECT_EQ(text, "downgrade");
    CoinBoard::BootloaderFlags bootFlags(0);
    ASSERT_EQ(parser.otaBootloaderFlagsGet(bootFlags), EC::Success);
    EXPECT_EQ(bootFlags.toRaw(), 0xFF12);

    uint8_t pStatus = 0;
    bool tamper = false;
    // The hopper type goes on the wire as 0x05, as the request table shows, so this reads the
    // peripheral set up as peripheral(5, 2). A tamper value of 2 reads as true.
    ASSERT_EQ(parser.managementPeripheralStatus(PType::hopper, 2, pStatus, tamper), EC::Success);
    EXPECT_EQ(pStatus, 0x81);
    EXPECT_TRUE(tamper);
    CoinBoard::Peripheral::Id pid{};
    ASSERT_EQ(parser.managementPeripheralIdGet(PType::hopper, 2, pid), EC::Success);
    EXPECT_EQ(pid[0], 1);
    // The identifier bytes were set to 1 through 24, so the first and last bytes check the order.
    EXPECT_EQ(pid[23], 24);

    uint32_t word = 0;
    ASSERT_EQ(parser.managementScratchpadSet(4, 0x12345678), EC::Success);
    ASSERT_EQ(parser.managementScratchpadGet(4, word), EC::Success);
    EXPECT_EQ(word, 0x12345678u);
    // After a clear, reading the slot gives zero.
    ASSERT_EQ(parser.managementScratchpadClear(4, word), EC::Success);
    ASSERT_EQ(parser.managementScratchpadGet(4, word), EC::Success);
    EXPECT_EQ(word, 0u);

    // A transaction with an input, a coin and a stop; the board's head is the chain's.
    uint64_t id = 0;
    ASSERT_EQ(parser.transactionStart(id), EC::Success);
    uint8_t index = 0;
    ASSERT_EQ(parser.transactionActionInput(id, index), EC::Success);
    ASSERT_EQ(parser.transactionActionCarousel(id, 3, index), EC::Success);
    // The input action takes index 1, so the carousel action that follows gets index 2.
    EXPECT_EQ(index, 2);
    // The coin's values become the payload of the input action, which transactionActionStatus then
    // reads back by index 1.
    ASSERT_TRUE(board.insertCoin(7, 2, 3));
    Tx::Action action;
    ASSERT_EQ(parser.transactionActionStatus(id, 1, action), EC::Success);
    EXPECT_EQ(action.type, Tx::Action::Type::Input);
    EXPECT_TRUE(action.state.isFinished());
    EXPECT_EQ(action.payload, (Bytes{7, 2, 3}));
    ASSERT_EQ(parser.transactionStop(id), EC::Success);

    uint32_t timestamp = 0;
    CoinBoard::HardwareId uuid{};
    CoinBoard::HardwareId head{};
    Tx::State state;
    bool dirty = true;
    uint8_t count = 0;
    // The timestamp must be at least the clock set earlier. The count covers the two actions, and
    // the transaction is no longer dirty after the stop.
    ASSERT_EQ(parser.transactionStatus(id, timestamp, uuid, head, state, dirty, count), EC::Success);
    EXPECT_GE(timestamp, 1800000000u);
    EXPECT_TRUE(state.isFinished());
    EXPECT_FALSE(dirty);
    EXPECT_EQ(count, 2);

    uint64_t current = 99;
    bool tampered = false;
    CoinBoard::HardwareId boardHead{};
    ASSERT_EQ(parser.managementTransactionStatus(current, tampered, boardHead), EC::Success);
    // With the transaction stopped, the board reports no current transaction id. Its tamper flag
    // comes from the state set above, and its head matches the one transactionStatus returned.
    EXPECT_EQ(current, 0u);
    EXPECT_TRUE(tampered);
    EXPECT_EQ(boardHead, head);
}

// ---- Code-byte families ---------------------------------------------------------------------

struct CodeRow {
    uint8_t code;
    EC response;    // device, management, transaction
    EC ota;         // firmware updater
    EC file;        // files
};

// The same code byte means different things in each family. 0x01 is success only for the updater
// and file commands, 0x40 and 0x41 exist only for files, and the last four rows have no
// translation anywhere.
const std::vector<CodeRow> CodeTable = {
    {0x00, EC::Success, EC::Success, EC::Success},
    {0x01, EC::CodeTranslationMissing, EC::Success, EC::Success},
    {0x40, EC::CodeTranslationMissing, EC::CodeTranslationMissing, EC::FileNotFound},
    {0x41, EC::CodeTranslationMissing, EC::CodeTranslationMissing, EC::FileInUse},
    {0x80, EC::General, EC::OtaErrorGeneral, EC::FileErrorGeneral},
    {0x81, EC::InvalidArgument, EC::OtaErrorFormat, EC::FileErrorFormat},
    {0x82, EC::Device, EC::OtaErrorSize, EC::FileErrorName},
    {0x83, EC::CodeTranslationMissing, EC::OtaErrorSequence, EC::FileErrorSize},
    {0x84, EC::CodeTranslationMissing, EC::OtaErrorXfer, EC::FileErrorDescriptor},
    {0x85, EC::CodeTranslationMissing, EC::OtaErrorStorage, EC::FileErrorSequence},
    {0x86, EC::CodeTranslationMissing, EC::OtaErrorInternal, EC::FileErrorXfer},
    {0x87, EC::CodeTranslationMissing, EC::CodeTranslationMissing, EC::FileErrorSd},
    {0x88, EC::CodeTranslationMissing, EC::CodeTranslationMissing, EC::FileErrorInternal},
    {0xF0, EC::Requirements, EC::Requirements, EC::Requirements},
    {0xF1, EC::CommandUnknown, EC::CodeTranslationMissing, EC::CodeTranslationMissing},
    {0x02, EC::CodeTranslationMissing, EC::CodeTranslationMissing, EC::CodeTranslationMissing},
    {0x7F, EC::CodeTranslationMissing, EC::CodeTranslationMissing, EC::CodeTranslationMissing},
    {0x89, EC::CodeTranslationMissing, EC::CodeTranslationMissing, EC::CodeTranslationMissing},
    {0xFF, EC::CodeTranslationMissing, EC::CodeTranslationMissing, EC::CodeTranslationMissing},
};

TEST_F(ParserCommands, CodeByteFamiliesOverTheLink)
{
    for (const auto& row : CodeTable) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int(row.code));
        board.clearForced();
        // Forced codes for one command from each family: device uptime, the updater's flags get,
        // and file open.
        board.forceCode(0x00, 0x03, row.code);
        board.forceCode(0xF0, 0x02, row.code);
        board.forceCode(0xF1, 0x00, row.code);

        uint32_t uptime = 12345;
        LogCapture capture;
        EXPECT_EQ(parser.deviceUptimeGet(uptime), row.response);
        const std::string log = capture.text();
        if (row.response != EC::Success) {
            // On an error the output stays at the value it had before the call, and the warning is
            // logged on a line in the warning colour.
            EXPECT_EQ(uptime, 12345u);
            char expected[96];
            snprintf(expected, sizeof expected, "deviceUptimeGet() received error: 0x%02x - %s", row.code,
                     Common::ec2str(row.response).c_str());
            EXPECT_NE(lineWith(log, expected).find(WarningColour), std::string::npos) << log;
        }

        // 0x0F0F is preset so that any write on a failed call would show.
        CoinBoard::BootloaderFlags flags(0x0F0F);
        EXPECT_EQ(parser.otaBootloaderFlagsGet(flags), row.ota);
        if (row.ota != EC::Success) {
            EXPECT_EQ(flags.toRaw(), 0x0F0F);
        }
        EXPECT_EQ(parser.fileOpen("x").first, row.file);
    }
}

TEST(ParserCodeTables, ForwardAndReverseTranslations)
{
    for (const auto& row : CodeTable) {
        SCOPED_TRACE(testing::Message() << "code 0x" << std::hex << int(row.code));
        // 0xF0 is applied before the updater's and the file table, which lack it.
        const bool requirements = row.code == 0xF0;
        // The static translators are checked without the link. ecToErrorCode and the others return
        // 0xFFFFFFFF for a value that has no code in their family.
        EXPECT_EQ(Parser::errorCodeToEc(static_cast<Parser::CodeResponse>(row.code)), row.response);
        EXPECT_EQ(Parser::otaCodeToEc(static_cast<Parser::CodeOta>(row.code)),
                  requirements ? EC::CodeTranslationMissing : row.ota);
        EXPECT_EQ(Parser::fileCodeToEc(static_cast<Parser::CodeFile>(row.code)),
                  requirements ? EC::CodeTranslationMissing : row.file);
    }
    EXPECT_EQ(Parser::ecToErrorCode(EC::General), 0x80u);
    EXPECT_EQ(Parser::ecToErrorCode(EC::Requirements), 0xF0u);
    EXPECT_EQ(Parser::ecToErrorCode(EC::CommandUnknown), 0xF1u);
    EXPECT_EQ(Parser::ecToErrorCode(EC::Success), 0xFFFFFFFFu);
    EXPECT_EQ(Parser::ecToOtaCode(EC::OtaErrorGeneral), 0x80u);
    EXPECT_EQ(Parser::ecToOtaCode(EC::OtaErrorInternal), 0x86u);
    EXPECT_EQ(Parser::ecToOtaCode(EC::FileErrorGeneral), 0xFFFFFFFFu);
    EXPECT_EQ(Parser::ecToFileCode(EC::FileNotFound), 0x40u);
    EXPECT_EQ(Parser::ecToFileCode(EC::FileInUse), 0x41u);
    EXPECT_EQ(Parser::ecToFileCode(EC::FileErrorSd), 0x87u);
    EXPECT_EQ(Parser::ecToFileCode(EC::FileErrorInternal), 0x88u);
    EXPECT_EQ(Parser::ecToFileCode(EC::Requirements), 0xFFFFFFFFu);
}

// ---- Length rules ---------------------------------------------------------------------------

struct LengthCase {
    // Each case gives the category and command whose answer is forced, the bytes to answer with, a
    // call that also checks its outputs, and the text that must appear on an error-coloured log
    // line.
    const char* what;
    uint8_t category;
    uint8_t command;
    Bytes answer;
    std::function<EC(Parser&)> run;   // also checks that the outputs stayed untouched
    std::string message;
};

// Every size counts the leading code byte. Uptime needs 5 (code plus 4 bytes), a device id 17, a
// transaction id 9, and a peripheral id 25. The management transaction status needs 26: code,
// 8-byte id, tamper byte, and a 16-byte head.
TEST_F(ParserCommands, LengthViolationsGive82AndLeaveOutputsUntouched)
{
    const uint32_t sentinel = 0x5EE5EE55;
    const std::vector<LengthCase> cases = {
        {"uptime 4 bytes", 0x00, 0x03, {0x00, 1, 2, 3},
         [&](Parser& p) {
             uint32_t v = sentinel;
             EC ec = p.deviceUptimeGet(v);
             EXPECT_EQ(v, sentinel);
             return ec;
         },
         "Response size (4) was not equal to 5 bytes"},
        {"device id 18 bytes", 0x00, 0x02, cat({{0x00}, Bytes(17, 0x01)}),
         [&](Parser& p) {
             CoinBoard::HardwareId id{};
             id.fill(0xEE);
             EC ec = p.deviceIdGet(id);
             EXPECT_EQ(id[0], 0xEE);
             return ec;
         },
         "Response size (18) was not equal to 17 bytes"},
        {"status 2 bytes", 0x10, 0x00, {0x00, 0x10},
         [&](Parser& p) {
             CoinBoard::Flags f(0x01);
             uint8_t bus = 9;
             EC ec = p.managementStatusGet(f, bus);
             EXPECT_TRUE(f.fatalError());
             EXPECT_EQ(bus, 9);
             return ec;
         },
         "Response size (2) was not equal to 3 bytes"},
        {"transaction start 10 bytes", 0x20, 0x00, Bytes(10, 0x00),
         [&](Parser& p) {
             uint64_t id = 77;
             EC ec = p.transactionStart(id);
             EXPECT_EQ(id, 77u);
             return ec;
         },
         "Response size (10) was not equal to 9 bytes"},
        {"management transaction status 25 bytes", 0x10, 0x10, Bytes(25, 0x00),
         [&](Parser& p) {
             uint64_t id = 77;
             bool t = true;
             CoinBoard::HardwareId h{};
             EC ec = p.managementTransactionStatus(id, t, h);
             EXPECT_EQ(id, 77u);
             EXPECT_TRUE(t);
             return ec;
         },
         "Response size (25) was not equal to 26 bytes"},
        {"transaction status 47 bytes", 0x20, 0x01, Bytes(47, 0x00),
         [&](Parser& p) {
             uint32_t ts = sentinel;
             CoinBoard::HardwareId u{}, h{};
             Tx::State s(0x01);
             bool d = true;
             uint8_t n = 9;
             EC ec = p.transactionStatus(5, ts, u, h, s, d, n);
             EXPECT_EQ(ts, sentinel);
             EXPECT_EQ(s.value(), 0x01);
             EXPECT_EQ(n, 9);
             return ec;
         },
         "Response size (47) was not equal to 48 bytes"},
        {"action status 12 bytes", 0x20, 0x01, Bytes(12, 0x00),
         [&](Parser& p) {
             Tx::Action a;
             a.type = Tx::Action::Type::Hopper;
             a.payload = {9, 9};
             a.args = {3};
             const Tx::Action before = a;
             EC ec = p.transactionActionStatus(5, 1, a);
             EXPECT_EQ(a, before);
             return ec;
         },
         "Response size (12) was less than minimum 13 bytes"},
        {"peripheral id 2 bytes", 0x10, 0x21, {0x00, 0x01},
         [&](Parser& p) {
             CoinBoard::Peripheral::Id id{};
             id.fill(0xEE);
             EC ec = p.managementPeripheralIdGet(PType::carousel, 0, id);
             EXPECT_EQ(id[0], 0xEE);
             return ec;
         },
         "Response size (2) was not equal to 25 bytes"},
        {"bootloader status 3 bytes", 0x10, 0x01, {0x00, 0x34, 0x12},
         [&](Parser& p) {
             CoinBoard::BootloaderStatus s(0x0001);
             std::string t = "kept";
             EC ec = p.managementBootloaderStatusGet(s, t);
             EXPECT_EQ(s.toRaw(), 0x0001);
             EXPECT_EQ(t, "kept");
             return ec;
         },
         "Response size (3) was less than minimum 4 bytes"},
        {"bootloader status without terminator", 0x10, 0x01, {0x00, 0x34, 0x12, 'a', 'b'},
         [&](Parser& p) {
             CoinBoard::BootloaderStatus s(0x0001);
             std::string t = "kept";
             EC ec = p.managementBootloaderStatusGet(s, t);
             // The status word is written before the text is checked.
             EXPECT_EQ(s.toRaw(), 0x1234);
             EXPECT_EQ(t, "kept");
             return ec;
         },
         "Missing null terminator"},
        {"file open 3 bytes", 0xF1, 0x00, {0x00, 0x03, 0x04},
         [&](Parser& p) { return p.fileOpen("a").first; }, "Response size (3) was not equal to 2 bytes"},
        {"empty answer", 0x00, 0x03, {},
         [&](Parser& p) {
             uint32_t v = sentinel;
             EC ec = p.deviceUptimeGet(v);
             EXPECT_EQ(v, sentinel);
             return ec;
         },
         "Response was empty! Could not read code byte"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.clearForced();
        board.forceAnswer(c.category, c.command, c.answer);
        LogCapture capture;
        // Every length fault gives the same error code, whichever command it hits.
        EXPECT_EQ(c.run(parser), EC::TransmissionResponseMalformed);
        const std::string log = capture.text();
        EXPECT_NE(lineWith(log, c.message).find(ErrorColour), std::string::npos) << log;
    }
}

TEST_F(ParserCommands, SpecialAnswerForms)
{
    // A peripheral without identifier answers with the code byte alone.
    CoinBoard::Peripheral::Id id{};
    id.fill(0xEE);
    {
        LogCapture capture;
        // A one-byte answer is accepted, and the identifier the caller filled with 0xEE is zeroed.
        ASSERT_EQ(parser.managementPeripheralIdGet(PType::validator, 0, id), EC::Success);
        EXPECT_NE(capture.text().find("Received id of 0, assuming full zeros"), std::string::npos);
    }
    EXPECT_EQ(id, CoinBoard::Peripheral::Id{});

    // The smallest bootloader status: word and an empty text.
    board.forceAnswer(0x10, 0x01, {0x00, 0x34, 0x12, 0x00});
    CoinBoard::BootloaderStatus status;
    std::string text = "old";
    ASSERT_EQ(parser.managementBootloaderStatusGet(status, text), EC::Success);
    EXPECT_EQ(status.toRaw(), 0x1234);
    EXPECT_EQ(text, "");

    // An action record without payload bytes empties the caller's payload.
    board.forceAnswer(0x20, 0x01, cat({{0x00}, le(5, 8), {1, 0x00, 0x0D, 0x00}}));
    Tx::Action action;
    action.payload = {1, 2, 3};
    action.args = {8};
    ASSERT_EQ(parser.transactionActionStatus(5, 1, action), EC::Success);
    EXPECT_TRUE(action.payload.empty());
    EXPECT_EQ(action.args, (std::vector<uint32_t>{8}));
    EXPECT_EQ(action.state.value(), 0x0D);

    // The management transaction status reads any non-zero tamper byte as true.
    board.forceAnswer(0x10, 0x10, cat({{0x00}, le(9, 8), {0x02}, Bytes(16, 0x11)}));
    uint64_t current = 0;
    bool tampered = false;
    CoinBoard::HardwareId head{};
    ASSERT_EQ(parser.managementTransactionStatus(current, tampered, head), EC::Success);
    EXPECT_EQ(current, 9u);
    EXPECT_TRUE(tampered);
}

TEST_F(ParserCommands, FileNamesThatCannotBeSentAreRefusedBeforeSending)
{
    // A 197-character name makes a 200-byte request: 2 command bytes, the name, and its
    // terminator. One more character is refused, and so is a name with an embedded NUL. The empty
    // record proves that neither went out.
    EXPECT_EQ(parser.fileOpen(std::string(197, 'n')).first, EC::Success);   // 200-byte request
    emulator.clearReceived();
    EXPECT_EQ(parser.fileOpen(std::string(198, 'n')).first, EC::InvalidArgument);
    EXPECT_EQ(parser.fileWrite(std::string(1, '\0') + "x", {1}), EC::InvalidArgument);
    EXPECT_TRUE(commands().empty());

    board.setRefuseMissingFiles(true);
    // The open fails with FileNotFound, so the delete itself is never sent.
    EXPECT_EQ(parser.fileDelete("missing"), EC::FileNotFound);
    waitCommands(1);
    // The extra pause gives a stray second request time to show up before the count is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto seen = commandPayloads();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0][1], 0x00);   // only the open went out
}

// ---- Reboot ---------------------------------------------------------------------------------

TEST_F(ParserCommands, RebootReportsWhatHappened)
{
    // Answered: done. The board then restarts and forgets the session.
    EXPECT_EQ(parser.managementReboot(), EC::Success);
    // The emulator counts restarts, and waiting for the first one shows that the answered reboot
    // really restarted the board.
    ASSERT_TRUE(waitFor([this] { return emulator.restartCount() == 1; }));
    renewSession();

    // The board refuses: its code.
    emulator.setHandler(0x10, 0xFF, [](const BoardEmu::Request&) { return BoardEmu::Answer::code(0x80); });
    EXPECT_EQ(parser.managementReboot(), EC::General);

    // Sent, but no answer before the board went away: done.
    emulator.setHandler(0x10, 0xFF, [](const BoardEmu::Request&) { return BoardEmu::Answer::none(); });
    emulator.clearReceived();
    EXPECT_EQ(parser.managementReboot(), EC::Success);
    ASSERT_FALSE(waitCommands(1).empty());
    EXPECT_EQ(commands().front().payload[1], 0xFF);
}

TEST_F(ParserCommands, RebootRefusedBeforeSendingIsATimeOut)
{
    // Another exchange is retransmitting: the reboot fails at once, unsent.
    board.forceNoAnswer(0x00, 0x03, 1);
    std::thread other([this] {
        uint32_t uptime = 0;
        parser.deviceUptimeGet(uptime);
    });
    // The board has seen the uptime request twice: the retransmission is waiting.
    ASSERT_TRUE(waitFor([this] {
        size_t n = 0;
        for (const auto& r : commands()) {
            n += r.payload == Bytes{0x00, 0x03};
        }
        return n == 2;
    }));
    // The reboot does not wait for the busy exchange: it fails at once and is never sent.
    EXPECT_EQ(parser.managementReboot(), EC::TransmissionTimeout);
    other.join();
    // The pause lets any late send reach the board before the record is checked for a reboot
    // command.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& r : commands()) {
        EXPECT_NE(r.payload[1], 0xFF);
    }

    // The session is gone and the emergency handshake gets no answer: the
    // reboot never reaches the line, so it is not reported as done.
    emulator.setHandshakeFault(BoardEmu::HandshakeFault::NoAnswer, -1);
    // After the restart the host's session is stale, and every handshake goes unanswered.
    emulator.restart();
    uint32_t seconds = 0;
    // 81 from the board without a key, or 80 when the link was already down.
    EXPECT_NE(parser.managementClockGet(seconds), EC::Success);
    emulator.clearReceived();
    EXPECT_EQ(parser.managementReboot(), EC::TransmissionTimeout);
    for (const auto& r : commands()) {
        EXPECT_FALSE(r.payload.size() >= 2 && r.payload[0] == 0x10 && r.payload[1] == 0xFF);
    }
    // The handshake fault is dropped before the idle-driver case, which needs no board.
    emulator.clearFaults();

    // A driver that is not running sends nothing either.
    CoinBoard::Driver idle("/nonexistent/coffrex-reboot");
    Parser idleParser(idle);
    EXPECT_EQ(idleParser.managementReboot(), EC::TransmissionTimeout);
}

}  // namespace
