/*
 * Converts tamper reasons to and from their stored names through one table of value and name
 * pairs, searched from the start in both directions. Parsing skips two of the entries, so those
 * names are written but never read back.
 */
#include "common/TamperedReason.h"

#include <cstdio>

namespace Common {

namespace {

struct ReasonName {
    TamperedReason reason;
    const char* name;
};

constexpr ReasonName kNames[] = {
    {DeviceTimeout, "DeviceTimeout"},
    {RegisterRestore, "RegisterRestore"},
    {RegisterStore, "RegisterStore"},
    {BoardReported, "BoardReported"},
    {BoardPeripheral, "BoardPeripheral"},
    {BoardPeripheralImplied, "BoardPeripheralImplied"},
    {BlockchainHashMismatch, "BlockchainHashMismatch"},
    {BlockchainInitFailed, "BlockchainInitFailed"},
    {BlockchainStore, "BlockchainStore"},
    {TransactionStart, "TransactionStart"},
    {TransactionStop, "TransactionStop"},
    {TransactionStatus, "TransactionStatus"},
    {TransactionActive, "TransactionActive"},
    {TransactionActionCancel, "TransactionActionCancel"},
    {TransacitonActionEscrow, "TransacitonActionEscrow"},
    {TransacitonActionInput, "TransacitonActionInput"},
    {TransacitonActionFeed, "TransacitonActionFeed"},
    {TransacitonActionHopper, "TransacitonActionHopper"},
    {TransacitonActionCarousel, "TransacitonActionCarousel"},
    {TransactionActionStatus, "TransactionActionStatus"},
};

} // namespace

std::string toStr(TamperedReason reason)
{
    // Each of the 20 enumerators appears once in the table, so the first match is the only one.
    for (const auto& entry : kNames) {
        if (entry.reason == reason) {
            return entry.name;
        }
    }
    // A byte outside the table, for example 20, gives "<unknown-TamperedReason(0x14)>"; 48
    // characters hold the longest such text with its terminator.
    char text[48];
    std::snprintf(text, sizeof text, "<unknown-TamperedReason(0x%02X)>", static_cast<unsigned>(reason));
    return text;
}

std::variant<TamperedReason, std::error_code> tamperedReasonFromStr(const std::string& text)
{
    for (const auto& entry : kNames) {
        // Text naming either of these two reasons falls through to invalid_argument, just as
        // unknown text does.
        if (entry.reason == RegisterRestore || entry.reason == RegisterStore) {
            continue;
        }
        if (text == entry.name) {
            return entry.reason;
        }
    }
    return std::make_error_code(std::errc::invalid_argument);
}

} // namespace Common
