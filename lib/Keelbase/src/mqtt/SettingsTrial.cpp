#include "mqtt/SettingsTrial.h"

namespace MQTT
{

void SettingsTrial::offered()
{
    ++generation;
    onTrial = true;
}

bool SettingsTrial::started(const Config& settings)
{
    startedSettings = settings;
    startedGeneration = generation;
    lastFailure.clear();
    return onTrial;
}

bool SettingsTrial::judging() const
{
    return onTrial && startedGeneration == generation && startedSettings.has_value();
}

void SettingsTrial::served()
{
    if (!startedSettings)
        return;
    lastServed = startedSettings;
    if (startedGeneration == generation)
        onTrial = false;
}

void SettingsTrial::failed(const std::string& reason)
{
    lastFailure = reason;
}

SettingsTrial::Verdict SettingsTrial::expired(Config& back, std::string& failure)
{
    // Settings given since the start that armed this trial have their own.
    if (!judging())
        return Verdict::Settled;
    onTrial = false;
    failure = lastFailure;
    if (!lastServed || lastServed->toJson() == startedSettings->toJson())
        return Verdict::NothingToGoBackTo;
    back = *lastServed;
    // The restored settings served before: they are not on trial, and a
    // trial of the replaced ones that is still due has nothing to judge.
    ++generation;
    return Verdict::GoBack;
}

} // namespace MQTT
