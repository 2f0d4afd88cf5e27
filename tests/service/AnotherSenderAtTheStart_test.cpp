// Another sender on the board's link opens a transaction and drops a coin
// from a carousel this side's pay-out does not name, while the pay-out's
// start is cut short: its answers lost, the board silent, the disk refusing
// the intent's folder flush or its withdrawal, the power gone before the
// start went out. Against the real coffrex, its own broker and the emulated
// board. The start's intent never outlives what is known of its outcome; in
// a running process the memory is the whole truth, and at a start the
// board's records stand in only within the plan the intent names. Each
// case: the tamper flag with the cause the docs give, nothing of the other
// sender's drop booked, the books equal to the board's records outside it,
// and register/set {} clears the flag. So for an intent that does not read.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/SlowFlushes.h"
#include "support/TestLayout.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

constexpr uint8_t TransactionCategory = 0x20;
constexpr uint8_t StartCommand = 0x00;
// The board's code for a command its state does not allow (a transaction
// is open).
constexpr uint8_t BoardRequirements = 0xF0;
constexpr uint32_t Stock = 20;
// This side's pay-out names carousel 0; the other sender drops from 1.
constexpr uint8_t Ours = 0;
constexpr uint8_t Theirs = 1;
const char* const PayOut = R"({"carousel":{"0":2}})";

// The engine lines of the tamper causes the docs give.
constexpr int ForeignAction = 3481;
constexpr int Unproven = 3487;
constexpr int HeadAhead = 1953;

enum class Fault {
    // The start's answers lost; the other sender's transaction is open with
    // its drop when this side looks.
    AnswersLost,
    // The board silent as the start goes out; the other sender opens and
    // drops meanwhile.
    BoardSilent,
    // The folder's flush after the intent's rename refused: no start goes
    // out. Then kill -9 and a start on a healthy disk.
    FolderFlushRefused,
    // The board refuses the start and the disk the intent's withdrawal.
    // Then kill -9 and a start.
    StartAndWithdrawalRefused,
    // The power goes during the intent's folder flush, before the start
    // went out. Then a start.
    KilledBeforeTheStart,
};

struct Case {
    const char* name;
    Fault fault;
    // The other sender stops its transaction before this side looks again.
    bool stopped;
    // The tamper log's cause.
    int cause;
};

void PrintTo(const Case& c, std::ostream* os)
{
    *os << c.name;
}

class AnotherSenderAtTheStart : public RpcTest, public ::testing::WithParamInterface<Case>
{
protected:
    AnotherSenderAtTheStart()
        : RpcTest(TestLayout::WideXml)
    {
    }

    void prepare() override
    {
        const std::string folder = "COFFREX_FULL_DISK_DIR=" + fixture.path("registerInFile") + "/";
        switch (preload) {
        case Preload::None:
            fixture.environment.clear();
            break;
        case Preload::FolderFlush:
            fixture.environment = {"LD_PRELOAD=" COFFREX_FULL_DISK_PRELOAD, folder,
                                   "COFFREX_FULL_DISK_CONTROL=" + fixture.path(Control),
                                   "COFFREX_FULL_DISK_FOLDER_FLUSH=1"};
            break;
        case Preload::SecondIntentRename:
            fixture.environment = {std::string("LD_PRELOAD=") + COFFREX_FAIL_RENAME, "FAIL_RENAME_NAME=intent.json",
                                   "FAIL_RENAME_NTH=2", "FAIL_RENAME_ARM=" + fixture.path(Control)};
            break;
        case Preload::SlowFolderFlush:
            fixture.environment = SlowFlushes(fixture, "registerInFile/", Control).environment(30000);
            break;
        }
    }

    std::string id(const char* tag) { return std::string(tag) + std::to_string(++calls); }
    json books() { return asJson(request("register/get", "", id("rg")))["data"]; }
    bool tampered() { return asJson(request("status/get", "", id("st")))["data"]["device"]["tampered"] == true; }

    void send(const std::string& name, const std::string& payload, const std::string& requestId)
    {
        fixture.probe().publish(topic(name + "/request/" + requestId), payload);
    }
    std::string reply(const std::string& name, const std::string& requestId, int timeoutMs)
    {
        const auto message = fixture.probe().waitFor(topic(name + "/response/" + requestId), timeoutMs);
        return message ? message->payload : std::string();
    }

    bool startReachedTheBoard(int timeoutMs = 15000)
    {
        return fixture.emulator.waitUntil(
            [](const std::vector<BoardEmu::Request>& received) {
                for (const BoardEmu::Request& r : received) {
                    if (r.payload.size() >= 2 && r.payload[0] == TransactionCategory && r.payload[1] == StartCommand) {
                        return true;
                    }
                }
                return false;
            },
            timeoutMs);
    }

    // The other sender opens a transaction and drops a coin from the
    // carousel this side's plan does not name.
    void otherSenderDrops()
    {
        ASSERT_TRUE(fixture.board.openTransaction().has_value());
        ASSERT_TRUE(fixture.board.appendAction(BoardEmu::Board::ActionCarousel, Theirs).has_value());
        ASSERT_TRUE(eventually([&] { return fixture.board.carouselStock(Theirs) == Stock - 1; }, 10000));
        if (GetParam().stopped) {
            ASSERT_TRUE(fixture.board.stopTransaction().has_value());
        }
    }

    // A start after kill -9, on a healthy disk, with no preload.
    void killAndStart()
    {
        process->signal(SIGKILL);
        process->wait();
        ended = process->output();
        process.reset();
        preload = Preload::None;
        std::remove(fixture.path(Control).c_str());
        start();
    }

    // The intent file as the disk holds it.
    json intentOnDisk() { return json::parse(fixture.readFile("registerInFile/intent.json"), nullptr, false); }

    enum class Preload { None, FolderFlush, SecondIntentRename, SlowFolderFlush };
    static constexpr const char* Control = "disk-control";
    Preload preload = Preload::None;
    std::string ended;
    int calls = 0;
};

TEST_P(AnotherSenderAtTheStart, IsFlaggedAndNothingOfItIsBooked)
{
    const Case c = GetParam();
    json carousels = json::object();
    for (int p = 0; p < 6; ++p) {
        carousels[std::to_string(p)] = Stock;
        fixture.board.setCarouselStock(static_cast<uint8_t>(p), Stock);
    }
    ASSERT_EQ(asJson(request("register/set", json {{"carousel", carousels}}.dump(), "setup"))["completed"], true);

    // The faults that need a preload restart the service with it.
    const std::map<Fault, Preload> preloads = {{Fault::FolderFlushRefused, Preload::FolderFlush},
                                              {Fault::StartAndWithdrawalRefused, Preload::SecondIntentRename},
                                              {Fault::KilledBeforeTheStart, Preload::SlowFolderFlush}};
    const auto needed = preloads.find(c.fault);
    if (needed != preloads.end()) {
        process->signal(SIGTERM);
        ASSERT_EQ(process->wait(), 0);
        process.reset();
        preload = needed->second;
        start();
        ASSERT_FALSE(HasFatalFailure());
        fixture.writeFile(Control, preload == Preload::SlowFolderFlush ? "/" : "");
    }

    const std::string out = id("out");
    switch (c.fault) {
    case Fault::AnswersLost:
        // Neither run nor answered, the retransmissions included.
        fixture.board.forceNoAnswer(TransactionCategory, StartCommand, -1);
        send("transaction/output", PayOut, out);
        ASSERT_TRUE(startReachedTheBoard());
        otherSenderDrops();
        EXPECT_EQ(asJson(reply("transaction/output", out, 30000))["completed"], false);
        fixture.board.clearForced();
        break;
    case Fault::BoardSilent:
        fixture.board.forceNoAnswer(TransactionCategory, StartCommand, 1);
        send("transaction/output", PayOut, out);
        ASSERT_TRUE(startReachedTheBoard());
        fixture.emulator.silence();
        otherSenderDrops();
        EXPECT_EQ(asJson(reply("transaction/output", out, 60000))["completed"], false);
        fixture.emulator.endSilence();
        break;
    case Fault::FolderFlushRefused:
        EXPECT_EQ(request("transaction/output", PayOut, out), refusedWith(228, "FileErrorGeneral"));
        EXPECT_FALSE(startReachedTheBoard(1000));
        // Withdrawn: the rename of its withdrawal reached the file.
        EXPECT_TRUE(intentOnDisk().is_null()) << fixture.readFile("registerInFile/intent.json");
        otherSenderDrops();
        killAndStart();
        break;
    case Fault::StartAndWithdrawalRefused:
        fixture.board.forceCode(TransactionCategory, StartCommand, BoardRequirements, 1);
        EXPECT_EQ(asJson(request("transaction/output", PayOut, out))["error"]["code"], 203);
        // The disk would not let the intent go.
        EXPECT_EQ(intentOnDisk()["flow"], "Output") << fixture.readFile("registerInFile/intent.json");
        otherSenderDrops();
        killAndStart();
        break;
    case Fault::KilledBeforeTheStart:
        send("transaction/output", PayOut, out);
        // The flush began: the intent's rename is done, its start not sent.
        ASSERT_TRUE(eventually([&] { return !std::ifstream(fixture.path(Control)).good(); }, 15000));
        EXPECT_EQ(intentOnDisk()["flow"], "Output") << fixture.readFile("registerInFile/intent.json");
        otherSenderDrops();
        killAndStart();
        EXPECT_FALSE(startReachedTheBoard(100));
        break;
    }
    ASSERT_FALSE(HasFatalFailure()) << ended;

    ASSERT_TRUE(eventually([&] { return tampered(); }, 20000)) << ended << process->output();
    const std::string log = fixture.readFile("registerInFile/tampered-events.txt");
    EXPECT_NE(log.find("engine_line=" + std::to_string(c.cause)), std::string::npos) << log;

    const json flagged = books();
    for (int p = 0; p < 6; ++p) {
        const std::string at = std::to_string(p);
        const uint32_t expected = p == Theirs ? Stock : *fixture.board.carouselStock(static_cast<uint8_t>(p));
        EXPECT_EQ(flagged["carousel"][at].get<uint64_t>() + flagged["escrow"]["virtual"][at].get<uint64_t>(),
                  expected)
            << "carousel " << at << ": " << flagged;
    }
    EXPECT_EQ(fixture.board.carouselStock(Ours), Stock);
    EXPECT_EQ(fixture.board.carouselStock(Theirs), Stock - 1);

    const std::string loaded = request("register/set", "{}", id("load"));
    EXPECT_EQ(asJson(loaded)["completed"], true) << loaded;
    EXPECT_FALSE(tampered());
    EXPECT_EQ(books()["carousel"][std::to_string(Theirs)], Stock);
    if (HasFailure()) {
        std::cerr << "---- the run before the start:\n" << ended << "---- the run:\n" << process->output();
    }
}

// The other sender's transaction is open at this side's look, but in the
// last row: closed, the board names it no more, and the start finds the
// board's head ahead of HEAD.
const Case Cases[] = {
    {"AnswersLost", Fault::AnswersLost, false, ForeignAction},
    {"BoardSilent", Fault::BoardSilent, false, ForeignAction},
    {"FolderFlushRefused", Fault::FolderFlushRefused, false, ForeignAction},
    {"StartAndWithdrawalRefused", Fault::StartAndWithdrawalRefused, false, Unproven},
    {"KilledBeforeTheStart", Fault::KilledBeforeTheStart, false, Unproven},
    {"KilledBeforeTheStartTheirsClosed", Fault::KilledBeforeTheStart, true, HeadAhead},
};

INSTANTIATE_TEST_SUITE_P(Faults, AnotherSenderAtTheStart, ::testing::ValuesIn(Cases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// ---- An intent that does not read binds nothing ------------------------------------

// The cause the docs give a broken intent.
constexpr int BrokenIntent = 171;

struct BrokenCase {
    const char* name;
    // The intent's "plan" member as its text; none: no member at all.
    const char* plan;
};

void PrintTo(const BrokenCase& c, std::ostream* os)
{
    *os << c.name;
}

class BrokenIntentAtTheStart : public RpcTest, public ::testing::WithParamInterface<BrokenCase>
{
protected:
    BrokenIntentAtTheStart()
        : RpcTest(TestLayout::WideXml)
    {
    }

    std::string id(const char* tag) { return std::string(tag) + std::to_string(++calls); }
    json books() { return asJson(request("register/get", "", id("rg")))["data"]; }
    bool tampered() { return asJson(request("status/get", "", id("st")))["data"]["device"]["tampered"] == true; }

    int calls = 0;
};

// intent.json edited, after the files' last, to a plan no request can ask
// or to none; while the service is down another sender opens a transaction
// and drops a coin from carousel 1, inside every plan below. Read as no
// plan, the intent would hand the drop to the search over the whole layout
// and book it as this side's: it binds nothing, the start raises the flag
// with the broken intent's cause, and nothing of the drop is booked.
TEST_P(BrokenIntentAtTheStart, BindsNothingAndIsFlagged)
{
    const BrokenCase c = GetParam();
    json carousels = json::object();
    for (int p = 0; p < 6; ++p) {
        carousels[std::to_string(p)] = Stock;
        fixture.board.setCarouselStock(static_cast<uint8_t>(p), Stock);
    }
    ASSERT_EQ(asJson(request("register/set", json {{"carousel", carousels}}.dump(), "setup"))["completed"], true);
    process->signal(SIGTERM);
    ASSERT_EQ(process->wait(), 0);
    process.reset();

    const json record = json::parse(fixture.readFile("registerInFile/transaction.json"));
    json intent = {{"after", record["id"]}, {"flow", "Output"}};
    if (c.plan != nullptr) {
        intent["plan"] = json::parse(c.plan);
    }
    fixture.writeFile("registerInFile/intent.json", intent.dump() + "\n");
    ASSERT_TRUE(fixture.board.openTransaction().has_value());
    ASSERT_TRUE(fixture.board.appendAction(BoardEmu::Board::ActionCarousel, Theirs).has_value());
    ASSERT_TRUE(eventually([&] { return fixture.board.carouselStock(Theirs) == Stock - 1; }, 10000));
    start();
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_TRUE(eventually([&] { return tampered(); }, 20000)) << process->output();
    const std::string log = fixture.readFile("registerInFile/tampered-events.txt");
    EXPECT_EQ(log.find("engine_line="), log.find("engine_line=" + std::to_string(BrokenIntent))) << log;
    EXPECT_TRUE(process->waitFor("The intent found at the start")) << process->output();
    // The take-over of the other sender's transaction is done.
    ASSERT_TRUE(process->waitFor("is another sender's on the board's link")) << process->output();
    const json flagged = books();
    const std::string theirs = std::to_string(Theirs);
    EXPECT_EQ(flagged["carousel"][theirs].get<uint64_t>() + flagged["escrow"]["virtual"][theirs].get<uint64_t>(),
              Stock)
        << flagged;
    EXPECT_EQ(countsValue(flagged["coinbox"]) + countsValue(flagged["escrow"]["physical"]), 0u) << flagged;
    EXPECT_EQ(fixture.board.carouselStock(Theirs), Stock - 1);

    const std::string loaded = request("register/set", "{}", id("load"));
    EXPECT_EQ(asJson(loaded)["completed"], true) << loaded;
    EXPECT_FALSE(tampered());
}

const BrokenCase BrokenCases[] = {
    {"OverTheEscrow", R"({"carousel":{"1":1000}})"},
    {"OutsideTheLayout", R"({"carousel":{"9":1}})"},
    {"NegativeCount", R"({"carousel":{"1":-1}})"},
    {"EscrowNoWay", R"({"carousel":{"1":1},"escrow":7})"},
    {"NoPlan", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Intents, BrokenIntentAtTheStart, ::testing::ValuesIn(BrokenCases),
                         [](const ::testing::TestParamInfo<BrokenCase>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
