/*
 * Converts between the updater's option word and a JSON object of named booleans. Each object
 * holds the bit-to-name map from optionNames. Constructors fill the word from a raw value or from
 * JSON, and toRaw and toJson read it. Copies carry the word, but the JSON error code stays with
 * the object that parsed it.
 */
#include "coinboard/BootloaderFlags.h"

namespace CoinBoard {

namespace {

constexpr uint16_t kDefaultWord = 0x0030; // allowReinstall | allowDowngrade

} // namespace

std::map<uint8_t, std::string> BootloaderFlags::optionNames()
{
    return {
        {0, "ignoreFwHeader"},
        {1, "ignoreFirmware"},
        {2, "ignoreBoard"},
        {3, "ignoreRevision"},
        {4, "allowReinstall"},
        {5, "allowDowngrade"},
        {6, "ignoreBuild"},
        {7, "noBackup"},
    };
}

BootloaderFlags::BootloaderFlags()
    : BootloaderFlags(kDefaultWord)
{
}

BootloaderFlags::BootloaderFlags(uint16_t word)
    : Common::Logger("BootloaderFlags")
    , names(optionNames())
    , word(word)
{
}

// Starts at InvalidArgument with word 0, and reaches Success only when every member is a boolean
// with a known name. An early stop keeps the bits already set: {"allowDowngrade":true,"x":true}
// leaves 0x0020 with InvalidArgument.
BootloaderFlags::BootloaderFlags(const nlohmann::json& json)
    : Common::Logger("BootloaderFlags")
    , errorCode(Common::ErrorCode::InvalidArgument)
    , names(optionNames())
    , word(0)
{
    if (!json.is_object()) {
        return;
    }
    for (const auto& member : json.items()) {
        if (!member.value().is_boolean()) {
            return;
        }
        bool known = false;
        for (const auto& [bit, name] : names) {
            if (name == member.key()) {
                word.set(bit, member.value().get<bool>());
                known = true;
                break;
            }
        }
        if (!known) {
            return;
        }
    }
    errorCode = Common::ErrorCode::Success;
}

BootloaderFlags::BootloaderFlags(const BootloaderFlags& other)
    : Common::Logger(other)
    , names(optionNames())
    , word(other.word)
{
}

BootloaderFlags::BootloaderFlags(BootloaderFlags&& other)
    : Common::Logger(other)
    , names(optionNames())
    , word(other.word)
{
}

BootloaderFlags& BootloaderFlags::operator=(const BootloaderFlags& other)
{
    if (this != &other) {
        word = other.word;
    }
    return *this;
}

BootloaderFlags& BootloaderFlags::operator=(BootloaderFlags&& other) noexcept
{
    if (this != &other) {
        word = other.word;
    }
    return *this;
}

nlohmann::json BootloaderFlags::toJson() const
{
    nlohmann::json json = nlohmann::json::object();
    for (const auto& [bit, name] : names) {
        // Only bits 0-7 appear, keyed by name, each as true or false.
        json[name] = word.test(bit);
    }
    return json;
}

} // namespace CoinBoard
