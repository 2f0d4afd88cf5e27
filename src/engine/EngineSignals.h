// What the engine tells its users: every result and event of its
// operations, as signals the service connects to.

#pragma once

#include <cstdint>

#include "Signal.h"
#include "coinboard/Peripheral.h"
#include "common/ErrorCode.h"
#include "common/PositionMap.h"
#include "common/StorageMap.h"

struct EngineSignals {
    using Type = CoinBoard::Peripheral::Type;
    using Position = CoinBoard::Peripheral::Position;
    using PeripheralId = CoinBoard::Peripheral::Id;

    Signal<> stopped;
    Signal<> started;
    Signal<Common::ErrorCode> fileReadFinished;
    Signal<Common::ErrorCode> firmwareUpgradeFinished;
    Signal<float> fileReadProgress;
    Signal<float> fileWriteProgress;
    Signal<float> firmwareUpgradeProgress;
    Signal<> statusChanged;
    Signal<uint64_t, Type, Position> coinInserted;
    Signal<uint64_t, Type, Position> coinRejected;
    Signal<PositionMap, PositionMap> transactionOutputSuccess;
    // code, canceled, consumed and lost carousels and hoppers, lost escrow,
    // and the change still owed in the escrow (OwedEscrow)
    Signal<Common::ErrorCode, PositionMap, PositionMap, PositionMap, PositionMap, PositionMap, PositionMap, StorageMap,
           StorageMap>
        transactionOutputFailure;
    // code, returned escrow, captured carousels, lost carousels, lost
    // escrow, and the escrow's coins the sale still owes (OwedEscrow)
    Signal<Common::ErrorCode, StorageMap, PositionMap, PositionMap, StorageMap, StorageMap>
        transactionInputRecoverFinished;
    Signal<Common::ErrorCode> transactionInputRecoverStarted;
    Signal<PositionMap, StorageMap> transactionInputAutoPause;
    Signal<Common::ErrorCode, PositionMap, StorageMap, StorageMap> transactionInputAcceptFinished;
    // as the recovery's
    Signal<Common::ErrorCode, StorageMap, PositionMap, PositionMap, StorageMap, StorageMap>
        transactionInputCancelFinished;
    Signal<Common::ErrorCode, Position, uint64_t, uint64_t, StorageMap> transactionEmptyCarouselFinished;
    Signal<Common::ErrorCode, Position, uint64_t, uint64_t, StorageMap> transactionEmptyHopperFinished;
    // code, inserted, returned, lost escrow
    Signal<Common::ErrorCode, PositionMap, StorageMap, StorageMap> transactionFeedFinished;
    Signal<Common::ErrorCode, PositionMap, StorageMap, StorageMap> transactionFeedAutoStopped;
    // Where the escrow's coins a flow left behind went: back to the user
    // (the return owed), into the coin box, or lost (the board reported
    // the move failed).
    enum class EscrowWent { User, Coinbox, Lost };
    Signal<StorageMap, EscrowWent> escrowSettled;
    Signal<> boardInitialized;
    Signal<> registerConfigurationChanged;
    Signal<> registerTamperChanged;
    Signal<bool> deviceActiveChanged;
    Signal<Position, Common::ErrorCode> carouselAlignFinished;
    Signal<PeripheralId, Type, Position> deviceRemoved;
    Signal<PeripheralId, Type, Position, bool> deviceAttached;
};
