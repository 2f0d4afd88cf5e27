// A payload beyond the bound, on any kind of request, is refused the moment
// the service takes it off the broker: answered 201 like a payload the
// handler cannot read, never copied on its way, so that the service's memory
// grows by the MQTT library's own read of it and no more. A status/get sent
// right behind it is answered as usual.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

// Well past the bound of 256 KiB, small enough to keep the test quick.
constexpr std::size_t PayloadBytes = 24 * 1024 * 1024;
// What a request may hold once it is taken (the bound), and what the
// service's threads allocate meanwhile for other work.
constexpr long BoundKb = 256;
constexpr long SlackKb = 4 * 1024;
constexpr long PayloadKb = static_cast<long>(PayloadBytes / 1024);
// The sanitizers' allocators hold freed blocks back and add their own
// overhead: there the figures are recorded, not bounded.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MemoryBounded = false;
#else
constexpr bool MemoryBounded = true;
#endif

long millisBetween(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count());
}

struct Memory
{
    long peakKb = -1;     // VmHWM
    long residentKb = -1; // VmRSS
};

Memory memoryOf(pid_t pid)
{
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            memory.peakKb = std::stol(line.substr(6));
        } else if (line.rfind("VmRSS:", 0) == 0) {
            memory.residentKb = std::stol(line.substr(6));
        }
    }
    return memory;
}

class TooLargeTest : public RpcTest
{
protected:
    // The register files and the hash chain, byte by byte.
    std::map<std::string, std::string> registerFiles()
    {
        std::map<std::string, std::string> files;
        for (const auto& entry : std::filesystem::directory_iterator(fixture.path("registerInFile"))) {
            const std::string name = entry.path().filename().string();
            files[name] = fixture.readFile("registerInFile/" + name);
        }
        files["HEAD"] = fixture.readFile("HEAD");
        return files;
    }
};

TEST_F(TooLargeTest, EveryRequestKindIsRefusedOnArrivalWithinBoundedMemory)
{
    // Valid JSON otherwise: only its size refuses it.
    fixture.writeFile("big.json", "\"" + std::string(PayloadBytes - 2, 'x') + "\"");
    const std::string refusal = invalidArgument();

    struct Row
    {
        std::string what;
        std::string topic;       // below the root
        std::string answerTopic; // below the root
        std::string answer;
    };
    const auto commandError = [](const std::string& topic) {
        return json{{"command", topic}, {"error", {{"code", 201}, {"what", "InvalidArgument"}}}}.dump();
    };
    const std::vector<Row> table = {
        {"RPC", "transaction/output/request/big-1", "transaction/output/response/big-1", refusal},
        {"RPC with an issuer", "board/file/write/request/panel/big-2", "board/file/write/response/panel/big-2",
         refusal},
        {"node get", "status/get/request/big-3", "status/get/response/big-3", refusal},
        {"node set", "register/set/request/big-4", "register/set/response/big-4", refusal},
        {"node monitor", "peripheral/carousel/0/monitor/request/big-5",
         "peripheral/carousel/0/monitor/response/big-5", refusal},
        {"whole tree set", "set/request/big-6", "set/response/big-6", refusal},
        {"node set command", "register/set", "error", commandError("register/set")},
        {"node monitor command", "peripheral/hopper/1/monitor", "error",
         commandError("peripheral/hopper/1/monitor")},
    };

    const auto filesBefore = registerFiles();
    ProbeClient& probe = fixture.probe();
    const Memory start = memoryOf(process->pid());
    ASSERT_GT(start.peakKb, 0);
    int n = 0;
    for (const Row& row : table) {
        SCOPED_TRACE(row.what);
        const Memory before = memoryOf(process->pid());
        const std::string statusId = "behind-" + std::to_string(n++);
        const auto sent = std::chrono::steady_clock::now();
        // Sent by a client of its own, as fast as the broker takes it; the
        // broker has it once the client is gone, so the status/get is
        // right behind it.
        ASSERT_TRUE(runProgram("mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(fixture.broker.port()), "-t",
                                                 topic(row.topic), "-f", fixture.path("big.json")}));
        ASSERT_TRUE(probe.send(topic("status/get/request/" + statusId), ""));

        const auto answer = probe.waitFor(topic(row.answerTopic), 30000);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->payload, row.answer);
        const auto status = probe.waitFor(topic("status/get/response/" + statusId), 30000);
        ASSERT_TRUE(status);
        EXPECT_TRUE(json::parse(status->payload, nullptr, false).value("completed", false)) << status->payload;

        // The peak may gain the MQTT library's read of the packet and the
        // message it makes of it, nothing more. Of that, the library keeps
        // its read buffer (at the size of the largest packet it read, for
        // the next packets); everything else goes back.
        Memory after = memoryOf(process->pid());
        const long residentLimitKb = start.residentKb + PayloadKb + BoundKb + SlackKb;
        if (MemoryBounded) {
            eventually([&] { return (after = memoryOf(process->pid())).residentKb <= residentLimitKb; }, 5000);
        }
        const std::string key = "row" + std::to_string(n);
        RecordProperty(key + "-answer-ms", std::to_string(millisBetween(sent, answer->at)));
        RecordProperty(key + "-status-after-answer-ms", std::to_string(millisBetween(answer->at, status->at)));
        RecordProperty(key + "-peak-growth-kb", std::to_string(after.peakKb - before.peakKb));
        RecordProperty(key + "-resident-growth-kb", std::to_string(after.residentKb - before.residentKb));
        if (MemoryBounded) {
            EXPECT_LE(after.peakKb - start.peakKb, 2 * PayloadKb + BoundKb + SlackKb);
            EXPECT_LE(after.residentKb, residentLimitKb);
        }
    }

    // Nothing was written, and the refusals were logged by size, without the
    // payload.
    EXPECT_EQ(registerFiles(), filesBefore);
    EXPECT_TRUE(process->waitFor("refused on arrival: payload of " + std::to_string(PayloadBytes) + " bytes"));
    EXPECT_EQ(process->output().find("xxxxxxxx"), std::string::npos);
}

} // namespace
