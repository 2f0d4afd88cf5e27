#pragma once

// Inputs for the fuzz targets that read JSON: random bytes seldom make a
// document, so one mode of each target starts from a valid document of its
// own and edits it, byte pair by byte pair, with the tokens that make a
// document hostile (deep nesting, numbers past their fields, names with
// control characters, passwords, long runs).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace FuzzMutator {

inline const std::vector<std::string>& tokens()
{
    static const std::vector<std::string> list = {
        "{", "}", "[", "]", ",", ":", "\"", "null", "true", "-1", "0", "0.5", "1e400", "4294967296",
        "4294967301", "18446744073709551615", "18446744073709551616", "2147483648", "65536", "\"password\":",
        "\"password\":\"marker\"", "\"x\"", "\"a\\nb\"", "\"\\u0000\"", "\"../x\"", "\"pass\\u0077ord\"",
        "\"mqtt\":", "\"device\":", "\"driver\":", "\"url\":\"ws://h:0\"", "\"username\":\"\"",
        "\"statusPeriod\":", "\"baudRate\":", "{\"count\":", "\"carousel\":{\"0\":", "\"256\"",
    };
    return list;
}

// The seed chosen by the first byte, then one edit per following byte pair.
inline std::string mutate(const std::vector<std::string>& seeds, const uint8_t* data, std::size_t size)
{
    if (seeds.empty() || size == 0) {
        return std::string();
    }
    std::string text = seeds[data[0] % seeds.size()];
    const std::vector<std::string>& words = tokens();
    for (std::size_t i = 1; i + 1 < size && text.size() < 512 * 1024; i += 2) {
        const uint8_t op = data[i];
        const uint8_t arg = data[i + 1];
        const std::size_t at = (static_cast<std::size_t>(arg) * (text.size() + 1)) / 256;
        switch (op % 6) {
        case 0:
            text.insert(at, words[(op / 6 + arg) % words.size()]);
            break;
        case 1:
            if (!text.empty()) {
                text.erase(at < text.size() ? at : text.size() - 1, 1 + op / 64);
            }
            break;
        case 2:
            if (!text.empty()) {
                text[at < text.size() ? at : text.size() - 1] = static_cast<char>(op ^ arg);
            }
            break;
        case 3: {
            // Nesting around the whole document, now and then far past any limit.
            const std::size_t levels = op >= 240 ? 100000 : arg % 80;
            text = std::string(levels, '[') + text + std::string(levels, ']');
            break;
        }
        case 4:
            text.insert(at, std::string(static_cast<std::size_t>(op) * 64, static_cast<char>('a' + arg % 26)));
            break;
        default:
            text.insert(at, text.substr(0, at));
            break;
        }
    }
    return text;
}

} // namespace FuzzMutator
