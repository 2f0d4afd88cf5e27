/*
 * Loads a coin device layout from an XML file into maps, a set and scalar fields, and serves it
 * back through getters and as JSON. The path constructor runs read(). read() loads the whole file,
 * hashes the raw bytes and parses them with tinyxml2. It then hands the coin element's currency,
 * params and devices children to one reader per section, in a fixed order that stops at the first
 * failure. errorCode records how far read() got, and it becomes Success only when every reader
 * passed. toJson merges the stored layout with hopper channels that the caller supplies.
 */
#include "coinboard/HardwareConfiguration.h"

#include <cerrno>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include <tinyxml2.h>

#include "common/Decimal.h"
#include "common/MD5.h"

using tinyxml2::XMLDocument;
using tinyxml2::XMLElement;

namespace CoinBoard {

namespace {

// Bound given where a number has no range of its own: multiplier, coin_limit and capacities.
// Positions are also read with this bound and range-checked afterwards.
constexpr uint64_t Unlimited = std::numeric_limits<uint64_t>::max();
// Bound for channel numbers, which are kept as uint8_t.
constexpr uint64_t ByteMax = std::numeric_limits<uint8_t>::max();
// Coin values travel as unsigned 32-bit numbers.
constexpr uint64_t CoinValueMax = std::numeric_limits<uint32_t>::max();

// An element without text reads as empty text.
std::string textOf(const XMLElement* element)
{
    const char* text = element->GetText();
    return text != nullptr ? std::string(text) : std::string();
}

// An absent attribute reads as an empty value.
std::string attributeOf(const XMLElement* element, const char* name)
{
    const char* value = element->Attribute(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Exactly "true" or "false".
bool readBoolean(const std::string& text, bool& value)
{
    // On any other text, including one with surrounding spaces, value is left as it was and false
    // is returned.
    if (text == "true") {
        value = true;
        return true;
    }
    if (text == "false") {
        value = false;
        return true;
    }
    return false;
}

const char* boolText(bool value)
{
    return value ? "true" : "false";
}

// Whole file into memory; false when it cannot be opened or read.
bool readFile(const std::string& path, std::string& bytes)
{
    // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    std::string content;
    char buffer[4096];
    // Reads until read returns 0 at end of file. A read interrupted by a signal (EINTR) is
    // retried, and any other error closes the descriptor and fails.
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        content.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    // The caller's string is replaced only on success, so a failed read leaves it untouched.
    bytes = std::move(content);
    return true;
}

// The file's text as a JSON string that can always be written: bytes that
// are not UTF-8 (a name saved in Latin-1, say) become U+FFFD.
nlohmann::json validText(const std::string& text)
{
    // A plain dump throws on bytes that are not valid UTF-8. The replace handler writes U+FFFD
    // instead, so a lone byte 0xE9 comes out as U+FFFD. Parsing the quoted result back yields a
    // JSON string that can be dumped later without throwing.
    const std::string quoted = nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return nlohmann::json::parse(quoted);
}

} // namespace

HardwareConfiguration::HardwareConfiguration()
    : Common::Logger("HardwareConfiguration")
{
}

HardwareConfiguration::HardwareConfiguration(const std::string& path)
    : Common::Logger("HardwareConfiguration")
    , path(path)
{
    // The outcome of loading is seen only through getErrorCode and the getters.
    read();
}

HardwareConfiguration::~HardwareConfiguration() = default;

void HardwareConfiguration::read()
{
    // errorCode is raised stage by stage (not found, syntax, corrupt), so each early return leaves
    // the code of the stage it failed in.
    errorCode = Common::ErrorCode::ConfigNotFound;

    std::string bytes;
    if (!readFile(path, bytes)) {
        log(Log::Error, "Could not read %s: file not found", path.c_str());
        return;
    }

    log(Log::Debug, "Calculating hash for %zu bytes", bytes.size());
    // The hash covers the raw file bytes and is taken before parsing, so getHash holds a value
    // even when the syntax check fails. When the file cannot be read, the hash is not touched.
    hash = Common::MD5::calculate(bytes);
    log(Log::Debug, "Hash: %s", Common::MD5::toString(hash).c_str());

    errorCode = Common::ErrorCode::ConfigSyntax;
    // The text ends at its first zero byte, as for any ordinary file.
    XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    // Whitespace is preserved, so element text reaches the readers untrimmed: inhibit text " true"
    // fails readBoolean's exact match.
    if (document.Parse(bytes.c_str()) != tinyxml2::XML_SUCCESS) {
        const int id = static_cast<int>(document.ErrorID());
        log(Log::Error, "Could not read %s: [%d] '%s'", path.c_str(), id,
            XMLDocument::ErrorIDToName(document.ErrorID()));
        return;
    }

    // From here on, a missing element or a bad value leaves ConfigCorrupt.
    errorCode = Common::ErrorCode::ConfigCorrupt;
    // coin must be a top-level element of the document; it is the first one of that name.
    const XMLElement* coin = document.FirstChildElement("coin");
    if (coin == nullptr) {
        log(Log::Error, "element 'coin' is null");
        return;
    }
    const XMLElement* currency = coin->FirstChildElement("currency");
    if (currency == nullptr) {
        log(Log::Error, "element 'coin/currency' is null");
        return;
    }
    const XMLElement* params = coin->FirstChildElement("params");
    if (params == nullptr) {
        log(Log::Error, "element 'coin/params' is null");
        return;
    }
    const XMLElement* devices = coin->FirstChildElement("devices");
    if (devices == nullptr) {
        log(Log::Error, "element 'coin/devices' is null");
        return;
    }

    // The order matters: readCarousels looks up channels that readCurrency has filled in. The ||
    // stops at the first reader that returns false, and anything already stored by earlier
    // readers, or earlier in the failing one, stays in place.
    if (!readCurrency(currency) || !readParams(params) || !readOptos(devices) || !readCarousels(devices)
        || !readHoppers(devices) || !readCoinbox(devices) || !readEscrow(devices) || !readValidator(devices)) {
        return;
    }
    // Reached only when all eight readers returned true.
    errorCode = Common::ErrorCode::Success;
}

bool HardwareConfiguration::readCurrency(const XMLElement* currency)
{
    log(Log::Debug, "Parsing 'coin/currency' for 'value' elements");
    const XMLElement* name = currency->FirstChildElement("name");
    if (name == nullptr) {
        log(Log::Error, "element 'coin/currency/name' is null");
        return false;
    }
    const XMLElement* multi = currency->FirstChildElement("multi");
    if (multi == nullptr) {
        log(Log::Error, "element 'coin/currency/multi' is null");
        return false;
    }
    const XMLElement* coins = currency->FirstChildElement("coins");
    if (coins == nullptr) {
        log(Log::Error, "element 'coin/currency/coins' is null");
        return false;
    }
    const std::string nameText = textOf(name);
    // An empty name element, or one whose first child is not text, is refused.
    if (nameText.empty()) {
        log(Log::Error, "element 'coin/currency/name' is not text");
        return false;
    }
    uint64_t multiValue = 0;
    if (!Common::Decimal::read(textOf(multi), Unlimited, multiValue)) {
        log(Log::Error, "element 'coin/currency/multi' is not number");
        return false;
    }
    log(Log::Debug, "- name: %s", nameText.c_str());
    log(Log::Debug, "- multi: %llu", static_cast<unsigned long long>(multiValue));
    // Name and multiplier are stored before the coins loop, so a bad coin entry later still leaves
    // them set.
    currencyName = nameText;
    multiplier = multiValue;

    // Every child element of coins is taken, whatever its name. No children at all leaves
    // channelValues empty, and every carousel will then fail its channel lookup.
    for (const XMLElement* value = coins->FirstChildElement(); value != nullptr; value = value->NextSiblingElement()) {
        uint64_t channel = 0;
        // A missing channel attribute reads as empty text and ends in the same error as a
        // malformed one.
        if (!Common::Decimal::read(attributeOf(value, "channel"), ByteMax, channel)) {
            log(Log::Error, "element 'coin/currency/coins/value' is missing attribute: 'channel'");
            return false;
        }
        uint64_t coinValue = 0;
        if (!Common::Decimal::read(textOf(value), CoinValueMax, coinValue)) {
            log(Log::Error, "element 'coin/currency/coins/value' is not number");
            return false;
        }
        log(Log::Debug, "- channel=%u, value=%llu", static_cast<unsigned>(channel),
            static_cast<unsigned long long>(coinValue));
        // A channel listed twice keeps the value of the later element.
        channelValues[static_cast<uint8_t>(channel)] = coinValue;
    }
    return true;
}

bool HardwareConfiguration::readParams(const XMLElement* params)
{
    const XMLElement* limit = params->FirstChildElement("coin_limit");
    if (limit == nullptr) {
        log(Log::Error, "element 'coin/params/coin_limit' is null");
        return false;
    }
    uint64_t value = 0;
    if (!Common::Decimal::read(textOf(limit), Unlimited, value)) {
        log(Log::Error, "element 'coin/params/coin_limit' is not number");
        return false;
    }
    log(Log::Debug, "- coin_limit=%llu", static_cast<unsigned long long>(value));
    coinLimit = value;
    return true;
}

bool HardwareConfiguration::readOptos(const XMLElement* devices)
{
    // The only positions accepted. Each opto's text must equal optoToStr of one of them exactly.
    static const Peripheral::OptoPosition places[] = {
        Peripheral::OptoPosition::antipin,
        Peripheral::OptoPosition::carousel_output,
        Peripheral::OptoPosition::carousel_reject,
        Peripheral::OptoPosition::coin_pocket,
    };

    log(Log::Debug, "Parsing 'coin/devices' for 'opto' elements");
    // Having no opto element at all is accepted: the loop never runs and the reader returns true.
    // The carousel and hopper readers behave the same way.
    for (const XMLElement* opto = devices->FirstChildElement("opto"); opto != nullptr;
         opto = opto->NextSiblingElement("opto")) {
        const XMLElement* position = opto->FirstChildElement("position");
        if (position == nullptr) {
            log(Log::Error, "element 'coin/devices/opto/position' is null");
            return false;
        }
        const std::string text = textOf(position);
        if (text.empty()) {
            log(Log::Error, "element 'coin/devices/opto/position' is not string");
            return false;
        }
        bool known = false;
        for (const auto place : places) {
            if (text == Peripheral::optoToStr(place)) {
                log(Log::Debug, "- position=%d (%s)", static_cast<int>(place), text.c_str());
                // optos is a set, so the same position given twice is stored once.
                optos.insert(place);
                known = true;
                break;
            }
        }
        if (!known) {
            log(Log::Error, "element 'coin/devices/opto/position' is not an expected value");
            return false;
        }
    }
    return true;
}

bool HardwareConfiguration::readCarousels(const XMLElement* devices)
{
    log(Log::Debug, "Parsing 'coin/devices' for 'carousel' elements");
    for (const XMLElement* carousel = devices->FirstChildElement("carousel"); carousel != nullptr;
         carousel = carousel->NextSiblingElement("carousel")) {
        const XMLElement* channel = carousel->FirstChildElement("channel");
        if (channel == nullptr) {
            log(Log::Error, "element 'coin/devices/carousel/channel' is null");
            return false;
        }
        const XMLElement* capacity = carousel->FirstChildElement("capacity");
        if (capacity == nullptr) {
            log(Log::Error, "element 'coin/devices/carousel/capacity' is null");
            return false;
        }
        const XMLElement* inhibit = carousel->FirstChildElement("inhibit");
        if (inhibit == nullptr) {
            log(Log::Error, "element 'coin/devices/carousel/inhibit' is null");
            return false;
        }
        Carousel record;
        uint64_t channelValue = 0;
        if (!Common::Decimal::read(textOf(channel), ByteMax, channelValue)) {
            log(Log::Error, "element 'coin/devices/carousel/channel' is not number");
            return false;
        }
        record.channel = static_cast<uint8_t>(channelValue);
        if (!Common::Decimal::read(textOf(capacity), Unlimited, record.capacity)) {
            log(Log::Error, "element 'coin/devices/carousel/capacity' is not number");
            return false;
        }
        if (!readBoolean(textOf(inhibit), record.inhibit)) {
            log(Log::Error, "element 'coin/devices/carousel/inhibit' is not a boolean");
            return false;
        }
        uint64_t position = 0;
        // Read without a bound, so that an out-of-range position gets the range message below
        // rather than the missing-attribute one.
        if (!Common::Decimal::read(attributeOf(carousel, "position"), Unlimited, position)) {
            log(Log::Error, "element 'coin/devices/carousel' is missing attribute: 'position'");
            return false;
        }
        if (position >= CarouselPositions) {
            log(Log::Error, "Carousel[%llu] position is out of range [0-%d)", static_cast<unsigned long long>(position),
                static_cast<int>(CarouselPositions));
            return false;
        }
        // The channel must be one that coins defined. For example, a carousel with channel 7 fails
        // unless some coins child carries channel="7".
        if (channelValues.count(record.channel) == 0) {
            log(Log::Error, "Carousel[%d] references undefined channel '%d'", static_cast<int>(position),
                static_cast<int>(record.channel));
            return false;
        }
        log(Log::Debug, "- position=%u, channel=%u, capacity=%llu", static_cast<unsigned>(position),
            static_cast<unsigned>(record.channel), static_cast<unsigned long long>(record.capacity));
        // A second carousel at the same position replaces the first.
        carousels[static_cast<Peripheral::Position>(position)] = record;
    }
    return true;
}

bool HardwareConfiguration::readHoppers(const XMLElement* devices)
{
    log(Log::Debug, "Parsing 'coin/devices' for 'hopper' elements");
    for (const XMLElement* hopper = devices->FirstChildElement("hopper"); hopper != nullptr;
         hopper = hopper->NextSiblingElement("hopper")) {
        const XMLElement* options = hopper->FirstChildElement("options");
        if (options == nullptr) {
            log(Log::Error, "element 'coin/devices/hopper/options' is null");
            return false;
        }
        const XMLElement* capacity = hopper->FirstChildElement("capacity");
        if (capacity == nullptr) {
            log(Log::Error, "element 'coin/devices/hopper/capacity' is null");
            return false;
        }
        const XMLElement* inhibit = hopper->FirstChildElement("inhibit");
        if (inhibit == nullptr) {
            log(Log::Error, "element 'coin/devices/hopper/inhibit' is null");
            return false;
        }
        Hopper record;
        if (!Common::Decimal::read(textOf(capacity), Unlimited, record.capacity)) {
            log(Log::Error, "element 'coin/devices/hopper/capacity' is not number");
            return false;
        }
        if (!readBoolean(textOf(inhibit), record.inhibit)) {
            log(Log::Error, "element 'coin/devices/hopper/inhibit' is not a boolean");
            return false;
        }
        uint64_t position = 0;
        if (!Common::Decimal::read(attributeOf(hopper, "position"), Unlimited, position)) {
            log(Log::Error, "element 'coin/devices/hopper' is missing attribute: 'position'");
            return false;
        }
        if (position >= HopperPositions) {
            log(Log::Error, "Hoppers[%llu] position is out of range [0-%d)", static_cast<unsigned long long>(position),
                static_cast<int>(HopperPositions));
            return false;
        }
        // options was required to exist above, but require_id is looked up only after capacity,
        // inhibit and position have passed.
        const XMLElement* requireId = options->FirstChildElement("require_id");
        if (requireId == nullptr) {
            log(Log::Error, "element 'coin/devices/hopper/options/require_id' is null");
            return false;
        }
        if (!readBoolean(textOf(requireId), record.requireId)) {
            log(Log::Error, "element 'coin/devices/hopper/options/require_id' is not boolean");
            return false;
        }
        log(Log::Debug, "- position=%u, capacity=%llu, require_id=%s", static_cast<unsigned>(position),
            static_cast<unsigned long long>(record.capacity), boolText(record.requireId));
        // As with carousels, a repeated position keeps the later hopper.
        hoppers[static_cast<Peripheral::Position>(position)] = record;
    }
    return true;
}

bool HardwareConfiguration::readCoinbox(const XMLElement* devices)
{
    log(Log::Debug, "Parsing 'coin/devices' for 'coinbox' element");
    const XMLElement* box = devices->FirstChildElement("coinbox");
    if (box == nullptr) {
        log(Log::Error, "element 'coin/devices/coinbox' is null");
        return false;
    }
    const XMLElement* options = box->FirstChildElement("options");
    if (options == nullptr) {
        log(Log::Error, "element 'coin/devices/coinbox/options' is null");
        return false;
    }
    const XMLElement* requireId = options->FirstChildElement("require_id");
    if (requireId == nullptr) {
        log(Log::Error, "element 'coin/devices/coinbox/options/require_id' is null");
        return false;
    }
    const std::string requireText = textOf(requireId);
    bool require = false;
    if (!readBoolean(requireText, require)) {
        log(Log::Error, "element 'coin/devices/coinbox/options/require_id' is not boolean");
        return false;
    }
    log(Log::Debug, "- require_id=%s", requireText.c_str());
    // requireId is stored before capacity is read, so a bad capacity still leaves it set.
    coinbox.requireId = require;

    const XMLElement* capacity = box->FirstChildElement("capacity");
    if (capacity == nullptr) {
        log(Log::Error, "element 'coin/devices/coinbox/capacity' is null");
        return false;
    }
    uint64_t value = 0;
    if (!Common::Decimal::read(textOf(capacity), Unlimited, value)) {
        log(Log::Error, "element 'coin/devices/coinbox/capacity' is not number");
        return false;
    }
    log(Log::Debug, "- capacity=%llu", static_cast<unsigned long long>(value));
    coinbox.capacity = value;
    return true;
}

bool HardwareConfiguration::readEscrow(const XMLElement* devices)
{
    log(Log::Debug, "Parsing 'coin/devices' for 'escrow' element");
    const XMLElement* escrow = devices->FirstChildElement("escrow");
    if (escrow == nullptr) {
        log(Log::Error, "element 'coin/devices/escrow' is null");
        return false;
    }
    const XMLElement* capacity = escrow->FirstChildElement("capacity");
    if (capacity == nullptr) {
        log(Log::Error, "element 'coin/devices/escrow/capacity' is null");
        return false;
    }
    uint64_t value = 0;
    if (!Common::Decimal::read(textOf(capacity), Unlimited, value)) {
        log(Log::Error, "element 'coin/devices/escrow/capacity' is not number");
        return false;
    }
    log(Log::Debug, "- capacity=%llu", static_cast<unsigned long long>(value));
    escrowCapacity = value;
    return true;
}

bool HardwareConfiguration::readValidator(const XMLElement* devices)
{
    log(Log::Debug, "Parsing 'coin/devices' for 'validator' element");
    const XMLElement* validator = devices->FirstChildElement("validator");
    if (validator == nullptr) {
        log(Log::Error, "element 'coin/devices/validator' is null");
        return false;
    }
    log(Log::Debug, "Parsing 'coin/devices/validator' for 'options' element");
    const XMLElement* options = validator->FirstChildElement("options");
    if (options == nullptr) {
        log(Log::Error, "element 'coin/devices/validator/options' is null");
        return false;
    }
    const XMLElement* reject = options->FirstChildElement("reject");
    if (reject == nullptr) {
        log(Log::Error, "element 'coin/devices/validator/options/reject' is null");
        return false;
    }
    const std::string rejectText = textOf(reject);
    bool rejectValue = false;
    if (!readBoolean(rejectText, rejectValue)) {
        log(Log::Error, "element 'coin/devices/validator/options/reject' is not boolean");
        return false;
    }
    log(Log::Debug, "- reject=%s", rejectText.c_str());
    validatorReject = rejectValue;

    // Each of line_0 to line_(ValidatorLines-1) must exist and is found by name, so their order in
    // the file does not matter. Lines beyond that count are ignored, and a name given twice uses
    // its first element.
    for (uint8_t n = 0; n < ValidatorLines; ++n) {
        const std::string name = "line_" + std::to_string(n);
        const XMLElement* line = options->FirstChildElement(name.c_str());
        if (line == nullptr) {
            log(Log::Error, "element 'coin/devices/validator/options/%s' is null", name.c_str());
            return false;
        }
        const XMLElement* channel = line->FirstChildElement("channel");
        if (channel == nullptr) {
            log(Log::Error, "element 'coin/devices/validator/options/%s/channel' is null", name.c_str());
            return false;
        }
        uint64_t channelValue = 0;
        if (!Common::Decimal::read(textOf(channel), ByteMax, channelValue)) {
            log(Log::Error, "element 'coin/devices/validator/options/%s/channel' is not numeric", name.c_str());
            return false;
        }
        const XMLElement* inhibit = line->FirstChildElement("inhibit");
        if (inhibit == nullptr) {
            log(Log::Error, "element 'coin/devices/validator/options/%s/inhibit' is null", name.c_str());
            return false;
        }
        Line record;
        record.channel = static_cast<uint8_t>(channelValue);
        if (!readBoolean(textOf(inhibit), record.inhibit)) {
            log(Log::Error, "element 'coin/devices/validator/options/%s/inhibit' is not boolean", name.c_str());
            return false;
        }
        // Stored by line number, so validatorLines[n] always comes from the element line_n.
        validatorLines[n] = record;
    }
    return true;
}

const std::map<Peripheral::Position, Carousel>& HardwareConfiguration::getCarousels() const
{
    return carousels;
}

const std::map<Peripheral::Position, Hopper>& HardwareConfiguration::getHoppers() const
{
    return hoppers;
}

const std::set<Peripheral::OptoPosition>& HardwareConfiguration::getOptos() const
{
    return optos;
}

const std::map<uint8_t, uint64_t>& HardwareConfiguration::getChannelValues() const
{
    return channelValues;
}

const Coinbox& HardwareConfiguration::getCoinbox() const
{
    return coinbox;
}

uint64_t HardwareConfiguration::getEscrowCapacity() const
{
    return escrowCapacity;
}

uint64_t HardwareConfiguration::getCoinLimit() const
{
    return coinLimit;
}

uint64_t HardwareConfiguration::getMultiplier() const
{
    return multiplier;
}

HardwareConfiguration::Digest HardwareConfiguration::getHash() const
{
    return hash;
}

Common::ErrorCode HardwareConfiguration::getErrorCode() const
{
    return errorCode;
}

uint64_t HardwareConfiguration::getTransactionActionLimit() const
{
    // A constant of the class, not a value read from the file.
    return TransactionActionLimit;
}

// Hoppers in the file carry no channel, so the channel shown for each comes from hopperChannels,
// keyed by the same position.
nlohmann::json HardwareConfiguration::toJson(const std::map<Peripheral::Position, uint8_t>& hopperChannels) const
{
    nlohmann::json carouselJson = nlohmann::json::object();
    for (const auto& entry : carousels) {
        nlohmann::json record = nlohmann::json::object();
        record["capacity"] = entry.second.capacity;
        record["channel"] = static_cast<unsigned>(entry.second.channel);
        record["inhibit"] = entry.second.inhibit;
        // Keys are decimal strings, and nlohmann objects order their keys as strings: positions 2
        // and 10 come out as "10" before "2".
        carouselJson[std::to_string(static_cast<unsigned>(entry.first))] = std::move(record);
    }

    nlohmann::json channelJson = nlohmann::json::object();
    for (const auto& entry : channelValues) {
        nlohmann::json record = nlohmann::json::object();
        record["value"] = entry.second;
        channelJson[std::to_string(static_cast<unsigned>(entry.first))] = std::move(record);
    }

    nlohmann::json coinboxJson = nlohmann::json::object();
    coinboxJson["capacity"] = coinbox.capacity;
    coinboxJson["requireId"] = coinbox.requireId;

    nlohmann::json escrowJson = nlohmann::json::object();
    escrowJson["capacity"] = escrowCapacity;

    nlohmann::json hopperJson = nlohmann::json::object();
    for (const auto& entry : hoppers) {
        nlohmann::json record = nlohmann::json::object();
        record["capacity"] = entry.second.capacity;
        const auto learned = hopperChannels.find(entry.first);
        if (learned != hopperChannels.end()) {
            record["channel"] = static_cast<unsigned>(learned->second);
        } else {
            // A hopper without an entry in hopperChannels gets JSON null rather than a missing
            // key.
            record["channel"] = nullptr;
        }
        record["inhibit"] = entry.second.inhibit;
        record["requireId"] = entry.second.requireId;
        hopperJson[std::to_string(static_cast<unsigned>(entry.first))] = std::move(record);
    }

    nlohmann::json optoJson = nlohmann::json::array();
    for (const auto place : optos) {
        // Written in the set's order of positions, each as its optoToStr name.
        optoJson.push_back(Peripheral::optoToStr(place));
    }

    nlohmann::json j = nlohmann::json::object();
    j["carousel"] = std::move(carouselJson);
    j["channel"] = std::move(channelJson);
    j["coinbox"] = std::move(coinboxJson);
    // Passed through validText so that dumping the result cannot fail on a name that is not UTF-8.
    j["currency"] = validText(currencyName);
    j["escrow"] = std::move(escrowJson);
    j["hopper"] = std::move(hopperJson);
    j["multiplier"] = multiplier;
    j["opto"] = std::move(optoJson);
    return j;
}

} // namespace CoinBoard
