#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <variant>

namespace Common {

// Why the register's tamper flag was raised. The names are written into the
// tamper log and are part of its stored format: they stay letter for letter
// as they are, the misspelled "Transaciton" ones included.
enum TamperedReason : uint8_t {
    DeviceTimeout = 0,
    RegisterRestore = 1,
    RegisterStore = 2,
    BoardReported = 3,
    BoardPeripheral = 4,
    BoardPeripheralImplied = 5,
    BlockchainHashMismatch = 6,
    BlockchainInitFailed = 7,
    BlockchainStore = 8,
    TransactionStart = 9,
    TransactionStop = 10,
    TransactionStatus = 11,
    TransactionActive = 12,
    TransactionActionCancel = 13,
    TransacitonActionEscrow = 14,
    TransacitonActionInput = 15,
    TransacitonActionFeed = 16,
    TransacitonActionHopper = 17,
    TransacitonActionCarousel = 18,
    TransactionActionStatus = 19,
};

// The reason's name; "<unknown-TamperedReason(0xNN)>" for any other byte.
std::string toStr(TamperedReason reason);

// Exact, case-sensitive lookup of a reason by its name. RegisterRestore and
// RegisterStore are not recognised; those and any unknown text give
// std::errc::invalid_argument.
std::variant<TamperedReason, std::error_code> tamperedReasonFromStr(const std::string& text);

} // namespace Common
