#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/FirmwareHeader.h"
#include "common/Logger.h"

namespace ValueObjects {

// A board firmware image with its decoded header and the file it came from.
class Firmware : public Common::Logger
{
public:
    Firmware(FirmwareHeader header, std::vector<uint8_t> image, std::string filepath);

    Firmware(const Firmware&) = default;
    Firmware& operator=(const Firmware&) = default;
    ~Firmware() override;

    std::vector<uint8_t> getBinary() const;
    FirmwareHeader getHeader() const;
    std::string getFilepath() const;

private:
    std::vector<uint8_t> image;
    FirmwareHeader header;
    std::string filepath;
};

} // namespace ValueObjects
