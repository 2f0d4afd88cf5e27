/*
 * Tests loading an XML coin layout into HardwareConfiguration: a fixture or an edited copy of it
 * is loaded, and the test checks the getters, the JSON view, the error code and the digest of the
 * raw bytes. The fixture class makes one temporary directory per test, and write() stores edited
 * texts there for TearDown to remove. load() builds the object while stderr is captured and turns
 * each logged line into one message, so a test can require an exact list of errors. edited()
 * applies text replacements to a fixture so that each case changes one thing. Digests are compared
 * with the md5sum tool's output or with MD5::calculate over the same bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include <tinyxml2.h>

#include "Log.h"
#include "coinboard/HardwareConfiguration.h"
#include "common/MD5.h"

using CoinBoard::HardwareConfiguration;
using testing::ElementsAre;
using testing::HasSubstr;

namespace {

// COFFREX_TEST_DATA is not defined here, so the build must supply it as the directory that holds
// the XML fixtures.
const std::string dataDir = COFFREX_TEST_DATA;
const std::string fullFixture = dataDir + "/coin_config.xml";
const std::string minimalFixture = dataDir + "/coin_config_minimal.xml";

// The file is read in binary mode so that every byte, including carriage returns and zero bytes,
// reaches the digest and the edits unchanged.
std::string readText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What md5sum prints for the file.
std::string md5sumOf(const std::string& path)
{
    // md5sum prints the 32 hex digits first and the file name after them, so reading only 32 bytes
    // keeps just the digest. The single quotes keep a path with spaces as one shell argument. If
    // popen fails, the returned text can never equal a digest, so the comparison fails instead of
    // passing.
    FILE* p = ::popen(("md5sum '" + path + "'").c_str(), "r");
    if (p == nullptr) {
        return "popen failed";
    }
    char buffer[64] = {};
    const size_t n = ::fread(buffer, 1, 32, p);
    ::pclose(p);
    return std::string(buffer, n);
}

class HardwareConfigurationTest : public testing::Test
{
protected:
    // Opening the log and setting its level to Error keeps debug and info lines off stderr, so
    // load() sees only error lines. mkdtemp fills in the XXXXXX of the pattern in place, which is
    // why dir is read back from the pattern afterwards.
    void SetUp() override
    {
        Log::open("HardwareConfiguration_test", true, false);
        Log::setLevel(Log::Error);
        char pattern[] = "/tmp/coin_config_test_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
    }

    // Each written file is unlinked first because rmdir only removes an empty directory. The level
    // is set back to Info because DebugLinesTellWhatWasRead raises it to Debug.
    void TearDown() override
    {
        for (const auto& f : written) {
            ::unlink(f.c_str());
        }
        ::rmdir(dir.c_str());
        Log::setLevel(Log::Info);
    }

    // Files are numbered by how many have been written so far: the first is coin_config_0.xml, the
    // next coin_config_1.xml. The temporary ofstream is flushed and closed at the end of its
    // statement, so the file is complete before its path is returned.
    std::string write(const std::string& text)
    {
        const std::string path = dir + "/coin_config_" + std::to_string(written.size()) + ".xml";
        std::ofstream(path, std::ios::binary) << text;
        written.push_back(path);
        return path;
    }

    // Loads the file and returns the messages of the error lines it wrote.
    static HardwareConfiguration load(const std::string& path, std::vector<std::string>& errors)
    {
        // Every captured line becomes one entry. Any text up to and including the marker is cut
        // off, so a line such as "... [HardwareConfiguration] element 'coin' is null" gives
        // "element 'coin' is null". Lines without the marker are kept whole, so unexpected output
        // still breaks the empty and ElementsAre checks.
        testing::internal::CaptureStderr();
        HardwareConfiguration config(path);
        const std::string out = testing::internal::GetCapturedStderr();
        errors.clear();
        std::istringstream lines(out);
        std::string line;
        const std::string marker = "[HardwareConfiguration] ";
        while (std::getline(lines, line)) {
            const size_t at = line.find(marker);
            errors.push_back(at == std::string::npos ? line : line.substr(at + marker.size()));
        }
        return config;
    }

    // The temporary directory from SetUp, which is the parent of every file in written.
    std::string dir;
    // Paths from write(), removed in TearDown; its size also numbers the next file name.
    std::vector<std::string> written;
};

// Replaces every occurrence.
std::string edited(std::string text, const std::vector<std::pair<std::string, std::string>>& edits)
{
    // EXPECT_NE reports a pattern that the fixture does not contain, so a case whose edit matched
    // nothing cannot pass on unchanged text. The search resumes after the inserted text, so a
    // replacement that contains its own pattern does not loop. For example, "currency>" becomes
    // "kurrency>" in both the opening and the closing tag.
    for (const auto& e : edits) {
        size_t at = text.find(e.first);
        EXPECT_NE(at, std::string::npos) << "fixture lacks: " << e.first;
        while (at != std::string::npos) {
            text.replace(at, e.first.size(), e.second);
            at = text.find(e.first, at + e.second.size());
        }
    }
    return text;
}

} // namespace

TEST_F(HardwareConfigurationTest, ReadsTheFullLayout)
{
    std::vector<std::string> errors;
    const HardwareConfiguration config = load(fullFixture, errors);
    ASSERT_EQ(config.getErrorCode(), Common::ErrorCode::Success);
    // The message after << is evaluated only when the expectation fails, which is when errors
    // holds at least one entry.
    EXPECT_TRUE(errors.empty()) << errors.front();

    EXPECT_EQ(config.getMultiplier(), 100u);
    EXPECT_EQ(config.getCoinLimit(), 60u);
    EXPECT_EQ(config.getEscrowCapacity(), 40u);
    EXPECT_EQ(config.getTransactionActionLimit(), 80u);
    EXPECT_EQ(config.getCoinbox().capacity, 2500u);
    EXPECT_TRUE(config.getCoinbox().requireId);
    EXPECT_EQ(config.getChannelValues(),
        (std::map<uint8_t, uint64_t> { { 1, 5 }, { 2, 10 }, { 3, 20 }, { 4, 50 }, { 5, 100 }, { 6, 200 } }));
    ASSERT_EQ(config.getCarousels().size(), 6u);
    // Carousels and hoppers are keyed by their position attribute, so at(5) is the carousel at
    // position 5 and not the sixth one in file order.
    EXPECT_EQ(config.getCarousels().at(5).channel, 6);
    EXPECT_EQ(config.getCarousels().at(5).capacity, 80u);
    EXPECT_TRUE(config.getCarousels().at(5).inhibit);
    ASSERT_EQ(config.getHoppers().size(), 3u);
    EXPECT_EQ(config.getHoppers().at(2).capacity, 400u);
    EXPECT_TRUE(config.getHoppers().at(2).inhibit);
    EXPECT_FALSE(config.getHoppers().at(2).requireId);
    EXPECT_EQ(config.getOptos().size(), 4u);
}

TEST_F(HardwareConfigurationTest, DigestIsWhatMd5sumPrints)
{
    std::vector<std::string> errors;
    for (const auto& path : { fullFixture, minimalFixture }) {
        const HardwareConfiguration config = load(path, errors);
        // The digest is taken over the file's bytes, so it must match md5sum for both fixtures.
        EXPECT_EQ(Common::MD5::toString(config.getHash()), md5sumOf(path)) << path;
    }
    // any byte counts, even where the parsed content is the same
    const std::string text = readText(minimalFixture);
    const HardwareConfiguration a = load(write(text), errors);
    const HardwareConfiguration b = load(write(text + "\n"), errors);
    const HardwareConfiguration c = load(write(edited(text, { { "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n", "" } })), errors);
    EXPECT_EQ(a.getErrorCode(), Common::ErrorCode::Success);
    EXPECT_EQ(b.getErrorCode(), Common::ErrorCode::Success);
    EXPECT_EQ(c.getErrorCode(), Common::ErrorCode::Success);
    // A trailing newline and a removed XML declaration leave the parsed content the same, as the
    // equal JSON shows, yet each changes the digest.
    EXPECT_NE(a.getHash(), b.getHash());
    EXPECT_NE(a.getHash(), c.getHash());
    EXPECT_EQ(a.toJson().dump(), c.toJson().dump());
}

TEST_F(HardwareConfigurationTest, JsonViewOfTheFullLayout)
{
    std::vector<std::string> errors;
    const HardwareConfiguration config = load(fullFixture, errors);
    // The map gives a position the channel learned for it. Hopper 1 therefore shows channel 4, the
    // hoppers with no entry show null, and position 7 has no hopper, so nothing appears for it.
    const std::map<CoinBoard::Peripheral::Position, uint8_t> learned { { 1, 4 }, { 7, 9 } };
    EXPECT_EQ(config.toJson(learned).dump(),
        R"({"carousel":{"0":{"capacity":150,"channel":1,"inhibit":false},"1":{"capacity":150,"channel":2,"inhibit":false},)"
        R"("2":{"capacity":120,"channel":3,"inhibit":false},"3":{"capacity":100,"channel":4,"inhibit":false},)"
        R"("4":{"capacity":80,"channel":5,"inhibit":false},"5":{"capacity":80,"channel":6,"inhibit":true}},)"
        R"("channel":{"1":{"value":5},"2":{"value":10},"3":{"value":20},"4":{"value":50},"5":{"value":100},"6":{"value":200}},)"
        R"("coinbox":{"capacity":2500,"requireId":true},"currency":"EUR","escrow":{"capacity":40},)"
        R"("hopper":{"0":{"capacity":600,"channel":null,"inhibit":false,"requireId":true},)"
        R"("1":{"capacity":600,"channel":4,"inhibit":false,"requireId":true},)"
        R"("2":{"capacity":400,"channel":null,"inhibit":true,"requireId":false}},)"
        R"("multiplier":100,"opto":["antipin","carousel_output","carousel_reject","coin_pocket"]})");
}

// The minimal layout has no coins, carousels, hoppers or optos. These come out as empty objects
// and an empty array, while coinbox, escrow, currency and multiplier still carry the fixture's
// values.
TEST_F(HardwareConfigurationTest, MinimalLayoutHasEmptyCollections)
{
    std::vector<std::string> errors;
    const HardwareConfiguration config = load(minimalFixture, errors);
    ASSERT_EQ(config.getErrorCode(), Common::ErrorCode::Success);
    EXPECT_TRUE(errors.empty());
    EXPECT_EQ(config.toJson().dump(),
        R"({"carousel":{},"channel":{},"coinbox":{"capacity":1000,"requireId":false},"currency":"CHF",)"
        R"("escrow":{"capacity":10},"hopper":{},"multiplier":1,"opto":[]})");
}

TEST_F(HardwareConfigurationTest, DefaultAndCopiedObjects)
{
    // A default-built object has read nothing: it reports ConfigNotFound, an all-zero digest and
    // empty collections.
    const HardwareConfiguration none;
    EXPECT_EQ(none.getErrorCode(), Common::ErrorCode::ConfigNotFound);
    EXPECT_EQ(none.getHash(), HardwareConfiguration::Digest {});
    EXPECT_TRUE(none.getCarousels().empty());

    std::vector<std::string> errors;
    HardwareConfiguration copy;
    {
        const HardwareConfiguration original = load(fullFixture, errors);
        // The original is destroyed at the end of the block, so the later checks show that the
        // copy keeps its own collections, error code and digest.
        copy = original;
    }
    EXPECT_EQ(copy.getErrorCode(), Common::ErrorCode::Success);
    EXPECT_EQ(copy.getCarousels().size(), 6u);
    EXPECT_EQ(Common::MD5::toString(copy.getHash()), md5sumOf(fullFixture));
}

// A missing path and a directory both give ConfigNotFound, the same "file not found" line and no
// digest. An empty or malformed file is read but fails to parse: it gives ConfigSyntax, a digest
// of its bytes, and one line with the tinyxml2 error number and name.
TEST_F(HardwareConfigurationTest, UnreadableFiles)
{
    std::vector<std::string> errors;
    const std::string missing = dir + "/nothing.xml";
    HardwareConfiguration config = load(missing, errors);
    EXPECT_EQ(config.getErrorCode(), Common::ErrorCode::ConfigNotFound);
    EXPECT_EQ(config.getHash(), HardwareConfiguration::Digest {});
    EXPECT_THAT(errors, ElementsAre("Could not read " + missing + ": file not found"));

    config = load(dir, errors);  // a directory cannot be read as a file
    EXPECT_EQ(config.getErrorCode(), Common::ErrorCode::ConfigNotFound);
    EXPECT_THAT(errors, ElementsAre("Could not read " + dir + ": file not found"));

    const std::string empty = dataDir + "/empty.xml";
    config = load(empty, errors);
    EXPECT_EQ(config.getErrorCode(), Common::ErrorCode::ConfigSyntax);
    // A zero-byte file still gets a digest, compared here with a fixed hex string.
    EXPECT_EQ(Common::MD5::toString(config.getHash()), "d41d8cd98f00b204e9800998ecf8427e");
    EXPECT_THAT(errors,
        ElementsAre(std::string("Could not read ") + empty + ": [" + std::to_string(tinyxml2::XML_ERROR_EMPTY_DOCUMENT)
            + "] '" + tinyxml2::XMLDocument::ErrorIDToName(tinyxml2::XML_ERROR_EMPTY_DOCUMENT) + "'"));

    const std::string malformed = dataDir + "/malformed.xml";
    config = load(malformed, errors);
    EXPECT_EQ(config.getErrorCode(), Common::ErrorCode::ConfigSyntax);
    // A digest for a file that fails to parse shows that hashing happens before parsing.
    EXPECT_EQ(Common::MD5::toString(config.getHash()), md5sumOf(malformed));
    EXPECT_THAT(errors,
        ElementsAre(std::string("Could not read ") + malformed + ": ["
            + std::to_string(tinyxml2::XML_ERROR_MISMATCHED_ELEMENT) + "] '"
            + tinyxml2::XMLDocument::ErrorIDToName(tinyxml2::XML_ERROR_MISMATCHED_ELEMENT) + "'"));
}

// Parsing stops at the first zero byte, so the trailing "<garbage" is never seen and loading
// succeeds. The digest still covers the whole file, including the zero byte and what follows it.
TEST_F(HardwareConfigurationTest, TextEndsAtTheFirstZeroByte)
{
    std::vector<std::string> errors;
    const std::string text = readText(minimalFixture);
    const std::string withNul = text + std::string(1, '\0') + "<garbage";
    const HardwareConfiguration config = load(write(withNul), errors);
    EXPECT_EQ(config.getErrorCode(), Common::ErrorCode::Success);
    EXPECT_EQ(config.getHash(), Common::MD5::calculate(withNul));
}

// Every row breaks one rule of the layout and must give exactly its line.
TEST_F(HardwareConfigurationTest, EachBrokenRuleGivesItsLine)
{
    // base selects which fixture text the edits apply to, and line is the single error message
    // expected after the marker is cut off.
    struct Row {
        const std::string* base;
        std::vector<std::pair<std::string, std::string>> edits;
        const char* line;
    };
    // The indentation strings below must match the fixture's whitespace so that patterns spanning
    // several lines are found; if they do not match, edited() reports the missing pattern.
    const std::string full = readText(fullFixture);
    const std::string minimal = readText(minimalFixture);
    const std::string I3 = "\n            ";   // indentation inside a device
    const std::string I4 = "\n                ";
    const std::string I5 = "\n                    ";

    // The rows show several split rules. A bad attribute value is reported as a missing attribute,
    // while bad element text is reported as not a number. Empty text and a self-closed element
    // count as the same fault. Numbers are plain unsigned decimal: a sign, hex, an exponent, a
    // fraction, spaces or a comma are refused. 18446744073709551616 is 2^64, one past the largest
    // 64-bit value. Carousel positions must be in [0-6) and hopper positions in [0-3). A
    // carousel's channel must be one defined under coins, which the minimal fixture lacks. The
    // exact wording, such as "not number", "not numeric" or "not a boolean", differs per element
    // and is matched exactly.
    const std::vector<Row> rows = {
        { &full, { { "<coin>", "<money>" }, { "</coin>", "</money>" } }, "element 'coin' is null" },
        { &full, { { "currency>", "kurrency>" } }, "element 'coin/currency' is null" },
        { &full, { { "params>", "parameters>" } }, "element 'coin/params' is null" },
        { &full, { { "devices>", "apparatus>" } }, "element 'coin/devices' is null" },
        // currency
        { &full, { { "<name>EUR</name>", "" } }, "element 'coin/currency/name' is null" },
        { &full, { { "<multi>100</multi>", "" } }, "element 'coin/currency/multi' is null" },
        { &minimal, { { "<coins/>", "" } }, "element 'coin/currency/coins' is null" },
        { &full, { { "<name>EUR</name>", "<name></name>" } }, "element 'coin/currency/name' is not text" },
        { &full, { { "<name>EUR</name>", "<name/>" } }, "element 'coin/currency/name' is not text" },
        { &full, { { "<multi>100</multi>", "<multi>1.5</multi>" } }, "element 'coin/currency/multi' is not number" },
        { &full, { { "<multi>100</multi>", "<multi>-100</multi>" } }, "element 'coin/currency/multi' is not number" },
        { &full, { { "<multi>100</multi>", "<multi>0x64</multi>" } }, "element 'coin/currency/multi' is not number" },
        { &full, { { "<multi>100</multi>", "<multi>18446744073709551616</multi>" } }, "element 'coin/currency/multi' is not number" },
        { &full, { { "<value channel=\"3\">", "<value>" } }, "element 'coin/currency/coins/value' is missing attribute: 'channel'" },
        { &full, { { "<value channel=\"3\">", "<value channel=\"\">" } }, "element 'coin/currency/coins/value' is missing attribute: 'channel'" },
        { &full, { { "<value channel=\"3\">", "<value channel=\"-3\">" } }, "element 'coin/currency/coins/value' is missing attribute: 'channel'" },
        { &full, { { "<value channel=\"3\">", "<value channel=\"256\">" } }, "element 'coin/currency/coins/value' is missing attribute: 'channel'" },
        { &full, { { "<value channel=\"3\">20</value>", "<value channel=\"3\">twenty</value>" } }, "element 'coin/currency/coins/value' is not number" },
        { &full, { { "<value channel=\"3\">20</value>", "<value channel=\"3\"/>" } }, "element 'coin/currency/coins/value' is not number" },
        { &full, { { "<value channel=\"3\">20</value>", "<value channel=\"3\">+20</value>" } }, "element 'coin/currency/coins/value' is not number" },
        // a coin value beyond 32 bits is refused, never cut to its low bits
        { &full, { { "<value channel=\"3\">20</value>", "<value channel=\"3\">4294967316</value>" } }, "element 'coin/currency/coins/value' is not number" },
        // params
        { &full, { { "<coin_limit>60</coin_limit>", "" } }, "element 'coin/params/coin_limit' is null" },
        { &full, { { "<coin_limit>60</coin_limit>", "<coin_limit>sixty</coin_limit>" } }, "element 'coin/params/coin_limit' is not number" },
        { &full, { { "<coin_limit>60</coin_limit>", "<coin_limit>-60</coin_limit>" } }, "element 'coin/params/coin_limit' is not number" },
        // optical sensors
        { &full, { { "<position>antipin</position>", "" } }, "element 'coin/devices/opto/position' is null" },
        { &full, { { "<position>antipin</position>", "<position></position>" } }, "element 'coin/devices/opto/position' is not string" },
        { &full, { { "<position>antipin</position>", "<position>Antipin</position>" } }, "element 'coin/devices/opto/position' is not an expected value" },
        { &full, { { "<position>antipin</position>", "<position> antipin</position>" } }, "element 'coin/devices/opto/position' is not an expected value" },
        { &full, { { "<position>antipin</position>", "<position>0</position>" } }, "element 'coin/devices/opto/position' is not an expected value" },
        // carousels
        { &full, { { "<channel>1</channel>" + I3 + "<capacity>150", "<capacity>150" } }, "element 'coin/devices/carousel/channel' is null" },
        { &full, { { "<capacity>120</capacity>", "" } }, "element 'coin/devices/carousel/capacity' is null" },
        { &full, { { "<inhibit>true</inhibit>\n        </carousel>", "</carousel>" } }, "element 'coin/devices/carousel/inhibit' is null" },
        { &full, { { "<channel>1</channel>" + I3 + "<capacity>150", "<channel>one</channel><capacity>150" } }, "element 'coin/devices/carousel/channel' is not number" },
        { &full, { { "<channel>1</channel>" + I3 + "<capacity>150", "<channel></channel><capacity>150" } }, "element 'coin/devices/carousel/channel' is not number" },
        { &full, { { "<channel>1</channel>" + I3 + "<capacity>150", "<channel>257</channel><capacity>150" } }, "element 'coin/devices/carousel/channel' is not number" },
        { &full, { { "<channel>1</channel>" + I3 + "<capacity>150", "<channel>-1</channel><capacity>150" } }, "element 'coin/devices/carousel/channel' is not number" },
        { &full, { { "<capacity>120</capacity>", "<capacity> 120 </capacity>" } }, "element 'coin/devices/carousel/capacity' is not number" },
        { &full, { { "<capacity>120</capacity>", "<capacity>" + I4 + "120" + I3 + "</capacity>" } }, "element 'coin/devices/carousel/capacity' is not number" },
        { &full, { { "<capacity>120</capacity>", "<capacity>1.2e2</capacity>" } }, "element 'coin/devices/carousel/capacity' is not number" },
        { &full, { { "<inhibit>true</inhibit>\n        </carousel>", "<inhibit>True</inhibit></carousel>" } }, "element 'coin/devices/carousel/inhibit' is not a boolean" },
        { &full, { { "<inhibit>true</inhibit>\n        </carousel>", "<inhibit>1</inhibit></carousel>" } }, "element 'coin/devices/carousel/inhibit' is not a boolean" },
        { &full, { { "<carousel position=\"3\">", "<carousel>" } }, "element 'coin/devices/carousel' is missing attribute: 'position'" },
        { &full, { { "<carousel position=\"3\">", "<carousel position=\"\">" } }, "element 'coin/devices/carousel' is missing attribute: 'position'" },
        // a sign is refused, never read as carousel 3
        { &full, { { "<carousel position=\"3\">", "<carousel position=\"-3\">" } }, "element 'coin/devices/carousel' is missing attribute: 'position'" },
        { &full, { { "<carousel position=\"3\">", "<carousel position=\"+3\">" } }, "element 'coin/devices/carousel' is missing attribute: 'position'" },
        { &full, { { "<carousel position=\"3\">", "<carousel position=\"0x3\">" } }, "element 'coin/devices/carousel' is missing attribute: 'position'" },
        { &full, { { "<carousel position=\"3\">", "<carousel position=\"6\">" } }, "Carousel[6] position is out of range [0-6)" },
        // beyond a byte is out of range, never carousel 4 by its low bits
        { &full, { { "<carousel position=\"3\">", "<carousel position=\"260\">" } }, "Carousel[260] position is out of range [0-6)" },
        { &full, { { "<carousel position=\"3\">", "<carousel position=\"256\">" } }, "Carousel[256] position is out of range [0-6)" },
        { &full, { { "<value channel=\"6\">200</value>", "" } }, "Carousel[5] references undefined channel '6'" },
        // "010" is ten, not octal eight
        { &full, { { "<channel>1</channel>" + I3 + "<capacity>150", "<channel>010</channel><capacity>150" } }, "Carousel[0] references undefined channel '10'" },
        { &minimal, { { "<devices>", "<devices><carousel position=\"0\"><channel>1</channel><capacity>9</capacity><inhibit>false</inhibit></carousel>" } }, "Carousel[0] references undefined channel '1'" },
        // hoppers
        { &full, { { "<options>" + I4 + "<require_id>false</require_id>" + I3 + "</options>", "" } }, "element 'coin/devices/hopper/options' is null" },
        { &full, { { "<options>" + I4 + "<require_id>false</require_id>" + I3 + "</options>", "" }, { "<capacity>400</capacity>", "" } }, "element 'coin/devices/hopper/options' is null" },
        { &full, { { "<capacity>400</capacity>", "" } }, "element 'coin/devices/hopper/capacity' is null" },
        { &full, { { "<inhibit>true</inhibit>" + I3 + "<options>", "<options>" } }, "element 'coin/devices/hopper/inhibit' is null" },
        { &full, { { "<capacity>400</capacity>", "<capacity>4e2</capacity>" } }, "element 'coin/devices/hopper/capacity' is not number" },
        { &full, { { "<inhibit>true</inhibit>" + I3 + "<options>", "<inhibit>yes</inhibit><options>" } }, "element 'coin/devices/hopper/inhibit' is not a boolean" },
        { &full, { { "<hopper position=\"2\">", "<hopper position=\"-2\">" } }, "element 'coin/devices/hopper' is missing attribute: 'position'" },
        { &full, { { "<hopper position=\"2\">", "<hopper>" } }, "element 'coin/devices/hopper' is missing attribute: 'position'" },
        { &full, { { "<hopper position=\"2\">", "<hopper position=\"3\">" } }, "Hoppers[3] position is out of range [0-3)" },
        { &full, { { "<hopper position=\"2\">", "<hopper position=\"258\">" } }, "Hoppers[258] position is out of range [0-3)" },
        { &full, { { "<require_id>false</require_id>", "" } }, "element 'coin/devices/hopper/options/require_id' is null" },
        { &full, { { "<require_id>false</require_id>", "<require_id>FALSE</require_id>" } }, "element 'coin/devices/hopper/options/require_id' is not boolean" },
        // coin box
        { &full, { { "coinbox>", "cashbox>" } }, "element 'coin/devices/coinbox' is null" },
        { &full, { { "<capacity>2500</capacity>" + I3 + "<options>" + I4 + "<require_id>true</require_id>" + I3 + "</options>", "<capacity>2500</capacity>" } }, "element 'coin/devices/coinbox/options' is null" },
        { &full, { { "<capacity>2500</capacity>" + I3 + "<options>" + I4 + "<require_id>true</require_id>", "<capacity>2500</capacity><options>" } }, "element 'coin/devices/coinbox/options/require_id' is null" },
        { &full, { { "<capacity>2500</capacity>" + I3 + "<options>" + I4 + "<require_id>true</require_id>", "<capacity>2500</capacity><options><require_id>ja</require_id>" } }, "element 'coin/devices/coinbox/options/require_id' is not boolean" },
        { &full, { { "<capacity>2500</capacity>", "" } }, "element 'coin/devices/coinbox/capacity' is null" },
        { &full, { { "<capacity>2500</capacity>", "<capacity>2,500</capacity>" } }, "element 'coin/devices/coinbox/capacity' is not number" },
        // escrow
        { &full, { { "escrow>", "tray>" } }, "element 'coin/devices/escrow' is null" },
        { &full, { { "<capacity>40</capacity>", "" } }, "element 'coin/devices/escrow/capacity' is null" },
        { &full, { { "<capacity>40</capacity>", "<capacity>forty</capacity>" } }, "element 'coin/devices/escrow/capacity' is not number" },
        // validator
        { &full, { { "validator>", "acceptor>" } }, "element 'coin/devices/validator' is null" },
        { &full, { { "<validator>" + I3 + "<options>", "<validator><settings>" }, { "</options>\n        </validator>", "</settings></validator>" } }, "element 'coin/devices/validator/options' is null" },
        { &full, { { "<reject>false</reject>", "" } }, "element 'coin/devices/validator/options/reject' is null" },
        { &full, { { "<reject>false</reject>", "<reject>no</reject>" } }, "element 'coin/devices/validator/options/reject' is not boolean" },
        { &full, { { "line_5>", "line_6>" } }, "element 'coin/devices/validator/options/line_5' is null" },
        { &full, { { "<line_2>" + I5 + "<channel>3</channel>", "<line_2>" } }, "element 'coin/devices/validator/options/line_2/channel' is null" },
        { &full, { { "<channel>5</channel>" + I5 + "<inhibit>false</inhibit>" + I4 + "</line_4>", "<channel>256</channel><inhibit>false</inhibit></line_4>" } }, "element 'coin/devices/validator/options/line_4/channel' is not numeric" },
        { &full, { { "<channel>5</channel>" + I5 + "<inhibit>false</inhibit>" + I4 + "</line_4>", "<channel>-5</channel><inhibit>false</inhibit></line_4>" } }, "element 'coin/devices/validator/options/line_4/channel' is not numeric" },
        { &full, { { "<inhibit>false</inhibit>" + I4 + "</line_0>", "</line_0>" } }, "element 'coin/devices/validator/options/line_0/inhibit' is null" },
        { &full, { { "<inhibit>false</inhibit>" + I4 + "</line_0>", "<inhibit>off</inhibit></line_0>" } }, "element 'coin/devices/validator/options/line_0/inhibit' is not boolean" },
    };

    // Each row loads a fresh file with a fresh error list.
    for (const auto& row : rows) {
        std::vector<std::string> errors;
        const std::string text = edited(*row.base, row.edits);
        const HardwareConfiguration config = load(write(text), errors);
        EXPECT_EQ(config.getErrorCode(), Common::ErrorCode::ConfigCorrupt) << row.line;
        // ElementsAre with one line requires exactly one error, so loading must stop at the first
        // broken rule and log nothing more.
        EXPECT_THAT(errors, ElementsAre(row.line));
        // Even a corrupt layout carries the digest of the edited text, so hashing does not depend
        // on validation.
        EXPECT_EQ(config.getHash(), Common::MD5::calculate(text)) << row.line;
    }
}

// Leading zeros are still read as decimal: "04" is channel 4, "050" is 50, "010" is 10 and "03" is
// position 3. 4294967295 is 2^32-1, the largest coin value accepted, one below the refused values
// beyond 32 bits.
TEST_F(HardwareConfigurationTest, NumbersAreReadInBaseTen)
{
    std::vector<std::string> errors;
    const std::string text = edited(readText(fullFixture),
        { { "<value channel=\"4\">50</value>", "<value channel=\"04\">050</value>" },
            { "<capacity>2500</capacity>", "<capacity>02500</capacity>" },
            { "<coin_limit>60</coin_limit>", "<coin_limit>010</coin_limit>" },
            { "<carousel position=\"3\">", "<carousel position=\"03\">" },
            { "<value channel=\"6\">200</value>", "<value channel=\"6\">4294967295</value>" } });
    const HardwareConfiguration config = load(write(text), errors);
    ASSERT_EQ(config.getErrorCode(), Common::ErrorCode::Success) << errors.front();
    EXPECT_EQ(config.getChannelValues().at(4), 50u);
    EXPECT_EQ(config.getChannelValues().at(6), 4294967295u);
    EXPECT_EQ(config.getCoinbox().capacity, 2500u);
    EXPECT_EQ(config.getCoinLimit(), 10u);
    EXPECT_EQ(config.getCarousels().at(3).channel, 4);
}

// Repeated entries keep the last one: two optos at the same position count as one, and the second
// carousel at position 2 and the second hopper at position 1 replace the first. Unknown elements
// such as note and unknown are ignored.
TEST_F(HardwareConfigurationTest, RepeatsAndIgnoredElements)
{
    std::vector<std::string> errors;
    const std::string extra = "<devices>"
                              "<opto><position>coin_pocket</position></opto>"
                              "<opto><position>coin_pocket</position></opto>"
                              "<carousel position=\"2\"><channel>7</channel><capacity>1</capacity><inhibit>true</inhibit></carousel>"
                              "<carousel position=\"2\"><channel>7</channel><capacity>33</capacity><inhibit>false</inhibit><note>x</note></carousel>"
                              "<hopper position=\"1\"><capacity>5</capacity><inhibit>false</inhibit><options><require_id>false</require_id></options></hopper>"
                              "<hopper position=\"1\"><capacity>6</capacity><inhibit>true</inhibit><options><require_id>true</require_id></options></hopper>";
    // Only the first coin_limit is read, so the "x" after it is never checked. A validator line
    // channel of 99 is accepted even though no coin defines it.
    const std::string text = edited(readText(minimalFixture),
        { { "<coins/>", "<coins><value channel=\"7\">1</value><coin channel=\"7\">2</coin></coins>" },
            { "<coin_limit>20</coin_limit>", "<coin_limit>20</coin_limit><coin_limit>x</coin_limit><unknown/>" },
            { "<devices>", extra },
            { "<line_3><channel>4</channel>", "<line_3><channel>99</channel>" } });
    const HardwareConfiguration config = load(write(text), errors);
    ASSERT_EQ(config.getErrorCode(), Common::ErrorCode::Success) << errors.front();
    // The coin element under coins replaces the earlier value for channel 7, so children of coins
    // are read whatever their tag is.
    EXPECT_EQ(config.getChannelValues(), (std::map<uint8_t, uint64_t> { { 7, 2 } }));
    EXPECT_EQ(config.getCoinLimit(), 20u);
    EXPECT_EQ(config.getOptos().size(), 1u);
    ASSERT_EQ(config.getCarousels().size(), 1u);
    EXPECT_EQ(config.getCarousels().at(2).capacity, 33u);
    EXPECT_FALSE(config.getCarousels().at(2).inhibit);
    ASSERT_EQ(config.getHoppers().size(), 1u);
    EXPECT_EQ(config.getHoppers().at(1).capacity, 6u);
    EXPECT_TRUE(config.getHoppers().at(1).requireId);
}

// Position 9 on the fourth carousel fails the range check. Reading stops there, but what came
// before stays set: currency, params, optos and the three earlier carousels. Nothing is read from
// the later carousels or from any hopper, which shows that sections are read in that order.
TEST_F(HardwareConfigurationTest, FailedReadKeepsWhatWasReadBefore)
{
    std::vector<std::string> errors;
    const std::string text = edited(readText(fullFixture), { { "<carousel position=\"3\">", "<carousel position=\"9\">" } });
    const HardwareConfiguration config = load(write(text), errors);
    EXPECT_EQ(config.getErrorCode(), Common::ErrorCode::ConfigCorrupt);
    EXPECT_EQ(config.getMultiplier(), 100u);
    EXPECT_EQ(config.getChannelValues().size(), 6u);
    EXPECT_EQ(config.getCoinLimit(), 60u);
    EXPECT_EQ(config.getOptos().size(), 4u);
    EXPECT_EQ(config.getCarousels().size(), 3u);
    EXPECT_TRUE(config.getHoppers().empty());
}

TEST_F(HardwareConfigurationTest, DebugLinesTellWhatWasRead)
{
    // At Debug level, the construction also logs the byte count, the digest in md5sum's form and
    // each parsed value. TearDown puts the level back.
    Log::setLevel(Log::Debug);
    testing::internal::CaptureStderr();
    const HardwareConfiguration config(minimalFixture);
    const std::string out = testing::internal::GetCapturedStderr();
    EXPECT_EQ(config.getErrorCode(), Common::ErrorCode::Success);
    // The byte count comes from the file read in binary mode, so it matches what is hashed.
    const std::string size = std::to_string(readText(minimalFixture).size());
    EXPECT_THAT(out, HasSubstr("[HardwareConfiguration] Calculating hash for " + size + " bytes"));
    EXPECT_THAT(out, HasSubstr("[HardwareConfiguration] Hash: " + md5sumOf(minimalFixture)));
    EXPECT_THAT(out, HasSubstr("[HardwareConfiguration] - name: CHF"));
    EXPECT_THAT(out, HasSubstr("[HardwareConfiguration] - coin_limit=20"));
    EXPECT_THAT(out, HasSubstr("[HardwareConfiguration] - reject=true"));
}

TEST_F(HardwareConfigurationTest, ViewCanAlwaysBeWritten)
{
    std::vector<std::string> errors;
    // a name saved in Latin-1 is not UTF-8
    const std::string text = edited(readText(minimalFixture), { { "<name>CHF</name>", "<name>\xA3 Stg</name>" } });
    const HardwareConfiguration config = load(write(text), errors);
    ASSERT_EQ(config.getErrorCode(), Common::ErrorCode::Success);
    std::string written;
    // dump() must not throw on text that is not UTF-8. The expected text shows the invalid byte
    // 0xA3 replaced by U+FFFD, which is EF BF BD in UTF-8.
    ASSERT_NO_THROW(written = config.toJson().dump());
    EXPECT_THAT(written, HasSubstr("\"currency\":\"\xEF\xBF\xBD Stg\""));
}
