// docs/MQTT.md is the integrator's only reference: every example block in it
// is run here, in the order written, against the real coffrex on the sample
// layout, its own broker and the emulated board, and every answer and every
// message must have the documented shape and codes. Every request name the
// service subscribes (state nodes aside) must have an example.
//
// Example blocks are fenced code blocks whose opening line is exactly
// "```mqtt-example"; everything outside them is prose and not read. Inside,
// each line is blank or one of:
//   > NAME/request/ID PAYLOAD   a request (the payload may be absent); ids
//                               are unique in the reference
//   < JSON                      the answer to the request before it
//   ~ TOPIC JSON                a message the service publishes; those
//                               after one request, board line or plain
//                               message in the order published, and a
//                               completion after its request's answer
//   @ TOPIC PAYLOAD             a message published on TOPIC as it is
//   ! LINE                      a line for the emulated board's control
//                               FIFO, sent again while the board has no
//                               coin input waiting; "! LINE (N times)"
//                               sends it N times
//   = TEXT                      the tamper log's last line holds TEXT (the
//                               cause of the flag the example raised)
//   % disk full, % disk room    the register's disk refuses every write
//                               that makes a file grow, or has room again
//
// With COFFREX_REFERENCE_WRITE=PATH the run also writes the reference to PATH
// with every "<" and "~" line as the service answered it: that is how the
// examples are made.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "BoardControl.h"
#include "common/TamperedReason.h"
#include "engine/TamperCause.h"
#include "support/RpcFixture.h"
#include "support/TestFiles.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

// The source tree: the test data folder is tests/service/data in it (which
// need not exist, so no ".." through it).
std::string sourceDir()
{
    std::string path = COFFREX_TEST_DATA;
    for (int level = 0; level < 3; ++level) {
        path = path.substr(0, path.rfind('/'));
    }
    return path;
}

const std::string SourceDir = sourceDir();
const char* const BlockStart = "```mqtt-example";
const char* const BlockEnd = "```";

std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct Step
{
    char kind = 0;
    std::string first;  // name, topic or control line
    std::string rest;   // payload or expected JSON
    std::size_t line = 0;
};

// The example lines, in order, with their line numbers; fails on a line of
// an example block that has none of the forms.
std::vector<Step> parseExamples(const std::vector<std::string>& lines)
{
    std::vector<Step> steps;
    bool inside = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (!inside) {
            inside = line == BlockStart;
            continue;
        }
        if (line == BlockEnd) {
            inside = false;
            continue;
        }
        if (line.find_first_not_of(' ') == std::string::npos) {
            continue;
        }
        Step step;
        step.kind = line[0];
        step.line = i;
        const std::string body = line.size() > 2 && line[1] == ' ' ? line.substr(2) : std::string();
        const std::size_t blank = body.find(' ');
        switch (step.kind) {
        case '>':
        case '~':
        case '@':
            step.first = body.substr(0, blank);
            step.rest = blank == std::string::npos ? std::string() : body.substr(blank + 1);
            break;
        case '<':
        case '!':
        case '=':
        case '%':
            step.rest = body;
            break;
        default:
            ADD_FAILURE() << "line " << i + 1 << " of an example block has no known form: " << line;
            continue;
        }
        if (body.empty() || (step.kind == '~' && step.rest.empty())) {
            ADD_FAILURE() << "line " << i + 1 << " of an example block is incomplete: " << line;
            continue;
        }
        steps.push_back(step);
    }
    EXPECT_FALSE(inside) << "an example block is not closed";
    return steps;
}

// Same shape: the same JSON types (numbers alike), objects with the same
// members, arrays of the same length; the members that say how a request
// ended ("completed", "code", "what") and every boolean equal.
bool sameShape(const json& expected, const json& actual, const std::string& where, std::string& why)
{
    const auto kind = [](const json& v) { return v.is_number() ? json::value_t::number_float : v.type(); };
    if (kind(expected) != kind(actual)) {
        why = where + ": " + expected.dump() + " documented, " + actual.dump() + " answered";
        return false;
    }
    if (expected.is_object()) {
        for (const auto& member : expected.items()) {
            if (!actual.contains(member.key())) {
                why = where + "/" + member.key() + " missing";
                return false;
            }
        }
        for (const auto& member : actual.items()) {
            if (!expected.contains(member.key())) {
                why = where + "/" + member.key() + " not documented";
                return false;
            }
            const std::string path = where + "/" + member.key();
            const bool telling = member.key() == "code" || member.key() == "what" || member.key() == "completed";
            if (telling && member.value() != expected[member.key()]) {
                why = path + ": " + expected[member.key()].dump() + " documented, " + member.value().dump()
                    + " answered";
                return false;
            }
            if (!sameShape(expected[member.key()], member.value(), path, why)) {
                return false;
            }
        }
        return true;
    }
    if (expected.is_array()) {
        if (expected.size() != actual.size()) {
            why = where + ": " + std::to_string(expected.size()) + " elements documented, "
                + std::to_string(actual.size()) + " answered";
            return false;
        }
        for (std::size_t i = 0; i < expected.size(); ++i) {
            if (!sameShape(expected[i], actual[i], where + "/" + std::to_string(i), why)) {
                return false;
            }
        }
        return true;
    }
    if (expected.is_boolean() && expected != actual) {
        why = where + ": " + expected.dump() + " documented, " + actual.dump() + " answered";
        return false;
    }
    return true;
}

// A request name with its positions as N: the form the reference uses.
std::string pattern(const std::string& name)
{
    // A position, or the wildcard level that stands for every position.
    static const std::regex position("/([0-9]+|\\+)(/|$)");
    return std::regex_replace(name, position, "/N$2");
}

std::string sampleLayout() { return readText(SourceDir + "/scripts/sample/coin_config.xml"); }

class ReferenceTest : public RpcTest
{
protected:
    ReferenceTest()
        : RpcTest(sampleLayout())
    {
    }

    // What the reference says the run has: files/hello.txt beside the
    // executable and an image fw.bin in firmwares.
    void SetUp() override
    {
        std::filesystem::create_directories(fixture.path("files"));
        fixture.writeFile("files/hello.txt", "hello");
        fixture.writeConfig(R"(, "log": {"published": true, "received": true, "subscriptions": true})");
        fixture.environment = {"LD_PRELOAD=" COFFREX_FULL_DISK_PRELOAD,
                               "COFFREX_FULL_DISK_DIR=" + fixture.path("registerInFile") + "/",
                               "COFFREX_FULL_DISK_CONTROL=" + fixture.path("disk-full")};
        process = fixture.launchReady();
        ASSERT_TRUE(process->waitFor("Launched!"));
        // Put there once the service started: the start installs only the
        // images that lay there when it began, so this one is the
        // reference's board/firmwareUpgrade's.
        std::vector<uint8_t> image(4096, 0x5a);
        putFirmwareHeader(image, 130);
        writeBytes(fixture.path("firmwares/fw.bin"), image);
        ASSERT_TRUE(waitForActive(true));
    }

    // The first message on the topic that arrived at or after since, was
    // not taken by an earlier line and has the documented shape (why
    // empty); the last one seen otherwise, with why it differs.
    std::optional<ProbeClient::Received> awaitMessage(const std::string& relative, const json& expected,
                                                      std::chrono::steady_clock::time_point since,
                                                      const std::vector<ProbeClient::Received>& taken, std::string& why)
    {
        const auto isTaken = [&](const ProbeClient::Received& message) {
            return std::any_of(taken.begin(), taken.end(), [&](const ProbeClient::Received& earlier) {
                return earlier.at == message.at && earlier.topic == message.topic;
            });
        };
        std::optional<ProbeClient::Received> last;
        // A completion after a board that stayed silent comes late.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            for (const auto& message : fixture.probe().messagesOn(topic(relative))) {
                if (message.at < since || isTaken(message)) {
                    continue;
                }
                last = message;
                const json value = json::parse(message.payload, nullptr, false);
                if (sameShape(expected, value, relative, why)) {
                    why.clear();
                    return message;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return last;
    }
};

// The tamper section lists every cause the service raises, with the reason
// and the number its log line carries, and no other.
TEST(ReferenceTamper, TheCausesAreTheServicesOwn)
{
    const std::string text = readText(SourceDir + "/docs/MQTT.md");
    const std::string section = text.substr(text.find("\n## Tamper\n"));
    static const std::regex row("\\n\\| ([0-9]+) \\| `([A-Za-z]+)` \\|");
    std::set<std::pair<uint64_t, std::string>> documented;
    for (std::sregex_iterator it(section.begin(), section.end(), row), end; it != end; ++it) {
        documented.insert({std::stoull((*it)[1]), (*it)[2]});
    }
    std::set<std::pair<uint64_t, std::string>> raised;
    for (const TamperCauseEntry& entry : tamperCauses()) {
        raised.insert({entry.location, Common::toStr(entry.reason)});
    }
    EXPECT_EQ(documented, raised);
}

TEST_F(ReferenceTest, EveryExampleIsWhatTheServiceDoes)
{
    const std::string docPath = SourceDir + "/docs/MQTT.md";
    std::vector<std::string> lines;
    {
        std::istringstream in(readText(docPath));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
    }
    ASSERT_FALSE(lines.empty()) << docPath;
    const std::vector<Step> steps = parseExamples(lines);
    ASSERT_FALSE(steps.empty());

    BoardEmu::BoardControl control(fixture.board);
    ProbeClient& probe = fixture.probe();
    std::set<std::string> exemplified;
    std::set<std::string> ids;
    std::string lastReply;
    auto since = std::chrono::steady_clock::now();
    // The lines are written in the order things happen: a message after the
    // one written above it since the same request, board line or plain
    // message, and a completion after its request's answer (a status or an
    // event may come while a request waits for the board, before its
    // answer). answerAt: when the request of the lines being read (id
    // requestId) was answered.
    std::chrono::steady_clock::time_point answerAt {};
    std::string requestId;
    bool requestAnswered = false;
    std::optional<ProbeClient::Received> previous;
    std::size_t previousLine = 0;
    // Every message a line matched: a later line takes another.
    std::vector<ProbeClient::Received> taken;
    for (const Step& step : steps) {
        const std::string at = "docs/MQTT.md:" + std::to_string(step.line + 1);
        SCOPED_TRACE(at);
        switch (step.kind) {
        case '>': {
            since = std::chrono::steady_clock::now();
            const std::size_t marker = step.first.find("/request/");
            ASSERT_NE(marker, std::string::npos) << "no request topic: " << step.first;
            const std::string name = step.first.substr(0, marker);
            EXPECT_TRUE(ids.insert(step.first.substr(marker + 9)).second) << "id used twice: " << step.first;
            exemplified.insert(pattern(name));
            probe.publish(topic(step.first), step.rest);
            const auto reply = probe.waitFor(topic(name + "/response/" + step.first.substr(marker + 9)), 60000);
            lastReply = reply ? reply->payload : std::string();
            requestAnswered = reply.has_value();
            answerAt = reply ? reply->at : std::chrono::steady_clock::time_point {};
            requestId = step.first.substr(marker + 9);
            previous.reset();
            EXPECT_FALSE(lastReply.empty()) << step.first << " was not answered";
            break;
        }
        case '<': {
            const json expected = json::parse(step.rest, nullptr, false);
            ASSERT_FALSE(expected.is_discarded()) << "documented answer is no JSON: " << step.rest;
            std::string why;
            EXPECT_TRUE(sameShape(expected, json::parse(lastReply, nullptr, false), "answer", why))
                << why << "\n  answered " << lastReply;
            lines[step.line] = "< " + lastReply;
            break;
        }
        case '~': {
            const std::string& relative = step.first;
            const json expected = json::parse(step.rest, nullptr, false);
            ASSERT_FALSE(expected.is_discarded()) << "documented message is no JSON: " << step.rest;
            std::string why;
            const auto message = awaitMessage(relative, expected, since, taken, why);
            if (!message) {
                ADD_FAILURE() << "nothing on " << relative;
                break;
            }
            EXPECT_TRUE(why.empty()) << why << "\n  published " << message->payload;
            const auto msAfter = [&](std::chrono::steady_clock::time_point from) {
                return std::chrono::duration<double, std::milli>(message->at - from).count();
            };
            if (why.empty()) {
                taken.push_back(*message);
                EXPECT_FALSE(previous && message->at < previous->at)
                    << relative << " was published " << -msAfter(previous->at) << " ms before " << previous->topic
                    << " (line " << previousLine + 1 << "): write it above that line";
                const bool completion = relative.size() > requestId.size()
                    && relative.compare(relative.size() - requestId.size() - 1, std::string::npos, "/" + requestId) == 0;
                if (requestAnswered && completion) {
                    EXPECT_GE(msAfter(answerAt), 0.0) << relative << " was published before its request's answer";
                }
                previous = message;
                previousLine = step.line;
            }
            lines[step.line] = "~ " + step.first + " " + message->payload;
            break;
        }
        case '@':
            since = std::chrono::steady_clock::now();
            requestAnswered = false;
            previous.reset();
            ASSERT_TRUE(probe.publish(topic(step.first), step.rest));
            break;
        case '=': {
            // The log is written as the flag rises, before the status says
            // so; a moment's grace all the same.
            std::string last;
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            do {
                const std::string log = fixture.readFile("registerInFile/tampered-events.txt");
                const std::size_t start = log.rfind('\n', log.empty() ? 0 : log.size() - 2);
                last = start == std::string::npos ? log : log.substr(start + 1);
                if (last.find(step.rest) != std::string::npos) {
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            } while (std::chrono::steady_clock::now() < end);
            EXPECT_NE(last.find(step.rest), std::string::npos) << "the tamper log ends with: " << last;
            break;
        }
        case '%':
            if (step.rest == "disk full") {
                fixture.writeFile("disk-full", "");
            } else {
                EXPECT_EQ(step.rest, "disk room");
                std::filesystem::remove(fixture.path("disk-full"));
            }
            break;
        case '!': {
            since = std::chrono::steady_clock::now();
            requestAnswered = false;
            previous.reset();
            static const std::regex repeated("(.*\\S)\\s+\\(([0-9]+) times\\)");
            std::smatch match;
            const bool many = std::regex_match(step.rest, match, repeated);
            const std::string line = many ? match[1].str() : step.rest;
            const int times = many ? std::stoi(match[2].str()) : 1;
            for (int i = 0; i < times; ++i) {
                std::string reply = control.execute(line);
                const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
                while (reply == "error: no coin input is waiting" && std::chrono::steady_clock::now() < end) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                    reply = control.execute(line);
                }
                if (reply.rfind("ok", 0) != 0) {
                    ADD_FAILURE() << line << " (" << i + 1 << " of " << times << "): " << reply;
                    break;
                }
            }
            break;
        }
        }
    }

    // Every request the service offers has its example.
    std::set<std::string> offered;
    const std::regex subscribed("Subscribing to rpc '" + std::string(Root) + "/(.+)/request/\\+'");
    const std::string output = process->output();
    for (std::sregex_iterator it(output.begin(), output.end(), subscribed), end; it != end; ++it) {
        const std::string name = (*it)[1];
        const std::string last = name.substr(name.rfind('/') + 1);
        if (last != "get" && last != "set" && last != "monitor") {
            offered.insert(pattern(name));
        }
    }
    EXPECT_FALSE(offered.empty());
    for (const auto& name : offered) {
        EXPECT_TRUE(exemplified.count(name)) << name << " has no example in docs/MQTT.md";
    }

    // Every message went in and out at MQTT QoS 0, which the log numbers 1,
    // as docs/MQTT.md says.
    const std::regex messageLine("message(?: received)? \\(qos=([0-9]+)\\): ([^\\n]*)");
    size_t logged = 0;
    std::vector<std::string> otherQos;
    for (std::sregex_iterator it(output.begin(), output.end(), messageLine), end; it != end; ++it) {
        ++logged;
        if ((*it)[1] != "1") {
            otherQos.push_back((*it)[0].str());
        }
    }
    EXPECT_GT(logged, steps.size());
    EXPECT_TRUE(otherQos.empty()) << otherQos.size() << " log lines, the first: " << otherQos.front();

    if (const char* out = std::getenv("COFFREX_REFERENCE_WRITE")) {
        std::ofstream file(out, std::ios::binary);
        for (const auto& line : lines) {
            file << line << '\n';
        }
    }
}

} // namespace
