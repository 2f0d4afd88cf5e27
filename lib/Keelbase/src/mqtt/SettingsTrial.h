#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mqtt/Config.h"

namespace MQTT
{

// Which settings of a client are on trial, and which last served.
//
// Settings serve once a start that uses them is connected, the broker has
// confirmed every topic the client subscribes, and (for settings on trial) a
// message the client sent to one of its own request topics came back. New
// settings are on trial until they serve. When the trial time is over
// without that, or the broker showed before then that it will not serve
// (a refused subscription, a probe that did not come back, a connection
// dropped before it served), the client goes back to the settings that last
// served, if any did.
//
// No lock of its own: the client keeps it under its settings lock, together
// with the settings it describes.
class SettingsTrial
{
public:
    enum class Verdict
    {
        // Served, or replaced by newer settings meanwhile: nothing to do.
        Settled,
        // Not served, and no settings ever served (or the last that did are
        // the very ones on trial): they stay in force.
        NothingToGoBackTo,
        // Not served: the last settings that served take their place.
        GoBack,
    };

    // New settings are in force.
    void offered();
    // A start uses these settings; true when they are on trial.
    bool started(const Config& settings);
    // True while the settings of the latest start are on trial.
    bool judging() const;
    // The settings of the latest start serve.
    void served();
    // The latest start's settings failed for this reason: an attempt that
    // is repeated until the trial time is over, or a sign that ends the
    // trial at once.
    void failed(const std::string& reason);
    // The trial of the settings the latest start used ends without their
    // having served. With GoBack, `back` holds the settings to restore.
    // `failure` is the reason of the last failure (empty when none was
    // reported).
    Verdict expired(Config& back, std::string& failure);

private:
    uint64_t generation = 0;
    uint64_t startedGeneration = 0;
    bool onTrial = false;
    std::optional<Config> startedSettings;
    std::optional<Config> lastServed;
    std::string lastFailure;
};

} // namespace MQTT
