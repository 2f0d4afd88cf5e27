// Whose transaction the board's records may stand in for: one rule over
// what the register's files name (its last transaction, and the intent of
// a start about to go out after it), whatever looks at the board's records.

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
        ASSERT_TRUE(books.writeIntent(c.intent));
        Recovery recovery(books, wideLayout());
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
    Register::InMemory books(wideLayout());
    const nlohmann::json recorded = {{"carousel", {{"0", 2}}}};
    books.transactionStartWithPlan(Last, recorded);
    books.transactionStateSet(CoinBoard::Transaction::State(CoinBoard::Transaction::State::Finished));
    Recovery recovery(books, wideLayout());
    const nlohmann::json lying = {{"carousel", {{"1", 65536}}}};
    ASSERT_TRUE(books.writeIntent(recovery.intent("Output", TransactionPlan())));
    EXPECT_EQ(books.getIntent()["after"], Last);

    std::string ignored;
    EXPECT_EQ(recovery.plan(Last, ignored), TransactionPlan::fromJson(recorded, wideLayout()));
    EXPECT_TRUE(ignored.empty());
    EXPECT_TRUE(recovery.plan(Last + 1, ignored).empty());
    EXPECT_TRUE(ignored.empty());

    ASSERT_TRUE(books.writeIntent({{"after", Last}, {"flow", "Output"}, {"plan", lying}}));
    EXPECT_TRUE(recovery.plan(Last + 1, ignored).empty());
    EXPECT_NE(ignored.find("65536"), std::string::npos) << ignored;
}

} // namespace
