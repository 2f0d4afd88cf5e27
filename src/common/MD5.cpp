/*
 * Computes the MD5 digest of a byte vector or a string in one call. MD5_init loads the start
 * state, and MD5_update feeds 64-byte blocks through transform, keeping any tail in the context
 * buffer. MD5_finish pads, appends the bit length, writes the digest little-endian and wipes the
 * context. toString renders the 16 bytes as 32 lower-case hex digits.
 */
#include "common/MD5.h"

#include <cstring>

namespace {

constexpr uint32_t InitialState[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};

// Per-step shift amounts and the sine-derived constants of the four rounds.
constexpr uint32_t Shifts[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21};

constexpr uint32_t Constants[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// Every shift in Shifts lies between 4 and 23, so neither shift here is by 0 or 32.
uint32_t rotateLeft(uint32_t value, uint32_t bits)
{
    return (value << bits) | (value >> (32 - bits));
}

void transform(uint32_t state[4], const uint8_t block[64])
{
    uint32_t words[16];
    for (int i = 0; i < 16; ++i) {
        // Each 4-byte group is read least significant byte first.
        words[i] = static_cast<uint32_t>(block[i * 4]) | (static_cast<uint32_t>(block[i * 4 + 1]) << 8)
                   | (static_cast<uint32_t>(block[i * 4 + 2]) << 16) | (static_cast<uint32_t>(block[i * 4 + 3]) << 24);
    }

    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    // Four rounds of 16 steps each pick a mix function and a message word index g. Step 17 uses
    // word 6 ((5*17+1)%16), step 33 uses word 8 and step 50 uses word 14.
    for (int i = 0; i < 64; ++i) {
        uint32_t f;
        int g;
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (d & b) | (~d & c);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        const uint32_t next = b + rotateLeft(a + f + Constants[i] + words[g], Shifts[i]);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    // The block's result is added to the running state rather than stored over it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

} // namespace

void MD5_init(Md5Context* context)
{
    std::memcpy(context->state, InitialState, sizeof(InitialState));
    context->count[0] = 0;
    context->count[1] = 0;
    std::memset(context->buffer, 0, sizeof(context->buffer));
}

void MD5_update(Md5Context* context, const uint8_t* data, uint32_t length)
{
    if (length == 0) {
        return;
    }
    // Bytes already waiting in the buffer are the bit count over 8, modulo 64. This is taken
    // before the count grows.
    uint32_t used = (context->count[0] >> 3) & 0x3Fu;

    // The 64-bit bit count lives in two words. The low word may wrap, which carries one into
    // count[1], and length >> 29 adds the bits of length*8 that overflow 32 bits.
    const uint32_t bitsLow = length << 3;
    context->count[0] += bitsLow;
    if (context->count[0] < bitsLow) {
        ++context->count[1];
    }
    context->count[1] += length >> 29;

    uint32_t offset = 0;
    const uint32_t room = 64 - used;
    // With 60 bytes waiting and 10 arriving, 4 complete the buffer and are hashed. The loop then
    // hashes no full block, and the last 6 bytes go to the start of the buffer.
    if (used != 0 && length >= room) {
        std::memcpy(context->buffer + used, data, room);
        transform(context->state, context->buffer);
        offset = room;
        used = 0;
    } else if (used != 0) {
        std::memcpy(context->buffer + used, data, length);
        return;
    }
    for (; offset + 64 <= length; offset += 64) {
        transform(context->state, data + offset);
    }
    if (offset < length) {
        std::memcpy(context->buffer, data + offset, length - offset);
    }
}

void MD5_finish(Md5Context* context, uint8_t digest[16])
{
    uint8_t lengthBytes[8];
    // The length is taken before padding, since the padding's own MD5_update calls raise the
    // count.
    for (int i = 0; i < 4; ++i) {
        lengthBytes[i] = static_cast<uint8_t>(context->count[0] >> (8 * i));
        lengthBytes[4 + i] = static_cast<uint8_t>(context->count[1] >> (8 * i));
    }

    const uint32_t used = (context->count[0] >> 3) & 0x3Fu;
    // Padding brings the byte total to 56 modulo 64, so the 8 length bytes end a block. For
    // example, 60 bytes waiting need 60 padding bytes for 120 in all, and the length makes 128.
    const uint32_t padLength = (used < 56) ? (56 - used) : (120 - used);
    // The padding is one 0x80 byte followed by zeros. padLength ranges from 1 to 64, so the array
    // always holds enough.
    uint8_t padding[64] = {0x80};
    MD5_update(context, padding, padLength);
    MD5_update(context, lengthBytes, 8);

    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            digest[i * 4 + j] = static_cast<uint8_t>(context->state[i] >> (8 * j));
        }
    }
    // The context held message bytes; leave nothing of them behind.
    volatile uint8_t* raw = reinterpret_cast<volatile uint8_t*>(context);
    // The context is zeroed whole, so reusing it needs MD5_init first.
    for (size_t i = 0; i < sizeof(Md5Context); ++i) {
        raw[i] = 0;
    }
}

namespace Common {

MD5::Digest MD5::calculate(const std::vector<uint8_t>& data)
{
    Md5Context context;
    MD5_init(&context);
    // An empty vector passes length 0, and MD5_update returns on that before touching data.
    MD5_update(&context, data.data(), static_cast<uint32_t>(data.size()));
    Digest digest{};
    MD5_finish(&context, digest.data());
    return digest;
}

MD5::Digest MD5::calculate(const std::string& text)
{
    Md5Context context;
    MD5_init(&context);
    MD5_update(&context, reinterpret_cast<const uint8_t*>(text.data()), static_cast<uint32_t>(text.size()));
    Digest digest{};
    MD5_finish(&context, digest.data());
    return digest;
}

std::string MD5::toString(const Digest& digest)
{
    static const char Hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(32);
    // Each byte becomes two hex digits with no separator, unlike Helpers::hexStr.
    for (uint8_t byte : digest) {
        text.push_back(Hex[byte >> 4]);
        text.push_back(Hex[byte & 0x0F]);
    }
    return text;
}

} // namespace Common
