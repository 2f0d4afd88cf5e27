/*
 * Exercises the service's RPC handling against a board emulator: malformed or refused requests,
 * positions the layout lacks, file transfers, a firmware upload the board refuses, a missing local
 * file and a link that is down. Each test sends a request through the fixture's request helper and
 * compares the answer with ok(), invalidArgument() or refusedWith(code, name). Completions are
 * read with next on ".../finished/<id>" topics. operationRequests is taken before and after a
 * batch, so an unchanged count shows that none of the batch reached the board. Every request gets
 * its own id so that completions cannot be mixed up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RpcFixture.h"
#include "support/TestFiles.h"
#include "common/MD5.h"

using namespace ServiceTest;

namespace {

using Bytes = std::vector<uint8_t>;

// Category and command bytes that operationRequests compares with a received payload's first and
// second bytes; only the reboot command of the management category counts.
const uint8_t CategoryTransaction = 0x20;
const uint8_t CategoryFirmware = 0xF0;
const uint8_t CategoryFile = 0xF1;
const uint8_t CategoryManagement = 0x10;
const uint8_t CommandReboot = 0xFF;
const uint8_t OtaDownloadCommand = 0x01;
const uint8_t OtaSizeError = 0x82;

// Byte i is (i * 7 + 3) truncated to eight bits, e.g. i = 0 gives 3 and i = 40 gives 283 - 256 =
// 27, so neighbouring bytes differ and a shifted or dropped byte breaks the comparison.
Bytes pattern(size_t size)
{
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    return bytes;
}

// A firmware image with a valid header.
Bytes firmwareImage()
{
    // 0x100 + 300 = 556 bytes of 0xA5, with putFirmwareHeader writing its header over the start.
    Bytes image(0x100 + 300, 0xA5);
    putFirmwareHeader(image, 130);
    return image;
}

// Requests that reach the board on behalf of an RPC (the status poller's
// queries are not among them).
size_t operationRequests(const BoardEmu::BoardEmulator& emulator)
{
    size_t n = 0;
    for (const auto& r : emulator.received()) {
        // Payloads under two bytes are skipped because the reboot test reads payload[1]; this also
        // leaves out a one-byte payload of any category.
        if (r.payload.size() < 2) {
            continue;
        }
        const uint8_t category = r.payload[0];
        if (category == CategoryTransaction || category == CategoryFirmware || category == CategoryFile
            || (category == CategoryManagement && r.payload[1] == CommandReboot)) {
            ++n;
        }
    }
    return n;
}

// One row of the refusal table: the RPC name, the raw payload, and the log line the refusal must
// add.
struct Refusal
{
    std::string name;
    std::string payload;
    // The line the refusal logs; empty: none of the lines below.
    std::string line;
};

// Log lines watched on every row. Each is counted separately, so their order does not matter.
const char* const RefusalLines[] = {"Request was empty", "Missing 'path' field", "'path' field is not a string",
                                    "value fields is not unsigned int", "count fields is not unsigned int"};

TEST_F(RpcTest, RefusedRequestsAnswer201AndReachNoEngineOperation)
{
    writeBytes(fixture.path("files/up.bin"), pattern(10));
    // A row whose line is empty must leave all five counts unchanged, as for unparsable JSON or a
    // wrong type in a field these lines do not cover.
    const std::vector<Refusal> table = {
        {"transaction/output", "", ""},
        {"transaction/output", "not json", ""},
        {"transaction/output", "{}", "Request was empty"},
        {"transaction/output", "[]", "Request was empty"},
        {"transaction/output", R"({"carousel":{}})", "Request was empty"},
        {"transaction/output", R"({"hopper":{}})", "Request was empty"},
        {"transaction/output", R"({"carousel":{"256":1}})", ""},
        {"transaction/output", R"({"carousel":{"+1":1}})", ""},
        {"transaction/output", R"({"carousel":{"0":-1}})", ""},
        {"transaction/output", R"({"hopper":{"1":"2"}})", ""},
        {"transaction/output", R"({"carousel":{"0":1},"hopper":{"x":1}})", ""},
        {"board/firmwareUpgrade", "", ""},
        {"board/firmwareUpgrade", "{", ""},
        {"board/firmwareUpgrade", "[]", "Missing 'path' field"},
        {"board/firmwareUpgrade", "{}", "Missing 'path' field"},
        {"board/firmwareUpgrade", R"({"path":5})", "'path' field is not a string"},
        {"board/firmwareUpgrade", R"({"path":"sub/fw.bin"})", ""},
        {"board/file/read", "", ""},
        {"board/file/read", R"({"local":"a.bin"})", ""},
        {"board/file/read", R"({"local":1,"remote":"b.bin"})", ""},
        {"board/file/write", "", ""},
        {"board/file/write", R"({"remote":"b.bin"})", ""},
        {"board/file/write", R"({"local":"up.bin","remote":7})", ""},
        {"board/file/delete", "", ""},
        {"board/file/delete", R"({"remote":5})", ""},
        {"board/file/checksum", "[]", ""},
        {"peripheral/hopper/1/configure", "", ""},
        {"peripheral/hopper/1/configure", "nope", ""},
        {"peripheral/hopper/1/configure", R"({"value":100,"count":"5"})", "count fields is not unsigned int"},
        {"peripheral/hopper/1/configure", R"({"count":5})", "value fields is not unsigned int"},
        {"peripheral/hopper/1/configure", R"({"value":-10,"count":5})", "value fields is not unsigned int"},
        {"peripheral/hopper/1/configure", R"({"value":10,"count":2.5})", "count fields is not unsigned int"},
        {"peripheral/hopper/1/empty", "nope", ""},
        {"peripheral/hopper/1/empty", "[]", ""},
        {"peripheral/hopper/1/empty", R"({"count":-1})", ""},
        {"peripheral/carousel/0/empty", R"({"count":2.5})", ""},
        {"peripheral/carousel/2/empty", R"({"count":"5"})", ""},
    };
    const size_t before = operationRequests(fixture.emulator);
    int n = 0;
    for (const auto& row : table) {
        SCOPED_TRACE(row.name + " " + row.payload);
        // Counts are taken again before each row, so each row's effect on the log is measured on
        // its own.
        std::vector<size_t> counts;
        for (const char* line : RefusalLines) {
            counts.push_back(process->count(line));
        }
        // Ids run v0, v1, … so each answer belongs to exactly one row.
        EXPECT_EQ(request(row.name, row.payload, "v" + std::to_string(n++)), invalidArgument());
        for (size_t i = 0; i < counts.size(); ++i) {
            // Only the matching line may grow, by exactly one; the equality then shows that
            // nothing was logged twice and that no other line grew.
            const size_t expected = counts[i] + (row.line == RefusalLines[i] ? 1 : 0);
            // The expected line is waited for before it is counted; the other lines are only
            // checked for being unchanged.
            if (row.line == RefusalLines[i]) {
                EXPECT_TRUE(process->waitForCount(RefusalLines[i], expected)) << RefusalLines[i];
            }
            EXPECT_EQ(process->count(RefusalLines[i]), expected) << RefusalLines[i];
        }
    }
    // Every row was refused before anything was sent to the board.
    EXPECT_EQ(operationRequests(fixture.emulator), before);
    // Nothing was started, so nothing completes.
    for (const auto& m : fixture.probe().messages()) {
        EXPECT_EQ(m.topic.find("/finished/"), std::string::npos) << m.topic;
    }
    // A leading zero is still a decimal position: "010" is ten, which the
    // layout does not have.
    EXPECT_EQ(request("transaction/output", R"({"carousel":{"010":1}})", "v-010"),
              request("transaction/output", R"({"carousel":{"10":1}})", "v-10"));
    // The "010" request is not answered 201, and its answer equals the one for "10", so the
    // leading zero is parsed as position ten.
    EXPECT_NE(request("transaction/output", R"({"carousel":{"010":1}})", "v-010b"), invalidArgument());
}

// Every carousel and hopper request topic exists for every position: one
// the layout lacks (carousels 0 and 2, hopper 1 here) is answered 11 at
// once, whatever the payload, and nothing of it reaches the board.
TEST_F(RpcTest, APositionTheLayoutLacksIsAnswered11)
{
    // Rows include 255, 256 and "x", and a position the layout lacks with "nope" as payload. The
    // position check therefore comes before the payload is parsed.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"peripheral/carousel/7/empty", ""},
        {"peripheral/carousel/1/empty", R"({"count":2})"},
        {"peripheral/carousel/1/align", ""},
        {"peripheral/carousel/7/reset", ""},
        {"peripheral/carousel/255/empty", ""},
        {"peripheral/carousel/256/align", ""},
        {"peripheral/carousel/x/reset", ""},
        {"peripheral/hopper/2/empty", ""},
        {"peripheral/hopper/0/configure", R"({"value":20,"count":5})"},
        {"peripheral/hopper/2/configure", "nope"},
        {"peripheral/hopper/2/reset", ""},
    };
    const size_t before = operationRequests(fixture.emulator);
    int n = 0;
    for (const auto& row : table) {
        SCOPED_TRACE(row.first);
        // Each row may take up to 5000 ms to be answered 11.
        EXPECT_EQ(request(row.first, row.second, "p" + std::to_string(n++), 5000),
                  refusedWith(11, "IllegalPosition"));
    }
    EXPECT_EQ(operationRequests(fixture.emulator), before);
    for (const auto& m : fixture.probe().messages()) {
        EXPECT_EQ(m.topic.find("/finished/"), std::string::npos) << m.topic;
    }
    // The layout's own positions are served as before.
    EXPECT_EQ(request("peripheral/carousel/2/reset", "", "p-2"), ok());
    EXPECT_EQ(request("peripheral/hopper/1/reset", "", "p-1"), ok());

    // An empty position level is no request of that name: it ends on the
    // error topic. A node of a position the layout lacks is no node: its get
    // is not subscribed and nothing answers it, not before the answer to the
    // get sent after it either.
    ProbeClient& probe = fixture.probe();
    // The double slash leaves the position level empty.
    const std::string emptyLevel = topic("peripheral/carousel//empty/request/e");
    probe.publish(emptyLevel, "");
    const auto error = probe.waitFor(topic("error"), 5000);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->payload, R"({"command":")" + emptyLevel + R"(","error":"Unknown topic"})");
    // Published without waiting. The get on carousel 2 that follows is answered, and only after
    // that answer is g7's response topic checked.
    probe.publish(topic("peripheral/carousel/7/get/request/g7"), "");
    EXPECT_NE(request("peripheral/carousel/2/get", "", "g2").find(R"("completed":true)"), std::string::npos);
    EXPECT_TRUE(probe.messagesOn(topic("peripheral/carousel/7/get/response/g7")).empty());
    EXPECT_TRUE(probe.messagesOn(topic("peripheral/carousel//empty/response/e")).empty());
    // Exactly one error message: the one for the empty level. The get on carousel 7 raised none.
    EXPECT_EQ(probe.messagesOn(topic("error")).size(), 1u);
}

TEST_F(RpcTest, FileTransfersReachTheBoardAndComplete)
{
    // 1000 bytes, so the pattern runs through every byte value more than once.
    const Bytes content = pattern(1000);
    writeBytes(fixture.path("files/up.bin"), content);
    EXPECT_EQ(request("board/file/write", R"({"local":"up.bin","remote":"board.bin"})", "w1"), ok());
    EXPECT_EQ(next("board/file/write/finished/w1"), ok());
    EXPECT_EQ(fixture.board.fileContent("board.bin"), content);

    EXPECT_EQ(request("board/file/read", R"({"local":"down.bin","remote":"board.bin"})", "r1"), ok());
    EXPECT_EQ(next("board/file/read/finished/r1"), ok());
    EXPECT_EQ(readBytes(fixture.path("files/down.bin")), content);

    // The expected checksum is the MD5 of the bytes written, in Common::MD5's text form.
    EXPECT_EQ(request("board/file/checksum", R"({"remote":"board.bin"})", "c1"),
              ok("{\"checksum\":\"" + Common::MD5::toString(Common::MD5::calculate(content)) + "\"}"));
    EXPECT_EQ(request("board/file/delete", R"({"remote":"board.bin"})", "d1"), ok());
    // The delete removes the file from the emulated board.
    EXPECT_FALSE(fixture.board.fileContent("board.bin").has_value());
}

// A firmware upload the board refuses ends without a code: the transfer's
// completion carries none; the log says why.
TEST_F(RpcTest, AFirmwareUploadTheBoardRefusesEndsWithoutACode)
{
    writeBytes(fixture.path("firmwares/fw.bin"), firmwareImage());
    // The board answers the firmware download command with the size error code. The request is
    // still answered ok, and the failure shows only in the completion.
    fixture.board.forceCode(CategoryFirmware, OtaDownloadCommand, OtaSizeError);
    EXPECT_EQ(request("board/firmwareUpgrade", R"({"path":"fw.bin"})", "fw"), ok());
    EXPECT_EQ(next("board/firmwareUpgrade/finished/fw"), R"({"completed":false,"data":null})");
}

TEST_F(RpcTest, FileWriteOfAMissingLocalFileAnswers226AndCompletesNothing)
{
    // The missing local file is found at once and answered 226, so no transfer starts.
    EXPECT_EQ(request("board/file/write", R"({"local":"absent.bin","remote":"x.bin"})", "w1"),
              refusedWith(226, "FileNotFound"));
    // A later write completes under its own id only.
    writeBytes(fixture.path("files/present.bin"), pattern(10));
    EXPECT_EQ(request("board/file/write", R"({"local":"present.bin","remote":"x.bin"})", "w2"), ok());
    EXPECT_EQ(next("board/file/write/finished/w2"), ok());
    // w1 never completes, not even after w2 has.
    EXPECT_TRUE(fixture.probe().messagesOn(topic("board/file/write/finished/w1")).empty());
    EXPECT_FALSE(fixture.board.fileContent("absent.bin").has_value());
}

TEST_F(RpcTest, LinkDown)
{
    writeBytes(fixture.path("files/up.bin"), pattern(10));
    writeBytes(fixture.path("firmwares/fw.bin"), firmwareImage());
    // The emulator is stopped and inactivity is asserted first; otherwise the requests could still
    // reach a live link.
    fixture.emulator.stop();
    ASSERT_TRUE(waitForActive(false));
    // Every operation that needs the board answers 80 at once.
    int n = 0;
    // None of these carries a payload; the link check comes first, so the answer is 80 either way.
    for (const auto& name : {"transaction/input/start", "transaction/feed/start", "transaction/input/cancel",
                             "peripheral/hopper/1/empty", "peripheral/carousel/2/empty"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(request(name, "", "l" + std::to_string(n++)), refusedWith(80, "TransmissionTimeout"));
    }
    EXPECT_EQ(request("transaction/output", R"({"carousel":{"0":1}})", "l-out"),
              refusedWith(80, "TransmissionTimeout"));
    // Transfers on their own threads answer first and complete as failed.
    EXPECT_EQ(request("board/file/read", R"({"local":"down.bin","remote":"b.bin"})", "l-read"), ok());
    // The read answers ok, because it runs on its own thread, and then completes as failed.
    EXPECT_EQ(next("board/file/read/finished/l-read"), "{\"completed\":false,\"data\":null}");
    EXPECT_EQ(request("board/firmwareUpgrade", R"({"path":"fw.bin"})", "l-fw"), ok());
    EXPECT_EQ(next("board/firmwareUpgrade/finished/l-fw"), "{\"completed\":false,\"data\":null}");
    // A missing local file is found out before anything is sent.
    EXPECT_EQ(request("board/file/write", R"({"local":"none.bin","remote":"b.bin"})", "l-write"),
              refusedWith(226, "FileNotFound"));
    // After the 226 refusal, no completion for l-write arrives within 500 ms.
    EXPECT_FALSE(fixture.probe().waitFor(topic("board/file/write/finished/l-write"), 500));
    // A reboot also needs the board, so it is answered 80.
    EXPECT_EQ(request("board/reboot", "", "l-reboot"), refusedWith(80, "TransmissionTimeout"));
}

} // namespace
