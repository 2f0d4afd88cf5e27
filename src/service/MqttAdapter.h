#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "coinboard/HardwareConfiguration.h"
#include "coinboard/Peripheral.h"
#include "common/ErrorCode.h"
#include "common/Logger.h"
#include "common/PositionMap.h"
#include "common/StorageMap.h"
#include "engine/Engine.h"
#include "mqtt/Client.h"
#include "mqtt/LambdaTree.h"
#include "service/CallGate.h"

// The service's MQTT interface over the coin engine: RPC names, the tree of
// state nodes and the slots that republish them when the engine announces a
// change. The constructor does all the wiring; the destructor undoes it, so
// that no client or engine thread reaches a destroyed adapter.
//
// Getters run one at a time under the client's tree lock, on the delivery
// thread or on whichever thread republishes a node; they answer from the
// engine's cache. Every request that may wait for the board (a board set or
// query, a flow's start or step) is queued on the client's request thread,
// setters included, so that gets are answered meanwhile; a sale's and a
// feed's requests have a request thread of their own, so that they wait only
// for their own exchanges with the board; only the transfers, which admit and
// return at once, are handled on the delivery thread. Slots run on the
// threads that emit the engine's signals; a completion goes out under the id
// of the request whose operation ends, after that request's reply. The id
// lock guards only the held completions and the progress steps.
class MqttAdapter : public Common::Logger
{
public:
    using Type = CoinBoard::Peripheral::Type;
    using Position = CoinBoard::Peripheral::Position;
    using Result = LambdaTree::Result;
    using Json = nlohmann::json;

    MqttAdapter(std::shared_ptr<Engine> engine, CoinBoard::HardwareConfiguration hardwareConfiguration,
                std::shared_ptr<MQTT::Client> client);
    ~MqttAdapter() override;

    MqttAdapter(const MqttAdapter&) = delete;
    MqttAdapter& operator=(const MqttAdapter&) = delete;

    // ---- Reply envelopes --------------------------------------------------------
    static Json codeToJson(Common::ErrorCode code);
    static std::string makeRpcSuccess(const Json& value);
    static std::string makeRpcError(Common::ErrorCode code);
    static Result successOrCodeLT(Common::ErrorCode code, const Json& value);
    // The board code behind a result code: {"code": "0xNN", "enum": family}
    // of the first family that has one, trying the transaction actions, the
    // board configuration, the firmware updater, the files and the general
    // answers; null when none has.
    static Json ecToDeviceDescription(Common::ErrorCode code);

    // ---- Request-map readers ----------------------------------------------------
    // Keys are plain decimal numbers ("010" is ten); a position key above 255
    // and any count that is no unsigned integer give 201 and an empty map.
    std::pair<Common::ErrorCode, PositionMap> extractPositionMap(const Json& request, const std::string& key) const;
    std::pair<Common::ErrorCode, StorageMap> extractStorageMap(const Json& request, const std::string& key) const;

    // ---- State-node functions ---------------------------------------------------
    Result deviceActiveGet();
    Result deviceTamperedGet();
    Result deviceCoinboxFullGet();
    Result deviceInfoGet();
    Result managementPeripheralIdGet(Type type, Position position);
    Result managementPeripheralGet(Type type, Position position);
    Result managementPeripheralSet(Type type, Position position, const Json& payload);
    Result otaBootloaderFlagsGet();
    Result otaBootloaderFlagsSet(const Json& payload);
    Result otaBootloaderStatusGet();
    Result otaBootloaderDescriptionGet();
    Result registerGet();
    Result registerSet(const Json& payload);
    Result deviceUptimeGet();
    Result deviceBusHealthGet();
    Result deviceSdCardGet();
    Result managementConfigurationGet();
    Result deviceFlagsGet();
    Result managementClockGet();
    Result managementClockSet(const Json& payload);
    Result managementScratchpadGet(uint8_t slot);
    Result configurationHardwareGet();
    Result registerTransactionGet();

    // ---- Slots ------------------------------------------------------------------
    void onMqttConnected();
    void onMqttDisconnected();
    // The client leaves its broker in order (a move to another, a stop):
    // "service":false stays behind there, retained.
    void onMqttStopping();
    void onEngineStarted();
    void onEngineStopped();
    void onRegisterTampered();
    void onRegisterChanged();
    void onDeviceActiveChanged(bool active);
    void StatusChanged();
    void onCoinInserted(uint64_t value, Type type, Position position);
    void onCoinRejected(uint64_t value, Type type, Position position);
    void onDeviceRemoved(CoinBoard::Peripheral::Id id, Type type, Position position);
    void onDeviceAttached(CoinBoard::Peripheral::Id id, Type type, Position position, bool reinstalled);
    void onFirmwareUpgradeProgress(float percent);
    void onFileWriteProgress(float percent);
    void onFileReadProgress(float percent);
    void onFirmwareUpgradeFinished(Common::ErrorCode code);
    void onFileReadFinished(Common::ErrorCode code);
    void onBoardInitialized();
    void onTransactionOutputSuccess(PositionMap carousels, PositionMap hoppers);
    void onTransactionOutputFailure(Common::ErrorCode code, PositionMap canceledCarousels,
                                    PositionMap canceledHoppers, PositionMap consumedCarousels,
                                    PositionMap consumedHoppers, PositionMap lostCarousels, PositionMap lostHoppers,
                                    StorageMap lostEscrow, StorageMap owed);
    void onTransactionInputAcceptFinished(Common::ErrorCode code, PositionMap carousels, StorageMap coinbox,
                                          StorageMap lostEscrow);
    void onTransactionInputCancelFinished(Common::ErrorCode code, StorageMap returned, PositionMap captured,
                                          PositionMap lost, StorageMap lostEscrow, StorageMap owed);
    void onTransactionInputAutoPause(PositionMap virtualEscrow, StorageMap physicalEscrow);
    void onTransactionInputRecoverStarted(Common::ErrorCode code);
    void onTransactionInputRecoverFinished(Common::ErrorCode code, StorageMap returned, PositionMap captured,
                                           PositionMap lost, StorageMap lostEscrow, StorageMap owed);
    void onEscrowSettled(StorageMap escrow, Engine::EscrowWent went);
    void onTransactionEmptyCarouselFinished(Common::ErrorCode code, Position position, uint64_t dropped,
                                            uint64_t lost, StorageMap lostEscrow);
    void onTransactionEmptyHopperFinished(Common::ErrorCode code, Position position, uint64_t dropped,
                                          uint64_t lost, StorageMap lostEscrow);
    void onCarouselAlignFinished(Position position, Common::ErrorCode code);
    void onTransactionFeedFinished(Common::ErrorCode code, PositionMap inserted, StorageMap returned,
                                   StorageMap lostEscrow);
    void onTransactionFeedAutoStoped(Common::ErrorCode code, PositionMap inserted, StorageMap returned,
                                     StorageMap lostEscrow);

    // Called by the file-write worker of request id when the board write
    // ended.
    void onFileWriteFinished(Common::ErrorCode code, const std::string& id);

    // ---- RPC handlers -----------------------------------------------------------
    // Each takes the RPC name, the payload text and the request id and
    // returns the reply envelope's text.
    std::string handleRpcManagementReboot(const std::string& name, const std::string& payload, const std::string& id);
    std::string handleRpcFirmwareUpgrade(const std::string& name, const std::string& payload, const std::string& id);
    std::string handleRpcFileRead(const std::string& name, const std::string& payload, const std::string& id);
    std::string handleRpcFileWrite(const std::string& name, const std::string& payload, const std::string& id);
    std::string handleRpcFileDelete(const std::string& name, const std::string& payload, const std::string& id);
    std::string handleRpcFileChecksum(const std::string& name, const std::string& payload, const std::string& id);
    std::string handleRpcTransactionInputStart(const std::string& name, const std::string& payload,
                                               const std::string& id);
    std::string handleRpcTransactionInputPause(const std::string& name, const std::string& payload,
                                               const std::string& id);
    std::string handleRpcTransactionInputAccept(const std::string& name, const std::string& payload,
                                                const std::string& id);
    std::string handleRpcTransactionInputCancel(const std::string& name, const std::string& payload,
                                                const std::string& id);
    std::string handleRpcTransactionOutput(const std::string& name, const std::string& payload, const std::string& id);
    std::string handleRpcTransactionFeedStart(const std::string& name, const std::string& payload,
                                              const std::string& id);
    std::string handleRpcTransactionFeedStop(const std::string& name, const std::string& payload,
                                             const std::string& id);
    std::string handleRpcTransactionEmptyCarousel(Position position, const std::string& name,
                                                  const std::string& payload, const std::string& id);
    std::string handleRpcCarouselAlign(Position position, const std::string& name, const std::string& payload,
                                       const std::string& id);
    std::string handleRpcTransactionEmptyHopper(Position position, const std::string& name,
                                                const std::string& payload, const std::string& id);
    std::string handleRpcHopperConfigure(Position position, const std::string& name, const std::string& payload,
                                         const std::string& id);
    std::string handleRpcManagementPeripheralReset(Type type, Position position, const std::string& name,
                                                   const std::string& payload, const std::string& id);

    // Handlers no RPC name reaches; kept for service tools.
    std::string handleRpcMaintenanceTransactionStart(const std::string& name, const std::string& payload,
                                                     const std::string& id);
    std::string handleRpcMaintenanceManagementTransactionStatus(const std::string& name, const std::string& payload,
                                                               const std::string& id);
    std::string handleRpcCacher(const std::string& name, const std::string& payload, const std::string& id);
    std::string handleRpcMaintenanceManagementTransactionReset(const std::string& name, const std::string& payload,
                                                              const std::string& id);
    std::string handleRpcManagementScratchpadClear(uint8_t slot, const std::string& name, const std::string& payload,
                                                   const std::string& id);
    std::string handleRpcHandsake(const std::string& name, const std::string& payload, const std::string& id);
    std::string handleRpcMaintenanceTransactionStop(const std::string& name, const std::string& payload,
                                                    const std::string& id);
    std::string handleRpcMaintenanceTransactionStatus(const std::string& name, const std::string& payload,
                                                      const std::string& id);
    std::string handleRpcMaintenanceTransactionActionStatus(const std::string& name, const std::string& payload,
                                                            const std::string& id);
    std::string handleRpcMaintenanceTransactionActionCancel(const std::string& name, const std::string& payload,
                                                            const std::string& id);
    std::string handleRpcMaintenanceTransactionActionInput(const std::string& name, const std::string& payload,
                                                           const std::string& id);
    std::string handleRpcMaintenanceTransactionActionCarousel(const std::string& name, const std::string& payload,
                                                              const std::string& id);
    std::string handleRpcMaintenanceTransactionActionHopper(const std::string& name, const std::string& payload,
                                                            const std::string& id);
    std::string handleRpcMaintenanceTransactionActionEscrow(const std::string& name, const std::string& payload,
                                                            const std::string& id);
    std::string handleRpcManagementHeartbeat(const std::string& name, const std::string& payload,
                                             const std::string& id);
    std::string handleRpcDeviceHeartbeat(const std::string& name, const std::string& payload, const std::string& id);

    // The longest the destructor waits for running file-write workers.
    static constexpr std::chrono::seconds FileWriteWait {30};

private:
    friend class MqttAdapterTestAccess;

    // What a file-write worker owns, copied when the request is accepted.
    struct FileWriteJob {
        std::string local;
        std::string remote;
        Common::ErrorCode readCode = Common::Success;
        std::vector<uint8_t> bytes;
        // The write's admission among the engine's operations.
        Operations::Ticket ticket;
        // The request's id: its completion's.
        std::string id;
    };
    // Shared between the adapter and its file-write workers: a worker that
    // ends after the adapter gave up waiting finds it gone and leaves it be.
    struct FileWriters {
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t running = 0;   // under mutex
        bool adapterGone = false;  // under mutex
    };

    // A maintenance request and the board transaction it names; `refusal`
    // holds the answer when it names none.
    struct TransactionRequest {
        Json json;
        uint64_t id = 0;
        std::optional<std::string> refusal;
    };

    void registerRpcs();
    using Handling = MQTT::Client::Handling;
    // Binds a member handler to an RPC name.
    void subscribeHandler(const std::string& name,
                          std::string (MqttAdapter::*handler)(const std::string&, const std::string&,
                                                              const std::string&),
                          Handling handling = Handling::Queued);
    using PositionedHandler = std::function<std::string(Position, const std::string&, const std::string&,
                                                        const std::string&)>;
    // Binds a handler to ACTION of every carousel or hopper:
    // peripheral/TYPE/+/ACTION. A position the layout lacks is answered 11.
    void subscribeAtPosition(Type type, const std::string& action, const PositionedHandler& handler);
    void subscribePositioned(Type type, const std::string& action,
                             std::string (MqttAdapter::*handler)(Position, const std::string&, const std::string&,
                                                                 const std::string&));
    // The layout's position a carousel's or hopper's request topic names;
    // false when the layout has none there.
    bool layoutPosition(Type type, const std::string& rpc, Position& position) const;
    void resetProgress(uint64_t& step);
    // Publishes the progress step the percentage reached, if any.
    void publishProgress(uint64_t& step, float percent, const char* topic);
    // The request whose operation's end the engine announces now, when the
    // operation is of the kind (Operations::announced); logs `missing`
    // otherwise. The id and the topic of a completion are its operation's.
    std::optional<std::string> announcedRequest(Operations::Kind kind, const char* missing);
    // An admitted engine call under the request's id: 150 at once when a
    // running operation excludes the kind; the operation the call admits is
    // the request's, and its completions wait until the reply is out.
    std::string callAdmitted(std::optional<Operations::Kind> kind, const std::string& id,
                             const std::function<Common::ErrorCode()>& call, uint64_t* progress = nullptr);
    // The answer to a request that was not admitted: 150.
    std::string notAdmitted(const std::string& id);
    // Completions of the request are held from now until its reply is out.
    void holdCompletions(const std::string& id);
    // The reply is out, or no operation was admitted: what was held goes
    // out now, in order.
    void releaseCompletions(const std::string& id);
    // Releases them once the reply the running handler returns is out.
    void releaseAfterReply(const std::string& id);
    void publishMessage(const std::string& topic, const Json& payload, MQTT::Content content = MQTT::Content::Event);
    // The message that ends a long operation, on head + "/" + the request id.
    void publishCompletion(const std::string& head, const std::string& id, const Json& payload);
    TransactionRequest readTransactionRequest(const std::string& payload);
    // A maintenance drop from a carousel or a hopper at the request's
    // "position".
    using DropAction = Common::ErrorCode (Engine::*)(uint64_t, Position, uint8_t&);
    std::string maintenanceDrop(const std::string& payload, DropAction drop);
    // Runs a slot's body; nothing it throws reaches the emitting thread.
    void guarded(const char* slot, const std::function<void()>& body);
    static void runFileWrite(MqttAdapter* adapter, std::shared_ptr<Engine> board,
                             std::shared_ptr<FileWriters> writers, FileWriteJob job);

    void connectEngineSignals();
    template <typename... Args, typename... SlotArgs>
    void connectSlot(Signal<Args...>& signal, void (MqttAdapter::*slot)(SlotArgs...));
    template <typename... Args>
    void connectSignal(Signal<Args...>& signal, typename Signal<Args...>::Slot slot);

    void addPeripheralNodes(LambdaTree& info, LambdaTree& peripheral, Type type, Position position,
                            const std::string& nodeName, bool writable);
    LambdaTree buildTree();
    // Registers the handler behind the adapter's gate.
    void subscribeRpc(const std::string& name, const MQTT::Client::RpcHandler& handler,
                      Handling handling = Handling::Queued);
    // "status" / "service": the engine runs and every request topic is
    // subscribed, so that a request sent now is answered.
    Result serviceUpGet();
    // Whether every completion of the request fits an MQTT topic (its reply
    // does: the client answers no request whose reply would not); logs the
    // request when not.
    bool completionTopicFits(const std::string& rpc, const std::string& id) const;
    // The reset of the peripheral; a carousel's or hopper's is one topic for
    // every position, and the position given is then not used.
    void subscribePeripheralReset(Type type, Position position);
    // What a request answers whose engine operation is not in this build.
    static Json unavailableError();
    void republish(std::initializer_list<const char*> nodes);

    std::shared_ptr<Engine> engine;
    std::shared_ptr<MQTT::Client> client;

    // Completions of requests whose reply is not out yet, by request id:
    // how many such requests use the id, and what waits for their replies.
    struct Held {
        std::size_t requests = 0;
        std::vector<std::pair<std::string, Json>> completions;
    };
    std::map<std::string, Held> unanswered;   // under idMutex

    const CoinBoard::HardwareConfiguration hardwareConfiguration;

    uint64_t fileReadProgressStep = 0;
    uint64_t fileWriteProgressStep = 0;
    uint64_t firmwareUpgradeProgressStep = 0;
    // Guards the held completions and the progress steps.
    std::mutex idMutex;

    // One disconnection per connection the constructor made.
    std::vector<std::function<void()>> slotConnections;
    std::vector<std::string> rpcNames;
    std::vector<std::string> treeNodes;
    // Closed by the destructor once the RPCs are unregistered. Shared with
    // the handlers: a request still queued in the client when the adapter
    // is gone finds it closed.
    std::shared_ptr<CallGate> gate = std::make_shared<CallGate>();
    std::shared_ptr<FileWriters> fileWriters = std::make_shared<FileWriters>();
};
