/*
 * Checks the MD5 routines against known digests in two ways: a single call over a string or byte
 * vector, and piece by piece through MD5_init, MD5_update and MD5_finish. It also checks the hex
 * text form and that finishing wipes the context.
 */
#include "common/MD5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Vector
{
    std::string message;
    std::string digest;
};

// RFC 1321, appendix A.5.
const Vector Rfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
};

// Feeds the message in chunks of step bytes, with a shorter last chunk when the size is not a
// multiple of step. For example, 26 bytes at step 7 go in as 7, 7, 7 and 5. The result must equal
// the one-shot digest, which exercises buffering across update calls.
std::string incremental(const std::string& message, size_t step)
{
    Md5Context context;
    MD5_init(&context);
    for (size_t i = 0; i < message.size(); i += step) {
        const size_t n = std::min(step, message.size() - i);
        MD5_update(&context, reinterpret_cast<const uint8_t*>(message.data() + i), static_cast<uint32_t>(n));
    }
    Common::MD5::Digest digest{};
    MD5_finish(&context, digest.data());
    return Common::MD5::toString(digest);
}

} // namespace

TEST(MD5, Rfc1321TestSuite)
{
    for (const auto& v : Rfc1321) {
        EXPECT_EQ(Common::MD5::toString(Common::MD5::calculate(v.message)), v.digest) << '"' << v.message << '"';
        const std::vector<uint8_t> bytes(v.message.begin(), v.message.end());
        EXPECT_EQ(Common::MD5::toString(Common::MD5::calculate(bytes)), v.digest);
        // Step 1 forces byte-at-a-time buffering, and step 7 makes chunks straddle 64-byte block
        // edges.
        EXPECT_EQ(incremental(v.message, 1), v.digest);
        EXPECT_EQ(incremental(v.message, 7), v.digest);
    }
}

TEST(MD5, PaddingBoundaries)
{
    // Digests of runs of 'a' around the 56- and 64-byte boundaries, as
    // md5sum prints them.
    const std::pair<size_t, std::string> cases[] = {
        {55, "ef1772b6dff9a122358552954ad0df65"},
        {56, "3b0c8ac703f828b04c6c197006d17218"},
        {63, "b06521f39153d618550606be297466d5"},
        {64, "014842d480b571495a4a0363793f7367"},
        {65, "c743a45e0d2e6a95cb859adae0248435"},
    };
    for (const auto& [length, digest] : cases) {
        const std::string message(length, 'a');
        EXPECT_EQ(Common::MD5::toString(Common::MD5::calculate(message)), digest) << length;
        EXPECT_EQ(incremental(message, 1), digest) << length;
        // Step 60 makes the second chunk cross the 64-byte edge. For 65 bytes the chunks are 60
        // and 5.
        EXPECT_EQ(incremental(message, 60), digest) << length;
    }
}

TEST(MD5, FinishClearsTheContext)
{
    Md5Context context;
    MD5_init(&context);
    const uint8_t secret[] = {1, 2, 3, 4, 5};
    MD5_update(&context, secret, sizeof(secret));
    uint8_t digest[16];
    MD5_finish(&context, digest);
    const auto* raw = reinterpret_cast<const uint8_t*>(&context);
    // Every byte of the context must be zero after MD5_finish, so nothing derived from the hashed
    // input stays in it.
    for (size_t i = 0; i < sizeof(context); ++i) {
        ASSERT_EQ(raw[i], 0) << "byte " << i;
    }
}

TEST(MD5, TextFormKeepsLeadingZeros)
{
    Common::MD5::Digest digest{};
    // One nonzero low byte at the end shows that each byte becomes two hex digits with leading
    // zeros kept, giving 32 characters.
    digest[15] = 0x0F;
    const std::string text = Common::MD5::toString(digest);
    EXPECT_EQ(text.size(), 32u);
    EXPECT_EQ(text, "0000000000000000000000000000000f");
}
