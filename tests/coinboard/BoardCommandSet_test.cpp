// The emulated board's command set seen from the host: its request checks, its file-store
// and transaction rules, the polling path with indications switched off, and what a restart
// clears. Raw requests go through the driver so that the board's answers show unfiltered.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ParserFixture.h"
#include "common/MD5.h"

using namespace ParserTest;
using CoinBoard::FrameFlags;
using EC = Common::ErrorCode;
namespace Tx = CoinBoard::Transaction;

namespace {

class EmulatedBoard : public ParserLink {
protected:
    Bytes ask(const Bytes& request, FrameFlags flags = FrameFlags::None, EC expected = EC::Success)
    {
        Bytes answer;
        EXPECT_EQ(driver.transmit(request, answer, flags), expected);
        return answer;
    }

    Bytes askEnciphered(const Bytes& request) { return ask(request, FrameFlags::Encrypted); }
};

struct RawCase {
    const char* what;
    Bytes request;
    bool enciphered;
    Bytes answer;
};

TEST_F(EmulatedBoard, RequestsOfTheWrongFormAreRefused)
{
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
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ask(c.request, c.enciphered ? FrameFlags::Encrypted : FrameFlags::None), c.answer);
    }

    // A command that must travel enciphered, sent in plain: the board cannot authenticate it.
    Bytes answer{0x55};
    EXPECT_EQ(driver.transmit({0x10, 0x00}, answer, FrameFlags::None), EC::TransmissionAuthenticationFailed);
}

TEST_F(EmulatedBoard, FileStoreRules)
{
    board.setRefuseMissingFiles(true);
    EXPECT_EQ(ask({0xF1, 0x00, 'n', 'o', 0x00}), Bytes{0x40});
    board.setRefuseMissingFiles(false);

    // A missing name gets a descriptor; reading, deleting and checksumming it find nothing.
    const Bytes opened = ask({0xF1, 0x00, 'n', 'o', 0x00});
    ASSERT_EQ(opened.size(), 2u);
    const uint8_t fd = opened[1];
    EXPECT_EQ(ask({0xF1, 0x00, 'n', 'o', 0x00}), opened);   // stable per name
    EXPECT_EQ(ask({0xF1, 0x02, fd, 0x00, 0x00}), Bytes{0x40});
    EXPECT_EQ(ask({0xF1, 0x03, fd}), Bytes{0x40});
    EXPECT_EQ(ask({0xF1, 0x04, fd}), Bytes{0x40});
    EXPECT_EQ(ask({0xF1, 0x03, 0xEE}), Bytes{0x84});

    // Segments in order only; a new header starts over.
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x00, 0x00}, le(130, 4), le(2, 2)})), Bytes{0x00});
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x02, 0x00}, Bytes(2, 0x22)})), Bytes{0x85});
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x01, 0x00}, Bytes(128, 0x11)})), Bytes{0x00});
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x00, 0x00}, le(3, 4), le(1, 2)})), Bytes{0x00});
    EXPECT_EQ(ask(cat({{0xF1, 0x01, fd, 0x01, 0x00}, Bytes(3, 0x33)})), Bytes{0x00});
    EXPECT_EQ(board.fileContent("no"), Bytes(3, 0x33));
    EXPECT_EQ(ask({0xF1, 0x04, fd}), cat({{0x00}, [] {
                                          const auto d = Common::MD5::calculate(Bytes(3, 0x33));
                                          return Bytes(d.begin(), d.end());
                                      }()}));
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
    const uint8_t last = board.withState([](BoardEmu::BoardState& s) {
        uint8_t fd = 0;
        for (size_t i = 0; i < BoardEmu::Board::MaxDescriptors; ++i) {
            fd = s.descriptorFor("f" + std::to_string(i));
        }
        return fd;
    });
    EXPECT_EQ(last, 0xFF);
    EXPECT_EQ(ask({0xF1, 0x00, 'n', 'e', 'w', 0x00}), Bytes{0x84});
    EXPECT_EQ(ask({0xF1, 0x00, 'f', '0', 0x00}), (Bytes{0x00, BoardEmu::Board::FirstDescriptor}));
}

TEST_F(EmulatedBoard, PollingPathWithIndicationsOff)
{
    board.setIndications(false);
    int indications = 0;
    parser.actionIndicated.connect([&indications](uint64_t, uint8_t, const Tx::Action&) { ++indications; });
    parser.transactionIndicated.connect([&indications](uint64_t, uint32_t, Tx::State, uint8_t) { ++indications; });

    uint64_t id = 0;
    ASSERT_EQ(parser.transactionStart(id), EC::Success);
    uint64_t second = 0;
    EXPECT_EQ(parser.transactionStart(second), EC::Requirements);   // one transaction at a time
    uint8_t index = 0;
    ASSERT_EQ(parser.transactionActionInput(id, index), EC::Success);
    Tx::Action action;
    ASSERT_EQ(parser.transactionActionStatus(id, index, action), EC::Success);
    EXPECT_FALSE(action.state.isFinished());

    // The host cancels the pending input: it finishes with an empty payload.
    ASSERT_EQ(parser.transactionActionCancel(id, index), EC::Success);
    action.payload = {1, 2, 3};
    ASSERT_EQ(parser.transactionActionStatus(id, index, action), EC::Success);
    EXPECT_TRUE(action.state.isFinished());
    EXPECT_TRUE(action.payload.empty());

    ASSERT_EQ(parser.transactionActionHopper(id, 1, index), EC::Success);
    EXPECT_EQ(index, 2);
    ASSERT_EQ(parser.transactionCancel(id), EC::Success);
    uint32_t timestamp = 0;
    CoinBoard::HardwareId uuid{}, head{};
    Tx::State state;
    bool dirty = false;
    uint8_t count = 0;
    ASSERT_EQ(parser.transactionStatus(id, timestamp, uuid, head, state, dirty, count), EC::Success);
    EXPECT_TRUE(state.isFinished());
    EXPECT_EQ(count, 2);
    EXPECT_EQ(parser.transactionActionInput(id, index), EC::Requirements);   // finished
    EXPECT_EQ(parser.transactionStop(12345), EC::InvalidArgument);           // unknown id

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(indications, 0);
}

TEST_F(EmulatedBoard, RestartClearsScratchpadsAndLoadsTheLayout)
{
    ASSERT_EQ(parser.managementScratchpadSet(0, 0xABCD), EC::Success);
    ASSERT_EQ(parser.fileWrite("coin_config.xml", {'<', 'x', '/', '>'}), EC::Success);
    emulator.restart();
    uint32_t beat = 0;
    parser.managementHeartbeat(beat);   // finds the session gone
    ASSERT_TRUE(waitActive());

    uint32_t word = 1;
    ASSERT_EQ(parser.managementScratchpadGet(0, word), EC::Success);
    EXPECT_EQ(word, 0u);
    CoinBoard::Status::Configuration configuration{};
    CoinBoard::Status::Devices devices{};
    CoinBoard::HardwareId layout{};
    ASSERT_EQ(parser.managementConfiguration(configuration, devices, layout), EC::Success);
    EXPECT_EQ(layout, Common::MD5::calculate(Bytes{'<', 'x', '/', '>'}));
}

}  // namespace
