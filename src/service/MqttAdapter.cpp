/*
 * Exposes the coin-board engine over MQTT as a tree of state nodes and a set of requests, all
 * answered by calling the engine. The constructor wires things up in a fixed order: it connects
 * the engine's signals, subscribes the tree, sets the client's busy and too-large replies,
 * registers the requests, and then connects the client's signals. The destructor undoes this from
 * the slots inward, closing the request gate and waiting for file-write workers before it removes
 * the nodes. Every node function turns an engine error code into a refusal through
 * successOrCodeLT. Each request reply is the compact envelope built by makeRpcSuccess or
 * makeRpcError.
 */
#include "service/MqttAdapter.h"

#include <chrono>
#include <limits>
#include <thread>

#include "coinboard/BootloaderFlags.h"
#include "coinboard/BootloaderStatus.h"
#include "coinboard/Flags.h"
#include "coinboard/HardwareId.h"
#include "coinboard/Info.h"
#include "coinboard/Parser.h"
#include "coinboard/Status.h"
#include "coinboard/TransactionAction.h"
#include "common/Decimal.h"
#include "common/Helpers.h"
#include "common/Info.h"
#include "common/MD5.h"
#include "mqtt/PayloadMask.h"
#include "service/RequestChecks.h"
#include "String.h"
#include "Utils.h"

namespace {

using Peripheral = CoinBoard::Peripheral::Type;

// These are keys of the root tree given to the client; republish sends a node by the same name, so
// a name here must match its key exactly.
const char* const StatusNode = "status";
const char* const InfoNode = "info";
const char* const RegisterNode = "register";
const char* const ConfigurationNode = "configuration";
const char* const PeripheralNode = "peripheral";
const char* const ConfigNode = "config";

// How long the slot of a stopped engine holds the stopping thread, so that
// the republished nodes go out before the process moves on.
const std::chrono::milliseconds StoppedSettle {100};

// The completions of an input start (autopause, recover started and
// finished) carry its id under the longest head of all; every other request's
// id goes out under at most its own name followed by this part.
const char* const InputStartRpc = "transaction/input/start";
// Example: for "transaction/input/start" the head is these 34 characters, not the 32 of
// "transaction/input/start/finished", so the length check covers the longest completion that
// request can send.
const char* const InputStartLongestHead = "transaction/input/recover/finished";
const char* const CompletionPart = "finished";

// Devices held once each: buildTree adds them at position 0 and names their nodes with typeToStr.
const Peripheral SingleDevices[] = {Peripheral::antipin, Peripheral::validator, Peripheral::escrow,
                                    Peripheral::coinbox};

// The items of a request member: an object's members, an array's elements
// under their decimal index, or one item with an empty key for anything
// else.
std::vector<std::pair<std::string, nlohmann::json>> itemsOf(const nlohmann::json& member)
{
    // The keys give the readers something to parse as numbers. Example: {"3":5} gives ("3",5);
    // [7,8] gives ("0",7) and ("1",8).
    std::vector<std::pair<std::string, nlohmann::json>> items;
    if (member.is_object()) {
        for (auto it = member.begin(); it != member.end(); ++it) {
            items.emplace_back(it.key(), it.value());
        }
    } else if (member.is_array()) {
        for (std::size_t i = 0; i < member.size(); ++i) {
            items.emplace_back(std::to_string(i), member[i]);
        }
    } else {
        items.emplace_back(std::string(), member);
    }
    return items;
}

// A request that is no object, a missing key and a null member all give nullptr, so the map
// readers treat all three as an absent map and succeed with it empty.
const nlohmann::json* memberOf(const nlohmann::json& request, const std::string& key)
{
    if (!request.is_object()) {
        return nullptr;
    }
    const auto it = request.find(key);
    if (it == request.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

} // namespace

// The engine signals are connected before anything is subscribed, so no engine event between the
// subscription and the wiring goes unpublished.
MqttAdapter::MqttAdapter(std::shared_ptr<Engine> engine, CoinBoard::HardwareConfiguration hardwareConfiguration,
                         std::shared_ptr<MQTT::Client> client)
    : Common::Logger("MqttAdapter")
    , engine(std::move(engine))
    , client(std::move(client))
    , hardwareConfiguration(std::move(hardwareConfiguration))
{
    connectEngineSignals();

    // Only the root's top-level keys are recorded. The destructor removes the tree by these names,
    // one call per node.
    LambdaTree tree = buildTree();
    for (const auto& node : tree) {
        treeNodes.push_back(node.first);
    }
    this->client->subscribeLambdaTree(tree, "");

    // A request that finds the client's request queue full is refused as one
    // that an operation in progress keeps out.
    this->client->setBusyError(codeToJson(Common::TransactionInProgress));
    // A payload beyond the bound is refused as the handler would refuse one
    // it cannot read.
    this->client->setTooLargeError(codeToJson(Common::InvalidArgument));
    // The request handlers go through subscribeRpc, which records each name the client accepted
    // for the destructor.
    registerRpcs();

    // These are connected last, after the tree and requests exist, so a republish from these slots
    // finds every node in place.
    connectSlot(this->client->connected, &MqttAdapter::onMqttConnected);
    connectSlot(this->client->disconnected, &MqttAdapter::onMqttDisconnected);
    connectSlot(this->client->stopping, &MqttAdapter::onMqttStopping);
}

MqttAdapter::~MqttAdapter()
{
    // Disconnecting waits for a slot of that signal running on another
    // thread, so no slot runs once this loop is done.
    for (const auto& disconnect : slotConnections) {
        // Each closure was stored by connectSignal and holds the signal's address, so every
        // connected signal must still exist here.
        disconnect();
    }
    for (const auto& name : rpcNames) {
        // Only names the client accepted are in rpcNames, so each unsubscribe matches a
        // registration of this adapter.
        client->unsubscribeRpc(name);
    }
    // A handler the client had already picked may still run: wait for it.
    gate->close();
    // A file-write worker ends with a completion published through this
    // adapter: wait for the running ones, bounded, and tell a late one the
    // adapter is gone.
    {
        std::unique_lock<std::mutex> lock(fileWriters->mutex);
        // The predicate guards against spurious wakeups. On timeout the running count is logged,
        // and the code goes on without waiting longer.
        if (!fileWriters->ended.wait_for(lock, FileWriteWait, [this] { return fileWriters->running == 0; })) {
            log(Log::Warning, "%zu board file write(s) still running", fileWriters->running);
        }
        // This is set under the same mutex even after a timeout, so a worker that ends later reads
        // it and does not publish through a destroyed adapter.
        fileWriters->adapterGone = true;
    }
    // Node functions run under the client's tree lock, which removing the
    // nodes takes: none runs once they are gone.
    for (const auto& node : treeNodes) {
        // Nodes are removed last, after requests and workers have stopped, because a late request
        // or worker could still republish them.
        client->unsubscribeLambdaTree(node);
    }
}

// ---- Wiring ----------------------------------------------------------------------

template <typename... Args>
void MqttAdapter::connectSignal(Signal<Args...>& signal, typename Signal<Args...>::Slot slot)
{
    // The id from connect is the only handle for disconnecting. It is paired with the signal's
    // address, so the closure can run later without the slot.
    const int id = signal.connect(slot);
    Signal<Args...>* target = &signal;
    slotConnections.push_back([target, id] { target->disconnect(id); });
}

template <typename... Args, typename... SlotArgs>
void MqttAdapter::connectSlot(Signal<Args...>& signal, void (MqttAdapter::*slot)(SlotArgs...))
{
    // The lambda captures this, so it must never fire after the destructor has run the stored
    // disconnects, which it does before anything else.
    connectSignal<Args...>(signal, [this, slot](Args... args) { (this->*slot)(args...); });
}

void MqttAdapter::connectEngineSignals()
{
    // The engine is dereferenced without a check, so the constructor needs a non-null engine.
    Engine& e = *engine;
    connectSlot(e.stopped, &MqttAdapter::onEngineStopped);
    connectSlot(e.started, &MqttAdapter::onEngineStarted);
    connectSlot(e.coinInserted, &MqttAdapter::onCoinInserted);
    connectSlot(e.coinRejected, &MqttAdapter::onCoinRejected);
    connectSlot(e.fileReadProgress, &MqttAdapter::onFileReadProgress);
    connectSlot(e.fileWriteProgress, &MqttAdapter::onFileWriteProgress);
    connectSlot(e.firmwareUpgradeProgress, &MqttAdapter::onFirmwareUpgradeProgress);
    connectSlot(e.fileReadFinished, &MqttAdapter::onFileReadFinished);
    connectSlot(e.firmwareUpgradeFinished, &MqttAdapter::onFirmwareUpgradeFinished);
    connectSlot(e.transactionInputAcceptFinished, &MqttAdapter::onTransactionInputAcceptFinished);
    connectSlot(e.transactionInputCancelFinished, &MqttAdapter::onTransactionInputCancelFinished);
    connectSlot(e.transactionInputRecoverStarted, &MqttAdapter::onTransactionInputRecoverStarted);
    connectSlot(e.transactionInputAutoPause, &MqttAdapter::onTransactionInputAutoPause);
    connectSlot(e.transactionInputRecoverFinished, &MqttAdapter::onTransactionInputRecoverFinished);
    connectSlot(e.transactionOutputSuccess, &MqttAdapter::onTransactionOutputSuccess);
    connectSlot(e.transactionOutputFailure, &MqttAdapter::onTransactionOutputFailure);
    connectSlot(e.transactionEmptyCarouselFinished, &MqttAdapter::onTransactionEmptyCarouselFinished);
    connectSlot(e.transactionEmptyHopperFinished, &MqttAdapter::onTransactionEmptyHopperFinished);
    connectSlot(e.transactionFeedFinished, &MqttAdapter::onTransactionFeedFinished);
    connectSlot(e.transactionFeedAutoStopped, &MqttAdapter::onTransactionFeedAutoStoped);
    connectSlot(e.boardInitialized, &MqttAdapter::onBoardInitialized);
    connectSlot(e.registerConfigurationChanged, &MqttAdapter::onRegisterChanged);
    connectSlot(e.registerTamperChanged, &MqttAdapter::onRegisterTampered);
    connectSlot(e.deviceActiveChanged, &MqttAdapter::onDeviceActiveChanged);
    connectSlot(e.escrowSettled, &MqttAdapter::onEscrowSettled);
    connectSlot(e.deviceRemoved, &MqttAdapter::onDeviceRemoved);
    connectSlot(e.deviceAttached, &MqttAdapter::onDeviceAttached);
    connectSlot(e.carouselAlignFinished, &MqttAdapter::onCarouselAlignFinished);
    connectSlot(e.statusChanged, &MqttAdapter::StatusChanged);
}

void MqttAdapter::addPeripheralNodes(LambdaTree& info, LambdaTree& peripheral, Type type, Position position,
                                     const std::string& nodeName, bool writable)
{
    // The per-type, per-position signal is given to the node along with its getter, so the node
    // follows changes of that one device.
    Signal<>& changed = engine->getPeripheralSignals()[type][position];
    LambdaTree idNode([this, type, position] { return managementPeripheralIdGet(type, position); });
    LambdaTree::Getter getter = [this, type, position] { return managementPeripheralGet(type, position); };
    // The info side only ever carries the device's id, under "<nodeName>/id"; the peripheral side
    // carries the full record.
    info[nodeName] = LambdaTree(LambdaTree::Children {{"id", idNode}});
    if (writable) {
        // Only writable nodes get a setter. It can change the device's id and nothing else (see
        // managementPeripheralSet).
        peripheral[nodeName] = LambdaTree(
            getter, [this, type, position](const Json& payload) { return managementPeripheralSet(type, position, payload); },
            changed);
    } else {
        peripheral[nodeName] = LambdaTree(getter, changed);
    }
}

LambdaTree MqttAdapter::buildTree()
{
    using Children = LambdaTree::Children;
    LambdaTree infoCarousels {Children {}};
    LambdaTree infoHoppers {Children {}};
    LambdaTree infoOptos {Children {}};
    LambdaTree carousels {Children {}};
    LambdaTree hoppers {Children {}};
    LambdaTree optos {Children {}};

    // Example: a carousel at position 2 adds "info/peripheral/carousel/2/id" and a writable
    // "peripheral/carousel/2".
    for (const auto& carousel : hardwareConfiguration.getCarousels()) {
        addPeripheralNodes(infoCarousels, carousels, Peripheral::carousel, carousel.first,
                           std::to_string(carousel.first), true);
    }
    for (const auto& hopper : hardwareConfiguration.getHoppers()) {
        addPeripheralNodes(infoHoppers, hoppers, Peripheral::hopper, hopper.first, std::to_string(hopper.first),
                           false);
    }
    // Optos are named by optoToStr, not by number, but their enum value serves as the position the
    // engine is asked about.
    for (const auto opto : hardwareConfiguration.getOptos()) {
        addPeripheralNodes(infoOptos, optos, Peripheral::opto, static_cast<Position>(opto),
                           CoinBoard::Peripheral::optoToStr(opto), false);
    }

    LambdaTree infoPeripherals {Children {{"carousel", infoCarousels}, {"hopper", infoHoppers}, {"opto", infoOptos}}};
    LambdaTree peripherals {Children {{"carousel", carousels}, {"hopper", hoppers}, {"opto", optos}}};
    for (const Type type : SingleDevices) {
        addPeripheralNodes(infoPeripherals, peripherals, type, 0, CoinBoard::Peripheral::typeToStr(type), false);
    }

    // Builds a read-only node from a member getter taking no arguments, bound to this adapter.
    auto get = [this](Result (MqttAdapter::*member)()) { return LambdaTree(LambdaTree::bindGetter(member, this)); };

    LambdaTree status {Children {
        {"service", get(&MqttAdapter::serviceUpGet)},
        {"device", LambdaTree(Children {{"active", get(&MqttAdapter::deviceActiveGet)},
                                        {"tampered", get(&MqttAdapter::deviceTamperedGet)},
                                        {"coinboxFull", get(&MqttAdapter::deviceCoinboxFullGet)}})},
    }};
    LambdaTree info {Children {
        {"service", LambdaTree(Children {
                        {"type", LambdaTree([] { return Result {true, Common::Info::getProjectName()}; })},
                        {"version", LambdaTree([] { return Result {true, Common::Info::getProjectVersion()}; })}})},
        {"board", get(&MqttAdapter::deviceInfoGet)},
        {"peripheral", infoPeripherals},
    }};
    LambdaTree bootloader {Children {
        {"flags", LambdaTree(LambdaTree::bindGetter(&MqttAdapter::otaBootloaderFlagsGet, this),
                             LambdaTree::bindSetter(&MqttAdapter::otaBootloaderFlagsSet, this))},
        {"status", get(&MqttAdapter::otaBootloaderStatusGet)},
        {"description", get(&MqttAdapter::otaBootloaderDescriptionGet)},
    }};
    // Only the register, the bootloader flags and the clock take writes among these nodes;
    // carousels take them through addPeripheralNodes.
    LambdaTree coinRegister(LambdaTree::bindGetter(&MqttAdapter::registerGet, this),
                            LambdaTree::bindSetter(&MqttAdapter::registerSet, this));
    // The register is replaced as a whole; a set aimed at one count would
    // replace it with that fragment.
    coinRegister.setWholeValue(true);
    LambdaTree board {Children {
        {"status", LambdaTree(Children {{"uptime", get(&MqttAdapter::deviceUptimeGet)},
                                        {"busHealth", get(&MqttAdapter::deviceBusHealthGet)},
                                        {"sdCard", get(&MqttAdapter::deviceSdCardGet)},
                                        {"configuration", get(&MqttAdapter::managementConfigurationGet)}})},
        {"flags", get(&MqttAdapter::deviceFlagsGet)},
        {"clock", LambdaTree(LambdaTree::bindGetter(&MqttAdapter::managementClockGet, this),
                             LambdaTree::bindSetter(&MqttAdapter::managementClockSet, this))},
    }};

    // These keys are the top-level topics; the constructor records exactly these for removal.
    return LambdaTree(Children {
        {StatusNode, status},
        {InfoNode, info},
        {"bootloader", bootloader},
        {RegisterNode, coinRegister},
        {"board", board},
        {PeripheralNode, peripherals},
        {ConfigurationNode, get(&MqttAdapter::configurationHardwareGet)},
        {"transaction", get(&MqttAdapter::registerTransactionGet)},
    });
}

void MqttAdapter::subscribeRpc(const std::string& name, const MQTT::Client::RpcHandler& handler, Handling handling)
{
    // The init-capture copies the gate member into the handler, so the handler still has the gate
    // to check after the client has picked it but before it runs.
    auto gated = [this, gate = gate, handler](const std::string& rpc, const std::string& payload,
                                              const std::string& id) {
        const CallGate::Pass pass(*gate);
        // A closed gate means the destructor has started, so the handler is refused with a general
        // error instead of touching the engine.
        if (!pass) {
            return makeRpcError(Common::General);
        }
        // The topic length is checked before the handler runs, so a request that could never
        // report completion is not started at all.
        if (!completionTopicFits(rpc, id)) {
            return makeRpcError(Common::InvalidArgument);
        }
        return handler(rpc, payload, id);
    };
    // The client keeps the first registration of a name; so does the list
    // of names to remove.
    if (client->subscribeRpc(name, gated, handling)) {
        rpcNames.push_back(name);
    }
}

bool MqttAdapter::completionTopicFits(const std::string& rpc, const std::string& id) const
{
    // Example: for "peripheral/coinbox/reset" the head is "peripheral/coinbox/reset/finished", and
    // the base and the id are joined onto it before the length is counted.
    const std::string head = rpc == InputStartRpc ? InputStartLongestHead : Utils::combinePath(rpc, CompletionPart);
    const std::size_t bytes = Utils::combinePath(Utils::combinePath(client->getConfig().getBase(), head), id).size();
    // The bound is in bytes of the joined string, so a multi-byte id counts by its encoded size.
    if (bytes <= MQTT::Config::MaxTopicBytes) {
        return true;
    }
    // Run, it could not be completed: its completion would cost the
    // connection, so it would never be sent.
    log(Log::Warning, "Request '%s' not run: its completion topic would be %zu bytes, more than an MQTT topic holds; id '%s'",
        rpc.c_str(), bytes, String::excerpt(id).c_str());
    return false;
}

void MqttAdapter::subscribePeripheralReset(Type type, Position position)
{
    // Carousels and hoppers share one topic whose position comes from the request, so the position
    // given here is not used for them.
    if (type == Peripheral::carousel || type == Peripheral::hopper) {
        // One topic for every position (see subscribeAtPosition).
        subscribeAtPosition(type, "reset", [this, type](Position at, const std::string& rpc,
                                                       const std::string& payload, const std::string& id) {
            return handleRpcManagementPeripheralReset(type, at, rpc, payload, id);
        });
        return;
    }
    // Single devices get one topic each, bound to the position given, which buildTree sets to 0.
    const std::string name = "peripheral/" + CoinBoard::Peripheral::typeToStr(type) + "/reset";
    subscribeRpc(name, [this, type, position](const std::string& rpc, const std::string& payload,
                                              const std::string& id) {
        return handleRpcManagementPeripheralReset(type, position, rpc, payload, id);
    });
}

void MqttAdapter::republish(std::initializer_list<const char*> nodes)
{
    for (const char* node : nodes) {
        // Each node goes out retained at QoS 0, in the order given; a late subscriber gets the
        // last value from the broker.
        client->publishLambdaTreeNode(node, MQTT::Retained::Yes, MQTT::QoS::AtMostOnce);
    }
}

MqttAdapter::Json MqttAdapter::unavailableError()
{
    // The same general code as a closed gate, with a fixed description.
    return Json {{"code", static_cast<int>(Common::General)},
                 {"what", Common::ec2str(Common::General)},
                 {"description", "Not available in this build"}};
}

// ---- Reply envelopes -------------------------------------------------------------

MqttAdapter::Json MqttAdapter::codeToJson(Common::ErrorCode code)
{
    // Example: a code gives {"code":<its integer>,"what":<ec2str text>}; both the busy and
    // too-large replies are built the same way.
    return Json {{"code", static_cast<int>(code)}, {"what", Common::ec2str(code)}};
}

std::string MqttAdapter::makeRpcSuccess(const Json& value)
{
    // Requests answer in one envelope: "completed" tells success, and "data" or "error" carries
    // the rest.
    return MQTT::compactJson(Json {{"completed", true}, {"data", value}});
}

std::string MqttAdapter::makeRpcError(Common::ErrorCode code)
{
    return MQTT::compactJson(Json {{"completed", false}, {"error", codeToJson(code)}});
}

MqttAdapter::Result MqttAdapter::successOrCodeLT(Common::ErrorCode code, const Json& value)
{
    // On failure the value is dropped even when it was already filled in, so a node never shows
    // part of a failed read.
    if (code != Common::Success) {
        return {false, codeToJson(code)};
    }
    return {true, value};
}

MqttAdapter::Json MqttAdapter::ecToDeviceDescription(Common::ErrorCode code)
{
    using Action = CoinBoard::Transaction::Action;
    using Parser = CoinBoard::Parser;
    // Only the low byte of the value is printed as hex, with the family it came from under "enum".
    const auto describe = [](const char* family, uint32_t byte) {
        return Json {{"code", Common::Helpers::byteToHex(static_cast<uint8_t>(byte))}, {"enum", family}};
    };
    const uint32_t noCode = std::numeric_limits<uint32_t>::max();

    // The families are tried in a fixed order and the first that knows the code wins. A code that
    // none maps gives null.
    const uint8_t action = Action::ecToByte(code);
    if (action != Action::NoCodeByte) {
        return describe("TransactionAction", action);
    }
    const CoinBoard::Status::Configuration configuration = CoinBoard::Status::ecToConfigurationByte(code);
    if (configuration != CoinBoard::Status::Configuration::None) {
        return describe("Configuration", static_cast<uint32_t>(configuration));
    }
    // These three share one sentinel, the largest uint32_t, for a code that has no mapping.
    const std::pair<const char*, uint32_t> families[] = {
        {"OTA", Parser::ecToOtaCode(code)},
        {"File", Parser::ecToFileCode(code)},
        {"Response", Parser::ecToErrorCode(code)},
    };
    for (const auto& family : families) {
        if (family.second != noCode) {
            return describe(family.first, family.second);
        }
    }
    return nullptr;
}

// ---- Request-map readers ---------------------------------------------------------

std::pair<Common::ErrorCode, PositionMap> MqttAdapter::extractPositionMap(const Json& request,
                                                                           const std::string& key) const
{
    // All or nothing: the first bad item discards every count read so far and returns an empty
    // map.
    PositionMap map;
    const Json* member = memberOf(request, key);
    if (!member) {
        return {Common::Success, map};
    }
    for (const auto& item : itemsOf(*member)) {
        Position position = 0;
        if (!Common::Decimal::read(item.first, position)) {
            log(Log::Error, "%s key is not numeric: %s", key.c_str(), String::excerpt(item.first).c_str());
            return {Common::InvalidArgument, PositionMap()};
        }
        // A null count leaves that position out of the map. Example: {"1":5,"2":null} gives {1:5}.
        if (item.second.is_null()) {
            continue;
        }
        if (!RequestChecks::isUnsigned(item.second)) {
            log(Log::Error, "%s count is not numeric: %s", key.c_str(),
                String::excerpt(MQTT::maskPasswords(MQTT::compactJson(item.second))).c_str());
            return {Common::InvalidArgument, PositionMap()};
        }
        // Two keys that read as the same position end with the later item's count.
        map[position] = item.second.get<uint64_t>();
    }
    return {Common::Success, map};
}

std::pair<Common::ErrorCode, StorageMap> MqttAdapter::extractStorageMap(const Json& request,
                                                                         const std::string& key) const
{
    // Unlike the position reader, a null count is not skipped here; it goes to the unsigned check
    // like any other value.
    StorageMap map;
    const Json* member = memberOf(request, key);
    if (!member) {
        return {Common::Success, map};
    }
    for (const auto& item : itemsOf(*member)) {
        uint64_t value = 0;
        if (!Common::Decimal::read(item.first, value)) {
            log(Log::Error, "%s key is not numeric: %s", key.c_str(), String::excerpt(item.first).c_str());
            return {Common::InvalidArgument, StorageMap()};
        }
        if (!RequestChecks::isUnsigned(item.second)) {
            log(Log::Error, "%s count is not numeric: %s", key.c_str(),
                String::excerpt(MQTT::maskPasswords(MQTT::compactJson(item.second))).c_str());
            return {Common::InvalidArgument, StorageMap()};
        }
        map[value] = item.second.get<uint64_t>();
    }
    return {Common::Success, map};
}

// ---- State-node functions --------------------------------------------------------

// Not before the start's take-over of the board's records has ended: a
// client that waits for "service":true finds the board taken up.
MqttAdapter::Result MqttAdapter::serviceUpGet() { return {true, engine->isStarted() && client->isReady()}; }

MqttAdapter::Result MqttAdapter::deviceActiveGet() { return {true, engine->isActive()}; }

MqttAdapter::Result MqttAdapter::deviceTamperedGet() { return {true, engine->getRegister().isTampered()}; }

MqttAdapter::Result MqttAdapter::deviceCoinboxFullGet() { return {true, engine->getRegister().isCoinboxFull()}; }

// The hardware id is added under "hardware.id"; the code in the reply comes from the info read
// alone.
MqttAdapter::Result MqttAdapter::deviceInfoGet()
{
    CoinBoard::Info info;
    const Common::ErrorCode ec = engine->deviceInfoGet(info);
    Json value = info.toJson();
    Engine::HardwareId id {};
    engine->deviceIdGet(id);
    value["hardware"]["id"] = CoinBoard::hardwareIdToStr(id);
    return successOrCodeLT(ec, value);
}

MqttAdapter::Result MqttAdapter::managementPeripheralIdGet(Type type, Position position)
{
    CoinBoard::Peripheral::Id id {};
    const Common::ErrorCode ec = engine->managementPeripheralIdGet(type, position, id);
    return successOrCodeLT(ec, CoinBoard::Peripheral::idToStr(id));
}

// All three reads are made. The first failure, in the order status, tamper, id, decides the code,
// and the record is then dropped.
MqttAdapter::Result MqttAdapter::managementPeripheralGet(Type type, Position position)
{
    uint8_t status = 0;
    bool tamper = false;
    CoinBoard::Peripheral::Id id {};
    const Common::ErrorCode statusEc = engine->managementPeripheralStatus(type, position, status);
    const Common::ErrorCode tamperEc = engine->managementPeripheralTamper(type, position, tamper);
    const Common::ErrorCode idEc = engine->managementPeripheralIdGet(type, position, id);
    Json record {{"id", CoinBoard::Peripheral::idToStr(id)},
                 {"tamper", tamper},
                 {"status", {{"code", status}, {"description", CoinBoard::Peripheral::statusToStr(type, status)}}}};
    const Common::ErrorCode ec = statusEc != Common::Success ? statusEc
        : tamperEc != Common::Success                        ? tamperEc
                                                             : idEc;
    return successOrCodeLT(ec, record);
}

MqttAdapter::Result MqttAdapter::managementPeripheralSet(Type type, Position position, const Json& payload)
{
    // The payload must be an object with a string "id"; idFromStr decides whether the text is a
    // valid id and gives its own code if not.
    if (!payload.is_object()) {
        log(Log::Warning, "payload is not an object");
        return {false, codeToJson(Common::InvalidArgument)};
    }
    const auto member = payload.find("id");
    if (member == payload.end() || !member->is_string()) {
        log(Log::Warning, "id is not a string");
        return {false, codeToJson(Common::InvalidArgument)};
    }
    CoinBoard::Peripheral::Id id {};
    const Common::ErrorCode parsed = CoinBoard::Peripheral::idFromStr(member->get<std::string>(), id);
    if (parsed != Common::Success) {
        return {false, codeToJson(parsed)};
    }
    const Common::ErrorCode ec = engine->managementPeripheralIdSet(type, position, id);
    if (ec == Common::Success) {
        // Both retained nodes show the carousel's id; no status change of
        // the board would bring the new one.
        republish({InfoNode, PeripheralNode});
    }
    // The reply carries the id as idToStr writes it back, not the text that was sent.
    return successOrCodeLT(ec, CoinBoard::Peripheral::idToStr(id));
}

MqttAdapter::Result MqttAdapter::otaBootloaderFlagsGet()
{
    CoinBoard::BootloaderFlags flags;
    const Common::ErrorCode ec = engine->otaBootloaderFlagsGet(flags);
    return successOrCodeLT(ec, flags.toJson());
}

MqttAdapter::Result MqttAdapter::otaBootloaderFlagsSet(const Json& payload)
{
    // The flags read the payload themselves and keep a code for a payload they cannot take. That
    // code is returned before the engine is asked.
    CoinBoard::BootloaderFlags flags(payload);
    if (flags.getErrorCode() != Common::Success) {
        return {false, codeToJson(flags.getErrorCode())};
    }
    const Common::ErrorCode ec = engine->otaBootloaderFlagsSet(flags);
    return successOrCodeLT(ec, flags.toJson());
}

MqttAdapter::Result MqttAdapter::otaBootloaderStatusGet()
{
    CoinBoard::BootloaderStatus status;
    const Common::ErrorCode ec = engine->otaBootloaderStatusGet(status);
    return successOrCodeLT(ec, status.toJson());
}

MqttAdapter::Result MqttAdapter::otaBootloaderDescriptionGet()
{
    std::string description;
    const Common::ErrorCode ec = engine->otaBootloaderDescriptionGet(description);
    return successOrCodeLT(ec, description);
}

MqttAdapter::Result MqttAdapter::registerGet() { return {true, engine->getRegister().toJson()}; }

// Every check runs before configureRegister, so a refused write leaves the register as it was;
// every refusal is InvalidArgument.
MqttAdapter::Result MqttAdapter::registerSet(const Json& payload)
{
    const Result refused {false, codeToJson(Common::InvalidArgument)};
    if (!payload.is_object()) {
        return refused;
    }
    // Every member that holds a map must be an object: the readers would
    // take an array by index and write counts to positions the request
    // never named.
    const auto mapOrAbsent = [](const Json& holder, const char* key) {
        const auto member = holder.find(key);
        return member == holder.end() || member->is_null() || member->is_object();
    };
    for (const char* key : {"escrow", "carousel", "hopper", "coinbox", "lost"}) {
        if (!mapOrAbsent(payload, key)) {
            return refused;
        }
    }
    // Every map is read before anything changes; the first bad one refuses
    // the whole write.
    StorageMap physical;
    PositionMap virtualEscrow;
    const auto escrow = payload.find("escrow");
    if (escrow != payload.end() && escrow->is_object()) {
        if (!mapOrAbsent(*escrow, "physical") || !mapOrAbsent(*escrow, "virtual")) {
            return refused;
        }
        auto read = extractStorageMap(*escrow, "physical");
        if (read.first != Common::Success) {
            return refused;
        }
        physical = std::move(read.second);
        auto readVirtual = extractPositionMap(*escrow, "virtual");
        if (readVirtual.first != Common::Success) {
            return refused;
        }
        virtualEscrow = std::move(readVirtual.second);
    }
    auto carousels = extractPositionMap(payload, "carousel");
    if (carousels.first != Common::Success) {
        return refused;
    }
    auto hoppers = extractPositionMap(payload, "hopper");
    if (hoppers.first != Common::Success) {
        return refused;
    }
    auto coinbox = extractStorageMap(payload, "coinbox");
    if (coinbox.first != Common::Success) {
        return refused;
    }
    auto lost = extractStorageMap(payload, "lost");
    if (lost.first != Common::Success) {
        return refused;
    }
    // A map left out is passed empty, so what configureRegister does with empty maps decides what
    // an omitted member means.
    return successOrCodeLT(engine->configureRegister(carousels.second, hoppers.second, virtualEscrow, physical,
                                                     coinbox.second, lost.second),
                           nullptr);
}

MqttAdapter::Result MqttAdapter::deviceUptimeGet()
{
    uint32_t seconds = 0;
    const Common::ErrorCode ec = engine->deviceUptimeGet(seconds);
    return successOrCodeLT(ec, seconds);
}

MqttAdapter::Result MqttAdapter::deviceBusHealthGet()
{
    uint8_t busHealth = 0;
    const Common::ErrorCode ec = engine->managementStatusBusHealthGet(busHealth);
    // The byte is scaled to a percentage: 255 gives 100.0, and 128 gives about 50.2.
    return successOrCodeLT(ec, busHealth / 255.0 * 100.0);
}

MqttAdapter::Result MqttAdapter::deviceSdCardGet()
{
    CoinBoard::Status::SdCard sdCard {};
    const Common::ErrorCode ec = engine->managementSdCard(sdCard);
    return successOrCodeLT(ec, CoinBoard::Status::sdCardToStr(sdCard));
}

MqttAdapter::Result MqttAdapter::managementConfigurationGet()
{
    CoinBoard::Status::Configuration configuration {};
    CoinBoard::Status::Devices devices {};
    Engine::HardwareId hash {};
    const Common::ErrorCode ec = engine->managementConfiguration(configuration, devices, hash);
    return successOrCodeLT(ec, Json {{"hash", Common::MD5::toString(hash)},
                                     {"status", CoinBoard::Status::configurationToStr(configuration)},
                                     {"devices", CoinBoard::Status::devicesToStr(devices)}});
}

MqttAdapter::Result MqttAdapter::deviceFlagsGet()
{
    CoinBoard::Flags flags;
    const Common::ErrorCode ec = engine->managementStatusFlagsGet(flags);
    return successOrCodeLT(ec, flags.toJson());
}

MqttAdapter::Result MqttAdapter::managementClockGet()
{
    uint32_t seconds = 0;
    const Common::ErrorCode ec = engine->managementClockGet(seconds);
    return successOrCodeLT(ec, seconds);
}

MqttAdapter::Result MqttAdapter::managementClockSet(const Json& payload)
{
    // The board keeps 32 bits of seconds: a larger number is refused, never
    // cut.
    uint64_t number = 0;
    // A negative number or a fraction fails the first test; readUnsigned then refuses anything
    // above UINT32_MAX, such as 4294967296.
    if (!payload.is_number_unsigned() || !RequestChecks::readUnsigned(payload, UINT32_MAX, number)) {
        return {false, codeToJson(Common::InvalidArgument)};
    }
    // The number fits in 32 bits, since readUnsigned bounded it to UINT32_MAX.
    const uint32_t seconds = static_cast<uint32_t>(number);
    const Common::ErrorCode ec = engine->managementClockSet(seconds);
    return successOrCodeLT(ec, seconds);
}

MqttAdapter::Result MqttAdapter::managementScratchpadGet(uint8_t slot)
{
    uint32_t value = 0;
    // The slot number is passed to the engine as given; the engine's code decides whether it
    // exists.
    const Common::ErrorCode ec = engine->managementScratchpadGet(slot, value);
    return successOrCodeLT(ec, value);
}

MqttAdapter::Result MqttAdapter::configurationHardwareGet()
{
    // Example: a status of 2 shows "corrupted"; any value of 4 or more shows "missing", the same
    // as 3.
    static const char* const StatusNames[] = {"valid", "invalid", "corrupted", "missing"};
    const uint8_t status = engine->getConfigurationStatus();
    Json value = hardwareConfiguration.toJson(engine->getRegister().getHopperChannels());
    value["status"] = status < 4 ? StatusNames[status] : "missing";
    return {true, value};
}

MqttAdapter::Result MqttAdapter::registerTransactionGet() { return {true, engine->getRegister().transactionToJson()}; }

// ---- Slots that republish nodes --------------------------------------------------

void MqttAdapter::onMqttConnected()
{
    // A new connection gets every retained node, so the broker holds current values for this
    // session.
    republish({ConfigurationNode, RegisterNode, ConfigNode, InfoNode, StatusNode, PeripheralNode});
}

void MqttAdapter::onMqttDisconnected() {}

// Status carries "service", which depends on the client's readiness, so it goes out while the
// client is still able to publish.
void MqttAdapter::onMqttStopping() { republish({StatusNode}); }

void MqttAdapter::onEngineStarted() { republish({ConfigurationNode, RegisterNode, StatusNode, InfoNode}); }

void MqttAdapter::onEngineStopped()
{
    republish({RegisterNode, ConfigurationNode, StatusNode});
    // This slot runs on the thread that emitted the stopped signal and holds it there so the three
    // republished nodes can go out first.
    std::this_thread::sleep_for(StoppedSettle);
}

void MqttAdapter::onRegisterTampered() { republish({StatusNode}); }

// A write of the register ("register/set") changes it as a whole.
void MqttAdapter::onRegisterChanged() { republish({RegisterNode, StatusNode}); }

// The flag is ignored; the status getters read the engine's state afresh.
void MqttAdapter::onDeviceActiveChanged(bool) { republish({StatusNode}); }

// A status change may affect any peripheral record as well as the status node, so both are sent.
void MqttAdapter::StatusChanged() { republish({PeripheralNode, StatusNode}); }
