#pragma once

#include <bitset>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "common/Logger.h"

namespace CoinBoard {

// Outcome of the firmware updater's last run: a 16-bit word of which bits
// 0-10 have names; "noAction" when no bit is set.
class BootloaderStatus : public Common::Logger {
public:
    BootloaderStatus();
    explicit BootloaderStatus(uint16_t word);

    uint16_t toRaw() const { return static_cast<uint16_t>(word.to_ulong()); }
    nlohmann::json toJson() const;

private:
    std::bitset<16> word;
};

} // namespace CoinBoard
