/*
 * Encodes bytes to Base64 text and decodes it back, with a pointer interface over malloc'ed
 * buffers and std::string and std::vector wrappers that own and free those buffers. Decoding first
 * runs base64integrity, then a length check, and only then turns each group of four characters
 * into up to three bytes, so the conversion loop sees only alphabet characters with '=' confined
 * to the last two positions.
 */
#include "common/base64.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

// Index i holds the character for the 6-bit value i; valueOf below is its inverse.
const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char Pad = '=';

// Value of an alphabet character, or -1.
int valueOf(char c)
{
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

// Positions at or beyond the end of the text count as invalid and are never read.
bool validAt(const char* text, int length, int position)
{
    // The bounds test comes first, so a position outside the text is never read.
    return position >= 0 && position < length && valueOf(text[position]) >= 0;
}

bool padAt(const char* text, int length, int position)
{
    return position >= 0 && position < length && text[position] == Pad;
}

} // namespace

char* base64(const void* data, int length, int* textLength)
{
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    if (length < 0) {
        length = 0;
    }
    const int remainder = length % 3;
    // For 4 bytes the remainder is 1, so padding is 2 and the text has 4 * (4 + 2) / 3 = 8
    // characters, the last two '='.
    const int padding = remainder == 0 ? 0 : (remainder == 1 ? 2 : 1);
    const int outLength = 4 * (length + padding) / 3;
    *textLength = outLength;

    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(outLength) + 1));
    if (text == nullptr) {
        std::puts("ERROR: base64 could not allocate enough memory.");
        std::puts("I must stop because I could not get enough");
        return nullptr;
    }

    int out = 0;
    int i = 0;
    // Only whole three-byte groups are taken here; afterwards i points at the one or two bytes
    // left over.
    for (; i + 2 < length; i += 3) {
        const uint32_t group = (static_cast<uint32_t>(bytes[i]) << 16) | (static_cast<uint32_t>(bytes[i + 1]) << 8) | bytes[i + 2];
        text[out++] = Alphabet[(group >> 18) & 0x3F];
        text[out++] = Alphabet[(group >> 12) & 0x3F];
        text[out++] = Alphabet[(group >> 6) & 0x3F];
        text[out++] = Alphabet[group & 0x3F];
    }
    if (remainder == 1) {
        // A lone byte gives 8 bits: two characters carry them, the second with four zero low bits.
        const uint32_t group = static_cast<uint32_t>(bytes[i]) << 16;
        text[out++] = Alphabet[(group >> 18) & 0x3F];
        text[out++] = Alphabet[(group >> 12) & 0x3F];
        text[out++] = Pad;
        text[out++] = Pad;
    } else if (remainder == 2) {
        const uint32_t group = (static_cast<uint32_t>(bytes[i]) << 16) | (static_cast<uint32_t>(bytes[i + 1]) << 8);
        text[out++] = Alphabet[(group >> 18) & 0x3F];
        text[out++] = Alphabet[(group >> 12) & 0x3F];
        text[out++] = Alphabet[(group >> 6) & 0x3F];
        text[out++] = Pad;
    }
    text[out] = '\0';
    return text;
}

int base64integrity(const char* text, int length)
{
    // Every character but the last two must be in the alphabet; '=' is accepted only in the final
    // two positions, checked below.
    for (int i = 0; i < length - 2; ++i) {
        if (!validAt(text, length, i)) {
            std::printf("ERROR in base64integrity at chr %d. String is NOT valid base64.\n", i);
            return 0;
        }
    }

    // For a one-character text secondLast is 0 and last is 1, past the end, so the last check
    // fails; an empty text already fails at position 0.
    const int secondLast = length - 2 < 0 ? 0 : length - 2;
    const int last = secondLast + 1;
    // Endings "==" and "A=" pass, while "=A" is refused.
    if (padAt(text, length, secondLast)) {
        if (!padAt(text, length, last)) {
            std::printf("ERROR in base64integrity at chr %d.\nIf the 2nd last chr is '=' then the last chr must be '=' too.\n String is NOT valid base64.\n", secondLast);
            return 0;
        }
    } else if (!validAt(text, length, secondLast)) {
        std::printf("ERROR in base64integrity at chr %d (2nd last chr). String is NOT valid base64.\n", secondLast);
        return 0;
    }

    if (!padAt(text, length, last) && !validAt(text, length, last)) {
        std::printf("ERROR in base64integrity at chr %d (last chr). String is NOT valid base64.\n", last);
        return 0;
    }
    return 1;
}

unsigned char* unbase64(const char* text, int length, int* byteCount)
{
    if (!base64integrity(text, length)) {
        return nullptr;
    }
    // The character check does not look at the length. A text that is not
    // whole groups of four can only come from a damaged file: refuse it
    // rather than decode part of it.
    if (length % 4 != 0) {
        std::printf("ERROR in base64integrity: length %d is not a multiple of 4. String is NOT valid base64.\n", length);
        return nullptr;
    }

    int padding = 0;
    // Integrity and the length check ensure a length of at least 4, so length - 2 is a valid
    // index.
    if (text[length - 1] == Pad) {
        ++padding;
    }
    if (text[length - 2] == Pad) {
        ++padding;
    }
    // For "QUI=" the length is 4 with one pad, giving 3 - 1 = 2 bytes.
    const int count = length * 3 / 4 - padding;
    *byteCount = count;

    unsigned char* bytes = static_cast<unsigned char*>(std::malloc(count > 0 ? static_cast<size_t>(count) : 1));
    if (bytes == nullptr) {
        std::puts("ERROR: unbase64 could not allocate enough memory.");
        std::puts("I must stop because I could not get enough");
        return nullptr;
    }

    int out = 0;
    for (int i = 0; i < length; i += 4) {
        const int a = valueOf(text[i]);
        const int b = valueOf(text[i + 1]);
        // The checks before put '=' only in the last group, and a third '=' always has a fourth
        // after it, so out ends exactly at count.
        const bool thirdPad = text[i + 2] == Pad;
        const bool fourthPad = text[i + 3] == Pad;
        const int c = thirdPad ? 0 : valueOf(text[i + 2]);
        const int d = fourthPad ? 0 : valueOf(text[i + 3]);
        const uint32_t group = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12)
                               | (static_cast<uint32_t>(c) << 6) | static_cast<uint32_t>(d);
        bytes[out++] = static_cast<unsigned char>(group >> 16);
        if (!thirdPad) {
            bytes[out++] = static_cast<unsigned char>(group >> 8);
        }
        if (!fourthPad) {
            bytes[out++] = static_cast<unsigned char>(group);
        }
    }
    return bytes;
}

std::string base64(const std::vector<uint8_t>& bytes)
{
    // Input too long for the int lengths of the pointer form gives empty text, as no bytes do.
    if (bytes.empty() || bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max() / 4 * 3 - 3)) {
        return std::string();
    }
    int length = 0;
    // The deleter is free, matching the malloc of the pointer form, so the buffer is released on
    // every return path.
    std::unique_ptr<char, decltype(&std::free)> text(base64(bytes.data(), static_cast<int>(bytes.size()), &length),
                                                     &std::free);
    if (!text) {
        return std::string();
    }
    return std::string(text.get(), static_cast<size_t>(length));
}

std::vector<uint8_t> unbase64(const std::string& text)
{
    // Text longer than an int can count is refused before the pointer form is called.
    if (text.empty() || text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
        return std::vector<uint8_t>();
    }
    int count = 0;
    std::unique_ptr<unsigned char, decltype(&std::free)> bytes(
        unbase64(text.data(), static_cast<int>(text.size()), &count), &std::free);
    if (!bytes) {
        return std::vector<uint8_t>();
    }
    return std::vector<uint8_t>(bytes.get(), bytes.get() + count);
}
