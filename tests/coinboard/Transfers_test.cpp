// Segmented file writes and reads and the firmware download against the emulated board:
// the bytes on the board, the requests, progress, the one restart after a time-out, the
// refusals, and the checks on what the board announces for a read.

#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "CRC.h"
#include "ParserFixture.h"
#include "common/MD5.h"

using namespace ParserTest;
using CoinBoard::Parser;
using EC = Common::ErrorCode;

namespace {

// Byte i is seed + 7·i + (i >> 8), truncated to 8 bits. Without the i >> 8 term the sequence would
// repeat every 256 bytes, since 7·256 is a multiple of 256. With it, for seed 0, byte 0 is 0 but
// byte 256 is 1, so a misplaced segment shows up as a mismatch.
Bytes pattern(size_t size, uint8_t seed = 0)
{
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) {
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    }
    return b;
}

// The numbers that follow each occurrence of the prefix in the log.
std::vector<std::string> progressShown(const std::string& log, const std::string& prefix)
{
    std::vector<std::string> shown;
    // Each search resumes one character past the previous hit, so every occurrence is found. A hit
    // with no digits after it contributes an empty string.
    for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1)) {
        size_t end = at + prefix.size();
        while (end < log.size() && isdigit(static_cast<unsigned char>(log[end]))) {
            ++end;
        }
        shown.push_back(log.substr(at + prefix.size(), end - at - prefix.size()));
    }
    return shown;
}

// Fixture that records every progress value from writes, reads and firmware downloads into one
// list, under a mutex because the signals can fire from another thread.
class Transfers : public ParserLink {
protected:
    void SetUp() override
    {
        ParserLink::SetUp();
        // Connected once per test, so all three transfer kinds append to the same list in arrival
        // order.
        parser.fileWriteProgress.connect([this](float p) { record(p); });
        parser.fileReadProgress.connect([this](float p) { record(p); });
        parser.firmwareDownloadProgress.connect([this](float p) { record(p); });
    }

    void record(float p)
    {
        std::lock_guard<std::mutex> lock(mutex);
        progress.push_back(p);
    }

    // Swapping with an empty vector both returns what was recorded and resets the list for the
    // next check.
    std::vector<float> takeProgress()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<float> out;
        out.swap(progress);
        return out;
    }

    // Segment numbers of the write (or read) requests the board saw, header included as 0.
    std::vector<int> segmentsSeen(uint8_t category, uint8_t command) const
    {
        // Segment numbers are 16-bit little-endian. File requests carry a descriptor byte after
        // the command, so their number starts at offset 3. Firmware requests have no descriptor,
        // so theirs starts at offset 2.
        std::vector<int> out;
        for (const auto& r : commands()) {
            if (r.payload[0] == category && r.payload[1] == command) {
                const size_t at = category == 0xF1 ? 3 : 2;
                out.push_back(r.payload[at] | (r.payload[at + 1] << 8));
            }
        }
        return out;
    }

    uint8_t descriptorOf(const std::string& name)
    {
        // Looks up the descriptor inside the emulator's state, since the headers and log lines
        // name files by descriptor rather than by name.
        return board.withState([&name](BoardEmu::BoardState& s) { return s.descriptorFor(name); });
    }

    std::mutex mutex;
    std::vector<float> progress;
};

TEST_F(Transfers, FilesOfEverySmallSizeRoundTrip)
{
    // 0 bytes gives no segments, 1 and 128 give one, 129 gives two (128 + 1), and 300 gives three
    // (128, 128, 44). This covers the empty, exact-fit and one-over cases of the 128-byte segment
    // size.
    for (size_t size : {0u, 1u, 128u, 129u, 300u}) {
        SCOPED_TRACE(testing::Message() << size << " bytes");
        const std::string name = "file" + std::to_string(size) + ".bin";
        const Bytes data = pattern(size, static_cast<uint8_t>(size));
        // Segment count rounded up: (300 + 127) / 128 = 3.
        const size_t n = (size + 127) / 128;

        emulator.clearReceived();
        ASSERT_EQ(parser.fileWrite(name, data), EC::Success);
        // The bytes stored on the emulated board are compared, not only the return code.
        const auto board_ = board.fileContent(name);
        ASSERT_TRUE(board_.has_value());
        EXPECT_EQ(*board_, data);

        // The header announces size and count; segments follow in order with their bytes.
        waitCommands(2 + n);
        // The first request is the open and the second is the header, so segment i is at index 1 +
        // i.
        const auto seen = commands();
        ASSERT_EQ(seen.size(), 2 + n);
        const uint8_t fd = descriptorOf(name);
        // The header carries segment number 0, then the total size as 4 bytes and the segment
        // count as 2 bytes, all little-endian.
        EXPECT_EQ(seen[1].payload, cat({{0xF1, 0x01, fd, 0x00, 0x00}, le(size, 4), le(n, 2)}));
        for (size_t i = 1; i <= n; ++i) {
            const size_t begin = (i - 1) * 128;
            const size_t end = std::min(size, i * 128);
            EXPECT_EQ(seen[1 + i].payload,
                      cat({{0xF1, 0x01, fd}, le(i, 2), Bytes(data.begin() + begin, data.begin() + end)}));
            EXPECT_FALSE(seen[1 + i].enciphered);
        }
        std::vector<float> expected;
        // One progress value per segment, i/n of 100. For 300 bytes that is about 33.3, 66.7 and
        // 100. For an empty file the list is empty.
        for (size_t i = 1; i <= n; ++i) {
            expected.push_back(static_cast<float>(i) / static_cast<float>(n) * 100.0f);
        }
        EXPECT_EQ(takeProgress(), expected);

        CoinBoard::HardwareId sum{};
        ASSERT_EQ(parser.fileChecksum(name, sum), EC::Success);
        // The board's checksum of the file must equal the MD5 of the written bytes.
        EXPECT_EQ(sum, Common::MD5::calculate(data));

        // Starting with a stray byte shows that fileRead replaces the buffer rather than appending
        // to it.
        Bytes back{0xEE};
        ASSERT_EQ(parser.fileRead(name, back), EC::Success);
        EXPECT_EQ(back, data);
        EXPECT_EQ(takeProgress(), expected);
    }
}

TEST_F(Transfers, ProgressLinesComeOncePerFivePercentStep)
{
    {
        LogCapture capture;
        ASSERT_EQ(parser.fileWrite("three.bin", pattern(300)), EC::Success);
        const std::string log = capture.text();
        // Three segments log 33, 66 and 100: the percentages are cut to whole numbers, not
        // rounded.
        EXPECT_EQ(progressShown(log, "Writing file=" + std::to_string(descriptorOf("three.bin")) + " progress="),
                  (std::vector<std::string>{"33", "66", "100"}))
            << log;
    }
    {
        LogCapture capture;
        // Forty segments advance 2.5 % each, but a line appears only per 5 % step: 20 lines, from
        // 5 to 100.
        ASSERT_EQ(parser.fileWrite("forty.bin", pattern(40 * 128)), EC::Success);
        const std::string log = capture.text();
        const auto shown = progressShown(log, "Writing file=" + std::to_string(descriptorOf("forty.bin")) + " progress=");
        ASSERT_EQ(shown.size(), 20u) << log;
        EXPECT_EQ(shown.front(), "5");
        EXPECT_EQ(shown.back(), "100");
    }
}

TEST_F(Transfers, TimeOutInTheFirstAttemptRestartsFromTheHeaderOnce)
{
    // Seven segments; segment 5 goes unanswered (its retransmission too: the board
    // answers a repeated packet as it answered the first).
    const Bytes data = pattern(7 * 128 - 3);
    board.forceNoAnswer(0xF1, 0x01, 1, 5);
    ASSERT_EQ(parser.fileWrite("restart.bin", data), EC::Success);
    EXPECT_EQ(*board.fileContent("restart.bin"), data);
    // One open, seven requests in the first attempt (header, segments 1–5, and the repeat of 5),
    // then eight in the second: the restart does not reopen the file.
    waitCommands(1 + 7 + 8);
    EXPECT_EQ(segmentsSeen(0xF1, 0x01), (std::vector<int>{0, 1, 2, 3, 4, 5, 5, 0, 1, 2, 3, 4, 5, 6, 7}));
    // Segments 1-4 of the first attempt, then all seven of the second.
    EXPECT_EQ(takeProgress().size(), 4u + 7u);
}

TEST_F(Transfers, SecondTimeOutEndsTheWrite)
{
    // Here the header itself goes unanswered in both attempts: the header, its repeat, the
    // restarted header and its repeat, then the write gives up.
    board.forceNoAnswer(0xF1, 0x01, 2);
    EXPECT_EQ(parser.fileWrite("lost.bin", pattern(10)), EC::TransmissionTimeout);
    waitCommands(5);
    EXPECT_EQ(segmentsSeen(0xF1, 0x01), (std::vector<int>{0, 0, 0, 0}));
}

TEST_F(Transfers, RefusalEndsTheTransferWithoutRestart)
{
    // Segment 5 refused (the card failed): the code, no second attempt, and the warning
    // names the transfer as its header's refusal would.
    board.forceCode(0xF1, 0x01, 0x87, 1, 5);
    {
        LogCapture capture;
        // 700 bytes is six segments, so refusing segment 5 stops the write before the sixth
        // segment goes out.
        EXPECT_EQ(parser.fileWrite("refused.bin", pattern(700)), EC::FileErrorSd);
        const std::string log = capture.text();
        const std::string warning = "fileWrite() received error: 0x87 - " + Common::ec2str(EC::FileErrorSd);
        EXPECT_NE(lineWith(log, warning).find(WarningColour), std::string::npos) << log;
    }
    waitCommands(7);
    EXPECT_EQ(segmentsSeen(0xF1, 0x01), (std::vector<int>{0, 1, 2, 3, 4, 5}));
    // Only segments 1–4 were confirmed, so four progress values.
    EXPECT_EQ(takeProgress().size(), 4u);

    // The header refused.
    board.clearForced();
    emulator.clearReceived();
    board.forceCode(0xF1, 0x01, 0x83, 1);
    // A refused header maps the board's code to its own error and sends no segment.
    EXPECT_EQ(parser.fileWrite("refused.bin", pattern(10)), EC::FileErrorSize);
    waitCommands(2);
    EXPECT_EQ(segmentsSeen(0xF1, 0x01), (std::vector<int>{0}));

    // The open refused: nothing else goes out.
    board.clearForced();
    emulator.clearReceived();
    board.forceCode(0xF1, 0x00, 0x41, 1);
    EXPECT_EQ(parser.fileWrite("busy.bin", pattern(10)), EC::FileInUse);
    waitCommands(1);
    // The pause gives any request that would wrongly follow the refused open time to arrive before
    // the count is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(commands().size(), 1u);
}

TEST_F(Transfers, DataBeyondTheTransferLimitIsRefusedBeforeSending)
{
    // One byte over the limit is enough: both the file write and the firmware download must refuse
    // before sending anything.
    const Bytes tooLarge(Parser::MaxTransferSize + 1, 0x55);
    EXPECT_EQ(parser.fileWrite("huge.bin", tooLarge), EC::InvalidArgument);
    EXPECT_EQ(parser.otaFirmwareDownload(tooLarge), EC::InvalidArgument);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(commands().empty());
}

struct ReadHeaderCase {
    const char* what;
    Bytes header;
};

// Each forced read header is a status byte, a 4-byte size and a 2-byte segment count. Any mismatch
// with 128-byte segments must fail as malformed, leave the caller's buffer untouched, and request
// no segment.
TEST_F(Transfers, ReadTrustsNoInconsistentHeader)
{
    board.storeFile("data.bin", pattern(300));
    // 300 bytes needs exactly 3 segments, so 2 and 4 are wrong. Five bytes with no segments, sizes
    // over the limit, and a header one byte short of seven must also be refused.
    const std::vector<ReadHeaderCase> cases = {
        {"count too small", cat({{0x00}, le(300, 4), le(2, 2)})},
        {"count too large", cat({{0x00}, le(300, 4), le(4, 2)})},
        {"size without segments", cat({{0x00}, le(5, 4), le(0, 2)})},
        {"size beyond the limit", cat({{0x00}, le(Parser::MaxTransferSize + 1, 4), le(65535, 2)})},
        {"size far beyond the limit", cat({{0x00}, le(0xFFFFFFFF, 4), le(0xFFFF, 2)})},
        {"header of 6 bytes", cat({{0x00}, le(300, 4), {0x03}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        board.clearForced();
        emulator.clearReceived();
        board.forceAnswer(0xF1, 0x02, c.header);
        Bytes data{1, 2, 3};
        EXPECT_EQ(parser.fileRead("data.bin", data), EC::TransmissionResponseMalformed);
        EXPECT_EQ(data, (Bytes{1, 2, 3}));
        waitCommands(2);
        // Waits briefly so that a segment request sent by mistake would show up in the count
        // below.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(segmentsSeen(0xF1, 0x02), (std::vector<int>{0}));
    }
    EXPECT_TRUE(takeProgress().empty());

    // An empty file is an empty result.
    board.clearForced();
    // Zero size with zero segments is consistent: the read succeeds and the buffer is cleared.
    board.storeFile("empty.bin", {});
    Bytes data{1};
    ASSERT_EQ(parser.fileRead("empty.bin", data), EC::Success);
    EXPECT_TRUE(data.empty());
}

TEST_F(Transfers, ReadSegmentOfTheWrongLengthEndsTheRead)
{
    board.storeFile("data.bin", pattern(300));
    // Segment 3 of 300 bytes must be 1 + 44 bytes.
    board.forceAnswer(0xF1, 0x02, cat({{0x00}, Bytes(45, 0xAA)}), 1, 3);
    Bytes data{7};
    LogCapture capture;
    EXPECT_EQ(parser.fileRead("data.bin", data), EC::TransmissionResponseMalformed);
    EXPECT_NE(capture.text().find("Response size (46) was not equal to 45 bytes"), std::string::npos);
    EXPECT_EQ(data, Bytes{7});
    // Segments 1 and 2 arrived correctly before the bad third one, hence two progress values, yet
    // the buffer keeps its old content.
    EXPECT_EQ(takeProgress().size(), 2u);

    // A missing file: the board's code from the header.
    board.clearForced();
    // The header answer carries the board's code, which the parser turns into its own error.
    board.forceCode(0xF1, 0x02, 0x40, 1);
    EXPECT_EQ(parser.fileRead("data.bin", data), EC::FileNotFound);
}

TEST_F(Transfers, FirmwareHeaderAndCrcAreAcceptedByTheBoard)
{
    const Bytes digits{'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ASSERT_EQ(parser.otaFirmwareDownload(digits), EC::Success);
    waitCommands(2);
    const auto seen = commands();
    ASSERT_EQ(seen.size(), 2u);
    // The firmware header carries no descriptor: segment 0, the size, the CRC32_update value over
    // the nine digits (checked at the end of the next test but one), and one segment.
    EXPECT_EQ(seen[0].payload, cat({{0xF0, 0x01, 0x00, 0x00}, le(9, 4), le(0xD202D277, 4), le(1, 2)}));
    EXPECT_EQ(seen[1].payload, cat({{0xF0, 0x01, 0x01, 0x00}, digits}));
    EXPECT_FALSE(seen[0].enciphered);
    EXPECT_FALSE(seen[1].enciphered);
    EXPECT_EQ(takeProgress(), std::vector<float>{100.0f});
    // The board checked the CRC and kept the image for use after a restart.
    EXPECT_TRUE(board.withState([](BoardEmu::BoardState& s) { return s.acceptedImage.has_value(); }));
}

TEST_F(Transfers, AcceptedImageBecomesTheFirmwareAfterRestart)
{
    // A 512-byte image with its header at 0x100 naming version 123.
    Bytes image = pattern(512);
    const Bytes magic = le(0xC0DEB10C, 4);
    std::copy(magic.begin(), magic.end(), image.begin() + 0x100);
    const Bytes version = le(123, 4);
    std::copy(version.begin(), version.end(), image.begin() + 0x100 + 68);
    ASSERT_EQ(parser.otaFirmwareDownload(image), EC::Success);
    // 512 bytes is four full segments, so 25, 50, 75 and 100.
    EXPECT_EQ(takeProgress(), (std::vector<float>{25.0f, 50.0f, 75.0f, 100.0f}));
    emulator.restart();
    CoinBoard::Info info;
    ASSERT_EQ(parser.deviceDataInfoGet(info), EC::Success);
    EXPECT_EQ(info.getFirmwareVersion(), 123);
}

TEST_F(Transfers, FirmwareTimeOutRestartsAndRefusalDoesNot)
{
    const Bytes image = pattern(300);
    // Three segments; segment 2 goes unanswered on the first attempt only.
    board.forceNoAnswer(0xF0, 0x01, 1, 2);   // segment 2 of the first attempt
    ASSERT_EQ(parser.otaFirmwareDownload(image), EC::Success);
    // Firmware downloads send no open, so each attempt is the header plus its segments: four
    // requests in the first attempt (counting the repeat of segment 2) and four in the second.
    waitCommands(4 + 4);
    EXPECT_EQ(segmentsSeen(0xF0, 0x01), (std::vector<int>{0, 1, 2, 2, 0, 1, 2, 3}));

    // The board finds the CRC wrong: its code, no second attempt.
    board.clearForced();
    emulator.clearReceived();
    // The refusal comes on segment 3, the last one, where the board checks the CRC, and the
    // download is not restarted.
    board.forceCode(0xF0, 0x01, 0x84, 1, 3);
    {
        LogCapture capture;
        EXPECT_EQ(parser.otaFirmwareDownload(image), EC::OtaErrorXfer);
        const std::string log = capture.text();
        const std::string warning = "otaFirmwareDownload() received error: 0x84 - " + Common::ec2str(EC::OtaErrorXfer);
        EXPECT_NE(lineWith(log, warning).find(WarningColour), std::string::npos) << log;
    }
    waitCommands(4);
    EXPECT_EQ(segmentsSeen(0xF0, 0x01), (std::vector<int>{0, 1, 2, 3}));
}

TEST_F(Transfers, BoardRefusesAnImageWithAWrongCrc)
{
    // The board's own check, with a header whose CRC does not match the bytes.
    std::vector<uint8_t> answer;
    const Bytes header = cat({{0xF0, 0x01, 0x00, 0x00}, le(3, 4), le(0x12345678, 4), le(1, 2)});
    // Bypasses the parser to talk to the board's firmware command directly: the header is accepted
    // with status 0, and the mismatch only shows once the data arrives.
    ASSERT_EQ(driver.transmit(header, answer, CoinBoard::FrameFlags::None), EC::Success);
    EXPECT_EQ(answer, Bytes{0x00});
    ASSERT_EQ(driver.transmit(cat({{0xF0, 0x01, 0x01, 0x00}, {1, 2, 3}}), answer, CoinBoard::FrameFlags::None),
              EC::Success);
    EXPECT_EQ(answer, Bytes{0x84});
    // Ties the CRC constant used in the header test to CRC32_update started at 0xFFFFFFFF over the
    // nine digits.
    EXPECT_EQ(CRC::CRC32_update(0xFFFFFFFF, Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}), 0xD202D277u);
}

// A command waiting for the link goes before the next segment of a running
// transfer, at most the segment on the line ahead of it; a halt ends the
// transfer before its next segment, and a transfer after it runs again.
TEST_F(Transfers, CommandsGoBetweenSegmentsAndAHaltEndsTheTransfer)
{
    // About 13 ms per segment on the line: a transfer of many seconds.
    emulator.setBaudRate(115200);
    // 1000 segments of 128 bytes at 115200 baud keep the write busy long enough for the heartbeats
    // below to overlap it.
    const Bytes data = pattern(1000 * 128, 3);
    auto writing = std::async(std::launch::async, [&] { return parser.fileWrite("long.bin", data); });
    // The first progress value shows the transfer is running before any heartbeat is sent.
    ASSERT_TRUE(waitFor([this] { return !takeProgress().empty(); }));

    const auto isSegment = [](const BoardEmu::Request& r) {
        return r.payload.size() >= 2 && r.payload[0] == 0xF1 && r.payload[1] == 0x01;
    };
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        const size_t before = emulator.received().size();
        uint32_t value = 0x1000u + static_cast<uint32_t>(i);
        ASSERT_EQ(parser.deviceHeartbeat(value), EC::Success);
        const auto seen = emulator.received();
        size_t segments = 0;
        bool found = false;
        // Counts the file segments the board received after this heartbeat was issued and before
        // the heartbeat itself arrived. At most one may pass it, namely the one already on the
        // line.
        for (size_t k = before; k < seen.size() && !found; ++k) {
            found = seen[k].payload.size() >= 2 && seen[k].payload[0] == 0x00 && seen[k].payload[1] == 0x01;
            segments += !found && isSegment(seen[k]) ? 1 : 0;
        }
        EXPECT_TRUE(found);
        EXPECT_LE(segments, 1u);
    }

    const auto segmentsSoFar = [&] {
        size_t n = 0;
        for (const auto& r : emulator.received()) {
            n += isSegment(r) ? 1 : 0;
        }
        return n;
    };
    parser.haltTransfers(true);
    // The halt must end the running write within seconds, long before its 1000 segments would
    // finish.
    ASSERT_EQ(writing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(writing.get(), EC::ActionAborted);
    const size_t sent = segmentsSoFar();
    EXPECT_LT(sent, 1000u);
    // While the halt is set a new write is refused at once, and the segment count does not move.
    EXPECT_EQ(parser.fileWrite("other.bin", pattern(300, 1)), EC::ActionAborted);
    EXPECT_EQ(segmentsSoFar(), sent);

    parser.haltTransfers(false);
    emulator.setBaudRate(0);
    // After clearing the halt, a write completes and the board holds its bytes.
    EXPECT_EQ(parser.fileWrite("other.bin", pattern(300, 1)), EC::Success);
    EXPECT_EQ(board.fileContent("other.bin"), pattern(300, 1));
}

}  // namespace
