// Feeds random board bytes to every decoder of the board's status, identity
// and peripheral values. Each must accept anything without reading past its
// input, and keep its output's shape.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "coinboard/BootloaderFlags.h"
#include "coinboard/BootloaderStatus.h"
#include "coinboard/Flags.h"
#include "coinboard/HardwareId.h"
#include "coinboard/Info.h"
#include "coinboard/Peripheral.h"
#include "coinboard/Status.h"

namespace {

// Any failed condition aborts the process, which the fuzzer reports as a crash with the input that
// caused it.
void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

std::string dump(const nlohmann::json& json)
{
    // Board texts are bytes, not necessarily UTF-8.
    return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The device-information payload, at its exact size.
    const std::vector<uint8_t> payload(data, data + size);
    // The whole input is taken as one device-information payload. On success it must have held at
    // least seven bytes and five zero bytes, and each text must be free of zero bytes and shorter
    // than the input.
    const CoinBoard::Info info(payload);
    if (info.getErrorCode() == Common::ErrorCode::Success) {
        check(size >= 7 && std::count(payload.begin(), payload.end(), 0) >= 5);
        for (const auto* text : {&info.getFirmwareName(), &info.getHardwareName(), &info.getFirmwareBuildType(),
                                 &info.getFirmwareBuildDate(), &info.getFirmwareGitHash()}) {
            check(text->find('\0') == std::string::npos && text->size() < size);
        }
    } else {
        // Any failure must be reported as a malformed response with the texts left empty.
        check(info.getErrorCode() == Common::ErrorCode::TransmissionResponseMalformed);
        check(info.getFirmwareName().empty() && info.getFirmwareGitHash().empty());
    }
    dump(info.toJson());

    // Short inputs read missing bytes as zero, so every decoder below runs on every input.
    const uint8_t b0 = size > 0 ? data[0] : 0;
    const uint8_t b1 = size > 1 ? data[1] : 0;
    const auto word = static_cast<uint16_t>(b0 | (b1 << 8));

    // Each decoder's JSON must keep its fixed number of keys for any input, and BootloaderFlags
    // must give back the raw word it was built from.
    check(CoinBoard::Flags(b0).toJson().size() == 8);
    check(CoinBoard::BootloaderStatus(word).toJson().size() == 12);
    const CoinBoard::BootloaderFlags flags(word);
    check(flags.toRaw() == word && flags.toJson().size() == 8);

    // Enumeration values outside the named ones come from a cast byte; the string and error
    // conversions must cope with them.
    CoinBoard::Status::sdCardToStr(static_cast<CoinBoard::Status::SdCard>(b0));
    CoinBoard::Status::configurationToStr(static_cast<CoinBoard::Status::Configuration>(b0));
    CoinBoard::Status::devicesToStr(static_cast<CoinBoard::Status::Devices>(b0));
    CoinBoard::Status::configurationToEc(static_cast<CoinBoard::Status::Configuration>(b0));

    using namespace CoinBoard::Peripheral;
    check(!typeToStr(static_cast<Type>(b0)).empty());
    check(!optoToStr(static_cast<OptoPosition>(b0)).empty());
    check(!statusToStr(static_cast<Type>(b0 % 10), b1).empty());

    if (size >= 16) {
        CoinBoard::HardwareId id{};
        std::copy(data, data + 16, id.begin());
        // 16 bytes must always print as 35 characters. A 24-byte identifier must print as 51
        // characters and parse back to the same bytes.
        check(CoinBoard::hardwareIdToStr(id).size() == 35);
    }
    if (size >= 24) {
        Id id{};
        std::copy(data, data + 24, id.begin());
        const std::string text = idToStr(id);
        Id back{};
        check(text.size() == 51 && idFromStr(text, back) == Common::ErrorCode::Success && back == id);
    }

    // The same bytes as an identifier text and as the updater options JSON.
    const std::string text(reinterpret_cast<const char*>(data), size);
    Id sentinel;
    sentinel.fill(0xA5);
    Id id = sentinel;
    if (idFromStr(text, id) != Common::ErrorCode::Success) {
        // A failed parse must leave the output untouched, which the 0xA5 fill shows. Success is
        // possible only for 51-character input.
        check(id == sentinel);
    } else {
        check(size == 51);
    }
    // Identifier texts are short: also try the first 51 bytes on their own,
    // with the colons at their usual places.
    if (size >= 51) {
        std::string candidate = text.substr(0, 51);
        // Placing colons at 12, 25 and 38 gets random text past the separator checks into the
        // deeper parsing.
        candidate[12] = candidate[25] = candidate[38] = ':';
        idFromStr(candidate, id);
    }

    // Parsing without exceptions gives a discarded value for invalid text, which BootloaderFlags
    // must still accept or refuse with InvalidArgument, keeping the high byte of its raw value
    // zero.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    const CoinBoard::BootloaderFlags fromJson(json);
    check(fromJson.getErrorCode() == Common::ErrorCode::Success
          || fromJson.getErrorCode() == Common::ErrorCode::InvalidArgument);
    check((fromJson.toRaw() & 0xFF00) == 0);
    // Objects are rarely hit by chance: build one from the bytes too.
    static const char* const names[] = {"ignoreFwHeader", "ignoreFirmware", "ignoreBoard", "ignoreRevision",
                                        "allowReinstall", "allowDowngrade", "ignoreBuild", "noBackup", "NoBackup"};
    nlohmann::json object = nlohmann::json::object();
    // Each pair of bytes picks one of nine names and a boolean, number or null value, giving up to
    // eight members. A repeated name keeps its last value.
    for (size_t i = 0; i + 1 < size && i < 16; i += 2) {
        const auto& name = names[data[i] % 9];
        switch (data[i + 1] % 3) {
        case 0: object[name] = (data[i + 1] & 4) != 0; break;
        case 1: object[name] = data[i + 1]; break;
        default: object[name] = nullptr; break;
        }
    }
    const CoinBoard::BootloaderFlags structured(object);
    bool allBool = true;
    bool allKnown = true;
    for (const auto& member : object.items()) {
        allBool = allBool && member.value().is_boolean();
        allKnown = allKnown && member.key() != "NoBackup";
    }
    // Construction must succeed exactly when every value is boolean and no key is the capitalised
    // NoBackup.
    check((structured.getErrorCode() == Common::ErrorCode::Success) == (allBool && allKnown));
    return 0;
}
