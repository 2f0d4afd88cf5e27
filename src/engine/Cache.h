#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "coinboard/BootloaderFlags.h"
#include "coinboard/BootloaderStatus.h"
#include "coinboard/Flags.h"
#include "coinboard/HardwareId.h"
#include "coinboard/Info.h"
#include "coinboard/Peripheral.h"
#include "coinboard/Status.h"
#include "coinboard/TransactionAction.h"
#include "coinboard/TransactionState.h"
#include "common/ErrorCode.h"

// The engine's copy of the board's status: for every status query the
// query's result code and the value it read, plus one record per peripheral.
// Every status getter of the engine answers from here and never asks the
// board. One mutex guards everything; it is held for one read or one write
// at a time (read/write below) and never across a board command or a
// register call.
class Cache
{
public:
    template <typename T>
    struct Pair {
        Common::ErrorCode ec = Common::Success;
        T value {};
    };

    struct PeripheralInfo {
        Common::ErrorCode idEc = Common::Success;
        CoinBoard::Peripheral::Id id {};
        Common::ErrorCode tamperEc = Common::Success;
        bool tamper = false;
        Common::ErrorCode statusEc = Common::Success;
        uint8_t status = 0;
        // The error bit stayed set after the automatic reset.
        bool faulty = false;
        bool attached = false;
    };

    using PeripheralRecords =
        std::map<CoinBoard::Peripheral::Type, std::map<CoinBoard::Peripheral::Position, PeripheralInfo>>;

    // The board's record of one transaction, as the last status read gave it.
    struct TransactionStatus {
        Common::ErrorCode ec = Common::Success;
        uint32_t timestamp = 0;
        uint8_t actionCount = 0;
        bool dirty = false;
        CoinBoard::Transaction::State state;
    };

    struct ActionStatus {
        Common::ErrorCode ec = Common::Success;
        CoinBoard::Transaction::Action action;
    };

    struct BootloaderStatusPair {
        Common::ErrorCode ec = Common::Success;
        CoinBoard::BootloaderStatus status;
        std::string description;
    };

    struct Data {
        PeripheralRecords peripherals;
        Pair<CoinBoard::Info> deviceInfo;
        Pair<CoinBoard::HardwareId> deviceId;
        Pair<uint32_t> uptime;
        Pair<uint32_t> clock;
        // Management transaction status: one query fills all three.
        Pair<uint64_t> boardTransactionId;
        Pair<CoinBoard::HardwareId> boardTransactionHead;
        Pair<bool> boardTampered;
        TransactionStatus transactionStatus;
        std::map<uint8_t, ActionStatus> actionStatuses;
        std::map<uint8_t, Pair<uint32_t>> scratchpad;
        Pair<CoinBoard::Status::SdCard> sdCard;
        Pair<uint8_t> busHealth;
        Pair<CoinBoard::Flags> statusFlags;
        // Board configuration: one query fills all three.
        Pair<CoinBoard::Status::Configuration> configuration;
        Pair<CoinBoard::Status::Devices> devices;
        Pair<CoinBoard::HardwareId> configurationHash;
        Pair<bool> rtcErrorLatch;
        // Never refreshed: the flags every board initialisation writes.
        Pair<CoinBoard::BootloaderFlags> bootloaderFlags;
        BootloaderStatusPair bootloaderStatus;
    };

    // Scratchpad slots the board has.
    static constexpr uint8_t ScratchpadSlots = 5;

    Cache() = default;
    Cache(const Cache&) = delete;
    Cache& operator=(const Cache&) = delete;

    // Forgets what a board restart invalidates: the board tampered pair,
    // the scratchpad slots, the peripheral records and the clock-error latch
    // answer 80 until refreshed. Everything else keeps its value.
    void init();

    // Runs f on the data under the mutex; f must not call the board, the
    // register or back into the cache.
    template <typename F>
    auto read(F f) const -> decltype(f(std::declval<const Data&>()))
    {
        std::lock_guard<std::mutex> lock(mutex);
        return f(static_cast<const Data&>(data));
    }

    template <typename F>
    auto write(F f) -> decltype(f(std::declval<Data&>()))
    {
        std::lock_guard<std::mutex> lock(mutex);
        return f(data);
    }

private:
    mutable std::mutex mutex;
    Data data;
};
