/*
 * Builds a Flags from the status byte and renders its eight bits as a JSON object of named
 * booleans. The default constructor passes 0, so every bit reads false.
 */
#include "coinboard/Flags.h"

namespace CoinBoard {

Flags::Flags()
    : Flags(0)
{
}

Flags::Flags(uint8_t status)
    : Common::Logger("")
    , bits(status)
{
}

nlohmann::json Flags::toJson() const
{
    // Each key maps to the getter of one bit, bit 0 through bit 7 in order.
    return nlohmann::json{
        {"ErrorFatal", fatalError()},
        {"TriggerWatchdog", watchdogTrigger()},
        {"EventBootloader", bootloaderEvent()},
        {"ErrorRtc", rtcError()},
        {"SdCard", sdCard()},
        {"ConfigOk", configOk()},
        {"ErrorPeripheral", peripheralError()},
        {"TriggerTamper", tamperTrigger()},
    };
}

} // namespace CoinBoard
