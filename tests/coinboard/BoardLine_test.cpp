// The emulated board's line as a manual run and the benchmarks use it: pacing at a baud
// rate with the octets it moved, and the control FIFO through which a person drops coins.

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "BoardControl.h"
#include "ParserFixture.h"

using namespace ParserTest;
using EC = Common::ErrorCode;
namespace Tx = CoinBoard::Transaction;

namespace {

// One row of the parse table: command says whether parse must return a command, and error is a
// piece of text the refusal must contain, with an empty value meaning error must stay empty.
struct ParseCase {
    std::string line;
    bool command;
    std::string error;   // what the refusal says (a part of it), "" for none
};

TEST(BoardControlLines, ParseTable)
{
    // Spacing, tabs and a trailing carriage return are tolerated, and numbers may be decimal or 0x
    // hex, but keywords are case-sensitive (COIN is unknown) and each number must lie in 0 to 255,
    // so -1, a bare 0x, 0x100 and 1e2 are all refused as not a byte. Blank, whitespace-only and #
    // lines give neither a command nor an error.
    const std::vector<ParseCase> cases = {
        {"coin 1 2 0", true, ""},
        {"  coin\t0x01 2 0x0A \r", true, ""},
        {"tamper 5 1", true, ""},
        {"sdcard 128", true, ""},
        {"status 5 1 0x40", true, ""},
        {"powercut 2", true, ""},
        {"silent 20", true, ""},
        {"replace 3", true, ""},
        {"refuse 0x20 0x02 0x80", true, ""},
        {"heal", true, ""},
        {"inputfail 0x82", true, ""},
        {"drum 1", true, ""},
        {"replay", true, ""},
        {"replay 1", false, "usage: replay"},
        {"restarton 0x20 0x00", true, ""},
        {"restarton 0x20", false, "usage: restarton CATEGORY COMMAND"},
        {"actiontime 1 5", true, ""},
        {"cutstop 1", true, ""},
        {"append 3 2", true, ""},
        {"append 3", false, "usage: append TYPE ARGUMENT"},
        {"open", true, ""},
        {"open 1", false, "usage: open"},
        {"stop", true, ""},
        {"stop 0x20", false, "usage: stop"},
        {"heal now", false, "usage: heal"},
        {"refuse 0x20 0x02", false, "usage: refuse CATEGORY COMMAND CODE"},
        {"status 5 1", false, "usage: status TYPE POSITION STATUS"},
        {"powercut 256", false, "not a byte"},
        {"", false, ""},
        {"   ", false, ""},
        {"# a comment", false, ""},
        {"coin 1 2", false, "usage: coin CHANNEL TYPE POSITION"},
        {"coin 1 2 3 4", false, "usage: coin"},
        {"coin 256 2 0", false, "not a byte"},
        {"coin -1 2 0", false, "not a byte"},
        {"coin 0x 2 0", false, "not a byte"},
        {"coin 0x100 2 0", false, "not a byte"},
        {"coin 1e2 2 0", false, "not a byte"},
        {"drop 1 2 0", false, "unknown command"},
        {"COIN 1 2 0", false, "unknown command"},
        {std::string(BoardEmu::BoardControl::MaxLineLength + 1, ' '), false, "longer than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::string error;
        const auto command = BoardEmu::BoardControl::parse(c.line, error);
        EXPECT_EQ(command.has_value(), c.command);
        // An empty error for a line that gives no command is how a caller tells an ignored blank
        // or comment line apart from a refused one.
        if (c.error.empty()) {
            EXPECT_TRUE(error.empty()) << error;
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
    // Checks the decoded values as well as their order: channel, then type, then position, with
    // 0x0A read as 10.
    std::string error;
    const auto coin = BoardEmu::BoardControl::parse("coin 0x01 2 0x0A", error);
    ASSERT_TRUE(coin);
    EXPECT_EQ(coin->kind, BoardEmu::ControlCommand::Kind::Coin);
    EXPECT_EQ(coin->args[0], 1);
    EXPECT_EQ(coin->args[1], 2);
    EXPECT_EQ(coin->args[2], 10);
}

// Adds to ParserLink a record of the lines the control FIFO sends back. The FIFO delivers replies
// through a callback while the test polls them with waitFor, so every access takes repliesMutex,
// and replies() hands out a copy that can be read after the lock is released.
class BoardLine : public ParserLink {
protected:
    std::vector<std::string> replies() const
    {
        std::lock_guard<std::mutex> lock(repliesMutex);
        return replied;
    }

    void reply(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(repliesMutex);
        replied.push_back(line);
    }

    // Mutable so that the const replies() can still lock it.
    mutable std::mutex repliesMutex;
    std::vector<std::string> replied;
};

TEST_F(BoardLine, CoinDroppedThroughTheControlFifo)
{
    BoardEmu::BoardControl control(board);
    BoardEmu::ControlFifo fifo(control, [this](const std::string& line) { reply(line); });
    const std::string path = dir + "/control";
    // start must create the path as a FIFO with mode 0600; lstat is used so that a symlink at that
    // path would not pass this check.
    ASSERT_TRUE(fifo.start(path)) << fifo.error();
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Opens a transaction with a waiting coin input, so that a coin line has an action to fill.
    uint64_t id = 0;
    ASSERT_EQ(parser.transactionStart(id), EC::Success);
    uint8_t index = 0;
    ASSERT_EQ(parser.transactionActionInput(id, index), EC::Success);

    // Writers come and go, as echo does; a line may arrive in pieces.
    const auto write = [&path](const std::string& text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
        ::close(fd);
    };
    // This split gives exactly three replies. bogus is refused, the comment and blank lines get
    // none, and coin 1 2 is held until the next write completes it as coin 1 2 0. The second coin
    // then finds no waiting input.
    write("bogus\n# nothing\n\ncoin 1 2");
    write(" 0\ncoin 1 2 0\n");
    ASSERT_TRUE(waitFor([this] { return replies().size() >= 3; }));
    const auto lines = replies();
    EXPECT_NE(lines[0].find("error: unknown command: bogus"), std::string::npos) << lines[0];
    EXPECT_EQ(lines[1], "ok coin channel=1 type=2 position=0");
    EXPECT_EQ(lines[2], "error: no coin input is waiting");
    // The accepted coin's channel, type and position become the action's payload, in that order.
    Tx::Action action;
    ASSERT_EQ(parser.transactionActionStatus(id, index, action), EC::Success);
    EXPECT_EQ(action.payload, (Bytes{1, 2, 0}));
    fifo.stop();
    ::unlink(path.c_str());
}

TEST_F(BoardLine, StatusAndPowerCutLinesActOnTheBoard)
{
    BoardEmu::BoardControl control(board);
    // The status line sets the stored status of peripheral type 5 at position 1, and the reply
    // shows the numbers in decimal.
    EXPECT_EQ(control.execute("status 5 1 0x40"), "ok status type=5 position=1 status=64");
    EXPECT_EQ(board.peripheralStatus(5, 1), 0x40);

    // The restart count is read first, so the wait below is for one more restart than before the
    // power cut.
    const size_t restarts = emulator.restartCount();
    EXPECT_EQ(control.execute("powercut 1"), "ok powercut seconds=1");
    EXPECT_TRUE(emulator.isSilent());
    ASSERT_TRUE(emulator.waitForRestarts(restarts + 1, 5000));
    // The board answers again once its restart is through.
    EXPECT_TRUE(waitFor([this] { return !emulator.isSilent(); }));
}

// The lines for a misbehaving board: a refused command until healed, a
// coin input that fails, a silence, and a board put in the machine's place
// that no longer knows the open transaction.
TEST_F(BoardLine, FaultLinesActOnTheBoard)
{
    BoardEmu::BoardControl control(board);
    uint64_t id = 0;
    ASSERT_EQ(parser.transactionStart(id), EC::Success);
    uint8_t index = 0;
    // inputfail is refused while no coin input is waiting. Once one is waiting, it fails that
    // action and leaves its payload empty; the reply echoes 0x82 as 130.
    EXPECT_EQ(control.execute("inputfail 0x82"), "error: no coin input is waiting");
    ASSERT_EQ(parser.transactionActionInput(id, index), EC::Success);
    EXPECT_EQ(control.execute("inputfail 0x82"), "ok inputfail code=130");
    Tx::Action action;
    ASSERT_EQ(parser.transactionActionStatus(id, index, action), EC::Success);
    EXPECT_TRUE(action.failed());
    EXPECT_TRUE(action.payload.empty());

    // The refusal targets category 0x20, command 0x02, which the stop request uses here, so stop
    // fails with General until heal clears it.
    EXPECT_EQ(control.execute("refuse 0x20 0x02 0x80"), "ok refuse category=32 command=2 code=128");
    EXPECT_EQ(parser.transactionStop(id), EC::General);
    EXPECT_EQ(control.execute("heal"), "ok heal");

    // drum 1 sets the status of peripheral type 2 at position 1 to 0x83.
    EXPECT_EQ(control.execute("drum 1"), "ok drum position=1");
    EXPECT_EQ(board.peripheralStatus(2, 1), 0x83);

    EXPECT_EQ(control.execute("silent 1"), "ok silent seconds=1");
    EXPECT_TRUE(emulator.isSilent());
    EXPECT_TRUE(waitFor([this] { return !emulator.isSilent(); }));

    // replace restarts the board. The old transaction id is then unknown, so transactionStatus
    // answers InvalidArgument, which is polled because the new session takes time to come up.
    const size_t restarts = emulator.restartCount();
    EXPECT_EQ(control.execute("replace 1"), "ok replace seconds=1");
    ASSERT_TRUE(emulator.waitForRestarts(restarts + 1, 5000));
    EXPECT_TRUE(waitFor([this] { return !emulator.isSilent(); }));
    // The board answers again (a new session), without the transaction.
    EXPECT_TRUE(waitFor([&] {
        uint32_t timestamp = 0;
        CoinBoard::HardwareId uuid {};
        CoinBoard::HardwareId head {};
        Tx::State state;
        bool dirty = false;
        uint8_t count = 0;
        return parser.transactionStatus(id, timestamp, uuid, head, state, dirty, count) == EC::InvalidArgument;
    }));

    // The next request gets the last answer again and is not run.
    EXPECT_EQ(control.execute("replay"), "ok replay");
    // After replay, the emulator marks the next request it receives as repeated; this heartbeat
    // request carries 6 octets of payload.
    uint32_t echo = 0x01020304;
    parser.deviceHeartbeat(echo);
    const auto requests = emulator.received();
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().repeated);
    EXPECT_EQ(requests.back().payload.size(), 6u);

    // The board restarts as the next transaction start comes and cannot
    // read it: it opens nothing; the start after the new handshake opens one.
    const size_t before = emulator.restartCount();
    // The next id is read first to show that the failed start uses none: the following start gets
    // exactly this id.
    const uint64_t next = board.withState([](BoardEmu::BoardState& s) { return s.nextTransactionId; });
    EXPECT_EQ(control.execute("restarton 0x20 0x00"), "ok restarton category=32 command=0");
    EXPECT_EQ(parser.transactionStart(id), EC::TransmissionAuthenticationFailed);
    EXPECT_EQ(emulator.restartCount(), before + 1);
    EXPECT_EQ(board.withState([](BoardEmu::BoardState& s) { return s.nextTransactionId; }), next);
    EXPECT_EQ(parser.transactionStart(id), EC::Success);
    EXPECT_EQ(id, next);

    // A timed board whose stop cuts a running move short, and another sender's move.
    EXPECT_EQ(control.execute("actiontime 4 1"), "error: action types are 0 to 3");
    EXPECT_EQ(control.execute("append 0 0"), "error: another sender appends types 1 to 3");
    EXPECT_EQ(control.execute("actiontime 3 255"), "ok actiontime type=3 ms=25500");
    EXPECT_EQ(control.execute("cutstop 1"), "ok cutstop on");
    EXPECT_EQ(control.execute("append 3 2"), "ok append type=3 argument=2 index=1");
    // With cutstop on, stopping while the type 3 action at index 1 is still running ends it with
    // Interrupt and state 0x0C. The stop also closes the transaction, so a later append is
    // refused.
    ASSERT_EQ(parser.transactionStop(id), EC::Success);
    Tx::Action cut;
    ASSERT_EQ(parser.transactionActionStatus(id, 1, cut), EC::Success);
    EXPECT_EQ(cut.code, Tx::Action::Code::Interrupt);
    EXPECT_EQ(cut.state.value(), 0x0Cu);
    EXPECT_EQ(control.execute("append 1 0"), "error: no transaction is open");
}

TEST_F(BoardLine, ControlPathThatIsNoFifoIsRefused)
{
    BoardEmu::BoardControl control(board);
    BoardEmu::ControlFifo fifo(control, nullptr);
    // A regular file at the control path is refused with is not a FIFO. A symlink to a real FIFO
    // is refused too, so start must see the path itself as a FIFO.
    const std::string path = dir + "/plain";
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_FALSE(fifo.start(path));
    EXPECT_NE(fifo.error().find("is not a FIFO"), std::string::npos);
    const std::string link = dir + "/link";
    ASSERT_EQ(::mkfifo((dir + "/real").c_str(), 0600), 0);
    ASSERT_EQ(::symlink((dir + "/real").c_str(), link.c_str()), 0);
    EXPECT_FALSE(fifo.start(link));
    ::unlink(path.c_str());
    ::unlink(link.c_str());
    ::unlink((dir + "/real").c_str());
}

TEST_F(BoardLine, PacedLineTakesTheTimeOfItsOctets)
{
    // Unpaced, the counters show exactly the octets of the frames both ways.
    emulator.clearSent();
    const uint64_t sentBefore = emulator.octetsSent();
    const uint64_t receivedBefore = emulator.octetsReceived();
    uint32_t beat = 0x01020304;
    ASSERT_EQ(parser.deviceHeartbeat(beat), EC::Success);
    ASSERT_TRUE(waitFor([this] { return !emulator.receivedFrames().empty(); }));
    size_t received = 0;
    for (const auto& f : emulator.receivedFrames()) {
        received += f.raw.size();
    }
    size_t sent = 0;
    for (const auto& f : emulator.sent()) {
        sent += f.raw.size();
    }
    EXPECT_EQ(emulator.octetsReceived() - receivedBefore, received);
    EXPECT_EQ(emulator.octetsSent() - sentBefore, sent);

    // Paced, a transfer takes at least the line time of every octet it moved: requests
    // and answers follow one another, so the two directions add up.
    constexpr unsigned Baud = 19200;
    emulator.setBaudRate(Baud);
    EXPECT_EQ(emulator.baudRate(), Baud);
    const uint64_t octetsBefore = emulator.octetsSent() + emulator.octetsReceived();
    const auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(parser.fileWrite("paced.bin", Bytes(1024, 0x5A)), EC::Success);
    const auto took = std::chrono::steady_clock::now() - begin;
    const uint64_t octets = emulator.octetsSent() + emulator.octetsReceived() - octetsBefore;
    // The file's 1024 payload octets alone exceed this, before any framing or answers are counted.
    EXPECT_GT(octets, 1024u);
    const auto lineTime = std::chrono::microseconds(octets * 10 * 1000000 / Baud);
    EXPECT_GE(took, lineTime * 95 / 100) << "octets " << octets;
    EXPECT_EQ(board.fileContent("paced.bin"), Bytes(1024, 0x5A));
    // Sets the rate back to 0, as it was for the unpaced checks above.
    emulator.setBaudRate(0);
}

}  // namespace
