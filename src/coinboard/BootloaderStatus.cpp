/*
 * Turns the updater's status word into a JSON object of booleans for the named bits 0-10, plus
 * noAction. The default constructor starts from the empty word.
 */
#include "coinboard/BootloaderStatus.h"

#include <map>
#include <string>

namespace CoinBoard {

BootloaderStatus::BootloaderStatus()
    : Common::Logger("")
    , word(0)
{
}

BootloaderStatus::BootloaderStatus(uint16_t word)
    : Common::Logger("CoinBoard::BootloaderStatus")
    , word(word)
{
}

nlohmann::json BootloaderStatus::toJson() const
{
    static const std::map<uint8_t, std::string> descriptions = {
        {0, "updateOk"},
        {1, "errorGeneral"},
        {2, "codeNotFound"},
        {3, "invalidFwHeader"},
        {4, "wrongFirmware"},
        {5, "wrongBoard"},
        {6, "wrongRevision"},
        {7, "wrongVersion"},
        {8, "reinstall"},
        {9, "downgrade"},
        {10, "wrongBuild"},
    };
    nlohmann::json json = nlohmann::json::object();
    // True only when all 16 bits are clear, so a set bit among 11-15 makes it false even though
    // every named entry stays false.
    json["noAction"] = word.none();
    for (const auto& [bit, name] : descriptions) {
        json[name] = word.test(bit);
    }
    return json;
}

} // namespace CoinBoard
