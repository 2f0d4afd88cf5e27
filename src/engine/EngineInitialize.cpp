// Board initialisation, the board configuration and clock checks, and the
// direct handshake.

#include "engine/Engine.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "common/MD5.h"
#include "common/TamperedReason.h"

namespace {

using CoinBoard::Peripheral::Type;

constexpr uint8_t StatusRemoved = 0x40;
// A board clock further off than this is worth a warning.
constexpr int64_t RtcWarnSeconds = 3600;

const char* const LocalLayoutPath = "./coin_config.xml";
const char* const BoardLayoutName = "coin_config.xml";

// Resets the flag when the scope ends, however it ends.
class FlagGuard
{
public:
    explicit FlagGuard(std::atomic<bool>& flag)
        : flag(flag)
    {
        flag = true;
    }
    ~FlagGuard() { flag = false; }
    FlagGuard(const FlagGuard&) = delete;
    FlagGuard& operator=(const FlagGuard&) = delete;

private:
    std::atomic<bool>& flag;
};

} // namespace

// The initialisation holds the flow lock up to the board's transaction record
// in line: no flow may start a transaction between the look at the board and
// the bookings and stops below, nor book into the register meanwhile.
Common::ErrorCode Engine::initialize(bool emergency)
{
    if (initializing) {
        return Common::Success;
    }
    // Waited for as long as a flow start waits for it.
    std::unique_lock<std::mutex> flow = takeFlowMutexBounded();
    if (!flow.owns_lock()) {
        log(Log::Warning, "A transaction flow is running; initialization retried at the next pass");
        initialized = false;
        std::lock_guard<std::recursive_mutex> poller(pollerMutex);
        deferredReason = "Connection restored with uninitialized board";
        initializationDeferred = true;
        return Common::TransactionInProgress;
    }
    return initializeHoldingFlowLock(emergency, flow);
}

// The initialisation's steps: the board's identity, its layout, its records
// taken into the register (under the flow lock), the bootloader's flags,
// the tamper and head checks, and the peripherals' first full pass.
Common::ErrorCode Engine::initializeHoldingFlowLock(bool emergency, std::unique_lock<std::mutex>& flow)
{
    // The full poller pass at the end must not start an initialisation of
    // its own.
    if (initializing) {
        return Common::Success;
    }
    FlagGuard guard(initializing);
    initializeRebooted = false;
    // A set-up answers every return seen before it began; one that ends
    // early is asked for again.
    BoardReturn::Taken setUp = boardReturn.take(BoardReturn::Due::SetUp);

    log(Log::Info, "%sInitializing Board", emergency ? "Emergency " : "");

    const Common::ErrorCode identified = readBoardIdentity(emergency);
    if (identified != Common::Success) {
        return identified;
    }
    const auto flags = cache.read([](const Cache::Data& data) { return data.statusFlags; });
    if (!flags.value.sdCard()) {
        // Without its card the board keeps no records to take over; it is
        // set up all the same, and whoever waits for it is told.
        initialized = true;
        configured = false;
        setUp.looked();
        announceBoardSetUp();
        return Common::Success;
    }
    if (configure() == Common::ConfigLoading) {
        // The board restarts with its new layout: its lost marker asks for
        // the next set-up.
        initializeRebooted = true;
        setUp.looked();
        return Common::Success;
    }

    BoardTamper tamper;
    if (const auto unread = boardTakeOver.takeOverBoardRecords(takeOverLink(), tamper)) {
        return *unread;
    }
    flow.unlock();

    log(Log::Info, "otaBootloaderFlagsSet");
    const Common::ErrorCode bootloaderEc = parser.otaBootloaderFlagsSet(CoinBoard::BootloaderFlags());
    if (bootloaderEc != Common::Success) {
        log(Log::Warning, "Failed to set bootloader");
        return bootloaderEc;
    }
    cacheOtaBootloaderFlags();

    if (tamper.ec != Common::Success) {
        return tamper.ec;
    }
    checkTamperAndHead(tamper.tampered);

    initialized = true;
    setUp.looked();
    log(Log::Info, "Collecting peripheral IDs and statuses");
    statusFunction(false);
    announceBoardSetUp();
    return Common::Success;
}

// The board's info and id, its status, its clock (not in an emergency) and
// the marker that tells its next restart. Each step answers its own read.
Common::ErrorCode Engine::readBoardIdentity(bool emergency)
{
    const Common::ErrorCode infoEc = cacheDeviceInfo();
    if (infoEc != Common::Success) {
        return infoEc;
    }

    const Common::ErrorCode idEc = cacheDeviceId();
    if (idEc != Common::Success) {
        return idEc;
    }

    const Common::ErrorCode statusEc = cacheManagementStatus();

    if (!emergency) {
        checkRtc();
    }

    const Common::ErrorCode markerEc = parser.managementScratchpadSet(RestartMarkerSlot, RestartMarker);
    if (markerEc != Common::Success) {
        log(Log::Warning, "Failed to set scratchpad");
        return markerEc;
    }
    // The status flags decide what follows: unread, the initialisation ends.
    return statusEc;
}

void Engine::checkTamperAndHead(bool boardTampered)
{
    if (boardTampered) {
        log(Log::Warning, "Board transaction was tampered");
        raiseTamper(TamperCause::BoardReportedAtInitialization);
    }
    // A transaction the board finished whose chain record could not be made
    // yet is still open in the register: the heads agree once it is chained.
    if (coinRegister.hasActiveTransaction()) {
        log(Log::Warning, "Transaction %zu is not chained yet: head check deferred",
            static_cast<size_t>(coinRegister.getLastTransactionId()));
    } else if (transactionCheckHash() != Common::Success) {
        raiseTamper(TamperCause::HeadMismatchAtInitialization);
    }
}

// A local chain restarted alone would no longer match the board's head, so
// it follows the board's reset only.
Common::ErrorCode Engine::resetTransactionChains()
{
    // A crash between the two resets would leave the heads apart and the
    // next start with a false mismatch: the mark makes that start finish
    // the pair instead. Without it on disk neither chain is touched: both
    // still hold the last transaction, which a start can catch up with.
    if (!blockchain.markReset()) {
        log(Log::Warning, "Transaction chains not reset: the mark of the reset could not be stored");
        return Common::FileErrorGeneral;
    }
    const Common::ErrorCode ec = parser.managementTransactionReset();
    if (ec != Common::Success) {
        log(Log::Warning, "Failed to reset transaction: %s", Common::ec2str(ec).c_str());
        // The mark covers a crash inside this call only: a later start must
        // not wipe board records that may by then hold what nobody booked.
        blockchain.clearResetMark();
        return ec;
    }
    const Common::ErrorCode chain = blockchain.reset();
    if (chain != Common::Success) {
        // The mark stays: the next start finishes the pair on a disk that
        // takes the write, rather than meeting a HEAD the board no longer
        // follows.
        log(Log::Warning, "Failed to reset transaction: %s", Common::ec2str(chain).c_str());
        return chain;
    }
    blockchain.clearResetMark();
    return chain;
}

Common::ErrorCode Engine::configure()
{
    log(Log::Info, "Performing Board Configuration...");

    CoinBoard::Status::Configuration configuration {};
    CoinBoard::Status::Devices devices {};
    HardwareId remote {};
    const Common::ErrorCode ec = parser.managementConfiguration(configuration, devices, remote);
    cache.write([&](Cache::Data& data) {
        data.configuration.ec = ec;
        data.devices.ec = ec;
        data.configurationHash.ec = ec;
        if (ec == Common::Success) {
            data.configuration.value = configuration;
            data.devices.value = devices;
            data.configurationHash.value = remote;
        }
    });
    if (ec != Common::Success) {
        configurationStatus = 1;
        log(Log::Error, "Could not read configuration status");
        return ec;
    }

    const Common::ErrorCode reported = CoinBoard::Status::configurationToEc(configuration);
    if (reported != Common::Success) {
        configurationStatus = 0;
        log(Log::Warning, "Board config reported: %s", Common::ec2str(reported).c_str());
    }

    const auto local = hardwareConfiguration.getHash();
    log(Log::Info, "Local configuration hash:  %s", Common::MD5::toString(local).c_str());
    log(Log::Info, "Remote configuration hash: %s", Common::MD5::toString(remote).c_str());

    if (!std::equal(local.begin(), local.end(), remote.begin(), remote.end())) {
        log(Log::Warning, "Configuration hash mismatch! Writing current configuration to SD card");
        configurationStatus = 1;
        if (configWrittenOnce) {
            return Common::ConfigGeneral;
        }
        const Common::ErrorCode written = fileWrite(std::string(LocalLayoutPath), std::string(BoardLayoutName));
        if (written != Common::Success) {
            log(Log::Error, "Could not write file to SD card: %s", Common::ec2str(written).c_str());
            return written;
        }
        // The initialisation holds the flow lock: the board restarts for
        // its new layout without the checks a request's reboot passes.
        rebootBoard(operations.enter(Operations::Kind::Reboot));
        configWrittenOnce = true;
        return Common::ConfigLoading;
    }

    cache.write([&](Cache::Data& data) {
        for (const auto& hopper : hardwareConfiguration.getHoppers()) {
            auto& record = data.peripherals[Type::hopper][hopper.first];
            record.status = StatusRemoved;
            record.statusEc = Common::Success;
        }
    });
    configurationStatus = 0;
    configured = true;
    return Common::Success;
}

Common::ErrorCode Engine::checkRtc()
{
    log(Log::Info, "RTC Checking...");
    const auto t0 = std::chrono::steady_clock::now();

    uint32_t board = 0;
    const Common::ErrorCode ec = parser.managementClockGet(board);
    const auto now = static_cast<uint32_t>(std::time(nullptr));
    if (ec != Common::Success) {
        log(Log::Warning, "Could not get main RTC");
        board = 0;
    }
    const int64_t difference = std::llabs(static_cast<int64_t>(now) - static_cast<int64_t>(board));
    if (ec == Common::Success && difference > RtcWarnSeconds) {
        log(Log::Warning, "RTC was off by more than 1h");
    }
    if (board == now) {
        log(Log::Info, "RTC was correct: %zu", static_cast<size_t>(board));
        return Common::Success;
    }
    log(Log::Info, "RTC was %zu, setting to %zu (Dt=%zu)", static_cast<size_t>(board), static_cast<size_t>(now),
        static_cast<size_t>(difference));

    const Common::ErrorCode set = parser.managementClockSet(now);
    if (set != Common::Success) {
        log(Log::Error, "Could not set main RTC");
        return set;
    }
    cacheClock(now);
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    log(Log::Info, "RTC Set (time from get to set: %zums)", static_cast<size_t>(elapsed));
    return Common::Success;
}

Common::ErrorCode Engine::handshake()
{
    log(Log::Info, "handshake");
    return driver.handshake();
}
