// The emulated board's command set seen from the host: its request checks, its file-store
// and transaction rules, the polling path with indications switched off, and what a restart
// clears. Raw requests go through the driver so that the board's answers show unfiltered.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "ParserFixture.h"
#include "common/MD5.h"

using namespace ParserTest;
using CoinBoard::FrameFlags;
using EC = Common::ErrorCode;
namespace Tx = CoinBoard::Transaction;

namespace {

using BoardEmu::ActionResult;
using BoardEmu::DrumError;
namespace Board = BoardEmu::Board;
using PType = CoinBoard::Peripheral::Type;

// What the board reports for one action.
struct Report {
    // The action's result code as a byte; `state` is the raw value of the action's state and
    // `payload` holds the bytes the board attached, such as {1, 2, 0} for the coin given to
    // insertCoin(1, 2, 0).
    uint8_t code;
    uint8_t state;
    Bytes payload;
    // All three members must match, so an EXPECT_EQ on two Reports fails when any of code, state
    // or payload differs.
    bool operator==(const Report& o) const { return code == o.code && state == o.state && payload == o.payload; }
};

// Lets gtest print a failed Report comparison as numbers. Each byte is widened to int so that
// uint8_t values do not print as characters. For example, {0x83, 0x86, {}} prints as "code 131
// state 134 payload [ ]".
std::ostream& operator<<(std::ostream& os, const Report& r)
{
    os << "code " << int(r.code) << " state " << int(r.state) << " payload [";
    for (uint8_t b : r.payload) {
        os << ' ' << int(b);
    }
    return os << " ]";
}

// Test fixture whose helpers wrap the parser calls. Each helper records a non-fatal failure unless
// the call returns Success, then hands back the id or index. The parser, driver, board and
// emulator members used throughout are inherited from ParserLink.
class EmulatedBoard : public ParserLink {
protected:
    // Opens a transaction and returns its id. If the call fails, the test goes on with id 0.
    uint64_t start()
    {
        uint64_t id = 0;
        EXPECT_EQ(parser.transactionStart(id), EC::Success);
        return id;
    }

    // Adds an input action to transaction `id` and returns the index the parser reports for it, or
    // 0 after a failure.
    uint8_t input(uint64_t id)
    {
        uint8_t index = 0;
        EXPECT_EQ(parser.transactionActionInput(id, index), EC::Success);
        return index;
    }

    // Adds a carousel drop at `position` and returns its index, in the same way as input().
    uint8_t carousel(uint64_t id, uint8_t position)
    {
        uint8_t index = 0;
        EXPECT_EQ(parser.transactionActionCarousel(id, position, index), EC::Success);
        return index;
    }

    // Adds a hopper drop at `position` and returns its index.
    uint8_t hopper(uint64_t id, uint8_t position)
    {
        uint8_t index = 0;
        EXPECT_EQ(parser.transactionActionHopper(id, position, index), EC::Success);
        return index;
    }

    // Adds an escrow move in `direction` and returns its index.
    uint8_t escrow(uint64_t id, CoinBoard::EscrowDirection direction)
    {
        uint8_t index = 0;
        EXPECT_EQ(parser.transactionActionEscrow(id, direction, index), EC::Success);
        return index;
    }

    // Reads one action's status and packs its code, raw state value and payload into a Report, so
    // that whole results compare in one EXPECT_EQ.
    Report report(uint64_t id, uint8_t index)
    {
        Tx::Action action;
        EXPECT_EQ(parser.transactionActionStatus(id, index, action), EC::Success);
        return {static_cast<uint8_t>(action.code), action.state.value(), action.payload};
    }

    // State byte, head and action count of a transaction as the board reports it.
    struct TxRecord {
        // Raw state byte of the transaction; the tests compare it with values such as 0x06 and
        // 0x86.
        uint8_t state = 0;
        CoinBoard::HardwareId head{};
        uint8_t count = 0;
    };
    // Asks for the transaction's status and keeps only its state, head and action count. The
    // timestamp, uuid and dirty flag are thrown away.
    TxRecord record(uint64_t id)
    {
        TxRecord r;
        uint32_t timestamp = 0;
        CoinBoard::HardwareId uuid{};
        Tx::State state;
        bool dirty = false;
        EXPECT_EQ(parser.transactionStatus(id, timestamp, uuid, r.head, state, dirty, r.count), EC::Success);
        r.state = static_cast<uint8_t>(state.value());
        return r;
    }

    uint8_t status(PType type, uint8_t position)
    {
        // Starts at 0xEE, a value that no case expects, so a status that is never written shows up
        // as a mismatch. The tamper flag is discarded.
        uint8_t value = 0xEE;
        bool tamper = false;
        EXPECT_EQ(parser.managementPeripheralStatus(type, position, value, tamper), EC::Success);
        return value;
    }

    // Sends a raw request through the driver and skips the parser's decoding, so the answer's
    // first byte is the board's own code. By default `expected` is Success, which only says the
    // exchange went through: a refusal shows in the answer bytes, such as {0x81}.
    Bytes ask(const Bytes& request, FrameFlags flags = FrameFlags::None, EC expected = EC::Success)
    {
        Bytes answer;
        EXPECT_EQ(driver.transmit(request, answer, flags), expected);
        return answer;
    }

    Bytes askEnciphered(const Bytes& request) { return ask(request, FrameFlags::Encrypted); }
};

// One malformed request: a label for the trace, the bytes after framing, whether it travels
// enciphered, and the exact answer expected.
struct RawCase {
    const char* what;
    Bytes request;
    bool enciphered;
    Bytes answer;
};

TEST_F(EmulatedBoard, RequestsOfTheWrongFormAreRefused)
{
    // Every request of the wrong form draws the single byte 0x81; only the unknown command draws
    // 0xF1. In "action status of 12 bytes", the two command bytes, eight bytes of le(1, 8) and two
    // more make 12.
    const std::vector<RawCase> cases = {
        {"uptime with an argument", {0x00, 0x03, 0x01}, false, {0x81}},
        {"clock of 3 bytes", {0x10, 0x02, 0x01}, true, {0x81}},
        {"scratchpad slot 5", {0x10, 0xF2, 0x00, 0x05}, true, {0x81}},
        {"action status of 12 bytes", cat({{0x20, 0x01}, le(1, 8), {1, 2}}), true, {0x81}},
        {"cancel with a non-zero tail", cat({{0x20, 0x03}, le(1, 8), {0, 0, 0, 1}}), true, {0x81}},
        {"flags of 3 bytes", {0xF0, 0x02, 0x01}, true, {0x81}},
        {"open without terminator", {0xF1, 0x00, 'a'}, false, {0x81}},
        {"unknown command", {0x00, 0x7E}, false, {0xF1}},
    };
    for (const auto& c : cases) {
        // Names the failing row in gtest's output, since all rows share one assertion.
        SCOPED_TRACE(c.what);
        // The enciphered flag is taken per row, so that a refusal comes from the request's form
        // and not from a missing authentication.
        EXPECT_EQ(ask(c.request, c.enciphered ? FrameFlags::Encrypted : FrameFlags::None), c.answer);
    }

    // A command that must travel enciphered, sent in plain: the board cannot authenticate it.
    Bytes answer{0x55};
    EXPECT_EQ(driver.transmit({0x10, 0x00}, answer, FrameFlags::None), EC::TransmissionAuthenticationFailed);
}

TEST_F(EmulatedBoard, FileStoreRules)
{
    // While the board refuses missing files, opening an unknown name gets 0x40 and no descriptor.
    // The setting is switched back so that the rest of the test sees a descriptor handed out.
    board.setRefuseMissingFiles(true);
    EXPECT_EQ(ask({0xF1, 0x00, 'n', 'o', 0x00}), Bytes{0x40});
    board.setRefuseMissingFiles(false);

    // A missing name gets a descriptor; reading, deleting and checksumming it find nothing.
    const Bytes opened = ask({0xF1, 0x00, 'n', 'o', 0x00});
    // The answer must be a code byte plus the descriptor. The ASSERT stops the test before
    // opened[1] could be read past the end.
    ASSERT_EQ(opened.size(), 2u);
    const uint8_t fd = opened[1];
    EXPECT_EQ(ask({0xF1, 0x00, 'n', 'o', 0x00}), opened);   // stable per name
    // A known but empty descriptor gets 0x40 from each of the three commands.
    EXPECT_EQ(ask({0xF1, 0x02, fd, 0x00, 0x00}), Bytes{0x40});
    EXPECT_EQ(ask({0xF1, 0x03, fd}), Bytes{0x40});
    EXPECT_EQ(ask({0xF1, 0x04, fd}), Bytes{0x40});
    // A descriptor the board never handed out (0xEE) gets 0x84, which differs from the 0x40 of a
    // known, empty file.
    EXPECT_EQ(ask({0xF1, 0x03, 0xEE}), Bytes{0x84});

    // Segments in order only; a new header starts over.
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x00, 0x00}, le(130, 4), le(2, 2)})), Bytes{0x00});
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x02, 0x00}, Bytes(2, 0x22)})), Bytes{0x85});
    // Segment 1 carries 128 of the 130 bytes. The transfer never finishes, because the next header
    // announces 3 bytes in 1 segment and starts over; the 0x11 bytes never reach the file.
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x01, 0x00}, Bytes(128, 0x11)})), Bytes{0x00});
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x00, 0x00}, le(3, 4), le(1, 2)})), Bytes{0x00});
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x01, 0x00}, Bytes(3, 0x33)})), Bytes{0x00});
    EXPECT_EQ(board.fileContent("no"), Bytes(3, 0x33));
    // The checksum answer is the code 0x00 followed by the MD5 digest of the file's three 0x33
    // bytes, built inline by the lambda.
    EXPECT_EQ(ask({0xF1, 0x04, fd}), cat({{0x00}, [] {
                                          const auto d = Common::MD5::calculate(Bytes(3, 0x33));
                                          return Bytes(d.begin(), d.end());
                                      }()}));
    // Reading segment 0 gives back the header form, le(3, 4) and le(1, 2). Segment 1 gives back
    // the data.
    EXPECT_EQ(ask({0xF1, 0x02, fd, 0x00, 0x00}), cat({{0x00}, le(3, 4), le(1, 2)}));
    EXPECT_EQ(ask({0xF1, 0x02, fd, 0x01, 0x00}), cat({{0x00}, Bytes(3, 0x33)}));

    // A restart in the middle of a write loses the transfer, not the file.
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x00, 0x00}, le(130, 4), le(2, 2)})), Bytes{0x00});
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x01, 0x00}, Bytes(128, 0x11)})), Bytes{0x00});
    emulator.restart();
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x02, 0x00}, Bytes(2, 0x22)})), Bytes{0x85});
    EXPECT_EQ(board.fileContent("no"), Bytes(3, 0x33));
}

TEST_F(EmulatedBoard, DescriptorsRunOutWithoutBeingHandedOutTwice)
{
    // Hands out every descriptor directly in the board's state instead of sending MaxDescriptors
    // open requests. The lambda returns the last descriptor given, which must be 0xFF.
    const uint8_t last = board.withState([](BoardEmu::BoardState& s) {
        uint8_t fd = 0;
        for (size_t i = 0; i < BoardEmu::Board::MaxDescriptors; ++i) {
            fd = s.descriptorFor("f" + std::to_string(i));
        }
        return fd;
    });
    EXPECT_EQ(last, 0xFF);
    // With none left, a new name is refused with 0x84 rather than given a descriptor already in
    // use.
    EXPECT_EQ(ask({0xF1, 0x00, 'n', 'e', 'w', 0x00}), Bytes{0x84});
    // A name that already has a descriptor still gets it, here "f0" with the first descriptor.
    EXPECT_EQ(ask({0xF1, 0x00, 'f', '0', 0x00}), (Bytes{0x00, BoardEmu::Board::FirstDescriptor}));
}

TEST_F(EmulatedBoard, PollingPathWithIndicationsOff)
{
    // With indications off, the host only learns results by polling status. The two counting
    // handlers check that nothing is pushed.
    board.setIndications(false);
    int indications = 0;
    parser.actionIndicated.connect([&indications](uint64_t, uint8_t, const Tx::Action&) { ++indications; });
    parser.transactionIndicated.connect([&indications](uint64_t, uint32_t, Tx::State, uint8_t) { ++indications; });

    uint64_t id = 0;
    ASSERT_EQ(parser.transactionStart(id), EC::Success);
    uint64_t second = 0;
    // The second start fails while the first transaction is still open.
    EXPECT_EQ(parser.transactionStart(second), EC::Requirements);   // one transaction at a time
    uint8_t index = 0;
    ASSERT_EQ(parser.transactionActionInput(id, index), EC::Success);
    Tx::Action action;
    ASSERT_EQ(parser.transactionActionStatus(id, index, action), EC::Success);
    // Right after it is added, the input action is still waiting for a coin.
    EXPECT_FALSE(action.state.isFinished());

    // The host cancels the pending input: it finishes with an empty payload.
    ASSERT_EQ(parser.transactionActionCancel(id, index), EC::Success);
    // The payload is filled in beforehand, so the empty check proves that the status call
    // overwrote it.
    action.payload = {1, 2, 3};
    ASSERT_EQ(parser.transactionActionStatus(id, index, action), EC::Success);
    EXPECT_TRUE(action.state.isFinished());
    EXPECT_TRUE(action.payload.empty());

    ASSERT_EQ(parser.transactionActionHopper(id, 1, index), EC::Success);
    // The cancelled input keeps its index 1, so the hopper drop gets 2: a cancel does not free an
    // index.
    EXPECT_EQ(index, 2);
    ASSERT_EQ(parser.transactionCancel(id), EC::Success);
    uint32_t timestamp = 0;
    CoinBoard::HardwareId uuid{}, head{};
    Tx::State state;
    bool dirty = false;
    uint8_t count = 0;
    ASSERT_EQ(parser.transactionStatus(id, timestamp, uuid, head, state, dirty, count), EC::Success);
    EXPECT_TRUE(state.isFinished());
    // Both actions are counted, the cancelled input included.
    EXPECT_EQ(count, 2);
    EXPECT_EQ(parser.transactionActionInput(id, index), EC::Requirements);   // finished
    EXPECT_EQ(parser.transactionStop(12345), EC::InvalidArgument);           // unknown id

    // Gives any late indication 50 ms to arrive before the count of zero is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(indications, 0);
}

TEST_F(EmulatedBoard, RestartClearsScratchpadsAndLoadsTheLayout)
{
    // Sets scratchpad 0 and writes the layout file before the restart, so that both effects of the
    // restart can be checked afterwards.
    ASSERT_EQ(parser.managementScratchpadSet(0, 0xABCD), EC::Success);
    ASSERT_EQ(parser.fileWrite("coin_config.xml", {'<', 'x', '/', '>'}), EC::Success);
    emulator.restart();
    uint32_t beat = 0;
    parser.managementHeartbeat(beat);   // finds the session gone
    ASSERT_TRUE(waitActive());

    uint32_t word = 1;
    // Starts at 1, so that reading 0 shows the restart cleared the slot.
    ASSERT_EQ(parser.managementScratchpadGet(0, word), EC::Success);
    EXPECT_EQ(word, 0u);
    CoinBoard::Status::Configuration configuration{};
    CoinBoard::Status::Devices devices{};
    CoinBoard::HardwareId layout{};
    ASSERT_EQ(parser.managementConfiguration(configuration, devices, layout), EC::Success);
    // After the restart, the layout reported equals the MD5 digest of the four bytes written to
    // coin_config.xml before it.
    EXPECT_EQ(layout, Common::MD5::calculate(Bytes{'<', 'x', '/', '>'}));
}

// ---- Peripherals ------------------------------------------------------------------------------

struct PeripheralCase {
    // One row: `setUp` programs the board, `before` is the status read before the reset, `reset`
    // is the result the reset must return, and `after` is the status read after it.
    const char* what;
    std::function<void(BoardEmu::BoardCommandSet&)> setUp;
    uint8_t before;
    EC reset;
    uint8_t after;
};

TEST_F(EmulatedBoard, PeripheralFaultsResetsAndDrumErrors)
{
    // Sends the align command to carousel 1, the carousel the rows work on.
    const auto align = [this] { EXPECT_EQ(parser.managementPeripheralCommand(PType::carousel, 1,
                                                                              CoinBoard::Peripheral::Command::align),
                                          EC::Success); };
    // The board's setters address as (2, 1) the carousel that the parser reaches as
    // PType::carousel, position 1. A fault survives a reset while a plain status does not, and a
    // fault set over a status replaces it (0x40 reads as 0x84). In "reset refused", the reset
    // returns Device and the status stays 0x82.
    const std::vector<PeripheralCase> cases = {
        {"status cleared by a reset", [](auto& b) { b.setPeripheralStatus(2, 1, 0x82); }, 0x82, EC::Success, 0x00},
        {"fault kept through a reset", [](auto& b) { b.setPeripheralFault(2, 1, 0x82); }, 0x82, EC::Success, 0x82},
        {"fault over a status", [](auto& b) { b.setPeripheralStatus(2, 1, 0x40); b.setPeripheralFault(2, 1, 0x84); },
         0x84, EC::Success, 0x84},
        {"reset refused", [](auto& b) { b.setPeripheralStatus(2, 1, 0x82); b.refusePeripheralReset(2, 1, 0x82); },
         0x82, EC::Device, 0x82},
        {"drum error without align", [](auto& b) { b.setDrumError(1); }, 0x83, EC::Success, 0x83},
        {"drum error stuck", [](auto& b) { b.setDrumError(1, DrumError::Stuck); }, 0x83, EC::Success, 0x83},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.setUp(board);
        EXPECT_EQ(status(PType::carousel, 1), c.before);
        // Only the stuck row aligns before its reset, to show that aligning does not clear a stuck
        // drum either.
        if (std::string(c.what) == "drum error stuck") {
            align();
        }
        EXPECT_EQ(parser.managementPeripheralReset(PType::carousel, 1), c.reset);
        EXPECT_EQ(status(PType::carousel, 1), c.after);
        // Back to a healthy carousel for the next row.
        board.clearPeripheralFault(2, 1);
        board.acceptPeripheralReset(2, 1);
        board.setDrumError(1, DrumError::None);
        EXPECT_EQ(parser.managementPeripheralReset(PType::carousel, 1), EC::Success);
        EXPECT_EQ(status(PType::carousel, 1), 0x00);
    }

    // A drum error that the align command lets a reset clear; aligning another carousel,
    // or resetting before the command, does not.
    board.setDrumError(1);
    EXPECT_EQ(parser.managementPeripheralCommand(PType::carousel, 0, CoinBoard::Peripheral::Command::align),
              EC::Success);
    EXPECT_EQ(parser.managementPeripheralReset(PType::carousel, 1), EC::Success);
    EXPECT_EQ(status(PType::carousel, 1), 0x83);
    align();
    EXPECT_EQ(status(PType::carousel, 1), 0x83);   // the command alone clears nothing
    EXPECT_EQ(parser.managementPeripheralReset(PType::carousel, 1), EC::Success);
    EXPECT_EQ(status(PType::carousel, 1), 0x00);
    // The board's own view agrees with what the parser read.
    EXPECT_EQ(board.peripheralStatus(2, 1), 0x00);
}

// ---- Forcing, silence and power --------------------------------------------------------------

TEST_F(EmulatedBoard, ForcingReachesHeartbeatsAndReboot)
{
    // Short, for the answers forced away; long enough for a loaded machine.
    driver.setAnswerWait(std::chrono::milliseconds(1000));
    emulator.setRebootDelay(0);
    uint32_t beat = 7;
    // Forces the next answer to command 00 01 to 0x80, once. The first heartbeat gets General and
    // the second succeeds, which shows the count of 1 is used up.
    board.forceCode(0x00, 0x01, 0x80, 1);
    EXPECT_EQ(parser.deviceHeartbeat(beat), EC::General);
    EXPECT_EQ(parser.deviceHeartbeat(beat), EC::Success);
    // In the same way, 0x82 forced on 10 F0 comes back from the parser as Device.
    board.forceCode(0x10, 0xF0, 0x82, 1);
    EXPECT_EQ(parser.managementHeartbeat(beat), EC::Device);
    EXPECT_EQ(parser.managementHeartbeat(beat), EC::Success);
    // After the four calls, forced and normal, beat still holds the 7 it started with.
    EXPECT_EQ(beat, 7u);
    // The board's retransmission cache answers the repeated request with the same nothing.
    board.forceNoAnswer(0x00, 0x01, 1);
    EXPECT_EQ(parser.deviceHeartbeat(beat), EC::TransmissionTimeout);
    // Waits until the host is active again before the reboot checks, so that a renewal after the
    // time-out does not mix with them.
    ASSERT_TRUE(waitActive());

    // A reboot refused, then one that goes unanswered: neither restarts the board.
    board.forceCode(0x10, 0xFF, 0x80, 1);
    // A reboot answered with a forced 0x80 returns General, and a reboot left unanswered returns
    // Success. Neither restarts the emulator.
    EXPECT_EQ(parser.managementReboot(), EC::General);
    board.forceNoAnswer(0x10, 0xFF, 1);
    EXPECT_EQ(parser.managementReboot(), EC::Success);   // a time-out counts as done
    EXPECT_EQ(emulator.restartCount(), 0u);
    ASSERT_TRUE(waitActive());
    // A real reboot restarts the board once within 2000 ms, and no second restart follows within
    // 300 ms.
    EXPECT_EQ(parser.managementReboot(), EC::Success);
    EXPECT_TRUE(emulator.waitForRestarts(1, 2000));
    EXPECT_FALSE(emulator.waitForRestarts(2, 300));
}

TEST_F(EmulatedBoard, SilenceAnswersNothingUntilItEnds)
{
    // A 200 ms answer wait keeps the expected time-outs short.
    driver.setAnswerWait(std::chrono::milliseconds(200));
    ASSERT_EQ(parser.managementScratchpadSet(3, 0xA5C3F00D), EC::Success);
    // Confirms that the scratchpad request reached the board before the received log is cleared,
    // so that the log holds only requests made while silent.
    ASSERT_EQ(waitCommands(1).size(), 1u);
    emulator.clearReceived();
    emulator.silence();
    EXPECT_TRUE(emulator.isSilent());
    uint32_t beat = 0;
    EXPECT_EQ(parser.deviceHeartbeat(beat), EC::TransmissionTimeout);
    // The host renews the session; the handshake goes unanswered too.
    ASSERT_TRUE(waitFor([this] {
        for (const auto& r : emulator.received()) {
            if (r.silenced && r.payload.size() >= 2 && r.payload[0] == 0x01 && r.payload[1] == 0x00) {
                return true;
            }
        }
        return false;
    }));
    // Every request received during the silence is marked as silenced.
    for (const auto& r : emulator.received()) {
        EXPECT_TRUE(r.silenced);
    }
    // The heartbeat request arrived but was never executed.
    EXPECT_EQ(emulator.executions(0x00, 0x01), 0u);
    emulator.endSilence();
    // Polls heartbeats until one succeeds, since the host may need to renew its session after the
    // silence.
    ASSERT_TRUE(waitFor([this] {
        uint32_t b = 0;
        return parser.deviceHeartbeat(b) == EC::Success;
    }));
    uint32_t word = 0;
    ASSERT_EQ(parser.managementScratchpadGet(3, word), EC::Success);
    EXPECT_EQ(word, 0xA5C3F00Du);   // state kept

    // A timed silence ends by itself (long enough to cover the request and its retransmission).
    emulator.silence(1500);
    EXPECT_EQ(parser.deviceHeartbeat(beat), EC::TransmissionTimeout);
    ASSERT_TRUE(waitFor([this] {
        uint32_t b = 0;
        return parser.deviceHeartbeat(b) == EC::Success;
    }));
    // Neither silence restarted the board; this is what sets them apart from the power cut below.
    EXPECT_EQ(emulator.restartCount(), 0u);
}

TEST_F(EmulatedBoard, PowerCutIsSilenceThenARestart)
{
    driver.setAnswerWait(std::chrono::milliseconds(200));
    ASSERT_EQ(parser.managementScratchpadSet(3, 0xA5C3F00D), EC::Success);
    // The cut starts as 1500 ms of silence. The board restarts only when it ends, so the restart
    // count is still 0 right after the time-out.
    emulator.powerCut(1500);
    uint32_t beat = 0;
    EXPECT_EQ(parser.deviceHeartbeat(beat), EC::TransmissionTimeout);
    EXPECT_EQ(emulator.restartCount(), 0u);
    // Waits up to 3000 ms for that one restart, then for the management session to answer again.
    ASSERT_TRUE(emulator.waitForRestarts(1, 3000));
    ASSERT_TRUE(waitFor([this] {
        uint32_t b = 0;
        return parser.managementHeartbeat(b) == EC::Success;
    }));
    uint32_t word = 1;
    ASSERT_EQ(parser.managementScratchpadGet(3, word), EC::Success);
    // Unlike a silence, the power cut cleared scratchpad 3.
    EXPECT_EQ(word, 0u);
}

// ---- Transactions -----------------------------------------------------------------------------

// The chain record as the host builds it, written out here byte by byte.
Bytes chainRecord(uint64_t id, uint32_t timestamp, const BoardEmu::Digest16& device, const BoardEmu::Digest16& previous,
                  uint8_t state, const std::vector<std::pair<std::vector<uint32_t>, Report>>& actions,
                  const std::vector<uint8_t>& types)
{
    // The header is an 8-byte id, a 4-byte timestamp, the device digest, the previous head and a
    // state byte. Each action adds its argument count, four 4-byte arguments padded with zeros,
    // its type, state, code, payload length and payload. An action with no payload therefore adds
    // 21 bytes.
    Bytes r = cat({le(id, 8), le(timestamp, 4), Bytes(device.begin(), device.end()),
                   Bytes(previous.begin(), previous.end()), {state}});
    for (size_t i = 0; i < actions.size(); ++i) {
        const auto& args = actions[i].first;
        const Report& a = actions[i].second;
        r.push_back(static_cast<uint8_t>(args.size()));
        for (size_t k = 0; k < 4; ++k) {
            // Arguments beyond those given are written as zero, so {1} gives le(1, 4) followed by
            // three le(0, 4).
            const Bytes arg = le(k < args.size() ? args[k] : 0, 4);
            r.insert(r.end(), arg.begin(), arg.end());
        }
        // The type byte is passed apart from the action. The tests use 0 for input, 1 for
        // carousel, 2 for hopper and 3 for escrow.
        r.push_back(types[i]);
        r.push_back(a.state);
        r.push_back(a.code);
        r.push_back(static_cast<uint8_t>(a.payload.size()));
        r.insert(r.end(), a.payload.begin(), a.payload.end());
    }
    return r;
}

struct ReportCase {
    const char* what;
    // Called with the new transaction's id.
    std::function<uint8_t(uint64_t)> act;   // returns the index of the action to look at
    Report expected;
    uint8_t finalState;                     // after the stop
};

TEST_F(EmulatedBoard, ActionReportsAndFinalStates)
{
    using CoinBoard::EscrowDirection;
    // After the stop, a pending input ends as {0x40, 0x0C, {}} whichever cancel reached it. Failed
    // drops, and failed or never-executed scripted actions, end with state 0x86 or 0x84.
    const std::vector<ReportCase> cases = {
        {"coin into a carousel", [this](uint64_t id) { const uint8_t i = input(id); EXPECT_TRUE(board.insertCoin(1, 2, 0)); return i; },
         {0x00, 0x06, {1, 2, 0}}, 0x06},
        {"carousel drop", [this](uint64_t id) { return carousel(id, 1); }, {0x00, 0x06, {}}, 0x06},
        {"hopper drop", [this](uint64_t id) { return hopper(id, 0); }, {0x00, 0x06, {}}, 0x06},
        {"escrow", [this](uint64_t id) { return escrow(id, EscrowDirection::User); }, {0x00, 0x06, {}}, 0x06},
        {"drop from an empty stock", [this](uint64_t id) { board.setHopperStock(0, 0); return hopper(id, 0); },
         {0x83, 0x86, {}}, 0x86},
        {"input cancelled by the action cancel",
         [this](uint64_t id) { const uint8_t i = input(id); EXPECT_EQ(parser.transactionActionCancel(id, i), EC::Success); return i; },
         {0x40, 0x0C, {}}, 0x06},
        {"input cancelled by the stop", [this](uint64_t id) { return input(id); }, {0x40, 0x0C, {}}, 0x06},
        {"input cancelled by the transaction cancel",
         [this](uint64_t id) { const uint8_t i = input(id); EXPECT_EQ(parser.transactionCancel(id), EC::Success); return i; },
         {0x40, 0x0C, {}}, 0x06},
        {"scripted input failure",
         [this](uint64_t id) { board.scriptActions(Board::ActionInput, 0, {ActionResult::failed()}); return input(id); },
         {0x82, 0x86, {}}, 0x86},
        {"scripted drop never executed",
         [this](uint64_t id) { board.scriptActions(Board::ActionCarousel, 1, {ActionResult::notExecuted()}); return carousel(id, 1); },
         {0x82, 0x84, {}}, 0x84},
        {"scripted escrow failure",
         [this](uint64_t id) { board.scriptActions(Board::ActionEscrow, 2, {ActionResult::failed()}); return escrow(id, EscrowDirection::User); },
         {0x82, 0x86, {}}, 0x86},
        {"scripted coin", [this](uint64_t id) { board.scriptActions(Board::ActionInput, 9, {ActionResult::coin(3, 3, 0)}); return input(id); },
         {0x00, 0x06, {3, 3, 0}}, 0x06},
    };
    // Each row gets its own transaction, runs its action and stops it, then checks the action's
    // report and the transaction's state.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint64_t id = start();
        const uint8_t index = c.act(id);
        EXPECT_EQ(parser.transactionStop(id), EC::Success);
        EXPECT_EQ(report(id, index), c.expected);
        // Only a final state with the high bit set makes the transaction 0x86; otherwise it is
        // 0x06. For example, 0x84 gives 0x86, and 0x06 gives 0x06.
        EXPECT_EQ(record(id).state, c.finalState & 0x80 ? 0x86 : 0x06);
        // Resets stock between rows, so that "drop from an empty stock" does not reach later rows.
        board.clearStock();
    }
}

TEST_F(EmulatedBoard, BoardHeadIsTheChainOfTheHostsRecords)
{
    using CoinBoard::EscrowDirection;
    // The device id is read from the board's state, because the host's chain record includes it.
    const auto device = board.withState([](BoardEmu::BoardState& s) { return s.deviceId; });
    BoardEmu::Digest16 head{};
    // Two rounds: each round's digest becomes `head`, the previous head of the next round's
    // record, so the second round checks the chaining itself.
    for (int round = 0; round < 2; ++round) {
        const uint64_t id = start();
        // Indices run from 1 in the order the actions are added.
        EXPECT_EQ(input(id), 1);
        ASSERT_TRUE(board.insertCoin(2, 2, 1));
        EXPECT_EQ(carousel(id, 1), 2);
        EXPECT_EQ(escrow(id, EscrowDirection::Coinbox), 3);
        EXPECT_EQ(input(id), 4);
        ASSERT_EQ(parser.transactionStop(id), EC::Success);
        uint32_t timestamp = 0;
        CoinBoard::HardwareId uuid{}, reported{};
        Tx::State state;
        bool dirty = false;
        uint8_t count = 0;
        ASSERT_EQ(parser.transactionStatus(id, timestamp, uuid, reported, state, dirty, count), EC::Success);
        // The last input is still pending at the stop, so its report in the record is the
        // cancelled form. Arguments and types are listed per action.
        const Bytes expected = chainRecord(id, timestamp, device, head, 0x06,
                                           {{{}, report(id, 1)}, {{1}, report(id, 2)}, {{1}, report(id, 3)},
                                            {{}, report(id, 4)}},
                                           {0, 1, 3, 0});
        head = Common::MD5::calculate(expected);
        EXPECT_EQ(reported, head);
        EXPECT_EQ(board.chainHead(), head);
        uint64_t current = 1;
        bool tampered = true;
        CoinBoard::HardwareId boardHead{};
        // Starts with values that must be overwritten. A current id of 0 means no transaction is
        // open after the stop.
        ASSERT_EQ(parser.managementTransactionStatus(current, tampered, boardHead), EC::Success);
        EXPECT_EQ(boardHead, head);
        EXPECT_EQ(current, 0u);

        // A reported record never changes: a second stop, a cancel, a late coin.
        EXPECT_EQ(parser.transactionStop(id), EC::Success);
        EXPECT_EQ(parser.transactionCancel(id), EC::Success);
        EXPECT_EQ(parser.transactionActionCancel(id, 4), EC::Success);
        // A coin inserted after the stop finds no pending input to finish.
        EXPECT_FALSE(board.insertCoin(1, 2, 0));
        EXPECT_EQ(record(id).head, head);
        EXPECT_EQ(report(id, 4), (Report{0x40, 0x0C, {}}));
        EXPECT_EQ(board.chainHead(), head);
    }
}

TEST_F(EmulatedBoard, StockRuleAndScriptedResults)
{
    // Carousel 0 holds 2 coins and hopper 1 holds 1. Carousel 1 has no stock set, so it reads as
    // nullopt.
    board.setCarouselStock(0, 2);
    board.setHopperStock(1, 1);
    EXPECT_EQ(board.carouselStock(1), std::nullopt);
    const uint64_t id = start();
    const Report ok{0x00, 0x06, {}};
    const Report noCoin{0x83, 0x86, {}};
    EXPECT_EQ(report(id, carousel(id, 0)), ok);
    EXPECT_EQ(report(id, carousel(id, 0)), ok);
    // The third drop from carousel 0 finds it empty and gives the no-coin report.
    EXPECT_EQ(report(id, carousel(id, 0)), noCoin);
    EXPECT_EQ(board.carouselStock(0), 0u);
    input(id);
    ASSERT_TRUE(board.insertCoin(1, 2, 0));   // a coin reported into carousel 0
    ASSERT_EQ(board.carouselStock(0), 1u);
    input(id);
    ASSERT_TRUE(board.insertCoin(3, 3, 0));   // into the escrow: no carousel gains
    // A coin taken into the escrow does not add to carousel 0.
    EXPECT_EQ(board.carouselStock(0), 1u);
    // The coin that entered carousel 0 can be dropped again.
    EXPECT_EQ(report(id, carousel(id, 0)), ok);
    EXPECT_EQ(report(id, hopper(id, 1)), ok);
    EXPECT_EQ(report(id, hopper(id, 1)), noCoin);
    EXPECT_EQ(report(id, hopper(id, 2)), ok);   // unlimited

    // One no-coin, then coins while the stock lasts; scripts are per kind and position.
    board.setCarouselStock(1, 2);
    // Scripts are consumed before stock is looked at, and only by actions of the same kind and
    // position.
    board.scriptActions(Board::ActionCarousel, 1, {ActionResult::noCoin()});
    board.scriptActions(Board::ActionHopper, 1, {ActionResult::done(), ActionResult::notExecuted(0x80)});
    // Carousel 0 has no script and no coins left.
    EXPECT_EQ(report(id, carousel(id, 0)), noCoin);   // carousel 0, empty again
    EXPECT_EQ(report(id, carousel(id, 1)), noCoin);
    // The scripted no-coin did not touch carousel 1's stock of 2, so two real drops follow before
    // it runs empty.
    EXPECT_EQ(board.carouselStock(1), 2u);
    EXPECT_EQ(report(id, carousel(id, 1)), ok);
    EXPECT_EQ(report(id, carousel(id, 1)), ok);
    EXPECT_EQ(report(id, carousel(id, 1)), noCoin);
    // Hopper 1 is empty, yet the scripted done() succeeds. notExecuted(0x80) then gives {0x80,
    // 0x84}, and with the script used up the empty stock gives no coin.
    EXPECT_EQ(report(id, hopper(id, 1)), ok);         // scripted, before the empty stock
    EXPECT_EQ(report(id, hopper(id, 1)), (Report{0x80, 0x84, {}}));
    EXPECT_EQ(report(id, hopper(id, 1)), noCoin);
    ASSERT_EQ(parser.transactionStop(id), EC::Success);
    // Any failed action makes the transaction end as 0x86.
    EXPECT_EQ(record(id).state, 0x86);
}

// Where an action's indication leaves against the answer of the command that finished it.
TEST_F(EmulatedBoard, IndicationTimingAndDelay)
{
    const uint64_t id = start();
    const auto order = [this] {
        // The last answer and the last action indication, by the time they left.
        const auto sent = emulator.sent();
        // The loop keeps overwriting, so each holds the time of the last frame of its kind.
        std::optional<BoardEmu::Clock::time_point> answer, indication;
        for (const auto& f : sent) {
            if (f.indication && !f.payload.empty() && f.payload[0] == Board::IndicationAction) {
                indication = f.time;
            } else if (!f.indication) {
                answer = f.time;
            }
        }
        return std::make_pair(answer, indication);
    };
    const auto waitIndication = [this](size_t n) {
        return waitFor([this, n] {
            size_t count = 0;
            for (const auto& f : emulator.sent()) {
                count += f.indication ? 1 : 0;
            }
            return count >= n;
        });
    };

    // By default the action's indication leaves after the answer to the command.
    carousel(id, 0);
    ASSERT_TRUE(waitIndication(1));
    auto [answer, indication] = order();
    ASSERT_TRUE(answer && indication);
    EXPECT_LT(*answer, *indication);

    emulator.clearSent();
    // BeforeAnswer reverses the order, so the indication now comes first.
    board.setIndicationTiming(BoardEmu::IndicationTiming::BeforeAnswer);
    carousel(id, 0);
    ASSERT_TRUE(waitIndication(1));
    std::tie(answer, indication) = order();
    ASSERT_TRUE(answer && indication);
    EXPECT_LT(*indication, *answer);

    // Delayed: counted from the request's arrival, which comes before the board acts.
    emulator.clearSent();
    emulator.clearReceived();
    // A 300 ms delay counts from the request's arrival. The indication comes at least 300 ms after
    // it and still after the answer.
    board.setIndicationDelay(300);
    carousel(id, 0);
    ASSERT_TRUE(waitIndication(1));
    std::tie(answer, indication) = order();
    ASSERT_TRUE(answer && indication);
    const auto requests = waitCommands(1);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_GE(*indication - requests[0].time, std::chrono::milliseconds(300));
    EXPECT_LT(*answer, *indication);
}

TEST_F(EmulatedBoard, CancelOfAFinishedActionAndForcedStatusForms)
{
    const uint64_t id = start();
    const uint8_t drop = carousel(id, 0);
    // Cancelling an action that has already finished is accepted and leaves its report as it was.
    EXPECT_EQ(parser.transactionActionCancel(id, drop), EC::Success);   // accepted, nothing changes
    EXPECT_EQ(report(id, drop), (Report{0x00, 0x06, {}}));
    // With the finished-cancel code set to 0x80, the same cancel returns General, and the report
    // is still unchanged.
    board.setFinishedCancelCode(0x80);
    EXPECT_EQ(parser.transactionActionCancel(id, drop), EC::General);
    EXPECT_EQ(report(id, drop), (Report{0x00, 0x06, {}}));
    const uint8_t pending = input(id);
    EXPECT_EQ(parser.transactionActionCancel(id, pending), EC::Success);   // a pending one is cancelled
    EXPECT_EQ(report(id, pending), (Report{0x40, 0x0C, {}}));

    // Forcing 20 01 in one of its forms leaves the other alone.
    board.forceCode(0x20, 0x01, 0x80, 1, 0, BoardEmu::BoardCommandSet::ActionStatusForm);
    EXPECT_EQ(record(id).count, 2);
    Tx::Action action;
    EXPECT_EQ(parser.transactionActionStatus(id, drop, action), EC::General);
    EXPECT_EQ(parser.transactionActionStatus(id, drop, action), EC::Success);
    // With 1 here, the first transaction-status request passes and the second gets 0x82, which the
    // parser returns as Device. The action-status request in between is of the other form and is
    // not counted.
    board.forceCode(0x20, 0x01, 0x82, 1, 1, BoardEmu::BoardCommandSet::TransactionStatusForm);
    EXPECT_EQ(parser.transactionActionStatus(id, drop, action), EC::Success);
    EXPECT_EQ(record(id).count, 2);   // skipped
    uint32_t timestamp = 0;
    CoinBoard::HardwareId uuid{}, head{};
    Tx::State state;
    bool dirty = false;
    uint8_t count = 0;
    EXPECT_EQ(parser.transactionStatus(id, timestamp, uuid, head, state, dirty, count), EC::Device);
}

TEST_F(EmulatedBoard, RestartKeepsOrForgetsTheOpenTransaction)
{
    for (const bool forget : {false, true}) {
        SCOPED_TRACE(forget ? "forgets" : "keeps");
        // Decides whether the emulated restart drops the transaction that is open.
        board.setRestartForgetsTransaction(forget);
        const uint64_t id = start();
        const uint8_t index = input(id);
        emulator.restart();
        // Polls until the management session works again after the restart.
        ASSERT_TRUE(waitFor([this] {
            uint32_t beat = 0;
            return parser.managementHeartbeat(beat) == EC::Success;
        }));
        uint64_t current = 0;
        bool tampered = false;
        CoinBoard::HardwareId head{};
        ASSERT_EQ(parser.managementTransactionStatus(current, tampered, head), EC::Success);
        Tx::Action action;
        if (forget) {
            EXPECT_EQ(current, 0u);
            // Once the board has forgotten the transaction, the parser treats its id as unknown.
            EXPECT_EQ(parser.transactionActionStatus(id, index, action), EC::InvalidArgument);
            EXPECT_EQ(parser.transactionStop(id), EC::InvalidArgument);
        } else {
            EXPECT_EQ(current, id);
            EXPECT_EQ(report(id, index), (Report{0x00, 0x03, {}}));   // still waiting for a coin
            // A kept transaction can still be finished with a coin and stopped.
            ASSERT_TRUE(board.insertCoin(1, 2, 0));
            EXPECT_EQ(parser.transactionStop(id), EC::Success);
        }
    }
}

// A coin that lands just before the host's cancel of the pending input runs.
TEST_F(EmulatedBoard, CoinLandingBeforeTheCancel)
{
    for (const uint8_t cancelCode : {uint8_t(0x00), uint8_t(0x80)}) {
        SCOPED_TRACE(int(cancelCode));
        // Checks both answers to a cancel that meets an already finished action: 0x00 gives
        // Success and 0x80 gives General.
        board.setFinishedCancelCode(cancelCode);
        const uint64_t id = start();
        const uint8_t index = input(id);
        // Arms the board so that the coin (2, 2, 1) finishes the pending input just before the
        // next cancel runs. The cancel then meets a finished action, and the report keeps the
        // coin.
        board.landCoinBeforeNextCancel(2, 2, 1);
        emulator.clearSent();
        EXPECT_EQ(parser.transactionActionCancel(id, index), cancelCode == 0 ? EC::Success : EC::General);
        EXPECT_EQ(report(id, index), (Report{0x00, 0x06, {2, 2, 1}}));
        // The coin's report left before the cancel's answer.
        const auto sent = emulator.sent();
        // The coin's action indication is the first frame sent and the cancel's answer the second.
        ASSERT_GE(sent.size(), 2u);
        EXPECT_TRUE(sent[0].indication);
        EXPECT_EQ(sent[0].payload[0], Board::IndicationAction);
        EXPECT_FALSE(sent[1].indication);
        // Used up: the next cancel meets the next input still pending.
        const uint8_t next = input(id);
        // The landing was used up by the first cancel, so this one meets a pending input and
        // cancels it.
        EXPECT_EQ(parser.transactionActionCancel(id, next), EC::Success);
        EXPECT_EQ(report(id, next), (Report{0x40, 0x0C, {}}));
        EXPECT_EQ(parser.transactionStop(id), EC::Success);
    }
}

// ---- Timed actions, cut short or run out, another sender ---------------------------------------

// The action indications (index, state) and the transaction indications (0) in the order
// they left the board.
std::vector<std::pair<uint8_t, uint8_t>> reportsSent(const BoardEmu::BoardEmulator& emulator)
{
    std::vector<std::pair<uint8_t, uint8_t>> out;
    for (const auto& f : emulator.sent()) {
        // Reads payload byte 9 as the action's index and byte 11 as its state, and stores them as
        // the pairs the tests compare.
        if (f.indication && f.payload.size() >= 13 && f.payload[0] == Board::IndicationAction) {
            out.emplace_back(f.payload[9], f.payload[11]);
        } else if (f.indication && !f.payload.empty() && f.payload[0] == Board::IndicationTransaction) {
            // A transaction indication is stored with index 0 and the state from its payload byte
            // 45.
            out.emplace_back(0, f.payload[45]);
        }
    }
    return out;
}

TEST_F(EmulatedBoard, TimedActionsRunInTurnAndMoveTheirCoinAtTheEnd)
{
    using CoinBoard::EscrowDirection;
    board.setCarouselStock(0, 1);
    // The carousel drop takes 1500 ms and the escrow 200 ms. Both commands are answered at once,
    // and the escrow waits until the carousel is done.
    board.setActionTime(Board::ActionCarousel, 1500);
    board.setActionTime(Board::ActionEscrow, 200);
    const uint64_t id = start();
    emulator.clearSent();
    const auto began = BoardEmu::Clock::now();
    EXPECT_EQ(carousel(id, 0), 1);   // answered at once
    EXPECT_EQ(escrow(id, EscrowDirection::Coinbox), 2);
    EXPECT_EQ(report(id, 1), (Report{0x00, 0x03, {}}));   // running
    EXPECT_EQ(report(id, 2), (Report{0x00, 0x01, {}}));   // waits for its turn
    // The transaction stays in state 0x01 while its actions run. Stock and coin counts do not
    // change until an action's time is up.
    EXPECT_EQ(record(id).state, 0x01);
    EXPECT_EQ(board.carouselStock(0), 1u);
    EXPECT_EQ(board.coinCounts().escrow, 0u);
    EXPECT_TRUE(reportsSent(emulator).empty());

    ASSERT_TRUE(board.waitForActions(10000));
    // The actions run one after the other, so finishing takes at least 1500 + 200 = 1700 ms.
    EXPECT_GE(BoardEmu::Clock::now() - began, std::chrono::milliseconds(1700));
    EXPECT_EQ(report(id, 1), (Report{0x00, 0x06, {}}));
    EXPECT_EQ(report(id, 2), (Report{0x00, 0x06, {}}));
    EXPECT_EQ(board.carouselStock(0), 0u);
    const auto coins = board.coinCounts();
    EXPECT_EQ(coins.escrow, 0u);
    // The coin dropped from carousel 0 passed through the escrow and ended in the coinbox.
    EXPECT_EQ(coins.coinbox, 1u);
    ASSERT_TRUE(waitFor([this] { return reportsSent(emulator).size() == 2; }));
    EXPECT_EQ(reportsSent(emulator), (std::vector<std::pair<uint8_t, uint8_t>>{{1, 0x06}, {2, 0x06}}));

    // The result is decided when the time is up: the stock emptied meanwhile.
    board.setCarouselStock(0, 1);
    EXPECT_EQ(carousel(id, 0), 3);
    // The stock is emptied while the drop is running. The no-coin result shows that stock is read
    // when the time is up, not when the command arrives.
    board.setCarouselStock(0, 0);
    ASSERT_TRUE(board.waitForActions(10000));
    EXPECT_EQ(report(id, 3), (Report{0x83, 0x86, {}}));

    // A scripted coin takes its time too, and no coin from outside finishes it meanwhile.
    board.setActionTime(Board::ActionInput, 300);
    board.scriptActions(Board::ActionInput, 0, {ActionResult::coin(3, 3, 0)});
    EXPECT_EQ(input(id), 4);
    EXPECT_EQ(report(id, 4), (Report{0x00, 0x03, {}}));
    // While the scripted coin's 300 ms run, the input is not pending for outside coins, so
    // insertCoin fails.
    EXPECT_FALSE(board.insertCoin(1, 2, 0));
    ASSERT_TRUE(board.waitForActions(10000));
    EXPECT_EQ(report(id, 4), (Report{0x00, 0x06, {3, 3, 0}}));
    EXPECT_EQ(board.coinCounts().escrow, 1u);
    EXPECT_EQ(parser.transactionStop(id), EC::Success);
}

struct EndCase {
    const char* what;
    // `cut` selects setStopCutsActions: running actions are cut short, or left to run out before
    // the end.
    bool cancel;   // the transaction cancel, else the stop
    bool cut;
};

TEST_F(EmulatedBoard, StopMeetingTimedActionsCutsThemOrLetsThemRunOut)
{
    using CoinBoard::EscrowDirection;
    const auto device = board.withState([](BoardEmu::BoardState& s) { return s.deviceId; });
    // A 60 s escrow is still running when the stop or cancel arrives.
    board.setActionTime(Board::ActionEscrow, 60000);
    const std::vector<EndCase> cases = {
        {"stop, cutting", false, true},
        {"cancel, cutting", true, true},
        {"stop, running out", false, false},
        {"cancel, running out", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.setStopCutsActions(c.cut);
        board.setHopperStock(0, 1);
        // Empties the escrow of the previous row's coins, so that the counts start from the same
        // state.
        board.withState([](BoardEmu::BoardState& s) { s.escrow.clear(); });   // the last row's coins
        const auto before = board.coinCounts();
        const BoardEmu::Digest16 head = board.chainHead();
        emulator.clearSent();
        const uint64_t id = start();
        input(id);
        ASSERT_TRUE(board.insertCoin(3, 3, 0));   // into the escrow
        EXPECT_EQ(carousel(id, 1), 2);             // at once: nothing timed runs
        EXPECT_EQ(escrow(id, EscrowDirection::User), 3);
        // The hopper drop queues behind the escrow and reports state 0x01 until its turn.
        EXPECT_EQ(hopper(id, 0), 4);               // behind the running escrow
        EXPECT_EQ(report(id, 3), (Report{0x00, 0x03, {}}));
        EXPECT_EQ(report(id, 4), (Report{0x00, 0x01, {}}));
        EXPECT_EQ(c.cancel ? parser.transactionCancel(id) : parser.transactionStop(id), EC::Success);
        // Once the stop or cancel has returned, no action is left running.
        EXPECT_TRUE(board.waitForActions(0));

        const Report ended = c.cut ? Report{0x40, 0x0C, {}} : Report{0x00, 0x06, {}};
        EXPECT_EQ(report(id, 3), ended);
        EXPECT_EQ(report(id, 4), ended);
        const auto coins = board.coinCounts();
        // Cut: the customer's two coins stay in the escrow and the hopper keeps its coin.
        EXPECT_EQ(coins.escrow, c.cut ? 2u : 1u);
        EXPECT_EQ(coins.user - before.user, c.cut ? 0u : 2u);
        EXPECT_EQ(board.hopperStock(0), c.cut ? 1u : 0u);
        // Five indications: the four actions in index order, then the transaction with state 0x06
        // whether cut or not.
        ASSERT_TRUE(waitFor([this] { return reportsSent(emulator).size() == 5; }));
        EXPECT_EQ(reportsSent(emulator), (std::vector<std::pair<uint8_t, uint8_t>>{
                                             {1, 0x06}, {2, 0x06}, {3, ended.state}, {4, ended.state}, {0, 0x06}}));

        const TxRecord r = record(id);
        EXPECT_EQ(r.state, 0x06);
        uint32_t timestamp = 0;
        CoinBoard::HardwareId uuid{}, reported{};
        Tx::State state;
        bool dirty = false;
        uint8_t count = 0;
        ASSERT_EQ(parser.transactionStatus(id, timestamp, uuid, reported, state, dirty, count), EC::Success);
        // The previous head comes from before this row, so each row checks its own link in the
        // chain.
        const Bytes expected = chainRecord(id, timestamp, device, head, r.state,
                                           {{{}, report(id, 1)}, {{1}, report(id, 2)}, {{2}, report(id, 3)},
                                            {{0}, report(id, 4)}},
                                           {0, 1, 3, 2});
        EXPECT_EQ(board.chainHead(), Common::MD5::calculate(expected));
        EXPECT_EQ(reported, board.chainHead());
        uint8_t index = 0;
        // The ended transaction refuses new actions.
        EXPECT_EQ(parser.transactionActionCarousel(id, 0, index), EC::Requirements);
    }
}

TEST_F(EmulatedBoard, ActionCancelOfATimedAction)
{
    // Each carousel drop takes 60 s, so the first is running and the second waits.
    board.setActionTime(Board::ActionCarousel, 60000);
    for (const bool cut : {true, false}) {
        SCOPED_TRACE(cut ? "cutting" : "running out");
        board.setStopCutsActions(cut);
        const uint64_t id = start();
        EXPECT_EQ(carousel(id, 0), 1);
        EXPECT_EQ(carousel(id, 1), 2);
        // Cut short, or run out and then met finished; either way the next one runs now.
        EXPECT_EQ(parser.transactionActionCancel(id, 1), EC::Success);
        EXPECT_EQ(report(id, 1), cut ? (Report{0x40, 0x0C, {}}) : (Report{0x00, 0x06, {}}));
        EXPECT_EQ(report(id, 2), (Report{0x00, 0x03, {}}));
        EXPECT_EQ(parser.transactionStop(id), EC::Success);
    }
}

TEST_F(EmulatedBoard, AnotherSendersActionIsRunReportedAndChained)
{
    const auto device = board.withState([](BoardEmu::BoardState& s) { return s.deviceId; });
    // Without an open transaction, another sender's action is not accepted. An input action from
    // another sender throws instead.
    EXPECT_EQ(board.appendAction(Board::ActionCarousel, 0), std::nullopt);   // no transaction open
    EXPECT_THROW(board.appendAction(Board::ActionInput, 0), std::invalid_argument);
    const BoardEmu::Digest16 head = board.chainHead();
    board.setHopperStock(2, 1);
    const uint64_t id = start();
    input(id);
    ASSERT_TRUE(board.insertCoin(3, 3, 0));
    // Another sender's actions take indices from the same count as the host's, so the host's next
    // carousel drop gets 4.
    EXPECT_EQ(board.appendAction(Board::ActionCarousel, 2), 2);
    EXPECT_EQ(board.appendAction(Board::ActionEscrow, 2), 3);
    EXPECT_EQ(carousel(id, 1), 4);   // the host's next action gets the next index
    board.setActionTime(Board::ActionHopper, 200);
    // With the hopper timed at 200 ms, this action is still running when its report is read.
    EXPECT_EQ(board.appendAction(Board::ActionHopper, 2), 5);
    EXPECT_EQ(report(id, 5), (Report{0x00, 0x03, {}}));
    ASSERT_TRUE(board.waitForActions(10000));
    EXPECT_EQ(board.hopperStock(2), 0u);
    for (uint8_t i = 2; i <= 5; ++i) {
        EXPECT_EQ(report(id, i), (Report{0x00, 0x06, {}})) << int(i);
    }
    ASSERT_TRUE(waitFor([this] { return reportsSent(emulator).size() == 5; }));
    EXPECT_EQ(reportsSent(emulator),
              (std::vector<std::pair<uint8_t, uint8_t>>{{1, 0x06}, {2, 0x06}, {3, 0x06}, {4, 0x06}, {5, 0x06}}));
    const auto coins = board.coinCounts();
    // The customer's coin and carousel 2's drop went back to the user, and `returned` lists them
    // in that order.
    EXPECT_EQ(coins.user, 2u);     // the customer's coin and carousel 2's
    EXPECT_EQ(coins.escrow, 2u);   // carousel 1's and hopper 2's
    board.withState([](BoardEmu::BoardState& s) {
        EXPECT_EQ(s.returned, (std::vector<BoardEmu::BoardCoin>{{Board::ActionInput, 0, 3},
                                                                 {Board::ActionCarousel, 2, 0}}));
    });

    ASSERT_EQ(parser.transactionStop(id), EC::Success);
    uint32_t timestamp = 0;
    CoinBoard::HardwareId uuid{}, reported{};
    Tx::State state;
    bool dirty = false;
    uint8_t count = 0;
    ASSERT_EQ(parser.transactionStatus(id, timestamp, uuid, reported, state, dirty, count), EC::Success);
    EXPECT_EQ(count, 5);
    // The other sender's actions are chained with their arguments and types, just as the host's
    // are.
    const Bytes expected = chainRecord(id, timestamp, device, head, 0x06,
                                       {{{}, report(id, 1)}, {{2}, report(id, 2)}, {{2}, report(id, 3)},
                                        {{1}, report(id, 4)}, {{2}, report(id, 5)}},
                                       {0, 1, 3, 1, 2});
    EXPECT_EQ(board.chainHead(), Common::MD5::calculate(expected));
    // After the stop, another sender can no longer add to the finished transaction.
    EXPECT_EQ(board.appendAction(Board::ActionEscrow, 1), std::nullopt);   // finished
}

// A whole transaction of another sender: opened, run and stopped without a
// request of the host, numbered and chained as the host's would be.
TEST_F(EmulatedBoard, AnotherSenderOpensAndStopsATransaction)
{
    const auto device = board.withState([](BoardEmu::BoardState& s) { return s.deviceId; });
    // A stop without an open transaction returns nullopt.
    EXPECT_EQ(board.stopTransaction(), std::nullopt);   // none open
    const BoardEmu::Digest16 head = board.chainHead();
    const std::optional<uint64_t> id = board.openTransaction();
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(board.openTransaction(), std::nullopt);   // one open already
    uint64_t refused = 0;
    // While another sender's transaction is open, the host cannot open one.
    EXPECT_NE(parser.transactionStart(refused), EC::Success);   // nor may the host open one
    EXPECT_EQ(board.appendAction(Board::ActionCarousel, 1), 1);
    ASSERT_TRUE(board.waitForActions(10000));
    // The stop returns the id it opened. A second stop finds nothing open.
    EXPECT_EQ(board.stopTransaction(), id);
    EXPECT_EQ(board.stopTransaction(), std::nullopt);

    uint32_t timestamp = 0;
    CoinBoard::HardwareId uuid{}, reported{};
    Tx::State state;
    bool dirty = false;
    uint8_t count = 0;
    ASSERT_EQ(parser.transactionStatus(*id, timestamp, uuid, reported, state, dirty, count), EC::Success);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(board.chainHead(),
              Common::MD5::calculate(chainRecord(*id, timestamp, device, head, 0x06, {{{1}, report(*id, 1)}}, {1})));
    uint64_t next = 0;
    ASSERT_EQ(parser.transactionStart(next), EC::Success);
    // The host's next transaction takes the next id after the other sender's, so both share one
    // numbering.
    EXPECT_EQ(next, *id + 1);
}

}  // namespace
