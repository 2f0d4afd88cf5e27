/*
 * Reads plain decimal text into a value no larger than a given maximum.
 */
#include "common/Decimal.h"

namespace Common {

bool Decimal::read(const std::string& text, uint64_t max, uint64_t& value)
{
    if (text.empty()) {
        return false;
    }
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        // Tests v*10+digit <= max without overflow. With max 255, v 25 and digit 6, 25 >
        // (255-6)/10 = 24, so "256" is refused.
        if (digit > max || v > (max - digit) / 10) {
            return false;
        }
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

} // namespace Common
