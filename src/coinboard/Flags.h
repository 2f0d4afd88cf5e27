/*
 * Wraps the board's status byte in an eight-bit set, with one getter testing each bit.
 */
#pragma once

#include <bitset>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/Logger.h"

namespace CoinBoard {

// The board's status byte, eight named bits.
class Flags : public Common::Logger {
public:
    Flags();
    explicit Flags(uint8_t status);

    // Bit 0 is the least significant, so status 0x21 makes fatalError and configOk true and every
    // other getter false.
    bool fatalError() const { return bits.test(0); }
    bool watchdogTrigger() const { return bits.test(1); }
    bool bootloaderEvent() const { return bits.test(2); }
    bool rtcError() const { return bits.test(3); }
    bool sdCard() const { return bits.test(4); }
    bool configOk() const { return bits.test(5); }
    bool peripheralError() const { return bits.test(6); }
    bool tamperTrigger() const { return bits.test(7); }

    // One UpperCamelCase boolean per bit.
    nlohmann::json toJson() const;

private:
    std::bitset<8> bits;
};

} // namespace CoinBoard
