#pragma once

// The tests' way to the adapter's pending request ids (the adapter names this
// class its friend): some completions follow only engine runs that a test
// cannot bring about through the board, such as an input recovery or a feed
// autostop that ends without error, so their ids are put in place directly.

#include <optional>
#include <string>

#include "service/MqttAdapter.h"

class MqttAdapterTestAccess {
public:
    using Slot = std::optional<std::string> MqttAdapter::*;

    static constexpr Slot inputStart = &MqttAdapter::inputStartRpcId;
    static constexpr Slot inputAccept = &MqttAdapter::inputAcceptRpcId;
    static constexpr Slot inputCancel = &MqttAdapter::inputCancelRpcId;
    static constexpr Slot output = &MqttAdapter::outputRpcId;
    static constexpr Slot empty = &MqttAdapter::emptyRpcId;
    static constexpr Slot feed = &MqttAdapter::feedRpcId;

    // Stored as a request that the engine accepted stores it.
    static void storeId(MqttAdapter& adapter, Slot slot, const std::string& id) { adapter.storeId(adapter.*slot, id); }
    // What the slot holds now, left in place.
    static std::optional<std::string> pendingId(MqttAdapter& adapter, Slot slot)
    {
        return adapter.takeId(adapter.*slot, true);
    }
};
