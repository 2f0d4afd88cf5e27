#pragma once

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// Reads a JSON document from outside bytes within bounds: a text longer
// than the byte limit is refused before anything reads it, and a document
// nested deeper than the depth limit is refused without its deeper levels
// ever being built. Whatever it hands back can be walked, copied and dumped
// recursively with at most the depth limit's levels. Nothing throws.
class JsonReader
{
public:
    enum class Outcome {
        Read,
        Malformed,
        TooLarge,
        TooDeep,
    };

    struct Limits
    {
        std::size_t maxBytes;
        // Levels of objects and arrays: a lone value has none, [] one.
        int maxDepth;
    };

    JsonReader() = delete;

    // The document that is the whole of the bytes (a zero byte anywhere is
    // malformed), or a discarded value and the reason.
    static Outcome read(const std::string& text, const Limits& limits, nlohmann::json& document);
    static Outcome read(const char* data, std::size_t size, const Limits& limits, nlohmann::json& document);
    // The same for the first JSON value of the text; what follows it is not
    // looked at.
    static Outcome readFirst(const std::string& text, const Limits& limits, nlohmann::json& document);

    static const char* describe(Outcome outcome);
};
