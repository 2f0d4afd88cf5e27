/*
 * Holds a firmware image, its decoded header and its source path. The getters return copies, so
 * each getBinary call copies the whole image.
 */
#include "common/Firmware.h"

#include <utility>

namespace ValueObjects {

// Logger gets an empty name, so any log line of this object starts with "[] ".
Firmware::Firmware(FirmwareHeader header, std::vector<uint8_t> image, std::string filepath)
    : Common::Logger("")
    , image(std::move(image))
    , header(std::move(header))
    , filepath(std::move(filepath))
{
}

Firmware::~Firmware() = default;

std::vector<uint8_t> Firmware::getBinary() const
{
    return image;
}

FirmwareHeader Firmware::getHeader() const
{
    return header;
}

std::string Firmware::getFilepath() const
{
    return filepath;
}

} // namespace ValueObjects
