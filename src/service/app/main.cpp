#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <malloc.h>
#include <pthread.h>

#include <CLI/CLI.hpp>

#include "Log.h"
#include "String.h"
#include "Utils.h"
#include "coinboard/HardwareConfiguration.h"
#include "common/ErrorCode.h"
#include "common/Helpers.h"
#include "common/Info.h"
#include "engine/Engine.h"
#include "engine/StopClock.h"
#include "mqtt/Client.h"
#include "register/InFile.h"
#include "service/ConfigAdapter.h"
#include "service/ConfigurationEngine.h"
#include "service/ConfigurationMqttAdapter.h"
#include "service/MqttAdapter.h"

namespace {

const char* const TopicRoot = "vesk/qrx/coffrex";
const char* const MqttLogName = "MQTT";
const char* const LayoutFile = "./coin_config.xml";
const char* const RegisterDirectory = "registerInFile";
const uint64_t MaxCountedLevel = 3;
// Blocks from this size on come straight from the system and go straight
// back when freed. Left to itself, the allocator raises this threshold to
// the size of each large block freed, and keeps the next ones of that size
// resident after use: a message refused for its size would hold its memory
// for good. No block of the service's own work comes near it.
const int LargeBlockBytes = 1024 * 1024;
// Tests shorten the trial of changed broker settings with this variable
// (milliseconds, at most the full trial); the service runs with the full one.
const char* const BrokerTrialVariable = "COFFREX_BROKER_TRIAL_MS";
// A call to the disk (an open, a write, a flush, a rename, a close, an
// unlink, a mkdir, a folder's flush of any file the service writes: the
// register's, HEAD, the intent, the configuration) that has not returned for
// this long is a disk that does not return. A wait for a lock is none: the
// call its holder waits in is.
constexpr std::chrono::seconds DiskHangLimit {60};
// How often the stop's guard looks at the disk's wait: the exit comes at
// most this much (and its log line) after the limit.
constexpr std::chrono::milliseconds DiskHangLook {100};

std::chrono::milliseconds brokerTrial()
{
    const std::chrono::milliseconds full = Configuration::MqttAdapter::BrokerTrial;
    const char* text = std::getenv(BrokerTrialVariable);
    if (text == nullptr) {
        return full;
    }
    const std::string value = text;
    const long long ms = String::isNumeric(value) && value.size() <= 9 ? String::toInteger(value, 10) : -1;
    if (ms < 1 || ms > full.count()) {
        Log::warning("%s '%s' ignored: not a number of milliseconds from 1 to %lld", BrokerTrialVariable,
                     String::excerpt(value).c_str(), static_cast<long long>(full.count()));
        return full;
    }
    Log::warning("%s: changed broker settings are tried for %lld ms only", BrokerTrialVariable, ms);
    return std::chrono::milliseconds(ms);
}

Log::Level logLevel(uint64_t level)
{
    switch (level) {
    case 0:
        return Log::Error;
    case 1:
        return Log::Warning;
    case 2:
        return Log::Info;
    default:
        return Log::Debug;
    }
}

// The MQTT client lives until the process ends: its library's threads (a
// subscriptions pass may still run after the stop) end with the process.
// Held here, where it stays reachable, and never released.
std::shared_ptr<MQTT::Client>* processClient = nullptr;

// The objects of a running service, released in reverse order of creation.
// The section owners hold the store only weakly, so the last release ends
// them all but the client: the adapter, then the store with its owners and
// the engine, while the register it uses still exists.
struct Service
{
    std::shared_ptr<Configuration::Engine> store;
    std::shared_ptr<MQTT::Client> client;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Configuration::MqttAdapter> mqttOwner;
    std::shared_ptr<MqttAdapter> adapter;
    std::shared_ptr<ConfigAdapter> deviceOwner;

    ~Service()
    {
        // Requests the client may still be delivering end before anything
        // they reach goes: a configuration write, then the adapter's
        // handlers (its destructor waits for them).
        if (deviceOwner) {
            deviceOwner->shutdown();
        }
        if (mqttOwner) {
            mqttOwner->detach();
        }
        if (client && !processClient) {
            processClient = new std::shared_ptr<MQTT::Client>(client);
        }
        deviceOwner.reset();
        adapter.reset();
        mqttOwner.reset();
        engine.reset();
        client.reset();
        store.reset();
    }
};

// The service's stop, bounded on a disk that does not return: from the
// signal on, whatever the stop waits for (a configuration write, the
// engine's stop and its last chance for the books, the client's end, the
// objects' release), the process ends at once on a call to the disk that has
// not returned for DiskHangLimit, on any thread, without the books the disk
// holds back, as a kill at a service manager's stop timeout would end it.
// The line says how long that call has gone on when the guard looked: the
// limit, or more when the disk stopped returning that long before the
// signal. The files hold what the disk completed (a write takes effect only
// by its rename after its flush), and the next start takes the board's
// records of the open transaction over. Exit code 1: the stop did not
// finish. The guard lives until the process ends.
void guardStop()
{
    std::thread([] {
        for (;;) {
            std::this_thread::sleep_for(DiskHangLook);
            const auto waited = std::chrono::duration_cast<std::chrono::seconds>(StopClock::hungDisk());
            if (waited >= DiskHangLimit) {
                Log::error("The register's disk has not completed a write for %lld s: the service ends without it, "
                           "the next start takes the board's records over",
                           static_cast<long long>(waited.count()));
                std::_Exit(1);
            }
        }
    }).detach();
}

int run(const std::string& device, const std::string& configFile, sigset_t& stopSignals)
{
    const std::string appDirectory = Common::Helpers::getExecutableDirectory();
    Log::info("Detected app path %s", appDirectory.c_str());

    std::unique_ptr<CoinBoard::HardwareConfiguration> layout =
        std::make_unique<CoinBoard::HardwareConfiguration>(LayoutFile);
    if (layout->getErrorCode() != Common::Success) {
        Log::error("Failed to open coin_config.xml: %s", Common::ec2str(layout->getErrorCode()).c_str());
        return 1;
    }

    try {
        // A configuration name that cannot be one ends the start before the
        // register makes its files.
        auto store = std::make_shared<Configuration::Engine>(configFile);
        store->checkName();
        std::unique_ptr<Register::InFile> coinRegister =
            std::make_unique<Register::InFile>(Utils::combinePath(appDirectory, RegisterDirectory), *layout);
        Service service;
        service.store = std::move(store);
        service.client = std::make_shared<MQTT::Client>(TopicRoot, MqttLogName);
        service.engine = std::make_shared<Engine>(device, *layout, *coinRegister);
        service.mqttOwner =
            std::make_shared<Configuration::MqttAdapter>(service.store, service.client, brokerTrial());
        service.adapter = std::make_shared<MqttAdapter>(service.engine, *layout, service.client);
        service.deviceOwner = std::make_shared<ConfigAdapter>(service.store, service.engine);

        service.store->registerConfigurable(service.mqttOwner);
        service.store->registerConfigurable(service.deviceOwner);
        service.store->update();

        // On MQTT at once: the take-over of the board's records, which may
        // wait long for a board that loses answers, runs beside the requests.
        service.engine->start(Engine::Initialization::Beside);
        service.client->start();

        Log::info("Launched!");
        int caught = 0;
        while (sigwait(&stopSignals, &caught) != 0) {
        }
        Log::info("Signal caught: %s [%d]", strsignal(caught), caught);

        // The signals stay blocked: one more during the stop waits, unseen,
        // until the process ends.
        guardStop();
        // Configuration writes are no part of the stop: refused from here on.
        service.store->close();
        service.deviceOwner->shutdown();
        service.engine->stop();
        // Sends what the stop queued (the retained status), then no handler,
        // node function or slot of the adapter runs any more.
        service.client->stop();
        return 0;
    } catch (const std::exception& e) {
        Log::error("Exception occurred: %s", e.what());
        return 1;
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Blocked before any thread exists, so that every thread inherits the
    // mask and a stop request during start-up waits for sigwait.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    mallopt(M_MMAP_THRESHOLD, LargeBlockBytes);

    std::string device = Common::Info::getDefaultDevice();
    std::string configFile = Common::Info::getDefaultConfigFile();
    uint64_t level = 2;
    bool stdErr = false;
    bool version = false;
    int verbosity = 0;

    const std::string header =
        String::format("%s v%s (%s, %s)", Common::Info::getProjectDescription(), Common::Info::getProjectVersion(),
                       Common::Info::getProgramBuildDate(), Common::Info::getProgramBuildTime());

    CLI::App app {header, ""};
    try {
        app.add_option("device,-d,--device", device,
                       std::string("Device. Default is '") + Common::Info::getDefaultDevice() + "'.");
        app.add_flag("-V,--version", version, "Print version and exit.");
        app.add_flag("-e,--stderr", stdErr, "Print messages to stderr as well as syslog.");
        app.add_option("-f,--conf", configFile,
                       std::string("Configuration file. Default is '") + Common::Info::getDefaultConfigFile() + "'.");
        app.add_flag("-v", verbosity, "Increases verbosity level of log messages by 1 for each v.");
        app.add_option("--verbose", level, "Sets verbosity level of log messages.");
        app.parse(argc, argv);
        if (version) {
            std::cout << app.help();
            return 0;
        }
        if (verbosity > 0) {
            level = std::min<uint64_t>(static_cast<uint64_t>(verbosity), MaxCountedLevel);
        }
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const std::exception& e) {
        Log::error("Exception occurred: %s", e.what());
        stdErr = false;
    }

    std::ios::sync_with_stdio(false);
    Log::open(argv[0], stdErr, true);
    Log::info("%s started", header.c_str());
    Log::info("Log level is %d.", static_cast<int>(level));
    Log::setLevel(logLevel(level));

    return run(device, configFile, stopSignals);
}
