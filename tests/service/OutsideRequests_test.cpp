// What any client of the broker may send the real service: documents nested
// past every limit, payloads of megabytes, names with line feeds or longer
// than a file system takes, numbers past their fields, configuration writes
// the service could not run with, passwords in unreadable payloads, refused
// requests in the middle of a transfer. Each is answered at once with its
// refusal (or a sound answer), the service answers the next request, and
// nothing of the configuration file, the register files or the board
// changed.

#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"
#include "support/TestFiles.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// "At once" is not a speed figure here: an answer held behind a wait of
// its own (the flow lock's 5 s, a transfer's end, the board's answer wait)
// comes later than this, a loaded machine's answer well before it. The
// sanitizer builds run the service several times slower.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int AnswerWithinMs = 5000;
#else
constexpr int AnswerWithinMs = 4000;
#endif

const char* const PasswordMarker = "marker-5b1e-password";

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

std::string malformedJson() { return R"({"completed":false,"error":{"description":"Malformed json"}})"; }

// An object of unknown members, about this many bytes.
std::string unknownMembers(std::size_t bytes)
{
    std::string text = "{";
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":" + std::to_string(i);
    }
    return text + "}";
}

Bytes pattern(std::size_t size)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
    }
    return bytes;
}

// A node's set answered with the node's own refusal 201.
bool nodeRefused(const std::string& reply, const std::string& node)
{
    const json answer = json::parse(reply, nullptr, false);
    return answer.is_object() && answer.value("completed", true) == false
        && answer["error"][node]["code"] == 201;
}

class OutsideRequestsTest : public RpcTest
{
protected:
    // A transfer that runs while a row's request is refused.
    struct Transfer
    {
        std::string name;     // "board/file/read" or "board/firmwareUpgrade"
        std::string payload;
        std::string id;
    };

    struct Row
    {
        std::string what;
        std::string name;
        std::string payload;
        std::function<bool(const std::string& reply)> answered;
        // Started first and awaited after the row's answer; its completion
        // and its progress must be those of a transfer nobody disturbed.
        std::optional<Transfer> running {};
    };

    // The service logs what it publishes, so that its own answer times show.
    void SetUp() override
    {
        fixture.board.storeFile("big.bin", pattern(BigFile));
        fixture.writeConfig(R"(, "log": {"published": true})");
        process = fixture.launchReady();
        ASSERT_TRUE(process->waitFor("Launched!"));
    }

    // What of the board a request could change.
    std::string boardState(bool withFirmware)
    {
        return fixture.board.withState([withFirmware](BoardEmu::BoardState& s) {
            std::ostringstream out;
            out << "clock " << s.clockOffset << " flags " << s.bootloaderFlags << " tampered " << s.tampered
                << " transactions " << s.transactions.size() << " current " << s.currentTransaction;
            for (const auto slot : s.scratchpad) {
                out << " pad " << slot;
            }
            for (const auto& file : s.files) {
                if (file.second.exists) {
                    out << " file " << file.first << ":" << file.second.content.size();
                }
            }
            for (const auto& peripheral : s.peripherals) {
                out << " id";
                for (const auto byte : peripheral.second.id) {
                    out << ' ' << static_cast<int>(byte);
                }
            }
            if (withFirmware) {
                out << " firmware " << (s.acceptedImage ? s.acceptedImage->size() : 0);
            }
            return out.str();
        });
    }

    // The register files and the hash chain, byte by byte.
    std::map<std::string, std::string> registerFiles()
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : fs::directory_iterator(fixture.path("registerInFile"))) {
            files[entry.path().filename().string()] = fixture.readFile("registerInFile/" + entry.path().filename().string());
        }
        files["HEAD"] = fixture.readFile("HEAD");
        return files;
    }


    // Seconds since the service opened its log, of the first line holding
    // the needle; negative when there is none.
    double loggedAt(const std::string& needle)
    {
        const std::string output = process->output();
        const std::size_t found = output.find(needle);
        if (found == std::string::npos) {
            return -1;
        }
        const std::size_t line = output.rfind('\n', found);
        const std::size_t open = output.find('[', line == std::string::npos ? 0 : line);
        return open < found ? std::stod(output.substr(open + 1)) : -1;
    }

    // How long the service took from taking the request off the broker to
    // publishing its answer: a payload of megabytes spends a while in the
    // broker and the client libraries first, which is not the service's.
    int serviceMs(const std::string& name, const std::string& id)
    {
        const std::string answered = "message (qos=1): " + name + "/response/" + id;
        EXPECT_TRUE(process->waitFor(answered));
        const double in = loggedAt("Detected RPC command '" + name + "' with id '" + id + "'");
        const double out = loggedAt(answered);
        EXPECT_GE(in, 0);
        return static_cast<int>((out - in) * 1000);
    }

    std::vector<int> progressOf(const std::string& transfer)
    {
        std::vector<int> percents;
        for (const auto& message : fixture.probe().messagesOn(topic(transfer + "/progress"))) {
            percents.push_back(json::parse(message.payload)["percent"].get<int>());
        }
        return percents;
    }

    // Long enough a transfer that the refusal comes while it runs.
    static constexpr std::size_t BigFile = 192 * 1024;
};

TEST_F(OutsideRequestsTest, EveryRequestIsAnsweredAtOnceAndChangesNothing)
{
    ASSERT_TRUE(process->waitFor("Detected app path"));
    // The image of the upgrade that runs while another is refused.
    Bytes image = pattern(BigFile);
    putFirmwareHeader(image, 150);
    writeBytes(fixture.path("firmwares/fw.bin"), image);
    // The refused transfers fail on the engine's own checks, after the
    // adapter took their names.
    writeBytes(fixture.path("firmwares/plain.bin"), Bytes(600, 0));

    const auto refusedWith201 = [](const std::string& reply) { return reply == invalidArgument(); };
    const auto transferRunning = [](const std::string& reply) {
        return reply == refusedWith(150, "TransactionInProgress");
    };
    const auto malformed = [](const std::string& reply) { return reply == malformedJson(); };
    const auto configRefused = [](const std::string& reply) { return nodeRefused(reply, "config"); };
    const std::string deep = nested(100000);
    const std::string megabyte(1024 * 1024, 'p');
    const std::string afterNul = std::string(1, '\0') + "garbage";

    const std::vector<Row> table = {
        {"deep document on status/get", "status/get", deep,
         [](const std::string& reply) { return json::parse(reply)["data"].contains("service"); }},
        {"deep document on the register's set", "register/set", deep, malformed},
        {"deep document inside transaction/output", "transaction/output", R"({"carousel":)" + deep + "}",
         refusedWith201},
        {"deep document on the config node's set", "config/set", deep, malformed},
        // A document the service would take, then a zero byte and more: the
        // payload is read whole, as it is with text after the document.
        {"pay-out with a zero byte after it", "transaction/output", R"({"carousel":{"0":1}})" + afterNul,
         refusedWith201},
        {"register's set with a zero byte after it", "register/set", R"({"carousel":{"0":5}})" + afterNul, malformed},
        {"config node's set with a zero byte after it", "config/set", R"({"device":{"statusPeriod":150}})" + afterNul,
         malformed},
        {"firmware path of 1 MB", "board/firmwareUpgrade", R"({"path":")" + megabyte + "\"}", refusedWith201},
        {"firmware path of 10 MB", "board/firmwareUpgrade", R"({"path":")" + std::string(10 * 1024 * 1024, 'q') + "\"}",
         refusedWith201},
        {"local name with a line feed", "board/file/read", R"({"local":"a\nb","remote":"big.bin"})", refusedWith201},
        {"local name of 256 characters", "board/file/read",
         R"({"local":")" + std::string(256, 'n') + R"(","remote":"big.bin"})", refusedWith201},
        {"local name of 5000 characters", "board/file/read",
         R"({"local":")" + std::string(5000, 'n') + R"(","remote":"big.bin"})", refusedWith201},
        {"board name with a control character", "board/file/delete", R"({"remote":"big\u0001.bin"})",
         refusedWith201},
        {"clock past 32 bits", "board/clock/set", "4294967301",
         [](const std::string& reply) { return nodeRefused(reply, "board/clock"); }},
        {"hopper value and count past 32 bits", "peripheral/hopper/1/configure",
         R"({"value":4294967306,"count":4294967301})", refusedWith201},
        {"config document that is an array", "config/set", "[1,2]", configRefused},
        {"config document that is a text", "config/set", "\"x\"", configRefused},
        {"config document that is a number", "config/set", "5", configRefused},
        {"config document that is null", "config/set", "null", configRefused},
        {"status period 0", "config/set", R"({"device":{"statusPeriod":0}})", configRefused},
        {"status period of the wrong type", "config/set", R"({"device":{"statusPeriod":"x"}})", configRefused},
        {"baud rate of the wrong type", "config/set", R"({"device":{"driver":{"baudRate":"fast"}}})", configRefused},
        {"password without a user name", "config/set", R"({"mqtt":{"password":"x"}})", configRefused},
        // Beyond the bound: refused when it arrives, before any handler.
        {"config document of 11 MB", "config/set", unknownMembers(11 * 1024 * 1024), refusedWith201},
        {"malformed root set with a password", "set", std::string(R"({"password":")") + PasswordMarker + "\",",
         malformed},
        // A transfer runs: another is refused with 150 before anything of it
        // is looked at.
        {"refused read while a read runs", "board/file/read", R"({"local":"../x","remote":"big.bin"})",
         transferRunning, Transfer {"board/file/read", R"({"local":"big.bin","remote":"big.bin"})", "run-read"}},
        {"refused upgrade while an upgrade runs", "board/firmwareUpgrade", R"({"path":"plain.bin"})",
         transferRunning, Transfer {"board/firmwareUpgrade", R"({"path":"fw.bin"})", "run-fw"}},
    };

    const std::string config = fixture.readFile("coffrex.json");
    const auto registerBefore = registerFiles();
    int n = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        // Ids of one length: none is the beginning of another.
        const std::string id = (n < 10 ? "o0" : "o") + std::to_string(n);
        ++n;
        const std::string board = boardState(!row.running);
        std::size_t progressBefore = 0;
        if (row.running) {
            progressBefore = progressOf(row.running->name).size();
            ASSERT_EQ(request(row.running->name, row.running->payload, row.running->id), ok());
            // Under way: its first steps are out.
            ASSERT_TRUE(fixture.probe().waitForCount(topic(row.running->name + "/progress"), progressBefore + 2,
                                                     15000));
        }

        const std::string reply = request(row.name, row.payload, id);
        EXPECT_TRUE(row.answered(reply)) << reply.substr(0, 300);
        const int answeredMs = serviceMs(row.name, id);
        RecordProperty(id + "-ms", answeredMs);
        EXPECT_LE(answeredMs, AnswerWithinMs);
        const json status = json::parse(request("status/get", "", id + "-status"), nullptr, false);
        EXPECT_TRUE(status.is_object() && status.value("completed", false)) << "status/get after the row";

        if (row.running) {
            // Still running when the refusal came: its completion comes
            // later, under its own id, and its progress never went back.
            const auto done = fixture.probe().waitFor(topic(row.running->name + "/finished/" + row.running->id), 60000);
            ASSERT_TRUE(done);
            EXPECT_EQ(done->payload, ok());
            const auto refusalAt = fixture.probe().messagesOn(topic(row.name + "/response/" + id)).front().at;
            EXPECT_GT(done->at, refusalAt) << "the transfer had ended before the refusal";
            const std::vector<int> all = progressOf(row.running->name);
            const std::vector<int> mine(all.begin() + static_cast<long>(progressBefore), all.end());
            EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end())) << ::testing::PrintToString(mine);
            EXPECT_EQ(mine.back(), 100);
        }
        EXPECT_TRUE(fixture.probe().messagesOn(topic(row.name + "/finished/" + id)).empty());
        EXPECT_EQ(boardState(!row.running), board);
        EXPECT_EQ(fixture.readFile("coffrex.json"), config);
        EXPECT_EQ(registerFiles(), registerBefore);
    }
    EXPECT_EQ(process->output().find(PasswordMarker), std::string::npos);
}

} // namespace
