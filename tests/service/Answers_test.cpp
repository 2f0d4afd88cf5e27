// What the service answers is what is true: a set answers the value it set
// and a later get and the retained node agree with it; a name the checks
// allow works end to end; a member of the wrong type is refused and changes
// nothing; a password never reaches the log, whatever its type. Each row
// runs against the real coffrex, its own broker and the emulated board.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/TestFiles.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

// Each password payload below carries this text, so a single search of the process output can show
// whether any of it was logged, whatever type held it.
const char* const PasswordMarker = "marker-37-password";
// The carousel id is set in upper case; LowerId is the same id in lower case, which the set's
// answer, the get and both retained nodes are expected to show.
const char* const UpperId = "0123456789AB:CDEF01234567:89ABCDEF0123:456789ABCDEF";
const char* const LowerId = "0123456789ab:cdef01234567:89abcdef0123:456789abcdef";

// With exceptions off, malformed text yields a discarded value instead of throwing, so the checks
// that call this fail rather than abort the test.
json parsed(const std::string& text) { return json::parse(text, nullptr, false); }

// A node's set refused with 201 for the part named.
bool refusedAt(const std::string& reply, const std::string& part)
{
    // A missing "completed" defaults to true, so a reply without it does not count as refused; the
    // named part must also carry code 201.
    const json answer = parsed(reply);
    return answer.is_object() && answer.value("completed", true) == false && answer.contains("error")
        && answer["error"].contains(part) && answer["error"][part]["code"] == 201;
}

// Each test launches its own process against a configuration written in SetUp, so the logging
// switches below hold for every row.
class AnswersTest : public RpcTest
{
protected:
    // Received and published payloads are logged at debug level, so that a
    // password shown anywhere would show.
    void SetUp() override
    {
        // The two file-read rows fetch this file, and their checks expect the local copy to read
        // "hello".
        fixture.board.storeFile("hello.txt", {'h', 'e', 'l', 'l', 'o'});
        // Received and published payloads are logged with their contents, so the password checks
        // at the end have real log lines to search.
        fixture.writeConfig(R"(, "log": {"received": true, "published": true, "payload": true})");
        // The launch, the "Launched!" line and the active state are all awaited before any row is
        // sent, so no row races the start-up.
        process = fixture.launchReady();
        ASSERT_TRUE(process->waitFor("Launched!"));
        ASSERT_TRUE(waitForActive(true));
    }

    json data(const std::string& name, const std::string& payload = std::string())
    {
        const json answer = parsed(fixture.call(name, payload));
        // A failed, refused or unparsable call returns null, so a comparison with an expected
        // value fails; for example, a null registerBefore stops the test at the assert below.
        return answer.is_object() && answer.value("completed", false) ? answer["data"] : json();
    }

    // The retained value of a top-level node as a subscriber that comes now
    // finds it, once it shows what the check wants (the republication runs
    // after the answer, on a thread of its own).
    json retained(const std::string& node, const std::function<bool(const json&)>& wanted)
    {
        // Stays null if no retained message ever arrives; otherwise holds the last one seen, even
        // if it never passed the check, so the caller's EXPECT shows what a late subscriber found.
        json value;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // Each try waits up to 2 s and then pauses 200 ms, for at most 20 s in all.
        for (int n = 0; std::chrono::steady_clock::now() < end; ++n) {
            // A new client with a fresh id on each try, so the broker hands it the retained
            // message as it stands now.
            ProbeClient late(fixture.broker.url(), "late-" + std::to_string(n));
            if (late.connect() && late.subscribe(topic(node), 0)) {
                const auto message = late.waitFor(topic(node), 2000);
                // Only a retained message counts; a live publish is not what a late subscriber
                // would find.
                if (message && message->retained) {
                    value = parsed(message->payload);
                    if (wanted(value)) {
                        return value;
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return value;
    }

    std::size_t boardTransactions()
    {
        // Counts the transactions the emulated board holds; the refused output rows must leave
        // this count as it was before the rows.
        return fixture.board.withState([](BoardEmu::BoardState& s) { return s.transactions.size(); });
    }
};

TEST_F(AnswersTest, EachAnswerIsWhatHolds)
{
    // One row is one request, the check of its reply and, optionally, the checks that must hold
    // once it is answered.
    struct Row
    {
        std::string what;
        std::string name;
        std::string payload;
        std::function<bool(const std::string& reply)> answered;
        // What a get, the retained nodes and the board show afterwards.
        std::function<void()> agrees;
    };
    // Compares the raw reply text byte for byte, so any change in member order or spacing fails
    // it.
    const auto exactly = [](const std::string& expected) {
        return [expected](const std::string& reply) { return reply == expected; };
    };
    const auto refused = [](const std::string& part) {
        return [part](const std::string& reply) { return refusedAt(reply, part); };
    };
    // A reply without "completed" counts as not completed.
    const auto completed = [](const std::string& reply) { return parsed(reply).value("completed", false); };

    // The 250- and 255-byte local names must complete, and a 256-byte one further down must be
    // refused at once.
    const std::string longName(250, 'n');
    const std::string longestName(255, 'm');
    const json registerBefore = data("register/get");
    ASSERT_TRUE(registerBefore.is_object());
    // Checks both the get and the retained register node against the snapshot taken before any row
    // ran.
    const auto registerUnchanged = [this, registerBefore] {
        EXPECT_EQ(data("register/get"), registerBefore);
        EXPECT_EQ(retained("register", [](const json&) { return true; }), registerBefore);
    };
    const std::size_t transactionsBefore = boardTransactions();

    // The rows run in order and share state: the id set by the carousel row is the one the later
    // "no text" row expects unchanged, and the register set of carousel 0 comes after every
    // refused register row, so their snapshot still holds.
    const std::vector<Row> rows = {
        {"the clock set answers the clock written, and a get reads it", "board/clock/set", "1800000000",
         exactly(ok("1800000000")),
         [this] {
             const json clock = data("board/clock/get");
             ASSERT_TRUE(clock.is_number_unsigned());
             // The window allows up to 30 s between the set and this get.
             EXPECT_GE(clock.get<uint64_t>(), 1800000000u);
             EXPECT_LE(clock.get<uint64_t>(), 1800000030u);
         }},
        {"the updater flags set shows the board's options in every later get", "bootloader/flags/set",
         R"({"noBackup":true,"ignoreBoard":true})",
         [](const std::string& reply) {
             const json flags = parsed(reply)["data"];
             // allowDowngrade was not named in the set and must still read false.
             return flags["noBackup"] == true && flags["ignoreBoard"] == true && flags["allowDowngrade"] == false;
         },
         [this] {
             const json flags = data("bootloader/flags/get");
             EXPECT_EQ(flags["noBackup"], true);
             EXPECT_EQ(flags["ignoreBoard"], true);
             EXPECT_EQ(flags["allowDowngrade"], false);
             // Two gets in a row must agree, so the flags shown do not change between reads.
             EXPECT_EQ(flags, data("bootloader/flags/get"));
         }},
        {"a carousel id set shows in the get and in the retained peripheral and info nodes",
         "peripheral/carousel/2/set", std::string(R"({"id":")") + UpperId + "\"}",
         [](const std::string& reply) { return parsed(reply)["data"]["id"] == LowerId; },
         [this] {
             EXPECT_EQ(data("peripheral/carousel/2/get")["id"], LowerId);
             EXPECT_EQ(data("info/peripheral/carousel/2/id/get"), LowerId);
             // Waits until the peripheral node's retained value carries the new id, then checks
             // it.
             EXPECT_EQ(retained("peripheral", [](const json& v) { return v["carousel"]["2"]["id"] == LowerId; })
                           ["carousel"]["2"]["id"],
                       LowerId);
             EXPECT_EQ(retained("info", [](const json& v) { return v["peripheral"]["carousel"]["2"]["id"] == LowerId; })
                           ["peripheral"]["carousel"]["2"]["id"],
                       LowerId);
         }},
        {"a file read to a local name of 250 bytes completes", "board/file/read",
         R"({"local":")" + longName + R"(","remote":"hello.txt"})", exactly(ok()),
         [this, longName] {
             // The completion is looked up under the id idOf gives this row.
             EXPECT_EQ(next("board/file/read/finished/read-250"),
                       R"({"completed":true,"data":null})");
             // The file lands under files/ with the full 250-byte name, holding the board file's
             // content.
             EXPECT_EQ(fixture.readFile("files/" + longName), "hello");
         }},
        {"a file read to a local name of 255 bytes completes", "board/file/read",
         R"({"local":")" + longestName + R"(","remote":"hello.txt"})", exactly(ok()),
         [this, longestName] {
             EXPECT_EQ(next("board/file/read/finished/read-255"), R"({"completed":true,"data":null})");
             EXPECT_EQ(fixture.readFile("files/" + longestName), "hello");
         }},
        {"a local name of 256 bytes is refused at once", "board/file/read",
         R"({"local":")" + std::string(256, 'x') + R"(","remote":"hello.txt"})", exactly(invalidArgument()),
         nullptr},
        {"an output of zero coins is refused like an empty one", "transaction/output", R"({"carousel":{"0":0}})",
         exactly(invalidArgument()),
         [this, transactionsBefore] { EXPECT_EQ(boardTransactions(), transactionsBefore); }},
        {"an output of zero coins in both maps is refused", "transaction/output",
         R"({"carousel":{"0":0},"hopper":{"1":0}})", exactly(invalidArgument()),
         [this, transactionsBefore] { EXPECT_EQ(boardTransactions(), transactionsBefore); }},
        {"a register set with a number for the escrow is refused", "register/set",
         R"({"carousel":{"0":7},"escrow":5})", refused("register"), registerUnchanged},
        {"a register set with a text for the escrow is refused", "register/set",
         R"({"carousel":{"0":7},"escrow":"junk"})", refused("register"), registerUnchanged},
        {"a register set with a number for a map is refused", "register/set", R"({"carousel":5})",
         refused("register"), registerUnchanged},
        {"a register set with an array for a map is refused, not read by index", "register/set",
         R"({"carousel":[5]})", refused("register"), registerUnchanged},
        {"a register set with an array for a coin-value map is refused", "register/set", R"({"coinbox":[0,3]})",
         refused("register"), registerUnchanged},
        {"a register set with an array for the virtual escrow is refused", "register/set",
         R"({"escrow":{"virtual":[1]}})", refused("register"), registerUnchanged},
        {"a register set with a number for the physical escrow is refused", "register/set",
         R"({"escrow":{"physical":7}})", refused("register"), registerUnchanged},
        {"an array written below the register is refused", "register/carousel/set", "[5,6]", refused("register"),
         registerUnchanged},
        {"a board set naming a read-only node is refused", "board/set", R"({"status":{"uptime":5}})",
         refused("board/status/uptime"), nullptr},
        {"a board set writing the clock and a read-only node changes nothing", "board/set",
         R"({"clock":5,"status":{"uptime":5}})", refused("board/status/uptime"),
         [this] { EXPECT_GE(data("board/clock/get").get<uint64_t>(), 1800000000u); }},
        {"a branch given a number is refused", "board/set", R"({"status":5})", refused("board/status"), nullptr},
        {"a peripheral set naming a hopper's id is refused", "peripheral/set", R"({"hopper":{"1":{"id":"x"}}})",
         refused("peripheral/hopper/1"), nullptr},
        {"a carousel id that is no text is refused", "peripheral/carousel/2/set", R"({"id":5})",
         refused("peripheral/carousel/2"), [this] { EXPECT_EQ(data("peripheral/carousel/2/get")["id"], LowerId); }},
        {"unknown members stay ignored", "board/set", R"({"nothing":1})", completed, nullptr},
        {"a register set keeps what it does not name and shows in the get and the retained node", "register/set",
         R"({"carousel":{"0":3}})", completed,
         [this] {
             EXPECT_EQ(data("register/get")["carousel"]["0"], 3);
             // Only the named carousel is checked here; registerBefore's other members are not
             // compared again.
             EXPECT_EQ(retained("register", [](const json& v) { return v["carousel"]["0"] == 3; })["carousel"]["0"], 3);
         }},
        {"a password array in config/set is refused and not logged", "config/set",
         std::string(R"({"mqtt":{"password":[")") + PasswordMarker + "\"]}}",
         [](const std::string& reply) { return !parsed(reply).value("completed", true); }, nullptr},
        {"a password object in config/mqtt/set is refused and not logged", "config/mqtt/set",
         std::string(R"({"password":{"a":")") + PasswordMarker + "\"}}",
         [](const std::string& reply) { return !parsed(reply).value("completed", true); }, nullptr},
        {"a password object in the root set is refused and not logged", "set",
         std::string(R"({"config":{"mqtt":{"password":{"a":[")") + PasswordMarker + "\"]}}}}",
         [](const std::string& reply) { return !parsed(reply).value("completed", true); }, nullptr},
    };

    // Ids of the file reads, named so that their completions can be found.
    const auto idOf = [&](const Row& row, std::size_t index) {
        // The two file reads get fixed ids, found by the long name in their payload, so their
        // checks can find the completion topic; every other row is sent as row-<index>.
        if (row.name == "board/file/read" && row.payload.find(longName) != std::string::npos) {
            return std::string("read-250");
        }
        if (row.name == "board/file/read" && row.payload.find(longestName) != std::string::npos) {
            return std::string("read-255");
        }
        return "row-" + std::to_string(index);
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.what);
        // The reply is checked as the row's only request; the agrees checks then see the state it
        // left.
        const std::string reply = request(row.name, row.payload, idOf(row, i));
        EXPECT_TRUE(row.answered(reply)) << reply;
        // Rows with no follow-up check carry nullptr and skip this step.
        if (row.agrees) {
            row.agrees();
        }
    }

    // Nothing of a password went to the log, received, published or refused.
    EXPECT_TRUE(process->waitFor("config/mqtt/set"));
    // Searches the whole output only after the config/mqtt/set line appears, so the password
    // requests have been logged by then.
    EXPECT_EQ(process->output().find(PasswordMarker), std::string::npos);
    // The debug lines that would have shown it were written.
    EXPECT_NE(process->output().find("Notifying configurables"), std::string::npos);
}

} // namespace
