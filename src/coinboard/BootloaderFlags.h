#pragma once

#include <bitset>
#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/ErrorCode.h"
#include "common/Logger.h"

namespace CoinBoard {

// Options the board's firmware updater applies to the next update: a 16-bit
// word of which bits 0-7 have names. Bits 8-15 pass through toRaw unchanged
// but never show in JSON.
class BootloaderFlags : public Common::Logger {
public:
    // allowReinstall and allowDowngrade on.
    BootloaderFlags();
    explicit BootloaderFlags(uint16_t word);
    // An object of option names with boolean values; getErrorCode tells 0
    // or 201. Members are applied in key order up to the first bad one.
    explicit BootloaderFlags(const nlohmann::json& json);

    // The error code belongs to the object that made the JSON conversion:
    // copies start with 0, and assignment keeps the target's own code.
    BootloaderFlags(const BootloaderFlags& other);
    BootloaderFlags(BootloaderFlags&& other);
    BootloaderFlags& operator=(const BootloaderFlags& other);
    BootloaderFlags& operator=(BootloaderFlags&& other) noexcept;

    Common::ErrorCode getErrorCode() const { return errorCode; }
    uint16_t toRaw() const { return static_cast<uint16_t>(word.to_ulong()); }
    nlohmann::json toJson() const;

private:
    static std::map<uint8_t, std::string> optionNames();

    Common::ErrorCode errorCode = Common::ErrorCode::Success;
    std::map<uint8_t, std::string> names;
    std::bitset<16> word;
};

} // namespace CoinBoard
