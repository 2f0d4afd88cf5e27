#include "service/ConfigAdapter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "coinboard/DriverConfig.h"
#include "engine/Config.h"

const char* const ConfigAdapter::Section = "device";

namespace {
const char* const DriverKey = "driver";

// A whole-number member of the device settings or of their "driver" object,
// with the field its value must lie in.
struct Field
{
    const char* key;
    long double min;
    long double max;
};

const Field EngineFields[] = {
    {"statusPeriod", ::Config::MinStatusPeriod, ::Config::MaxStatusPeriod},
    {"emptyStep", 0, std::numeric_limits<int64_t>::max()},
    {"hopperReinstallSeconds", std::numeric_limits<int32_t>::min(), std::numeric_limits<uint32_t>::max()},
};

const Field DriverFields[] = {
    {"baudRate", 0, std::numeric_limits<unsigned>::max()},
    {"maxTimeoutExtensionMs", 0, CoinBoard::DriverConfig::MaxTimeoutExtensionMs},
    {"serialTimeout", 0, CoinBoard::DriverConfig::MaxSerialTimeout},
    {"timeoutExtensionMs", 0, CoinBoard::DriverConfig::MaxTimeoutExtensionMs},
};

// The object with every field's member that misfit names replaced: a number
// by the nearest whole number of its field, when misfit takes that one, and
// anything else (a baud rate the port cannot set among them: a near one
// would not speak to the board either) by the value in force. Each
// replacement is listed under prefix + key.
template <std::size_t N>
nlohmann::json repaired(const nlohmann::json& value, const Field (&fields)[N], const nlohmann::json& current,
                        std::string (*misfit)(const nlohmann::json&), const std::string& prefix,
                        std::vector<Configuration::Configurable::Replacement>& replaced)
{
    nlohmann::json result = value;
    for (const Field& field : fields) {
        const auto given = value.find(field.key);
        if (given == value.end() || misfit(nlohmann::json {{field.key, *given}}).empty()) {
            continue;
        }
        nlohmann::json used = current.value(field.key, nlohmann::json());
        const long double number = given->is_number() ? std::round(given->get<long double>()) : NAN;
        if (!std::isnan(number)) {
            const long double nearest = std::clamp(number, field.min, field.max);
            const nlohmann::json candidate = field.min < 0 ? nlohmann::json(static_cast<int64_t>(nearest))
                                                           : nlohmann::json(static_cast<uint64_t>(nearest));
            if (misfit(nlohmann::json {{field.key, candidate}}).empty()) {
                used = candidate;
            }
        }
        replaced.push_back({prefix + field.key, *given, used});
        result[field.key] = used;
    }
    return result;
}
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

nlohmann::json ConfigAdapter::settingsAfter(const nlohmann::json& section, const nlohmann::json& current)
{
    ::Config settings;
    settings.fromJson(current);
    settings.fromJson(section);
    nlohmann::json after = settings.toJson();
    // A "driver" object replaces the link settings whole.
    after[DriverKey] = section.contains(DriverKey) ? CoinBoard::DriverConfig(section.at(DriverKey)).toJson()
                                                   : current.value(DriverKey, nlohmann::json());
    return after;
}

Common::ErrorCode ConfigAdapter::configCheck(const nlohmann::json& document)
{
    admitted.release();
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
    const nlohmann::json current = engine->getConfig();
    if (settingsAfter(section, current) != current) {
        // A transfer, an emptying, an alignment, a reboot or a coin flow
        // would be cut short by the engine's restart or the link's change.
        // Admitted now, none starts while the file is written.
        std::optional<Operations::Kind> running;
        if (engine->isRunning()) {
            admitted = engine->getOperations().begin(Operations::Kind::Settings, &running);
        } else {
            running = engine->getOperations().refusing(Operations::Kind::Settings);
        }
        if (running) {
            log(Log::Warning, "Device settings not changed: a %s is in progress", Operations::name(*running));
            return Common::TransactionInProgress;
        }
        if (engine->getRegister().hasActiveTransaction()) {
            admitted.release();
            log(Log::Warning, "Device settings not changed: a transaction is in progress");
            return Common::TransactionInProgress;
        }
    }
    return Common::Success;
}

Common::ErrorCode ConfigAdapter::configSet(const nlohmann::json& document)
{
    log(Log::Debug, "Notified of config set");
    if (!document.is_object() || !document.contains(Section)) {
        return Common::Success;
    }
    Operations::Ticket restart = std::move(admitted);
    const Common::ErrorCode ec = engine->applyConfig(document.at(Section), restart);
    if (ec == Common::Success && restart) {
        requestRestart(std::move(restart));
    }
    return ec;
}

nlohmann::json ConfigAdapter::configAfter(const nlohmann::json& document)
{
    const nlohmann::json current = engine->getConfig();
    if (!document.is_object() || !document.contains(Section)) {
        return nlohmann::json {{Section, current}};
    }
    return nlohmann::json {{Section, settingsAfter(document.at(Section), current)}};
}

void ConfigAdapter::configRelease()
{
    admitted.release();
}

std::vector<Configuration::Configurable::Replacement> ConfigAdapter::configLoad(const nlohmann::json& document)
{
    log(Log::Debug, "Notified of config load");
    std::vector<Replacement> replaced;
    if (!document.is_object() || !document.contains(Section)) {
        return replaced;
    }
    const nlohmann::json& section = document.at(Section);
    const nlohmann::json current = engine->getConfig();
    if (!section.is_object()) {
        replaced.push_back({Section, section, current});
        return replaced;
    }
    const std::string prefix = std::string(Section) + "/";
    nlohmann::json usable = repaired(section, EngineFields, current, &::Config::misfit, prefix, replaced);
    const auto driver = section.find(DriverKey);
    if (driver != section.end()) {
        const nlohmann::json currentDriver = current.value(DriverKey, nlohmann::json::object());
        if (driver->is_object()) {
            usable[DriverKey] = repaired(*driver, DriverFields, currentDriver, &CoinBoard::DriverConfig::misfit,
                                         prefix + DriverKey + "/", replaced);
        } else {
            replaced.push_back({prefix + DriverKey, *driver, currentDriver});
            usable.erase(DriverKey);
        }
    }
    // No transaction holds the settings back here: the engine has not
    // started, and its start closes a transaction the last run left open.
    Operations::Ticket restart;
    const Common::ErrorCode ec = engine->applyConfig(usable, restart);
    if (ec != Common::Success) {
        throw std::runtime_error("device settings not applied: " + Common::ec2str(ec));
    }
    if (restart) {
        requestRestart(std::move(restart));
    }
    return replaced;
}

nlohmann::json ConfigAdapter::configGet()
{
    log(Log::Debug, "Notified of config get");
    return nlohmann::json {{Section, engine->getConfig()}};
}

void ConfigAdapter::requestRestart(Operations::Ticket restart)
{
    std::lock_guard<std::mutex> lock(restartMutex);
    if (stopping) {
        return;
    }
    // The change's admission runs until the engine has restarted: a second
    // change is refused meanwhile, so at most one restart is pending.
    pendingRestart = std::move(restart);
    if (!worker.joinable()) {
        worker = std::thread(&ConfigAdapter::restartWorker, this);
    }
    restartWake.notify_one();
}

void ConfigAdapter::restartWorker()
{
    std::unique_lock<std::mutex> lock(restartMutex);
    for (;;) {
        restartWake.wait(lock, [this] { return static_cast<bool>(pendingRestart) || stopping; });
        if (stopping) {
            return;
        }
        Operations::Ticket restart = std::move(pendingRestart);
        lock.unlock();
        try {
            if (engine->isRunning()) {
                engine->restart();
            }
        } catch (const std::exception& e) {
            log(Log::Error, "Engine restart failed: %s", e.what());
        }
        restart.release();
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
        pendingRestart.release();
    }
    restartWake.notify_all();
    if (running.joinable()) {
        running.join();
    }
}
