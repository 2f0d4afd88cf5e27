// The board's return loses no note. Whatever looks at the board once it is
// back (a paused sale's transaction, the board's records, its set-up) takes
// its note before it looks: a return noted while it looks, the look waiting
// on the board, is looked at again by the next status pass (for the records
// a set-up takes over, the set-up's own full pass after them); a look that
// ends early gives its note back, so the next pass looks again too.

#include <gtest/gtest.h>

#include <string>

#include "support/BoardBytes.h"
#include "support/FlowFixture.h"
#include "support/FlowLockHolder.h"

using namespace EngineTest;

namespace {

constexpr uint8_t Device = categoryByte(Category::Device);
constexpr uint8_t DeviceInfo = commandByte(Command::DeviceDataInfo);
constexpr uint8_t Refused = 0x80;

enum class Looker {
    // The transaction of a paused sale: does the board still hold it?
    PausedSale,
    // The board's records: a transaction nobody drives, a chain behind.
    BoardRecords,
    // The board's set-up after the line was opened again.
    SetUp,
    // The board's records as its set-up after a restart takes them over.
    SetUpRecords,
};

// How the board comes back while the look waits on it.
enum class Return {
    // The board answers the look's read as a board without the session
    // does: the link comes back with a new session and the read, sent
    // again on it, goes through.
    NewSession,
    // The link opens the line again as the board answers the look's read.
    Reopened,
};

// How a look ends early.
enum class Early {
    FlowLockHeld,
    ReadRefused,
};

struct BoardRead {
    uint8_t category;
    uint8_t command;
    // The request's length where the command has two forms.
    size_t length = BoardEmu::BoardCommandSet::AnyForm;
};

class BoardReturnNotes : public FlowFixture {
protected:
    // Makes the looker's note due and gives it something to look at.
    void prepare(Looker looker)
    {
        // Nothing left over from the start is due.
        e().maintenanceCacher();
        e().maintenanceCacher();
        switch (looker) {
        case Looker::PausedSale:
            pausedSale(1, Carousel);
            ASSERT_FALSE(HasFatalFailure());
            // The sale's action waiters have read their last: the look's
            // read is the board's next one.
            ASSERT_TRUE(waitUntil([this] { return EngineTestAccess::workersIdle(e()); }));
            ASSERT_EQ(e().handshake(), Common::Success);
            break;
        case Looker::BoardRecords:
            ASSERT_EQ(e().handshake(), Common::Success);
            break;
        case Looker::SetUp:
            // As the link reports the line it opened again.
            EngineTestAccess::driver(e()).deviceReopened.emit();
            break;
        case Looker::SetUpRecords:
            board.withState([](BoardEmu::BoardState& s) { s.scratchpad[3] = 0; });
            break;
        }
    }

    // The read the look sends first.
    static BoardRead lookRead(Looker looker)
    {
        switch (looker) {
        case Looker::PausedSale:
            return {Tx, TxStatus, BoardEmu::BoardCommandSet::TransactionStatusForm};
        case Looker::BoardRecords:
        case Looker::SetUpRecords:
            return {Mgmt, MgmtTransactionStatus};
        case Looker::SetUp:
            return {Device, DeviceInfo};
        }
        return {};
    }

    void returnDuring(BoardRead read, Return how)
    {
        board.onExecuted(read.category, read.command, [this, how] {
            if (how == Return::Reopened) {
                EngineTestAccess::driver(e()).deviceReopened.emit();
                return;
            }
            BoardEmu::AnswerFault sessionLost;
            sessionLost.authFailed = true;
            emulator.injectAnswerFault(sessionLost);
        });
    }

    // Requests of the read the board has received so far (a retransmission
    // answered from its cache not counted).
    size_t sent(BoardRead read) const
    {
        size_t n = 0;
        for (const BoardEmu::Request& r : commands()) {
            const bool form = read.length == BoardEmu::BoardCommandSet::AnyForm || r.payload.size() == read.length;
            n += !r.repeated && form && r.payload[0] == read.category && r.payload[1] == read.command ? 1 : 0;
        }
        return n;
    }
};

// ---- A return noted while the look waits on the board -----------------------------------------

struct DuringCase {
    const char* name;
    Looker looker;
    Return how;
    // The requests of its read that the look sends itself.
    size_t lookSends;
};

void PrintTo(const DuringCase& c, std::ostream* os)
{
    *os << c.name;
}

class NotedDuringTheLook : public BoardReturnNotes, public ::testing::WithParamInterface<DuringCase> {};

TEST_P(NotedDuringTheLook, IsLookedAtAgainByTheNextPass)
{
    const DuringCase& row = GetParam();
    prepare(row.looker);
    ASSERT_FALSE(HasFatalFailure());
    const BoardRead read = lookRead(row.looker);
    SignalRecorder<bool> active(e().deviceActiveChanged);
    returnDuring(read, row.how);
    const size_t before = sent(read);

    e().maintenanceCacher();
    if (row.how == Return::NewSession) {
        EXPECT_GE(active.count(), 1u) << "no new session during the look";
    }
    e().maintenanceCacher();
    EXPECT_GT(sent(read) - before, row.lookSends) << "the return noted during the look was lost";
}

INSTANTIATE_TEST_SUITE_P(
    Lookers, NotedDuringTheLook,
    // A read refused for want of a session is sent again on the new one; the
    // set-up reads the board's chain once more to see whether HEAD is behind.
    ::testing::Values(DuringCase {"PausedSale", Looker::PausedSale, Return::NewSession, 2},
                      DuringCase {"BoardRecords", Looker::BoardRecords, Return::NewSession, 2},
                      DuringCase {"SetUp", Looker::SetUp, Return::Reopened, 1},
                      DuringCase {"SetUpRecords", Looker::SetUpRecords, Return::NewSession, 3}),
    [](const ::testing::TestParamInfo<DuringCase>& info) { return std::string(info.param.name); });

// ---- A look that ends early --------------------------------------------------------------------

struct EarlyCase {
    const char* name;
    Looker looker;
    Early early;
};

void PrintTo(const EarlyCase& c, std::ostream* os)
{
    *os << c.name;
}

class EndedEarly : public BoardReturnNotes, public ::testing::WithParamInterface<EarlyCase> {};

TEST_P(EndedEarly, TheNextPassLooksAgain)
{
    const EarlyCase& row = GetParam();
    prepare(row.looker);
    ASSERT_FALSE(HasFatalFailure());
    const BoardRead read = lookRead(row.looker);

    if (row.early == Early::FlowLockHeld) {
        FlowLockHolder flow(e());
        const size_t before = sent(read);
        e().maintenanceCacher();
        ASSERT_EQ(sent(read), before) << "the look ran without its lock";
    } else {
        // The look's read of the board's chain is refused; the set-up's
        // last write, the bootloader's flags, is. An idle pass reads the
        // board's chain first, before it finds the board restarted: the
        // refusal is the set-up's read after it.
        const size_t passRead = row.looker == Looker::SetUpRecords ? 1 : 0;
        if (row.looker == Looker::SetUp) {
            board.forceCode(Ota, OtaFlags, Refused, 1);
        } else {
            board.forceCode(Mgmt, MgmtTransactionStatus, Refused, 1, static_cast<int>(passRead));
        }
        const size_t before = sent(read);
        e().maintenanceCacher();
        ASSERT_EQ(sent(read), before + passRead + 1) << "the look did not begin";
        if (row.looker == Looker::SetUp) {
            EXPECT_EQ(logs.count("Failed to set bootloader"), 1u);
        }
    }

    const size_t before = sent(read);
    e().maintenanceCacher();
    EXPECT_GT(sent(read), before) << "the look that ended early was not asked for again";
}

INSTANTIATE_TEST_SUITE_P(
    Lookers, EndedEarly,
    ::testing::Values(EarlyCase {"PausedSaleWithoutTheFlowLock", Looker::PausedSale, Early::FlowLockHeld},
                      EarlyCase {"BoardRecordsWithoutTheFlowLock", Looker::BoardRecords, Early::FlowLockHeld},
                      EarlyCase {"BoardRecordsRefused", Looker::BoardRecords, Early::ReadRefused},
                      EarlyCase {"SetUpRefused", Looker::SetUp, Early::ReadRefused},
                      EarlyCase {"SetUpRecordsRefused", Looker::SetUpRecords, Early::ReadRefused}),
    [](const ::testing::TestParamInfo<EarlyCase>& info) { return std::string(info.param.name); });

}  // namespace
