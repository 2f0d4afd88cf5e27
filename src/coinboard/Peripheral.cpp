/*
 * Turns the board's one-byte peripheral kinds, optical-sensor positions and per-kind status bytes
 * into names, and converts the 24-byte peripheral identifier to and from colon-grouped hex text.
 * Each name function switches over the named enumerators and returns a fallback text for any byte
 * that has no case. statusToStr chooses the per-kind function from the type byte and casts the raw
 * status into that kind's enum. idFromStr accepts the shape idToStr writes and fills the
 * identifier only after every check has passed.
 */
#include "coinboard/Peripheral.h"

#include <algorithm>
#include <stdexcept>

#include "String.h"

namespace CoinBoard {
namespace Peripheral {

namespace {

// Fallback shared by the kind and status names; opto positions return their own fallback text
// instead.
const char* const kUndefined = "Undefined";

// 24 bytes give 48 hex digits, plus 3 separators, for 51 characters.
constexpr size_t kIdTextLength = 51;
// A ':' goes before every sixth byte, so 24 bytes form 4 groups of 12 digits.
constexpr size_t kIdGroupBytes = 6;

} // namespace

std::string typeToStr(Type type)
{
    switch (type) {
    case Type::antipin: return "antipin";
    case Type::validator: return "validator";
    case Type::carousel: return "carousel";
    case Type::escrow: return "escrow";
    case Type::coinbox: return "coinbox";
    case Type::hopper: return "hopper";
    case Type::opto: return "opto";
    }
    // Reached when the byte cast to Type matches no case, for example 7 from the wire; with no
    // default label, a compiler can warn when an enumerator lacks a case.
    return kUndefined;
}

std::string optoToStr(OptoPosition position)
{
    switch (position) {
    case OptoPosition::antipin: return "antipin";
    case OptoPosition::carousel_output: return "carousel_output";
    case OptoPosition::carousel_reject: return "carousel_reject";
    case OptoPosition::coin_pocket: return "coin_pocket";
    }
    return "Undefined-opto-position";
}

std::string carouselStatusToStr(CarouselStatus status)
{
    switch (status) {
    case CarouselStatus::Ok: return "Ok";
    case CarouselStatus::Removed: return "Removed";
    case CarouselStatus::GeneralError: return "GeneralError";
    case CarouselStatus::NoCoinError: return "NoCoinError";
    case CarouselStatus::ShutterError: return "ShutterError";
    case CarouselStatus::DrumError: return "DrumError";
    case CarouselStatus::OptoError: return "OptoError";
    case CarouselStatus::I2cError: return "I2cError";
    case CarouselStatus::IdError: return "IdError";
    }
    return kUndefined;
}

std::string hopperStatusToStr(HopperStatus status)
{
    switch (status) {
    case HopperStatus::Ok: return "Ok";
    case HopperStatus::Low: return "Low";
    case HopperStatus::Full: return "Full";
    case HopperStatus::Removed: return "Removed";
    case HopperStatus::GeneralError: return "GeneralError";
    case HopperStatus::SensorError: return "SensorError";
    case HopperStatus::CoinError: return "CoinError";
    case HopperStatus::LevelError: return "LevelError";
    case HopperStatus::BusError: return "BusError";
    }
    return kUndefined;
}

std::string coinboxStatusToStr(CoinboxStatus status)
{
    switch (status) {
    case CoinboxStatus::Ok: return "Ok";
    case CoinboxStatus::Removed: return "Removed";
    case CoinboxStatus::GeneralError: return "GeneralError";
    case CoinboxStatus::BusError: return "BusError";
    }
    return kUndefined;
}

std::string validatorStatusToStr(ValidatorStatus status)
{
    switch (status) {
    case ValidatorStatus::Ok: return "Ok";
    case ValidatorStatus::GeneralError: return "GeneralError";
    case ValidatorStatus::RejectError: return "RejectError";
    }
    return kUndefined;
}

std::string optoStatusToStr(OptoStatus status)
{
    switch (status) {
    case OptoStatus::Ok: return "Ok";
    case OptoStatus::Triggered: return "Triggered";
    case OptoStatus::GeneralError: return "GeneralError";
    }
    return kUndefined;
}

std::string escrowStatusToStr(EscrowStatus status)
{
    switch (status) {
    case EscrowStatus::Ok: return "Ok";
    case EscrowStatus::GeneralError: return "GeneralError";
    }
    return kUndefined;
}

std::string antipinStatusToStr(AntipinStatus status)
{
    switch (status) {
    case AntipinStatus::Ok: return "Ok";
    case AntipinStatus::GeneralError: return "GeneralError";
    }
    return kUndefined;
}

// The same byte is read in a different table for each kind: 0x81 names "NoCoinError" for a
// carousel, "SensorError" for a hopper and "Undefined" for an escrow.
std::string statusToStr(Type type, uint8_t status)
{
    switch (type) {
    case Type::antipin: return antipinStatusToStr(static_cast<AntipinStatus>(status));
    case Type::validator: return validatorStatusToStr(static_cast<ValidatorStatus>(status));
    case Type::carousel: return carouselStatusToStr(static_cast<CarouselStatus>(status));
    case Type::escrow: return escrowStatusToStr(static_cast<EscrowStatus>(status));
    case Type::coinbox: return coinboxStatusToStr(static_cast<CoinboxStatus>(status));
    case Type::hopper: return hopperStatusToStr(static_cast<HopperStatus>(status));
    case Type::opto: return optoStatusToStr(static_cast<OptoStatus>(status));
    }
    // An unknown kind gives "Undefined" without looking at the status byte.
    return kUndefined;
}

std::string idToStr(Id id)
{
    // Both nibbles lie in 0..15, so indexing this table never goes past its 16 digits.
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(kIdTextLength);
    for (size_t i = 0; i < id.size(); ++i) {
        // True at i = 6, 12 and 18, which gives exactly three separators and none at the start or
        // end.
        if (i != 0 && i % kIdGroupBytes == 0) {
            text += ':';
        }
        // The high nibble comes first: byte 0xA7 is written as 'a' then '7'.
        text += digits[id[i] >> 4];
        text += digits[id[i] & 0x0F];
    }
    return text;
}

// The text is taken by value because the separators are erased from it, which leaves the caller's
// string unchanged.
Common::ErrorCode idFromStr(std::string text, Id& id)
{
    if (text.size() != kIdTextLength || std::count(text.begin(), text.end(), ':') != 3) {
        return Common::ErrorCode::InvalidArgument;
    }
    // After the three ':' are removed, 48 characters remain, and these must decode to exactly 24
    // bytes.
    text.erase(std::remove(text.begin(), text.end(), ':'), text.end());
    std::vector<uint8_t> bytes;
    // Any exception from the hex decoder becomes InvalidArgument rather than leaving the function.
    try {
        bytes = String::fromHex(text);
    } catch (const std::exception&) {
        return Common::ErrorCode::InvalidArgument;
    }
    if (bytes.size() != id.size()) {
        return Common::ErrorCode::InvalidArgument;
    }
    // This is the only write to id, so every failed check leaves the caller's identifier with its
    // old bytes.
    std::copy(bytes.begin(), bytes.end(), id.begin());
    return Common::ErrorCode::Success;
}

} // namespace Peripheral
} // namespace CoinBoard
