/*
 * Checks the base64 routines. The C-style base64 and unbase64 return buffers released with free,
 * with their length passed back through an out-parameter. On malformed text, unbase64 returns null
 * after printing one message naming base64integrity to standard output. The std::vector and
 * std::string overloads wrap the C routines and return empty on refusal.
 */
#include "common/base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

// Deleter that lets unique_ptr release the C routines' results with std::free.
struct Freer
{
    void operator()(void* p) const { std::free(p); }
};

std::string encode(const std::string& data)
{
    // Starts at -1 so that a length never written would fail the comparison with the string length
    // below.
    int length = -1;
    std::unique_ptr<char, Freer> text(base64(data.data(), static_cast<int>(data.size()), &length));
    EXPECT_NE(text, nullptr);
    // The reported length must equal the length up to the terminating zero, so the text is
    // terminated right after its last character.
    EXPECT_EQ(static_cast<size_t>(length), std::string(text.get()).size());
    return std::string(text.get(), static_cast<size_t>(length));
}

// Decoded bytes, or nullopt-like marker "<null>" when refused; also captures stdout.
std::string decode(const std::string& text, std::string* printed = nullptr)
{
    int count = 0;
    testing::internal::CaptureStdout();
    std::unique_ptr<unsigned char, Freer> bytes(unbase64(text.data(), static_cast<int>(text.size()), &count));
    const std::string out = testing::internal::GetCapturedStdout();
    if (printed != nullptr) {
        *printed = out;
    }
    // A null buffer means refusal, and count is not read in that case.
    if (!bytes) {
        return "<null>";
    }
    return std::string(reinterpret_cast<const char*>(bytes.get()), static_cast<size_t>(count));
}

} // namespace

TEST(Base64, Rfc4648Vectors)
{
    const std::pair<std::string, std::string> vectors[] = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [plain, text] : vectors) {
        EXPECT_EQ(encode(plain), text);
        // Empty text is not decoded, because unbase64 refuses it with a message, as the malformed
        // cases show.
        if (!text.empty()) {
            EXPECT_EQ(decode(text), plain) << text;
        }
    }
}

TEST(Base64, RoundTripsEveryLengthAndByte)
{
    std::string data;
    // Covers every length from 0 to 299, so each remainder modulo 3 occurs many times. The
    // appended byte, (length * 37 + 11) & 0xFF, runs through all 256 values because 37 is odd; the
    // first two are 11 and 48.
    for (int length = 0; length < 300; ++length) {
        const std::string text = encode(data);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(text.find('\n'), std::string::npos);
        if (length > 0) {
            EXPECT_EQ(decode(text), data) << length;
        }
        data.push_back(static_cast<char>((length * 37 + 11) & 0xFF));
    }
}

TEST(Base64, RefusesMalformedTextWithOneMessage)
{
    struct Case
    {
        std::string text;
        std::string message;
    };
    // Each refusal prints exactly one message giving the offending character index, and the
    // wording depends on where that character sits. In "Zm9vYm*=", index 6 is reported as the 2nd
    // last character. Lengths that are not a multiple of four get their own length message.
    const Case cases[] = {
        {"", "ERROR in base64integrity at chr 0 (2nd last chr). String is NOT valid base64.\n"},
        {"=", "ERROR in base64integrity at chr 0.\nIf the 2nd last chr is '=' then the last chr must be '=' too.\n String is NOT valid base64.\n"},
        {"*", "ERROR in base64integrity at chr 0 (2nd last chr). String is NOT valid base64.\n"},
        {"A", "ERROR in base64integrity at chr 1 (last chr). String is NOT valid base64.\n"},
        {"Zm=v", "ERROR in base64integrity at chr 2.\nIf the 2nd last chr is '=' then the last chr must be '=' too.\n String is NOT valid base64.\n"},
        {"Z=9vYg==", "ERROR in base64integrity at chr 1. String is NOT valid base64.\n"},
        {"Zm9v\nYg==", "ERROR in base64integrity at chr 4. String is NOT valid base64.\n"},
        {"Zm9vYg=\n", "ERROR in base64integrity at chr 6.\nIf the 2nd last chr is '=' then the last chr must be '=' too.\n String is NOT valid base64.\n"},
        {"Zm9vY*==", "ERROR in base64integrity at chr 5. String is NOT valid base64.\n"},
        {"Zm9vYg=*", "ERROR in base64integrity at chr 6.\nIf the 2nd last chr is '=' then the last chr must be '=' too.\n String is NOT valid base64.\n"},
        {"Zm9vYm*=", "ERROR in base64integrity at chr 6 (2nd last chr). String is NOT valid base64.\n"},
        {"Zm9vYmE*", "ERROR in base64integrity at chr 7 (last chr). String is NOT valid base64.\n"},
        // Not whole groups of four: refused, never partly decoded.
        {"Zm9vY", "ERROR in base64integrity: length 5 is not a multiple of 4. String is NOT valid base64.\n"},
        {"Zm9", "ERROR in base64integrity: length 3 is not a multiple of 4. String is NOT valid base64.\n"},
        {"Zm==Zg", "ERROR in base64integrity at chr 2. String is NOT valid base64.\n"},
    };
    for (const auto& c : cases) {
        std::string printed;
        EXPECT_EQ(decode(c.text, &printed), "<null>") << c.text;
        EXPECT_EQ(printed, c.message) << c.text;
    }
}

TEST(Base64, RefusalLeavesTheCountUntouched)
{
    // A refusal must not write the count, so 1234 survives.
    int count = 1234;
    testing::internal::CaptureStdout();
    EXPECT_EQ(unbase64("Z", 1, &count), nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(count, 1234);

    EXPECT_EQ(decode("Zg=="), "f");
    // base64integrity returns 1 for valid text.
    EXPECT_EQ(base64integrity("Zg==", 4), 1);
}

TEST(Base64, ByteVectorAndStringForms)
{
    const std::vector<uint8_t> bytes = { 0x88, 0x77, 0x66, 0x00, 0xFF };
    // Five bytes fill one group of three plus a partial group with one '=', giving 8 characters.
    // The zero byte in the middle is carried through.
    EXPECT_EQ(base64(bytes), "iHdmAP8=");
    EXPECT_EQ(unbase64(std::string("iHdmAP8=")), bytes);
    EXPECT_EQ(base64(std::vector<uint8_t>()), "");
    EXPECT_TRUE(unbase64(std::string()).empty());

    testing::internal::CaptureStdout();
    // The string form returns an empty vector on refusal and still prints the message.
    EXPECT_TRUE(unbase64(std::string("not base64!")).empty());
    EXPECT_NE(testing::internal::GetCapturedStdout(), "");
}
