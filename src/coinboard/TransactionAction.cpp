/*
 * Implements the board action's state byte and the action's JSON form, plus mappings between
 * result codes, names and error codes. toJson writes the type, result code with its description,
 * state flags, args and payload. fromJson reads these back with a strict check on each field and
 * logs one error line at the first fault. Type, code, args and payload survive a round trip
 * unchanged, but state bits other than the five named ones are not written and come back cleared.
 */
#include "coinboard/TransactionAction.h"

#include <limits>

#include "Log.h"

namespace CoinBoard {
namespace Transaction {

namespace {

// A byte-wide JSON field: a non-negative integer up to 255, or a boolean
// (read as 1 or 0). Anything else, a float or an out-of-range number
// included, is refused rather than truncated.
bool readByte(const nlohmann::json& j, uint8_t& out)
{
    if (j.is_boolean()) {
        out = j.get<bool>() ? 1 : 0;
        return true;
    }
    // A non-negative integer from parsed JSON is held as unsigned and handled here; the signed
    // branch below then catches negative values. Floats match neither branch and are refused.
    if (j.is_number_unsigned()) {
        const uint64_t v = j.get<uint64_t>();
        if (v > 0xFF) {
            return false;
        }
        out = static_cast<uint8_t>(v);
        return true;
    }
    if (j.is_number_integer()) {
        const int64_t v = j.get<int64_t>();
        if (v < 0 || v > 0xFF) {
            return false;
        }
        out = static_cast<uint8_t>(v);
        return true;
    }
    return false;
}

// Unlike readByte, this has no boolean branch, so true in args is refused; the accepted range is 0
// to 4294967295.
bool readUInt32(const nlohmann::json& j, uint32_t& out)
{
    if (j.is_number_unsigned()) {
        const uint64_t v = j.get<uint64_t>();
        if (v > std::numeric_limits<uint32_t>::max()) {
            return false;
        }
        out = static_cast<uint32_t>(v);
        return true;
    }
    if (j.is_number_integer()) {
        const int64_t v = j.get<int64_t>();
        // For example, -1 and 4294967296 are both refused.
        if (v < 0 || v > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
            return false;
        }
        out = static_cast<uint32_t>(v);
        return true;
    }
    return false;
}

// A type byte read as a number can hold any value, but only these four have names.
bool isNamedType(Action::Type type)
{
    switch (type) {
    case Action::Type::Input:
    case Action::Type::Carousel:
    case Action::Type::Hopper:
    case Action::Type::Escrow:
        return true;
    }
    return false;
}

// Matches typeToStr exactly, so "Carousel" is accepted while "carousel" and "Unknown" are refused.
bool readTypeName(const std::string& text, Action::Type& type)
{
    for (const Action::Type named : { Action::Type::Input, Action::Type::Carousel, Action::Type::Hopper,
                                      Action::Type::Escrow }) {
        if (text == Action::typeToStr(named)) {
            type = named;
            return true;
        }
    }
    return false;
}

// Compact JSON text for an error line; never throws, whatever strings hold.
std::string jsonText(const nlohmann::json& j)
{
    // The replace handler substitutes bytes that are not valid UTF-8 instead of throwing from
    // dump.
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

// ---- Action::State ----------------------------------------------------------

Action::State::State(uint8_t bits)
    : bits(bits)
{
}

uint8_t Action::State::value() const
{
    return bits;
}

// Pending means no bits at all: 0x10 alone is neither pending nor any named flag.
bool Action::State::isPending() const
{
    return bits == 0;
}

bool Action::State::isInitialized() const
{
    return (bits & Init) != 0;
}

bool Action::State::isExecuted() const
{
    return (bits & Execute) != 0;
}

bool Action::State::isFinished() const
{
    return (bits & Finished) != 0;
}

bool Action::State::isStopped() const
{
    return (bits & Stop) != 0;
}

bool Action::State::hasError() const
{
    return (bits & Error) != 0;
}

// Only the five named bits and pending are written, so an unnamed bit such as 0x10 leaves no trace
// in the object.
nlohmann::json Action::State::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    j["error"] = hasError();
    j["execute"] = isExecuted();
    j["finished"] = isFinished();
    j["init"] = isInitialized();
    j["pending"] = isPending();
    j["stop"] = isStopped();
    return j;
}

bool Action::State::operator==(const State& other) const
{
    return bits == other.bits;
}

bool Action::State::operator!=(const State& other) const
{
    return bits != other.bits;
}

// ---- Action -----------------------------------------------------------------

std::string Action::typeToStr(Type type)
{
    switch (type) {
    case Type::Input:
        return "Input";
    case Type::Carousel:
        return "Carousel";
    case Type::Hopper:
        return "Hopper";
    case Type::Escrow:
        return "Escrow";
    }
    // toJson never writes this text; it writes an unnamed type as its number instead.
    return "Unknown";
}

std::string Action::codeToStr(Code code)
{
    switch (code) {
    case Code::Ok:
        return "Ok";
    case Code::Interrupt:
        return "Interrupt";
    case Code::Inhibit:
        return "Inhibit";
    case Code::GeneralError:
        return "GeneralError";
    case Code::ArgumentError:
        return "ArgumentError";
    case Code::HardwareError:
        return "HardwareError";
    case Code::CoinError:
        return "CoinError";
    }
    return "UnknownError";
}

Common::ErrorCode Action::codeToEc(Code code)
{
    switch (code) {
    case Code::Ok:
        return Common::ErrorCode::Success;
    case Code::Interrupt:
        return Common::ErrorCode::ActionInterrupt;
    case Code::Inhibit:
        return Common::ErrorCode::ActionInhibit;
    case Code::GeneralError:
        return Common::ErrorCode::General;
    case Code::ArgumentError:
        return Common::ErrorCode::InvalidArgument;
    case Code::HardwareError:
        return Common::ErrorCode::Device;
    case Code::CoinError:
        return Common::ErrorCode::ActionCoin;
    }
    // Reached for a byte with no name, for example 0x42, and logs a warning on every call.
    Log::warning("Unknown action code 0x%02x", static_cast<unsigned>(code));
    return Common::ErrorCode::General;
}

// Reverses codeToEc for the error and warning codes. Success and any other code give NoCodeByte
// (0xFF), while an unnamed code byte goes through General and comes back as 0x80.
uint8_t Action::ecToByte(Common::ErrorCode ec)
{
    switch (ec) {
    case Common::ErrorCode::ActionInterrupt:
        return static_cast<uint8_t>(Code::Interrupt);
    case Common::ErrorCode::ActionInhibit:
        return static_cast<uint8_t>(Code::Inhibit);
    case Common::ErrorCode::General:
        return static_cast<uint8_t>(Code::GeneralError);
    case Common::ErrorCode::InvalidArgument:
        return static_cast<uint8_t>(Code::ArgumentError);
    case Common::ErrorCode::Device:
        return static_cast<uint8_t>(Code::HardwareError);
    case Common::ErrorCode::ActionCoin:
        return static_cast<uint8_t>(Code::CoinError);
    default:
        return NoCodeByte;
    }
}

nlohmann::json Action::toJson() const
{
    nlohmann::json argsJson = nlohmann::json::array();
    for (uint32_t a : args) {
        argsJson.push_back(a);
    }
    nlohmann::json payloadJson = nlohmann::json::array();
    for (uint8_t b : payload) {
        // Each byte is written as a number from 0 to 255.
        payloadJson.push_back(static_cast<unsigned>(b));
    }
    nlohmann::json result = nlohmann::json::object();
    // The code is written as its number even when unnamed, in which case the description reads
    // "UnknownError".
    result["code"] = static_cast<unsigned>(code);
    result["description"] = codeToStr(code);

    nlohmann::json j = nlohmann::json::object();
    j["args"] = std::move(argsJson);
    j["payload"] = std::move(payloadJson);
    j["result"] = std::move(result);
    j["state"] = state.toJson();
    // A type byte without a name is written as its number, so that it reads
    // back as the same byte.
    if (isNamedType(type)) {
        j["type"] = typeToStr(type);
    } else {
        j["type"] = static_cast<unsigned>(type);
    }
    return j;
}

// Checks run in the order type, result.code, state object, args, state members and payload, and
// each field is assigned as soon as it passes.
bool Action::fromJson(const nlohmann::json& j)
{
    // type (find gives end() on anything that is not an object)
    auto it = j.find("type");
    // is_number also matches floats; readByte then refuses a value such as 1.5 as not valid.
    if (it != j.end() && it->is_number()) {
        // a type byte without a name, as toJson writes it
        uint8_t typeByte = 0;
        if (!readByte(*it, typeByte)) {
            Log::error("Could not parse action: 'type' is not valid(%s)", jsonText(*it).c_str());
            return false;
        }
        // Any byte from 0 to 255 is accepted here, which matches the numeric form toJson writes
        // for an unnamed type.
        type = static_cast<Type>(typeByte);
    } else if (it == j.end() || !it->is_string()) {
        Log::error("Could not parse action: 'type' is not string");
        return false;
    } else if (!readTypeName(it->get_ref<const std::string&>(), type)) {
        Log::error("Could not parse action: 'type' is not valid(%s)", it->get_ref<const std::string&>().c_str());
        return false;
    }

    // result/code
    it = j.find("result");
    if (it == j.end() || !it->is_object()) {
        Log::error("Could not parse action: 'result' is not object");
        return false;
    }
    auto codeIt = it->find("code");
    if (codeIt == it->end()) {
        Log::error("Could not parse action: 'code' is missing");
        return false;
    }
    // Booleans pass this check because readByte reads them as 1 or 0.
    if (!codeIt->is_number() && !codeIt->is_boolean()) {
        Log::error("Could not parse action: 'code' is not number");
        return false;
    }
    uint8_t codeByte = 0;
    if (!readByte(*codeIt, codeByte)) {
        Log::error("Could not parse action: 'code' is not valid (%s)", jsonText(*codeIt).c_str());
        return false;
    }
    code = static_cast<Code>(codeByte);

    // state must be an object; its members are read after the arguments
    auto stateIt = j.find("state");
    // Checking this here means a missing state object fails before args is overwritten.
    if (stateIt == j.end() || !stateIt->is_object()) {
        Log::error("Could not parse action: 'state' is not object");
        return false;
    }

    // args
    it = j.find("args");
    if (it == j.end() || !it->is_array()) {
        Log::error("Could not parse action: 'args' is not array");
        return false;
    }
    // args is cleared only once its array is found, but a bad element partway through leaves the
    // values read so far.
    args.clear();
    for (const auto& element : *it) {
        uint32_t value = 0;
        if (!readUInt32(element, value)) {
            Log::error("Could not parse action: 'argument' is not integer");
            return false;
        }
        args.push_back(value);
    }

    // state members, rebuilt from no bits
    uint8_t bits = 0;
    // Members arrive sorted by key: error, execute, finished, init, pending, stop. For example,
    // {"error":true,"pending":true,"stop":true} gives 0, because pending clears the earlier bits
    // and ends the loop before stop or any later key is examined.
    for (auto member = stateIt->begin(); member != stateIt->end(); ++member) {
        const std::string& key = member.key();
        uint8_t bit = 0;
        if (key == "pending") {
            bit = 0;
        } else if (key == "execute") {
            bit = State::Execute;
        } else if (key == "finished") {
            bit = State::Finished;
        } else if (key == "init") {
            bit = State::Init;
        } else if (key == "stop") {
            bit = State::Stop;
        } else if (key == "error") {
            bit = State::Error;
        } else {
            Log::error("Could not parse action: 'state' is not valid (%s)", key.c_str());
            return false;
        }
        // The key is checked before its value, so an unknown key is reported by name even when its
        // value is not boolean.
        if (!member->is_boolean()) {
            Log::error("Could not parse action: 'state' member '%s' is not boolean", key.c_str());
            return false;
        }
        const bool on = member->get<bool>();
        if (key == "pending") {
            if (on) {
                bits = 0;
                break;
            }
            // "pending": false carries no bit and changes nothing.
            continue;
        }
        if (on) {
            bits = static_cast<uint8_t>(bits | bit);
        } else {
            bits = static_cast<uint8_t>(bits & ~bit);
        }
    }
    // The state is assigned only after args has been replaced.
    state = State(bits);

    // payload
    it = j.find("payload");
    if (it == j.end() || !it->is_array()) {
        Log::error("Could not parse action: 'payload' is not array");
        return false;
    }
    // The bytes are collected in a local vector, so unlike args, payload is replaced only when
    // every element is valid.
    std::vector<uint8_t> bytes;
    bytes.reserve(it->size());
    for (const auto& element : *it) {
        uint8_t b = 0;
        if (!readByte(element, b)) {
            Log::error("Could not parse action: 'payload' byte is not valid (%s)", jsonText(element).c_str());
            return false;
        }
        bytes.push_back(b);
    }
    payload = std::move(bytes);
    return true;
}

bool Action::failed() const
{
    // Inhibit (0x41) without the error bit does not count as failed, while GeneralError (0x80) or
    // the error bit alone does.
    return state.hasError() || static_cast<uint8_t>(code) >= static_cast<uint8_t>(Code::GeneralError);
}

bool Action::operator==(const Action& other) const
{
    // States are compared as raw bytes, so unnamed bits count toward equality.
    return type == other.type && code == other.code && state == other.state && payload == other.payload
        && args == other.args;
}

bool Action::operator!=(const Action& other) const
{
    return !(*this == other);
}

} // namespace Transaction
} // namespace CoinBoard
