/*
 * Tests FirmwareHeader, which searches a firmware image for a 140-byte record at the offsets these
 * tests use (0x100, 0x3100, 0x5100), and Firmware, which holds a header, the image and a path.
 * putRecord builds records in memory: a magic value, three 32-byte texts and two little-endian
 * numbers. The tests check the stderr messages logged while searching. They also check that a
 * later valid record replaces every field of the earlier ones, that texts end at 32 bytes or their
 * first zero, and how versions convert to and from text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "Log.h"
#include "common/Firmware.h"
#include "common/FirmwareHeader.h"

using testing::HasSubstr;
using testing::Not;
using ValueObjects::Firmware;
using ValueObjects::FirmwareHeader;

namespace {

void putLe32(std::vector<uint8_t>& bytes, size_t at, uint32_t v)
{
    // Writes v least significant byte first, so 123 becomes 7B 00 00 00.
    for (int i = 0; i < 4; ++i) {
        bytes[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
    }
}

void putText(std::vector<uint8_t>& bytes, size_t at, const std::string& text)
{
    // Copies at most 32 bytes and adds no terminator. A shorter text is followed by whatever the
    // buffer already held: zeros in most tests, 0xEE in one.
    std::memcpy(bytes.data() + at, text.data(), std::min<size_t>(text.size(), 32));
}

// The defaults form a record the reader accepts. Tests change single fields to make a record
// invalid or to tell candidates apart.
struct Record {
    uint32_t magic = 0xC0DEB10C;
    std::string company = "Vesk";
    std::string firmware = "coinfw";
    uint32_t version = 123;
    std::string board = "QRX";
    uint32_t revision = 12;
    std::string build = "RELEASE";
};

void putRecord(std::vector<uint8_t>& image, size_t at, const Record& r)
{
    // Offsets: magic 0, company 4, firmware 36, version 68, board 72, revision 104, build 108. The
    // build text ends the record at 140 bytes.
    putLe32(image, at + 0, r.magic);
    putText(image, at + 4, r.company);
    putText(image, at + 36, r.firmware);
    putLe32(image, at + 68, r.version);
    putText(image, at + 72, r.board);
    putLe32(image, at + 104, r.revision);
    putText(image, at + 108, r.build);
}

class FirmwareHeaderTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // The tests read the search messages from captured stderr, so the log is opened and set to
        // Debug here, and put back to Info afterwards.
        Log::open("FirmwareHeader_test", true, false);
        Log::setLevel(Log::Debug);
    }
    void TearDown() override { Log::setLevel(Log::Info); }
};

} // namespace

TEST_F(FirmwareHeaderTest, DefaultHeader)
{
    const FirmwareHeader h;
    EXPECT_FALSE(h.isValid());
    EXPECT_EQ(h.getVersion(), 0u);
    EXPECT_EQ(h.getBuild(), FirmwareHeader::Build::Release);
    EXPECT_EQ(h.getFirmware(), "");
    EXPECT_EQ(h.getCompany(), "");
    EXPECT_EQ(h.getBoard(), "-R0");
}

TEST_F(FirmwareHeaderTest, ShortImageFailsWithoutSearching)
{
    // One byte below the 512 used by the next test. The constructor throws before trying any
    // offset, as the missing 'Seeking' shows.
    std::vector<uint8_t> image(511, 0);
    testing::internal::CaptureStderr();
    EXPECT_THROW(
        {
            try {
                FirmwareHeader h(image);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Firmware header is invalid");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), Not(HasSubstr("Seeking")));
    EXPECT_THROW(FirmwareHeader(std::vector<uint8_t> {}), std::runtime_error);
}

TEST_F(FirmwareHeaderTest, RecordAtTheFirstOffset)
{
    std::vector<uint8_t> image(512, 0xEE);
    putRecord(image, 0x100, Record {});
    // Zeroes the byte after the four company characters; otherwise the 0xEE filler would run on as
    // part of the name.
    image[0x100 + 4 + 4] = 0;  // company ends at its first zero byte
    testing::internal::CaptureStderr();
    const FirmwareHeader h(image);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(h.isValid());
    EXPECT_EQ(h.getCompany(), "Vesk");
    EXPECT_EQ(h.getFirmware().substr(0, 6), "coinfw");
    EXPECT_EQ(h.getVersion(), 123u);
    EXPECT_EQ(h.getBoard().substr(0, 3), "QRX");
    EXPECT_EQ(h.getBuild(), FirmwareHeader::Build::Release);
    EXPECT_THAT(out, HasSubstr("[FirmwareHeader] Seeking valid header at offset 0x0100."));
    // Once the first offset holds a valid record, no later offset is tried.
    EXPECT_THAT(out, Not(HasSubstr("0x3100")));
}

TEST_F(FirmwareHeaderTest, InfoLineNamesTheFirmware)
{
    std::vector<uint8_t> image(512, 0);
    putRecord(image, 0x100, Record {});
    testing::internal::CaptureStderr();
    const FirmwareHeader h(image);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
        HasSubstr("[FirmwareHeader] RELEASE: coinfw (1.2.3) for QRX-R12 by Vesk"));
    EXPECT_EQ(h.getBoard(), "QRX-R12");
}

TEST_F(FirmwareHeaderTest, SearchMovesOnToTheNextOffset)
{
    std::vector<uint8_t> image(12800, 0);
    Record second;
    second.firmware = "second";
    second.build = "OTA-beta";
    second.version = 1203;
    putRecord(image, 0x3100, second);
    testing::internal::CaptureStderr();
    const FirmwareHeader h(image);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Seeking valid header at offset 0x0100."));
    // The zero-filled first offset gives magic 0, so the search goes on to 0x3100.
    EXPECT_THAT(out, HasSubstr("Header is invalid (magic=0x00000000)"));
    EXPECT_THAT(out, HasSubstr("Seeking valid header at offset 0x3100."));
    EXPECT_THAT(out, HasSubstr("OTA: second (2.0.3) for QRX-R12 by Vesk"));
    EXPECT_EQ(h.getFirmware(), "second");
    EXPECT_EQ(h.getBuild(), FirmwareHeader::Build::Ota);

    // One byte less than 12800 makes the search fail, and with no valid record the constructor
    // throws.
    image.resize(12799);  // too short for the second offset
    EXPECT_THROW(FirmwareHeader { image }, std::runtime_error);
}

TEST_F(FirmwareHeaderTest, LaterCandidateOverwritesEveryField)
{
    std::vector<uint8_t> image(20992, 0);
    Record bad;
    // Release fails and DEBUG is refused too, as the two logged lines show, so only the third
    // candidate is accepted.
    bad.build = "Release";  // not all capitals: invalid
    bad.company = "Wrong";
    putRecord(image, 0x100, bad);
    Record also;
    also.build = "DEBUG";
    putRecord(image, 0x3100, also);
    Record good;
    good.company = "Right";
    good.build = "OTA";
    good.version = 7;
    putRecord(image, 0x5100, good);
    testing::internal::CaptureStderr();
    const FirmwareHeader h(image);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_THAT(out, HasSubstr("Invalid build: Release"));
    EXPECT_THAT(out, HasSubstr("Invalid build: DEBUG"));
    EXPECT_EQ(h.getCompany(), "Right");
    EXPECT_EQ(h.getVersion(), 7u);
    EXPECT_EQ(h.getBuild(), FirmwareHeader::Build::Ota);
}

TEST_F(FirmwareHeaderTest, TextFieldOfThirtyTwoBytes)
{
    std::vector<uint8_t> record(256, 0);
    Record r;
    // The 40 characters are cut to 32. The board of exactly 32 characters has no terminator and
    // still reads as 32 characters before the '-R12' suffix.
    r.firmware = std::string(40, 'F');
    r.board = std::string(32, 'B');
    putRecord(record, 0, r);
    FirmwareHeader h;
    ASSERT_TRUE(h.readHeader(record));
    EXPECT_EQ(h.getFirmware(), std::string(32, 'F'));
    EXPECT_EQ(h.getBoard(), std::string(32, 'B') + "-R12");
}

TEST_F(FirmwareHeaderTest, ReadHeaderNeverReadsPastItsBytes)
{
    // 140 bytes is exactly one record. One byte less fails, and so does an empty vector.
    std::vector<uint8_t> record(140, 0);
    putRecord(record, 0, Record {});
    FirmwareHeader h;
    EXPECT_TRUE(h.readHeader(record));
    record.resize(139);
    EXPECT_FALSE(h.readHeader(record));
    EXPECT_FALSE(h.readHeader({}));
}

TEST_F(FirmwareHeaderTest, VersionTexts)
{
    // Going by these cases, versionToStr shows the hundreds, tens and units digits: 1203 gives
    // 2.0.3, since the thousands digit is dropped, and 0xFFFFFFFF (4294967295) gives 2.9.5.
    EXPECT_EQ(FirmwareHeader::versionToStr(123), "1.2.3");
    EXPECT_EQ(FirmwareHeader::versionToStr(1203), "2.0.3");
    EXPECT_EQ(FirmwareHeader::versionToStr(7), "0.0.7");
    EXPECT_EQ(FirmwareHeader::versionToStr(0xFFFFFFFF), "2.9.5");

    struct Case {
        const char* text;
        uint32_t version;
    };
    // strToVersion takes an optional 'v' and decimal parts. Three parts combine as hundreds, tens
    // and units, so 08.0.9 gives 809. A bare number is taken whole. Anything malformed, or a sum
    // past 32 bits (4294967200 + 90 + 6), gives 0.
    const Case cases[] = {
        { "0.1.0", 10 },  // decimal, never octal
        { "v1.2.3", 123 },
        { "1.2.3", 123 },
        { "v0.0.7", 7 },
        { "08.0.9", 809 },
        { "", 0 },
        { "v", 0 },
        { "1.2.x", 0 },
        { "-1.2.3", 0 },
        { "0x1.2", 0 },
        { "42949672.9.6", 0 },  // beyond 32 bits
        { "4294967295", 4294967295u },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirmwareHeader::strToVersion(c.text), c.version) << c.text;
    }
    // The round trip holds for 456 because each of its digits fits one part.
    EXPECT_EQ(FirmwareHeader::strToVersion(FirmwareHeader::versionToStr(456)), 456u);
}

TEST_F(FirmwareHeaderTest, FirmwareHoldsImageHeaderAndPath)
{
    std::vector<uint8_t> image(600, 0x5A);
    putRecord(image, 0x100, Record {});
    const FirmwareHeader header(image);
    const Firmware firmware(header, image, "/opt/coffrex/firmware/coinfw.bin");
    EXPECT_EQ(firmware.getHeader(), header);
    EXPECT_EQ(firmware.getBinary(), image);
    EXPECT_EQ(firmware.getFilepath(), "/opt/coffrex/firmware/coinfw.bin");
    // The name stays empty here even though a file path is given.
    EXPECT_EQ(firmware.getName(), "");

    FirmwareHeader copy;
    copy = header;
    EXPECT_EQ(copy, header);
    // A copied header equals its source and differs from a default one.
    EXPECT_NE(copy, FirmwareHeader());
}
