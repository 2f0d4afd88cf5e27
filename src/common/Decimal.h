#pragma once

#include <cstdint>
#include <limits>
#include <string>

namespace Common {

// Strict reader for the numbers of money data (count-file keys, the coin
// hardware layout): decimal digits only, read in base 10, so "010" is ten.
// No sign, no white space, no prefix, and the value must fit its field.
class Decimal
{
public:
    Decimal() = delete;

    // True and the value when the whole text is one or more decimal digits
    // whose value is at most max; false (value untouched) otherwise.
    static bool read(const std::string& text, uint64_t max, uint64_t& value);

    template <typename T>
    static bool read(const std::string& text, T& value)
    {
        static_assert(std::numeric_limits<T>::is_integer && !std::numeric_limits<T>::is_signed,
            "decimal fields are unsigned");
        uint64_t v = 0;
        if (!read(text, static_cast<uint64_t>(std::numeric_limits<T>::max()), v)) {
            return false;
        }
        value = static_cast<T>(v);
        return true;
    }
};

} // namespace Common
