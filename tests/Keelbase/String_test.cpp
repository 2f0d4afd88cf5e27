/*
 * Checks the String helpers for formatting, tokenizing, number and bool conversion, hex encoding,
 * escaping, excerpts, editing and readable sizes. The tests pin down edge cases such as empty
 * input, overflow, partial parses and embedded NUL bytes by comparing results with literal
 * expectations.
 */
#include "String.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

TEST(StringFormat, ShortAndLongResults)
{
    EXPECT_EQ(String::format("%d-%s", 42, "x"), "42-x");
    EXPECT_EQ(String::format("%s", ""), "");

    // 511 characters fit the first pass; 512 and beyond need the second.
    const std::string s511(511, 'a');
    const std::string s512(512, 'b');
    const std::string s5000(5000, 'c');
    EXPECT_EQ(String::format("%s", s511.c_str()), s511);
    EXPECT_EQ(String::format("%s", s512.c_str()), s512);
    EXPECT_EQ(String::format("%s|%d", s5000.c_str(), 7), s5000 + "|7");
}

TEST(StringFormat, StopsAtEmbeddedNul)
{
    // The result ends at the NUL byte that %c writes for 0.
    EXPECT_EQ(String::format("ab%cde", 0), "ab");
}

TEST(StringTokenize, DropsEmptyPieces)
{
    using V = std::vector<std::string>;
    // Any character of the delimiter string splits, and empty pieces before, between or after
    // delimiters are dropped.
    EXPECT_EQ(String::tokenizeV("/a//b/", "/"), (V{"a", "b"}));
    EXPECT_EQ(String::tokenizeV("a,b;c", ",;"), (V{"a", "b", "c"}));
    EXPECT_EQ(String::tokenizeV("", "/"), V{});
    // An empty delimiter set returns the whole text as one piece.
    EXPECT_EQ(String::tokenizeV("abc", ""), V{"abc"});
    EXPECT_EQ(String::tokenizeV("///", "/"), V{});
    EXPECT_EQ(String::split("a//b", "/"), (V{"a", "b"}));
    EXPECT_EQ(String::tokenize("/a/b/", "/"), (std::list<std::string>{"a", "b"}));
}

TEST(StringNumbers, IsNumeric)
{
    // Only an optional sign followed by decimal digits, of any length, counts as numeric; spaces,
    // points, hex prefixes and a lone sign do not.
    for (const char* yes : {"-0", "+5", "0", "123456789012345678901234567890"})
        EXPECT_TRUE(String::isNumeric(yes)) << yes;
    for (const char* no : {"", "+", "-", " 5", "5 ", "1.0", "0x10", "--1", "1-"})
        EXPECT_FALSE(String::isNumeric(no)) << no;
}

TEST(StringNumbers, ToInteger)
{
    struct Case { const char* text; int base; long long value; };
    // Parsing returns what it read up to the first character it cannot use, so 12abc gives 12 and
    // 08 gives 0. Out-of-range values clamp to the long long limits. In base 0, 010 reads as octal
    // 8 while -010 and +010 read as decimal 10. Base 16 accepts both 0x and 0X, and base 10 allows
    // surrounding spaces.
    const Case cases[] = {
        {"010", 0, 8}, {"08", 0, 0}, {"0", 0, 0}, {"0x", 0, 0}, {"0x0x5", 0, 5},
        {"0x1F", 0, 31}, {"0X1F", 0, 0}, {" 0x10", 0, 0}, {"-010", 0, -10}, {"+010", 0, 10},
        {"-10", 0, -10}, {"12abc", 0, 12}, {"", 0, 0}, {"abc", 0, 0},
        {"99999999999999999999", 0, std::numeric_limits<long long>::max()},
        {"-99999999999999999999", 0, std::numeric_limits<long long>::min()},
        {"-9223372036854775808", 0, std::numeric_limits<long long>::min()},
        {"9223372036854775807", 0, std::numeric_limits<long long>::max()},
        {"ff", 16, 255}, {"0xff", 16, 255}, {"0XFF", 16, 255}, {"-0x10", 16, -16},
        {"17", 8, 15}, {"101", 2, 101}, {"  42 ", 10, 42},
    };
    for (const Case& c : cases)
        EXPECT_EQ(String::toInteger(c.text, c.base), c.value) << '"' << c.text << "\" base " << c.base;
}

TEST(StringNumbers, FromInteger)
{
    // In hex a negative value appears as its two's complement bits, so -1 becomes sixteen f
    // digits.
    EXPECT_EQ(String::fromInteger(-1, 16, 1, '0'), std::string(16, 'f'));
    EXPECT_EQ(String::fromInteger(5, 10, 3, '0'), "005");
    // The width pads on the left and includes the sign, so -5 at width 4 is two spaces then -5.
    EXPECT_EQ(String::fromInteger(-5, 10, 4, ' '), "  -5");
    EXPECT_EQ(String::fromInteger(255, 16, 4, '0'), "00ff");
    EXPECT_EQ(String::fromInteger(std::numeric_limits<long long>::min(), 10, 1, '0'), "-9223372036854775808");
    EXPECT_EQ(String::fromInteger(12, 2, 1, '0'), "12");
}

TEST(StringNumbers, Doubles)
{
    EXPECT_EQ(String::fromDouble(0.5), "0.5");
    EXPECT_EQ(String::fromDouble(100), "100");
    // Six significant digits are kept, so 1234567 switches to exponent form.
    EXPECT_EQ(String::fromDouble(1234567), "1.23457e+06");
    // Leading spaces are skipped and trailing text is ignored, so this parses as -150.
    EXPECT_DOUBLE_EQ(String::toDouble("  -1.5e2xyz"), -150.0);
    EXPECT_DOUBLE_EQ(String::toDouble("abc"), 0.0);
    EXPECT_DOUBLE_EQ(String::toDouble(""), 0.0);
    EXPECT_DOUBLE_EQ(String::toDouble("-"), 0.0);
    // Overflow clamps to the largest finite double of the same sign.
    EXPECT_EQ(String::toDouble("1e999"), std::numeric_limits<double>::max());
    EXPECT_EQ(String::toDouble("-1e999"), -std::numeric_limits<double>::max());
}

TEST(StringBool, Texts)
{
    // Case does not matter; Yellow counts as true while enabled counts as false.
    for (const char* yes : {"ON", "True", "HIGH", "1", "y", "yes", "Yellow"})
        EXPECT_TRUE(String::toBool(yes)) << yes;
    for (const char* no : {"0", "off", "enabled", "", "false", "no"})
        EXPECT_FALSE(String::toBool(no)) << no;
    EXPECT_EQ(String::fromBool(true), "true");
    EXPECT_EQ(String::fromBool(false), "false");
}

TEST(StringHex, FromHex)
{
    // Upper- and lower-case digits both decode.
    EXPECT_EQ(String::fromHex("0aFf"), (std::vector<uint8_t>{0x0A, 0xFF}));
    EXPECT_TRUE(String::fromHex("").empty());

    auto message = [](const char* text) {
        try {
            String::fromHex(text);
        } catch (const std::invalid_argument& e) {
            return std::string(e.what());
        }
        return std::string("no exception");
    };
    EXPECT_EQ(message("abc"), "Odd length!");
    EXPECT_EQ(message("0g"), "Not a hex digit!");
    EXPECT_EQ(message("0x12"), "Not a hex digit!");
    EXPECT_EQ(message("12 3"), "Not a hex digit!");
    // Length is checked before any digit. 12 34 has five characters, so it fails as odd length
    // before the space is examined, while 12 3 has four and fails on the space.
    EXPECT_EQ(message("12 34"), "Odd length!");
    EXPECT_EQ(message("1 "), "Not a hex digit!");
}

TEST(StringHex, ToHexRoundTrip)
{
    const std::vector<uint8_t> bytes{0x00, 0x0A, 0xFF, 0x7F};
    // Output uses upper-case digits, two per byte.
    EXPECT_EQ(String::toHex(bytes), "000AFF7F");
    EXPECT_EQ(String::toHex(bytes.data(), 2), "000A");
    EXPECT_EQ(String::toHex(std::vector<uint8_t>{}), "");
    EXPECT_EQ(String::fromHex(String::toHex(bytes)), bytes);
}

TEST(StringEscape, OnlyFiveCharacters)
{
    // Only tab, quote, backslash, newline and carriage return are escaped; other control bytes and
    // NUL pass through unchanged.
    EXPECT_EQ(String::escape("a\tb\"c\\d\ne\rf"), "a\\tb\\\"c\\\\d\\ne\\rf");
    EXPECT_EQ(String::escape("\a"), "\a");
    EXPECT_EQ(String::escape(std::string("x\0y", 3)), std::string("x\0y", 3));
}

TEST(StringExcerpt, EscapesControlCharactersAndCutsLongText)
{
    EXPECT_EQ(String::excerpt("plain 'text' \"q\""), "plain 'text' \"q\"");
    // Control bytes, DEL and NUL become \xNN, backslash is doubled, and quotes stay as they are.
    EXPECT_EQ(String::excerpt(std::string("a\nb\rc\td\\e\x01\x7f\0", 12)), "a\\nb\\rc\\td\\\\e\\x01\\x7f\\x00");
    EXPECT_EQ(String::excerpt(""), "");

    const std::string exact(String::ExcerptBytes, 'x');
    EXPECT_EQ(String::excerpt(exact), exact);
    const std::string big(1048576, 'y');
    // Text longer than ExcerptBytes is cut to that many bytes and followed by its full size in
    // bytes.
    EXPECT_EQ(String::excerpt(big), std::string(String::ExcerptBytes, 'y') + "...(1048576 bytes)");
    EXPECT_EQ(String::excerpt("abcdef", 3), "abc...(6 bytes)");
    // A cut never splits a UTF-8 sequence: "é" is two bytes.
    EXPECT_EQ(String::excerpt("ab\xc3\xa9z", 3), "ab...(5 bytes)");
    EXPECT_EQ(String::excerpt("ab\xc3\xa9z", 4), "ab\xc3\xa9...(5 bytes)");
    // Escapes do not count against the limit of the text itself.
    EXPECT_EQ(String::excerpt("\n\n\n\n", 2), "\\n\\n...(4 bytes)");
}

TEST(StringEdit, CaseAndTrim)
{
    std::string s = "aB\xC3z";
    // The const overload returns a changed copy, and the other edits in place. Only ASCII letters
    // change case; byte 0xC3 stays as it is.
    EXPECT_EQ(String::toUpper(static_cast<const std::string&>(s)), "AB\xC3Z");
    EXPECT_EQ(s, "aB\xC3z");
    String::toLower(s);
    EXPECT_EQ(s, "ab\xC3z");

    // Spaces, tabs, newlines and NUL bytes are removed from both ends.
    std::string t = std::string(" \t\0x y\n\0", 8);
    EXPECT_EQ(String::trim(static_cast<const std::string&>(t)), "x y");
    std::string l = "  x ";
    // ltrim and rtrim edit l in place, so rtrim works on the already left-trimmed text.
    EXPECT_EQ(String::ltrim(l), "x ");
    EXPECT_EQ(String::rtrim(l), "x");
    std::string blank = " \r\n";
    EXPECT_EQ(String::trim(blank), "");
}

TEST(StringEdit, RemoveTrailingNewLineChar)
{
    std::string a = "a\nb";
    // Newlines inside the text are removed as well, and a carriage return goes with them.
    EXPECT_EQ(String::removeTrailingNewLineChar(a), "ab");
    std::string b = "word\r\n";
    EXPECT_EQ(String::removeTrailingNewLineChar(b), "word");
    std::string c = "plain";
    EXPECT_EQ(String::removeTrailingNewLineChar(c), "plain");
}

TEST(StringEdit, RemoveCommentsAndExtract)
{
    std::string line = "key=value # note ; more";
    // Everything from the first of any comment character onward is cut, so the space before #
    // remains.
    EXPECT_EQ(String::removeComments(line, "#;"), "key=value ");
    std::string none = "abc";
    EXPECT_EQ(String::removeComments(none, "#"), "abc");

    EXPECT_EQ(String::extract("name=[value] tail", "[", "]"), "value");
    // Starting the search at position 3 skips the first bracket pair and finds d.
    EXPECT_EQ(String::extract("a[b]c[d]", "[", "]", 3), "d");
    // With no end marker, the rest of the text is returned.
    EXPECT_EQ(String::extract("a[bcd", "[", "]"), "bcd");
    EXPECT_EQ(String::extract("abc", "[", "]"), "");
    EXPECT_THROW(String::extract("ab[", "[<>", "]"), std::out_of_range);
}

TEST(StringEdit, ReplaceCompareEraseJoin)
{
    // Only the first occurrence is replaced, and an empty pattern inserts the replacement at the
    // start.
    EXPECT_EQ(String::replace("aXbX", "X", "Y"), "aYbX");
    EXPECT_EQ(String::replace("abc", "X", "Y"), "abc");
    EXPECT_EQ(String::replace("abc", "", "Y"), "Yabc");

    EXPECT_TRUE(String::compare("", "", false));
    // The third argument turns on case-insensitive comparison; texts of different lengths never
    // match.
    EXPECT_TRUE(String::compare("AbC", "aBc", true));
    EXPECT_FALSE(String::compare("AbC", "aBc", false));
    EXPECT_FALSE(String::compare("ab", "abc", true));

    EXPECT_EQ(String::erase("a-b-c", '-'), "abc");
    EXPECT_EQ(String::join({"a", "b", "c"}, ", "), "a, b, c");
    EXPECT_EQ(String::join({}, ","), "");
    EXPECT_EQ(String::join({"x"}, ","), "x");
}

TEST(StringReadable, IntervalAndBytes)
{
    // Up to 60 the result stays in seconds. Beyond that the unit is chosen by size and shown with
    // one decimal: 61 is 1.0 mins, 3600 is still 60.0 mins, 86400 is 24.0 hours, and 5184000,
    // sixty days, is 2.0 months.
    EXPECT_EQ(String::interval(0), "0 secs");
    EXPECT_EQ(String::interval(60), "60 secs");
    EXPECT_EQ(String::interval(61), "1.0 mins");
    EXPECT_EQ(String::interval(3600), "60.0 mins");
    EXPECT_EQ(String::interval(86400), "24.0 hours");
    EXPECT_EQ(String::interval(2592000), "30.0 days");
    EXPECT_EQ(String::interval(5184000), "2.0 months");

    // Sizes use steps of one thousand and start at KB, so 999 rounds to 1.0 KB, 1000000 is still
    // 1000.0 KB, and 1500000 is 1.5 MB.
    EXPECT_EQ(String::bytes(0), "0.0 KB");
    EXPECT_EQ(String::bytes(999), "1.0 KB");
    EXPECT_EQ(String::bytes(1000000), "1000.0 KB");
    EXPECT_EQ(String::bytes(1500000), "1.5 MB");
    EXPECT_EQ(String::bytes(2500000000UL), "2.5 GB");
}
