// The adapter's RPC handlers: payload checks, the engine call, the pending
// request id of a long operation, and the board file write's worker.

#include "service/MqttAdapter.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <thread>

#include "coinboard/EscrowDirection.h"
#include "coinboard/HardwareId.h"
#include "coinboard/TransactionAction.h"
#include "common/Helpers.h"
#include "common/MD5.h"
#include "mqtt/PayloadMask.h"
#include "engine/LocalFiles.h"
#include "mqtt/Payload.h"
#include "service/RequestChecks.h"
#include "String.h"

namespace {

using Peripheral = CoinBoard::Peripheral::Type;
using Json = nlohmann::json;

// The devices with only one instance. registerRpcs subscribes a reset for each of them at position
// 0.
const Peripheral SingleDevices[] = {Peripheral::antipin, Peripheral::validator, Peripheral::escrow,
                                    Peripheral::coinbox};

// The upper bound for the 32-bit fields: the hopper's value and count, and both heartbeats. For
// example, 4294967296 is refused.
constexpr uint64_t Max32 = std::numeric_limits<uint32_t>::max();

bool isUnsigned(const Json& value) { return RequestChecks::isUnsigned(value); }

// The payload as JSON; discarded (not an error thrown) when it is no JSON
// text, the empty text included, or exceeds the payload bounds.
Json parsePayload(const std::string& payload)
{
    return MQTT::readPayload(payload);
}

// The member's text when it is a name a request may give.
bool readName(const Json& request, const char* key, std::string& name)
{
    // A discarded parse is not an object either, so callers can pass parsePayload's result
    // straight in without their own discarded check.
    if (!request.is_object()) {
        return false;
    }
    const auto it = request.find(key);
    // The member must be a string and must pass the name check. A number or an unacceptable name
    // refuses the whole request.
    if (it == request.end() || !it->is_string()
        || !RequestChecks::isAcceptableName(it->get_ref<const std::string&>())) {
        return false;
    }
    name = it->get<std::string>();
    return true;
}

// Every malformed request gets the same InvalidArgument error.
std::string refused() { return MqttAdapter::makeRpcError(Common::InvalidArgument); }

std::string replyFor(Common::ErrorCode ec, const Json& data = nullptr)
{
    // The data is sent only with Success. On an error, values the engine filled in, such as a
    // heartbeat value, are not sent.
    return ec == Common::Success ? MqttAdapter::makeRpcSuccess(data) : MqttAdapter::makeRpcError(ec);
}

// The maintenance handlers read the board transaction's "id"; a request
// without one names no transaction.
bool readId(const Json& request, uint64_t& id)
{
    if (!request.is_object()) {
        return false;
    }
    const auto it = request.find("id");
    if (it == request.end() || !isUnsigned(*it)) {
        return false;
    }
    // Read only after isUnsigned passed, so the conversion cannot see a negative or fractional
    // value.
    id = it->get<uint64_t>();
    return true;
}

// An unsigned member of at most eight bits; false when it is not one.
bool readSmall(const Json& request, const char* key, uint8_t& value)
{
    const auto it = request.find(key);
    // A value of 255 is accepted and 256 is refused. The request must already be an object, as it
    // is after readId succeeded.
    if (it == request.end() || !isUnsigned(*it) || it->get<uint64_t>() > 0xFF) {
        return false;
    }
    value = static_cast<uint8_t>(it->get<uint64_t>());
    return true;
}

} // namespace

// ---- Registration ------------------------------------------------------------------

void MqttAdapter::subscribeHandler(const std::string& name,
                                   std::string (MqttAdapter::*handler)(const std::string&, const std::string&,
                                                                       const std::string&),
                                   Handling handling)
{
    // Binds the member function to this adapter. The rpc, payload and id reach the handler
    // unchanged.
    subscribeRpc(
        name,
        [this, handler](const std::string& rpc, const std::string& payload, const std::string& id) {
            return (this->*handler)(rpc, payload, id);
        },
        handling);
}

bool MqttAdapter::layoutPosition(Type type, const std::string& rpc, Position& position) const
{
    // peripheral/TYPE/POSITION/ACTION: the position as the layout's topics
    // write it, a decimal number without leading zeros.
    const std::string head = "peripheral/" + CoinBoard::Peripheral::typeToStr(type) + "/";
    // The topic must start with this type's prefix. A topic for another type is never parsed as
    // this one.
    if (rpc.compare(0, head.size(), head) != 0) {
        return false;
    }
    // Without a further slash, the level runs to the end of the topic.
    const std::size_t end = rpc.find('/', head.size());
    const std::string level = rpc.substr(head.size(), end == std::string::npos ? std::string::npos : end - head.size());
    // At most three decimal digits with no leading zero, so "012", "" and "1000" are refused and
    // stoul can never overflow. "peripheral/hopper/12/empty" yields 12.
    if (level.empty() || level.size() > 3 || level.find_first_not_of("0123456789") != std::string::npos
        || (level.size() > 1 && level.front() == '0')) {
        return false;
    }
    const unsigned long number = std::stoul(level);
    // A number too large for Position is refused rather than cut to fit.
    if (number > std::numeric_limits<Position>::max()) {
        return false;
    }
    position = static_cast<Position>(number);
    // Any type other than carousel is checked against the hoppers. A syntactically valid position
    // still fails unless the layout has a device there.
    return type == Peripheral::carousel ? hardwareConfiguration.getCarousels().count(position) > 0
                                        : hardwareConfiguration.getHoppers().count(position) > 0;
}

void MqttAdapter::subscribeAtPosition(Type type, const std::string& action, const PositionedHandler& handler)
{
    // One topic for every position, so that a position the layout lacks is
    // answered too, with 11, and nothing of it reaches the engine.
    const std::string name = "peripheral/" + CoinBoard::Peripheral::typeToStr(type) + "/+/" + action;
    // The wildcard covers exactly one topic level. The real level is reparsed from the topic each
    // request arrives on.
    subscribeRpc(name, [this, type, handler](const std::string& rpc, const std::string& payload,
                                             const std::string& id) {
        Position position = 0;
        if (!layoutPosition(type, rpc, position)) {
            log(Log::Warning, "Request '%s' refused: the layout has no such %s", String::excerpt(rpc).c_str(),
                CoinBoard::Peripheral::typeToStr(type).c_str());
            return makeRpcError(Common::IllegalPosition);
        }
        return handler(position, rpc, payload, id);
    });
}

void MqttAdapter::subscribePositioned(Type type, const std::string& action,
                                      std::string (MqttAdapter::*handler)(Position, const std::string&,
                                                                          const std::string&, const std::string&))
{
    // Adapts a member handler to the positioned handler type, as subscribeHandler does for
    // unpositioned ones.
    subscribeAtPosition(type, action, [this, handler](Position position, const std::string& rpc,
                                                      const std::string& payload, const std::string& id) {
        return (this->*handler)(position, rpc, payload, id);
    });
}

void MqttAdapter::registerRpcs()
{
    // Carousels and hoppers get their reset at position 0, while the optos below get one per
    // layout position.
    subscribePeripheralReset(Peripheral::carousel, 0);
    subscribePositioned(Peripheral::carousel, "empty", &MqttAdapter::handleRpcTransactionEmptyCarousel);
    subscribePositioned(Peripheral::carousel, "align", &MqttAdapter::handleRpcCarouselAlign);
    subscribePeripheralReset(Peripheral::hopper, 0);
    subscribePositioned(Peripheral::hopper, "empty", &MqttAdapter::handleRpcTransactionEmptyHopper);
    subscribePositioned(Peripheral::hopper, "configure", &MqttAdapter::handleRpcHopperConfigure);
    // Each opto in the layout gets its own reset subscription at its own position.
    for (const auto opto : hardwareConfiguration.getOptos()) {
        subscribePeripheralReset(Peripheral::opto, static_cast<Position>(opto));
    }
    // The single devices are registered at position 0.
    for (const Type type : SingleDevices) {
        subscribePeripheralReset(type, 0);
    }
    subscribeHandler("board/reboot", &MqttAdapter::handleRpcManagementReboot);
    // The transfers only admit and start their worker: a refusal while one
    // runs is answered at once, never behind a request that waits.
    subscribeHandler("board/firmwareUpgrade", &MqttAdapter::handleRpcFirmwareUpgrade, Handling::Inline);
    subscribeHandler("board/file/read", &MqttAdapter::handleRpcFileRead, Handling::Inline);
    subscribeHandler("board/file/write", &MqttAdapter::handleRpcFileWrite, Handling::Inline);
    subscribeHandler("board/file/delete", &MqttAdapter::handleRpcFileDelete);
    subscribeHandler("board/file/checksum", &MqttAdapter::handleRpcFileChecksum);
    // A sale's and a feed's own steps never wait behind another client's
    // board request.
    subscribeHandler("transaction/input/start", &MqttAdapter::handleRpcTransactionInputStart, Handling::QueuedApart);
    subscribeHandler("transaction/input/pause", &MqttAdapter::handleRpcTransactionInputPause, Handling::QueuedApart);
    subscribeHandler("transaction/input/accept", &MqttAdapter::handleRpcTransactionInputAccept, Handling::QueuedApart);
    subscribeHandler("transaction/input/cancel", &MqttAdapter::handleRpcTransactionInputCancel, Handling::QueuedApart);
    subscribeHandler("transaction/output", &MqttAdapter::handleRpcTransactionOutput);
    subscribeHandler("transaction/feed/start", &MqttAdapter::handleRpcTransactionFeedStart, Handling::QueuedApart);
    subscribeHandler("transaction/feed/stop", &MqttAdapter::handleRpcTransactionFeedStop, Handling::QueuedApart);
}

// ---- Request ids and progress steps ---------------------------------------------------

void MqttAdapter::resetProgress(uint64_t& step)
{
    // Taken under idMutex because publishProgress and callAdmitted read and write the same step
    // fields under it.
    std::lock_guard<std::mutex> lock(idMutex);
    step = 0;
}

// A request that is no JSON text is refused; one without an unsigned "id"
// names no transaction.
MqttAdapter::TransactionRequest MqttAdapter::readTransactionRequest(const std::string& payload)
{
    // Parse errors answer InvalidArgument, and a missing or non-unsigned "id" answers
    // TransactionNotFound. On success the parsed JSON stays in request.json for the handler's
    // further fields.
    TransactionRequest request;
    request.json = parsePayload(payload);
    if (request.json.is_discarded()) {
        request.refusal = refused();
    } else if (!readId(request.json, request.id)) {
        request.refusal = makeRpcError(Common::TransactionNotFound);
    } else {
        // Cast to size_t to match %zu.
        log(Log::Debug, "Id detected: %zu", static_cast<size_t>(request.id));
    }
    return request;
}

std::string MqttAdapter::notAdmitted(const std::string& id)
{
    // Refused before the engine hears of it: the running operation keeps
    // its completion and its progress.
    log(Log::Info, "Request %s refused: an operation it excludes is running", String::excerpt(id).c_str());
    // The reply carries TransactionInProgress. The request's id is logged only as an excerpt.
    return makeRpcError(Common::TransactionInProgress);
}

void MqttAdapter::holdCompletions(const std::string& id)
{
    std::lock_guard<std::mutex> lock(idMutex);
    // A count, not a flag: two requests with the same id keep the entry until both have released
    // it.
    ++unanswered[id].requests;
}

void MqttAdapter::releaseCompletions(const std::string& id)
{
    // Completions are moved out under the lock and published after it. An id with no entry
    // publishes nothing.
    std::vector<std::pair<std::string, Json>> held;
    {
        std::lock_guard<std::mutex> lock(idMutex);
        const auto found = unanswered.find(id);
        if (found == unanswered.end()) {
            return;
        }
        // Cleared after the move so the vector the map keeps is empty. Later completions then
        // start a new queue while the entry lives on.
        held = std::move(found->second.completions);
        found->second.completions.clear();
        // With two requests under id "a", the first release publishes what is queued and lowers
        // the count to 1. Completions that arrive afterwards are queued until the second release.
        if (--found->second.requests == 0) {
            unanswered.erase(found);
        }
    }
    for (const auto& completion : held) {
        publishMessage(completion.first, completion.second, MQTT::Content::Completion);
    }
}

void MqttAdapter::releaseAfterReply(const std::string& id)
{
    // The callback keeps its own copy of gate and releases only when the pass it takes is granted.
    // Otherwise the held completions stay queued.
    MQTT::Client::afterReply([this, id, gate = gate] {
        const CallGate::Pass pass(*gate);
        if (pass) {
            releaseCompletions(id);
        }
    });
}

std::string MqttAdapter::callAdmitted(std::optional<Operations::Kind> kind, const std::string& id,
                                      const std::function<Common::ErrorCode()>& call, uint64_t* progress)
{
    // The engine's operations say what runs.
    if (kind && engine->getOperations().refusing(*kind)) {
        return notAdmitted(id);
    }
    // A transfer reports every step from 0, whatever one before left; a
    // refused one leaves the running transfer's step as it was.
    std::optional<uint64_t> previousStep;
    // The old step is kept so that an engine refusal can restore the running transfer's progress.
    if (progress != nullptr) {
        std::lock_guard<std::mutex> lock(idMutex);
        previousStep = *progress;
        *progress = 0;
    }
    // The completion may be announced before the engine call returns; it
    // follows the reply all the same.
    holdCompletions(id);
    Common::ErrorCode ec = Common::General;
    try {
        // The engine runs while the RequestScope for this id exists, and holdCompletions above
        // ensures any completion published during the call is queued.
        const Operations::RequestScope request(id);
        ec = call();
    } catch (...) {
        // When the engine throws, the held completions go out at once and the exception continues
        // to the caller. No release is scheduled after a reply.
        releaseCompletions(id);
        throw;
    }
    if (ec != Common::Success && previousStep) {
        std::lock_guard<std::mutex> lock(idMutex);
        *progress = std::max(*progress, *previousStep);
    }
    // Any completion queued so far, or arriving before the reply, is published once the reply has
    // gone out.
    releaseAfterReply(id);
    return ec == Common::Success ? makeRpcSuccess(nullptr) : makeRpcError(ec);
}

// ---- Board --------------------------------------------------------------------------------

std::string MqttAdapter::handleRpcManagementReboot(const std::string&, const std::string&, const std::string& id)
{
    // No payload is read. The only check is that the Reboot kind is admitted.
    return callAdmitted(Operations::Kind::Reboot, id, [this] { return engine->managementReboot(); });
}

std::string MqttAdapter::handleRpcFirmwareUpgrade(const std::string&, const std::string& payload,
                                                  const std::string& id)
{
    // An empty payload is refused before parsing.
    if (payload.empty()) {
        return refused();
    }
    const Json request = parsePayload(payload);
    if (request.is_discarded()) {
        return refused();
    }
    const auto path = request.is_object() ? request.find("path") : request.end();
    if (!request.is_object() || path == request.end()) {
        log(Log::Error, "Missing 'path' field");
        return refused();
    }
    if (!path->is_string()) {
        log(Log::Error, "'path' field is not a string");
        return refused();
    }
    // A reference into request, which lives until this handler returns. Since the engine call runs
    // inside callAdmitted, the name stays valid throughout.
    const std::string& name = path->get_ref<const std::string&>();
    if (!RequestChecks::isAcceptableName(name)) {
        log(Log::Error, "'path' field is not a file name: %s", String::excerpt(name).c_str());
        return refused();
    }
    // A user's upload reports every step from 0, whatever an upload of the
    // engine's own left behind.
    return callAdmitted(Operations::Kind::FirmwareUpgrade, id,
                        [this, &name] { return engine->otaFirmwareDownload(name); }, &firmwareUpgradeProgressStep);
}

std::string MqttAdapter::handleRpcFileRead(const std::string&, const std::string& payload, const std::string& id)
{
    // Both names are required. A discarded or non-object payload fails readName, so it needs no
    // separate check.
    const Json request = parsePayload(payload);
    std::string local;
    std::string remote;
    if (!readName(request, "local", local) || !readName(request, "remote", remote)) {
        return refused();
    }
    return callAdmitted(Operations::Kind::FileRead, id,
                        [this, &local, &remote] { return engine->fileRead(remote, local); }, &fileReadProgressStep);
}

std::string MqttAdapter::handleRpcFileWrite(const std::string&, const std::string& payload, const std::string& id)
{
    const Json request = parsePayload(payload);
    FileWriteJob job;
    if (!readName(request, "local", job.local) || !readName(request, "remote", job.remote)) {
        return refused();
    }

    // Admitted before the file is read: a refusal reads nothing, holds no
    // bytes and starts no worker. The write is the engine's operation until
    // the worker has announced its end.
    if (engine->getOperations().refusing(Operations::Kind::FileWrite)) {
        return notAdmitted(id);
    }
    // begin can still fail after refusing said no, and that failure is answered the same way. The
    // ticket travels with the job to the worker.
    job.ticket = engine->getOperations().begin(Operations::Kind::FileWrite);
    if (!job.ticket) {
        return notAdmitted(id);
    }
    job.id = id;

    // Only a file inside the engine's files directory may be sent, and it is
    // read before the worker starts: a refused or missing file leaves no
    // pending id and no completion.
    const std::string directory = engine->getFilesDirectory();
    LocalFiles::Target target;
    Common::ErrorCode ec =
        directory.empty() ? Common::FileNotFound : LocalFiles::resolve(directory, job.local, target);
    if (ec == Common::Success) {
        ec = target.read(job.bytes);
    }
    if (ec != Common::Success) {
        log(Log::Error, "Could not read local file '%s': %s", String::excerpt(job.local).c_str(),
            Common::ec2str(ec).c_str());
        return makeRpcError(ec);
    }
    job.readCode = ec;

    // Progress restarts at 0 and the id is held before the worker exists, so no completion can
    // overtake this reply.
    resetProgress(fileWriteProgressStep);
    holdCompletions(id);
    {
        std::lock_guard<std::mutex> lock(fileWriters->mutex);
        // Counted before the thread is started, so anyone waiting on running sees this worker from
        // the start.
        ++fileWriters->running;
    }
    try {
        std::thread(&MqttAdapter::runFileWrite, this, engine, fileWriters, std::move(job)).detach();
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> lock(fileWriters->mutex);
            --fileWriters->running;
        }
        fileWriters->ended.notify_all();
        log(Log::Error, "Could not start the file write: %s", e.what());
        releaseCompletions(id);
        return makeRpcError(Common::General);
    }
    // The reply only says the write started. Its result arrives in the completion under the same
    // id.
    releaseAfterReply(id);
    return makeRpcSuccess(nullptr);
}

// The worker holds the engine and the shared worker record itself: they
// outlive the adapter if need be. The adapter is touched only under the
// record's lock and only while it is there, since its destructor waits for
// this worker no longer than its bound.
void MqttAdapter::runFileWrite(MqttAdapter* adapter, std::shared_ptr<Engine> board,
                               std::shared_ptr<FileWriters> writers, FileWriteJob job)
{
    // Stays General when the engine throws. The exception text is kept in failure for the log
    // under the lock.
    Common::ErrorCode ec = Common::General;
    std::string failure;
    try {
        ec = board->fileWrite(job.bytes, job.remote);
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown exception";
    }
    // Held through the completion and the decrement, so the adapter cannot be destroyed while the
    // callback uses it.
    std::unique_lock<std::mutex> lock(writers->mutex);
    job.ticket.complete([&] {
        // Once the adapter is flagged gone, the worker still completes the ticket and lowers the
        // count, but publishes nothing.
        if (writers->adapterGone) {
            return;
        }
        // Held while the completion goes out, so the adapter cannot go
        // away under it.
        if (!failure.empty()) {
            adapter->log(Log::Error, "File write failed: %s", failure.c_str());
        }
        adapter->onFileWriteFinished(ec, job.id);
    });
    // Lowered under the lock and notified after it is released, so a waiter that wakes can take
    // the lock at once.
    --writers->running;
    lock.unlock();
    writers->ended.notify_all();
}

std::string MqttAdapter::handleRpcFileDelete(const std::string&, const std::string& payload, const std::string&)
{
    std::string remote;
    if (!readName(parsePayload(payload), "remote", remote)) {
        return refused();
    }
    // Answered with the engine's result right away. No request id is held and no completion
    // follows.
    return replyFor(engine->fileDelete(remote));
}

std::string MqttAdapter::handleRpcFileChecksum(const std::string&, const std::string& payload, const std::string&)
{
    std::string remote;
    if (!readName(parsePayload(payload), "remote", remote)) {
        return refused();
    }
    // The checksum is written as lowercase hex, two characters per byte, so a byte 0x0a becomes
    // "0a". digits holds the two characters plus the terminator.
    Engine::HardwareId md5 {};
    const Common::ErrorCode ec = engine->fileChecksum(remote, md5);
    if (ec != Common::Success) {
        return makeRpcError(ec);
    }
    std::string text;
    for (const uint8_t byte : md5) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return makeRpcSuccess(Json {{"checksum", text}});
}

// ---- Coin flows ----------------------------------------------------------------------------

std::string MqttAdapter::handleRpcTransactionInputStart(const std::string&, const std::string&,
                                                        const std::string& id)
{
    // Admitted as Sale. Its later completions are found through the announced Sale operation.
    return callAdmitted(Operations::Kind::Sale, id, [this] { return engine->transactionInputStart(); });
}

std::string MqttAdapter::handleRpcTransactionInputPause(const std::string&, const std::string&, const std::string&)
{
    PositionMap virtualEscrow;
    StorageMap physicalEscrow;
    // A pause answers directly with the escrow split into physical and virtual. No id is held and
    // callAdmitted is not used.
    const Common::ErrorCode ec = engine->transactionInputPause(virtualEscrow, physicalEscrow);
    if (ec != Common::Success) {
        return makeRpcError(ec);
    }
    const Json data {{"escrow", {{"physical", physicalEscrow.toJson()}, {"virtual", virtualEscrow.toJson()}}}};
    // Republished only after a successful pause.
    republish({"register"});
    return makeRpcSuccess(data);
}

std::string MqttAdapter::handleRpcTransactionInputAccept(const std::string&, const std::string&,
                                                         const std::string& id)
{
    // Not checked against running operations. The id is still held, so the accept's completion
    // cannot precede this reply.
    return callAdmitted(std::nullopt, id, [this] { return engine->transactionInputAccept(); });
}

std::string MqttAdapter::handleRpcTransactionInputCancel(const std::string&, const std::string&,
                                                         const std::string& id)
{
    return callAdmitted(std::nullopt, id, [this] { return engine->transactionInputCancel(); });
}

std::string MqttAdapter::handleRpcTransactionOutput(const std::string&, const std::string& payload,
                                                    const std::string& id)
{
    const Json request = parsePayload(payload);
    if (request.is_discarded()) {
        return refused();
    }
    // Each map's own error code is returned as is, and the carousels are checked before the
    // hoppers.
    const auto carousels = extractPositionMap(request, "carousel");
    if (carousels.first != Common::Success) {
        return makeRpcError(carousels.first);
    }
    const auto hoppers = extractPositionMap(request, "hopper");
    if (hoppers.first != Common::Success) {
        return makeRpcError(hoppers.first);
    }
    // Counts of 0 would open and close a board transaction that moves
    // nothing.
    const auto nothingToMove = [](const PositionMap& map) {
        // An empty map counts as nothing to move. Carousels {1: 0} with no hoppers is refused as
        // empty.
        return std::all_of(map.begin(), map.end(), [](const auto& entry) { return entry.second == 0; });
    };
    if (nothingToMove(carousels.second) && nothingToMove(hoppers.second)) {
        log(Log::Error, "Request was empty");
        return refused();
    }
    // The maps are captured by reference, which is valid because the engine call runs inside
    // callAdmitted.
    return callAdmitted(Operations::Kind::Output, id, [this, &carousels, &hoppers] {
        return engine->transactionOutput(carousels.second, hoppers.second);
    });
}

std::string MqttAdapter::handleRpcTransactionFeedStart(const std::string&, const std::string&, const std::string& id)
{
    return callAdmitted(Operations::Kind::Feed, id, [this] { return engine->transactionFeedStart(); });
}

std::string MqttAdapter::handleRpcTransactionFeedStop(const std::string&, const std::string&, const std::string&)
{
    // Answered with the engine's result only. The feed's end is reported by the completion under
    // the request that started it.
    return replyFor(engine->transactionFeedStop());
}

// ---- Peripherals ---------------------------------------------------------------------------

namespace {

// The count of an empty request: none given means all coins (0). A count
// that is given must be an unsigned integer, and a payload given must be
// an object; otherwise false.
bool readEmptyCount(const std::string& payload, uint64_t& count)
{
    count = 0;
    // An empty payload means all coins. A non-object payload, or a "count" that is not an unsigned
    // integer, is refused, e.g. "[1]" or {"count": -1}.
    if (payload.empty()) {
        return true;
    }
    const Json request = parsePayload(payload);
    if (!request.is_object()) {
        return false;
    }
    const auto it = request.find("count");
    if (it == request.end()) {
        return true;
    }
    if (!isUnsigned(*it)) {
        return false;
    }
    count = it->get<uint64_t>();
    return true;
}

} // namespace

std::string MqttAdapter::handleRpcTransactionEmptyCarousel(Position position, const std::string&,
                                                           const std::string& payload, const std::string& id)
{
    uint64_t count = 0;
    if (!readEmptyCount(payload, count)) {
        // Passwords are masked before the excerpt is logged.
        log(Log::Error, "'count' is not an unsigned integer in: %s",
            String::excerpt(MQTT::maskPasswords(payload)).c_str());
        return refused();
    }
    // The position and count are captured by value.
    return callAdmitted(Operations::Kind::Emptying, id,
                         [this, position, count] { return engine->transactionEmptyCarousel(position, count); });
}

std::string MqttAdapter::handleRpcTransactionEmptyHopper(Position position, const std::string&,
                                                         const std::string& payload, const std::string& id)
{
    uint64_t count = 0;
    if (!readEmptyCount(payload, count)) {
        log(Log::Error, "'count' is not an unsigned integer in: %s",
            String::excerpt(MQTT::maskPasswords(payload)).c_str());
        return refused();
    }
    return callAdmitted(Operations::Kind::Emptying, id,
                         [this, position, count] { return engine->transactionEmptyHopper(position, count); });
}

std::string MqttAdapter::handleRpcCarouselAlign(Position position, const std::string&, const std::string&,
                                                const std::string& id)
{
    return callAdmitted(Operations::Kind::Align, id, [this, position] { return engine->alignCarousel(position); });
}

std::string MqttAdapter::handleRpcHopperConfigure(Position position, const std::string&, const std::string& payload,
                                                  const std::string&)
{
    const Json request = parsePayload(payload);
    if (request.is_discarded()) {
        return refused();
    }
    // Read in order: "value" first, then "count". The first bad key refuses the request, and the
    // two numbers reach configureHopper in that order.
    uint64_t numbers[2] = {0, 0};
    const char* const keys[2] = {"value", "count"};
    for (int i = 0; i < 2; ++i) {
        const auto it = request.is_object() ? request.find(keys[i]) : request.end();
        if (!request.is_object() || it == request.end() || !isUnsigned(*it)) {
            log(Log::Warning, "%s fields is not unsigned int", keys[i]);
            return refused();
        }
        // Both are 32-bit fields: a larger number is refused, never cut.
        if (!RequestChecks::readUnsigned(*it, Max32, numbers[i])) {
            log(Log::Warning, "%s field is larger than 32 bits", keys[i]);
            return refused();
        }
    }
    const Common::ErrorCode ec = engine->configureHopper(position, numbers[0], numbers[1]);
    if (ec != Common::Success) {
        return makeRpcError(ec);
    }
    // The configuration and register are republished only after a successful configure.
    republish({"configuration", "register"});
    return makeRpcSuccess(nullptr);
}

std::string MqttAdapter::handleRpcManagementPeripheralReset(Type type, Position position, const std::string&,
                                                            const std::string&, const std::string&)
{
    // Answered with the engine's result. Nothing is held and nothing is republished.
    return replyFor(engine->managementPeripheralReset(type, position));
}

// ---- Handlers no RPC name reaches --------------------------------------------------------

std::string MqttAdapter::handleRpcMaintenanceTransactionStart(const std::string&, const std::string&,
                                                              const std::string&)
{
    uint64_t transaction = 0;
    const Common::ErrorCode ec = engine->maintenanceTransactionStart(transaction);
    if (ec != Common::Success) {
        return makeRpcError(ec);
    }
    // The reply carries the number of the board transaction the engine opened.
    return makeRpcSuccess(Json {{"id", transaction}});
}

std::string MqttAdapter::handleRpcMaintenanceManagementTransactionStatus(const std::string&, const std::string&,
                                                                         const std::string&)
{
    uint64_t transaction = 0;
    bool tampered = false;
    Engine::HardwareId head {};
    const Common::ErrorCode ec = engine->maintenanceManagementTransactionStatus(transaction, tampered, head);
    if (ec != Common::Success) {
        return makeRpcError(ec);
    }
    // The head is written with the MD5 text form and the uuid-free status fields.
    return makeRpcSuccess(Json {{"head", Common::MD5::toString(head)}, {"id", transaction}, {"tampered", tampered}});
}

std::string MqttAdapter::handleRpcCacher(const std::string&, const std::string&, const std::string&)
{
    engine->maintenanceCacher();
    // Replies with null data after the engine call.
    return makeRpcSuccess(nullptr);
}

std::string MqttAdapter::handleRpcMaintenanceManagementTransactionReset(const std::string&, const std::string&,
                                                                       const std::string&)
{
    return replyFor(engine->maintenanceManagementTransactionReset());
}

std::string MqttAdapter::handleRpcManagementScratchpadClear(uint8_t slot, const std::string&, const std::string&,
                                                            const std::string&)
{
    uint32_t value = 0;
    const Common::ErrorCode ec = engine->managementScratchpadClear(slot, value);
    // The value filled in by the engine is sent only when the code is Success.
    return replyFor(ec, value);
}

std::string MqttAdapter::handleRpcHandsake(const std::string&, const std::string&, const std::string&)
{
    return replyFor(engine->handshake());
}

std::string MqttAdapter::handleRpcMaintenanceTransactionStop(const std::string&, const std::string& payload,
                                                             const std::string&)
{
    const TransactionRequest transaction = readTransactionRequest(payload);
    if (transaction.refusal) {
        return *transaction.refusal;
    }
    // The rest of the payload is not read. Only the id matters for stopping.
    const uint64_t id = transaction.id;
    return replyFor(engine->maintenanceTransactionStop(id));
}

std::string MqttAdapter::handleRpcMaintenanceTransactionStatus(const std::string&, const std::string& payload,
                                                               const std::string&)
{
    const TransactionRequest transaction = readTransactionRequest(payload);
    if (transaction.refusal) {
        return *transaction.refusal;
    }
    const uint64_t id = transaction.id;
    uint32_t timestamp = 0;
    Engine::HardwareId uuid {};
    Engine::HardwareId hash {};
    Engine::TransactionState state;
    bool dirty = false;
    uint8_t actionCount = 0;
    const Common::ErrorCode ec =
        engine->maintenanceTransactionStatus(id, timestamp, uuid, hash, state, dirty, actionCount);
    if (ec != Common::Success) {
        return makeRpcError(ec);
    }
    // The hash is written in MD5 text form and the uuid in hardware id form. The state is given as
    // its own JSON.
    return makeRpcSuccess(Json {{"actionCount", actionCount},
                                {"dirty", dirty},
                                {"hash", Common::MD5::toString(hash)},
                                {"id", id},
                                {"state", state.toJson()},
                                {"timestamp", timestamp},
                                {"uuid", CoinBoard::hardwareIdToStr(uuid)}});
}

std::string MqttAdapter::handleRpcMaintenanceTransactionActionStatus(const std::string&, const std::string& payload,
                                                                     const std::string&)
{
    const TransactionRequest transaction = readTransactionRequest(payload);
    if (transaction.refusal) {
        return *transaction.refusal;
    }
    const Json& request = transaction.json;
    const uint64_t id = transaction.id;
    uint8_t index = 0;
    // The action index must fit in eight bits. A missing or larger index is refused.
    if (!readSmall(request, "index", index)) {
        return refused();
    }
    Engine::Action action;
    const Common::ErrorCode ec = engine->maintenanceTransactionActionStatus(id, index, action);
    if (ec != Common::Success) {
        return makeRpcError(ec);
    }
    using Action = CoinBoard::Transaction::Action;
    // The code and the type are each sent as a number together with its description.
    return makeRpcSuccess(Json {
        {"bytes", Common::Helpers::hexStr(action.payload)},
        {"id", id},
        {"result", {{"code", static_cast<int>(action.code)}, {"description", Action::codeToStr(action.code)}}},
        {"state", action.state.toJson()},
        {"type", {{"code", static_cast<int>(action.type)}, {"description", Action::typeToStr(action.type)}}}});
}

std::string MqttAdapter::handleRpcMaintenanceTransactionActionCancel(const std::string&, const std::string& payload,
                                                                     const std::string&)
{
    const TransactionRequest transaction = readTransactionRequest(payload);
    if (transaction.refusal) {
        return *transaction.refusal;
    }
    const Json& request = transaction.json;
    const uint64_t id = transaction.id;
    uint8_t index = 0;
    if (!readSmall(request, "index", index)) {
        return refused();
    }
    return replyFor(engine->maintenanceTransactionActionCancel(id, index));
}

std::string MqttAdapter::handleRpcMaintenanceTransactionActionInput(const std::string&, const std::string& payload,
                                                                    const std::string&)
{
    const TransactionRequest transaction = readTransactionRequest(payload);
    if (transaction.refusal) {
        return *transaction.refusal;
    }
    const uint64_t id = transaction.id;
    uint8_t index = 0;
    // The index is an output: the engine fills it in, and it is sent only on success.
    const Common::ErrorCode ec = engine->maintenanceTransactionActionInput(id, index);
    return replyFor(ec, Json {{"index", index}});
}

std::string MqttAdapter::handleRpcMaintenanceTransactionActionCarousel(const std::string&,
                                                                       const std::string& payload,
                                                                       const std::string&)
{
    return maintenanceDrop(payload, &Engine::maintenanceTransactionActionCarousel);
}

std::string MqttAdapter::handleRpcMaintenanceTransactionActionHopper(const std::string&, const std::string& payload,
                                                                     const std::string&)
{
    return maintenanceDrop(payload, &Engine::maintenanceTransactionActionHopper);
}

// Shared by the carousel and hopper drops. drop picks the Engine member, and both send the index
// the engine fills in.
std::string MqttAdapter::maintenanceDrop(const std::string& payload, DropAction drop)
{
    const TransactionRequest transaction = readTransactionRequest(payload);
    if (transaction.refusal) {
        return *transaction.refusal;
    }
    Position position = 0;
    // The position goes through readSmall's eight-bit reference, so it is bound to 0 to 255
    // whatever the layout holds.
    if (!readSmall(transaction.json, "position", position)) {
        return refused();
    }
    uint8_t index = 0;
    const Common::ErrorCode ec = ((*engine).*drop)(transaction.id, position, index);
    return replyFor(ec, Json {{"index", index}});
}

std::string MqttAdapter::handleRpcMaintenanceTransactionActionEscrow(const std::string&, const std::string& payload,
                                                                     const std::string&)
{
    const TransactionRequest transaction = readTransactionRequest(payload);
    if (transaction.refusal) {
        return *transaction.refusal;
    }
    const Json& request = transaction.json;
    const uint64_t id = transaction.id;
    const auto direction = request.find("direction");
    if (direction == request.end() || !direction->is_string()) {
        return refused();
    }
    // Only the exact string "coinbox" selects the coinbox. Any other string, including "Coinbox",
    // sends the escrow to the user.
    const CoinBoard::EscrowDirection to = direction->get<std::string>() == "coinbox"
        ? CoinBoard::EscrowDirection::Coinbox
        : CoinBoard::EscrowDirection::User;
    uint8_t index = 0;
    const Common::ErrorCode ec = engine->maintenanceTransactionActionEscrow(id, to, index);
    return replyFor(ec, Json {{"index", index}});
}

std::string MqttAdapter::handleRpcManagementHeartbeat(const std::string&, const std::string& payload,
                                                      const std::string&)
{
    uint64_t number = 0;
    // The payload is a bare number, not an object. Values above 32 bits, or anything that is not
    // an unsigned number, are refused.
    if (!RequestChecks::readUnsigned(parsePayload(payload), Max32, number)) {
        return refused();
    }
    uint32_t value = static_cast<uint32_t>(number);
    const Common::ErrorCode ec = engine->managementHeartbeat(value);
    // The value the engine leaves in value after the call is the reply's data, and it is sent only
    // on Success.
    return replyFor(ec, value);
}

std::string MqttAdapter::handleRpcDeviceHeartbeat(const std::string&, const std::string& payload, const std::string&)
{
    uint64_t number = 0;
    if (!RequestChecks::readUnsigned(parsePayload(payload), Max32, number)) {
        return refused();
    }
    uint32_t value = static_cast<uint32_t>(number);
    // Reads its payload the same way as the management heartbeat and answers with the engine's
    // value in the same way.
    const Common::ErrorCode ec = engine->deviceHeartbeat(value);
    return replyFor(ec, value);
}
