// Long operations one at a time, against the real coffrex, its own broker
// and the emulated board: a second request while the first runs is refused
// at once and changes nothing, the first completes under its own id with
// progress that never goes back; a burst of transfer requests starts no
// thread per request and leaves the link to the requests that come after;
// a register load during an open sale is refused without waiting for the
// sale's flow.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/TestFiles.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<uint8_t>;

const uint8_t CarouselType = BoardEmu::Board::PeripheralCarousel;
const uint8_t HopperType = BoardEmu::Board::PeripheralHopper;
const uint8_t CategoryFile = BoardEmu::BoardCommandSet::CategoryFile;
const uint8_t CategoryOta = BoardEmu::BoardCommandSet::CategoryOta;
const uint8_t FileOpen = 0x00;
const uint8_t OtaDownload = 0x01;

// What "at once" means here: far below the 2 s a request used to wait for a
// flow's lock, with room for the sanitizer builds.
constexpr auto AtOnce = std::chrono::milliseconds(1000);

const std::string InProgress = refusedWith(150, "TransactionInProgress");

Bytes pattern(std::size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + seed + (i >> 7));
    }
    return bytes;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The threads of a process now.
std::size_t threadsOf(pid_t pid)
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        (void)entry;
        ++n;
    }
    return n;
}

class LongOperations : public RpcTest
{
public:
    using RpcTest::fixture;
    using RpcTest::request;

    // A reply and how long it took, seen from the broker's side.
    struct Timed {
        std::string payload;
        double ms = 0;
    };

    Timed timedRequest(const std::string& name, const std::string& payload, const std::string& id)
    {
        const auto start = Clock::now();
        const std::string reply = request(name, payload, id);
        return {reply, millis(Clock::now() - start)};
    }

    // Retries a request a status pass may refuse with 150 for a moment.
    std::string settled(const std::string& name, const std::string& payload, const std::string& id)
    {
        std::string reply;
        for (int i = 0; i < 50; ++i) {
            reply = request(name, payload, id + "-" + std::to_string(i));
            if (reply != InProgress) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return reply;
    }

    void setRegister(const std::string& counts)
    {
        const std::string reply = settled("register/set", counts, "reg");
        ASSERT_EQ(json::parse(reply, nullptr, false).value("completed", false), true) << reply;
    }

    // Board requests of this category and command so far.
    std::size_t boardRequests(uint8_t category, uint8_t command) const
    {
        std::size_t n = 0;
        for (const auto& r : fixture.emulator.received()) {
            n += r.payload.size() >= 2 && r.payload[0] == category && r.payload[1] == command ? 1 : 0;
        }
        return n;
    }

    // Index of the first message on the topic, -1 when none came.
    long indexOf(const std::string& relative)
    {
        const auto all = fixture.probe().messages();
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].topic == topic(relative)) {
                return static_cast<long>(i);
            }
        }
        return -1;
    }
};

// One row: how the first operation is arranged and started, the requests
// sent while it runs, and how it ends.
struct Row {
    const char* name;
    // Sets the board and register up; the service runs.
    std::function<void(LongOperations&)> arrange;
    std::string rpc;
    std::string payload;
    // Below the root; the first request's id follows. For the sale, the
    // accept that ends it.
    std::string finished;
    // The progress topic of a transfer, else empty.
    std::string progress;
    // Requests (name, payload) that the running operation refuses.
    std::vector<std::pair<std::string, std::string>> seconds;
    // Board requests (category, command) that count the operations the
    // board heard of: only the first one's.
    std::pair<uint8_t, uint8_t> boardCommand {0, 0};
    // Checks once the first operation has finished.
    std::function<void(LongOperations&)> check;
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

constexpr std::size_t TransferSize = 24 * 1024;
// A pace at which the transfers above last a few seconds.
constexpr unsigned SlowBaud = 115200;

const std::pair<std::string, std::string> WriteAgain {"board/file/write", R"({"local":"two.bin","remote":"two.bin"})"};
const std::pair<std::string, std::string> ReadAgain {"board/file/read", R"({"local":"back.bin","remote":"kept.bin"})"};
const std::pair<std::string, std::string> UpgradeAgain {"board/firmwareUpgrade", R"({"path":"two.bin"})"};
const std::pair<std::string, std::string> Reboot {"board/reboot", ""};
const std::pair<std::string, std::string> EmptyCarousel {"peripheral/carousel/2/empty", ""};
const std::pair<std::string, std::string> EmptyHopper {"peripheral/hopper/1/empty", ""};
const std::pair<std::string, std::string> Align {"peripheral/carousel/0/align", ""};
// A change of the device settings would restart the engine under it.
const std::pair<std::string, std::string> DeviceSettings {"config/set", R"({"device":{"statusPeriod":101}})"};

void arrangeTransfers(LongOperations& t)
{
    writeBytes(t.fixture.path("files/one.bin"), pattern(TransferSize, 1));
    writeBytes(t.fixture.path("files/two.bin"), pattern(TransferSize, 2));
    t.fixture.board.storeFile("kept.bin", pattern(TransferSize, 3));
    Bytes image = pattern(TransferSize, 4);
    putFirmwareHeader(image, 200);
    writeBytes(t.fixture.path("firmwares/one.bin"), image);
    Bytes other = pattern(TransferSize, 5);
    putFirmwareHeader(other, 201);
    writeBytes(t.fixture.path("firmwares/two.bin"), other);
    t.fixture.emulator.setBaudRate(SlowBaud);
}

// Twenty coins in carousels 0 and 2 and in hopper 1, in the register and
// at the board.
void arrangeCoins(LongOperations& t)
{
    t.setRegister(R"({"carousel":{"0":20,"2":20}})");
    ASSERT_EQ(t.settled("peripheral/hopper/1/configure", R"({"value":20,"count":20})", "hc"), ok());
    t.fixture.board.setCarouselStock(0, 20);
    t.fixture.board.setCarouselStock(2, 20);
    t.fixture.board.setHopperStock(1, 20);
}

const Row Rows[] = {
    {"FileWrite", arrangeTransfers, "board/file/write", R"({"local":"one.bin","remote":"one.bin"})",
     "board/file/write/finished", "board/file/write/progress", {WriteAgain, ReadAgain, UpgradeAgain, Reboot, DeviceSettings},
     {CategoryFile, FileOpen},
     [](LongOperations& t) {
         EXPECT_EQ(t.fixture.board.fileContent("one.bin"), pattern(TransferSize, 1));
         EXPECT_FALSE(t.fixture.board.fileContent("two.bin"));
     }},
    {"FileRead", arrangeTransfers, "board/file/read", R"({"local":"got.bin","remote":"kept.bin"})",
     "board/file/read/finished", "board/file/read/progress", {ReadAgain, WriteAgain, UpgradeAgain, Reboot, DeviceSettings},
     {CategoryFile, FileOpen},
     [](LongOperations& t) {
         EXPECT_EQ(readBytes(t.fixture.path("files/got.bin")), pattern(TransferSize, 3));
         EXPECT_FALSE(std::filesystem::exists(t.fixture.path("files/back.bin")));
     }},
    {"FirmwareUpgrade", arrangeTransfers, "board/firmwareUpgrade", R"({"path":"one.bin"})",
     "board/firmwareUpgrade/finished", "board/firmwareUpgrade/progress",
     {UpgradeAgain, WriteAgain, ReadAgain, Reboot, DeviceSettings}, {CategoryOta, OtaDownload},
     [](LongOperations& t) {
         Bytes image = pattern(TransferSize, 4);
         putFirmwareHeader(image, 200);
         EXPECT_EQ(t.fixture.board.withState([](BoardEmu::BoardState& s) { return s.acceptedImage; }), image);
     }},
    {"CarouselEmpty", arrangeCoins, "peripheral/carousel/0/empty", "", "peripheral/carousel/0/empty/finished", "",
     {{"peripheral/carousel/0/empty", ""}, EmptyCarousel, EmptyHopper, Reboot, {"transaction/input/start", ""}, DeviceSettings},
     {0, 0},
     [](LongOperations& t) {
         EXPECT_EQ(t.fixture.board.carouselStock(2), std::optional<uint32_t>(20));
         EXPECT_EQ(t.fixture.board.hopperStock(1), std::optional<uint32_t>(20));
     }},
    {"HopperEmpty", arrangeCoins, "peripheral/hopper/1/empty", "", "peripheral/hopper/1/empty/finished", "",
     {EmptyHopper, EmptyCarousel, Reboot, {"transaction/output", R"({"carousel":{"0":1}})"}, DeviceSettings}, {0, 0},
     [](LongOperations& t) {
         EXPECT_EQ(t.fixture.board.carouselStock(0), std::optional<uint32_t>(20));
         EXPECT_EQ(t.fixture.board.carouselStock(2), std::optional<uint32_t>(20));
     }},
    {"Align",
     [](LongOperations& t) {
         arrangeCoins(t);
         t.fixture.board.setDrumError(0);
     },
     "peripheral/carousel/0/align", "", "peripheral/carousel/0/align/finished", "",
     {Align, EmptyCarousel, {"peripheral/carousel/0/empty", ""}, Reboot, DeviceSettings}, {0, 0},
     [](LongOperations& t) { EXPECT_EQ(t.fixture.board.carouselStock(2), std::optional<uint32_t>(20)); }},
};

class Exclusion : public LongOperations, public ::testing::WithParamInterface<Row>
{
};

TEST_P(Exclusion, SecondRequestRefusedAtOnceFirstCompletesUnderItsOwnId)
{
    const Row& row = GetParam();
    row.arrange(*this);
    if (HasFatalFailure()) {
        return;
    }
    const std::size_t progressBefore =
        row.progress.empty() ? 0 : fixture.probe().messagesOn(topic(row.progress)).size();
    const std::size_t boardBefore = row.boardCommand.first ? boardRequests(row.boardCommand.first,
                                                                            row.boardCommand.second)
                                                           : 0;

    std::string id = "first";
    std::string first = request(row.rpc, row.payload, id);
    // An alignment is refused with 11 until a status pass has seen the
    // drum error.
    for (int i = 0; i < 100 && first == refusedWith(11, "IllegalPosition"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        id = "first-" + std::to_string(i);
        first = request(row.rpc, row.payload, id);
    }
    ASSERT_EQ(first, ok());
    if (!row.progress.empty()) {
        // Under way on the line.
        ASSERT_TRUE(fixture.probe().waitForCount(topic(row.progress), progressBefore + 2, 30000));
    }

    int n = 0;
    for (const auto& second : row.seconds) {
        SCOPED_TRACE(second.first);
        const Timed reply = timedRequest(second.first, second.second, "second-" + std::to_string(n++));
        if (second.first == DeviceSettings.first) {
            // The configuration answers for each of its owners, with the
            // settings in force.
            const json refused = json::parse(reply.payload, nullptr, false);
            EXPECT_EQ(refused["error"]["config"]["code"], 150) << reply.payload;
            EXPECT_EQ(refused["data"]["device"]["statusPeriod"], 100) << reply.payload;
        } else {
            EXPECT_EQ(reply.payload, InProgress);
        }
        EXPECT_LT(reply.ms, millis(AtOnce));
    }
    const long refusedAt = indexOf(row.seconds.back().first + "/response/second-" + std::to_string(n - 1));

    const std::string done = next(row.finished + "/" + id, 60000);
    EXPECT_EQ(json::parse(done, nullptr, false).value("completed", false), true) << done;
    // It was still running when the last second request was refused.
    EXPECT_LT(refusedAt, indexOf(row.finished + "/" + id));
    // Nothing but the refusals under the refused ids, and no second
    // completion under the first one.
    for (const auto& message : fixture.probe().messages()) {
        if (message.topic.find("/second-") != std::string::npos
            && message.topic.find("/request/second-") == std::string::npos) {
            EXPECT_NE(message.topic.find("/response/second-"), std::string::npos) << message.topic;
        }
    }
    EXPECT_FALSE(fixture.probe().waitFor(topic(row.finished + "/" + id), 500));

    if (!row.progress.empty()) {
        // 0, 5, ..., 100, once each and in order: one transfer reported.
        const auto messages = fixture.probe().messagesOn(topic(row.progress));
        std::vector<std::string> expected;
        for (int percent = 0; percent <= 100; percent += 5) {
            expected.push_back("{\"percent\":" + std::to_string(percent) + "}");
        }
        std::vector<std::string> seen;
        for (std::size_t i = progressBefore; i < messages.size(); ++i) {
            seen.push_back(messages[i].payload);
        }
        EXPECT_EQ(seen, expected);
    }
    if (row.boardCommand.first) {
        // The board heard of the first transfer only: the open of its file,
        // or the header and the segments of its image.
        const std::size_t heard = boardRequests(row.boardCommand.first, row.boardCommand.second) - boardBefore;
        EXPECT_EQ(heard, row.boardCommand.first == CategoryFile ? 1u : TransferSize / 128 + 1);
    }
    fixture.emulator.setBaudRate(0);
    row.check(*this);

    // Once it has ended, a request it refused is no longer kept out by it.
    EXPECT_NE(request(row.seconds.front().first, row.seconds.front().second, "after"), InProgress);
}

INSTANTIATE_TEST_SUITE_P(LongOperations, Exclusion, ::testing::ValuesIn(Rows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A reboot while a sale holds two coins is refused and leaves the sale as
// it was: it goes on and completes under its own ids. A register load
// during the sale is refused at once, five times in a row, and a status
// read right behind them is not held up.
TEST_F(LongOperations, SaleExcludesRebootAndRegisterLoad)
{
    ASSERT_EQ(request("transaction/input/start", "", "sale"), ok());
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(waitPendingInput());
        ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
        ASSERT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
    }
    ASSERT_TRUE(waitPendingInput());
    const std::size_t reboots = fixture.emulator.executions(0x10, 0xFF);

    const Timed reboot = timedRequest("board/reboot", "", "reboot");
    EXPECT_EQ(reboot.payload, InProgress);
    EXPECT_LT(reboot.ms, millis(AtOnce));
    EXPECT_EQ(request("transaction/input/start", "", "sale-2"), InProgress);

    // Five loads and a status read, one right behind the other, each timed
    // from its own publication.
    ProbeClient& probe = fixture.probe();
    std::vector<Clock::time_point> sent;
    for (int i = 0; i < 5; ++i) {
        sent.push_back(Clock::now());
        probe.publish(topic("register/set/request/load-" + std::to_string(i)), R"({"carousel":{"0":7}})");
    }
    sent.push_back(Clock::now());
    probe.publish(topic("status/get/request/status"), "");
    for (int i = 0; i < 5; ++i) {
        const auto reply = probe.waitFor(topic("register/set/response/load-" + std::to_string(i)), 15000);
        ASSERT_TRUE(reply);
        EXPECT_NE(reply->payload.find("\"code\":150"), std::string::npos) << reply->payload;
        EXPECT_LT(millis(Clock::now() - sent[static_cast<std::size_t>(i)]), millis(AtOnce));
    }
    EXPECT_TRUE(probe.waitFor(topic("status/get/response/status"), 15000));
    EXPECT_LT(millis(Clock::now() - sent.back()), millis(AtOnce));

    // The sale goes on and ends under its own ids, with both coins.
    ASSERT_TRUE(fixture.board.insertCoin(1, CarouselType, 0));
    ASSERT_EQ(next("event/coin/inserted"), R"({"position":0,"type":"carousel","value":10})");
    ASSERT_TRUE(waitPendingInput());
    ASSERT_EQ(request("transaction/input/pause", "", "pause"), ok(R"({"escrow":{"physical":{},"virtual":{"0":3}}})"));
    ASSERT_EQ(request("transaction/input/accept", "", "accept"), ok());
    const json accepted = json::parse(next("transaction/input/accept/finished/accept", 30000), nullptr, false);
    EXPECT_EQ(accepted.value("completed", false), true) << accepted;
    EXPECT_EQ(accepted["data"]["captured"]["carousel"], json({{"0", 3}})) << accepted;
    EXPECT_EQ(fixture.emulator.executions(0x10, 0xFF), reboots);
    EXPECT_TRUE(fixture.probe().messagesOn(topic("board/reboot/finished/reboot")).empty());

    // With the sale over, the reboot is admitted and completes.
    EXPECT_EQ(settled("board/reboot", "", "reboot-after"), ok());
    EXPECT_TRUE(process->waitFor("Signal: Board Initialized", 30000));
}

// A burst of file reads: one runs, the others are refused without a
// thread; a status read and a checksum behind the burst get the link within
// its segments, and the service stops promptly with the read still going.
TEST_F(LongOperations, BurstOfReadsStartsNoThreadsAndLeavesTheLink)
{
    constexpr std::size_t Burst = 1000;
    const std::size_t bigSize = 2 * 1024 * 1024;
    fixture.board.storeFile("big.bin", pattern(bigSize, 7));
    fixture.board.storeFile("small.bin", pattern(1000, 8));
    // At this pace the big read lasts minutes: it runs all through.
    fixture.emulator.setBaudRate(SlowBaud);
    ProbeClient& probe = fixture.probe();
    for (std::size_t i = 0; i < Burst; ++i) {
        probe.publish(topic("board/file/read/request/burst-" + std::to_string(i)),
                      R"({"local":"big.bin","remote":"big.bin"})");
    }
    ASSERT_TRUE(probe.waitFor(topic("board/file/read/response/burst-" + std::to_string(Burst - 1)), 60000));
    EXPECT_LT(threadsOf(process->pid()), 20u);

    const auto start = Clock::now();
    probe.publish(topic("status/get/request/after"), "");
    probe.publish(topic("board/file/checksum/request/sum"), R"({"remote":"small.bin"})");
    const auto status = probe.waitFor(topic("status/get/response/after"), 15000);
    const auto sum = probe.waitFor(topic("board/file/checksum/response/sum"), 15000);
    const double answeredMs = millis(Clock::now() - start);
    ASSERT_TRUE(status);
    ASSERT_TRUE(sum);
    EXPECT_NE(sum->payload.find("\"checksum\""), std::string::npos) << sum->payload;
    EXPECT_LT(answeredMs, 2000.0);
    EXPECT_LT(threadsOf(process->pid()), 20u);

    // Exactly one read was admitted; the big one is still on the line.
    std::size_t admitted = 0;
    for (std::size_t i = 0; i < Burst; ++i) {
        const auto reply = probe.messagesOn(topic("board/file/read/response/burst-" + std::to_string(i)));
        ASSERT_EQ(reply.size(), 1u);
        if (reply.front().payload == ok()) {
            ++admitted;
        } else {
            EXPECT_EQ(reply.front().payload, InProgress);
        }
    }
    EXPECT_EQ(admitted, 1u);
    EXPECT_EQ(boardRequests(CategoryFile, FileOpen), 2u);
    // The checksum went between the read's segments: the read still runs.
    for (const auto& message : probe.messages()) {
        EXPECT_EQ(message.topic.find("/board/file/read/finished/"), std::string::npos) << message.topic;
    }

    const auto stopping = Clock::now();
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(30000), 0);
    EXPECT_LT(millis(Clock::now() - stopping), 15000.0);
    process.reset();
}

} // namespace
