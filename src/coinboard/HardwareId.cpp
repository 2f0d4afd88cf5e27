#include "coinboard/HardwareId.h"

namespace CoinBoard {

std::string hardwareIdToStr(HardwareId id)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(35);
    for (size_t word = 0; word < 4; ++word) {
        if (word != 0) {
            text += '-';
        }
        // Most significant byte first: the last of the word's four bytes.
        for (size_t i = 4; i-- > 0;) {
            const uint8_t byte = id[word * 4 + i];
            text += digits[byte >> 4];
            text += digits[byte & 0x0F];
        }
    }
    return text;
}

} // namespace CoinBoard
