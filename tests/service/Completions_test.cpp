// Completion messages compared as whole texts: failures provoked at the
// emulated board against the running service, the completions that no board
// run can bring about (an input recovery or a feed autostop that ends without
// error) on an adapter in the test process, and the emptying of a whole
// carousel or hopper.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "mqtt/Client.h"
#include "service/MqttAdapter.h"
#include "support/InProcess.h"
#include "support/LogTap.h"
#include "support/MosquittoBroker.h"
#include "support/MqttAdapterTestAccess.h"
#include "support/ProbeClient.h"
#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

const uint8_t Carousel = 2;
const uint8_t Escrow = 3;
const uint8_t EscrowToCoinbox = 1;

// ---- Against the running service ----------------------------------------------------------

class BoardCompletions : public RpcTest
{
public:
    // For the arranging steps of the table below.
    using RpcTest::fixture;
    using RpcTest::request;
    using RpcTest::waitPendingInput;

    // A coin at the board, once its event arrived.
    void coin(uint8_t channel, uint8_t type, uint8_t position, const std::string& event)
    {
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(channel, type, position));
        ASSERT_EQ(next("event/coin/inserted"), event);
    }

    // A sale holding a coin in carousel 0, one in carousel 2 and one in the
    // escrow, paused.
    void pausedSale()
    {
        ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
        coin(1, Carousel, 0, R"({"position":0,"type":"carousel","value":10})");
        coin(2, Carousel, 2, R"({"position":2,"type":"carousel","value":20})");
        coin(3, Escrow, 0, R"({"position":0,"type":"escrow","value":50})");
        ASSERT_TRUE(waitPendingInput());
        ASSERT_EQ(request("transaction/input/pause", "", "p1"),
                  ok(R"({"escrow":{"physical":{"50":1},"virtual":{"0":1,"2":1}}})"));
    }

    void setRegister(const std::string& counts)
    {
        ASSERT_EQ(json::parse(request("register/set", counts, "reg-" + std::to_string(registerWrites++)),
                              nullptr, false)["completed"],
                  true);
    }

    json registerView() { return json::parse(request("register/get", "", "reg-get-" + std::to_string(registerWrites++)), nullptr, false)["data"]; }

    int registerWrites = 0;
};

struct BoardFailure
{
    const char* name;
    // Sets the board up; runs on the test's fixture once the service is up.
    std::function<void(BoardCompletions&)> arrange;
    std::string rpc;
    std::string payload;
    std::string finished;   // below the root, the request id "f1" follows
    std::string expected;
    // How long the completion may take: a silent board's waits are long.
    int waitMs = 30000;
};

class FailedCompletions : public BoardCompletions, public ::testing::WithParamInterface<BoardFailure>
{
};

TEST_P(FailedCompletions, AreWholeTexts)
{
    const BoardFailure& row = GetParam();
    row.arrange(*this);
    if (HasFatalFailure()) {
        return;
    }
    EXPECT_EQ(request(row.rpc, row.payload, "f1"), ok());
    EXPECT_EQ(next(row.finished + "/f1", row.waitMs), row.expected);
    // The completion took its id: nothing follows under it.
    EXPECT_FALSE(fixture.probe().waitFor(topic(row.finished + "/f1"), 500));
}

const BoardFailure BoardFailures[] = {
    {"OutputDropFails",
     [](BoardCompletions& t) {
         t.setRegister(R"({"carousel":{"0":5}})");
         // A status pass holding the flow lock at that moment answers 150.
         std::string configured;
         for (int i = 0; i < 50; ++i) {
             configured = t.request("peripheral/hopper/1/configure", R"({"value":20,"count":5})",
                                    "h1-" + std::to_string(i));
             if (configured != refusedWith(150, "TransactionInProgress")) {
                 break;
             }
             std::this_thread::sleep_for(std::chrono::milliseconds(200));
         }
         ASSERT_EQ(configured, ok());
         // The second coin of carousel 0 jams: one dropped, one lost, one
         // never tried, and the hopper's coin never tried either.
         t.fixture.board.scriptActions(BoardEmu::Board::ActionCarousel, 0,
                                       {BoardEmu::ActionResult::done(), BoardEmu::ActionResult::failed()});
     },
     "transaction/output", R"({"carousel":{"0":3},"hopper":{"1":1}})", "transaction/output/finished",
     R"({"completed":false,"data":{"canceled":{"carousel":{"0":1},"hopper":{"1":1}},)"
     R"("consumed":{"carousel":{"0":1},"hopper":{}},"lost":{"carousel":{"0":1},"escrow":{},"hopper":{}}},)"
     R"("error":{"code":202,"what":"Device"}})"},
    // The board finished the first drop without running it (no executed
    // bit): no coin moved, none was paid, and the register still counts it.
    {"OutputDropNeverRan",
     [](BoardCompletions& t) {
         t.setRegister(R"({"carousel":{"0":5}})");
         t.fixture.board.scriptActions(BoardEmu::Board::ActionCarousel, 0,
                                       {BoardEmu::ActionResult {BoardEmu::Board::ActionOk, 0x05, {}}});
     },
     "transaction/output", R"({"carousel":{"0":2}})", "transaction/output/finished",
     R"({"completed":false,"data":{"canceled":{"carousel":{"0":2},"hopper":{}},)"
     R"("consumed":{"carousel":{},"hopper":{}},"lost":{"carousel":{},"escrow":{},"hopper":{}}},)"
     R"("error":{"code":350,"what":"ActionAborted"}})"},
    {"CancelDropFails",
     [](BoardCompletions& t) {
         t.pausedSale();
         // Carousel 0's coin cannot be taken back; carousel 2's is kept and
         // the escrow's coin goes back.
         t.fixture.board.scriptActions(BoardEmu::Board::ActionCarousel, 0, {BoardEmu::ActionResult::failed()});
     },
     "transaction/input/cancel", "", "transaction/input/cancel/finished",
     R"({"completed":false,"data":{"captured":{"carousel":{"2":1}},"lost":{"carousel":{"0":1},"escrow":{}},)"
     R"("returned":{"escrow":{"50":1}}},"error":{"code":202,"what":"Device"}})"},
    {"AcceptEscrowFails",
     [](BoardCompletions& t) {
         t.pausedSale();
         t.fixture.board.scriptActions(BoardEmu::Board::ActionEscrow, EscrowToCoinbox,
                                       {BoardEmu::ActionResult::failed()});
     },
     "transaction/input/accept", "", "transaction/input/accept/finished",
     R"({"completed":false,"data":{"captured":{"carousel":{"0":1,"2":1},"coinbox":{}},"lost":{"escrow":{"50":1}}},)"
     R"("error":{"code":202,"what":"Device"}})"},
    {"CarouselEmptyEscrowFindsNoCoin",
     [](BoardCompletions& t) {
         t.setRegister(R"({"carousel":{"2":2}})");
         t.fixture.board.setCarouselStock(2, 2);
         t.fixture.board.scriptActions(BoardEmu::Board::ActionEscrow, EscrowToCoinbox,
                                       {BoardEmu::ActionResult::failed(BoardEmu::Board::ActionCoinError)});
     },
     "peripheral/carousel/2/empty", R"({"count":2})", "peripheral/carousel/2/empty/finished",
     R"({"completed":false,"data":{"dropped":2,"lostCarousel":0,"lostEscrow":{"20":2}},)"
     R"("error":{"code":352,"what":"ActionCoin"}})"},
    // The stop is answered at once and ends on its own completion (under the
    // feed's id, which is "f1" too), never on an automatic stop, however the
    // feed ended after it: here the board falls silent while the feed waits
    // for a coin, and the feed ends once the board's records could not be
    // read (about 45 s).
    {"FeedStopOnASilentBoard",
     [](BoardCompletions& t) {
         ASSERT_EQ(t.request("transaction/feed/start", "", "f1"), ok());
         ASSERT_TRUE(t.waitPendingInput());
         t.fixture.emulator.silence();
     },
     "transaction/feed/stop", "", "transaction/feed/stop/finished",
     R"({"completed":false,"data":{"inserted":{},"lostEscrow":{},"returned":{}},)"
     R"("error":{"code":152,"what":"TransactionTampered"}})",
     90000},
    // The same, with the board silent from the moment it took the feed's
    // input command (0x20 0x10), before its answer: the stop is answered at
    // once all the same, not once the input's half minute of waiting is over.
    {"FeedStopWhileItsInputIsUnanswered",
     [](BoardCompletions& t) {
         t.fixture.board.onExecuted(0x20, 0x10, [&t] { t.fixture.emulator.silence(); });
         ASSERT_EQ(t.request("transaction/feed/start", "", "f1"), ok());
         ASSERT_TRUE(eventually([&t] { return t.fixture.emulator.isSilent(); }, 5000));
     },
     "transaction/feed/stop", "", "transaction/feed/stop/finished",
     R"({"completed":false,"data":{"inserted":{},"lostEscrow":{},"returned":{}},)"
     R"("error":{"code":152,"what":"TransactionTampered"}})",
     90000},
};

INSTANTIATE_TEST_SUITE_P(Board, FailedCompletions, ::testing::ValuesIn(BoardFailures),
                         [](const ::testing::TestParamInfo<BoardFailure>& info) { return info.param.name; });

// Without a count, or with a payload that names none, an emptying takes
// every coin the register holds there. The board holds as many, so that the
// run ends when they are out rather than at the peripheral's capacity.
TEST_F(BoardCompletions, EmptyingWithoutACountTakesEveryCoin)
{
    ASSERT_EQ(request("peripheral/hopper/1/configure", R"({"value":20,"count":3})", "h1"), ok());
    const struct
    {
        const char* type;
        int position;
        std::string payload;
    } rows[] = {
        {"carousel", 0, ""},
        {"carousel", 0, "{}"},
        {"carousel", 0, R"({"other":1})"},
        {"hopper", 1, ""},
        {"hopper", 1, "{}"},
        {"hopper", 1, R"({"other":1})"},
    };
    int n = 0;
    for (const auto& row : rows) {
        const std::string type = row.type;
        const std::string at = std::to_string(row.position);
        SCOPED_TRACE(type + " " + at + " '" + row.payload + "'");
        if (type == "carousel") {
            setRegister(R"({"carousel":{")" + at + R"(":3}})");
            fixture.board.setCarouselStock(static_cast<uint8_t>(row.position), 3);
        } else {
            setRegister(R"({"hopper":{")" + at + R"(":3}})");
            fixture.board.setHopperStock(static_cast<uint8_t>(row.position), 3);
        }
        ASSERT_EQ(registerView()[type][at], 3);
        const std::string id = "e" + std::to_string(n++);
        const std::string name = "peripheral/" + type + "/" + at + "/empty";
        EXPECT_EQ(request(name, row.payload, id), ok());
        EXPECT_EQ(next(name + "/finished/" + id, 30000), ok(R"({"dropped":3})"));
        const auto stock = type == "carousel" ? fixture.board.carouselStock(static_cast<uint8_t>(row.position))
                                              : fixture.board.hopperStock(static_cast<uint8_t>(row.position));
        EXPECT_EQ(stock, std::optional<uint32_t>(0));
        EXPECT_EQ(registerView()[type][at], 0);
    }
}

// ---- On an adapter in the test process ----------------------------------------------------

// Results that no board run brings about (an accept ended by 351, an input
// recovery that starts with 0, a feed that stops itself with 0) and the
// failure forms with every member filled: the slots are called as the engine
// calls them, announcing the end of an operation that the request asked for.

using Kind = MqttAdapterTestAccess::Kind;

struct SlotCompletion
{
    const char* name;
    Kind kind;
    std::function<void(MqttAdapter&)> complete;
    std::string topicHead;   // below the root; the request id follows
    std::string expected;
    // A completion of the same kind announced for no request.
    std::function<void(MqttAdapter&)> completeAgain;
    // Logged by that completion, which publishes nothing.
    std::string missingIdLine;
};

class AdapterCompletions : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("test", true, false);
        Log::setLevel(Log::Debug);
        ASSERT_TRUE(broker.start());
        probe = std::make_unique<ProbeClient>(broker.url(), "completions-probe");
        ASSERT_TRUE(probe->connect());
        ASSERT_TRUE(probe->subscribe(std::string(Root) + "/#"));
        adapter = std::make_unique<MqttAdapter>(service.engine, *service.layout, service.client);
        MQTT::Config config = service.client->getConfig();
        config.setUrl(broker.url());
        config.setClientId("completions-service");
        ASSERT_TRUE(service.client->setConfig(config));
        service.client->start();
        ASSERT_TRUE(service.client->waitConnected(15000));
    }

    void TearDown() override
    {
        adapter.reset();
        service.client->stop();
    }

    static std::string topic(const std::string& relative) { return std::string(Root) + "/" + relative; }

    // Publishes a marker after whatever the adapter published so far and
    // waits for it: the messages before it have then arrived.
    bool flushed()
    {
        const std::string marker = "test/marker/" + std::to_string(markers++);
        service.client->publish(MQTT::Message(marker, "", MQTT::Retained::No, MQTT::QoS::AtMostOnce), true);
        return probe->waitFor(topic(marker), 10000).has_value();
    }

    MosquittoBroker broker;
    std::unique_ptr<ProbeClient> probe;
    InProcess service;
    LogTap logs;
    std::unique_ptr<MqttAdapter> adapter;
    int markers = 0;
};

TEST_F(AdapterCompletions, AreWholeTextsAndTakeTheirIds)
{
    using A = MqttAdapterTestAccess;
    using E = Common::ErrorCode;
    const SlotCompletion rows[] = {
        {"accept 0", A::inputAccept,
         [](MqttAdapter& a) { a.onTransactionInputAcceptFinished(E::Success, {{0, 2}}, {{50, 1}}, {}); },
         "transaction/input/accept/finished",
         R"({"completed":true,"data":{"captured":{"carousel":{"0":2},"coinbox":{"50":1}}}})",
         [](MqttAdapter& a) { a.onTransactionInputAcceptFinished(E::Success, {}, {}, {}); },
         "Publishing transaction input finished failed: RPC ID not found"},
        {"accept 351", A::inputAccept,
         [](MqttAdapter& a) { a.onTransactionInputAcceptFinished(E::ActionCanceled, {{0, 2}}, {{20, 1}}, {{50, 1}}); },
         "transaction/input/accept/finished",
         R"({"completed":false,"data":{"captured":{"carousel":{"0":2},"coinbox":{"20":1}},"lost":{"escrow":{"50":1}}},)"
         R"("error":{"code":351,"what":"ActionCanceled"}})",
         [](MqttAdapter& a) { a.onTransactionInputAcceptFinished(E::Success, {}, {}, {}); },
         "Publishing transaction input finished failed: RPC ID not found"},
        {"cancel failure", A::inputCancel,
         [](MqttAdapter& a) {
             a.onTransactionInputCancelFinished(E::ActionInterrupt, {{50, 1}}, {{2, 3}}, {{0, 4}}, {{20, 5}}, {});
         },
         "transaction/input/cancel/finished",
         R"({"completed":false,"data":{"captured":{"carousel":{"2":3}},"lost":{"carousel":{"0":4},"escrow":{"20":5}},)"
         R"("returned":{"escrow":{"50":1}}},"error":{"code":353,"what":"ActionInterrupt"}})",
         [](MqttAdapter& a) { a.onTransactionInputCancelFinished(E::Success, {}, {}, {}, {}, {}); },
         "Publishing transaction input finished failed: RPC ID not found"},
        {"output failure", A::output,
         [](MqttAdapter& a) {
             a.onTransactionOutputFailure(E::ActionCoin, {{0, 1}}, {{1, 2}}, {{0, 3}}, {{1, 4}}, {{2, 5}}, {{1, 6}},
                                          {{10, 7}}, {});
         },
         "transaction/output/finished",
         R"({"completed":false,"data":{"canceled":{"carousel":{"0":1},"hopper":{"1":2}},)"
         R"("consumed":{"carousel":{"0":3},"hopper":{"1":4}},"lost":{"carousel":{"2":5},"escrow":{"10":7},)"
         R"("hopper":{"1":6}}},"error":{"code":352,"what":"ActionCoin"}})",
         [](MqttAdapter& a) { a.onTransactionOutputSuccess({}, {}); },
         "Publishing transaction output finished failed: RPC ID not found"},
        // The escrow's coins still owed are named, only where there are any.
        {"recover owing", A::inputStart,
         [](MqttAdapter& a) {
             a.onTransactionInputRecoverFinished(E::TransactionTampered, {}, {{0, 1}}, {}, {}, {{50, 2}});
         },
         "transaction/input/recover/finished",
         R"({"completed":false,"data":{"captured":{"carousel":{"0":1}},"lost":{"carousel":{},"escrow":{}},)"
         R"("owed":{"escrow":{"50":2}},"returned":{"escrow":{}}},"error":{"code":152,"what":"TransactionTampered"}})",
         [](MqttAdapter& a) { a.onTransactionInputRecoverFinished(E::Success, {}, {}, {}, {}, {}); },
         "Publishing transaction input recover finished failed: RPC ID not found"},
        {"output owing", A::output,
         [](MqttAdapter& a) {
             a.onTransactionOutputFailure(E::General, {}, {}, {}, {}, {}, {}, {}, {{20, 3}});
         },
         "transaction/output/finished",
         R"({"completed":false,"data":{"canceled":{"carousel":{},"hopper":{}},"consumed":{"carousel":{},"hopper":{}},)"
         R"("lost":{"carousel":{},"escrow":{},"hopper":{}},"owed":{"escrow":{"20":3}}},)"
         R"("error":{"code":200,"what":"General"}})",
         [](MqttAdapter& a) { a.onTransactionOutputSuccess({}, {}); },
         "Publishing transaction output finished failed: RPC ID not found"},
        {"carousel 2 empty 352", A::empty,
         [](MqttAdapter& a) { a.onTransactionEmptyCarouselFinished(E::ActionCoin, 2, 3, 4, {{20, 1}}); },
         "peripheral/carousel/2/empty/finished",
         R"({"completed":false,"data":{"dropped":3,"lostCarousel":4,"lostEscrow":{"20":1}},)"
         R"("error":{"code":352,"what":"ActionCoin"}})",
         [](MqttAdapter& a) { a.onTransactionEmptyHopperFinished(E::Success, 1, 0, 0, {}); },
         "Empty hopper finished: No known RPC ID. Skipping notification"},
        {"recover started 0", A::inputStart,
         [](MqttAdapter& a) { a.onTransactionInputRecoverStarted(E::Success); },
         "transaction/input/recover/started", R"({"error":{"code":0,"what":"Success"}})",
         [](MqttAdapter& a) { a.onTransactionInputRecoverStarted(E::Success); },
         "Publishing transaction input recover started failed: RPC ID not found"},
        {"feed autostop 0", A::feed,
         [](MqttAdapter& a) { a.onTransactionFeedAutoStoped(E::Success, {{0, 2}}, {{50, 1}}, {}); },
         "transaction/feed/autostop",
         R"({"error":{"code":0,"what":"Success"},"inserted":{"0":2},"lostEscrow":{},"returned":{"50":1}})",
         [](MqttAdapter& a) { a.onTransactionFeedFinished(E::Success, {{0, 2}}, {}, {}); },
         "Publishing transaction feed finished failed: RPC ID not found"},
        {"feed stop failure", A::feed,
         [](MqttAdapter& a) {
             a.onTransactionFeedFinished(E::TransactionTampered, {{0, 2}}, {{50, 1}}, {{20, 1}});
         },
         "transaction/feed/stop/finished",
         R"({"completed":false,"data":{"inserted":{"0":2},"lostEscrow":{"20":1},"returned":{"50":1}},)"
         R"("error":{"code":152,"what":"TransactionTampered"}})",
         [](MqttAdapter& a) { a.onTransactionFeedAutoStoped(E::Success, {}, {}, {}); },
         "Publishing transaction feed finished failed: RPC ID not found"},
    };
    std::map<std::string, size_t> lines;
    int n = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = "x" + std::to_string(n++);
        const std::string completion = topic(row.topicHead + "/" + id);
        MqttAdapterTestAccess::announceAs(row.kind, id, [&] { row.complete(*adapter); });
        const auto published = probe->waitFor(completion, 10000);
        ASSERT_TRUE(published.has_value());
        EXPECT_EQ(published->payload, row.expected);
        EXPECT_FALSE(published->retained);

        row.completeAgain(*adapter);
        const size_t expected = ++lines[row.missingIdLine];
        EXPECT_TRUE(logs.waitForCount(row.missingIdLine, expected));
        ASSERT_TRUE(flushed());
        // Nothing under the id but the first completion.
        size_t underId = 0;
        for (const auto& m : probe->messages()) {
            const std::string tail = "/" + id;
            underId += m.topic.size() > tail.size()
                && m.topic.compare(m.topic.size() - tail.size(), tail.size(), tail) == 0;
        }
        EXPECT_EQ(underId, 1u);
        EXPECT_EQ(logs.count(row.missingIdLine), expected);
    }

    // With no feed running, an escrow coin is announced.
    adapter->onCoinInserted(50, CoinBoard::Peripheral::Type::escrow, 0);
    const auto coin = probe->waitFor(topic("event/coin/inserted"), 10000);
    ASSERT_TRUE(coin.has_value());
    EXPECT_EQ(coin->payload, R"({"position":0,"type":"escrow","value":50})");
}

} // namespace
