/*
 * Checks how Info decodes the board's info payload: a zero-ended firmware name, a version byte, a
 * zero-ended hardware name, a revision byte, then build type, build date and hash as further
 * zero-ended texts, the hash allowed to run to the payload's end. Payloads under 7 bytes, or with
 * fewer than five zero bytes counted anywhere, version and revision bytes included, are refused
 * with one log line, TransmissionResponseMalformed and default fields. The JSON form and how
 * copies carry the error code and name are checked too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Log.h"
#include "coinboard/Info.h"

using CoinBoard::Info;
using Common::ErrorCode;
using Bytes = std::vector<uint8_t>;

namespace {

// Decodes with the log's standard-error echo captured.
Info decode(const Bytes& payload, std::string& logged)
{
    // Opened before each decode at debug level, so any line Info writes reaches standard error
    // where the capture collects it.
    Log::open("info-test", true, false);
    Log::setLevel(Log::Debug);
    testing::internal::CaptureStderr();
    Info info(payload);
    logged = testing::internal::GetCapturedStderr();
    return info;
}

} // namespace

TEST(BoardInfo, DecodesWellFormedAndTolerablePayloads)
{
    // A zero version or revision byte counts among the five zero bytes, and the texts after it may
    // then end at the payload's end; seven zeros, the smallest payload, decode as five empty texts
    // and two zeros.
    const struct {
        const char* what;
        Bytes payload;
        const char* name;
        unsigned version;
        const char* hardware;
        unsigned revision;
        const char* build;
        const char* date;
        const char* hash;
    } cases[] = {
        {"every field", {0x41, 0, 0x0C, 0x42, 0, 0x03, 0x43, 0, 0x44, 0, 0x45, 0}, "A", 12, "B", 3, "C", "D", "E"},
        {"smallest: five empty texts", {0, 0, 0, 0, 0, 0, 0}, "", 0, "", 0, "", "", ""},
        {"single bytes non-zero", {0, 1, 0, 2, 0, 0, 0}, "", 1, "", 2, "", "", ""},
        {"zero revision, hash runs to the end", {0x41, 0, 0x0C, 0x42, 0, 0, 0x43, 0, 0x44, 0, 0x45, 0x46}, "A", 12, "B", 0, "C", "D", "EF"},
        {"zero version, hash runs to the end", {0x41, 0, 0, 0x42, 0, 7, 0x43, 0, 0x44, 0, 0x45}, "A", 0, "B", 7, "C", "D", "E"},
        {"both bytes zero, five zeros: no room for the hash", {0x41, 0, 0, 0x42, 0, 0, 0x43, 0, 0x44}, "A", 0, "B", 0, "C", "D", ""},
        {"both bytes zero, texts end at the payload", {0x41, 0, 0, 0x42, 0, 0, 0x43, 0}, "A", 0, "B", 0, "C", "", ""},
        {"long answer: bytes after the hash are ignored", {0x41, 0, 1, 0x42, 0, 2, 0x43, 0, 0x44, 0, 0x45, 0, 0xFF, 0x46, 0}, "A", 1, "B", 2, "C", "D", "E"},
        {"bytes copied as they are", {0xC3, 0xA9, 0x7F, 0, 0xFF, 0x01, 0, 0x80, 0x20, 0, 0x0A, 0, 0}, "\xC3\xA9\x7F", 255, "\x01", 128, " ", "\n", ""},
        {"long texts", {'c', 'o', 'i', 'n', 0, 9, 'q', 'r', 'x', 0, 4, 'r', 'e', 'l', 0, '2', '0', '2', '6', 0, 'a', 'b', 'c', 0}, "coin", 9, "qrx", 4, "rel", "2026", "abc"},
    };
    for (const auto& c : cases) {
        std::string logged;
        // An exact-size copy so that any read past the end shows under ASan.
        const Info info = decode(Bytes(c.payload.begin(), c.payload.end()), logged);
        EXPECT_EQ(info.getErrorCode(), ErrorCode::Success) << c.what;
        EXPECT_EQ(info.getFirmwareName(), c.name) << c.what;
        EXPECT_EQ(info.getFirmwareVersion(), c.version) << c.what;
        EXPECT_EQ(info.getHardwareName(), c.hardware) << c.what;
        EXPECT_EQ(info.getHardwareRevision(), c.revision) << c.what;
        EXPECT_EQ(info.getFirmwareBuildType(), c.build) << c.what;
        EXPECT_EQ(info.getFirmwareBuildDate(), c.date) << c.what;
        EXPECT_EQ(info.getFirmwareGitHash(), c.hash) << c.what;
        // Every payload here, short ends included, decodes without a log line.
        EXPECT_EQ(logged, "") << c.what;
    }
}

TEST(BoardInfo, RefusesShortPayloadsAndTooFewZeroBytes)
{
    // The last case is long enough at eleven bytes but has only four zero bytes, as its hash lacks
    // a terminator, so it is refused on the count.
    const struct {
        Bytes payload;
        const char* message;
    } cases[] = {
        {{}, "[Info] Could not parse info: payload size less than 7"},
        {{0, 0, 0, 0, 0, 0}, "[Info] Could not parse info: payload size less than 7"},
        {{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47}, "[Info] Could not parse info: less than minimum expected null bytes (expected=5, actual=0)"},
        {{0x41, 0, 0x0C, 0x42, 0, 0x03, 0x43, 0, 0x44, 0, 0x45}, "[Info] Could not parse info: less than minimum expected null bytes (expected=5, actual=4)"},
    };
    for (const auto& c : cases) {
        std::string logged;
        const Info info = decode(c.payload, logged);
        EXPECT_EQ(info.getErrorCode(), ErrorCode::TransmissionResponseMalformed);
        // A refused payload leaves every field at its default, so its JSON matches a default
        // Info's.
        EXPECT_EQ(info.toJson(), Info().toJson());
        EXPECT_NE(logged.find(c.message), std::string::npos) << logged;
        // Exactly one line is written per refusal.
        EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1) << logged;
    }
}

TEST(BoardInfo, JsonForm)
{
    std::string logged;
    const Info info = decode({0x41, 0, 0x0C, 0x42, 0, 0x03, 0x43, 0, 0x44, 0, 0x45, 0}, logged);
    const auto json = info.toJson();
    // Keys appear in alphabetical order, and the default form holds empty texts and zero numbers.
    EXPECT_EQ(json.dump(),
              R"({"firmware":{"build":"C","date":"D","hash":"E","name":"A","version":12},)"
              R"("hardware":{"name":"B","revision":3}})");
    EXPECT_TRUE(json["firmware"]["version"].is_number_unsigned());
    EXPECT_TRUE(json["hardware"]["revision"].is_number_unsigned());

    EXPECT_EQ(Info().toJson().dump(),
              R"({"firmware":{"build":"","date":"","hash":"","name":"","version":0},)"
              R"("hardware":{"name":"","revision":0}})");
}

TEST(BoardInfo, DefaultAndCopies)
{
    const Info none;
    // A default Info reports the malformed code and an empty name, while a decoded one is named
    // "Info".
    EXPECT_EQ(none.getErrorCode(), ErrorCode::TransmissionResponseMalformed);
    EXPECT_EQ(none.getName(), "");
    EXPECT_EQ(none.getFirmwareVersion(), 0);

    std::string logged;
    const Info decoded = decode({0x41, 0, 0x0C, 0x42, 0, 0x03, 0x43, 0, 0x44, 0, 0x45, 0}, logged);
    EXPECT_EQ(decoded.getName(), "Info");
    Info copy = decoded;
    EXPECT_EQ(copy.getErrorCode(), ErrorCode::Success);
    EXPECT_EQ(copy.getName(), "Info");
    EXPECT_EQ(copy.toJson(), decoded.toJson());
    // Assigning a default over a decoded copy takes its error code, name and fields back to the
    // default ones.
    copy = none;
    EXPECT_EQ(copy.getErrorCode(), ErrorCode::TransmissionResponseMalformed);
    EXPECT_EQ(copy.getName(), "");
    EXPECT_EQ(copy.getFirmwareName(), "");
}
