#pragma once

// The tests' way to the adapter's completions (the adapter names this class
// its friend): some completions follow only engine runs that a test cannot
// bring about through the board, such as an input recovery or a feed
// autostop that ends without error, so they are announced as the engine
// announces them, for an operation of the kind and a request id.

#include <functional>
#include <string>

#include "engine/Operations.h"
#include "service/MqttAdapter.h"

class MqttAdapterTestAccess {
public:
    using Kind = Operations::Kind;

    static constexpr Kind inputStart = Kind::Sale;
    static constexpr Kind inputAccept = Kind::Sale;
    static constexpr Kind inputCancel = Kind::Sale;
    static constexpr Kind output = Kind::Output;
    static constexpr Kind empty = Kind::Emptying;
    static constexpr Kind feed = Kind::Feed;

    // Runs body as the engine runs the end of an operation of the kind that
    // request id asked for.
    static void announceAs(Kind kind, const std::string& id, const std::function<void()>& body)
    {
        Operations::announce(Operations::Announced {kind, id}, body);
    }
};
