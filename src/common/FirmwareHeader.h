#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/Logger.h"

namespace ValueObjects {

// The 140-byte header that every board firmware image carries at one of a
// few fixed offsets: company, firmware name, version, board and revision,
// and build kind.
class FirmwareHeader : public Common::Logger
{
public:
    enum class Build : uint32_t {
        Release = 0,
        Ota = 1,
    };

    static constexpr uint32_t Magic = 0xC0DEB10C;
    static constexpr size_t RecordSize = 140;
    // Bytes handed to readHeader for each candidate offset.
    static constexpr size_t WindowSize = 256;
    static constexpr size_t TextFieldSize = 32;

    FirmwareHeader();
    // Finds and decodes the header of a whole image; throws
    // std::runtime_error("Firmware header is invalid") when there is none.
    explicit FirmwareHeader(const std::vector<uint8_t>& image);

    FirmwareHeader(const FirmwareHeader&) = default;
    FirmwareHeader& operator=(const FirmwareHeader&) = default;
    ~FirmwareHeader() override;

    // Decodes one header record at the start of bytes; false when it is not
    // a valid record (also when fewer than RecordSize bytes are given).
    bool readHeader(const std::vector<uint8_t>& bytes);

    uint32_t getVersion() const;
    Build getBuild() const;
    std::string getFirmware() const;
    std::string getCompany() const;
    // Board name, "-R" and the revision in decimal.
    std::string getBoard() const;
    bool isValid() const;

    // Hundreds, tens and units digits as "h.t.u".
    static std::string versionToStr(uint32_t version);
    // "v1.2.3" or "1.2.3" read back as the decimal number 123; 0 for a
    // text that is not a version.
    static uint32_t strToVersion(const std::string& text);

    bool operator==(const FirmwareHeader& other) const;
    bool operator!=(const FirmwareHeader& other) const;

private:
    uint32_t magic = 0;
    std::string company;
    std::string firmware;
    uint32_t version = 0;
    std::string board;
    uint32_t revision = 0;
    Build build = Build::Release;
};

} // namespace ValueObjects
