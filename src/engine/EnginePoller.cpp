// The status poller, the peripheral supervisor, the cache refreshers and the
// board initialisation they start.

#include "engine/Engine.h"

#include <algorithm>

#include "common/TamperedReason.h"

namespace {

using CoinBoard::Peripheral::Type;

// Bits of a peripheral status byte.
constexpr uint8_t StatusError = 0x80;
constexpr uint8_t StatusRemoved = 0x40;
// A peripheral reported removed is attached again only without these.
constexpr uint8_t StatusNotReattachable = 0x84;

bool isZeroId(const CoinBoard::Peripheral::Id& id)
{
    return std::all_of(id.begin(), id.end(), [](uint8_t b) { return b == 0; });
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

// ---- The poller ------------------------------------------------------------------------

Common::ErrorCode Engine::maintenanceCacher()
{
    statusFunction(true);
    return Common::Success;
}

void Engine::statusFunction(bool incremental)
{
    if (!running) {
        return;
    }
    std::lock_guard<std::recursive_mutex> lock(pollerMutex);
    // Checked again under the lock: stop may have cleared it meanwhile.
    if (!running) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (incremental && parser.transferRunning() && now - lastPassStart < TransferStatusPeriod) {
        return;
    }
    lastPassStart = now;
    // Whatever the board does: files a full or failing disk left behind
    // the books are tried again at every pass, and HEAD follows them.
    booksOnDisk();
    // The reboot stops keeping others out by itself, on time; it stays
    // parked for the initialisation that announces its end.
    if (operations.noteLapsed(Operations::Kind::Reboot)) {
        log(Log::Warning, "The board was not initialised again within %lld s of its reboot; the reboot keeps "
                          "nothing out any more",
            static_cast<long long>(RebootWaitLimit.count()));
        endStartAfterReboot();
    }
    statusPass(incremental);
}

// A pass's steps: whether the board answers, the board's return (what
// depends on the board follows it back), the look for another sender's
// transaction, the escrow's coins a flow left behind, the due firmware, then the peripherals one after another,
// then the board's own state. An incremental pass stops after the fixed
// peripherals or after the board's clock; the next one goes on where it
// stopped.
void Engine::statusPass(bool incremental)
{
    log(Log::Debug, "Cacher: ...");
    if (!incremental) {
        restartPassRounds();
    }
    // Idle, the look's read of the board's chain is the pass's first
    // exchange and tells, as the heartbeat would, whether the board answers:
    // the look costs the pass no exchange of its own. A board that answers
    // it without the session's key answers all the same; it has restarted,
    // and the marker's read, which agrees a new key first, finds that.
    const std::optional<TakeOver::OthersLook> look = boardTakeOver.beginOthersLook(takeOverLink());
    Common::ErrorCode first = Common::Success;
    if (!look) {
        uint32_t heartbeat = 0;
        first = parser.deviceHeartbeat(heartbeat);
    } else if (Common::isTransmissionFailure(look->board.ec)
               && look->board.ec != Common::TransmissionAuthenticationFailed) {
        first = look->board.ec;
    }
    if (!boardAnswered(first)) {
        boardCameBack(BoardReturn::Seen::Away);
        return;
    }
    if (refreshReturnedBoard(incremental)) {
        return;
    }
    if (look) {
        boardTakeOver.endOthersLook(takeOverLink(), *look);
    }
    settleEscrow();
    startDueFirmwareInstall();
    if (!checkLayoutPeripherals()) {
        return;
    }
    if (checkFixedPeripherals(incremental)) {
        return;
    }
    if (cacheBoardState(incremental)) {
        return;
    }
    restartPassRounds();
    log(Log::Debug, "Cacher: done");
}

void Engine::restartPassRounds()
{
    progress = 0;
    carouselCurrentIt = hardwareConfiguration.getCarousels().begin();
    hopperCurrentIt = hardwareConfiguration.getHoppers().begin();
    optoCurrentIt = hardwareConfiguration.getOptos().begin();
}

bool Engine::boardAnswered(Common::ErrorCode hbEc)
{
    if (hbEc != Common::Success) {
        if (hbEc != previousHbEc) {
            log(Log::Error, "Device Heartbeat: %s (This message will not be repeated, but will keep retrying...)",
                Common::ec2str(hbEc).c_str());
        }
        previousHbEc = hbEc;
        return false;
    }
    previousHbEc = Common::Success;
    return true;
}

// Under the poller's lock, the board answering. Every way the board comes
// back ends here: the operations parked on it first (a paused sale whose
// transaction the board dropped ends before anything waits for it), then
// the board's set-up when it restarted, was reopened or was never set up,
// then a transaction nobody drives.
bool Engine::refreshReturnedBoard(bool incremental)
{
    bool unread = false;
    const char* const reason = setUpReason(unread);
    if (unread) {
        return true;
    }
    if (boardReturn.parkedDue()) {
        closeForgottenParked();
    }
    if (reason != nullptr && reinitialize(reason, incremental)) {
        return true;
    }
    boardTakeOver.takeOverOrphan(takeOverLink());
    return false;
}

const char* Engine::setUpReason(bool& unread)
{
    unread = false;
    // The full pass that ends a set-up asks for no other one.
    const bool mayInitialize = !initializing;
    if (initializationDeferred && mayInitialize) {
        return deferredReason;
    }
    // A board restarting for its new layout may still answer from before
    // its restart for a while: set up then, it would show the old layout
    // and stay unconfigured. Its restart shows in the marker below; the
    // reboot's wait bounds this.
    const bool restartAwaited = initializeRebooted && operations.isRunning(Operations::Kind::Reboot);
    if (!initialized && mayInitialize && !restartAwaited) {
        boardCameBack(BoardReturn::Seen::Restarted);
        return "Connection restored with uninitialized board";
    }

    uint32_t marker = 0;
    const Common::ErrorCode markerEc = parser.managementScratchpadGet(RestartMarkerSlot, marker);
    cache.write([&](Cache::Data& data) {
        data.scratchpad[RestartMarkerSlot] = {markerEc, markerEc == Common::Success ? marker : 0};
    });
    if (markerEc != Common::Success) {
        // A lost answer tells nothing about a restart: like a failed
        // heartbeat it only ends this pass, and the cycle resumes later.
        unread = true;
        return nullptr;
    }
    if (!mayInitialize) {
        return nullptr;
    }
    if (marker != RestartMarker) {
        boardCameBack(BoardReturn::Seen::Restarted);
        return "Scratchpad mismatch! (Reboot detected)";
    }
    if (boardReturn.setUpDue()) {
        return "Driver forced initialization";
    }
    return nullptr;
}

// At the end of every set-up of the board (with its card or without): a
// reboot waiting for the board ends, and so does a start that waited for
// it; the set-up is announced once, whether or not a reboot asked for it,
// so that what describes the board follows it.
void Engine::announceBoardSetUp()
{
    const auto announce = [this] { boardInitialized.emit(); };
    // A second reboot (the engine's own for a new layout after a new
    // firmware, or one asked for after the first stopped keeping others
    // out) ends with the same set-up, each announced for its own request.
    Operations::Ticket reboot = operations.take(Operations::Kind::Reboot);
    reboot.complete(announce);
    while (Operations::Ticket other = operations.take(Operations::Kind::Reboot)) {
        if (other.announcement() && !other.announcement()->request.empty()) {
            other.complete(announce);
        }
    }
    endStartAfterReboot();
}

// The image found at the start waits for the board's initialisation; its
// upload runs beside the passes, which it slows down.
void Engine::startDueFirmwareInstall()
{
    if (firmwareInstallDue && initialized && !initializeRebooted && !initializing
        && !operations.refusing(Operations::Kind::Reboot)) {
        spawnWorker([this] { installDueFirmware(); });
    }
}

bool Engine::checkLayoutPeripherals()
{
    const auto& carousels = hardwareConfiguration.getCarousels();
    for (; carouselCurrentIt != carousels.end(); ++carouselCurrentIt) {
        if (!running) {
            return false;
        }
        checkPeripheralStatus(Type::carousel, carouselCurrentIt->first);
    }
    const auto& hoppers = hardwareConfiguration.getHoppers();
    for (; hopperCurrentIt != hoppers.end(); ++hopperCurrentIt) {
        if (!running) {
            return false;
        }
        checkPeripheralStatus(Type::hopper, hopperCurrentIt->first);
    }
    const auto& optos = hardwareConfiguration.getOptos();
    for (; optoCurrentIt != optos.end(); ++optoCurrentIt) {
        if (!running) {
            return false;
        }
        checkPeripheralStatus(Type::opto, static_cast<Position>(*optoCurrentIt));
    }
    return true;
}

bool Engine::checkFixedPeripherals(bool incremental)
{
    if (progress == 0) {
        progress = 1;
        checkPeripheralStatus(Type::antipin, 0);
    }
    if (progress == 1) {
        progress = 2;
        checkPeripheralStatus(Type::coinbox, 0);
    }
    if (progress == 2) {
        progress = 3;
        checkPeripheralStatus(Type::escrow, 0);
    }
    if (progress == 3) {
        progress = 4;
        checkPeripheralStatus(Type::validator, 0);
        const bool rebooted = rebootDone.exchange(false);
        const bool changed = peripheralChanged.exchange(false);
        if (rebooted || changed) {
            statusChanged.emit();
        }
        return incremental;
    }
    return false;
}

bool Engine::cacheBoardState(bool incremental)
{
    if (progress == 4) {
        progress = 5;
        cacheDeviceUptime();
        cacheManagementClock();
        cacheManagementSdCard();
        if (incremental) {
            return true;
        }
    }
    if (progress == 5) {
        progress = 6;
        cacheManagementStatus();
        cacheManagementBootloaderStatus();
    }
    return false;
}

// A flow can hold the lock for as long as coins come: the set-up then waits
// for it, once, while the pass goes on supervising the peripherals with the
// cache as it is.
bool Engine::reinitialize(const char* reason, bool incremental)
{
    std::unique_lock<std::mutex> flow(flowMutex, std::try_to_lock);
    // A paused sale holds no flow lock, but its transaction is the sale's
    // until its accept or cancel: the set-up would close it under its
    // requester. One the board dropped has been ended by now. So is the
    // transaction of a flow whose start has answered and whose worker has
    // not taken the flow lock yet.
    const uint64_t open = coinRegister.hasActiveTransaction() ? coinRegister.getLastTransactionId() : 0;
    if (flow.owns_lock() && open != 0 && (pausedSale() == open || operations.drives(open))) {
        flow.unlock();
    }
    if (!flow.owns_lock()) {
        if (!initializationDeferred.exchange(true)) {
            deferredReason = reason;
            log(Log::Warning, "%s: initialization deferred until the running flow ends", reason);
        }
        return false;
    }
    log(Log::Warning, "%s", reason);
    initializationDeferred = false;
    cache.init();
    initializeHoldingFlowLock(true, flow);
    return incremental;
}

// ---- Cache refreshers -------------------------------------------------------------------

Common::ErrorCode Engine::cacheManagementStatus()
{
    CoinBoard::Flags flags;
    uint8_t busHealth = 0;
    const Common::ErrorCode ec = parser.managementStatusGet(flags, busHealth);
    cache.write([&](Cache::Data& data) {
        data.statusFlags.ec = ec;
        data.busHealth.ec = ec;
        if (ec == Common::Success) {
            data.statusFlags.value = flags;
            data.busHealth.value = busHealth;
        }
        // Once a good read reported the clock error, the latch keeps it
        // until the cache is reset.
        if (data.rtcErrorLatch.ec != Common::Success || !data.rtcErrorLatch.value) {
            data.rtcErrorLatch = {ec, ec == Common::Success && flags.rtcError()};
        }
    });
    return ec;
}

void Engine::cacheManagementBootloaderStatus()
{
    CoinBoard::BootloaderStatus status;
    std::string description;
    const Common::ErrorCode ec = parser.managementBootloaderStatusGet(status, description);
    cache.write([&](Cache::Data& data) {
        data.bootloaderStatus.ec = ec;
        if (ec == Common::Success) {
            data.bootloaderStatus.status = status;
            data.bootloaderStatus.description = description;
        }
    });
}

void Engine::cacheOtaBootloaderStatus()
{
    CoinBoard::BootloaderStatus status;
    std::string description;
    const Common::ErrorCode ec = parser.otaBootloaderStatusGet(status, description);
    cache.write([&](Cache::Data& data) {
        data.bootloaderStatus.ec = ec;
        if (ec == Common::Success) {
            data.bootloaderStatus.status = status;
            data.bootloaderStatus.description = description;
        }
    });
}

void Engine::cacheOtaBootloaderFlags()
{
    CoinBoard::BootloaderFlags flags;
    const Common::ErrorCode ec = parser.otaBootloaderFlagsGet(flags);
    cache.write([&](Cache::Data& data) {
        data.bootloaderFlags.ec = ec;
        if (ec == Common::Success) {
            data.bootloaderFlags.value = flags;
        }
    });
}

void Engine::cacheClock(uint32_t seconds)
{
    cache.write([&](Cache::Data& data) { data.clock = {Common::Success, seconds}; });
}

Common::ErrorCode Engine::cacheDeviceInfo()
{
    CoinBoard::Info info;
    const Common::ErrorCode ec = parser.deviceDataInfoGet(info);
    cache.write([&](Cache::Data& data) {
        data.deviceInfo.ec = ec;
        if (ec == Common::Success) {
            data.deviceInfo.value = info;
        }
    });
    return ec;
}

Common::ErrorCode Engine::cacheDeviceId()
{
    HardwareId id {};
    const Common::ErrorCode ec = parser.deviceIdGet(id);
    cache.write([&](Cache::Data& data) {
        data.deviceId.ec = ec;
        if (ec == Common::Success) {
            data.deviceId.value = id;
        }
    });
    return ec;
}

void Engine::cacheDeviceUptime()
{
    uint32_t seconds = 0;
    const Common::ErrorCode ec = parser.deviceUptimeGet(seconds);
    cache.write([&](Cache::Data& data) {
        data.uptime.ec = ec;
        if (ec == Common::Success) {
            data.uptime.value = seconds;
        }
    });
}

void Engine::cacheManagementClock()
{
    uint32_t seconds = 0;
    const Common::ErrorCode ec = parser.managementClockGet(seconds);
    cache.write([&](Cache::Data& data) {
        data.clock.ec = ec;
        if (ec == Common::Success) {
            data.clock.value = seconds;
        }
    });
}

void Engine::cacheManagementSdCard()
{
    auto state = CoinBoard::Status::SdCard::ErrorMounting;
    const Common::ErrorCode ec = parser.managementSdCard(state);
    cache.write([&](Cache::Data& data) { data.sdCard = {ec, state}; });
}

void Engine::cacheManagementConfiguration()
{
    CoinBoard::Status::Configuration configuration {};
    CoinBoard::Status::Devices devices {};
    HardwareId hash {};
    const Common::ErrorCode ec = parser.managementConfiguration(configuration, devices, hash);
    cache.write([&](Cache::Data& data) {
        data.configuration.ec = ec;
        data.devices.ec = ec;
        data.configurationHash.ec = ec;
        if (ec == Common::Success) {
            data.configuration.value = configuration;
            data.devices.value = devices;
            data.configurationHash.value = hash;
        }
    });
}

void Engine::cacheManagementScratchpad(uint8_t slot)
{
    if (slot >= Cache::ScratchpadSlots) {
        return;
    }
    uint32_t value = 0;
    const Common::ErrorCode ec = parser.managementScratchpadGet(slot, value);
    cache.write([&](Cache::Data& data) { data.scratchpad[slot] = {ec, ec == Common::Success ? value : 0}; });
}

// ---- Peripheral supervisor --------------------------------------------------------------

bool Engine::peripheralRequiresId(Type type, Position position) const
{
    if (type == Type::coinbox) {
        return hardwareConfiguration.getCoinbox().requireId;
    }
    if (type == Type::hopper) {
        const auto& hoppers = hardwareConfiguration.getHoppers();
        const auto it = hoppers.find(position);
        return it != hoppers.end() && it->second.requireId;
    }
    return false;
}

void Engine::cacheManagementPeripheral(Type type, Position position)
{
    std::lock_guard<std::recursive_mutex> lock(pollerMutex);
    const bool known = cache.read([&](const Cache::Data& data) {
        const auto t = data.peripherals.find(type);
        return t != data.peripherals.end() && t->second.count(position) != 0;
    });
    if (!known) {
        return;
    }

    const bool requireId = peripheralRequiresId(type, position);
    bool& removal = removals[type].emplace(position, false).first->second;

    uint8_t status = 0;
    bool boardTamper = false;
    const Common::ErrorCode sc = parser.managementPeripheralStatus(type, position, status, boardTamper);
    if (sc != Common::Success) {
        status = 0;
        boardTamper = false;
    }
    PeripheralId id {};
    const Common::ErrorCode ic = parser.managementPeripheralIdGet(type, position, id);
    // A lost id answer says nothing about the peripheral: the cached id
    // stays, and attach or removal waits for a pass that read it.
    const bool idRead = ic == Common::Success;
    if (!idRead) {
        id = cache.read([&](const Cache::Data& data) { return data.peripherals.at(type).at(position).id; });
    }
    const bool missingId = requireId && isZeroId(id);

    if (sc != Common::Success) {
        cache.write([&](Cache::Data& data) {
            auto& r = data.peripherals[type][position];
            r.statusEc = sc;
            r.tamperEc = sc;
        });
        return;
    }
    if (requireId && ic != Common::Success) {
        cache.write([&](Cache::Data& data) { data.peripherals[type][position].idEc = ic; });
        return;
    }

    const bool removed = (status & StatusRemoved) != 0 || missingId;
    const bool tamper = boardTamper || missingId;
    const bool wasRemoved = removal;
    PeripheralId previousId {};
    bool changed = false;
    cache.write([&](Cache::Data& data) {
        auto& r = data.peripherals[type][position];
        previousId = r.id;
        changed = tamper != r.tamper || status != r.status;
        r.status = status;
        r.statusEc = Common::Success;
        r.tamperEc = Common::Success;
        r.tamper = tamper;
        r.idEc = ic;
        r.id = id;
        r.attached = !removed;
    });

    if (changed) {
        const bool error = (status & StatusError) != 0;
        log(tamper || error ? Log::Error : Log::Info,
            "Peripheral status changed: type=%s index=%zu message=%s tamper=%s error=%s status=0x%02X id=%s",
            CoinBoard::Peripheral::typeToStr(type).c_str(), static_cast<size_t>(position),
            CoinBoard::Peripheral::statusToStr(type, status).c_str(), boolText(tamper), boolText(error), status,
            CoinBoard::Peripheral::idToStr(id).c_str());
    }

    if (!idRead) {
        log(Log::Warning, "Peripheral id of %s[%d] not read: %s", CoinBoard::Peripheral::typeToStr(type).c_str(),
            static_cast<int>(position), Common::ec2str(ic).c_str());
    } else if (wasRemoved && !removed) {
        if ((status & StatusNotReattachable) == 0) {
            coinRegister.deviceAttach(id, type, position);
            removal = false;
        }
    } else if (!wasRemoved && removed) {
        coinRegister.deviceRemove(previousId, type, position);
        removal = true;
    }

    if (changed) {
        peripheralChanged = true;
        emitPeripheralSignal(type, position);
    }
}

void Engine::emitPeripheralSignal(Type type, Position position)
{
    Signal<>* signal = nullptr;
    {
        std::lock_guard<std::mutex> lock(peripheralSignalsMutex);
        signal = &peripheralSignals[type][position];
    }
    // Map entries stay where they are, so the signal is used unlocked.
    signal->emit();
}

void Engine::checkPeripheralStatus(Type type, Position position)
{
    std::lock_guard<std::recursive_mutex> lock(pollerMutex);
    const auto lookUp = [&]() -> std::optional<Cache::PeripheralInfo> {
        return cache.read([&](const Cache::Data& data) -> std::optional<Cache::PeripheralInfo> {
            const auto t = data.peripherals.find(type);
            if (t == data.peripherals.end()) {
                return std::nullopt;
            }
            const auto p = t->second.find(position);
            if (p == t->second.end()) {
                return std::nullopt;
            }
            return p->second;
        });
    };
    // Whether a peripheral stays faulty is part of the published status: a
    // peripheral found faulty after its reset, and one no longer faulty, are
    // announced.
    const auto setFaulty = [&](bool faulty) {
        return cache.write([&](Cache::Data& data) {
            bool& held = data.peripherals[type][position].faulty;
            const bool was = held;
            held = faulty;
            return was != faulty;
        });
    };

    if (!lookUp()) {
        return;
    }
    cacheManagementPeripheral(type, position);
    auto record = lookUp();
    if (!record) {
        return;
    }

    if (record->tamper) {
        // The raise and the pause under one hold of pauseMutex: the input
        // that waits is paused as the supervisor's, not cancelled first for
        // the raised flag (which would end a sale instead of pausing it).
        std::lock_guard<std::mutex> pause(pauseMutex);
        coinRegister.setTamperedPeripheral(Common::TamperedReason::BoardPeripheral, type, position, record->status,
                                           CoinBoard::Peripheral::statusToStr(type, record->status));
        inputPauseHoldingLock();
        return;
    }
    if ((record->status & StatusError) == 0) {
        if (setFaulty(false)) {
            statusChanged.emit();
        }
        return;
    }
    if (record->faulty) {
        inputPause();
        return;
    }

    setFaulty(true);
    managementPeripheralReset(type, position);
    cacheManagementPeripheral(type, position);
    record = lookUp();
    if (!record) {
        return;
    }
    if ((record->status & StatusError) != 0) {
        log(Log::Error, "Peripheral status remained: type=%s index=%d", CoinBoard::Peripheral::typeToStr(type).c_str(),
            static_cast<int>(position));
        statusChanged.emit();
        inputPause();
        return;
    }
    log(Log::Info, "Peripheral status recovered: type=%s index=%d", CoinBoard::Peripheral::typeToStr(type).c_str(),
        static_cast<int>(position));
    setFaulty(false);
    statusChanged.emit();
}

void Engine::inputPause()
{
    std::lock_guard<std::mutex> pause(pauseMutex);
    inputPauseHoldingLock();
}

void Engine::inputPauseHoldingLock()
{
    // Under pauseMutex, as the user's pause: the flow's next input either
    // sees the request or has been pushed and is cancelled here. Only the
    // sale's or the feed's own input is cancelled, as that flow's stop.
    if (!coinRegister.hasActiveTransaction() || !coinRegister.isLastActionInput()
        || coinRegister.isLastActionDone()) {
        return;
    }
    const uint64_t id = coinRegister.getLastTransactionId();
    uint64_t flow = 0;
    Operations::StopAsk asked = operations.askStop(Operations::Kind::Sale, true, &flow);
    if (asked == Operations::StopAsk::NotRunning) {
        asked = operations.askStop(Operations::Kind::Feed, true, &flow);
    }
    if (asked != Operations::StopAsk::Asked || flow != id) {
        return;
    }
    const bool sale = operations.transactionOf(Operations::Kind::Sale) == id;
    cancelPendingInput(id, static_cast<uint8_t>(coinRegister.getActionCount()),
                       sale ? TamperCause::InputPauseCancelRefused : TamperCause::FeedStopCancelRefused);
}

Common::ErrorCode Engine::managementPeripheralReset(Type type, Position position)
{
    log(Log::Warning, "managementPeripheralReset(%s, %d)", CoinBoard::Peripheral::typeToStr(type).c_str(),
        static_cast<int>(position));
    return parser.managementPeripheralReset(type, position);
}
