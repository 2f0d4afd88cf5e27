#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "Signal.h"
#include "Timer.h"
#include "coinboard/BootloaderFlags.h"
#include "coinboard/BootloaderStatus.h"
#include "coinboard/Driver.h"
#include "coinboard/EscrowDirection.h"
#include "coinboard/Flags.h"
#include "coinboard/HardwareConfiguration.h"
#include "coinboard/HardwareId.h"
#include "coinboard/Info.h"
#include "coinboard/Parser.h"
#include "coinboard/Peripheral.h"
#include "coinboard/Status.h"
#include "coinboard/TransactionAction.h"
#include "coinboard/TransactionState.h"
#include "common/ErrorCode.h"
#include "common/Firmware.h"
#include "common/FirmwareHeader.h"
#include "common/Logger.h"
#include "common/PositionMap.h"
#include "common/StorageMap.h"
#include "engine/Cache.h"
#include "engine/Config.h"
#include "engine/EngineLimits.h"
#include "engine/EngineSignals.h"
#include "engine/EngineTypes.h"
#include "engine/FirmwareFolders.h"
#include "engine/BoardReturn.h"
#include "engine/Operations.h"
#include "engine/RecordJudge.h"
#include "engine/RefusedInput.h"
#include "engine/StopClock.h"
#include "engine/Recovery.h"
#include "engine/TakeOver.h"
#include "engine/TamperCause.h"
#include "engine/TransactionPlan.h"
#include "register/Blockchain.h"
#include "register/Interface.h"

template <typename Report>
class Completion;

class EngineTestAccess;

// The service's core: drives the coin board through the link and its
// command set, keeps the board's status in a cache refreshed by a periodic
// poller, supervises the peripherals, runs one coin transaction flow at a
// time against the register and the hash chain, and reports every result
// and event through its signals. The take-over of the board's records is
// TakeOver's, the stop's deadlines are StopClock's; the engine asks them.
//
// Every public operation answers at once with a Common::ErrorCode; a long
// one continues on a detached worker and ends with one of the signals.
// Threads that run engine code: the caller of start/stop (lifecycle lock),
// the status timer's thread (poller), the MQTT delivery thread (the public
// operations), one detached thread per board indication, and the workers and
// waiters of the flows. Every detached engine thread counts itself in the
// live-worker count, so stop can wait until none runs any more.
class Engine : public Common::Logger, public EngineSignals, public EngineLimits
{
public:
    using Type = CoinBoard::Peripheral::Type;
    using Position = CoinBoard::Peripheral::Position;
    using PeripheralId = CoinBoard::Peripheral::Id;
    using HardwareId = CoinBoard::HardwareId;
    using Action = CoinBoard::Transaction::Action;
    using TransactionState = CoinBoard::Transaction::State;
    using PeripheralSignals = std::map<Type, std::map<Position, Signal<>>>;
    using OutputReport = EngineTypes::OutputReport;

    Engine(const std::string& devicePath, CoinBoard::HardwareConfiguration hardwareConfiguration,
           Register::Interface& coinRegister);
    ~Engine() override;

    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // ---- Lifecycle ------------------------------------------------------------
    // When start returns, the board's initialisation (with the take-over of
    // its records) is done (Before) or runs on a thread of its own (Beside),
    // holding the flow lock from before start returns: a flow asked for
    // meanwhile finds it taken, while every other request is served.
    enum class Initialization { Before, Beside };
    // Opens the link, initialises the board and starts the poller. When the
    // link cannot be opened the engine is left stopped and the error passes
    // to the caller.
    void start(Initialization initialization = Initialization::Before);
    // Stops an open transaction safely, waits until no engine thread runs
    // any more, then closes the link; returns within StopWaitLimit whatever
    // the board does, and the disk's flushes it waits for. A transaction the
    // board would not stop is left open (in the register and on the board)
    // for the next start's initialisation.
    void stop();
    // How long the oldest call to the disk still in progress (of the
    // register's files, HEAD, the intent, a scratch write or the
    // configuration, on any thread) has gone on; zero while none runs. A
    // wait for a lock is none. A stop waits for the calls of the threads it
    // waits for: a disk that does not return one holds it for good, which
    // the caller may bound.
    std::chrono::steady_clock::duration stopDiskWait() const;
    // Stops a running engine and starts it again. The start of a running
    // engine does not fail for a device it cannot open: the link keeps
    // trying, and the board is initialised once it answers. A stopped engine
    // is only started, as start does.
    void restart();

    bool isRunning() const;
    // Running, and the start's initialisation of the board (with the
    // take-over of its records) has ended.
    bool isStarted() const;
    bool isActive() const;
    Register::Interface& getRegister();
    uint8_t getConfigurationStatus() const;
    PeripheralSignals& getPeripheralSignals();
    // The long operations running now and what they exclude; the service
    // admits its board file write through it.
    Operations& getOperations();
    // The directory beside the executable that local file names of board
    // file transfers are resolved in (LocalFiles); empty until start.
    std::string getFilesDirectory() const;

    // ---- Settings -------------------------------------------------------------
    nlohmann::json getConfig() const;
    // 0 when applied or nothing to change; 150 and nothing applied when it
    // would change something while a transaction is open or a flow runs.
    // Throws the JSON library's error 207 for a non-object document that
    // has members (a non-empty array, a string, a number, a boolean).
    Common::ErrorCode setConfig(const nlohmann::json& document);
    // As setConfig, except that the restart a change needs is left to the
    // caller: `restart` then holds the change's admission, which the caller
    // keeps until it has restarted the engine. A change of a running
    // engine's settings is refused with 150 while another operation runs,
    // unless `restart` holds on entry the admission (of kind Settings) the
    // caller took for it.
    Common::ErrorCode applyConfig(const nlohmann::json& document, Operations::Ticket& restart);

    // ---- Cached status --------------------------------------------------------
    Common::ErrorCode deviceIdGet(HardwareId& id) const;
    Common::ErrorCode deviceUptimeGet(uint32_t& seconds) const;
    Common::ErrorCode deviceInfoGet(CoinBoard::Info& info) const;
    Common::ErrorCode managementClockGet(uint32_t& seconds) const;
    Common::ErrorCode managementSdCard(CoinBoard::Status::SdCard& sdCard) const;
    Common::ErrorCode managementScratchpadGet(uint8_t slot, uint32_t& value) const;
    Common::ErrorCode managementConfiguration(CoinBoard::Status::Configuration& configuration,
                                              CoinBoard::Status::Devices& devices, HardwareId& hash) const;
    Common::ErrorCode managementStatusTransactionIdGet(uint64_t& id) const;
    Common::ErrorCode managementStatusBusHealthGet(uint8_t& busHealth) const;
    Common::ErrorCode managementStatusFlagsGet(CoinBoard::Flags& flags) const;
    Common::ErrorCode managementPeripheralIdGet(Type type, Position position, PeripheralId& id) const;
    Common::ErrorCode managementPeripheralStatus(Type type, Position position, uint8_t& status) const;
    Common::ErrorCode managementPeripheralTamper(Type type, Position position, bool& tamper) const;
    Common::ErrorCode managementBootloaderStatusGet(CoinBoard::BootloaderStatus& status,
                                                    std::string& description) const;
    Common::ErrorCode otaBootloaderStatusGet(CoinBoard::BootloaderStatus& status) const;
    Common::ErrorCode otaBootloaderDescriptionGet(std::string& description) const;
    Common::ErrorCode otaBootloaderFlagsGet(CoinBoard::BootloaderFlags& flags) const;
    // One incremental pass of the status poller on the caller's thread; 0.
    Common::ErrorCode maintenanceCacher();

    // ---- Board initialisation -------------------------------------------------
    Common::ErrorCode configureRegister(PositionMap carousels, PositionMap hoppers, PositionMap virtualEscrow,
                                       StorageMap escrow, StorageMap coinbox, StorageMap lost);
    Common::ErrorCode handshake();

    // ---- Board device, file and firmware operations ---------------------------
    Common::ErrorCode managementReboot();
    Common::ErrorCode otaFirmwareDownload(const std::string& path);
    Common::ErrorCode otaFirmwareUpgradeAllowed(const ValueObjects::FirmwareHeader& header, bool force);
    Common::ErrorCode otaBootloaderFlagsSet(CoinBoard::BootloaderFlags& flags);
    Common::ErrorCode fileRead(const std::string& boardFile, const std::string& localPath);
    Common::ErrorCode fileWrite(const std::vector<uint8_t>& bytes, const std::string& boardFile);
    Common::ErrorCode fileWrite(const std::string& localPath, const std::string& boardFile);
    Common::ErrorCode fileDelete(const std::string& boardFile);
    Common::ErrorCode fileChecksum(const std::string& boardFile, HardwareId& md5);
    Common::ErrorCode managementPeripheralReset(Type type, Position position);
    Common::ErrorCode managementPeripheralIdSet(Type type, Position position, PeripheralId id);
    Common::ErrorCode configureHopper(Position position, uint64_t value, uint64_t count);
    Common::ErrorCode managementClockSet(uint32_t seconds);
    Common::ErrorCode managementScratchpadSet(uint8_t slot, uint32_t value);
    Common::ErrorCode managementScratchpadClear(uint8_t slot, uint32_t& value);
    Common::ErrorCode deviceHeartbeat(uint32_t& value);
    Common::ErrorCode managementHeartbeat(uint32_t& value);
    Common::ErrorCode maintenanceTransactionStatus(uint64_t id, uint32_t& timestamp, HardwareId& uuid,
                                                   HardwareId& hash, TransactionState& state, bool& dirty,
                                                   uint8_t& actionCount);
    Common::ErrorCode maintenanceTransactionActionStatus(uint64_t id, uint8_t index, Action& action);
    Common::ErrorCode maintenanceTransactionStart(uint64_t& id);
    Common::ErrorCode maintenanceTransactionStop(uint64_t id);
    Common::ErrorCode maintenanceTransactionActionInput(uint64_t id, uint8_t& index);
    Common::ErrorCode maintenanceTransactionActionCancel(uint64_t id, uint8_t index);
    Common::ErrorCode maintenanceTransactionActionCarousel(uint64_t id, Position position, uint8_t& index);
    Common::ErrorCode maintenanceTransactionActionHopper(uint64_t id, Position position, uint8_t& index);
    Common::ErrorCode maintenanceTransactionActionEscrow(uint64_t id, CoinBoard::EscrowDirection direction,
                                                         uint8_t& index);
    Common::ErrorCode maintenanceManagementTransactionStatus(uint64_t& id, bool& tampered, HardwareId& head);
    Common::ErrorCode maintenanceManagementTransactionReset();

    // ---- Coin flows -----------------------------------------------------------
    Common::ErrorCode transactionInputStart();
    Common::ErrorCode transactionInputPause(PositionMap& virtualEscrow, StorageMap& physicalEscrow);
    Common::ErrorCode transactionInputAccept();
    Common::ErrorCode transactionInputCancel();
    Common::ErrorCode transactionFeedStart();
    Common::ErrorCode transactionFeedStop();
    Common::ErrorCode transactionOutput(const PositionMap& carousels, const PositionMap& hoppers);
    Common::ErrorCode transactionEmptyCarousel(Position position, uint64_t count);
    Common::ErrorCode transactionEmptyHopper(Position position, uint64_t count);
    Common::ErrorCode alignCarousel(Position position);

private:
    friend class EngineTestAccess;

    // ---- Lifecycle (under lifecycleMutex) -------------------------------------
    // Only the process's start installs a firmware image found in
    // "firmwares", not a restart for new settings.
    enum class FirmwareAtStart { Install, Skip };
    void startLocked(CoinBoard::Driver::OpenFailure onOpenFailure, FirmwareAtStart firmware,
                     Initialization initialization = Initialization::Before);
    // The start's steps after the link is open: the board's initialisation,
    // the firmware found at start, then the poller.
    void initializeAtStart(std::unique_lock<std::mutex>& flow, FirmwareAtStart firmware);
    // The start ends: "Started!" and the started signal.
    void endStart();
    // The reboot the start's initialisation began for the board's new
    // layout has ended: so does the start.
    void endStartAfterReboot();
    void stopLocked();
    // Waits until the poller's pass, the flow lock and every live worker are
    // free, at most until the deadline; false when the deadline passed.
    bool waitForEngineThreads(std::chrono::steady_clock::time_point deadline);
    // Runs body on a new detached thread counted as a live worker. When the
    // engine is not running nothing is started and false is returned.
    bool spawnWorker(std::function<void()> body);
    // Holds the engine's stop off while a flow opens or closes its transaction.
    bool holdStop(Operations::Ticket& ticket);
    // Runs an admitted operation on a worker of its own; false when none can start.
    enum class FlowLock { Held, Free };
    bool runOperation(Operations::Ticket& ticket, FlowLock lock, std::function<void(Operations::Ticket&)> body);
    // A coin flow in a board transaction of its own, once admitted; id: the transaction opened.
    using FlowHold = EngineTypes::FlowHold;
    using FlowStart = EngineTypes::FlowStart;
    Common::ErrorCode startFlow(FlowStart start, Operations::Ticket ticket, uint64_t* id = nullptr);
    // Admits a request's operation of the kind into ticket: 150, logged with
    // what runs, when a running operation excludes it.
    Common::ErrorCode admit(Operations::Kind kind, Operations::Ticket& ticket);
    // Whether the register holds a transaction open that refuses a request
    // (`what` in the log) with 150; another sender's that the status pass is
    // taking in is waited for first, at most FlowLockWait.
    bool transactionOpenPastTakeIn(const char* what);
    // The transaction of the sale whose input is paused, 0 when none is.
    uint64_t pausedSale() const;
    // Whether a sale runs, paused or not: its steps answer 151 otherwise.
    bool saleRuns() const;
    // Ends a paused sale its client will not end, under the flow lock.
    bool endPausedSale(uint64_t id, const char* by);
    // Waits, within the stop's time for the flows, for them to close their transactions.
    void waitForAdmittedFlows();
    // A sale whose input the board would not cancel still owes the customer
    // the escrow's coins: its flow stops its transaction and returns them in
    // one of its own. The stop waits for it as for a flow that holds it.
    bool saleOwesReturn() const;
    // Every path that sees the board away or back says so here; the status
    // pass that next reaches the board refreshes what depends on it.
    void boardCameBack(BoardReturn::Seen seen);
    void connectSignals();
    void disconnectSignals();

    // ---- Status poller and peripheral supervisor ------------------------------
    void statusFunction(bool incremental);
    void statusPass(bool incremental);
    // The pass's steps. Each that may end the pass says so: true from
    // refreshReturnedBoard, checkFixedPeripherals and cacheBoardState,
    // false from boardAnswered and checkLayoutPeripherals.
    void restartPassRounds();
    // Whether the pass's first exchange (the heartbeat, or the look's read
    // standing in for it) says that the board answers; a failure is logged
    // once per code.
    bool boardAnswered(Common::ErrorCode first);
    // The board's return, in one place, once the board answers a pass: the
    // parked operations looked at, the board set up again when it restarted,
    // was reopened or is not set up yet, and a transaction nobody drives
    // taken over. True when the pass ends there.
    bool refreshReturnedBoard(bool incremental);
    // Why the board is to be set up (again) now, or nullptr; `unread` when
    // its restart marker could not be read, which ends the pass.
    const char* setUpReason(bool& unread);
    // The board has been set up (again), with or without its card: a reboot
    // waiting for it ends, the start that waited for it ends, and its
    // set-up is announced.
    void announceBoardSetUp();
    void startDueFirmwareInstall();
    bool checkLayoutPeripherals();
    bool checkFixedPeripherals(bool incremental);
    bool cacheBoardState(bool incremental);
    // A trigger of the pass asks for the board to be initialised again. With
    // the flow lock free the cache is reset and the board initialised; true
    // when the pass ends there. While a flow holds the lock the
    // initialisation is remembered (once) for the first pass after the flow,
    // and the pass goes on with its refresh and sweep.
    bool reinitialize(const char* reason, bool incremental);
    void cacheManagementPeripheral(Type type, Position position);
    void checkPeripheralStatus(Type type, Position position);
    // Answers the read's own code.
    Common::ErrorCode cacheManagementStatus();
    void cacheManagementBootloaderStatus();
    // Answers the read's own code.
    Common::ErrorCode cacheDeviceInfo();
    // Answers the read's own code.
    Common::ErrorCode cacheDeviceId();
    void cacheDeviceUptime();
    void cacheManagementClock();
    void cacheManagementSdCard();
    void cacheManagementConfiguration();
    void cacheManagementScratchpad(uint8_t slot);
    void cacheOtaBootloaderStatus();
    void cacheOtaBootloaderFlags();
    // A clock the board took: gets answer it before the poller reads it back.
    void cacheClock(uint32_t seconds);
    // Pauses a pending coin input after a peripheral fault; the second with
    // pauseMutex held by the caller.
    void inputPause();
    void inputPauseHoldingLock();
    void emitPeripheralSignal(Type type, Position position);
    bool peripheralRequiresId(Type type, Position position) const;

    // ---- Board initialisation -------------------------------------------------
    // Takes the flow lock (bounded); 150 and the initialisation left to the
    // poller while a flow keeps it.
    Common::ErrorCode initialize(bool emergency);
    // The initialisation with the flow lock held by the caller; releases it
    // once the board's transaction record is in line.
    Common::ErrorCode initializeHoldingFlowLock(bool emergency, std::unique_lock<std::mutex>& flow);
    // The initialisation's steps.
    Common::ErrorCode readBoardIdentity(bool emergency);
    using BoardTamper = EngineTypes::BoardTamper;
    // A tampered board raises the flag, and so do heads that differ.
    void checkTamperAndHead(bool boardTampered);
    Common::ErrorCode configure();
    Common::ErrorCode checkRtc();
    // The board's chain reset, then the local one; a refusal leaves "HEAD".
    Common::ErrorCode resetTransactionChains();
    // One device of the register configuration's reset round.
    Common::ErrorCode peripheralResetCheck(Type type, Position position);
    bool isPeripheralAttached(Type type, Position position) const;

    // The board's reboot without the request's checks: for the engine's own
    // reboots (new layout, new firmware), whose callers already exclude
    // every flow. The command's answer is the result; a reboot the board
    // took parks the ticket until the board has been initialised again.
    Common::ErrorCode rebootBoard(Operations::Ticket reboot);

    // ---- Firmware installation at start ---------------------------------------
    Common::ErrorCode otaFirmwareUpgradeAuto(const ValueObjects::Firmware& firmware);
    // Start's firmware step: the newest of the images noted at the start
    // uploaded once the board has been initialised: at once, or from the
    // status pass that initialised it (a board that restarts for its new
    // layout first).
    void installFirmwareAtStart();
    void installDueFirmware();

    // ---- Board transaction actions and completion waits -----------------------
    using ActionOutcome = EngineTypes::ActionOutcome;
    using Booked = EngineTypes::Booked;
    // Every transaction opens here. The flow's intent (its name and plan)
    // reaches the disk before the start goes out; the plan goes to the disk
    // again with the opening record. Once the engine stops none opens,
    // except what a flow admitted before the stop owes the customer (a
    // sale's escrow return), until the safe stop's deadline.
    enum class DuringStop { Refused, Owed };
    Common::ErrorCode transactionPackagedStart(const char* flow, const TransactionPlan& plan = TransactionPlan(),
                                               DuringStop duringStop = DuringStop::Refused);
    Common::ErrorCode transactionPackagedInput(uint64_t id, bool toCarousel);
    Common::ErrorCode transactionPackagedCarousel(uint64_t id, Position position, bool expecting);
    Common::ErrorCode transactionPackagedHopper(uint64_t id, Position position, bool expecting);
    Common::ErrorCode transactionPackagedEscrow(uint64_t id, CoinBoard::EscrowDirection direction);
    ActionOutcome carouselDrop(uint64_t id, Position position, bool expecting);
    ActionOutcome hopperDrop(uint64_t id, Position position, bool expecting);
    StorageMap escrowBookedLost(const StorageMap& before) const;
    Common::ErrorCode transactionPackagedCancel(uint64_t id, uint8_t index);
    // Cancels the pending coin input k of a sale or a feed for whoever wants it ended.
    Common::ErrorCode cancelPendingInput(uint64_t id, uint8_t k, std::optional<TamperCause> refused);
    // The code of input k's refused cancel once its flow waits for it no
    // longer; empty while it does.
    std::optional<Common::ErrorCode> inputGivenUp(uint64_t id, uint8_t k) const;
    // The code of input k's refused cancel, given up or not yet.
    std::optional<Common::ErrorCode> inputCancelRefusal(uint64_t id, uint8_t k) const;
    std::optional<RefusedInput::Refusal> refusalOf(uint64_t id, uint8_t k) const;
    void transactionAsyncActionWait(uint64_t id, uint8_t index);
    void onIndicationActionFinished(uint64_t id, uint8_t index, const Action& action);
    // One action from its command to the booking of the board's report;
    // argument: position or direction; flag: toCarousel or expecting.
    ActionOutcome transactionPackagedAction(uint64_t id, Action::Type type, uint8_t argument, bool flag);
    // The board numbered this side's action after another sender's: the
    // register keeps records of those (booking nothing) before it. False
    // when the register changed meanwhile.
    bool makeRoomForOthers(uint64_t id, uint8_t k, uint8_t answered, const std::string& prefix);
    // A record the register keeps of another sender's action: a drop or an
    // escrow move without what this side attaches to its own.
    static bool isOthers(const Action& record);
    // The steps of an action. The log's prefix, with the action's start.
    std::string actionStart(Action::Type type, size_t index, uint8_t argument, bool flag);
    // An action whose end the board could not tell is resolved from its
    // record before the next one: false when it stays unresolved.
    bool resolvePreviousAction(uint64_t id, size_t previous, const std::string& prefix);
    // The action's record into the register and its command to the board;
    // a command whose answers were lost is resolved from the board's
    // record (taken, or taken back and sent again). answered: the index the
    // board gave it.
    // answeredAt: when the board's answer came (or its record said it took
    // the command).
    Common::ErrorCode pushAndSend(uint64_t id, Action::Type type, uint8_t argument, uint8_t k,
                                  const std::string& prefix, uint8_t& answered,
                                  StopClock::Moment& answeredAt);
    Common::ErrorCode sendAction(uint64_t id, Action::Type type, uint8_t argument, uint8_t& index);
    using ActionReport = EngineTypes::ActionReport;
    // Waits for action k's report, asking the board's record where none
    // comes; report stays empty when a cancel or a take-over booked it.
    Common::ErrorCode awaitActionReport(uint64_t id, uint8_t k, bool input, Completion<ActionReport>& completion,
                                        const std::string& prefix, std::optional<ActionReport>& report);
    // The report of action k booked (report empty: booked already by a
    // cancel or a take-over), and what it came to.
    ActionOutcome bookActionReport(uint64_t id, uint8_t k, Action::Type type, bool flag,
                                   const std::optional<ActionReport>& report, const std::string& prefix);
    // A report the judge would not book for action k of the given type.
    void logUnexpectedReport(const std::string& prefix, RecordJudge::Reading reading, uint8_t k, Action::Type type,
                             const ActionReport& report);
    // What the booked action came to, in the log.
    void logActionOutcome(const std::string& prefix, Action::Type type, bool expecting, const Action& action);
    // The board's report of action index booked in the register: its record
    // and the coins it moved, in one register operation, once; a report
    // already booked (by the flow, a cancel or a take-over) is not booked
    // again. Announces a booked coin.
    Booked bookAction(uint64_t id, uint8_t index, const Action& report, const std::string& prefix,
                      bool inputToCarousel);
    using InputCoin = EngineTypes::InputCoin;
    Common::ErrorCode bookInputCoin(const std::string& prefix, const Action& report, bool toCarousel,
                                   std::optional<InputCoin>& coin);
    // The result a flow takes from a report that the register holds.
    ActionOutcome outcomeOf(const Action& record) const;
    // A coin reported where the layout has no place or value for it: the
    // tamper flag and 82.
    Common::ErrorCode unplacedCoin();
    // Raises the register's tamper flag for the cause, with its location and
    // reason from the one table of causes.
    void raiseTamper(TamperCause cause);
    // The tamper flag changed: once it stands, a flow takes no more coins.
    void onTamperChanged();
    void cancelInputForTamper();
    void startActionWaiter(uint64_t id, uint8_t index);
    // Waits until done, woken by wakeWaiters and at least every 50 ms; false
    // when the link went down, the engine is stopping or the deadline passed
    // first.
    // A wait inside a flow rides out a short loss of the link (one answer
    // wait); others end with it.
    enum class LinkLoss { Ends, RideOut };
    bool pollUntil(const std::function<bool()>& done,
                   std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt,
                   LinkLoss linkLoss = LinkLoss::Ends);
    void wakeWaiters();
    // Whether the register holds action index of the current transaction
    // with the board's finished report.
    bool isActionDone(uint8_t index) const;

    // ---- Board records and the take-over of a transaction ----------------------
    using BoardFinish = EngineTypes::BoardFinish;
    // The board's record of a transaction, an action and its chain, each
    // read until the board answers or the deadline passes (a lost exchange,
    // the link reopening, a read refused while another exchange retries are
    // ridden out). A code the board itself answered is not read again.
    Cache::TransactionStatus readTransactionRecord(uint64_t id, std::chrono::steady_clock::time_point deadline);
    Common::ErrorCode readActionRecord(uint64_t id, uint8_t index, Action& action,
                                       std::chrono::steady_clock::time_point deadline);
    Common::ErrorCode readBoardChain(std::chrono::steady_clock::time_point deadline);
    // The register's side of a question about the board's records of
    // transaction id (and its action index).
    RecordJudge::Situation recordSituation(RecordJudge::Question question, uint64_t id, size_t index = 0) const;
    // The recovery's judgement (Recovery::judge), through this engine's link.
    RecordJudge::Judgement judgeRecords(RecordJudge::Situation& situation,
                                        std::chrono::steady_clock::time_point deadline);
    // The engine as the take-over reaches it (EngineRecoveryLink.h).
    class RecoveryLink;
    ::TakeOver::Link takeOverLink();
    // The take-over of transaction id (TakeOver::transactionTakeOver).
    Common::ErrorCode transactionTakeOver(uint64_t id, ::TakeOver::How how, bool ignoreStateError = false);
    // Whether the register's files hold the books (TakeOver::booksOnDisk).
    bool booksOnDisk();
    // Closes, through the take-over, the transaction of a parked operation
    // that the board no longer holds, and ends the operation.
    void closeForgottenParked();
    // What ran in the transaction, as its operation's ticket knew it.
    bool isFeedTransaction(uint64_t id) const;
    bool isEmptyingTransaction(uint64_t id) const;
    // Whether a flow, a start being admitted or a paused sale drives the
    // register's transaction id now.
    bool isDriven(uint64_t id) const;
    // Whether the stop of transaction id lets an error state pass without
    // the tamper flag: asked for by the emptying.
    bool ignoresStateError(uint64_t id, bool asked) const;

    // ---- Transaction stop, safe stop and head checks --------------------------
    Common::ErrorCode transactionPackagedStop(uint64_t id, bool ignoreStateError);
    // The stop with stopMutex held by the caller.
    Common::ErrorCode stopHoldingLock(uint64_t id, bool ignoreStateError);
    Common::ErrorCode transactionPackagedStopSafe();
    // The safe stop's end of a sale: the escrow's coins back to the customer
    // first; true when the transaction is left for the take-over.
    bool endSaleForStop(uint64_t id);
    // Polls the transaction's status until the board reports it finished,
    // the link goes down, the engine stops or the deadline passes.
    void transactionAsyncWait(uint64_t id, std::chrono::steady_clock::time_point deadline);
    // Lets the drop or escrow move the board still runs in transaction id
    // finish before its stop, within one answer wait.
    void awaitRunningAction(uint64_t id);
    // Sends the stop of transaction id, riding out lost answers; a refusal
    // gets the cancel and the second stop.
    Common::ErrorCode sendStop(uint64_t id);
    // Whether a read of the board's records that failed on the line is
    // tried again: not once the engine stopped running or its stop has
    // given up on the board.
    bool readsGoOn() const;
    // The cancel and the second stop that follow a refused stop.
    void cancelAndStopAgain(uint64_t id);
    void onIndicationTransactionFinished(uint64_t id, uint32_t timestamp, TransactionState state,
                                         uint8_t actionCount);
    // Answers the read's own code.
    Common::ErrorCode cacheManagementTransactionStatus();
    // Reads the board's record of transaction id into the cache's
    // transaction status and returns it.
    Cache::TransactionStatus cacheTransactionStatus(uint64_t id);
    Common::ErrorCode transactionCheckHash();
    Common::ErrorCode transactionCheckNotFinished();
    // Takes stopMutex, trying until a deadline; false (and logged) when
    // another stop still holds it then.
    bool takeStopLock(std::unique_lock<std::mutex>& lock);

    // ---- Coin input flows -----------------------------------------------------
    // The ticket is parked as the paused sale when the input pauses.
    void transactionLogicInputStart(uint64_t id, Operations::Ticket& sale);
    // sale: the running sale's ticket, which follows the escrow's return
    // into a transaction of its own when the board holds an input it would
    // not cancel (none for a paused sale: its input has ended).
    void transactionLogicInputStartFailure(uint64_t id, Common::ErrorCode ec, Operations::Ticket* sale = nullptr);
    // The recovery's return of the escrow behind a coin input the board
    // would not cancel: the transaction's stop ends the input, and the
    // escrow's coins go back in a transaction of their own. The escrow
    // return's code; the stop's in stopped, and the escrow it returned
    // (read once the input's record is booked) in held.
    Common::ErrorCode returnEscrowAfterRefusedInput(uint64_t id, Operations::Ticket* sale, Common::ErrorCode& stopped,
                                                    StorageMap& held);
    // A paused sale whose transaction the board no longer knows, closed
    // already: its client hears what became of the coins.
    void endForgottenSale(Common::ErrorCode ec);
    Common::ErrorCode transactionLogicInputPause(uint64_t id, PositionMap& virtualEscrow,
                                                 StorageMap& physicalEscrow);
    void transactionLogicInputAccept(uint64_t id);
    // The accept's or the cancel's admission and worker: `end` ends the
    // paused sale under the flow lock; `gone` announces that someone else
    // closed it first.
    Common::ErrorCode spawnSaleEnd(const char* name, std::chrono::milliseconds settle,
                                   std::function<void(uint64_t)> end, std::function<void()> gone);
    void transactionLogicInputCancel(uint64_t id);
    Common::ErrorCode transactionPackagedReturn(uint64_t id, StorageMap& returned, PositionMap& captured,
                                                PositionMap& lost, StorageMap& lostEscrow, StorageMap& owed);
    OutputReport transactionPackagedVirtualEscrowToEscrow(uint64_t id);
    // The engine's one bounded wait for something another thread holds or
    // runs (the flow lock, the poller's pass, an input flow's end): looks
    // every BoundedWaitInterval whether done holds, until the deadline;
    // false when it passed first.
    static bool waitBounded(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);
    static constexpr std::chrono::milliseconds BoundedWaitInterval {5};
    // Takes flowMutex, trying for at most FlowLockWait; an unowned lock when
    // a flow still holds it then.
    std::unique_lock<std::mutex> takeFlowMutexBounded();
    // Whether a tampered register refuses a flow: only carousel emptying
    // still runs on one.
    enum class TamperedRegister { Refuses, Allowed };
    // The checks every flow start shares, with the flow's admission into
    // ticket; Success when the flow may start.
    Common::ErrorCode checkFlowStart(Operations::Kind kind, Operations::Ticket& ticket,
                                     TamperedRegister tampered = TamperedRegister::Refuses);
    // The register's escrows once the input flow has ended (waited for at
    // most FlowLockWait).
    void readEscrowsAfterFlow(PositionMap& virtualEscrow, StorageMap& physicalEscrow);

    // ---- The escrow's coins a flow left behind ---------------------------------
    // A flow that ends with coins in the escrow it neither handed back nor
    // booked lost (id: its transaction) owes them to its customer: the
    // return goes into the journal before the flow's end is announced. The
    // coins owed; none when the escrow is empty.
    StorageMap oweEscrowReturn(uint64_t id);
    // Whether the escrow holds coins while no transaction is open: no flow
    // that moves the escrow opens over them. A return owed whose coins have
    // left the escrow is settled on the way.
    bool escrowLeftBehind();
    // The status pass's look: coins left behind go back to the customer
    // they are owed to within the bound, else into the coin box, in a board
    // transaction of their own on a worker, once the disk takes writes;
    // after a refusal, not before EscrowRetryPeriod, doubled with every
    // refusal in a row up to EscrowRetryLimit.
    void settleEscrow();
    void settleEscrowOnWorker();
    static constexpr std::chrono::seconds EscrowRetryPeriod {2};
    static constexpr std::chrono::seconds EscrowRetryLimit {64};

    // ---- Feed and output flows ------------------------------------------------
    // The ticket follows the feed into each new transaction.
    void transactionLogicFeedStart(uint64_t id, Operations::Ticket& feed);
    Common::ErrorCode transactionLogicFeedStop(uint64_t id);
    void transactionLogicOutput(uint64_t id, const PositionMap& carousels, const PositionMap& hoppers);
    void transactionLogicOutputFailed(uint64_t id, const PositionMap& carousels, const PositionMap& hoppers,
                                      const OutputReport& carouselReport, const OutputReport& hopperReport);
    OutputReport transactionPackagedOutputCarousels(uint64_t id, const PositionMap& counts,
                                                    const PositionMap& maxReport, bool retryNoCoin);
    OutputReport transactionPackagedOutputHoppers(uint64_t id, const PositionMap& counts);
    // What a drop loop does after one drop (`step` names it in the log):
    // count it, try again for a coin that did not come (within the loop's
    // attempts), or end with the report's code.
    enum class DropNext { Count, Again, End };
    DropNext judgeDrop(const ActionOutcome& outcome, Position position, const std::string& step, const char* aborted,
                       bool retryNoCoin, size_t& attempts, OutputReport& report) const;
    // 10 unless the hopper is configured in the register and its cached
    // status is known and not removed.
    Common::ErrorCode checkHopperReady(Position position);
    // Each requested position is configured, not inhibited and holds the
    // coins asked of it; a hopper is ready too.
    Common::ErrorCode checkOutputPositions(const PositionMap& carousels, const PositionMap& hoppers);
    static PositionMap withoutZeros(PositionMap map);
    static StorageMap withoutZeros(StorageMap map);

    // ---- Emptying and alignment flows -----------------------------------------
    // The emptying flow of either kind (carousel or hopper). Its end is
    // announced once, and `alsoEnds` (an alignment that ends with the
    // emptying) with it, before the ticket ends.
    void transactionLogicEmpty(Type type, Position position, uint64_t count, Operations::Ticket& ticket,
                               const std::function<void(Common::ErrorCode)>& alsoEnds = {});
    using EmptyingPlan = EngineTypes::EmptyingPlan;
    using EmptyingProgress = EngineTypes::EmptyingProgress;
    EmptyingPlan planEmptying(Type type, Position position, uint64_t count) const;
    // One group in a board transaction of its own: opened, its drops and
    // their losses booked, the escrow sent to the coin box, closed. False
    // when the emptying ends with it.
    bool emptyGroup(Type type, Position position, const EmptyingPlan& plan, uint64_t index,
                    EmptyingProgress& progress, Operations::Ticket& ticket);
    // Runs the admitted emptying on its worker.
    Common::ErrorCode spawnEmptying(Type type, Position position, uint64_t count, Operations::Ticket ticket);
    // Whether the register's disk would take the first transaction of an
    // emptying or an alignment, asked by its request before anything goes
    // to the board; 228 when it would not.
    Common::ErrorCode diskTakesFirstTransaction(const char* what);
    OutputReport transactionPackagedEmptyHopper(uint64_t id, Position position, uint64_t group);
    // The alignment's steps, and the emptying it ends with, run on in the
    // same worker: the emptying's end is the alignment's.
    void alignCarouselAsync(Position position, Operations::Ticket& align);
    // The carousel's status read by the alignment after its reset, without
    // error, put into the cache.
    void noteAligned(Position position);
    // Sends a command that may run twice without harm; after a failure on
    // the line, once more when the link is active again. The last code,
    // logged as `what`'s failure.
    Common::ErrorCode sendOnceMoreIfLost(const char* what, const std::function<Common::ErrorCode()>& send);

    // ---- Members --------------------------------------------------------------
    CoinBoard::Driver driver;
    CoinBoard::Parser parser;
    // The stop's deadlines, the disk's time and the board's: the action a
    // flow has on the board is kept there, beside the register, whose looks
    // may wait for the disk.
    StopClock stopClock;
    Config config;
    mutable std::mutex configMutex;   // guards config
    Timer statusTimer;

    std::atomic<bool> running {false};
    std::atomic<bool> configWrittenOnce {false};
    std::atomic<bool> rebootDone {false};
    std::atomic<bool> peripheralChanged {false};
    // The long operations running now; a paused sale and a reboot waiting
    // for the board are parked in it.
    Operations operations;
    // What the board's return, or an exchange that may have left a
    // transaction on it, leaves for the status pass.
    BoardReturn boardReturn;

    Register::Interface& coinRegister;
    const CoinBoard::HardwareConfiguration hardwareConfiguration;
    // The take-over of the board's records, with the recovery it owns.
    ::TakeOver boardTakeOver;
    std::unique_ptr<RecoveryLink> recoveryLink;
    std::atomic<uint8_t> configurationStatus {3};
    Blockchain blockchain;
    // "files", "firmwares" and its "accepted", and the images the start
    // found in "firmwares".
    FirmwareFolders firmwareFolders;

    PeripheralSignals peripheralSignals;
    // Guards adding entries to peripheralSignals while the supervisor looks
    // one up.
    std::mutex peripheralSignalsMutex;

    Signal<Common::ErrorCode, uint8_t, const Action&> actionFinished;
    Signal<Common::ErrorCode, uint64_t, uint32_t, TransactionState> transactionFinished;

    // Lock order: cancelMutex, then flowMutex, then pauseMutex, then
    // stopMutex (innermost).
    std::mutex flowMutex;
    std::mutex pauseMutex;
    std::mutex cancelMutex;
    // Serialises transaction stops; innermost of the engine's locks. Only
    // tried until a deadline (takeStopLock): a stop waits for the board at
    // most its bounded wait, and no other stop waits longer than that for it.
    std::mutex stopMutex;
    // Held by an action from the push of its record until the board's
    // answer to its command tells whether the board took it, and by the
    // take-over while it brings the register's records in line with the
    // board's: the take-over never judges a record whose command is still
    // on its way. Innermost.
    std::mutex recordMutex;
    // The pending coin input whose cancel the board refused.
    RefusedInput refusedInput;
    // A sale's recovery returns the escrow behind an input the board would
    // not cancel, in a transaction of its own.
    std::atomic<bool> saleReturning {false};
    // The escrow's settle runs (one at a time); when the next may try, in
    // steady-clock ticks; whether a start refused for its coins was logged.
    std::atomic<bool> escrowSettling {false};
    std::atomic<std::chrono::steady_clock::rep> escrowRetryAt {0};
    std::atomic<unsigned> escrowRefusals {0};
    std::atomic<bool> escrowRefusalLogged {false};
    // Completion reports wake pollUntil through these.
    std::mutex wakeMutex;
    std::condition_variable wakeCondition;
    uint64_t wakeGeneration = 0;
    Cache cache;

    std::atomic<bool> initialized {false};
    std::atomic<bool> configured {false};
    // An initialisation runs; the full poller pass it ends with must not
    // start another one.
    std::atomic<bool> initializing {false};
    // The last initialisation ended by rebooting the board for its new
    // configuration.
    std::atomic<bool> initializeRebooted {false};
    // The start found its firmware directories; the image in them is looked
    // for once the board has been initialised.
    std::atomic<bool> firmwareInstallDue {false};

    // This start's initialisation has read the board's identity and chain
    // status; cleared by start. Until then a stop leaves the board's records
    // to the next start: a chain record made without them would not be the
    // board's.
    std::atomic<bool> boardRead {false};

    // start, stop and restart run one at a time.
    std::mutex lifecycleMutex;
    // Set by stop before its safe stop, cleared by start: no board
    // transaction is opened any more.
    std::atomic<bool> stopping {false};
    // Set once the start has taken the board up (its initialisation ended,
    // or the one after the board's restart for its new layout), cleared by
    // start and stop.
    std::atomic<bool> startEnded {false};
    // The start waits for the reboot its initialisation began for the
    // board's new layout (under startMutex).
    std::mutex startMutex;
    bool startAwaitsReboot = false;

    // Detached engine threads alive now; stop waits until it is 0.
    mutable std::mutex workersMutex;
    std::condition_variable workersIdle;
    size_t liveWorkers = 0;                                        // under workersMutex
    // The status timer's thread has not yet announced its end.
    bool timerThreadAlive = false;                                 // under workersMutex

    // The poller's passes run one at a time; the lock also guards the
    // poller state below.
    std::recursive_mutex pollerMutex;
    // When the last pass began (paces the passes while a transfer runs).
    std::chrono::steady_clock::time_point lastPassStart {};
    uint8_t progress = 0;
    Common::ErrorCode previousHbEc = Common::Success;
    std::map<Position, CoinBoard::Carousel>::const_iterator carouselCurrentIt;
    std::map<Position, CoinBoard::Hopper>::const_iterator hopperCurrentIt;
    std::set<CoinBoard::Peripheral::OptoPosition>::const_iterator optoCurrentIt;
    std::map<Type, std::map<Position, bool>> removals;
    // A re-initialisation waits for a running flow; the reason it was asked
    // for, logged when it runs.
    std::atomic<bool> initializationDeferred {false};
    const char* deferredReason = "";                                // under pollerMutex
    // Runs on an operation's worker before it takes the flow lock: the
    // tests' hold on the gap between a flow's start and its worker. Empty
    // in service.
    mutable std::mutex workerHookMutex;
    std::function<void()> beforeWorkerFlowLock;                     // under workerHookMutex

    // What disconnectSignals undoes, in the order connectSignals made them.
    std::vector<std::function<void()>> connections;
    template <typename Slot, typename... Args>
    void connectTo(const Signal<Args...>& signal, Slot slot)
    {
        const int id = signal.connect(std::move(slot));
        connections.emplace_back([&signal, id] { signal.disconnect(id); });
    }
};
