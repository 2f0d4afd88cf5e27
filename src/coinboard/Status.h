#pragma once

#include <cstdint>

#include "common/ErrorCode.h"

namespace CoinBoard {

// One-byte states the board reports about its SD card, its loaded
// configuration and its device list. Names are constant texts that live for
// the whole run; a byte outside a table is "UnknownValue".
namespace Status {

enum class SdCard : uint8_t {
    Missing = 0x00,
    Mounted = 0x01,
    ErrorMounting = 0x80,
};

enum class Configuration : uint8_t {
    Ok = 0x00,
    Loading = 0x01,
    ErrorGeneral = 0x80,
    ErrorNotFound = 0x81,
    ErrorSyntax = 0x82,
    ErrorSize = 0x83,
    ErrorIo = 0x84,
    ErrorCorrupt = 0x85,
    // Not a board value: what ecToConfigurationByte gives for a code that
    // has no configuration byte.
    None = 0xFF,
};

enum class Devices : uint8_t {
    Ok = 0x00,
    Init = 0x01,
    NoConfig = 0x81,
    InvalidData = 0x82,
    Duplicate = 0x83,
    Unknown = 0x84,
    ParseError = 0x85,
};

const char* sdCardToStr(SdCard value);
const char* configurationToStr(Configuration value);
const char* devicesToStr(Devices value);

// 0x00 -> 0, 0x01 -> 400, 0x80..0x85 -> 401..406, anything else 999.
Common::ErrorCode configurationToEc(Configuration value);
// 400 -> 0x01, 401..406 -> 0x80..0x85, anything else (0 included) 0xFF.
Configuration ecToConfigurationByte(Common::ErrorCode ec);

} // namespace Status
} // namespace CoinBoard
