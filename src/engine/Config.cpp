#include "engine/Config.h"

#include "SettingStore.h"

namespace {

const char* const StatusPeriodKey = "statusPeriod";
const char* const EmptyStepKey = "emptyStep";
const char* const HopperReinstallKey = "hopperReinstallSeconds";

bool isNonNegativeInteger(const nlohmann::json& member)
{
    return member.is_number_unsigned() || (member.is_number_integer() && member.get<int64_t>() >= 0);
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
    if (it != document.end() && it->is_number_integer()) {
        value[HopperReinstallKey] = *it;
    }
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
