// The adapter's slots that publish: coin and device events, transfer
// progress, and the completion messages of long operations under the
// request id their RPC stored.

#include "service/MqttAdapter.h"

#include <exception>

#include "Utils.h"
#include "mqtt/PayloadMask.h"

namespace {

using Json = nlohmann::json;

// Node names handed to republish. Each slot names the nodes its event can change: an inserted coin
// only the register, a removed or attached device the register and the configuration, and most
// finished flows the register and the status.
const char* const RegisterNode = "register";
const char* const StatusNode = "status";
const char* const ConfigurationNode = "configuration";
const char* const InfoNode = "info";
const char* const PeripheralNode = "peripheral";

// One progress topic per transfer. Each is fed by its own step field through publishProgress, so a
// firmware upgrade and a file read never share a step.
const char* const FirmwareProgressTopic = "board/firmwareUpgrade/progress";
const char* const FileWriteProgressTopic = "board/file/write/progress";
const char* const FileReadProgressTopic = "board/file/read/progress";

// Progress is reported in steps of 5 up to 100. Each call publishes at most one step, the lowest
// not yet reported, so a jump from 0 to 40 percent publishes only 0. Later calls catch up one step
// at a time.
constexpr uint64_t ProgressStep = 5;
constexpr uint64_t ProgressEnd = 100;

// Delegates to the adapter's own mapping, so completions and RPC errors describe a code the same
// way.
Json errorOf(Common::ErrorCode code) { return MqttAdapter::codeToJson(code); }

// A transfer completion: no error object, only whether it worked.
Json transferCompletion(Common::ErrorCode code)
{
    // The data is always null. completed is true only for Success, so any other code reads as a
    // plain false with no error object.
    return Json {{"completed", code == Common::Success}, {"data", nullptr}};
}

// The failure shape of every long operation: completed false, the error object for the code, and
// the flow's own data.
Json failure(Common::ErrorCode code, Json data)
{
    return Json {{"completed", false}, {"error", errorOf(code)}, {"data", std::move(data)}};
}

// The success shape has no error key at all, not even a null one.
Json success(Json data) { return Json {{"completed", true}, {"data", std::move(data)}}; }

} // namespace

// ---- Helpers ----------------------------------------------------------------------------

void MqttAdapter::publishMessage(const std::string& topic, const Json& payload, MQTT::Content content)
{
    // Every message from this file goes out not retained, at QoS "at most once", as compact JSON.
    // Only the content kind differs between callers.
    client->publish(MQTT::Message(topic, MQTT::compactJson(payload), MQTT::Retained::No, MQTT::QoS::AtMostOnce),
                    true, content);
}

// The topic is the head with the request id appended, e.g. "board/file/write/finished" and id
// "abc" give the combined path of both. The lock covers only the lookup and the queueing, never
// the publish.
void MqttAdapter::publishCompletion(const std::string& head, const std::string& id, const Json& payload)
{
    const std::string topic = Utils::combinePath(head, id);
    {
        std::lock_guard<std::mutex> lock(idMutex);
        // An entry exists while holdCompletions has counted the id and releaseCompletions has not
        // yet released it. Its queued completions are published by releaseCompletions in the order
        // they arrived here.
        const auto found = unanswered.find(id);
        if (found != unanswered.end()) {
            // Its request's reply is not out yet: the completion follows it.
            found->second.completions.emplace_back(topic, payload);
            // Queued, not sent: the RPC's own reply must reach the client before any completion
            // under its id.
            return;
        }
    }
    // Published outside idMutex, so a slow client call does not block the handlers and slots that
    // take the same lock.
    publishMessage(topic, payload, MQTT::Content::Completion);
}

// Returns the request id of the operation Operations reports as announced, but only when its kind
// matches. Otherwise the caller publishes nothing, and only the missing text is logged, at Info
// level.
std::optional<std::string> MqttAdapter::announcedRequest(Operations::Kind kind, const char* missing)
{
    const std::optional<Operations::Announced> announced = Operations::announced();
    // A paused sale is the sale its start asked for.
    const auto sameKind = [kind](Operations::Kind announcedKind) {
        return announcedKind == kind
            || (kind == Operations::Kind::Sale && announcedKind == Operations::Kind::PausedSale);
    };
    // No announced operation, another kind, or an empty request id all count as "no request". Each
    // one leads to the log line and to nullopt, never to a topic without an id.
    if (!announced || !sameKind(announced->kind) || announced->request.empty()) {
        log(Log::Info, "%s", missing);
        return std::nullopt;
    }
    return announced->request;
}

// Wraps each slot's body so that no exception leaves a slot. A std::exception is logged with its
// message, anything else with the slot name alone. Either way the slot returns normally with the
// rest of its body skipped.
void MqttAdapter::guarded(const char* slot, const std::function<void()>& body)
{
    try {
        body();
    } catch (const std::exception& e) {
        log(Log::Error, "%s failed: %s", slot, e.what());
    } catch (...) {
        log(Log::Error, "%s failed", slot);
    }
}

// Shares the step with resetProgress and callAdmitted under idMutex. The lock guards only the
// comparison and the advance, and the publish happens after it is released.
void MqttAdapter::publishProgress(uint64_t& step, float percent, const char* topic)
{
    // Negative percentages, and NaN (for which percent > 0 is false), count as 0. Fractions are
    // cut, so 12.9 becomes 12.
    const uint64_t reached = percent > 0 ? static_cast<uint64_t>(percent) : 0;
    uint64_t report = 0;
    {
        std::lock_guard<std::mutex> lock(idMutex);
        // A percentage below the next step publishes nothing. With step at 15 and percent 14.9,
        // the call returns without a message.
        if (reached < step) {
            return;
        }
        report = step;
        // The step stops at 100. Once there, every call reaching 100 publishes 100 again until
        // resetProgress sets the step back to 0.
        step = std::min(step + ProgressStep, ProgressEnd);
    }
    // The published percent is the step that was reached, not the raw percentage. A report of 37.5
    // while the step is 35 publishes 35.
    publishMessage(topic, Json {{"percent", report}});
}

// ---- Coins and devices ---------------------------------------------------------------------

void MqttAdapter::onCoinInserted(uint64_t value, Type type, Position position)
{
    log(Log::Debug, "Signal: Coin Inserted");
    guarded("Coin inserted", [&] {
        // A feed hands an escrow coin back: it is no customer's money.
        if (type == Type::escrow && engine->getOperations().isRunning(Operations::Kind::Feed)) {
            log(Log::Debug, "Signal: Skipping inserted due to feed command");
            return;
        }
        // The type goes out as its text name. The position and the value go out as numbers.
        publishMessage("event/coin/inserted", Json {{"position", position},
                                                    {"type", CoinBoard::Peripheral::typeToStr(type)},
                                                    {"value", value}});
        // Only the register changes with an inserted coin, so only it is republished. A skipped
        // escrow coin during a feed republishes nothing.
        republish({RegisterNode});
    });
}

void MqttAdapter::onCoinRejected(uint64_t value, Type type, Position position)
{
    log(Log::Debug, "Signal: Coin rejected");
    guarded("Coin rejected", [&] {
        // A rejected coin leaves the register as it was, so nothing is republished.
        publishMessage("event/coin/rejected", Json {{"position", position},
                                                    {"type", CoinBoard::Peripheral::typeToStr(type)},
                                                    {"value", value}});
    });
}

void MqttAdapter::onDeviceRemoved(CoinBoard::Peripheral::Id id, Type type, Position position)
{
    guarded("Device removed", [&] {
        // The device object carries only the id text. The status and the contents appear only on
        // attach.
        publishMessage("event/device/removed", Json {{"device", {{"id", CoinBoard::Peripheral::idToStr(id)}}},
                                                     {"position", position},
                                                     {"type", CoinBoard::Peripheral::typeToStr(type)}});
        // The register is republished with the configuration after a removal.
        republish({RegisterNode, ConfigurationNode});
    });
}

void MqttAdapter::onDeviceAttached(CoinBoard::Peripheral::Id id, Type type, Position position, bool reinstalled)
{
    guarded("Device attached", [&] {
        // Filled in by the engine for this type and position, then described by statusToStr for
        // the same type, since the meaning of a code depends on the type.
        uint8_t status = 0;
        engine->managementPeripheralStatus(type, position, status);
        Json device {{"id", CoinBoard::Peripheral::idToStr(id)},
                     {"reinstalled", reinstalled},
                     {"status", {{"code", status}, {"description", CoinBoard::Peripheral::statusToStr(type, status)}}}};
        // Only hoppers get a "contents" member. For every other type the device object has no such
        // key.
        if (type == Type::hopper) {
            // Null also when the register or the layout does not know the
            // hopper's coin: the event still goes out.
            Json contents = nullptr;
            // A hopper attached for the first time always reports null contents. Only a
            // reinstalled one is looked up.
            if (reinstalled) {
                Register::Interface& coinRegister = engine->getRegister();
                // Two lookups: the position gives the channel from the register, and the channel
                // gives the coin value from the layout. A hopper at position 2 on channel 5 with a
                // value for channel 5 yields contents of channel 5, the register's count at
                // position 2, and that value.
                const auto channels = coinRegister.getHopperChannels();
                const auto channel = channels.find(position);
                if (channel != channels.end()) {
                    const auto& values = hardwareConfiguration.getChannelValues();
                    const auto value = values.find(channel->second);
                    if (value != values.end()) {
                        contents = Json {{"channel", channel->second},
                                         {"count", coinRegister.getHopperCount(position)},
                                         {"value", value->second}};
                    }
                }
            }
            device["contents"] = contents;
        }
        publishMessage("event/device/attached", Json {{"device", device},
                                                      {"position", position},
                                                      {"type", CoinBoard::Peripheral::typeToStr(type)}});
        republish({RegisterNode, ConfigurationNode});
    });
}

// ---- Transfers -----------------------------------------------------------------------------

void MqttAdapter::onFirmwareUpgradeProgress(float percent)
{
    // Each transfer slot passes its own step field and topic. The three differ only in those.
    guarded("Firmware upgrade progress",
            [&] { publishProgress(firmwareUpgradeProgressStep, percent, FirmwareProgressTopic); });
}

void MqttAdapter::onFileWriteProgress(float percent)
{
    guarded("File write progress", [&] { publishProgress(fileWriteProgressStep, percent, FileWriteProgressTopic); });
}

void MqttAdapter::onFileReadProgress(float percent)
{
    guarded("File read progress", [&] { publishProgress(fileReadProgressStep, percent, FileReadProgressTopic); });
}

void MqttAdapter::onFirmwareUpgradeFinished(Common::ErrorCode code)
{
    log(Log::Debug, "Signal: Firmware Update Finished");
    guarded("Firmware upgrade finished", [&] {
        // Reset before the request id is looked up, so the step is back at 0 even when no
        // completion is published. The next transfer's first report is 0.
        resetProgress(firmwareUpgradeProgressStep);
        // The firmware upgrade and the file read take their id from the announced operation. The
        // file write instead receives its id from the worker's job.
        const auto id = announcedRequest(Operations::Kind::FirmwareUpgrade, "Publishing firmware upgrade finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        publishCompletion("board/firmwareUpgrade/finished", *id, transferCompletion(code));
    });
}

void MqttAdapter::onFileWriteFinished(Common::ErrorCode code, const std::string& id)
{
    log(Log::Debug, "Signal: File Write Finished");
    guarded("File write finished", [&] {
        resetProgress(fileWriteProgressStep);
        // No announced lookup: the id is the job's own, and it is still held while the RPC's reply
        // is pending.
        publishCompletion("board/file/write/finished", id, transferCompletion(code));
    });
}

void MqttAdapter::onFileReadFinished(Common::ErrorCode code)
{
    log(Log::Debug, "Signal: File Read Finished");
    guarded("File read finished", [&] {
        resetProgress(fileReadProgressStep);
        const auto id = announcedRequest(Operations::Kind::FileRead, "Publishing file read finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        publishCompletion("board/file/read/finished", *id, transferCompletion(code));
    });
}

void MqttAdapter::onBoardInitialized()
{
    log(Log::Debug, "Signal: Board Initialized");
    guarded("Board initialized", [&] {
        // Only an announced reboot carries a request. A board that initializes without one
        // publishes no completion, though the republish below still runs.
        const auto id = announcedRequest(Operations::Kind::Reboot, "Signal: Board Initialized: No known reboot RPC ID. Skipping notification");
        if (!id) {
            return;
        }
        // A reboot completion has only completed set to true, with no error and no data member.
        publishCompletion("board/reboot/finished", *id, Json {{"completed", true}});
    });
    // The board's configuration was checked (and its status settled) on the
    // way here, and its identity and peripherals read again: it may have
    // come late, restarted with another firmware, or be another board.
    republish({ConfigurationNode, StatusNode, InfoNode, PeripheralNode});
}

// ---- Sale flows ------------------------------------------------------------------------------

void MqttAdapter::onTransactionOutputSuccess(PositionMap carousels, PositionMap hoppers)
{
    log(Log::Debug, "Signal: Transaction Output Success");
    guarded("Transaction output success", [&] {
        // Success and failure of an output are both answered under the request of the announced
        // Output operation.
        const auto id = announcedRequest(Operations::Kind::Output, "Publishing transaction output finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        publishCompletion("transaction/output/finished", *id,
                       success({{"dispensed", {{"carousel", carousels.toJson()}, {"hopper", hoppers.toJson()}}}}));
        republish({RegisterNode});
    });
}

void MqttAdapter::onTransactionOutputFailure(Common::ErrorCode code, PositionMap canceledCarousels,
                                             PositionMap canceledHoppers, PositionMap consumedCarousels,
                                             PositionMap consumedHoppers, PositionMap lostCarousels,
                                             PositionMap lostHoppers, StorageMap lostEscrow, StorageMap owed)
{
    log(Log::Debug, "Signal: Transaction Output Failure");
    guarded("Transaction output failure", [&] {
        const auto id = announcedRequest(Operations::Kind::Output, "Publishing transaction output finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        // A failure reports what was canceled, consumed and lost per kind. The lost escrow is
        // reported as storage rather than by position.
        Json data = {{"canceled", {{"carousel", canceledCarousels.toJson()}, {"hopper", canceledHoppers.toJson()}}},
                     {"consumed", {{"carousel", consumedCarousels.toJson()}, {"hopper", consumedHoppers.toJson()}}},
                     {"lost",
                      {{"carousel", lostCarousels.toJson()},
                       {"escrow", lostEscrow.toJson()},
                       {"hopper", lostHoppers.toJson()}}}};
        // The change still owed, only when there is any.
        if (!owed.empty()) {
            data["owed"] = {{"escrow", owed.toJson()}};
        }
        publishCompletion("transaction/output/finished", *id, failure(code, std::move(data)));
        // Unlike the success case, the status is republished too.
        republish({RegisterNode, StatusNode});
    });
}

void MqttAdapter::onTransactionInputAcceptFinished(Common::ErrorCode code, PositionMap carousels, StorageMap coinbox,
                                                   StorageMap lostEscrow)
{
    log(Log::Debug, "Signal: Transaction Input Accept Finished");
    guarded("Transaction input accept finished", [&] {
        // A paused sale is answered here as well, since announcedRequest treats PausedSale as
        // Sale.
        const auto id = announcedRequest(Operations::Kind::Sale, "Publishing transaction input finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        // The captured coins are reported in both cases. The lost escrow appears only in the
        // failure data.
        const Json captured = {{"carousel", carousels.toJson()}, {"coinbox", coinbox.toJson()}};
        const Json payload = code == Common::Success
            ? success({{"captured", captured}})
            : failure(code, {{"captured", captured}, {"lost", {{"escrow", lostEscrow.toJson()}}}});
        publishCompletion("transaction/input/accept/finished", *id, payload);
        republish({RegisterNode, StatusNode});
    });
}

namespace {

// The payload of a cancel or recover completion; the escrow's coins still
// owed are named only when there are any.
Json returnCompletion(Common::ErrorCode code, const StorageMap& returned, const PositionMap& captured,
                      const PositionMap& lost, const StorageMap& lostEscrow, const StorageMap& owed)
{
    // Success reports only the escrow coins returned. Captured and lost coins appear only with a
    // failure code.
    if (code == Common::Success) {
        return success({{"returned", {{"escrow", returned.toJson()}}}});
    }
    Json data = {{"captured", {{"carousel", captured.toJson()}}},
                 {"lost", {{"carousel", lost.toJson()}, {"escrow", lostEscrow.toJson()}}},
                 {"returned", {{"escrow", returned.toJson()}}}};
    // An empty owed map leaves the "owed" key out entirely rather than sending an empty object.
    if (!owed.empty()) {
        data["owed"] = {{"escrow", owed.toJson()}};
    }
    return failure(code, std::move(data));
}

} // namespace

void MqttAdapter::onTransactionInputCancelFinished(Common::ErrorCode code, StorageMap returned, PositionMap captured,
                                                   PositionMap lost, StorageMap lostEscrow, StorageMap owed)
{
    log(Log::Debug, "Signal: Transaction Input Cancel Finished");
    guarded("Transaction input cancel finished", [&] {
        const auto id = announcedRequest(Operations::Kind::Sale, "Publishing transaction input finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        // Cancel and recover share returnCompletion, so their payloads have the same shape for the
        // same code.
        publishCompletion("transaction/input/cancel/finished", *id,
                       returnCompletion(code, returned, captured, lost, lostEscrow, owed));
        republish({RegisterNode, StatusNode});
    });
}

void MqttAdapter::onTransactionInputAutoPause(PositionMap virtualEscrow, StorageMap physicalEscrow)
{
    log(Log::Debug, "Signal: Transaction Input Auto-Pause");
    guarded("Transaction input autopause", [&] {
        const auto id = announcedRequest(Operations::Kind::Sale, "Publishing transaction input autopause failed: RPC ID not found");
        if (!id) {
            return;
        }
        // No completed or error member, only the escrow split into physical and virtual. This is
        // the same shape as the reply to a manual pause.
        publishCompletion("transaction/input/autopause", *id,
                       Json {{"escrow", {{"physical", physicalEscrow.toJson()}, {"virtual", virtualEscrow.toJson()}}}});
        republish({RegisterNode, StatusNode});
    });
}

void MqttAdapter::onTransactionInputRecoverStarted(Common::ErrorCode code)
{
    log(Log::Debug, "Signal: Transaction Input Recover Started");
    guarded("Transaction input recover started", [&] {
        const auto id = announcedRequest(Operations::Kind::Sale, "Publishing transaction input recover started failed: RPC ID not found");
        if (!id) {
            return;
        }
        // Only the error object is sent, even for Success, in which case it describes the success
        // code. There is no data member.
        publishCompletion("transaction/input/recover/started", *id, Json {{"error", errorOf(code)}});
        // Only the register is republished, not the status.
        republish({RegisterNode});
    });
}

void MqttAdapter::onTransactionInputRecoverFinished(Common::ErrorCode code, StorageMap returned,
                                                    PositionMap captured, PositionMap lost, StorageMap lostEscrow,
                                                    StorageMap owed)
{
    log(Log::Debug, "Signal: Transaction Input Recover Finished");
    guarded("Transaction input recover finished", [&] {
        const auto id = announcedRequest(Operations::Kind::Sale, "Publishing transaction input recover finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        publishCompletion("transaction/input/recover/finished", *id,
                       returnCompletion(code, returned, captured, lost, lostEscrow, owed));
        republish({RegisterNode, StatusNode});
    });
}

// No request's: a flow's completion named the coins owed, or none did
// (they were left behind by a power cut).
void MqttAdapter::onEscrowSettled(StorageMap escrow, Engine::EscrowWent went)
{
    guarded("Escrow settled", [&] {
        // User and Coinbox map to their names. Any other value of went is reported as "lost".
        const char* to = went == Engine::EscrowWent::User      ? "user"
                         : went == Engine::EscrowWent::Coinbox ? "coinbox"
                                                                : "lost";
        // Not a completion: it goes through publishMessage directly and is never held behind a
        // reply.
        publishMessage("event/escrow/settled", Json {{"escrow", escrow.toJson()}, {"to", to}});
        republish({RegisterNode, StatusNode});
    });
}

// ---- Emptying and alignment -----------------------------------------------------------------

void MqttAdapter::onTransactionEmptyCarouselFinished(Common::ErrorCode code, Position position, uint64_t dropped,
                                                     uint64_t lost, StorageMap lostEscrow)
{
    log(Log::Debug, "Signal: Transaction Empty Carousel Finished");
    guarded("Transaction empty carousel finished", [&] {
        // Emptying a carousel and emptying a hopper are both the Emptying kind, so either flow's
        // completion takes the id of the announced Emptying operation.
        const auto id = announcedRequest(Operations::Kind::Emptying, "Empty carousel finished: No known RPC ID. Skipping notification");
        if (!id) {
            return;
        }
        // On failure, the carousel's lost count goes under "lostCarousel". The hopper flow uses
        // "lostHopper" for the same number.
        const Json payload = code == Common::Success
            ? success({{"dropped", dropped}})
            : failure(code, {{"dropped", dropped}, {"lostCarousel", lost}, {"lostEscrow", lostEscrow.toJson()}});
        // The position is written in decimal with no leading zeros, the same form layoutPosition
        // accepts in the request topic.
        publishCompletion("peripheral/carousel/" + std::to_string(position) + "/empty/finished", *id,
                       payload);
        republish({RegisterNode, StatusNode});
    });
}

void MqttAdapter::onTransactionEmptyHopperFinished(Common::ErrorCode code, Position position, uint64_t dropped,
                                                   uint64_t lost, StorageMap lostEscrow)
{
    log(Log::Debug, "Signal: Transaction Empty Hopper Finished");
    guarded("Transaction empty hopper finished", [&] {
        const auto id = announcedRequest(Operations::Kind::Emptying, "Empty hopper finished: No known RPC ID. Skipping notification");
        if (!id) {
            return;
        }
        const Json payload = code == Common::Success
            ? success({{"dropped", dropped}})
            : failure(code, {{"dropped", dropped}, {"lostEscrow", lostEscrow.toJson()}, {"lostHopper", lost}});
        publishCompletion("peripheral/hopper/" + std::to_string(position) + "/empty/finished", *id,
                       payload);
        republish({RegisterNode, StatusNode});
    });
}

void MqttAdapter::onCarouselAlignFinished(Position position, Common::ErrorCode code)
{
    log(Log::Debug, "Signal: Carousel Align Finished");
    guarded("Carousel align finished", [&] {
        const auto id = announcedRequest(Operations::Kind::Align, "Publishing carousel align finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        // The data is null in both cases. No node is republished after an alignment.
        const Json payload = code == Common::Success ? success(nullptr) : failure(code, nullptr);
        publishCompletion("peripheral/carousel/" + std::to_string(position) + "/align/finished", *id,
                       payload);
    });
}

// ---- Feed -----------------------------------------------------------------------------------

void MqttAdapter::onTransactionFeedFinished(Common::ErrorCode code, PositionMap inserted, StorageMap returned,
                                            StorageMap lostEscrow)
{
    log(Log::Debug, "Signal: Transaction Feed Finished");
    guarded("Transaction feed finished", [&] {
        const auto id = announcedRequest(Operations::Kind::Feed, "Publishing transaction feed finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        // On success only the inserted coins are reported. Returned coins and lost escrow appear
        // only in the failure data.
        const Json payload = code == Common::Success
            ? success({{"inserted", inserted.toJson()}})
            : failure(code, {{"inserted", inserted.toJson()},
                             {"lostEscrow", lostEscrow.toJson()},
                             {"returned", returned.toJson()}});
        // The completion goes out on the feed's stop topic, under the request id of the announced
        // Feed operation.
        publishCompletion("transaction/feed/stop/finished", *id, payload);
        republish({RegisterNode, StatusNode});
    });
}

void MqttAdapter::onTransactionFeedAutoStoped(Common::ErrorCode code, PositionMap inserted, StorageMap returned,
                                              StorageMap lostEscrow)
{
    log(Log::Debug, "Signal: Transaction Feed Finished");
    guarded("Transaction feed autostop", [&] {
        const auto id = announcedRequest(Operations::Kind::Feed, "Publishing transaction feed finished failed: RPC ID not found");
        if (!id) {
            return;
        }
        // Unlike the stop completion, an autostop has no completed member. It always carries the
        // error object and all three maps, whatever the code.
        publishCompletion("transaction/feed/autostop", *id,
                       Json {{"error", errorOf(code)},
                             {"inserted", inserted.toJson()},
                             {"lostEscrow", lostEscrow.toJson()},
                             {"returned", returned.toJson()}});
        republish({RegisterNode, StatusNode});
    });
}
