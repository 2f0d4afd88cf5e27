#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/ErrorCode.h"
#include "common/Logger.h"

namespace CoinBoard {

// The board's identity, decoded from its device-information payload.
class Info : public Common::Logger {
public:
    // Nothing decoded yet: error code 82, empty texts, zero numbers.
    Info();
    // Decodes the payload (answer without its code byte); the error code
    // stays 82 when the payload is malformed.
    explicit Info(const std::vector<uint8_t>& payload);

    const std::string& getFirmwareBuildDate() const { return firmwareBuildDate; }
    const std::string& getFirmwareBuildType() const { return firmwareBuildType; }
    const std::string& getFirmwareGitHash() const { return firmwareGitHash; }
    const std::string& getFirmwareName() const { return firmwareName; }
    const std::string& getHardwareName() const { return hardwareName; }
    uint8_t getFirmwareVersion() const { return firmwareVersion; }
    uint8_t getHardwareRevision() const { return hardwareRevision; }
    Common::ErrorCode getErrorCode() const { return errorCode; }

    nlohmann::json toJson() const;

private:
    Common::ErrorCode errorCode = Common::ErrorCode::TransmissionResponseMalformed;
    std::string firmwareBuildDate;
    std::string firmwareBuildType;
    std::string firmwareGitHash;
    std::string firmwareName;
    std::string hardwareName;
    uint8_t firmwareVersion = 0;
    uint8_t hardwareRevision = 0;
};

} // namespace CoinBoard
