#pragma once

#include <cstdint>
#include <functional>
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
// Node functions run one at a time under the client's tree lock, on the
// delivery thread or on whichever thread republishes a node; slots run on
// the threads that emit the engine's signals. The id lock guards only the
// pending request ids and progress steps.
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
                                    StorageMap lostEscrow);
    void onTransactionInputAcceptFinished(Common::ErrorCode code, PositionMap carousels, StorageMap coins);
    void onTransactionInputCancelFinished(Common::ErrorCode code, StorageMap returned, PositionMap captured,
                                          PositionMap lost, StorageMap lostEscrow);
    void onTransactionInputAutoPause(PositionMap virtualEscrow, StorageMap physicalEscrow);
    void onTransactionInputRecoverStarted(Common::ErrorCode code);
    void onTransactionInputRecoverFinished(Common::ErrorCode code, StorageMap returned, PositionMap captured,
                                           PositionMap lost, StorageMap lostEscrow);
    void onTransactionEmptyCarouselFinished(Common::ErrorCode code, Position position, uint64_t dropped,
                                            uint64_t lost, StorageMap lostEscrow);
    void onTransactionEmptyHopperFinished(Common::ErrorCode code, Position position, uint64_t dropped,
                                          uint64_t lost, StorageMap lostEscrow);
    void onCarouselAlignFinished(Position position, Common::ErrorCode code);
    void onTransactionFeedFinished(Common::ErrorCode code, PositionMap inserted, StorageMap returned);
    void onTransactionFeedAutoStoped(Common::ErrorCode code, PositionMap inserted, StorageMap returned,
                                     StorageMap lostEscrow);

    // ---- RPC handlers -----------------------------------------------------------
    std::string handleRpcManagementPeripheralReset(Type type, Position position, const std::string& name,
                                                   const std::string& payload, const std::string& id);

private:

    void connectEngineSignals();
    template <typename... Args, typename... SlotArgs>
    void connectSlot(Signal<Args...>& signal, void (MqttAdapter::*slot)(SlotArgs...));
    template <typename... Args>
    void connectSignal(Signal<Args...>& signal, typename Signal<Args...>::Slot slot);

    void addPeripheralNodes(LambdaTree& info, LambdaTree& peripheral, Type type, Position position,
                            const std::string& nodeName, bool writable);
    LambdaTree buildTree();
    // Registers the handler behind the adapter's gate.
    void subscribeRpc(const std::string& name, const MQTT::Client::RpcHandler& handler);
    void subscribePeripheralReset(Type type, Position position);
    // RPCs whose requests the engine cannot serve yet: answered with a
    // failure envelope and nothing else.
    void subscribeUnavailable(const std::string& name);
    // What a request answers whose engine operation is not in this build.
    static Json unavailableError();
    void republish(std::initializer_list<const char*> nodes);
    void logSlot(const char* text) const;

    std::shared_ptr<Engine> engine;
    std::shared_ptr<MQTT::Client> client;

    std::optional<std::string> inputStartRpcId;
    std::optional<std::string> inputAcceptRpcId;
    std::optional<std::string> inputCancelRpcId;
    std::optional<std::string> outputRpcId;
    std::optional<std::string> emptyRpcId;
    std::optional<std::string> feedRpcId;
    std::optional<std::string> firmwareUpgradeRpcId;
    std::optional<std::string> fileReadRpcId;
    std::optional<std::string> fileWriteRpcId;
    std::optional<std::string> rebootRpcId;
    std::optional<std::string> alignRpcId;

    const CoinBoard::HardwareConfiguration hardwareConfiguration;

    uint64_t fileReadProgressStep = 0;
    uint64_t fileWriteProgressStep = 0;
    uint64_t firmwareUpgradeProgressStep = 0;
    std::mutex idMutex;

    // One disconnection per connection the constructor made.
    std::vector<std::function<void()>> slotConnections;
    std::vector<std::string> rpcNames;
    std::vector<std::string> treeNodes;
    // Closed by the destructor once the RPCs are unregistered.
    CallGate gate;
};
