/*
 * Names the board's SD-card, configuration and device-list state bytes and maps configuration
 * bytes to and from the program's error codes. The kConfigurations table serves all three
 * configuration lookups, so a new configuration state needs just one row there. Every name is a
 * string literal returned as a const char*.
 */
#include "coinboard/Status.h"

namespace CoinBoard {
namespace Status {

namespace {

// Returned for any byte that has no row or case.
const char* const kUnknown = "UnknownValue";

// One row ties together a board byte, its name and its error code.
struct ConfigurationCode {
    Configuration value;
    const char* name;
    Common::ErrorCode ec;
};

// Each byte and each error code appears once, so the first match a scan finds is the only one.
constexpr ConfigurationCode kConfigurations[] = {
    {Configuration::Ok, "Ok", Common::ErrorCode::Success},
    {Configuration::Loading, "Loading", Common::ErrorCode::ConfigLoading},
    {Configuration::ErrorGeneral, "ErrorGeneral", Common::ErrorCode::ConfigGeneral},
    {Configuration::ErrorNotFound, "ErrorNotFound", Common::ErrorCode::ConfigNotFound},
    {Configuration::ErrorSyntax, "ErrorSyntax", Common::ErrorCode::ConfigSyntax},
    {Configuration::ErrorSize, "ErrorSize", Common::ErrorCode::ConfigSize},
    {Configuration::ErrorIo, "ErrorIo", Common::ErrorCode::ConfigIo},
    {Configuration::ErrorCorrupt, "ErrorCorrupt", Common::ErrorCode::ConfigCorrupt},
};

} // namespace

const char* sdCardToStr(SdCard value)
{
    switch (value) {
    case SdCard::Missing: return "Missing";
    case SdCard::Mounted: return "Mounted";
    case SdCard::ErrorMounting: return "ErrorMounting";
    }
    return kUnknown;
}

const char* configurationToStr(Configuration value)
{
    for (const auto& entry : kConfigurations) {
        if (entry.value == value) {
            return entry.name;
        }
    }
    // Configuration::None (0xFF) has no row, so it is named "UnknownValue".
    return kUnknown;
}

const char* devicesToStr(Devices value)
{
    switch (value) {
    case Devices::Ok: return "Ok";
    case Devices::Init: return "Init";
    case Devices::NoConfig: return "NoConfig";
    case Devices::InvalidData: return "InvalidData";
    case Devices::Duplicate: return "Duplicate";
    case Devices::Unknown: return "Unknown";
    case Devices::ParseError: return "ParseError";
    }
    return kUnknown;
}

// Scans the same rows as configurationToStr: 0x83 gives ConfigSize, and 0xFF or any other byte
// without a row gives CodeTranslationMissing.
Common::ErrorCode configurationToEc(Configuration value)
{
    for (const auto& entry : kConfigurations) {
        if (entry.value == value) {
            return entry.ec;
        }
    }
    return Common::ErrorCode::CodeTranslationMissing;
}

Configuration ecToConfigurationByte(Common::ErrorCode ec)
{
    for (const auto& entry : kConfigurations) {
        // Success is excluded so that a successful code does not turn into the board byte 0x00:
        // Success gives None, while ConfigSize gives ErrorSize.
        if (entry.ec == ec && ec != Common::ErrorCode::Success) {
            return entry.value;
        }
    }
    return Configuration::None;
}

} // namespace Status
} // namespace CoinBoard
