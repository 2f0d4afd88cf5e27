#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "common/ErrorCode.h"

namespace CoinBoard {

// How every component names the board's peripherals. All values are single
// bytes on the wire; any byte the board sends can be named (unknown ones as
// "Undefined"), so it can always be logged and published.
namespace Peripheral {

enum class Type : uint8_t {
    antipin = 0,
    validator = 1,
    carousel = 2,
    escrow = 3,
    coinbox = 4,
    hopper = 5,
    opto = 6,
};

// Index among the peripherals of one kind: carousels 0-5, hoppers 0-2, an
// optical sensor its OptoPosition, single devices 0.
using Position = uint8_t;

enum class OptoPosition : uint8_t {
    antipin = 0,
    carousel_output = 1,
    carousel_reject = 2,
    coin_pocket = 3,
};

// Command byte of the peripheral-command request.
enum class Command : uint8_t {
    align = 5, // a carousel aligns itself
};

enum class CarouselStatus : uint8_t {
    Ok = 0x00,
    Removed = 0x40,
    GeneralError = 0x80,
    NoCoinError = 0x81,
    ShutterError = 0x82,
    DrumError = 0x83,
    OptoError = 0x84,
    I2cError = 0x85,
    IdError = 0x86,
};

enum class HopperStatus : uint8_t {
    Ok = 0x00,
    Low = 0x01,
    Full = 0x02,
    Removed = 0x40,
    GeneralError = 0x80,
    SensorError = 0x81,
    CoinError = 0x82,
    LevelError = 0x83,
    BusError = 0x84,
};

enum class CoinboxStatus : uint8_t {
    Ok = 0x00,
    Removed = 0x40,
    GeneralError = 0x80,
    BusError = 0x81,
};

enum class ValidatorStatus : uint8_t {
    Ok = 0x00,
    GeneralError = 0x80,
    RejectError = 0x81,
};

enum class OptoStatus : uint8_t {
    Ok = 0x00,
    Triggered = 0x01,
    GeneralError = 0x80,
};

enum class EscrowStatus : uint8_t {
    Ok = 0x00,
    GeneralError = 0x80,
};

enum class AntipinStatus : uint8_t {
    Ok = 0x00,
    GeneralError = 0x80,
};

// The board's peripheral identifier; all zero when the peripheral has none.
using Id = std::array<uint8_t, 24>;

std::string typeToStr(Type type);
std::string optoToStr(OptoPosition position);

// Status name from the column of the kind; "Undefined" for an unknown kind
// or a byte without a name.
std::string statusToStr(Type type, uint8_t status);

std::string carouselStatusToStr(CarouselStatus status);
std::string hopperStatusToStr(HopperStatus status);
std::string coinboxStatusToStr(CoinboxStatus status);
std::string validatorStatusToStr(ValidatorStatus status);
std::string optoStatusToStr(OptoStatus status);
std::string escrowStatusToStr(EscrowStatus status);
std::string antipinStatusToStr(AntipinStatus status);

// Four groups of 12 lower-case hex digits joined by ':' (51 characters).
std::string idToStr(Id id);

// Reads the text of idToStr (either case); 201 and id untouched when the
// text is not 51 characters with exactly three ':' and 48 hex digits.
Common::ErrorCode idFromStr(std::string text, Id& id);

} // namespace Peripheral
} // namespace CoinBoard
