// The status getters: each answers from the cache and never asks the board.
// A getter copies the value to its output only when the pair's code is 0.

#include "engine/Engine.h"

#include <algorithm>

namespace {

// Copies the value only on success and always returns the pair's code, so a failed read leaves the
// caller's variable as it was. For example, a pair whose code is TransmissionTimeout leaves out
// untouched and hands TransmissionTimeout back.
template <typename T>
Common::ErrorCode answer(const Cache::Pair<T>& pair, T& out)
{
    if (pair.ec == Common::Success) {
        out = pair.value;
    }
    return pair.ec;
}

// A two-level lookup, by type and then by position. Null when either level lacks the key, and the
// callers turn that into IllegalPosition. The pointer points into the cached data, so it is only
// used inside the read's callback.
const Cache::PeripheralInfo* findRecord(const Cache::Data& data, Engine::Type type, Engine::Position position)
{
    const auto t = data.peripherals.find(type);
    if (t == data.peripherals.end()) {
        return nullptr;
    }
    const auto p = t->second.find(position);
    return p == t->second.end() ? nullptr : &p->second;
}

} // namespace

Common::ErrorCode Engine::deviceIdGet(HardwareId& id) const
{
    // Each one-line getter here follows the same pattern: one read of the cache and one answer(),
    // with no exchange with the board.
    return cache.read([&](const Cache::Data& data) { return answer(data.deviceId, id); });
}

Common::ErrorCode Engine::deviceUptimeGet(uint32_t& seconds) const
{
    return cache.read([&](const Cache::Data& data) { return answer(data.uptime, seconds); });
}

Common::ErrorCode Engine::deviceInfoGet(CoinBoard::Info& info) const
{
    return cache.read([&](const Cache::Data& data) { return answer(data.deviceInfo, info); });
}

Common::ErrorCode Engine::managementClockGet(uint32_t& seconds) const
{
    return cache.read([&](const Cache::Data& data) { return answer(data.clock, seconds); });
}

Common::ErrorCode Engine::managementSdCard(CoinBoard::Status::SdCard& sdCard) const
{
    return cache.read([&](const Cache::Data& data) { return answer(data.sdCard, sdCard); });
}

Common::ErrorCode Engine::managementScratchpadGet(uint8_t slot, uint32_t& value) const
{
    // The slot is checked before the cache is locked. Slot ScratchpadSlots itself is already out
    // of range and is refused as InvalidArgument.
    if (slot >= Cache::ScratchpadSlots) {
        return Common::InvalidArgument;
    }
    return cache.read([&](const Cache::Data& data) {
        const auto it = data.scratchpad.find(slot);
        // Before the first start no slot has been read.
        return it == data.scratchpad.end() ? Common::TransmissionTimeout : answer(it->second, value);
    });
}

Common::ErrorCode Engine::managementConfiguration(CoinBoard::Status::Configuration& configuration,
                                                  CoinBoard::Status::Devices& devices, HardwareId& hash) const
{
    return cache.read([&](const Cache::Data& data) {
        // Configuration, devices and hash are copied together under the configuration's code
        // alone. The devices' and hash's own codes are not looked at, so all three outputs change
        // together or not at all.
        if (data.configuration.ec == Common::Success) {
            configuration = data.configuration.value;
            devices = data.devices.value;
            hash = data.configurationHash.value;
        }
        return data.configuration.ec;
    });
}

Common::ErrorCode Engine::managementStatusTransactionIdGet(uint64_t& id) const
{
    return cache.read([&](const Cache::Data& data) { return answer(data.boardTransactionId, id); });
}

Common::ErrorCode Engine::managementStatusBusHealthGet(uint8_t& busHealth) const
{
    return cache.read([&](const Cache::Data& data) {
        // Both come from one query; the status flags' code speaks for it.
        if (data.statusFlags.ec == Common::Success) {
            busHealth = data.busHealth.value;
        }
        return data.statusFlags.ec;
    });
}

Common::ErrorCode Engine::managementStatusFlagsGet(CoinBoard::Flags& flags) const
{
    return cache.read([&](const Cache::Data& data) { return answer(data.statusFlags, flags); });
}

Common::ErrorCode Engine::managementPeripheralIdGet(Type type, Position position, PeripheralId& id) const
{
    PeripheralId cached {};
    // The id is copied out inside the read so that the register lookup below runs after the
    // cache's callback has returned.
    const Common::ErrorCode ec = cache.read([&](const Cache::Data& data) {
        const Cache::PeripheralInfo* r = findRecord(data, type, position);
        if (r == nullptr) {
            return Common::IllegalPosition;
        }
        cached = r->id;
        return r->idEc;
    });
    // A missing record (IllegalPosition) and a failed id read both return here before the output
    // is touched.
    if (ec != Common::Success) {
        return ec;
    }
    // True when every byte of the id is zero. The carousel's configured id from the register is
    // then shown instead of the zero id.
    const bool none = std::all_of(cached.begin(), cached.end(), [](uint8_t b) { return b == 0; });
    // A carousel without an id of its own shows the one configured for it.
    id = (type == Type::carousel && none) ? coinRegister.getCarouselId(position) : cached;
    return Common::Success;
}

Common::ErrorCode Engine::managementPeripheralStatus(Type type, Position position, uint8_t& status) const
{
    // The status byte is copied only when the peripheral's status read succeeded. Otherwise the
    // status read's code is returned and status is left unchanged.
    return cache.read([&](const Cache::Data& data) {
        const Cache::PeripheralInfo* r = findRecord(data, type, position);
        if (r == nullptr) {
            return Common::IllegalPosition;
        }
        if (r->statusEc == Common::Success) {
            status = r->status;
        }
        return r->statusEc;
    });
}

Common::ErrorCode Engine::managementPeripheralTamper(Type type, Position position, bool& tamper) const
{
    // The tamper flag is copied under the same status read's code as the status byte, and that
    // code is what is returned.
    return cache.read([&](const Cache::Data& data) {
        const Cache::PeripheralInfo* r = findRecord(data, type, position);
        if (r == nullptr) {
            return Common::IllegalPosition;
        }
        if (r->statusEc == Common::Success) {
            tamper = r->tamper;
        }
        return r->statusEc;
    });
}

Common::ErrorCode Engine::managementBootloaderStatusGet(CoinBoard::BootloaderStatus& status,
                                                        std::string& description) const
{
    // Status and description come from one bootloader record under one code, so both are filled or
    // neither is. The two OTA getters below each hand out one half of the same record under the
    // same code.
    return cache.read([&](const Cache::Data& data) {
        if (data.bootloaderStatus.ec == Common::Success) {
            status = data.bootloaderStatus.status;
            description = data.bootloaderStatus.description;
        }
        return data.bootloaderStatus.ec;
    });
}

Common::ErrorCode Engine::otaBootloaderStatusGet(CoinBoard::BootloaderStatus& status) const
{
    return cache.read([&](const Cache::Data& data) {
        if (data.bootloaderStatus.ec == Common::Success) {
            status = data.bootloaderStatus.status;
        }
        return data.bootloaderStatus.ec;
    });
}

Common::ErrorCode Engine::otaBootloaderDescriptionGet(std::string& description) const
{
    return cache.read([&](const Cache::Data& data) {
        if (data.bootloaderStatus.ec == Common::Success) {
            description = data.bootloaderStatus.description;
        }
        return data.bootloaderStatus.ec;
    });
}

Common::ErrorCode Engine::otaBootloaderFlagsGet(CoinBoard::BootloaderFlags& flags) const
{
    // The flags have a cache pair of their own, separate from the bootloader status record, so
    // their code can differ from the status getters' code.
    return cache.read([&](const Cache::Data& data) { return answer(data.bootloaderFlags, flags); });
}
