#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/MD5.h"
#include "support/ServiceProcess.h"
#include "support/TestFiles.h"

using namespace ServiceTest;

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

const std::string R = Root;
const std::string Accepted = R"({"completed":true,"data":null})";
const std::string Done = R"({"completed":true,"data":null})";
const std::string Refused = R"({"completed":false,"error":{"code":201,"what":"InvalidArgument"}})";

constexpr uint8_t CategoryOta = 0xF0;
constexpr uint8_t CategoryFile = 0xF1;

// Bytes that differ from one offset to the next, so that a segment sent
// twice or out of order shows.
Bytes pattern(std::size_t size, uint8_t seed)
{
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 8));
    }
    return bytes;
}

// A firmware image of this size whose header the board and the service
// accept.
Bytes firmwareImage(std::size_t size, uint8_t seed = 0x5A)
{
    Bytes image = pattern(size, seed);
    putFirmwareHeader(image, 200);
    return image;
}

std::string md5Of(const std::string& path) { return Common::MD5::toString(Common::MD5::calculate(readBytes(path))); }

// {"percent":0}, {"percent":5}, ..., {"percent":100}.
std::vector<std::string> allSteps()
{
    std::vector<std::string> steps;
    for (int percent = 0; percent <= 100; percent += 5) {
        steps.push_back("{\"percent\":" + std::to_string(percent) + "}");
    }
    return steps;
}

class TransfersTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fixture.writeConfig();
        process = fixture.launchReady();
        ASSERT_TRUE(process->waitFor("Launched!"));
        // The engine makes its folders for local files at start.
        ASSERT_TRUE(process->waitFor("Detected app path"));
        files = fixture.path("files");
        firmwares = fixture.path("firmwares");
        ASSERT_TRUE(fs::is_directory(files));
        ASSERT_TRUE(fs::is_directory(firmwares));
    }

    void TearDown() override
    {
        process->signal(SIGTERM);
        EXPECT_EQ(process->wait(), 0);
        if (HasFailure()) {
            std::cerr << process->output();
        }
    }

    // Sends a request under this id and returns the reply payload (empty on
    // time-out). Generous: the sanitizer builds are slow.
    std::string request(const std::string& name, const std::string& payload, const std::string& id)
    {
        ProbeClient& probe = fixture.probe();
        probe.publish(R + "/" + name + "/request/" + id, payload);
        const auto reply = probe.waitFor(R + "/" + name + "/response/" + id, 15000);
        return reply ? reply->payload : std::string();
    }

    std::string finished(const std::string& name, const std::string& id)
    {
        const auto message = fixture.probe().waitFor(R + "/" + name + "/finished/" + id, 30000);
        return message ? message->payload : std::string();
    }

    std::size_t progressCount(const std::string& name)
    {
        return fixture.probe().messagesOn(R + "/" + name + "/progress").size();
    }

    // The progress payloads of name from the index first on, once
    // `expected` of them arrived (or the wait ran out).
    std::vector<std::string> progressSince(const std::string& name, std::size_t first, std::size_t expected)
    {
        const std::string topic = R + "/" + name + "/progress";
        fixture.probe().waitForCount(topic, first + expected, 10000);
        std::vector<std::string> payloads;
        const auto messages = fixture.probe().messagesOn(topic);
        for (std::size_t i = first; i < messages.size(); ++i) {
            EXPECT_FALSE(messages[i].retained);
            payloads.push_back(messages[i].payload);
        }
        return payloads;
    }

    // Requests of the board since index first whose category is this one.
    std::size_t boardRequests(uint8_t category, std::size_t first = 0) const
    {
        const auto requests = fixture.emulator.received();
        std::size_t n = 0;
        for (std::size_t i = first; i < requests.size(); ++i) {
            n += !requests[i].payload.empty() && requests[i].payload[0] == category ? 1 : 0;
        }
        return n;
    }

    ServiceFixture fixture;
    std::unique_ptr<ServiceProcess> process;
    std::string files;
    std::string firmwares;
};

// Two rounds of each transfer: every one reports 0, 5, ..., 100 in order,
// so the completion of the first set the step back to 0.
TEST_F(TransfersTest, ProgressRunsFromZeroToHundredForEachTransfer)
{
    const auto steps = allSteps();
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string n = std::to_string(round);

        const Bytes written = pattern(4096, static_cast<uint8_t>(round));
        writeBytes(files + "/out.bin", written);
        std::size_t first = progressCount("board/file/write");
        EXPECT_EQ(request("board/file/write", R"({"local":"out.bin","remote":"out.bin"})", "w" + n), Accepted);
        EXPECT_EQ(finished("board/file/write", "w" + n), Done);
        EXPECT_EQ(progressSince("board/file/write", first, steps.size()), steps);
        EXPECT_EQ(fixture.board.fileContent("out.bin"), written);

        const Bytes stored = pattern(4096, static_cast<uint8_t>(100 + round));
        fixture.board.storeFile("in.bin", stored);
        first = progressCount("board/file/read");
        EXPECT_EQ(request("board/file/read", R"({"local":"in.bin","remote":"in.bin"})", "r" + n), Accepted);
        EXPECT_EQ(finished("board/file/read", "r" + n), Done);
        EXPECT_EQ(progressSince("board/file/read", first, steps.size()), steps);
        EXPECT_EQ(readBytes(files + "/in.bin"), stored);

        const Bytes image = firmwareImage(4096, static_cast<uint8_t>(50 + round));
        writeBytes(firmwares + "/fw.bin", image);
        first = progressCount("board/firmwareUpgrade");
        EXPECT_EQ(request("board/firmwareUpgrade", R"({"path":"fw.bin"})", "f" + n), Accepted);
        EXPECT_EQ(finished("board/firmwareUpgrade", "f" + n), Done);
        EXPECT_EQ(progressSince("board/firmwareUpgrade", first, steps.size()), steps);
        EXPECT_EQ(fixture.board.withState([](BoardEmu::BoardState& s) { return s.acceptedImage; }), image);
    }
}

// Local names that lead out of "files" are refused before the board hears
// of the transfer; the file they point at stays as it was and no completion
// follows. The same for firmware names that are not a plain file name in
// "firmwares" and for an image without a header.
TEST_F(TransfersTest, ConfinementOfLocalNames)
{
    const std::string outside = fixture.path("x");
    writeBytes(outside, pattern(300, 9));
    const std::string before = md5Of(outside);
    fs::create_directory(files + "/a");
    fs::create_symlink(outside, files + "/link");
    fs::create_symlink(fixture.dir, files + "/d");
    fixture.board.storeFile("board.bin", pattern(600, 3));
    const std::size_t firstRequest = fixture.emulator.received().size();

    const std::vector<std::string> names = {"../x", outside, "a/../../x", "link", "d/x"};
    std::vector<std::string> writeIds;
    std::vector<std::string> readIds;
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        const std::string local = "\"local\":\"" + names[i] + "\"";
        writeIds.push_back("cw" + std::to_string(i));
        EXPECT_EQ(request("board/file/write", "{" + local + ",\"remote\":\"leak.bin\"}", writeIds.back()), Refused);
        readIds.push_back("cr" + std::to_string(i));
        EXPECT_EQ(request("board/file/read", "{" + local + ",\"remote\":\"board.bin\"}", readIds.back()), Refused);
        EXPECT_EQ(md5Of(outside), before);
    }

    // Firmware: only a plain name in "firmwares"; a valid image elsewhere
    // does not make a path acceptable.
    fs::create_directory(firmwares + "/sub");
    writeBytes(firmwares + "/sub/fw.bin", firmwareImage(2000));
    writeBytes(fixture.path("fw.bin"), firmwareImage(2000));
    int k = 0;
    for (const std::string& path : std::vector<std::string> {"sub/fw.bin", "../fw.bin", fixture.path("fw.bin")}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(request("board/firmwareUpgrade", "{\"path\":\"" + path + "\"}", "cf" + std::to_string(k++)),
                  Refused);
    }
    writeBytes(firmwares + "/plain.bin", Bytes(4096, 0));
    EXPECT_EQ(request("board/firmwareUpgrade", R"({"path":"plain.bin"})", "cf-plain"),
              R"({"completed":false,"error":{"code":252,"what":"OtaErrorFormat"}})");

    EXPECT_EQ(boardRequests(CategoryFile, firstRequest), 0u);
    EXPECT_EQ(boardRequests(CategoryOta, firstRequest), 0u);
    EXPECT_FALSE(fixture.board.fileContent("leak.bin"));

    // A transfer that is allowed runs to its completion; by then a
    // completion of a refused write would have been published before it.
    writeBytes(files + "/ok.bin", pattern(200, 1));
    EXPECT_EQ(request("board/file/write", R"({"local":"ok.bin","remote":"ok.bin"})", "cw-ok"), Accepted);
    EXPECT_EQ(finished("board/file/write", "cw-ok"), Done);
    for (const auto& id : writeIds) {
        EXPECT_TRUE(fixture.probe().messagesOn(R + "/board/file/write/finished/" + id).empty()) << id;
    }
    EXPECT_EQ(md5Of(outside), before);
    EXPECT_TRUE(fs::is_symlink(files + "/link"));
}

} // namespace
