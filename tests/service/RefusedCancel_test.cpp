// A board that refuses to end what a flow asked of it never traps the
// machine, against the real coffrex, its own broker and the emulated board:
// a feed whose every cancel of its pending coin input the board refuses (and,
// in the harder row, the transaction's stop too) still ends with its stop's
// completion within the documented bound, with the tamper flag and its
// cause; once the board answers again, `register/set {}` ends whatever the
// board still holds, by its records, and the machine sells.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

const uint8_t CarouselType = BoardEmu::Board::PeripheralCarousel;
const uint8_t TxStop = 0x02;
const uint8_t TxCancel = 0x03;
const uint8_t Refused = 0x80;
// The bound docs/MQTT.md gives a feed's stop whose cancel the board refuses.
constexpr auto FeedStopBound = std::chrono::seconds(20);
// The bound it gives a sale whose pause the board refuses to carry out.
constexpr auto SaleEndBound = std::chrono::seconds(20);
// Room over a documented bound for a loaded machine or a sanitizer build:
// the bound is the board's waits, not this machine's speed.
constexpr auto LoadedRoom = std::chrono::seconds(10);

struct Refusal {
    const char* name;
    // The transaction's stop (and its cancel of the whole transaction) is
    // refused too.
    bool stopRefused;
};

class RefusedBoard : public RpcTest
{
protected:
    bool tampered()
    {
        const json status = asJson(request("status/get", "", "st" + std::to_string(++calls)));
        return status["data"]["device"]["tampered"] == true;
    }

    json registerCounts() { return asJson(request("register/get", "", "rg" + std::to_string(++calls)))["data"]; }

    bool boardHoldsOpenTransaction()
    {
        return fixture.board.withState([](BoardEmu::BoardState& s) {
            const BoardEmu::BoardTransaction* t = s.current();
            return t != nullptr && !t->finished();
        });
    }

    // The board refuses the transaction's stop and its cancel of the whole
    // transaction.
    void refuseStop()
    {
        fixture.board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, TxStop, Refused);
        fixture.board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, TxCancel, Refused, -1, 0,
                                BoardEmu::BoardCommandSet::TransactionCancelForm);
    }

    // The board refuses every cancel of an action, and its stop too where
    // asked.
    void refuseCancels(bool stopRefused)
    {
        fixture.board.forceCode(BoardEmu::BoardCommandSet::CategoryTransaction, TxCancel, Refused, -1, 0,
                                BoardEmu::BoardCommandSet::ActionCancelForm);
        if (stopRefused) {
            refuseStop();
        }
    }

    // register/set {} once the board answers again. The status pass may be
    // closing the transaction left open as it does (its stop waits one
    // answer wait for the board): the load is answered 150 meanwhile, as
    // the docs say, and asked again. Its last answer.
    std::string loadOnceTheBoardAnswers(const std::string& tag)
    {
        std::string loaded;
        eventually(
            [&] {
                loaded = request("register/set", "{}", tag + std::to_string(++calls));
                return asJson(loaded)["completed"] == true;
            },
            30000);
        return loaded;
    }

    // A feed that took one carousel coin and waits for the next.
    void feedWithOneCoin()
    {
        ASSERT_EQ(asJson(request("register/set", R"({"carousel":{"0":20}})", "setup"))["completed"], true);
        ASSERT_EQ(request("transaction/feed/start", "", "f1"), ok());
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
        EXPECT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
        ASSERT_TRUE(waitPendingInput());
    }

    int calls = 0;
};

class RefusedCancel : public RefusedBoard, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RefusedCancel, FeedStopEndsWithinItsBoundAndRegisterSetBringsTheMachineBack)
{
    const Refusal refusal = GetParam();
    feedWithOneCoin();
    ASSERT_FALSE(HasFatalFailure());

    refuseCancels(refusal.stopRefused);
    const auto asked = Clock::now();
    ASSERT_EQ(request("transaction/feed/stop", "", "fs"), ok());

    // The stop's completion, in its failure form with the board's refusal,
    // and the coin the feed took before it.
    const std::string ended = next("transaction/feed/stop/finished/f1", 90000);
    const auto took = Clock::now() - asked;
    RecordProperty("feedStopMs", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_FALSE(ended.empty()) << "no feed/stop/finished";
    EXPECT_LT(took, FeedStopBound + LoadedRoom)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const json stopped = asJson(ended);
    EXPECT_EQ(stopped["completed"], false) << ended;
    EXPECT_EQ(stopped["error"]["code"], 200) << ended;
    EXPECT_EQ(stopped["data"]["inserted"], json({{"0", 1}})) << ended;
    // The flag, with the refused cancel for its cause.
    EXPECT_TRUE(tampered());
    // The first line of the tamper log is the flag's cause; the load's
    // clearing adds none.
    const std::string tamperLog = fixture.readFile("registerInFile/tampered-events.txt");
    EXPECT_NE(tamperLog.find("reason=TransactionActionCancel engine_line=2525"), std::string::npos) << tamperLog;
    EXPECT_EQ(tamperLog.find('\n'), tamperLog.size() - 1) << tamperLog;
    // Nothing runs any more: a second stop finds no feed.
    EXPECT_EQ(request("transaction/feed/stop", "", "fs2"), refusedWith(152, "TransactionTampered"));
    EXPECT_EQ(boardHoldsOpenTransaction(), refusal.stopRefused);

    // The board answers again: register/set ends what it still holds, by its
    // records, and clears the flag.
    fixture.board.clearForced();
    const std::string loaded = loadOnceTheBoardAnswers("load");
    EXPECT_EQ(asJson(loaded)["completed"], true) << loaded;
    EXPECT_FALSE(tampered());
    EXPECT_FALSE(boardHoldsOpenTransaction());
    EXPECT_EQ(registerCounts()["carousel"]["0"], 21);

    // The machine sells.
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
    EXPECT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/input/pause", "", "p1"), ok(R"({"escrow":{"physical":{},"virtual":{"0":1}}})"));
    ASSERT_EQ(request("transaction/input/accept", "", "a1"), ok());
    EXPECT_EQ(asJson(next("transaction/input/accept/finished/a1", 30000))["completed"], true);
    EXPECT_EQ(registerCounts()["carousel"]["0"], 22);
}

// The pause of a sale whose every cancel the board refuses: the pause answers
// the refusal, and the sale, on its raised flag, recovers within the bound.
// The carousel's coin stays there; the escrow's goes back to the customer in
// a transaction of its own once the stop has ended the input the board held.
// When the board refuses that stop too, the escrow's coin stays booked
// there, owed: it goes back once register/set has closed the transaction
// the board held, before the next sale opens.
TEST_P(RefusedCancel, SalePauseEndsTheSaleWithinItsBound)
{
    const Refusal refusal = GetParam();
    ASSERT_EQ(asJson(request("register/set", R"({"carousel":{"0":20}})", "setup"))["completed"], true);
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
    EXPECT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
    ASSERT_TRUE(waitPendingInput());
    ASSERT_TRUE(fixture.board.insertCoin(3, BoardEmu::Board::PeripheralEscrow, 0));
    EXPECT_FALSE(next("event/coin/inserted").empty());
    ASSERT_TRUE(waitPendingInput());

    refuseCancels(refusal.stopRefused);
    const auto asked = Clock::now();
    EXPECT_EQ(request("transaction/input/pause", "", "p1"), refusedWith(200, "General"));
    const std::string ended = next("transaction/input/recover/finished/s1", 90000);
    const auto took = Clock::now() - asked;
    RecordProperty("saleEndMs", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    ASSERT_FALSE(ended.empty()) << "no recover/finished";
    EXPECT_LT(took, SaleEndBound + LoadedRoom)
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const json recovered = asJson(ended);
    EXPECT_EQ(recovered["error"]["code"], 152) << ended;
    EXPECT_EQ(recovered["data"]["captured"]["carousel"], json({{"0", 1}})) << ended;
    EXPECT_EQ(recovered["data"]["returned"]["escrow"], refusal.stopRefused ? json::object() : json({{"50", 1}}))
        << ended;
    EXPECT_EQ(recovered["data"]["lost"]["escrow"], json::object()) << ended;
    EXPECT_EQ(recovered["data"].value("owed", json::object()), refusal.stopRefused ? json({{"escrow", {{"50", 1}}}})
                                                                                     : json::object())
        << ended;
    const json counts = registerCounts();
    EXPECT_EQ(counts["carousel"]["0"], 21) << counts;
    EXPECT_EQ(counts["escrow"]["physical"]["50"], refusal.stopRefused ? 1 : 0) << counts;
    EXPECT_TRUE(tampered());
    const std::string tamperLog = fixture.readFile("registerInFile/tampered-events.txt");
    EXPECT_NE(tamperLog.find("reason=TransactionActionCancel engine_line=2508"), std::string::npos) << tamperLog;

    fixture.board.clearForced();
    const std::string loaded = loadOnceTheBoardAnswers("load");
    EXPECT_EQ(asJson(loaded)["completed"], true) << loaded;
    EXPECT_FALSE(tampered());
    EXPECT_FALSE(boardHoldsOpenTransaction());
    EXPECT_EQ(registerCounts()["carousel"]["0"], 21);
    if (refusal.stopRefused) {
        EXPECT_EQ(next("event/escrow/settled", 30000), R"({"escrow":{"50":1},"to":"user"})");
        EXPECT_EQ(fixture.board.coinCounts().user, 1u);
    }
    ASSERT_EQ(request("transaction/input/start", "", "s2"), ok());
    ASSERT_TRUE(waitPendingInput());
}

// The flows that end by themselves meet a board that refuses the stop of
// their transaction (and its cancel): each still ends with its completion,
// and once the board answers again register/set closes the transaction it
// left open and the machine sells.
enum class Flow { Output, Accept, Cancel, Emptying, Alignment };

TEST_F(RefusedBoard, EveryFlowWhoseStopIsRefusedEndsAndRegisterSetBringsTheMachineBack)
{
    constexpr int EndBoundMs = 30000;
    ASSERT_EQ(asJson(request("register/set", R"({"carousel":{"0":20}})", "setup"))["completed"], true);
    int n = 0;
    for (const Flow flow : {Flow::Output, Flow::Accept, Flow::Cancel, Flow::Emptying, Flow::Alignment}) {
        const std::string tag = "r" + std::to_string(++n);
        SCOPED_TRACE(tag);
        std::string end;
        std::string name;
        std::string payload;
        switch (flow) {
        case Flow::Output:
            name = "transaction/output";
            payload = R"({"carousel":{"0":1}})";
            end = "transaction/output/finished/" + tag;
            break;
        case Flow::Accept:
        case Flow::Cancel: {
            ASSERT_EQ(request("transaction/input/start", "", tag + "s"), ok());
            ASSERT_TRUE(waitPendingInput());
            ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
            EXPECT_FALSE(next("event/coin/inserted").empty());
            ASSERT_TRUE(waitPendingInput());
            EXPECT_EQ(asJson(request("transaction/input/pause", "", tag + "p"))["completed"], true);
            const char* step = flow == Flow::Accept ? "accept" : "cancel";
            name = std::string("transaction/input/") + step;
            end = name + "/finished/" + tag;
            break;
        }
        case Flow::Emptying:
            name = "peripheral/carousel/0/empty";
            payload = R"({"count":1})";
            end = "peripheral/carousel/0/empty/finished/" + tag;
            break;
        case Flow::Alignment:
            // Emptied whole once aligned: the board holds what the register
            // counts.
            fixture.board.setCarouselStock(0, static_cast<uint32_t>(registerCounts()["carousel"]["0"]));
            fixture.board.setDrumError(0);
            name = "peripheral/carousel/0/align";
            end = "peripheral/carousel/0/align/finished/" + tag;
            break;
        }
        refuseStop();
        const auto asked = Clock::now();
        // The alignment waits for the status poll to see the drum's error.
        std::string answer;
        ASSERT_TRUE(eventually(
            [&] {
                answer = request(name, payload, tag);
                return answer == ok();
            },
            10000))
            << answer;
        EXPECT_FALSE(next(end, EndBoundMs + 5000).empty()) << "no " << end;
        EXPECT_LT(Clock::now() - asked, std::chrono::milliseconds(EndBoundMs));

        fixture.board.clearForced();
        fixture.board.clearStock();
        const std::string loaded = loadOnceTheBoardAnswers(tag + "l");
        EXPECT_EQ(asJson(loaded)["completed"], true) << loaded;
        EXPECT_FALSE(tampered());
        EXPECT_FALSE(boardHoldsOpenTransaction());
        ASSERT_EQ(request("transaction/input/start", "", tag + "n"), ok());
        ASSERT_TRUE(waitPendingInput());
        EXPECT_EQ(asJson(request("transaction/input/pause", "", tag + "np"))["completed"], true);
        ASSERT_EQ(request("transaction/input/accept", "", tag + "na"), ok());
        EXPECT_EQ(asJson(next("transaction/input/accept/finished/" + tag + "na", EndBoundMs))["completed"], true);
    }
}

// A feed whose input cancel the board refuses meets the service's stop,
// with or without its own stop asked before: the feed did not end as its
// stop asks, and its completion says so, in the failure form with the
// board's refusal, as the stop asked by a client ends.
class RefusedFeedAtTheStop : public RefusedBoard, public ::testing::WithParamInterface<bool> {};

TEST_P(RefusedFeedAtTheStop, TheFeedsCompletionIsTheFailureForm)
{
    const bool stopAskedFirst = GetParam();
    feedWithOneCoin();
    ASSERT_FALSE(HasFatalFailure());

    refuseCancels(false);
    if (stopAskedFirst) {
        ASSERT_EQ(request("transaction/feed/stop", "", "fs"), ok());
        // The board has refused the stop's cancel; the feed waits for it.
        ASSERT_TRUE(process->waitFor("cancel: refused"));
    }
    process->signal(SIGTERM);
    const std::string ended = next("transaction/feed/stop/finished/f1", 60000);
    EXPECT_EQ(process->wait(60000), 0);
    const std::string output = process->output();
    process.reset();
    ASSERT_FALSE(ended.empty()) << "no feed/stop/finished\n" << output;
    json stopped = asJson(ended);
    EXPECT_EQ(stopped["completed"], false) << ended << "\n" << output;
    EXPECT_EQ(stopped["error"]["code"], 200) << ended;
    EXPECT_EQ(stopped["data"]["inserted"], json({{"0", 1}})) << ended;
    const std::string tamperLog = fixture.readFile("registerInFile/tampered-events.txt");
    EXPECT_NE(tamperLog.find("reason=TransactionActionCancel engine_line=2525"), std::string::npos) << tamperLog;
}

INSTANTIATE_TEST_SUITE_P(Board, RefusedFeedAtTheStop, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "FeedStopFirst" : "ServiceStopAlone");
                         });

INSTANTIATE_TEST_SUITE_P(Board, RefusedCancel,
                         ::testing::Values(Refusal {"ActionCancelRefused", false},
                                           Refusal {"CancelAndStopRefused", true}),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

} // namespace
