#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// MD5 message digest (RFC 1321). The digest is always handled and compared
// as its 16 bytes; the text form is for log lines and published values only.

struct Md5Context
{
    uint32_t state[4];   // A, B, C, D
    uint32_t count[2];   // message length in bits, low word first
    uint8_t buffer[64];  // bytes of the incomplete block
};

void MD5_init(Md5Context* context);
void MD5_update(Md5Context* context, const uint8_t* data, uint32_t length);
// Writes the digest and clears the whole context: initialise it again before reuse.
void MD5_finish(Md5Context* context, uint8_t digest[16]);

namespace Common {

class MD5
{
public:
    using Digest = std::array<uint8_t, 16>;

    static Digest calculate(const std::vector<uint8_t>& data);
    static Digest calculate(const std::string& text);
    // All 32 lower-case hexadecimal digits, in digest order.
    static std::string toString(const Digest& digest);
};

} // namespace Common
