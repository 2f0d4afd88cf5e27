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

bool fitsInt32(const nlohmann::json& member)
{
    if (member.is_number_unsigned()) {
        return member.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    }
    const int64_t value = member.get<int64_t>();
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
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
    // A count of seconds the register keeps in 32 bits; anything wider
    // would wrap (4294967295 read as -1, "no limit").
    if (it != document.end() && it->is_number_integer() && fitsInt32(*it)) {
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
    if (reinstall != document.end() && !(reinstall->is_number_integer() && fitsInt32(*reinstall))) {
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
    // The stored number is read as a 32-bit count of seconds.
    return static_cast<int32_t>(value.at(HopperReinstallKey).get<int64_t>());
}

void Config::setStatusPeriod(uint64_t milliseconds)
{
    value[StatusPeriodKey] = milliseconds;
}

void Config::print() const
{
    SettingStore::fromJson(value).print();
}
