#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/RpcFixture.h"

using namespace ServiceTest;

namespace {

const uint8_t Carousel = BoardEmu::Board::PeripheralCarousel;
const std::string CarouselCoin = R"({"position":0,"type":"carousel","value":10})";
const std::string NoSuchOperation = refusedWith(151, "TransactionNotFound");

// Each running operation answers only the requests that name it, and each
// completion goes out under the id of the request whose operation ended.
class OwnOperations : public RpcTest
{
protected:
    // Index of the first message on the topic (-1: none).
    long indexOf(const std::string& relative)
    {
        const auto all = fixture.probe().messages();
        for (size_t i = 0; i < all.size(); ++i) {
            if (all[i].topic == topic(relative)) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }

    void coin()
    {
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(1, Carousel, 0));
        EXPECT_EQ(next("event/coin/inserted"), CarouselCoin);
    }
};

TEST_F(OwnOperations, AStepOfAnotherFlowChangesNothingInTheRunningOne)
{
    // A feed stop, a pause or an accept names an operation that does not
    // run: the sale goes on taking coins and ends as before.
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    coin();
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/feed/stop", "", "fs1"), NoSuchOperation);
    coin();
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/input/pause", "", "p1"), ok(R"({"escrow":{"physical":{},"virtual":{"0":2}}})"));
    EXPECT_EQ(request("transaction/feed/stop", "", "fs2"), NoSuchOperation);
    EXPECT_EQ(request("transaction/input/accept", "", "a1"), ok());
    EXPECT_EQ(next("transaction/input/accept/finished/a1"), ok(R"({"captured":{"carousel":{"0":2},"coinbox":{}}})"));

    // The same for a running feed and a sale's steps.
    ASSERT_EQ(request("transaction/feed/start", "", "f1"), ok());
    coin();
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/input/pause", "", "p2"), NoSuchOperation);
    EXPECT_EQ(request("transaction/input/accept", "", "a2"), NoSuchOperation);
    EXPECT_EQ(request("transaction/input/cancel", "", "c2"), NoSuchOperation);
    coin();
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(indexOf("transaction/feed/stop/finished/f1"), -1);
    EXPECT_EQ(request("transaction/feed/stop", "", "fs3"), ok());
    EXPECT_EQ(next("transaction/feed/stop/finished/f1"), ok(R"({"inserted":{"0":2}})"));
    for (const char* id : {"p2", "a2", "c2", "fs1", "fs2"}) {
        for (const auto& message : fixture.probe().messages()) {
            EXPECT_EQ(message.topic.find(std::string("/finished/") + id), std::string::npos) << message.topic;
        }
    }
}

TEST_F(OwnOperations, AlternatingEmptyingsCompleteOncePerAdmittedRequestUnderTheirOwnIds)
{
    // Carousels 0 and 2 of the layout, one request every 5 ms: each admitted
    // request gets one completion, on its carousel's topic, after its reply.
    const uint8_t carousels[] = {0, 2};
    std::vector<std::pair<std::string, uint8_t>> sent;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
        const uint8_t carousel = carousels[n % 2];
        const std::string id = "e" + std::to_string(n);
        fixture.probe().publish(
            topic("peripheral/carousel/" + std::to_string(carousel) + "/empty/request/" + id), R"({"count":1})");
        sent.emplace_back(id, carousel);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }

    size_t admitted = 0;
    std::set<std::string> admittedIds;
    for (const auto& request : sent) {
        const std::string base = "peripheral/carousel/" + std::to_string(request.second) + "/empty/";
        const std::string reply = next(base + "response/" + request.first, 30000);
        ASSERT_FALSE(reply.empty()) << request.first;
        if (reply == ok()) {
            ++admitted;
            admittedIds.insert(request.first);
            EXPECT_EQ(next(base + "finished/" + request.first, 30000), ok(R"({"dropped":0})")) << request.first;
        } else {
            EXPECT_EQ(reply, refusedWith(150, "TransactionInProgress")) << request.first;
        }
    }
    EXPECT_GT(admitted, 1u);
    EXPECT_EQ(process->count("No known RPC ID"), 0u);

    // One completion each, on its own carousel, never before its reply; none
    // for a refused request.
    const auto all = fixture.probe().messages();
    for (const auto& request : sent) {
        const std::string base = topic("peripheral/carousel/" + std::to_string(request.second) + "/empty/");
        long replyAt = -1;
        long completionAt = -1;
        size_t completions = 0;
        for (size_t i = 0; i < all.size(); ++i) {
            const std::string& t = all[i].topic;
            if (t == base + "response/" + request.first) {
                replyAt = static_cast<long>(i);
            }
            const std::string tail = "/finished/" + request.first;
            if (t.size() > tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0) {
                ++completions;
                EXPECT_EQ(t, base + "finished/" + request.first);
                completionAt = static_cast<long>(i);
            }
        }
        EXPECT_EQ(completions, admittedIds.count(request.first)) << request.first;
        if (completions == 1) {
            EXPECT_LT(replyAt, completionAt) << request.first;
        }
    }
}

TEST_F(OwnOperations, APauseAndACoinRightAfterTheStartsAnswerAreTaken)
{
    // The start is answered once the board waits for the sale's first coin.
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    ASSERT_TRUE(fixture.board.insertCoin(1, Carousel, 0));
    EXPECT_EQ(next("event/coin/inserted"), CarouselCoin);
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/input/pause", "", "p1"), ok(R"({"escrow":{"physical":{},"virtual":{"0":1}}})"));
    EXPECT_EQ(request("transaction/input/cancel", "", "c1"), ok());
    EXPECT_EQ(next("transaction/input/cancel/finished/c1"), ok(R"({"returned":{"escrow":{"10":1}}})"));

    // Start, pause and accept back to back, as a client sends them.
    ASSERT_EQ(request("transaction/input/start", "", "s2"), ok());
    EXPECT_EQ(request("transaction/input/pause", "", "p2"), ok(R"({"escrow":{"physical":{},"virtual":{}}})"));
    EXPECT_EQ(request("transaction/input/accept", "", "a2"), ok());
    EXPECT_EQ(next("transaction/input/accept/finished/a2"), ok(R"({"captured":{"carousel":{},"coinbox":{}}})"));
}

TEST_F(OwnOperations, ASalesPauseIsAnsweredBesideAClockSetTheSilentBoardHolds)
{
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    coin();
    ASSERT_TRUE(waitPendingInput());

    // The board answers nothing from now on; another client sets its clock.
    fixture.emulator.dropAnswers(1000000);
    fixture.probe().publish(topic("board/clock/set/request/clock1"), "1800000000");
    ASSERT_TRUE(process->waitFor("managementClockSet(1800000000)"));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto pauseSent = std::chrono::steady_clock::now();
    fixture.probe().publish(topic("transaction/input/pause/request/p1"), "");
    // The pause's cancel begins while the clock set still waits for its
    // answer: it does not wait behind another client's request.
    ASSERT_TRUE(process->waitFor("cancel: start"));
    EXPECT_EQ(indexOf("board/clock/set/response/clock1"), -1);
    // Both are answered, each after its own exchanges.
    EXPECT_FALSE(next("transaction/input/pause/response/p1", 60000).empty());
    // How long the pause took, for the record: the line holds it for no
    // longer than one exchange's first sending, whoever's, and then only its
    // own exchanges count; it is what the same pause takes without the clock
    // set beside it.
    RecordProperty("pauseAnsweredMs", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           std::chrono::steady_clock::now() - pauseSent)
                                                           .count()));
    EXPECT_FALSE(next("board/clock/set/response/clock1", 60000).empty());
    fixture.emulator.clearFaults();
}

} // namespace
