// The cache of the board's status: its data under one lock, read and written
// whole by the poller and the getters.

#include "engine/Cache.h"

#include "coinboard/HardwareConfiguration.h"

namespace {

using CoinBoard::Peripheral::Type;

// Optical sensors are numbered 0 to 3.
constexpr uint8_t OptoPositions = 4;

// Every query result of this peripheral is TransmissionTimeout with all values at their defaults,
// so a getter reports the timeout code instead of Success.
Cache::PeripheralInfo unknownPeripheral()
{
    Cache::PeripheralInfo info;
    info.idEc = Common::TransmissionTimeout;
    info.tamperEc = Common::TransmissionTimeout;
    info.statusEc = Common::TransmissionTimeout;
    return info;
}

} // namespace

void Cache::init()
{
    std::lock_guard<std::mutex> lock(mutex);
    data.boardTampered = {Common::TransmissionTimeout, false};
    // Clearing first drops any slot beyond ScratchpadSlots, so exactly slots 0 to 4 remain.
    data.scratchpad.clear();
    for (uint8_t slot = 0; slot < ScratchpadSlots; ++slot) {
        data.scratchpad[slot] = {Common::TransmissionTimeout, 0};
    }

    // The records are built outside data and moved in whole, so any peripheral type or position
    // not listed here vanishes from the cache.
    PeripheralRecords records;
    for (uint8_t p = 0; p < CoinBoard::HardwareConfiguration::CarouselPositions; ++p) {
        records[Type::carousel][p] = unknownPeripheral();
    }
    for (uint8_t p = 0; p < CoinBoard::HardwareConfiguration::HopperPositions; ++p) {
        records[Type::hopper][p] = unknownPeripheral();
    }
    for (uint8_t p = 0; p < OptoPositions; ++p) {
        records[Type::opto][p] = unknownPeripheral();
    }
    for (Type single : {Type::antipin, Type::validator, Type::escrow, Type::coinbox}) {
        records[single][0] = unknownPeripheral();
    }
    data.peripherals = std::move(records);
    data.rtcErrorLatch = {Common::TransmissionTimeout, false};
}
