// Whose transaction the board's records may stand in for: one rule over
// what the register's files named when the process started (its last
// transaction, and the intent of a start about to go out after it),
// whatever looks at the board's records. In a running process the memory is
// the whole truth: an intent it writes names nothing.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/Recovery.h"
#include "register/InMemory.h"
#include "support/TestLayout.h"

namespace {

const CoinBoard::HardwareConfiguration& wideLayout()
{
    static const CoinBoard::HardwareConfiguration layout = [] {
        const std::string path = ::testing::TempDir() + "recovery_coin_config.xml";
        std::ofstream(path) << TestLayout::WideXml;
        return CoinBoard::HardwareConfiguration(path);
    }();
    return layout;
}

constexpr uint64_t Last = 1005;

struct Case {
    const char* name;
    // The register's last transaction is open.
    bool open;
    // The intent on disk (null: none).
    nlohmann::json intent;
    // The transaction this process holds every action of (0: none).
    uint64_t held;
    // Whether the board's records stand in for Last, and for another id.
    bool last;
    bool next;
    // The intent is written by the running process, after its start.
    bool written = false;
};

const Case Cases[] = {
    {"NoIntent", false, nullptr, 0, true, false},
    {"IntentAfterTheLast", false, {{"after", Last}, {"flow", "Output"}}, 0, true, true},
    {"IntentAfterAnEarlierOne", false, {{"after", Last - 1}, {"flow", "Output"}}, 0, true, false},
    {"IntentButTheLastIsOpen", true, {{"after", Last}, {"flow", "Output"}}, 0, true, false},
    {"IntentOfAnotherForm", false, {{"after", "1005"}}, 0, true, false},
    {"IntentNegative", false, {{"after", -1}}, 0, true, false},
    {"IntentNotAnObject", false, nlohmann::json::array({Last}), 0, true, false},
    {"LastHeldInMemory", false, nullptr, Last, false, false},
    {"NextHeldInMemory", false, {{"after", Last}, {"flow", "Output"}}, Last + 1, true, false},
    // The board read before the start at the files' last: the next is the
    // first it opened after them.
    {"IntentWithTheBoardAtTheLast", false, {{"after", Last}, {"flow", "Output"}, {"board", {{"id", Last}}}}, 0,
     true, true},
    // The board's transaction before the start is not the one it opened.
    {"IntentWithTheBoardAtTheNext", false, {{"after", Last}, {"flow", "Output"}, {"board", {{"id", Last + 1}}}}, 0,
     true, false},
    {"IntentWithTheBoardElsewhere", false, {{"after", Last}, {"flow", "Output"}, {"board", {{"id", Last + 7}}}}, 0,
     true, true},
    {"IntentWithABoardOfAnotherForm", false, {{"after", Last}, {"flow", "Output"}, {"board", Last}}, 0, true, false},
    // A start of this process: its outcome is in memory.
    {"IntentOfThisProcess", false, {{"after", Last}, {"flow", "Output"}}, 0, true, false, true},
};

TEST(Recovery, TheFilesNameWhatTheBoardsRecordsStandInFor)
{
    for (const Case& c : Cases) {
        SCOPED_TRACE(c.name);
        Register::InMemory books(wideLayout());
        books.transactionStart(Last);
        if (!c.open) {
            books.transactionStateSet(CoinBoard::Transaction::State(CoinBoard::Transaction::State::Finished));
        }
        Recovery recovery(books, wideLayout());
        if (c.written) {
            recovery.processStart();
        }
        ASSERT_TRUE(books.writeIntent(c.intent));
        recovery.processStart();
        if (c.held != 0) {
            recovery.heldInMemory(c.held);
        }
        EXPECT_EQ(recovery.standsIn(Last), c.last);
        EXPECT_EQ(recovery.standsIn(Last + 1), c.next);
        EXPECT_FALSE(recovery.standsIn(0));
    }
}

// The plan comes from the transaction's record for the last transaction and
// from the intent for the next; one no request asks is none, quoted.
TEST(Recovery, ThePlanIsTheFilesAndOnlyOneARequestAsks)
{
    const nlohmann::json recorded = {{"carousel", {{"0", 2}}}};
    const nlohmann::json lying = {{"carousel", {{"1", 65536}}}};
    for (const bool lies : {false, true}) {
        SCOPED_TRACE(lies ? "lying" : "none");
        Register::InMemory books(wideLayout());
        books.transactionStartWithPlan(Last, recorded);
        books.transactionStateSet(CoinBoard::Transaction::State(CoinBoard::Transaction::State::Finished));
        Recovery recovery(books, wideLayout());
        if (lies) {
            ASSERT_TRUE(books.writeIntent({{"after", Last}, {"flow", "Output"}, {"plan", lying}}));
        } else {
            ASSERT_TRUE(books.writeIntent(recovery.intent("Output", TransactionPlan(), std::nullopt)));
            EXPECT_EQ(books.getIntent()["after"], Last);
        }
        recovery.processStart();

        std::string ignored;
        EXPECT_EQ(recovery.plan(Last, ignored), TransactionPlan::fromJson(recorded, wideLayout()));
        EXPECT_TRUE(ignored.empty());
        EXPECT_TRUE(recovery.plan(Last + 1, ignored).empty());
        if (lies) {
            EXPECT_NE(ignored.find("65536"), std::string::npos) << ignored;
        } else {
            EXPECT_TRUE(ignored.empty());
        }
    }
}

// The intent's transaction, once the start's take-over took it in, is that
// one until its take-over is done; the intent withdrawn before that names
// nothing.
TEST(Recovery, TheIntentNamesOneTransactionUntilItsTakeOverIsDone)
{
    const nlohmann::json plan = {{"carousel", {{"0", 3}}}};
    {
        Register::InMemory books(wideLayout());
        books.transactionStart(Last);
        books.transactionStateSet(CoinBoard::Transaction::State(CoinBoard::Transaction::State::Finished));
        ASSERT_TRUE(books.writeIntent({{"after", Last}, {"flow", "Output"}, {"plan", plan}}));
        Recovery recovery(books, wideLayout());
        recovery.processStart();
        recovery.adopted(Last + 1);
        books.transactionStartWithPlan(Last + 1, plan);
        EXPECT_TRUE(recovery.standsIn(Last + 1));
        EXPECT_FALSE(recovery.standsIn(Last + 2));
        // The process's own next start writes over the intent: the one taken
        // in stays the intent's.
        ASSERT_TRUE(books.writeIntent(nullptr));
        EXPECT_TRUE(recovery.standsIn(Last + 1));
        recovery.heldInMemory(Last + 1);
        EXPECT_FALSE(recovery.standsIn(Last + 1));
        EXPECT_TRUE(recovery.standsIn(Last));
        recovery.booksLoaded();
        EXPECT_FALSE(recovery.standsIn(Last));
    }
    {
        Register::InMemory books(wideLayout());
        books.transactionStart(Last);
        books.transactionStateSet(CoinBoard::Transaction::State(CoinBoard::Transaction::State::Finished));
        ASSERT_TRUE(books.writeIntent({{"after", Last}, {"flow", "Output"}, {"plan", plan}}));
        Recovery recovery(books, wideLayout());
        recovery.processStart();
        ASSERT_TRUE(books.writeIntent(nullptr));
        EXPECT_FALSE(recovery.standsIn(Last + 1));
    }
}

} // namespace
