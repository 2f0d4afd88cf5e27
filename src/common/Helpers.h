#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ErrorCode.h"

namespace Common {

// Small stateless file and text functions; safe on any thread.
class Helpers {
public:
    // Absolute, symbolic-link-free directory of the running executable;
    // empty text when it cannot be resolved.
    static std::string getExecutableDirectory();

    // True when a directory exists at the path or was created there (mode
    // 0755, one level only). Anything else at the path is a failure and is
    // left alone.
    static bool mkdir(const std::string& path);

    // Whole regular file in front of what bytes already holds. 226 when the
    // file is missing or cannot be opened; 228 when it is not a regular file
    // or cannot be read completely. bytes is untouched on failure.
    static ErrorCode fileToVec(const std::string& path, std::vector<uint8_t>& bytes);

    // As above, with an error line for every failure: 226 when nothing is at
    // the path, 228 when it cannot be opened or read; no bytes on failure.
    static std::pair<ErrorCode, std::vector<uint8_t>> fileToVec(const std::string& path);

    // Each byte as two lower-case hex digits followed by one blank.
    template <typename Container>
    static std::string hexStr(const Container& bytes)
    {
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (const auto& b : bytes) {
            const auto v = static_cast<uint8_t>(b);
            text += digits[v >> 4];
            text += digits[v & 0x0F];
            text += ' ';
        }
        return text;
    }

    // "0x" and two upper-case hex digits.
    static std::string byteToHex(uint8_t byte);

    // The text's bytes followed by 0x0A and 0x00.
    static std::vector<uint8_t> toVector(const std::string& text);

    // True when value is an object and every key names a non-negative
    // integer member.
    static bool jsonHasNumeric(const nlohmann::json& value, const std::vector<std::string>& keys);
};

} // namespace Common
