// The engine's settings: their defaults, bounds and the "device" section of
// the configuration file.

#include "engine/Config.h"

#include <limits>

#include "SettingStore.h"

namespace {

const char* const StatusPeriodKey = "statusPeriod";
const char* const EmptyStepKey = "emptyStep";
const char* const HopperReinstallKey = "hopperReinstallSeconds";

bool isNonNegativeInteger(const nlohmann::json& member)
{
    return member.is_number_unsigned() || (member.is_number_integer() && member.get<int64_t>() >= 0);
}

// A reinstall time of 32 bits: from the most negative signed to the largest
// unsigned 32-bit number of seconds.
bool fits32Bits(const nlohmann::json& member)
{
    if (member.is_number_unsigned()) {
        return member.get<uint64_t>() <= std::numeric_limits<uint32_t>::max();
    }
    const int64_t value = member.get<int64_t>();
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<uint32_t>::max();
}

} // namespace

Config::Config()
    : Common::Logger("Coffrex::Config")
    , value(nlohmann::json::object())
{
    defaults();
}

void Config::defaults()
{
    log(Log::Info, "Loading default configuration.");
    value = nlohmann::json::object();
    value[StatusPeriodKey] = DefaultStatusPeriod;
    value[EmptyStepKey] = DefaultEmptyStep;
    value[HopperReinstallKey] = DefaultHopperReinstallSeconds;
}

nlohmann::json Config::toJson() const
{
    return value;
}

void Config::fromJson(const nlohmann::json& document)
{
    if (!document.is_object()) {
        return;
    }
    for (const char* key : {StatusPeriodKey, EmptyStepKey}) {
        const auto it = document.find(key);
        if (it != document.end() && isNonNegativeInteger(*it)) {
            value[key] = *it;
        }
    }
    const auto it = document.find(HopperReinstallKey);
    // Anything wider than 32 bits is refused rather than cut down: a large
    // count must never wrap into a negative one ("no limit").
    if (it != document.end() && it->is_number_integer() && fits32Bits(*it)) {
        value[HopperReinstallKey] = *it;
    }
}

std::string Config::misfit(const nlohmann::json& document)
{
    if (!document.is_object()) {
        return std::string();
    }
    const auto period = document.find(StatusPeriodKey);
    if (period != document.end()
        && !(isNonNegativeInteger(*period) && period->get<uint64_t>() >= MinStatusPeriod
             && period->get<uint64_t>() <= MaxStatusPeriod)) {
        return StatusPeriodKey;
    }
    const auto step = document.find(EmptyStepKey);
    if (step != document.end() && !isNonNegativeInteger(*step)) {
        return EmptyStepKey;
    }
    const auto reinstall = document.find(HopperReinstallKey);
    if (reinstall != document.end() && !(reinstall->is_number_integer() && fits32Bits(*reinstall))) {
        return HopperReinstallKey;
    }
    return std::string();
}

uint64_t Config::getStatusPeriod() const
{
    return value.at(StatusPeriodKey).get<uint64_t>();
}

uint64_t Config::getEmtpyStep() const
{
    return value.at(EmptyStepKey).get<uint64_t>();
}

int64_t Config::getHopperReinstallTime() const
{
    // Taken only within 32 bits, so it is read whole, never wrapped.
    return value.at(HopperReinstallKey).get<int64_t>();
}

void Config::setStatusPeriod(uint64_t milliseconds)
{
    value[StatusPeriodKey] = milliseconds;
}

void Config::print() const
{
    SettingStore::fromJson(value).print();
}
