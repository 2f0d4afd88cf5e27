#include "service/ConfigAdapter.h"

#include "coinboard/DriverConfig.h"
#include "engine/Config.h"

const char* const ConfigAdapter::Section = "device";

namespace {
const char* const DriverKey = "driver";
} // namespace

ConfigAdapter::ConfigAdapter(std::shared_ptr<Configuration::Engine> store, std::shared_ptr<Engine> engine)
    : Common::Logger("Engine::ConfigAdapter")
    , store(std::move(store))
    , engine(std::move(engine))
{
}

ConfigAdapter::~ConfigAdapter()
{
    shutdown();
}

bool ConfigAdapter::changesSettings(const nlohmann::json& section) const
{
    const nlohmann::json current = engine->getConfig();
    ::Config before;
    before.fromJson(current);
    ::Config after = before;
    after.fromJson(section);
    if (after.toJson() != before.toJson()) {
        return true;
    }
    if (section.contains(DriverKey)) {
        return CoinBoard::DriverConfig(section.at(DriverKey)).toJson() != current.value(DriverKey, nlohmann::json());
    }
    return false;
}

Common::ErrorCode ConfigAdapter::configCheck(const nlohmann::json& document)
{
    if (!document.is_object() || !document.contains(Section)) {
        return Common::Success;
    }
    const nlohmann::json& section = document.at(Section);
    if (!section.is_object()) {
        log(Log::Warning, "The device section is not an object");
        return Common::InvalidArgument;
    }
    // A member the settings would not take as it is refuses the whole write,
    // as one in "mqtt" does: nothing is applied by halves or silently left.
    std::string misfit = ::Config::misfit(section);
    const auto driver = section.find(DriverKey);
    if (misfit.empty() && driver != section.end()) {
        if (!driver->is_object()) {
            misfit = DriverKey;
        } else {
            const std::string inner = CoinBoard::DriverConfig::misfit(*driver);
            if (!inner.empty()) {
                misfit = std::string(DriverKey) + "/" + inner;
            }
        }
    }
    if (!misfit.empty()) {
        log(Log::Warning, "Configuration refused: device/%s has the wrong type or is out of range", misfit.c_str());
        return Common::InvalidArgument;
    }
    if (changesSettings(section) && engine->getRegister().hasActiveTransaction()) {
        log(Log::Warning, "Device settings not changed: a transaction is in progress");
        return Common::TransactionInProgress;
    }
    return Common::Success;
}

Common::ErrorCode ConfigAdapter::configSet(const nlohmann::json& document)
{
    log(Log::Debug, "Notified of config set");
    if (!document.is_object() || !document.contains(Section)) {
        return Common::Success;
    }
    bool restartNeeded = false;
    const Common::ErrorCode ec = engine->applyConfig(document.at(Section), restartNeeded);
    if (ec == Common::Success && restartNeeded) {
        requestRestart();
    }
    return ec;
}

nlohmann::json ConfigAdapter::configGet()
{
    log(Log::Debug, "Notified of config get");
    return nlohmann::json {{Section, engine->getConfig()}};
}

void ConfigAdapter::requestRestart()
{
    std::lock_guard<std::mutex> lock(restartMutex);
    if (stopping) {
        return;
    }
    restartPending = true;
    if (!worker.joinable()) {
        worker = std::thread(&ConfigAdapter::restartWorker, this);
    }
    restartWake.notify_one();
}

void ConfigAdapter::restartWorker()
{
    std::unique_lock<std::mutex> lock(restartMutex);
    for (;;) {
        restartWake.wait(lock, [this] { return restartPending || stopping; });
        if (stopping) {
            return;
        }
        restartPending = false;
        lock.unlock();
        try {
            if (engine->isRunning()) {
                engine->restart();
            }
        } catch (const std::exception& e) {
            log(Log::Error, "Engine restart failed: %s", e.what());
        }
        lock.lock();
    }
}

void ConfigAdapter::shutdown()
{
    std::thread running;
    {
        std::lock_guard<std::mutex> lock(restartMutex);
        stopping = true;
        running = std::move(worker);
    }
    restartWake.notify_all();
    if (running.joinable()) {
        running.join();
    }
}
