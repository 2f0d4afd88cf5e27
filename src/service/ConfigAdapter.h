#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/Logger.h"
#include "engine/Engine.h"
#include "service/Configurable.h"
#include "service/ConfigurationEngine.h"

// Owner of the "device" section: the coin engine's settings.
//
// A change that needs the running engine restarted is applied at once and
// the restart runs on this owner's worker thread, so that the write that
// caused it is answered first and no MQTT delivery waits for the board.
class ConfigAdapter : public Configuration::Configurable, public Common::Logger
{
public:
    static const char* const Section;

    ConfigAdapter(std::shared_ptr<Configuration::Engine> store, std::shared_ptr<Engine> engine);
    ~ConfigAdapter() override;

    ConfigAdapter(const ConfigAdapter&) = delete;
    ConfigAdapter& operator=(const ConfigAdapter&) = delete;

    // 201 for a "device" member that is no object; 150 for one that would
    // change the settings while a transaction is open or another operation
    // (a transfer, an emptying, an alignment, a reboot, a coin flow) runs.
    // A change of the running engine's settings is admitted here, and the
    // admission held until configSet or configRelease.
    Common::ErrorCode configCheck(const nlohmann::json& document) override;
    nlohmann::json configAfter(const nlohmann::json& document) override;
    Common::ErrorCode configSet(const nlohmann::json& document) override;
    void configRelease() override;
    nlohmann::json configGet() override;
    // The section with each member the settings would not take replaced by
    // the nearest value they take, or the value in force; a "driver" that
    // is no object keeps the link settings in force.
    std::vector<Replacement> configLoad(const nlohmann::json& document) override;

    // Waits for a restart in progress and lets no further one start; called
    // before the engine is stopped for good.
    void shutdown();

private:
    // The engine's settings (as getConfig reports them) once the section,
    // a checked one, is applied to those in force, current.
    static nlohmann::json settingsAfter(const nlohmann::json& section, const nlohmann::json& current);
    // Restarts the engine on the worker, holding the change's admission.
    void requestRestart(Operations::Ticket restart);
    void restartWorker();

    // Weak, as the store holds this owner.
    std::weak_ptr<Configuration::Engine> store;
    std::shared_ptr<Engine> engine;

    // The admission of the change configCheck accepted, until it is applied
    // or let go; used under the store's lock only.
    Operations::Ticket admitted;

    std::mutex restartMutex;
    std::condition_variable restartWake;
    Operations::Ticket pendingRestart;   // under restartMutex
    bool stopping = false;         // under restartMutex
    std::thread worker;            // started by the first restart
};
