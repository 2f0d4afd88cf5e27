// Whose transaction the board's records may stand in for: one rule over
// what the register's files named when the process started (its last
// transaction, and the intent of a start about to go out after it),
// whatever looks at the board's records. In a running process the memory is
// the whole truth: an intent it writes names nothing.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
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
        // Every test runs in a process of its own, side by side: each writes
        // a file of its own.
        const std::string path = ::testing::TempDir() + "recovery_coin_config." + std::to_string(::getpid()) + ".xml";
        std::ofstream(path) << TestLayout::WideXml;
        CoinBoard::HardwareConfiguration read(path);
        std::remove(path.c_str());
        return read;
    }();
    return layout;
}

constexpr uint64_t Last = 1005;

using Found = Recovery::Found;

// A pay-out's plan, as a start writes it.
const nlohmann::json PayOut = {{"carousel", {{"0", 2u}}}, {"escrow", 2u}};

nlohmann::json intentAfter(nlohmann::json after, nlohmann::json plan = PayOut)
{
    return {{"after", std::move(after)}, {"flow", "Output"}, {"plan", std::move(plan)}};
}

nlohmann::json withBoard(nlohmann::json intent, nlohmann::json board)
{
    intent["board"] = std::move(board);
    return intent;
}

nlohmann::json withoutPlan(nlohmann::json intent)
{
    intent.erase("plan");
    return intent;
}

struct Case {
    const char* name;
    // The register's last transaction is open.
    bool open;
    // The intent on disk (null: none).
    nlohmann::json intent;
    // The transaction this process holds every action of (0: none).
    uint64_t held;
    // What the start finds the intent to bind.
    Found found;
    // Whether the board's records stand in for Last, and for another id.
    bool last;
    bool next;
    // The intent is written by the running process, after its start.
    bool written = false;
};

const Case Cases[] = {
    {"NoIntent", false, nullptr, 0, Found::Nothing, true, false},
    {"IntentAfterTheLast", false, intentAfter(Last), 0, Found::Names, true, true},
    // A sale's: it drops nothing of its own.
    {"IntentWithAnEmptyPlan", false, intentAfter(Last, nullptr), 0, Found::Names, true, true},
    {"IntentAfterAnEarlierOne", false, intentAfter(Last - 1), 0, Found::Nothing, true, false},
    // Whatever its plan: it names nothing.
    {"IntentAfterAnEarlierOneWithoutAPlan", false, withoutPlan(intentAfter(Last - 1)), 0, Found::Nothing, true,
     false},
    {"IntentButTheLastIsOpen", true, intentAfter(Last), 0, Found::Nothing, true, false},
    {"IntentNotAnObject", false, nlohmann::json::array({Last}), 0, Found::Nothing, true, false},
    {"LastHeldInMemory", false, nullptr, Last, Found::Nothing, false, false},
    {"NextHeldInMemory", false, intentAfter(Last), Last + 1, Found::Names, true, false},
    // The board read before the start at the files' last: the next is the
    // first it opened after them.
    {"IntentWithTheBoardAtTheLast", false, withBoard(intentAfter(Last), {{"id", Last}}), 0, Found::Names, true, true},
    // The board's transaction before the start is not the one it opened.
    {"IntentWithTheBoardAtTheNext", false, withBoard(intentAfter(Last), {{"id", Last + 1}}), 0, Found::Names, true,
     false},
    {"IntentWithTheBoardElsewhere", false, withBoard(intentAfter(Last), {{"id", Last + 7}}), 0, Found::Names, true,
     true},
    // A start of this process: its outcome is in memory.
    {"IntentOfThisProcess", false, intentAfter(Last), 0, Found::Nothing, true, false, true},
    // Broken where they would bind: nothing binds.
    {"IntentWithoutAPlan", false, withoutPlan(intentAfter(Last)), 0, Found::Broken, true, false},
    {"IntentOverTheEscrow", false, intentAfter(Last, {{"carousel", {{"1", 1000}}}}), 0, Found::Broken, true, false},
    {"IntentOutsideTheLayout", false, intentAfter(Last, {{"carousel", {{"9", 1}}}}), 0, Found::Broken, true, false},
    {"IntentNegativeCount", false, intentAfter(Last, {{"carousel", {{"1", -1}}}}), 0, Found::Broken, true, false},
    {"IntentEscrowNoWay", false, intentAfter(Last, {{"carousel", {{"1", 1}}}, {"escrow", 7}}), 0, Found::Broken, true,
     false},
    {"IntentWithABoardOfAnotherForm", false, withBoard(intentAfter(Last), Last), 0, Found::Broken, true, false},
    {"IntentOfAnotherForm", false, intentAfter("1005"), 0, Found::Broken, true, false},
    {"IntentNegative", false, intentAfter(-1), 0, Found::Broken, true, false},
};

void finishedLast(Register::InMemory& books, const nlohmann::json& plan = nullptr)
{
    books.transactionStartWithPlan(Last, plan);
    books.transactionStateSet(CoinBoard::Transaction::State(CoinBoard::Transaction::State::Finished));
}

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
        EXPECT_EQ(recovery.processStart(), c.found);
        if (c.held != 0) {
            recovery.heldInMemory(c.held);
        }
        EXPECT_EQ(recovery.standsIn(Last), c.last);
        EXPECT_EQ(recovery.standsIn(Last + 1), c.next);
        EXPECT_FALSE(recovery.standsIn(0));
    }
}

// The plan comes from the intent for the transaction it names, and from the
// record for the last one. Only a record that names no plan, or one no
// request asks (quoted), leaves the search the whole layout; never the
// intent's transaction, whose plan may be empty (a sale's).
TEST(Recovery, OnlyARecordWithoutAPlanLeavesTheSearchTheLayout)
{
    const nlohmann::json lying = {{"carousel", {{"1", 65536}}}};
    struct PlanCase {
        const char* name;
        nlohmann::json record;
        nlohmann::json intentPlan;
        bool recordLayout;
        const char* ignored;
    } const cases[] = {
        {"RecordAndIntentWithPlans", PayOut, PayOut, false, ""},
        {"RecordFromBeforePlans", nullptr, PayOut, true, ""},
        {"RecordPlanNoRequestAsks", lying, PayOut, true, "65536"},
        {"IntentOfASale", PayOut, nullptr, false, ""},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.name);
        Register::InMemory books(wideLayout());
        finishedLast(books, c.record);
        Recovery recovery(books, wideLayout());
        ASSERT_TRUE(books.writeIntent(intentAfter(Last, c.intentPlan)));
        ASSERT_EQ(recovery.processStart(), Found::Names);

        const Recovery::FilesPlan record = recovery.plan(Last);
        EXPECT_EQ(record.plan, TransactionPlan::fromJson(c.record, wideLayout()));
        EXPECT_EQ(record.wholeLayout, c.recordLayout);
        EXPECT_NE(record.ignored.find(c.ignored), std::string::npos) << record.ignored;
        EXPECT_EQ(record.ignored.empty(), std::string(c.ignored).empty());

        const Recovery::FilesPlan intended = recovery.plan(Last + 1);
        EXPECT_EQ(intended.plan, TransactionPlan::fromJson(c.intentPlan, wideLayout()));
        EXPECT_FALSE(intended.wholeLayout);
        // Taken in, the transaction is still the intent's, not a record
        // that names no plan.
        recovery.adopted(Last + 1);
        books.transactionStartWithPlan(Last + 1, intended.plan.toJson());
        EXPECT_FALSE(recovery.plan(Last + 1).wholeLayout);
        // A transaction the files do not name has no plan to search with.
        EXPECT_FALSE(recovery.plan(Last + 2).wholeLayout);
    }
}

// The intent's transaction, once the start's take-over took it in, is that
// one until its take-over is done; the intent withdrawn before that names
// nothing.
TEST(Recovery, TheIntentNamesOneTransactionUntilItsTakeOverIsDone)
{
    {
        Register::InMemory books(wideLayout());
        finishedLast(books);
        ASSERT_TRUE(books.writeIntent(intentAfter(Last)));
        Recovery recovery(books, wideLayout());
        recovery.processStart();
        recovery.adopted(Last + 1);
        books.transactionStartWithPlan(Last + 1, PayOut);
        EXPECT_TRUE(recovery.standsIn(Last + 1));
        EXPECT_FALSE(recovery.standsIn(Last + 2));
        // The process's own next start writes over the intent: the one taken
        // in stays the intent's.
        ASSERT_TRUE(recovery.withdrawIntent());
        EXPECT_TRUE(recovery.standsIn(Last + 1));
        recovery.heldInMemory(Last + 1);
        EXPECT_FALSE(recovery.standsIn(Last + 1));
        EXPECT_TRUE(recovery.standsIn(Last));
        recovery.booksLoaded();
        EXPECT_FALSE(recovery.standsIn(Last));
    }
    {
        Register::InMemory books(wideLayout());
        finishedLast(books);
        ASSERT_TRUE(books.writeIntent(intentAfter(Last)));
        Recovery recovery(books, wideLayout());
        recovery.processStart();
        ASSERT_TRUE(recovery.withdrawIntent());
        EXPECT_FALSE(recovery.standsIn(Last + 1));
    }
}

// The intent found at the start is known by what it is, not by its text:
// settled and withdrawn, it is gone for this process, and an intent this
// process writes with the very same text (the same plan, the same board
// mark) names nothing: in a running process the memory holds what its own
// starts opened.
TEST(Recovery, AFoundIntentSettledStaysGoneWhateverThisProcessWrites)
{
    Register::InMemory books(wideLayout());
    finishedLast(books);
    Recovery recovery(books, wideLayout());
    const TransactionPlan plan = TransactionPlan::fromJson(PayOut, wideLayout());
    const Recovery::BoardMark board {Last, {}};
    const nlohmann::json found = recovery.intent("Output", plan, board);
    ASSERT_TRUE(books.writeIntent(found));
    ASSERT_EQ(recovery.processStart(), Found::Names);
    EXPECT_TRUE(recovery.standsIn(Last + 1));

    // The board at the files' last, its head the local one: nothing opened.
    recovery.settle(board, Blockchain::Digest {});
    EXPECT_TRUE(books.getIntent().is_null()) << books.getIntent();
    EXPECT_FALSE(recovery.standsIn(Last + 1));

    ASSERT_TRUE(recovery.writeIntent("Output", plan, board));
    EXPECT_EQ(books.getIntent(), found);
    EXPECT_FALSE(recovery.standsIn(Last + 1));
    EXPECT_TRUE(recovery.plan(Last + 1).plan.empty());
}

// The escrow's return a flow owes rides every write of the journal beside
// the intent (a start's, its withdrawal), until its coins have left the
// escrow; one the disk refused is written again with the next retry, as a
// withdrawal the disk refused is.
TEST(Recovery, TheOwedReturnRidesEveryWriteOfTheJournalUntilSettled)
{
    class RefusingBooks : public Register::InMemory
    {
    public:
        using Register::InMemory::InMemory;
        bool writeIntent(const nlohmann::json& journal) override
        {
            return !refusing && Register::InMemory::writeIntent(journal);
        }
        bool refusing = false;
    };
    RefusingBooks books(wideLayout());
    finishedLast(books);
    Recovery recovery(books, wideLayout());
    recovery.processStart();
    const OwedEscrow owed {StorageMap {{50, 2}}, Last, 1700000000};
    const nlohmann::json owedJson = {{"escrow", {{"50", 2}}}, {"transaction", Last}, {"since", 1700000000}};

    ASSERT_TRUE(recovery.owe(owed));
    EXPECT_EQ(books.getIntent(), nlohmann::json({{"owed", owedJson}}));
    const TransactionPlan plan;
    ASSERT_TRUE(recovery.writeIntent("Escrow Return", plan, std::nullopt));
    nlohmann::json both = recovery.intent("Escrow Return", plan, std::nullopt);
    both["owed"] = owedJson;
    EXPECT_EQ(books.getIntent(), both);
    ASSERT_TRUE(recovery.withdrawIntent());
    EXPECT_EQ(books.getIntent(), nlohmann::json({{"owed", owedJson}}));

    // Settled while the disk refuses: the journal still holds it until the
    // retry writes it away.
    books.refusing = true;
    EXPECT_FALSE(recovery.owedSettled());
    EXPECT_FALSE(recovery.owedReturn());
    EXPECT_TRUE(recovery.owedBehind());
    EXPECT_FALSE(recovery.retryWithdrawal());
    EXPECT_EQ(books.getIntent(), nlohmann::json({{"owed", owedJson}}));
    books.refusing = false;
    EXPECT_TRUE(recovery.retryWithdrawal());
    EXPECT_FALSE(recovery.owedBehind());
    EXPECT_TRUE(books.getIntent().is_null()) << books.getIntent();

    // Owed while the disk refuses: written with the retry.
    books.refusing = true;
    EXPECT_FALSE(recovery.owe(owed));
    ASSERT_TRUE(recovery.owedReturn());
    books.refusing = false;
    EXPECT_TRUE(recovery.retryWithdrawal());
    EXPECT_EQ(books.getIntent(), nlohmann::json({{"owed", owedJson}}));
}

// The owed return found at the start is read whole or not at all: a record
// of another form binds nothing (the escrow's coins then have no customer on
// record), and is written away; the intent beside it is read as ever. Its
// bound is counted on the machine's clock from the record's time; a clock
// behind that time cannot tell how long the machine was off, and counts as
// past it.
TEST(Recovery, AnOwedReturnFoundAtTheStartIsReadWholeOrNotAtAll)
{
    const uint64_t now = OwedEscrow::clockNow();
    const auto record = [](nlohmann::json escrow, nlohmann::json transaction, nlohmann::json since) {
        return nlohmann::json {{"escrow", std::move(escrow)}, {"transaction", std::move(transaction)},
                               {"since", std::move(since)}};
    };
    const nlohmann::json two = {{"50", 2}};
    nlohmann::json extra = record(two, Last, now);
    extra["to"] = "user";
    struct OwedCase {
        const char* name;
        nlohmann::json owed;
        bool read;
        // Whether the bound leaves it to the user.
        bool toUser;
    } const cases[] = {
        {"Now", record(two, Last, now), true, true},
        {"AMinuteAgo", record(two, Last, now - 60), true, true},
        {"PastTheBound", record(two, Last, now - 200), true, false},
        {"AheadOfTheClock", record(two, Last, now + 1000), true, false},
        {"NotAnObject", nlohmann::json::array({two, Last, now}), false, false},
        {"NoTime", nlohmann::json {{"escrow", two}, {"transaction", Last}}, false, false},
        {"AMemberMore", extra, false, false},
        {"NoTransaction", record(two, 0, now), false, false},
        {"NegativeTime", record(two, Last, -5), false, false},
        {"CoinsNotACountMap", record(nlohmann::json::array({50, 2}), Last, now), false, false},
        {"AValueTheLayoutLacks", record({{"7", 1}}, Last, now), false, false},
        {"MoreThanTheEscrowHolds", record({{"50", 60}, {"20", 30}}, Last, now), false, false},
        {"ACountBeyondAnyEscrow", record({{"50", UINT64_MAX}, {"20", 2}}, Last, now), false, false},
    };
    for (const OwedCase& c : cases) {
        SCOPED_TRACE(c.name);
        Register::InMemory books(wideLayout());
        finishedLast(books);
        nlohmann::json journal = intentAfter(Last);
        journal["owed"] = c.owed;
        ASSERT_TRUE(books.writeIntent(journal));
        Recovery recovery(books, wideLayout());
        EXPECT_EQ(recovery.processStart(), Found::Names);
        EXPECT_TRUE(recovery.standsIn(Last + 1));
        const std::optional<Recovery::Owed> owed = recovery.owedReturn();
        ASSERT_EQ(owed.has_value(), c.read);
        EXPECT_EQ(recovery.owedBehind(), !c.read);
        if (owed) {
            EXPECT_EQ(owed->record.escrow, (StorageMap {{50, 2}}));
            EXPECT_EQ(owed->record.transaction, Last);
            EXPECT_EQ(owed->returnsUntil > std::chrono::steady_clock::now(), c.toUser);
        } else {
            // Written away, the intent kept.
            EXPECT_TRUE(recovery.retryWithdrawal());
            EXPECT_EQ(books.getIntent(), intentAfter(Last));
        }
    }
}

} // namespace
