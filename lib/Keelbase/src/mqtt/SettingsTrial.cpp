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

void SettingsTrial::connected()
{
    if (!startedSettings)
        return;
    lastConnected = startedSettings;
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
    if (!onTrial || startedGeneration != generation || !startedSettings)
        return Verdict::Settled;
    onTrial = false;
    failure = lastFailure;
    if (!lastConnected || lastConnected->toJson() == startedSettings->toJson())
        return Verdict::NothingToGoBackTo;
    back = *lastConnected;
    // The restored settings connected before: they are not on trial, and a
    // trial of the replaced ones that is still due has nothing to judge.
    ++generation;
    return Verdict::GoBack;
}

} // namespace MQTT
