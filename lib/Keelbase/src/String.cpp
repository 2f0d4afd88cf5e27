/*
 * String helpers, each one standalone: printf-style formatting into a std::string, splitting on
 * sets of delimiter characters, conversions between text and integers, doubles, booleans and hex,
 * escaping for logs, case changes, trimming, and short human-readable durations and sizes. The
 * digit, space and hex tests are ASCII-only. Number text uses the classic locale, while the case
 * functions go through <cctype> and so follow the C locale.
 */
#include "String.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>
#include <stdexcept>

// A line of 600 characters makes the first call return 600 into a truncated buffer; the second
// pass then formats into a 601-byte string and cuts off the terminator.
std::string String::format(const char* fmt, ...)
{
    // Most lines fit the stack buffer, so they are formatted once and the
    // result is the only allocation.
    char buffer[512];
    va_list args;
    va_start(args, fmt);
    const int n = vsnprintf(buffer, sizeof(buffer), fmt, args);
    va_end(args);

    // A negative result (an encoding error) and an empty line both give "".
    if (n <= 0)
        return std::string();
    if (n < static_cast<int>(sizeof(buffer)))
        return std::string(buffer);

    std::string result(static_cast<size_t>(n) + 1, '\0');
    // A va_list cannot be reused after vsnprintf has consumed it, so it is started again.
    va_start(args, fmt);
    vsnprintf(&result[0], result.size(), fmt, args);
    va_end(args);
    result.resize(static_cast<size_t>(n));
    return result;
}

// Any character of `delimiters` cuts, and empty pieces are skipped: "a//b/" with "/" gives [a, b],
// and "" gives nothing. pos may step one past the end, which ends the loop.
template <typename Container>
static void splitInto(Container& out, const std::string& text, const std::string& delimiters)
{
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t cut = text.find_first_of(delimiters, pos);
        const size_t end = (cut == std::string::npos) ? text.size() : cut;
        if (end > pos)
            out.push_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
}

std::list<std::string> String::tokenize(const std::string& text, const std::string& delimiters)
{
    std::list<std::string> tokens;
    splitInto(tokens, text, delimiters);
    return tokens;
}

std::vector<std::string> String::tokenizeV(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    splitInto(tokens, text, delimiters);
    return tokens;
}

std::vector<std::string> String::split(const std::string& text, const std::string& delimiters)
{
    return tokenizeV(text, delimiters);
}

static bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

static bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts an optional sign followed by at least one digit, so "" and "+" are false. Length is not
// checked, so a value too big for long long still counts as numeric.
bool String::isNumeric(const std::string& text)
{
    size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        ++i;
    if (i == text.size())
        return false;
    for (; i < text.size(); ++i) {
        if (!isDigit(text[i]))
            return false;
    }
    return true;
}

// With base 0, only the first characters are examined, before spaces and the sign are skipped. A
// leading "0x" selects 16, a leading '0' selects 8, and anything else selects 10. Reading stops at
// the first character that is not a digit of the base; with no digits the result is 0.
long long String::toInteger(const std::string& text, int base)
{
    size_t pos = 0;
    if (base == 0) {
        if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
            base = 16;
            pos = 2;
        } else if (!text.empty() && text[0] == '0') {
            base = 8;
            pos = 1;
        } else {
            base = 10;
        }
    }
    // A base other than 8 or 16, such as 2, is read as 10.
    if (base != 8 && base != 16)
        base = 10;

    // Reads like a stream extraction of a long long in that base, clamped to
    // the nearest limit on overflow.
    while (pos < text.size() && isSpace(text[pos]))
        ++pos;
    bool negative = false;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        negative = text[pos] == '-';
        ++pos;
    }
    // In base 16 a "0x" after the sign is skipped only when a hex digit follows it, so "-0x1A"
    // gives -26 and a bare "0x" reads as 0.
    if (base == 16 && pos + 1 < text.size() && text[pos] == '0' && (text[pos + 1] == 'x' || text[pos + 1] == 'X')
        && hexValue(pos + 2 < text.size() ? text[pos + 2] : '\0') >= 0)
        pos += 2;

    // A negative number may reach 2^63, the magnitude of the long long minimum, which is one more
    // than the maximum.
    const unsigned long long limit = negative
        ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1ULL
        : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    unsigned long long magnitude = 0;
    bool overflow = false;
    for (; pos < text.size(); ++pos) {
        int digit = hexValue(text[pos]);
        if (digit < 0 || digit >= base)
            break;
        // Once overflowed, the remaining digits are still consumed, but they no longer change the
        // result.
        if (overflow)
            continue;
        // This tests magnitude*base+digit > limit without overflowing. In base 10, for a positive
        // number with magnitude 922337203685477580: digit 7 passes and gives exactly the maximum,
        // while digit 8 overflows.
        if (magnitude > (limit - static_cast<unsigned>(digit)) / static_cast<unsigned>(base))
            overflow = true;
        else
            magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
    }
    if (overflow)
        return negative ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
    // 2^63 cannot be negated as a long long, so the minimum is returned directly.
    if (negative)
        return magnitude == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
    return static_cast<long long>(magnitude);
}

// Base 16 prints the raw two's-complement bits with no sign (-1 gives "ffffffffffffffff"); every
// other base prints decimal. The width counts the sign: fromInteger(255, 16, 4, '0') gives "00ff",
// and fromInteger(-5, 10, 4, ' ') gives "  -5".
std::string String::fromInteger(long long value, int base, int width, char fill)
{
    std::string digits;
    bool negative = false;
    if (base == 16) {
        unsigned long long v = static_cast<unsigned long long>(value);
        do {
            digits.insert(digits.begin(), "0123456789abcdef"[v & 0xF]);
            v >>= 4;
        } while (v != 0);
    } else {
        negative = value < 0;
        // Negating in unsigned arithmetic also covers the long long minimum.
        unsigned long long v = negative ? 0ULL - static_cast<unsigned long long>(value)
                                        : static_cast<unsigned long long>(value);
        do {
            digits.insert(digits.begin(), static_cast<char>('0' + v % 10));
            v /= 10;
        } while (v != 0);
    }
    const size_t length = digits.size() + (negative ? 1 : 0);
    std::string result;
    if (width > 0 && static_cast<size_t>(width) > length)
        result.assign(static_cast<size_t>(width) - length, fill);
    if (negative)
        result += '-';
    return result + digits;
}

// The classic locale keeps '.' as the decimal point. Trailing text is ignored, so "1.5abc" gives
// 1.5.
double String::toDouble(const std::string& text)
{
    std::istringstream in(text);
    in.imbue(std::locale::classic());
    double value = 0;
    // The stream leaves 0 when no number can be read and the nearest limit
    // when the number is out of range.
    in >> value;
    return value;
}

// Uses the stream's default of six significant digits: 3.14159265 gives "3.14159", and 1e20 gives
// "1e+20".
std::string String::fromDouble(double value)
{
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// Case-insensitive. Any text starting with 'y' is true as well; everything else, including "0",
// "off" and "", is false.
bool String::toBool(const std::string& text)
{
    const std::string t = toLower(text);
    if (t == "on" || t == "true" || t == "high" || t == "1")
        return true;
    return !t.empty() && t[0] == 'y';
}

std::string String::fromBool(bool value)
{
    return value ? "true" : "false";
}

// Takes digits in either case with no prefix or separators. It throws before returning anything,
// so no partial result escapes; "" gives an empty vector.
std::vector<uint8_t> String::fromHex(const std::string& text)
{
    if (text.size() % 2 != 0)
        throw std::invalid_argument("Odd length!");
    std::vector<uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (size_t i = 0; i < text.size(); i += 2) {
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0)
            throw std::invalid_argument("Not a hex digit!");
        bytes.push_back(static_cast<uint8_t>((high << 4) | low));
    }
    return bytes;
}

std::string String::toHex(const std::vector<uint8_t>& bytes)
{
    return toHex(bytes.data(), bytes.size());
}

// Two uppercase digits per byte, which fromHex reads back. A null pointer gives "" whatever the
// length.
std::string String::toHex(const uint8_t* data, unsigned long length)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    if (data == nullptr)
        return out;
    out.reserve(length * 2);
    for (unsigned long i = 0; i < length; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
    }
    return out;
}

// Only tab, newline, carriage return, quote and backslash are escaped; other control bytes pass
// through as they are. Doubling the size covers the worst case.
std::string String::escape(const std::string& text)
{
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c; break;
        }
    }
    return out;
}

// Cuts the text to at most maxBytes for a log line. If text[end], the first byte dropped, is a
// UTF-8 continuation byte, the cut moves back up to three bytes. For example, "aé" (3 bytes) with
// maxBytes 2 becomes "a...(3 bytes)". Other control bytes appear as \xNN, while quotes and bytes
// of 0x80 and above pass through.
std::string String::excerpt(const std::string& text, std::size_t maxBytes)
{
    std::size_t end = text.size();
    if (end > maxBytes) {
        end = maxBytes;
        // Back to the first byte of a UTF-8 sequence cut in two.
        for (int back = 0; back < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++back)
            --end;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(end + 32);
    for (std::size_t i = 0; i < end; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\\': out += "\\\\"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 0x0F];
            } else {
                out += static_cast<char>(c);
            }
            break;
        }
    }
    if (end < text.size())
        out += "...(" + std::to_string(text.size()) + " bytes)";
    return out;
}

// Goes through unsigned char so that bytes above 0x7F are valid arguments for toupper.
std::string& String::toUpper(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string String::toUpper(const std::string& text)
{
    std::string copy = text;
    return toUpper(copy);
}

std::string& String::toLower(std::string& text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string String::toLower(const std::string& text)
{
    std::string copy = text;
    return toLower(copy);
}

// NUL bytes at either end are trimmed as well as whitespace.
static bool isTrimmed(char c)
{
    return c == '\0' || isSpace(c);
}

std::string& String::ltrim(std::string& text)
{
    size_t i = 0;
    while (i < text.size() && isTrimmed(text[i]))
        ++i;
    text.erase(0, i);
    return text;
}

std::string& String::rtrim(std::string& text)
{
    size_t n = text.size();
    while (n > 0 && isTrimmed(text[n - 1]))
        --n;
    text.resize(n);
    return text;
}

// A string that is all whitespace becomes "".
std::string& String::trim(std::string& text)
{
    return rtrim(ltrim(text));
}

std::string String::trim(const std::string& text)
{
    std::string copy = text;
    return trim(copy);
}

// Removes the last '\n' wherever it is, then the last '\r'. "a\r\n" becomes "a", and "a\nb"
// becomes "ab".
std::string& String::removeTrailingNewLineChar(std::string& text)
{
    const size_t lf = text.rfind('\n');
    if (lf != std::string::npos)
        text.erase(lf, 1);
    const size_t cr = text.rfind('\r');
    if (cr != std::string::npos)
        text.erase(cr, 1);
    return text;
}

// Cuts at the first character found from `markers`. With "#;", "x = 1 # c" becomes "x = 1 " and
// keeps the space.
std::string& String::removeComments(std::string& text, const std::string& markers)
{
    const size_t pos = text.find_first_of(markers);
    if (pos != std::string::npos)
        text.resize(pos);
    return text;
}

// After the first character found from startSet, startSet.size() characters are skipped, and the
// result runs up to the next character from endSet or to the end. For example, extract("k=[v]",
// "[", "]", 0) gives "v". Fewer characters left than that count throws.
std::string String::extract(const std::string& text, const std::string& startSet,
                            const std::string& endSet, unsigned long startOffset)
{
    const size_t found = text.find_first_of(startSet, startOffset);
    if (found == std::string::npos)
        return std::string();
    if (startSet.size() > text.size() - found)
        throw std::out_of_range("String::extract: start beyond the end of the text");
    const size_t begin = found + startSet.size();
    const size_t end = text.find_first_of(endSet, begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

// Replaces only the first match. An empty search matches at 0 and puts the replacement in front.
std::string String::replace(const std::string& text, const std::string& search,
                            const std::string& replacement)
{
    std::string out = text;
    const size_t pos = out.find(search);
    if (pos != std::string::npos)
        out.replace(pos, search.size(), replacement);
    return out;
}

// Unequal lengths fail before any byte is compared.
bool String::compare(const std::string& a, const std::string& b, bool ignoreCase)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]);
        unsigned char y = static_cast<unsigned char>(b[i]);
        if (ignoreCase) {
            x = static_cast<unsigned char>(std::tolower(x));
            y = static_cast<unsigned char>(std::tolower(y));
        }
        if (x != y)
            return false;
    }
    return true;
}

// Removes every occurrence of c.
std::string String::erase(const std::string& text, char c)
{
    std::string out;
    out.reserve(text.size());
    for (char x : text) {
        if (x != c)
            out += x;
    }
    return out;
}

// The separator goes only between parts, so an empty list gives "".
std::string String::join(const std::vector<std::string>& parts, const std::string& separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

// Each unit needs strictly more than one of it: 60 gives "60 secs", 61 gives "1.0 mins", 90 gives
// "1.5 mins", and 7200 gives "2.0 hours".
std::string String::interval(unsigned long seconds)
{
    const double x = static_cast<double>(seconds);
    if (x / 2592000 > 1)
        return format("%.1f months", x / 2592000);
    if (x / 86400 > 1)
        return format("%.1f days", x / 86400);
    if (x / 3600 > 1)
        return format("%.1f hours", x / 3600);
    if (x / 60 > 1)
        return format("%.1f mins", x / 60);
    return format("%u secs", static_cast<unsigned>(seconds));
}

// Decimal units with no bytes unit: 512 gives "0.5 KB", and exactly 1e6 gives "1000.0 KB".
std::string String::bytes(unsigned long count)
{
    const double x = static_cast<double>(count);
    if (x / 1e9 > 1)
        return format("%.1f GB", x / 1e9);
    if (x / 1e6 > 1)
        return format("%.1f MB", x / 1e6);
    return format("%.1f KB", x / 1000);
}
