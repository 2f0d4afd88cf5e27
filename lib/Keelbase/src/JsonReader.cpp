#include "JsonReader.h"

#include <algorithm>
#include <sstream>

namespace
{

// Walks a text without building anything and stops at the first level past
// the limit; the parser's loop keeps its own explicit stack.
class DepthCheck : public nlohmann::json_sax<nlohmann::json>
{
public:
    explicit DepthCheck(int maxDepth)
        : maxDepth(maxDepth)
    {
    }

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool tooDeep = false;

private:
    bool open()
    {
        if (++depth > maxDepth) {
            tooDeep = true;
            return false;
        }
        return true;
    }
    bool close()
    {
        --depth;
        return true;
    }

    const int maxDepth;
    int depth = 0;
};

} // namespace

JsonReader::Outcome JsonReader::read(const std::string& text, const Limits& limits, nlohmann::json& document)
{
    return read(text.data(), text.size(), limits, document);
}

JsonReader::Outcome JsonReader::read(const char* data, std::size_t size, const Limits& limits,
                                     nlohmann::json& document)
{
    document = nlohmann::json(nlohmann::json::value_t::discarded);
    if (size > limits.maxBytes)
        return Outcome::TooLarge;
    // The parser takes a zero byte for the end of its input: a document
    // followed by one and anything at all would read as whole. No JSON text
    // holds one (a string holds it only as \u0000).
    if (std::find(data, data + size, '\0') != data + size)
        return Outcome::Malformed;

    // The parser's own loop keeps an explicit stack; the callback sees the
    // number of levels already open and drops a level past the limit before
    // it is built.
    bool tooDeep = false;
    const nlohmann::json::parser_callback_t depthCheck =
        [&tooDeep, &limits](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start
                 || event == nlohmann::json::parse_event_t::array_start)
                && depth >= limits.maxDepth) {
                tooDeep = true;
                return false;
            }
            return !tooDeep;
        };
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(data, data + size, depthCheck, false);
    } catch (const std::exception&) {
        // Not expected with exceptions turned off; a bad_alloc among others.
        return Outcome::Malformed;
    }
    if (parsed.is_discarded())
        return tooDeep ? Outcome::TooDeep : Outcome::Malformed;
    if (tooDeep)
        return Outcome::TooDeep;
    document = std::move(parsed);
    return Outcome::Read;
}

JsonReader::Outcome JsonReader::readFirst(const std::string& text, const Limits& limits, nlohmann::json& document)
{
    document = nlohmann::json(nlohmann::json::value_t::discarded);
    if (text.size() > limits.maxBytes)
        return Outcome::TooLarge;
    DepthCheck check(limits.maxDepth);
    const bool whole = nlohmann::json::sax_parse(text, &check, nlohmann::json::input_format_t::json, false);
    if (check.tooDeep)
        return Outcome::TooDeep;
    if (!whole)
        return Outcome::Malformed;
    try {
        std::istringstream stream(text);
        nlohmann::json parsed;
        stream >> parsed;
        document = std::move(parsed);
    } catch (const std::exception&) {
        return Outcome::Malformed;
    }
    return Outcome::Read;
}

const char* JsonReader::describe(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Read: return "read";
    case Outcome::Malformed: return "malformed";
    case Outcome::TooLarge: return "too large";
    case Outcome::TooDeep: return "nested too deep";
    }
    return "unknown";
}
