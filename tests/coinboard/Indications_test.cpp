// Board indications: decoding of each kind into the parser's four signals, the malformed
// ones that are dropped with their log lines, the listener's protection against throwing
// slots, the parser's disconnection on destruction, and the same indications arriving over
// the link from the emulated board.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ParserFixture.h"
#include "coinboard/TransactionRecord.h"
#include "common/Helpers.h"
#include "common/MD5.h"

using namespace ParserTest;
using CoinBoard::FrameFlags;
using CoinBoard::Parser;
namespace Tx = CoinBoard::Transaction;

namespace {

// Everything the four indication signals carried.
struct Seen {
    // The link tests read the list from the test thread while the signals may still be adding to
    // it, so both sides take the lock.
    std::mutex mutex;
    std::vector<std::string> events;

    void add(const std::string& e)
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    }
    std::vector<std::string> all()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
};

// Connects one slot to each of the four signals, each turning its arguments into one text with
// enums as integers, so a case compares plain string lists.
void watch(Parser& parser, Seen& seen)
{
    parser.sdCardEvent.connect([&seen](CoinBoard::Status::SdCard s) {
        seen.add("sd " + std::to_string(static_cast<int>(s)));
    });
    parser.deviceTampered.connect([&seen](CoinBoard::Peripheral::Type t, CoinBoard::Peripheral::Position p) {
        seen.add("tamper " + std::to_string(static_cast<int>(t)) + " " + std::to_string(p));
    });
    parser.transactionIndicated.connect([&seen](uint64_t id, uint32_t ts, Tx::State state, uint8_t count) {
        seen.add("transaction " + std::to_string(id) + " " + std::to_string(ts) + " " +
                 std::to_string(state.value()) + " " + std::to_string(count));
    });
    parser.actionIndicated.connect([&seen](uint64_t id, uint8_t index, const Tx::Action& a) {
        seen.add("action " + std::to_string(id) + " " + std::to_string(index) + " " +
                 std::to_string(static_cast<int>(a.type)) + " " + std::to_string(static_cast<int>(a.code)) + " " +
                 std::to_string(a.state.value()) + " [" + Common::Helpers::hexStr(a.payload) + "]");
    });
}

Bytes transactionIndication(size_t size)
{
    // Kind 0x10 at byte 0, the id at 1 to 8 and the timestamp at 9 to 12, both little-endian, the
    // head A0..AF at 29 to 44, then state 0x06, dirty flag and action count 3 at 45 to 47. The id
    // 0x0102030405060708 is the 72623859790382856 the expected texts show.
    Bytes b(size, 0);
    b[0] = 0x10;
    const Bytes id = le(0x0102030405060708ULL, 8);
    std::copy(id.begin(), id.end(), b.begin() + 1);
    const Bytes ts = le(1700000000, 4);
    std::copy(ts.begin(), ts.end(), b.begin() + 9);
    // The bound lets sizes below 45 be built without writing past the end.
    for (size_t i = 0; i < 16 && 29 + i < size; ++i) {
        b[29 + i] = static_cast<uint8_t>(0xA0 + i);
    }
    // The last three fields need index 47, so only sizes from 48 carry them; at 47 the head is
    // whole but the count is missing.
    if (size > 47) {
        b[45] = 0x06;
        b[46] = 0x01;
        b[47] = 3;
    }
    return b;
}

Bytes actionIndication(size_t size, uint8_t code = 0x00, uint8_t state = 0x05)
{
    // Kind 0x11, id 42 in eight little-endian bytes, then index 2, type 0x00, the state and the
    // code, 13 bytes in all.
    Bytes b = cat({{0x11}, le(42, 8), {2, 0x00, state, code}});
    // Payload bytes count up from C0 at offset 13, so 17 bytes give C0 C1 C2 C3; at 12 the loop
    // adds nothing and the resize drops the code.
    for (size_t i = b.size(); i < size; ++i) {
        b.push_back(static_cast<uint8_t>(0xC0 + i - 13));
    }
    b.resize(size);
    return b;
}

class Indications : public ::testing::Test {
protected:
    // The driver gets a path that does not exist; these tests call onIndication themselves instead
    // of going through a device.
    Indications()
        : driver("/nonexistent/coffrex-indications")
        , parser(driver)
    {
        Log::open("indications-test", true, true);
        // Debug level lets the decoder's detailed lines, such as the TransactionIndication dump,
        // reach the capture.
        Log::setLevel(Log::Debug);
        watch(parser, seen);
    }

    // Members are built in declaration order and the parser's constructor takes the driver, so the
    // driver comes first.
    CoinBoard::Driver driver;
    Parser parser;
    Seen seen;
};

struct IndicationCase {
    const char* what;
    Bytes payload;
    std::vector<std::string> events;
    std::string logged;     // a text the log must show ("" for none to check)
    bool warning = false;   // the line is a warning (else debug/error as the decoder chooses)
};

TEST_F(Indications, EachKindReachesItsSignalAndMalformedOnesAreDropped)
{
    // Sizes sit on each kind's boundary: sd card needs exactly 2 bytes and tamper exactly 3, while
    // transaction needs at least 48 and action at least 13.
    const std::vector<IndicationCase> cases = {
        {"sd card", {0x01, 0x01}, {"sd 1"}, ""},
        {"sd card too long", {0x01, 0x01, 0x00}, {}, "Indication was wrong size (expected=2, actual=3)"},
        {"sd card too short", {0x01}, {}, "Indication was wrong size (expected=2, actual=1)"},
        {"tamper hopper 1", {0x02, 0x05, 0x01}, {"tamper 5 1"}, ""},
        {"tamper too short", {0x02, 0x05}, {}, "Indication was wrong size (expected=3, actual=2)"},
        {"transaction 47 bytes", transactionIndication(47), {},
         "Indication was less than expected size (expected=48, actual=47)"},
        {"transaction 48 bytes", transactionIndication(48), {"transaction 72623859790382856 1700000000 6 3"},
         "TransactionIndication: id=72623859790382856, timestamp=1700000000, dirty=true, actions=3, "
         "state=[0x00000006]{\"active\":false,\"error\":false,\"finished\":true,\"idle\":false,\"stop\":true,"
         "\"timeout\":false}, head=a0a1a2a3a4a5a6a7a8a9aaabacadaeaf"},
        {"transaction 50 bytes", transactionIndication(50), {"transaction 72623859790382856 1700000000 6 3"}, ""},
        {"action 12 bytes", actionIndication(12), {},
         "Indication was less than expected size (expected=13, actual=12)"},
        {"action 13 bytes", actionIndication(13), {"action 42 2 0 0 5 []"}, "data=[]"},
        {"action 17 bytes", actionIndication(17), {"action 42 2 0 0 5 [c0 c1 c2 c3 ]"},
         "ActionIndication: id=42, index=2, type=Input, code=[0x00]Ok, state=[0x00000005]"},
        {"action error code", actionIndication(13, 0x81, 0x05), {"action 42 2 0 129 5 []"}, "code=[0x81]", true},
        {"unknown kind", {0x03, 0xAB}, {}, "Skipping indication: [03 ab ]", true},
        {"empty", {}, {}, "Skipping empty indication!", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        seen.events.clear();
        LogCapture capture;
        parser.onIndication(c.payload, FrameFlags::Asynchronous);
        const std::string log = capture.text();
        EXPECT_EQ(seen.all(), c.events);
        if (!c.logged.empty()) {
            EXPECT_NE(log.find(c.logged), std::string::npos) << log;
        }
        // The warning colour must be on the very line that holds the expected text, which lineWith
        // picks out of the log.
        if (c.warning) {
            EXPECT_NE(lineWith(log, c.logged).find(WarningColour), std::string::npos) << log;
        }
    }
}

TEST_F(Indications, ActionRecordFieldsAndEmptyPayload)
{
    std::optional<Tx::Action> got;
    parser.actionIndicated.connect([&got](uint64_t, uint8_t, const Tx::Action& a) { got = a; });
    // Code 0x83 must map to CoinError while state 0x85 passes through raw; a 13-byte indication
    // has nothing after the code, so payload and args stay empty.
    parser.onIndication(actionIndication(13, 0x83, 0x85), FrameFlags::Asynchronous);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->type, Tx::Action::Type::Input);
    EXPECT_EQ(got->code, Tx::Action::Code::CoinError);
    EXPECT_EQ(got->state.value(), 0x85);
    EXPECT_TRUE(got->payload.empty());
    EXPECT_TRUE(got->args.empty());
}

TEST_F(Indications, ThrowingSlotIsLoggedAndTheNextIndicationStillArrives)
{
    // The fixture's own slot, connected first, still records "sd 128"; this one throws, and the
    // parser must log it and go on to the tamper indication.
    parser.sdCardEvent.connect([](CoinBoard::Status::SdCard) { throw std::runtime_error("slot failed"); });
    LogCapture capture;
    EXPECT_NO_THROW(parser.onIndication({0x01, 0x80}, FrameFlags::Asynchronous));
    EXPECT_NO_THROW(parser.onIndication({0x02, 0x02, 0x04}, FrameFlags::Asynchronous));
    const std::string log = capture.text();
    EXPECT_NE(log.find("slot failed"), std::string::npos) << log;
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"sd 128", "tamper 2 4"}));
}

TEST(IndicationsLifetime, DestroyedParserIsDisconnectedFromTheDriver)
{
    CoinBoard::Driver driver("/nonexistent/coffrex-lifetime");
    {
        Parser parser(driver);
        // Constructing the parser connects exactly one slot to the driver's indicationReceived,
        // and leaving the scope removes it.
        EXPECT_EQ(driver.indicationReceived.slotCount(), 1u);
    }
    EXPECT_EQ(driver.indicationReceived.slotCount(), 0u);
    // Nothing is called any more.
    EXPECT_NO_THROW(driver.indicationReceived.emit({0x01, 0x01}, FrameFlags::Asynchronous));
}

TEST(TransactionRecordDecoding, FieldsAndSizes)
{
    CoinBoard::TransactionRecord r;
    // A refused decode leaves the record as it was, so the id stays 0.
    EXPECT_FALSE(CoinBoard::TransactionRecord::decode(transactionIndication(47), r));
    EXPECT_EQ(r.id, 0u);
    ASSERT_TRUE(CoinBoard::TransactionRecord::decode(transactionIndication(50), r));
    EXPECT_EQ(r.id, 0x0102030405060708ULL);
    EXPECT_EQ(r.timestamp, 1700000000u);
    EXPECT_EQ(r.head[0], 0xA0);
    EXPECT_EQ(r.head[15], 0xAF);
    EXPECT_EQ(r.state.value(), 0x06);
    EXPECT_TRUE(r.dirty);
    EXPECT_EQ(r.actionCount, 3);
    // Encoding with kind 0x10 yields the 48-byte form, so the two trailing bytes of the 50-byte
    // input are not kept.
    EXPECT_EQ(r.encode(0x10), transactionIndication(48));
}

// ---- Over the link -------------------------------------------------------------------------

class LinkIndications : public ParserLink {
protected:
    void SetUp() override
    {
        ParserLink::SetUp();
        watch(parser, seen);
    }

    // Polls every 5 ms until at least n events are in, and returns false after the timeout so an
    // ASSERT fails rather than the test hanging.
    bool waitEvents(size_t n, int timeoutMs = 3000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (seen.all().size() >= n) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    Seen seen;
};

TEST_F(LinkIndications, BoardIndicationsReachTheSignalsEnciphered)
{
    board.indicateSdCard(0x80);
    board.indicateTamper(0x02, 0x03);
    ASSERT_TRUE(waitEvents(2));

    uint64_t id = 0;
    ASSERT_EQ(parser.transactionStart(id), Common::Success);
    uint8_t index = 0;
    ASSERT_EQ(parser.transactionActionInput(id, index), Common::Success);
    EXPECT_EQ(index, 1);
    // The coin yields an action indication with state 6 and payload 04 02 01, and stopping the
    // transaction yields the fourth event, a transaction indication.
    ASSERT_TRUE(board.insertCoin(4, 2, 1));
    ASSERT_TRUE(waitEvents(3));
    ASSERT_EQ(parser.transactionStop(id), Common::Success);
    ASSERT_TRUE(waitEvents(4));

    const auto events = seen.all();
    EXPECT_EQ(events[0], "sd 128");
    EXPECT_EQ(events[1], "tamper 2 3");
    EXPECT_EQ(events[2], "action " + std::to_string(id) + " 1 0 0 6 [04 02 01 ]");
    // Only the prefix with the id is compared; the rest of the transaction line is left open.
    EXPECT_EQ(events[3].rfind("transaction " + std::to_string(id) + " ", 0), 0u) << events[3];

    // With a session the board sends its indications enciphered.
    size_t indications = 0;
    // The four indication frames are the two status ones, the action and the transaction, each
    // with flags 0x03.
    for (const auto& f : emulator.sent()) {
        if (f.indication) {
            ++indications;
            EXPECT_EQ(f.flags, 0x03);
        }
    }
    EXPECT_EQ(indications, 4u);
}

TEST_F(LinkIndications, IndicationWithWrongCrcIsDropped)
{
    // A plain indication whose CRC-8 byte does not match its payload, under a good FCS.
    const Bytes payload{0x01, 0x01};
    // Four header bytes, the third the payload length and the fourth the CRC-8 with its lowest bit
    // flipped so it cannot match, then the payload, zero-padded to nine bytes.
    Bytes packet{0x01, 0x00, static_cast<uint8_t>(payload.size()), 0x00};
    packet[3] = static_cast<uint8_t>(BoardEmu::crc8(payload.data(), payload.size()) ^ 0x01);
    packet.insert(packet.end(), payload.begin(), payload.end());
    packet.resize(9, 0);
    emulator.sendFrame(packet);
    // The host takes a broken CRC-8 as a broken session and renews it.
    ASSERT_TRUE(waitFor([this] {
        for (const auto& r : emulator.received()) {
            // A received payload starting 01 00 is what this test takes as the host's renewal.
            if (r.payload.size() >= 2 && r.payload[0] == 0x01 && r.payload[1] == 0x00) {
                return true;
            }
        }
        return false;
    }));
    // An enciphered exchange that succeeds shows both ends on the new key.
    ASSERT_TRUE(waitFor([this] {
        uint32_t beat = 0;
        return parser.managementHeartbeat(beat) == Common::Success;
    }));
    // A good one afterwards still arrives, so the first was dropped, not delayed.
    board.indicateTamper(0x05, 0x00);
    ASSERT_TRUE(waitEvents(1));
    // The pause gives a late copy of the broken indication time to show up before the list is
    // compared.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(seen.all(), (std::vector<std::string>{"tamper 5 0"}));
}

}  // namespace
