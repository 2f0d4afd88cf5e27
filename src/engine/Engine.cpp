// The engine's lifecycle (start, stop, restart), its signal connections, the
// admission and workers of its operations, the tamper flag's raise, and the
// settings and accessors.

#include "engine/Engine.h"
#include "engine/EngineRecoveryLink.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <thread>

#include "coinboard/DriverConfig.h"
#include "common/TamperedReason.h"
#include "engine/Completion.h"

namespace {

// Start waits this long between opening the link and initialising the board.
constexpr std::chrono::milliseconds StartSettleTime {300};

} // namespace

Engine::Engine(const std::string& devicePath, CoinBoard::HardwareConfiguration layout,
               Register::Interface& reg)
    : Common::Logger("Engine")
    , driver(devicePath)
    , parser(driver)
    , stopClock(driver, StopWaitLimit, StopActionsTime)
    , statusTimer(
          Timer::Periodic,
          [this] {
              const auto waited = stopClock.waitedFor();
              statusFunction(true);
          },
          [this] {
              std::lock_guard<std::mutex> lock(workersMutex);
              timerThreadAlive = false;
              workersIdle.notify_all();
          })
    , coinRegister(reg)
    , hardwareConfiguration(std::move(layout))
    , boardTakeOver(coinRegister, hardwareConfiguration, blockchain)
    , recoveryLink(std::make_unique<RecoveryLink>(*this))
{
    carouselCurrentIt = hardwareConfiguration.getCarousels().begin();
    hopperCurrentIt = hardwareConfiguration.getHoppers().begin();
    optoCurrentIt = hardwareConfiguration.getOptos().begin();

    connectSignals();

    for (const auto& hopper : hardwareConfiguration.getHoppers()) {
        peripheralSignals[Type::hopper][hopper.first];
    }
    for (const auto& carousel : hardwareConfiguration.getCarousels()) {
        peripheralSignals[Type::carousel][carousel.first];
    }
    for (const auto opto : hardwareConfiguration.getOptos()) {
        peripheralSignals[Type::opto][static_cast<Position>(opto)];
    }
    for (Type single : {Type::antipin, Type::coinbox, Type::escrow, Type::validator}) {
        peripheralSignals[single][0];
    }

    // The register's window for a hopper that comes back is the settings'
    // from the start, not only once a "device" section was applied.
    coinRegister.setHopperReinstallTime(config.getHopperReinstallTime());

    // A chain that cannot be loaded cannot vouch for the books.
    if (blockchain.init() != Common::Success) {
        raiseTamper(TamperCause::HeadMissingAtStart);
    }
}

Engine::~Engine()
{
    {
        std::lock_guard<std::mutex> lock(lifecycleMutex);
        stopLocked();
    }
    disconnectSignals();
}

void Engine::connectSignals()
{
    connectTo(driver.deviceReopened, [this] { boardCameBack(BoardReturn::Seen::Reopened); });
    connectTo(driver.activeChanged, [this](bool active) {
        if (active) {
            boardCameBack(BoardReturn::Seen::Answering);
        }
        deviceActiveChanged.emit(active);
    });

    // The link's listener never runs engine logic: each indication is copied
    // and handled on a thread of its own.
    connectTo(parser.actionIndicated, [this](uint64_t id, uint8_t k, const Action& action) {
        if (!spawnWorker([this, id, k, action] { onIndicationActionFinished(id, k, action); })) {
            log(Log::Warning, "Action indication dropped while stopped (index=%02zu)", static_cast<size_t>(k));
        }
    });
    connectTo(parser.transactionIndicated,
        [this](uint64_t id, uint32_t timestamp, TransactionState state, uint8_t count) {
            if (!spawnWorker([this, id, timestamp, state, count] {
                    onIndicationTransactionFinished(id, timestamp, state, count);
                })) {
                log(Log::Warning, "Transaction indication dropped while stopped (id=%zu)", static_cast<size_t>(id));
            }
        });
    connectTo(parser.sdCardEvent, [this](CoinBoard::Status::SdCard state) {
        if (!spawnWorker([this, state] {
                log(Log::Warning, "!> event=SdCardevent: (status=%s)", CoinBoard::Status::sdCardToStr(state));
            })) {
            log(Log::Warning, "SD card indication dropped while stopped (status=%s)",
                CoinBoard::Status::sdCardToStr(state));
        }
    });
    connectTo(parser.deviceTampered, [this](Type type, Position position) {
        if (!spawnWorker([this, type, position] {
                log(Log::Error, "!> event=DeviceTampered: (type=%s, position=%zu)",
                    CoinBoard::Peripheral::typeToStr(type).c_str(), static_cast<size_t>(position));
                checkPeripheralStatus(type, position);
            })) {
            log(Log::Warning, "Tamper indication dropped while stopped (type=%s, position=%zu)",
                CoinBoard::Peripheral::typeToStr(type).c_str(), static_cast<size_t>(position));
        }
    });

    connectTo(parser.fileReadProgress, [this](float p) { fileReadProgress.emit(p); });
    connectTo(parser.fileWriteProgress, [this](float p) { fileWriteProgress.emit(p); });
    connectTo(parser.firmwareDownloadProgress, [this](float p) { firmwareUpgradeProgress.emit(p); });

    connectTo(coinRegister.configurationChanged, [this] { registerConfigurationChanged.emit(); });
    connectTo(coinRegister.tamperChanged, [this] {
        registerTamperChanged.emit();
        onTamperChanged();
    });
    connectTo(coinRegister.deviceAttached,
        [this](PeripheralId id, Type type, Position position, bool reinstalled) {
            deviceAttached.emit(id, type, position, reinstalled);
        });
    connectTo(coinRegister.deviceRemoved,
        [this](PeripheralId id, Type type, Position position) { deviceRemoved.emit(id, type, position); });
}

void Engine::disconnectSignals()
{
    // Latest first: the register outlives no promise (it is the entry
    // point's, and may be destroyed right after the engine).
    for (auto undo = connections.rbegin(); undo != connections.rend(); ++undo) {
        (*undo)();
    }
    connections.clear();
}

// ---- Lifecycle -----------------------------------------------------------------

void Engine::start(Initialization initialization)
{
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    // The files as this process found them: what a power cut took from
    // memory is what the board's records may stand in for.
    if (boardTakeOver.recovery().processStart() == Recovery::Found::Broken) {
        raiseTamper(TamperCause::IntentBroken);
    }
    startLocked(CoinBoard::Driver::OpenFailure::Throw, FirmwareAtStart::Install, initialization);
}

void Engine::stop()
{
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    stopLocked();
}

void Engine::restart()
{
    std::lock_guard<std::mutex> lock(lifecycleMutex);
    log(Log::Info, "Restarting...");
    // A running engine restarted for new settings comes back whatever its
    // device does meanwhile: the link keeps trying to open it, as after a
    // replug, and the poller initialises the board once it answers.
    const auto onOpenFailure =
        running ? CoinBoard::Driver::OpenFailure::KeepTrying : CoinBoard::Driver::OpenFailure::Throw;
    stopLocked();
    startLocked(onOpenFailure, FirmwareAtStart::Skip);
    log(Log::Info, "Restarted!");
}

void Engine::startLocked(CoinBoard::Driver::OpenFailure onOpenFailure, FirmwareAtStart firmware,
                         Initialization initialization)
{
    if (running) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(workersMutex);
        running = true;
        startEnded = false;
        {
            std::lock_guard<std::mutex> start(startMutex);
            startAwaitsReboot = false;
        }
        stopping = false;
        operations.refuseStopHolds(false);
        stopClock.clear();
        boardRead = false;
    }
    log(Log::Info, "Starting...");
    if (firmware == FirmwareAtStart::Install) {
        // Before the start lets in any request: what lies in "firmwares"
        // from here on is left to board/firmwareUpgrade.
        firmwareFolders.noteAtStart();
    }
    parser.haltTransfers(false);
    driver.clearExchangeLimits();

    try {
        driver.start(onOpenFailure);
    } catch (const std::exception& e) {
        // Leave the engine stopped and startable again: the link's own
        // threads may have come up before the failure.
        driver.stop();
        running = false;
        log(Log::Error, "Start failed: %s", e.what());
        throw;
    }

    cache.init();

    if (initialization == Initialization::Beside) {
        // The flow lock is taken before start returns, so that no flow
        // starts on a board whose records were not taken over yet.
        auto held = std::make_shared<std::promise<void>>();
        std::future<void> taken = held->get_future();
        const bool spawned = spawnWorker([this, firmware, held] {
            std::unique_lock<std::mutex> flow(flowMutex);
            held->set_value();
            initializeAtStart(flow, firmware);
        });
        if (spawned) {
            taken.wait();
            log(Log::Info, "Started; the board is initialised beside");
            return;
        }
    }
    std::unique_lock<std::mutex> flow;
    initializeAtStart(flow, firmware);
}

void Engine::initializeAtStart(std::unique_lock<std::mutex>& flow, FirmwareAtStart firmware)
{
    std::this_thread::sleep_for(StartSettleTime);
    if (stopping) {
        // Nothing of the board was read: the next start takes it up.
        log(Log::Warning, "Stopped before the board was initialised; the next start takes its records over");
        return;
    }

    const Common::ErrorCode ec = flow.owns_lock() ? initializeHoldingFlowLock(false, flow) : initialize(false);
    const bool restartedForLayout = initializeRebooted;
    if (flow.owns_lock()) {
        flow.unlock();
    }
    if (ec != Common::Success) {
        log(Log::Error, "Board initialization failed: %s", Common::ec2str(ec).c_str());
    }
    if (firmware == FirmwareAtStart::Install) {
        installFirmwareAtStart();
    }

    uint64_t period = 0;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        period = config.getStatusPeriod();
    }
    if (period < MinStatusPeriod || period > MaxStatusPeriod) {
        const uint64_t clamped = std::clamp(period, MinStatusPeriod, MaxStatusPeriod);
        log(Log::Warning, "statusPeriod %llu ms out of range, using %llu ms", static_cast<unsigned long long>(period),
            static_cast<unsigned long long>(clamped));
        period = clamped;
    }
    {
        std::lock_guard<std::mutex> lock(workersMutex);
        // A stop that came during an initialisation beside the start ends
        // the start here.
        if (!running || stopping) {
            return;
        }
        timerThreadAlive = true;
    }
    statusTimer.start(static_cast<int>(period));
    if (stopping) {
        // The stop may have stopped the timer before it was started.
        statusTimer.stop();
    }

    {
        std::lock_guard<std::mutex> lock(startMutex);
        // A board that restarts for its new layout has not given its
        // records yet: the start ends with its next initialisation (or with
        // the reboot's wait), unless that has already come.
        startAwaitsReboot = restartedForLayout && operations.isRunning(Operations::Kind::Reboot);
        if (startAwaitsReboot) {
            log(Log::Info, "Started; the board restarts with its new layout and is taken up after");
            return;
        }
    }
    endStart();
}

void Engine::endStart()
{
    startEnded = true;
    started.emit();
    log(Log::Info, "Started!");
}

void Engine::endStartAfterReboot()
{
    {
        std::lock_guard<std::mutex> lock(startMutex);
        if (!startAwaitsReboot) {
            return;
        }
        startAwaitsReboot = false;
    }
    if (running && !stopping) {
        endStart();
    }
}

// Every admitted operation that runs beside its request runs here: on a
// worker of its own, as the operation announced on that thread, under
// the flow lock when asked. However body ends, throwing included, the
// ticket ends with the worker, and with it any hold on the engine's
// stop; body may park it or end it sooner. False, the ticket left with
// the caller, when no worker can be started.
bool Engine::runOperation(Operations::Ticket& ticket, FlowLock lock, std::function<void(Operations::Ticket&)> body)
{
    // Shared only to travel in the worker's copyable body.
    const auto shared = std::make_shared<Operations::Ticket>(std::move(ticket));
    const bool spawned = spawnWorker([this, shared, lock, body = std::move(body)] {
        const std::unique_ptr<Operations::Ticket, void (*)(Operations::Ticket*)> ends(
            shared.get(), [](Operations::Ticket* t) { t->release(); });
        std::unique_lock<std::mutex> flow(flowMutex, std::defer_lock);
        if (lock == FlowLock::Held) {
            std::function<void()> hook;
            {
                std::lock_guard<std::mutex> hookLock(workerHookMutex);
                hook = beforeWorkerFlowLock;
            }
            if (hook) {
                hook();
            }
            flow.lock();
        }
        // Whatever the operation announces is its request's.
        shared->announce([&] { body(*shared); });
    });
    if (!spawned) {
        ticket = std::move(*shared);
    }
    return spawned;
}

// A coin flow in one board transaction of its own (a sale's input, a
// feed, an output), once admitted: under the flow lock (taken bounded,
// else 150) `checks` run, the transaction opens with the engine's stop
// held off by the flow's ticket, and `flow` runs on its worker under the
// flow lock. When the engine began stopping before the worker did, the
// transaction is stopped and `dropped` runs with the stop's result
// (unless the flow runs once opened); when
// no worker can be started it is stopped here and 200 is answered.
// A flow that ends its transaction on its own (FlowHold::UntilEnd) holds
// the stop until it has ended, so that the stop lets it close its
// transaction instead of closing it under it.
// id: the transaction opened, once it is.
Common::ErrorCode Engine::startFlow(FlowStart start, Operations::Ticket ticket, uint64_t* opened)
{
    // The request's thread opens the flow's transaction, holding the stop
    // off: the stop waits for it.
    const auto waited = stopClock.waitedFor();
    const char* const flowName = start.name;
    // Every flow started here refuses a raised flag, also one raised while
    // it waits for the lock: the status pass's look raises it for another
    // sender's transaction before it takes that in under the lock, and the
    // request is refused then, at once, as its checks would refuse it.
    std::unique_lock<std::mutex> flow(flowMutex, std::defer_lock);
    waitBounded([&] { return coinRegister.isTampered() || flow.try_lock(); },
                std::chrono::steady_clock::now() + FlowLockWait);
    if (coinRegister.isTampered()) {
        log(Log::Warning, "%s: the tamper flag was raised meanwhile", flowName);
        return Common::TransactionTampered;
    }
    if (!flow.owns_lock()) {
        log(Log::Warning, "%s: another flow is still running", flowName);
        return Common::TransactionInProgress;
    }
    if (start.checks) {
        const Common::ErrorCode checked = start.checks();
        if (checked != Common::Success) {
            return checked;
        }
    }
    if (!holdStop(ticket)) {
        log(Log::Warning, "%s: engine stopping", flowName);
        return Common::General;
    }
    const Common::ErrorCode ec = transactionPackagedStart(flowName, start.plan);
    if (ec != Common::Success) {
        return ec;
    }
    const uint64_t id = coinRegister.getLastTransactionId();
    ticket.setTransaction(id);
    if (opened != nullptr) {
        *opened = id;
    }

    const bool spawned = runOperation(ticket, FlowLock::Held, [this, id, start](Operations::Ticket& running) {
        const bool opened = coinRegister.hasActiveTransaction() && coinRegister.getLastTransactionId() == id;
        if (!opened || (stopping && !start.runsOnceOpened)) {
            // The engine began stopping before the flow did: its transaction
            // is closed here, while the stop waits for this start.
            log(Log::Warning, "%s: engine stopping, flow of transaction %zu not begun", start.name,
                static_cast<size_t>(id));
            const Common::ErrorCode ec = transactionPackagedStop(id, false);
            running.letStop();
            start.dropped(ec);
            return;
        }
        if (start.hold == FlowHold::UntilBegun) {
            running.letStop();
        }
        start.flow(id, running);
    });
    if (spawned) {
        return Common::Success;
    }
    log(Log::Error, "%s: engine stopping, flow not started", flowName);
    transactionPackagedStop(id, false);
    ticket.letStop();
    return Common::General;
}

Common::ErrorCode Engine::admit(Operations::Kind kind, Operations::Ticket& ticket)
{
    std::optional<Operations::Kind> refusedBy;
    ticket = operations.begin(kind, &refusedBy);
    if (!ticket) {
        log(Log::Warning, "%s refused: a %s is in progress", Operations::name(kind),
            Operations::name(refusedBy.value_or(kind)));
        return Common::TransactionInProgress;
    }
    return Common::Success;
}

// The take-in closes another sender's transaction within a few exchanges,
// unless it holds actions this side never sent: a request that comes
// meanwhile is served after it, as one that comes while the flow lock is
// let go, rather than refused for a moment no client can see.
bool Engine::transactionOpenPastTakeIn(const char* what)
{
    if (!coinRegister.hasActiveTransaction()) {
        return false;
    }
    if (boardTakeOver.takingInOthers()) {
        log(Log::Info, "%s waits for the take-in of another sender's transaction", what);
        waitBounded([this] { return !boardTakeOver.takingInOthers(); },
                    std::chrono::steady_clock::now() + FlowLockWait);
    }
    // Read again: the take-in may have closed it between the two reads.
    return coinRegister.hasActiveTransaction();
}

uint64_t Engine::pausedSale() const
{
    return operations.transactionOf(Operations::Kind::PausedSale);
}

void Engine::raiseTamper(TamperCause cause)
{
    const TamperCauseEntry& entry = tamperCause(cause);
    coinRegister.setTampered(entry.location, entry.reason);
}

// The tamper flag changed. Once it stands, a flow takes no more coins:
// a sale's or a feed's input that waits for a coin is cancelled (on a
// worker: the raise may come on the very thread that waits for that
// input), so that the sale recovers and the feed stops by itself.
void Engine::onTamperChanged()
{
    // A transaction left to register/set is the take-over's again once the
    // flag is cleared.
    if (!coinRegister.isTampered()) {
        boardTakeOver.recovery().tamperCleared();
    }
    // A stopping engine's safe stop cancels the pending input itself.
    if (stopping || !coinRegister.isTampered()
        || (!operations.isRunning(Operations::Kind::Sale) && !operations.isRunning(Operations::Kind::Feed))) {
        return;
    }
    if (!spawnWorker([this] { cancelInputForTamper(); })) {
        log(Log::Warning, "Tamper flag raised while the engine is not running: the pending coin input is left alone");
    }
}

void Engine::cancelInputForTamper()
{
    // Under pauseMutex: an input pushed before it is cancelled here, one
    // that comes after it finds the flag and is not sent.
    std::lock_guard<std::mutex> pause(pauseMutex);
    if (!coinRegister.isTampered() || !coinRegister.hasActiveTransaction() || !coinRegister.isLastActionInput()
        || coinRegister.isLastActionDone()) {
        return;
    }
    const uint64_t id = coinRegister.getLastTransactionId();
    if (operations.transactionOf(Operations::Kind::Sale) != id
        && operations.transactionOf(Operations::Kind::Feed) != id) {
        return;
    }
    log(Log::Warning, "Tamper flag raised: the pending coin input is cancelled");
    cancelPendingInput(id, static_cast<uint8_t>(coinRegister.getActionCount()), std::nullopt);
}

bool Engine::spawnWorker(std::function<void()> body)
{
    {
        // Checked and counted under one lock: stop clears running before it
        // waits on this lock, so either the worker is counted or not started.
        std::lock_guard<std::mutex> lock(workersMutex);
        if (!running) {
            return false;
        }
        ++liveWorkers;
    }
    try {
        std::thread([this, body = std::move(body)] {
            // The stop waits for every worker: its waits for the disk move
            // the stop's deadlines on.
            const auto waited = stopClock.waitedFor();
            try {
                body();
            } catch (const std::exception& e) {
                log(Log::Error, "Worker failed: %s", e.what());
            } catch (...) {
                // Whatever a flow throws ends the flow, never the process.
                log(Log::Error, "Worker failed: unknown exception");
            }
            std::lock_guard<std::mutex> lock(workersMutex);
            --liveWorkers;
            workersIdle.notify_all();
        }).detach();
    } catch (const std::exception& e) {
        std::lock_guard<std::mutex> lock(workersMutex);
        --liveWorkers;
        workersIdle.notify_all();
        log(Log::Error, "Could not start a worker: %s", e.what());
        return false;
    }
    return true;
}

void Engine::boardCameBack(BoardReturn::Seen seen)
{
    boardReturn.note(seen);
}

// ---- Small queries ---------------------------------------------------------------

bool Engine::isRunning() const
{
    return running;
}

bool Engine::isStarted() const
{
    return running && startEnded;
}

bool Engine::isActive() const
{
    if (!driver.isActive()) {
        return false;
    }
    return cache.read([](const Cache::Data& data) {
        for (const auto& type : data.peripherals) {
            for (const auto& record : type.second) {
                if (record.second.faulty) {
                    return false;
                }
            }
        }
        return true;
    });
}

Register::Interface& Engine::getRegister()
{
    return coinRegister;
}

uint8_t Engine::getConfigurationStatus() const
{
    return configurationStatus;
}

Engine::PeripheralSignals& Engine::getPeripheralSignals()
{
    return peripheralSignals;
}

Operations& Engine::getOperations()
{
    return operations;
}

// ---- Settings ------------------------------------------------------------------------

nlohmann::json Engine::getConfig() const
{
    nlohmann::json document;
    {
        std::lock_guard<std::mutex> lock(configMutex);
        document = config.toJson();
    }
    document["driver"] = driver.configGet().toJson();
    return document;
}

Common::ErrorCode Engine::setConfig(const nlohmann::json& document)
{
    Operations::Ticket restartTicket;
    const Common::ErrorCode ec = applyConfig(document, restartTicket);
    if (ec == Common::Success && restartTicket) {
        restart();
    }
    return ec;
}

Common::ErrorCode Engine::applyConfig(const nlohmann::json& document, Operations::Ticket& restart)
{
    log(Log::Debug, "setConfig");
    // The caller's admission, when it took one for this change.
    Operations::Ticket change = std::move(restart);

    // Only the engine's own keys are settings here; "driver" and anything
    // else are left out. Reading the keys of a document that is no object
    // but has members fails with the JSON library's error 207.
    std::unique_lock<std::mutex> settings(configMutex);
    const nlohmann::json current = config.toJson();
    nlohmann::json working = nlohmann::json::object();
    for (auto it = document.begin(); it != document.end(); ++it) {
        if (current.contains(it.key())) {
            working[it.key()] = it.value();
        }
    }

    std::optional<CoinBoard::DriverConfig> driverConfig;
    if (document.is_object() && document.contains("driver")) {
        driverConfig = CoinBoard::DriverConfig(document.at("driver"));
    }
    const bool driverChanges = driverConfig && driverConfig->toJson() != driver.configGet().toJson();

    Config updated = config;
    updated.fromJson(working);
    const bool settingsChange = updated.toJson() != current;

    // A change must not cut through a long operation, nor through a sale
    // that waits for its client: it restarts the engine or changes the
    // link under them. A stopped engine runs none: a transaction its stop
    // left open (for the next start's initialisation) must not keep the
    // settings of that start from it.
    if ((driverChanges || settingsChange) && isRunning()) {
        if (!change && admit(Operations::Kind::Settings, change) != Common::Success) {
            return Common::TransactionInProgress;
        }
        if (coinRegister.hasActiveTransaction()) {
            log(Log::Warning, "setConfig refused: a transaction is in progress");
            return Common::TransactionInProgress;
        }
    }

    if (driverConfig) {
        driver.configSet(*driverConfig);
    }
    if (working.empty()) {
        return Common::Success;
    }
    config.fromJson(working);
    const int64_t reinstallSeconds = config.getHopperReinstallTime();
    settings.unlock();

    coinRegister.setHopperReinstallTime(reinstallSeconds);
    if (settingsChange && isRunning()) {
        restart = std::move(change);
    }
    return Common::Success;
}
