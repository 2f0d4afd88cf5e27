// What depends on the board follows it when it comes back, against the real
// coffrex, its own broker and the emulated board: the retained "info" after
// a start the board answered late, a restart with new firmware and another
// board in its place; a reboot whose board stays silent keeps others out 30 s
// at most and still completes when the board is back; a sale paused on a
// board that is replaced ends by itself, with the flag of a transaction the
// board no longer knows; every way the board comes back (a restart, the
// device reopened, the link active again, a board without its card)
// refreshes the same retained nodes; a board silent at the start is taken
// up once it answers; the start installs only the firmware images that lay
// there when it began. Times are recorded as test properties.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/TestFiles.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

const std::string InProgress = refusedWith(150, "TransactionInProgress");

long long msSince(Clock::time_point from)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

class BoardReturns : public RpcTest
{
protected:
    // The last retained "info" the service published.
    json lastInfo()
    {
        const auto infos = fixture.probe().messagesOn(topic("info"));
        if (infos.empty()) {
            return json();
        }
        return json::parse(infos.back().payload, nullptr, false);
    }

    // Waits until the last published "info" shows the board as `matches`
    // says; the time it took from `from` is recorded under `property`.
    template <typename Matches>
    bool infoShows(Matches matches, Clock::time_point from, const char* property, int timeoutMs = 60000)
    {
        const bool shown = eventually(
            [&] {
                const json info = lastInfo();
                return info.is_object() && info["board"].is_object() && matches(info["board"]);
            },
            timeoutMs);
        RecordProperty(property, std::to_string(msSince(from)));
        return shown;
    }

    bool tampered()
    {
        const json status = json::parse(request("status/get", "", "st"), nullptr, false);
        return status["data"]["device"]["tampered"] == true;
    }
};

// The board answers nothing for the first seconds of the start.
class LateBoard : public BoardReturns
{
protected:
    void prepare() override
    {
        fixture.startBoard();
        fixture.emulator.silence(SilentStartMs);
        launched = Clock::now();
    }

    static constexpr int SilentStartMs = 8000;
    Clock::time_point launched;
};

TEST_F(LateBoard, InfoFollowsTheBoardItDescribes)
{
    ASSERT_TRUE(infoShows([](const json& board) { return board["firmware"]["version"] == 100; }, launched,
                          "infoAfterSilentStartMs"))
        << lastInfo();

    // New firmware, installed at the board's restart.
    fixture.board.withState([](BoardEmu::BoardState& s) { s.firmwareVersion = 101; });
    auto from = Clock::now();
    fixture.emulator.restart();
    EXPECT_TRUE(infoShows([](const json& board) { return board["firmware"]["version"] == 101; }, from,
                          "infoAfterRestartMs"))
        << lastInfo();

    // Another board in its place.
    const std::string before = lastInfo()["board"]["hardware"]["id"].get<std::string>();
    fixture.board.withState([](BoardEmu::BoardState& s) { s.deviceId[0] = 0x42; });
    from = Clock::now();
    fixture.board.replace(2000);
    EXPECT_TRUE(infoShows([&](const json& board) { return board["hardware"]["id"] != before; }, from,
                          "infoAfterReplacementMs"))
        << lastInfo();
}

// The board answers nothing for the first 20 s of the start; the test looks
// at the service before the board is back.
class SilentAtStart : public BoardReturns
{
protected:
    void SetUp() override
    {
        fixture.startBoard();
        fixture.emulator.silence(SilentStartMs);
        launched = Clock::now();
        fixture.writeConfig(mqttSettings());
        fixture.probe();
        process = fixture.launch({"-e"});
        ASSERT_TRUE(process->waitFor("Launched!"));
    }

    // The status, or an empty object while the service answers nothing.
    json status(const std::string& id)
    {
        const json reply = json::parse(request("status/get", "", id, 1000), nullptr, false);
        return reply.is_object() ? reply : json::object();
    }

    static constexpr int SilentStartMs = 20000;
    Clock::time_point launched;
};

// The start gives up on a silent board once its first reads went
// unanswered: "service" turns true with the link inactive, a sale is
// refused with 80 at once, and the status poll takes the board up once it
// answers, after which a sale runs.
TEST_F(SilentAtStart, ServiceComesUpWithTheLinkInactiveAndTakesTheBoardUpLater)
{
    int n = 0;
    ASSERT_TRUE(eventually([&] { return status("st" + std::to_string(n++))["data"]["service"] == true; },
                           SilentStartMs - 5000))
        << process->output();
    RecordProperty("serviceTrueMs", std::to_string(msSince(launched)));
    EXPECT_EQ(status("st")["data"]["device"]["active"], false);
    EXPECT_EQ(request("transaction/input/start", "", "s1"), refusedWith(80, "TransmissionTimeout"));

    ASSERT_TRUE(waitForActive(true));
    EXPECT_TRUE(infoShows([](const json& board) { return board["firmware"]["version"] == 100; }, launched,
                          "infoAfterSilentStartMs"))
        << lastInfo();
    EXPECT_EQ(request("transaction/input/start", "", "s2"), ok()) << process->output();
    ASSERT_TRUE(waitPendingInput());
    EXPECT_EQ(request("transaction/input/pause", "", "p2"), ok(R"({"escrow":{"physical":{},"virtual":{}}})"));
    EXPECT_EQ(request("transaction/input/cancel", "", "c2"), ok());
    EXPECT_NE(next("transaction/input/cancel/finished/c2"), "");
}

// A fresh board takes the service's layout and restarts first: the start's
// own installation of firmware comes only after that restart. An image put
// into "firmwares" once "service" is true is not the start's: it stays
// there for the request that names it.
class FreshBoard : public BoardReturns
{
protected:
    void prepare() override
    {
        fixture.startBoard();
        fixture.board.withState([](BoardEmu::BoardState& s) { s.layoutHash.fill(0x77); });
    }
};

TEST_F(FreshBoard, ImagePutThereAfterTheStartIsLeftForItsRequest)
{
    std::vector<uint8_t> image(0x100 + 300, 0xA5);
    putFirmwareHeader(image, 130);
    writeBytes(fixture.path("firmwares/fw.bin"), image);
    // The start's passes that follow the board's restart.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(std::filesystem::exists(fixture.path("firmwares/fw.bin")));
    EXPECT_FALSE(std::filesystem::exists(fixture.path("firmwares/accepted/fw.bin")));

    EXPECT_EQ(request("board/firmwareUpgrade", R"({"path":"fw.bin"})", "u1"), ok()) << process->output();
    EXPECT_EQ(next("board/firmwareUpgrade/finished/u1", 30000), R"({"completed":true,"data":null})");
    EXPECT_TRUE(std::filesystem::exists(fixture.path("firmwares/fw.bin")));
}

// One way the board comes back, as the service sees it.
struct Return
{
    const char* name;
    std::function<void(ServiceFixture&)> bringBack;
    // The board comes back without its transactions (it restarted without
    // its records); otherwise it still holds the paused sale's.
    bool dropsTheSale = true;
};

void PrintTo(const Return& row, std::ostream* os)
{
    *os << row.name;
}

std::string returnName(const ::testing::TestParamInfo<Return>& info)
{
    return info.param.name;
}

class ReturnPaths : public BoardReturns, public ::testing::WithParamInterface<Return>
{
};

// Whichever way the board comes back, the same things follow it: a paused
// sale whose transaction the board dropped ends by itself (one the board
// still holds stays paused for its client, and the board's set-up waits
// for it), and once the board is set up again "info" as the board now
// describes itself (here with new firmware), "configuration", and "status"
// with the link active.
TEST_P(ReturnPaths, RefreshWhatDependsOnTheBoard)
{
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    oneCoinPaused();
    ASSERT_FALSE(HasFatalFailure());
    fixture.board.setRestartForgetsTransaction(true);
    ProbeClient& probe = fixture.probe();
    const size_t configurations = probe.messagesOn(topic("configuration")).size();
    fixture.board.withState([](BoardEmu::BoardState& s) { s.firmwareVersion = 101; });
    const auto from = Clock::now();
    GetParam().bringBack(fixture);

    if (GetParam().dropsTheSale) {
        const json end = json::parse(next("transaction/input/recover/finished/s1", 60000), nullptr, false);
        ASSERT_TRUE(end.is_object()) << process->output();
        EXPECT_EQ(end["error"]["code"], 152) << end;
        EXPECT_EQ(end["data"]["captured"]["carousel"], json({{"0", 1}})) << end;
    } else {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        EXPECT_TRUE(probe.messagesOn(topic("transaction/input/recover/finished/s1")).empty());
        EXPECT_EQ(request("transaction/input/accept", "", "a1"), ok());
        EXPECT_EQ(next("transaction/input/accept/finished/a1", 30000), ok(R"({"captured":{"carousel":{"0":1},"coinbox":{}}})"));
    }

    EXPECT_TRUE(infoShows([](const json& board) { return board["firmware"]["version"] == 101; }, from,
                          "infoRefreshedMs"))
        << lastInfo() << process->output();
    EXPECT_TRUE(eventually([&] { return probe.messagesOn(topic("configuration")).size() > configurations; }, 30000));
    EXPECT_TRUE(eventually(
        [&] {
            const auto statuses = probe.messagesOn(topic("status"));
            return !statuses.empty()
                && json::parse(statuses.back().payload, nullptr, false)["device"]["active"] == true;
        },
        30000));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ReturnPaths,
    ::testing::Values(
        // The status poll finds the restart marker gone.
        Return {"BoardRestarts", [](ServiceFixture& f) { f.emulator.restart(); }},
        // The device is unplugged and plugged in again: the link reopens it,
        // and behind it may be another board.
        Return {"DeviceReopened",
                [](ServiceFixture& f) {
                    f.emulator.stop();
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    f.emulator.start();
                },
                false},
        // The link goes down with the board's power and comes back active.
        Return {"LinkActiveAgain", [](ServiceFixture& f) { f.board.powerCut(3000); }},
        // A board without its card is set up without its records, and
        // announced all the same.
        Return {"WithoutItsCard",
                [](ServiceFixture& f) {
                    f.board.withState([](BoardEmu::BoardState& s) { s.statusFlags = 0x20; });
                    f.emulator.restart();
                }}),
    returnName);

// A reboot of a board without its card completes, once, when the board is
// set up again.
TEST_F(BoardReturns, RebootOfABoardWithoutItsCardCompletes)
{
    fixture.board.withState([](BoardEmu::BoardState& s) { s.statusFlags = 0x20; });
    ASSERT_EQ(request("board/reboot", "", "r1"), ok());
    EXPECT_EQ(next("board/reboot/finished/r1", 30000), R"({"completed":true})");
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(fixture.probe().messagesOn(topic("board/reboot/finished/r1")).size(), 1u);
}

// Right after the reboot's answer the board answers nothing for 60 s: the
// reboot keeps other operations out 30 s at most, and its completion comes,
// once, when the board is set up again.
TEST_F(BoardReturns, RebootOfASilentBoardIsBoundedAndCompletes)
{
    constexpr int SilentMs = 60000;
    ASSERT_EQ(request("board/reboot", "", "r1"), ok());
    const auto answered = Clock::now();
    fixture.emulator.silence(SilentMs);
    // A pay-out half a second later is refused (150, not 80 once a silent
    // board has kept it waiting): the reboot still runs, its board silent
    // since its restart.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(request("transaction/output", R"({"carousel":{"0":1}})", "o1", 40000), InProgress);

    // A file read into a folder that does not exist touches nothing: once
    // the reboot lets it in, it is refused with 226 at once.
    const std::string read = R"({"local":"missing/copy.txt","remote":"hello.txt"})";
    std::string reply = InProgress;
    long long admittedMs = 0;
    for (int n = 0; reply == InProgress && msSince(answered) < SilentMs; ++n) {
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
        const auto sent = Clock::now();
        reply = request("board/file/read", read, "f" + std::to_string(n));
        admittedMs = std::chrono::duration_cast<std::chrono::milliseconds>(sent - answered).count();
    }
    RecordProperty("rebootKeepsOutMs", std::to_string(admittedMs));
    EXPECT_EQ(reply, refusedWith(226, "FileNotFound"));
    // 30 s and the requests' own pace; the fault was 36 s and more.
    EXPECT_LT(admittedMs, 34000);
    EXPECT_GE(admittedMs, 29000);

    const std::string finished = next("board/reboot/finished/r1", SilentMs + 60000);
    RecordProperty("rebootFinishedMs", std::to_string(msSince(answered)));
    EXPECT_EQ(finished, R"({"completed":true})");
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(fixture.probe().messagesOn(topic("board/reboot/finished/r1")).size(), 1u);
}

// Another board takes the place of the one a paused sale holds its
// transaction on: once it answers, the sale's transaction is closed in the
// register with the flag of a transaction the board no longer knows, and
// the sale's client is told, without asking.
TEST_F(BoardReturns, PausedSaleOnAReplacedBoardEnds)
{
    ASSERT_EQ(request("transaction/input/start", "", "s1"), ok());
    oneCoinPaused();
    constexpr int AwayMs = 3000;
    fixture.board.replace(AwayMs);
    const auto back = Clock::now() + std::chrono::milliseconds(AwayMs);

    const std::string recovered = next("transaction/input/recover/finished/s1", 60000);
    RecordProperty("recoverFinishedAfterBoardBackMs", std::to_string(msSince(back)));
    // Well before a client's next step would have found it (25 s and more).
    EXPECT_LT(msSince(back), 20000);
    const json end = json::parse(recovered, nullptr, false);
    ASSERT_TRUE(end.is_object()) << recovered;
    EXPECT_EQ(end["completed"], false) << recovered;
    EXPECT_EQ(end["error"]["code"], 152) << recovered;
    EXPECT_EQ(end["data"]["captured"]["carousel"], json({{"0", 1}})) << recovered;

    EXPECT_TRUE(tampered());
    const std::string log = fixture.readFile("registerInFile/tampered-events.txt");
    EXPECT_TRUE(log.find("2457") != std::string::npos || log.find("TransactionStatus") != std::string::npos)
        << log;
    const json transaction = json::parse(request("transaction/get", "", "t1"), nullptr, false);
    EXPECT_EQ(transaction["data"]["state"]["finished"], true) << transaction;
    EXPECT_EQ(transaction["data"]["state"]["error"], true) << transaction;
    EXPECT_EQ(json::parse(request("register/get", "", "g1"), nullptr, false)["data"]["carousel"]["0"], 1);
    // The client's accept finds no sale any more.
    EXPECT_NE(request("transaction/input/accept", "", "a1"), ok());
}

} // namespace
