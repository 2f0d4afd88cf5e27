#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

// Byte-wise text helpers. Character classes are those of the POSIX locale;
// bytes of 0x80 and above are ordinary characters of no class.
class String
{
public:
    String() = delete;

    static std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

    static std::list<std::string> tokenize(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> tokenizeV(const std::string& text, const std::string& delimiters);
    static std::vector<std::string> split(const std::string& text, const std::string& delimiters);

    static bool isNumeric(const std::string& text);
    static long long toInteger(const std::string& text, int base = 0);
    static std::string fromInteger(long long value, int base = 10, int width = 1, char fill = '0');
    static double toDouble(const std::string& text);
    static std::string fromDouble(double value);
    static bool toBool(const std::string& text);
    static std::string fromBool(bool value);

    static std::vector<uint8_t> fromHex(const std::string& text);
    static std::string toHex(const std::vector<uint8_t>& bytes);
    static std::string toHex(const uint8_t* data, unsigned long length);

    static std::string escape(const std::string& text);

    // How much of an outside text a log line quotes.
    static constexpr std::size_t ExcerptBytes = 256;
    // Outside text as a log line may quote it: control characters (below
    // 0x20, and 0x7F) and backslashes escaped, and a text longer than
    // maxBytes cut there (never inside a UTF-8 sequence) and followed by
    // "...(N bytes)" with its full length.
    static std::string excerpt(const std::string& text, std::size_t maxBytes = ExcerptBytes);

    static std::string& toUpper(std::string& text);
    static std::string toUpper(const std::string& text);
    static std::string& toLower(std::string& text);
    static std::string toLower(const std::string& text);

    static std::string& ltrim(std::string& text);
    static std::string& rtrim(std::string& text);
    static std::string& trim(std::string& text);
    static std::string trim(const std::string& text);

    static std::string& removeTrailingNewLineChar(std::string& text);
    static std::string& removeComments(std::string& text, const std::string& markers);
    static std::string extract(const std::string& text, const std::string& startSet,
                               const std::string& endSet, unsigned long startOffset = 0);

    static std::string replace(const std::string& text, const std::string& search,
                               const std::string& replacement);
    static bool compare(const std::string& a, const std::string& b, bool ignoreCase = false);
    static std::string erase(const std::string& text, char c);
    static std::string join(const std::vector<std::string>& parts, const std::string& separator);

    static std::string interval(unsigned long seconds);
    static std::string bytes(unsigned long count);
};
