#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Logger.h"

// The engine's own settings: a JSON object with exactly the keys
// "statusPeriod", "emptyStep" and "hopperReinstallSeconds". Together with the
// link settings they make the "device" section of the configuration file.
class Config : public Common::Logger
{
public:
    static constexpr uint64_t DefaultStatusPeriod = 100;
    static constexpr uint64_t DefaultEmptyStep = 2;
    static constexpr int64_t DefaultHopperReinstallSeconds = 30;
    // The status timer's period is kept within these bounds (milliseconds).
    static constexpr uint64_t MinStatusPeriod = 10;
    static constexpr uint64_t MaxStatusPeriod = 2147483647;

    Config();

    void defaults();
    nlohmann::json toJson() const;
    // Takes each recognised key whose member has the right JSON type; leaves
    // everything else as it is. A value that is not an object changes nothing.
    void fromJson(const nlohmann::json& value);
    // The first recognised key of an object whose member fromJson would not
    // take as it is: of the wrong type, or out of its field's range (a
    // status period within the bounds above, a reinstall time within 32
    // bits: -2147483648 to 4294967295 seconds); empty when every one fits. Other keys are not looked at.
    static std::string misfit(const nlohmann::json& value);

    uint64_t getStatusPeriod() const;
    uint64_t getEmtpyStep() const;
    int64_t getHopperReinstallTime() const;
    void setStatusPeriod(uint64_t milliseconds);

    void print() const;

private:
    nlohmann::json value;
};
