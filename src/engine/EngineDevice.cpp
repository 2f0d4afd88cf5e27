// Direct board operations: reboot, firmware upload, board files, peripheral
// reset and identification, hopper configuration, clock and scratchpad,
// heartbeats, the maintenance pass-throughs, and the firmware installation
// at start.

#include "engine/Engine.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "String.h"
#include "Utils.h"
#include "common/Helpers.h"
#include "engine/LocalFiles.h"

namespace {

using CoinBoard::Peripheral::Type;

constexpr uint8_t StatusRemoved = 0x40;
// Active and stop: what the register records for a stopped transaction.
constexpr uint64_t StateActiveStop = 0x03;

std::string baseName(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string Engine::getFilesDirectory() const
{
    return firmwareFolders.files();
}

// ---- Reboot -------------------------------------------------------------------------------

Common::ErrorCode Engine::managementReboot()
{
    log(Log::Info, "managementReboot");
    // The board's restart would cut through the money a flow moves and
    // through a transfer: a sale, feed, output, emptying, alignment or
    // transfer refuses it, at once, and it refuses them until the board has
    // been initialised again.
    Operations::Ticket reboot;
    if (admit(Operations::Kind::Reboot, reboot) != Common::Success) {
        return Common::TransactionInProgress;
    }
    if (transactionOpenPastTakeIn("managementReboot")) {
        log(Log::Warning, "managementReboot refused: a transaction is in progress");
        return Common::TransactionInProgress;
    }
    // No flow runs: one that holds the lock is letting go of it, or the
    // board's initialisation holds it.
    std::unique_lock<std::mutex> flow = takeFlowMutexBounded();
    if (!flow.owns_lock() || coinRegister.hasActiveTransaction()) {
        log(Log::Warning, "managementReboot refused: a transaction flow is running");
        return Common::TransactionInProgress;
    }
    return rebootBoard(std::move(reboot));
}

// The command goes out on the caller's thread: a board that refuses it has
// not restarted, and its refusal is the answer; nothing waits for an
// initialisation that will not come.
Common::ErrorCode Engine::rebootBoard(Operations::Ticket reboot)
{
    transactionPackagedStopSafe();
    if (!driver.isActive()) {
        return Common::TransmissionTimeout;
    }
    const Common::ErrorCode ec = parser.managementReboot();
    if (ec != Common::Success && !Common::isTransmissionFailure(ec)) {
        log(Log::Error, "Reboot command failed: %s", Common::ec2str(ec).c_str());
        return ec;
    }
    // An answer lost on the line may be a board that restarted before it
    // could answer: the reboot waits for its initialisation all the same,
    // at most RebootWaitLimit.
    if (ec != Common::Success) {
        log(Log::Warning, "Reboot command: %s; waiting for the board's initialisation",
            Common::ec2str(ec).c_str());
    }
    cache.init();
    rebootDone = true;
    // Whatever the board does, it keeps others out RebootWaitLimit at most
    // from here; the initialisation that comes after still ends it.
    operations.park(std::move(reboot), Operations::Kind::Reboot, RebootWaitLimit);
    return Common::Success;
}


// ---- Firmware upload ------------------------------------------------------------------------

Common::ErrorCode Engine::otaFirmwareDownload(const std::string& path)
{
    log(Log::Info, "otaFirmwareDownload");
    // Only an image in "firmwares" may be sent, named by its base name.
    if (!LocalFiles::isValidName(path) || path.find('/') != std::string::npos) {
        log(Log::Error, "Invalid firmware file name: %s", String::excerpt(path).c_str());
        return Common::InvalidArgument;
    }
    const std::string directory = firmwareFolders.firmwares();
    LocalFiles::Target target;
    Common::ErrorCode ec = directory.empty() ? Common::FileNotFound : LocalFiles::resolve(directory, path, target);
    std::vector<uint8_t> image;
    if (ec == Common::Success) {
        ec = target.read(image);
    }
    if (ec == Common::FileNotFound) {
        log(Log::Error, "File not found: %s", String::excerpt(path).c_str());
        return ec;
    }
    if (ec != Common::Success) {
        log(Log::Error, "Could not read firmware file: %s", String::excerpt(path).c_str());
        return ec;
    }
    // An image the board cannot take is refused before anything is sent.
    try {
        ValueObjects::FirmwareHeader header(image);
    } catch (const std::exception& e) {
        log(Log::Error, "Firmware %s refused: %s", String::excerpt(path).c_str(), e.what());
        return Common::OtaErrorFormat;
    }
    Operations::Ticket upload;
    if (admit(Operations::Kind::FirmwareUpgrade, upload) != Common::Success) {
        return Common::TransactionInProgress;
    }

    const bool spawned =
        runOperation(upload, FlowLock::Free, [this, image = std::move(image)](Operations::Ticket& t) {
            log(Log::Info, "FirmwareDownload: ...");
            Common::ErrorCode result = Common::General;
            try {
                result = parser.otaFirmwareDownload(image);
            } catch (const std::exception& e) {
                log(Log::Error, "FirmwareDownload failed: %s", e.what());
            }
            t.complete([&] { firmwareUpgradeFinished.emit(result); });
            log(Log::Info, "FirmwareDownload: done");
        });
    return spawned ? Common::Success : Common::TransmissionTimeout;
}

Common::ErrorCode Engine::otaFirmwareUpgradeAllowed(const ValueObjects::FirmwareHeader&, bool)
{
    return cache.read([](const Cache::Data& data) { return data.deviceInfo.ec; });
}

Common::ErrorCode Engine::otaBootloaderFlagsSet(CoinBoard::BootloaderFlags& flags)
{
    log(Log::Info, "otaBootloaderFlagsSet");
    const Common::ErrorCode ec = parser.otaBootloaderFlagsSet(flags);
    if (ec == Common::Success) {
        // The board may keep other options than those sent: a get shows what
        // it holds now.
        cacheOtaBootloaderFlags();
    }
    return ec;
}

// ---- Board files -----------------------------------------------------------------------------

Common::ErrorCode Engine::fileRead(const std::string& boardFile, const std::string& localPath)
{
    log(Log::Info, "fileRead");
    // The local file is only replaced once the board's bytes are all here;
    // the request checks the name and that its directory exists.
    const std::string directory = getFilesDirectory();
    LocalFiles::Target target;
    const Common::ErrorCode ec =
        directory.empty() ? Common::FileNotFound : LocalFiles::resolve(directory, localPath, target);
    if (ec == Common::InvalidArgument) {
        log(Log::Error, "Invalid local file name: '%s'", String::excerpt(localPath).c_str());
        return ec;
    }
    if (ec != Common::Success) {
        log(Log::Error, "Could not write file '%s': File does not exist", String::excerpt(localPath).c_str());
        return Common::FileNotFound;
    }

    Operations::Ticket read;
    if (admit(Operations::Kind::FileRead, read) != Common::Success) {
        return Common::TransactionInProgress;
    }

    auto shared = std::make_shared<LocalFiles::Target>(std::move(target));
    const bool spawned = runOperation(
        read, FlowLock::Free, [this, boardFile, localPath, shared](Operations::Ticket& t) {
            Common::ErrorCode ec = Common::General;
            try {
                std::vector<uint8_t> bytes;
                ec = parser.fileRead(boardFile, bytes);
                if (ec == Common::Success && shared->replace(bytes) != Common::Success) {
                    log(Log::Error, "Could not write file '%s': File does not exist",
                        String::excerpt(localPath).c_str());
                    ec = Common::FileNotFound;
                }
            } catch (const std::exception& e) {
                log(Log::Error, "fileRead failed: %s", e.what());
            }
            t.complete([&] { fileReadFinished.emit(ec); });
        });
    return spawned ? Common::Success : Common::TransmissionTimeout;
}

Common::ErrorCode Engine::fileWrite(const std::vector<uint8_t>& bytes, const std::string& boardFile)
{
    log(Log::Info, "fileWrite(%zu bytes, %s)", bytes.size(), String::excerpt(boardFile).c_str());
    const Common::ErrorCode ec = parser.fileWrite(boardFile, bytes);
    log(Log::Info, "fileWrite: %s", Common::ec2str(ec).c_str());
    return ec;
}

Common::ErrorCode Engine::fileWrite(const std::string& localPath, const std::string& boardFile)
{
    log(Log::Info, "fileWrite(%s, %s)", String::excerpt(localPath).c_str(), String::excerpt(boardFile).c_str());
    std::vector<uint8_t> bytes;
    Common::ErrorCode ec = Common::Helpers::fileToVec(localPath, bytes);
    if (ec == Common::Success) {
        ec = parser.fileWrite(boardFile, bytes);
    }
    log(Log::Info, "fileWrite: %s", Common::ec2str(ec).c_str());
    return ec;
}

Common::ErrorCode Engine::fileDelete(const std::string& boardFile)
{
    log(Log::Info, "fileDelete");
    return parser.fileDelete(boardFile);
}

Common::ErrorCode Engine::fileChecksum(const std::string& boardFile, HardwareId& md5)
{
    log(Log::Info, "fileChecksum");
    return parser.fileChecksum(boardFile, md5);
}

// ---- Peripherals -------------------------------------------------------------------------------

Common::ErrorCode Engine::managementPeripheralIdSet(Type type, Position position, PeripheralId id)
{
    if (type != Type::carousel) {
        return Common::InvalidArgument;
    }
    const Common::ErrorCode ec = coinRegister.configureCarouselId(position, id);
    if (ec != Common::Success) {
        return ec;
    }
    cache.write([&](Cache::Data& data) {
        auto& record = data.peripherals[type][position];
        record.idEc = Common::Success;
        record.id = id;
    });
    return Common::Success;
}

Common::ErrorCode Engine::configureHopper(Position position, uint64_t value, uint64_t count)
{
    // A flow may be paying out of this hopper: its count must not change
    // under it. One that holds the lock only to let go of it is waited for.
    if (operations.refusing(Operations::Kind::Output)) {
        log(Log::Warning, "configureHopper refused: a transaction is in progress");
        return Common::TransactionInProgress;
    }
    std::unique_lock<std::mutex> flow = takeFlowMutexBounded();
    if (!flow.owns_lock() || coinRegister.hasActiveTransaction()) {
        log(Log::Warning, "configureHopper refused: a transaction is in progress");
        return Common::TransactionInProgress;
    }

    const auto record = cache.read([&](const Cache::Data& data) -> std::optional<Cache::PeripheralInfo> {
        const auto t = data.peripherals.find(Type::hopper);
        if (t == data.peripherals.end()) {
            return std::nullopt;
        }
        const auto p = t->second.find(position);
        if (p == t->second.end()) {
            return std::nullopt;
        }
        return p->second;
    });
    if (!record) {
        return Common::IllegalPosition;
    }
    // A hopper that must carry an identifier and reports none is as removed
    // as one whose status says so: the register was told of its removal, and
    // a count booked for it now would be replaced when it comes back.
    const bool removed =
        (record->status & StatusRemoved) != 0 || (record->statusEc == Common::Success && !record->attached);
    if (removed) {
        return Common::Device;
    }
    Common::ErrorCode ec = coinRegister.configureHopper(position, value, count);
    if (ec != Common::Success) {
        return ec;
    }
    bool tamper = false;
    if (managementPeripheralTamper(Type::hopper, position, tamper) != Common::Success || !tamper) {
        return Common::Success;
    }
    ec = managementPeripheralReset(Type::hopper, position);
    if (ec == Common::Success) {
        cache.write([&](Cache::Data& data) {
            auto& r = data.peripherals[Type::hopper][position];
            r.tamper = false;
            r.tamperEc = Common::Success;
        });
    }
    return ec;
}

// ---- Clock, scratchpad, heartbeats ----------------------------------------------------------

Common::ErrorCode Engine::managementClockSet(uint32_t seconds)
{
    log(Log::Info, "managementClockSet");
    const Common::ErrorCode ec = parser.managementClockSet(seconds);
    if (ec == Common::Success) {
        cacheClock(seconds);
    }
    return ec;
}

Common::ErrorCode Engine::managementScratchpadSet(uint8_t slot, uint32_t value)
{
    log(Log::Info, "managementScratchpadSet");
    return parser.managementScratchpadSet(slot, value);
}

Common::ErrorCode Engine::managementScratchpadClear(uint8_t slot, uint32_t& value)
{
    log(Log::Info, "managementScratchpadClear");
    return parser.managementScratchpadClear(slot, value);
}

Common::ErrorCode Engine::deviceHeartbeat(uint32_t& value)
{
    log(Log::Info, "deviceHeartbeat");
    return parser.deviceHeartbeat(value);
}

Common::ErrorCode Engine::managementHeartbeat(uint32_t& value)
{
    log(Log::Info, "managementHeartbeat");
    return parser.managementHeartbeat(value);
}

// ---- Maintenance pass-throughs ------------------------------------------------------------

Common::ErrorCode Engine::maintenanceTransactionStatus(uint64_t id, uint32_t& timestamp, HardwareId& uuid,
                                                       HardwareId& hash, TransactionState& state, bool& dirty,
                                                       uint8_t& actionCount)
{
    return parser.transactionStatus(id, timestamp, uuid, hash, state, dirty, actionCount);
}

Common::ErrorCode Engine::maintenanceTransactionActionStatus(uint64_t id, uint8_t index, Action& action)
{
    return parser.transactionActionStatus(id, index, action);
}

Common::ErrorCode Engine::maintenanceTransactionStart(uint64_t& id)
{
    // A second board transaction beside a running one would leave the
    // register's record of the first behind.
    std::unique_lock<std::mutex> flow = takeFlowMutexBounded();
    if (!flow.owns_lock() || coinRegister.hasActiveTransaction()) {
        log(Log::Warning, "maintenanceTransactionStart refused: a transaction is in progress");
        return Common::TransactionInProgress;
    }
    uint64_t started = 0;
    const Common::ErrorCode ec = parser.transactionStart(started);
    if (ec == Common::Success) {
        coinRegister.transactionStart(started);
        id = started;
    }
    return ec;
}

Common::ErrorCode Engine::maintenanceTransactionStop(uint64_t id)
{
    const Common::ErrorCode ec = parser.transactionStop(id);
    if (ec == Common::Success) {
        coinRegister.transactionStateSet(TransactionState(StateActiveStop));
    }
    return ec;
}

Common::ErrorCode Engine::maintenanceTransactionActionInput(uint64_t id, uint8_t& index)
{
    return parser.transactionActionInput(id, index);
}

Common::ErrorCode Engine::maintenanceTransactionActionCancel(uint64_t id, uint8_t index)
{
    return parser.transactionActionCancel(id, index);
}

Common::ErrorCode Engine::maintenanceTransactionActionCarousel(uint64_t id, Position position, uint8_t& index)
{
    return parser.transactionActionCarousel(id, position, index);
}

Common::ErrorCode Engine::maintenanceTransactionActionHopper(uint64_t id, Position position, uint8_t& index)
{
    return parser.transactionActionHopper(id, position, index);
}

Common::ErrorCode Engine::maintenanceTransactionActionEscrow(uint64_t id, CoinBoard::EscrowDirection direction,
                                                             uint8_t& index)
{
    return parser.transactionActionEscrow(id, direction, index);
}

Common::ErrorCode Engine::maintenanceManagementTransactionStatus(uint64_t& id, bool& tampered, HardwareId& head)
{
    return parser.managementTransactionStatus(id, tampered, head);
}

Common::ErrorCode Engine::maintenanceManagementTransactionReset()
{
    // Under the flow lock, as every command that moves the board's chain:
    // no flow's transaction is reset under it, and the status pass's look
    // never judges a read that shows the reset half done.
    std::unique_lock<std::mutex> flow = takeFlowMutexBounded();
    if (!flow.owns_lock()) {
        log(Log::Warning, "maintenanceManagementTransactionReset refused: a flow is running");
        return Common::TransactionInProgress;
    }
    return resetTransactionChains();
}

// ---- Firmware installation at start ---------------------------------------------------------

Common::ErrorCode Engine::otaFirmwareUpgradeAuto(const ValueObjects::Firmware& firmware)
{
    const auto info = cache.read([](const Cache::Data& data) { return data.deviceInfo; });
    if (info.ec != Common::Success) {
        return info.ec;
    }
    // Only a newer image is installed: an older one left in "firmwares"
    // would otherwise be installed at the next start, and so on.
    const uint32_t running = info.value.getFirmwareVersion();
    const uint32_t offered = firmware.getHeader().getVersion();
    if (offered <= running) {
        log(Log::Info, "Firmware '%s' (%s) is not newer than the board's (%s); left alone",
            firmware.getFilepath().c_str(), ValueObjects::FirmwareHeader::versionToStr(offered).c_str(),
            ValueObjects::FirmwareHeader::versionToStr(running).c_str());
        return Common::Success;
    }

    // The upload ends in a reboot: from its first byte it runs alone, as a
    // reboot does, so that no sale is open when the board restarts.
    Operations::Ticket install;
    if (admit(Operations::Kind::Reboot, install) != Common::Success) {
        return Common::TransactionInProgress;
    }
    const Common::ErrorCode ec = parser.otaFirmwareDownload(firmware.getBinary());
    if (ec != Common::Success) {
        log(Log::Warning, "OTA '%s' failed with '%s'. Will retry on next restart.", firmware.getFilepath().c_str(),
            Common::ec2str(ec).c_str());
        return ec;
    }

    const std::string accepted = firmwareFolders.accepted();
    const std::string name = baseName(firmware.getFilepath());
    if (Utils::moveFile(firmware.getFilepath(), Utils::combinePath(accepted, name))) {
        log(Log::Info, "Moved '%s' to '%s'", name.c_str(), accepted.c_str());
    } else {
        log(Log::Warning, "Failed to move '%s' to '%s'", name.c_str(), accepted.c_str());
    }
    rebootBoard(std::move(install));
    return Common::Success;
}

void Engine::installFirmwareAtStart()
{
    if (!firmwareFolders.imagesAtStart()) {
        return;
    }
    firmwareInstallDue = true;
    if (!initialized || initializeRebooted) {
        // An upload now would race the board's restart, or meet a board not
        // set up yet: the status pass that initialises it installs the image.
        log(Log::Info, "Firmware installation follows the board's initialization");
        return;
    }
    installDueFirmware();
}

void Engine::installDueFirmware()
{
    if (!firmwareInstallDue.exchange(false)) {
        return;
    }
    const auto firmware = firmwareFolders.newestAtStart();
    if (firmware && otaFirmwareUpgradeAuto(*firmware) == Common::TransactionInProgress) {
        // Something that uses the board runs: a later status pass tries again.
        firmwareInstallDue = true;
    }
}
