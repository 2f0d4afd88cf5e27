#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mqtt/Config.h"

namespace MQTT
{

// Which settings of a client are on trial, and which last connected.
//
// Settings handed to the client are on trial until a start that uses them
// establishes a connection. When the trial time is over without one, the
// client goes back to the settings under which its last connection was
// established, if any did.
//
// No lock of its own: the client keeps it under its settings lock, together
// with the settings it describes.
class SettingsTrial
{
public:
    enum class Verdict
    {
        // Connected, or replaced by newer settings meanwhile: nothing to do.
        Settled,
        // Not connected, and no settings ever connected (or the last that
        // did are the very ones on trial): they stay in force.
        NothingToGoBackTo,
        // Not connected: the last connected settings take their place.
        GoBack,
    };

    // New settings are in force.
    void offered();
    // A start uses these settings; true when they are on trial.
    bool started(const Config& settings);
    // The connection of the latest start was established.
    void connected();
    // An attempt of the latest start failed for this reason.
    void failed(const std::string& reason);
    // The trial time of the settings the latest start used is over. With
    // GoBack, `back` holds the settings to restore. `failure` is the reason
    // of the last failed attempt (empty when none was reported).
    Verdict expired(Config& back, std::string& failure);

private:
    uint64_t generation = 0;
    uint64_t startedGeneration = 0;
    bool onTrial = false;
    std::optional<Config> startedSettings;
    std::optional<Config> lastConnected;
    std::string lastFailure;
};

} // namespace MQTT
