/*
 * Finds and decodes the header record of a firmware image. The constructor tries each candidate
 * offset in turn, cuts a WindowSize slice there and hands it to readHeader. readHeader fills the
 * members from fixed little-endian number fields and text fields, and accepts the record only with
 * the right magic and a known build text. The getters read those members back, and versionToStr
 * and strToVersion convert between the numeric version and its dotted text.
 */
#include "common/FirmwareHeader.h"

#include <stdexcept>

#include "String.h"
#include "common/Decimal.h"

namespace ValueObjects {

namespace {

// Offsets at which an image may carry its header, in search order.
constexpr size_t HeaderOffsets[] = { 0x100, 0x3100, 0x5100 };

// Layout of one record: magic at 0..3, the 32-byte texts company at 4..35 and firmware at 36..67,
// version at 68..71, board text at 72..103, revision at 104..107 and build text at 108..139,
// ending at RecordSize 140.
constexpr size_t MagicOffset = 0;
constexpr size_t CompanyOffset = 4;
constexpr size_t FirmwareOffset = 36;
constexpr size_t VersionOffset = 68;
constexpr size_t BoardOffset = 72;
constexpr size_t RevisionOffset = 104;
constexpr size_t BuildOffset = 108;

uint32_t readLe32(const std::vector<uint8_t>& bytes, size_t offset)
{
    return static_cast<uint32_t>(bytes[offset]) | (static_cast<uint32_t>(bytes[offset + 1]) << 8)
        | (static_cast<uint32_t>(bytes[offset + 2]) << 16) | (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

// The bytes before the first zero byte, or the whole field when none is zero.
std::string readText(const std::vector<uint8_t>& bytes, size_t offset)
{
    size_t length = 0;
    // At most TextFieldSize bytes are read, so the build field at 108 stops at 140. readHeader's
    // size check therefore keeps every field inside bytes.
    while (length < FirmwareHeader::TextFieldSize && bytes[offset + length] != 0) {
        ++length;
    }
    return std::string(reinterpret_cast<const char*>(bytes.data() + offset), length);
}

bool startsWith(const std::string& text, const char* prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

} // namespace

FirmwareHeader::FirmwareHeader()
    : Common::Logger("FirmwareHeader")
{
}

FirmwareHeader::FirmwareHeader(const std::vector<uint8_t>& image)
    : Common::Logger("FirmwareHeader")
{
    bool found = false;
    for (const size_t offset : HeaderOffsets) {
        // Offsets rise, so once one window no longer fits, no later one will: an image of 0x3000
        // bytes tries only 0x100.
        if (image.size() < offset + WindowSize) {
            break;
        }
        log(Log::Debug, "Seeking valid header at offset 0x%04zx.", offset);
        const std::vector<uint8_t> window(image.begin() + static_cast<std::ptrdiff_t>(offset),
            image.begin() + static_cast<std::ptrdiff_t>(offset + WindowSize));
        if (readHeader(window)) {
            found = true;
            break;
        }
    }
    if (!found) {
        throw std::runtime_error("Firmware header is invalid");
    }
    log(Log::Info, "%s: %s (%s) for %s by %s", build == Build::Ota ? "OTA" : "RELEASE", firmware.c_str(),
        versionToStr(version).c_str(), getBoard().c_str(), company.c_str());
}

FirmwareHeader::~FirmwareHeader() = default;

bool FirmwareHeader::readHeader(const std::vector<uint8_t>& bytes)
{
    if (bytes.size() < RecordSize) {
        log(Log::Debug, "Header is invalid (%zu bytes)", bytes.size());
        return false;
    }
    // Members are written as decoding goes, so a false result can leave this candidate's values in
    // place until a later offset succeeds.
    magic = readLe32(bytes, MagicOffset);
    if (magic != Magic) {
        log(Log::Debug, "Header is invalid (magic=0x%08x)", magic);
        return false;
    }
    company = readText(bytes, CompanyOffset);
    firmware = readText(bytes, FirmwareOffset);
    version = readLe32(bytes, VersionOffset);
    board = readText(bytes, BoardOffset);
    revision = readLe32(bytes, RevisionOffset);

    const std::string buildText = readText(bytes, BuildOffset);
    // This is a prefix match, so "OTA" followed by other text still counts as Ota.
    if (startsWith(buildText, "OTA")) {
        build = Build::Ota;
        return true;
    }
    if (startsWith(buildText, "RELEASE")) {
        build = Build::Release;
        return true;
    }
    log(Log::Debug, "Invalid build: %s", buildText.c_str());
    return false;
}

uint32_t FirmwareHeader::getVersion() const
{
    return version;
}

FirmwareHeader::Build FirmwareHeader::getBuild() const
{
    return build;
}

std::string FirmwareHeader::getFirmware() const
{
    return firmware;
}

std::string FirmwareHeader::getCompany() const
{
    return company;
}

std::string FirmwareHeader::getBoard() const
{
    return board + "-R" + std::to_string(revision);
}

bool FirmwareHeader::isValid() const
{
    return magic == Magic;
}

std::string FirmwareHeader::versionToStr(uint32_t version)
{
    // Only the last three decimal digits count: 123 gives "1.2.3" and 1234 gives "2.3.4".
    return String::format("%zu.%zu.%zu", static_cast<size_t>(version / 100 % 10), static_cast<size_t>(version / 10 % 10),
        static_cast<size_t>(version % 10));
}

uint32_t FirmwareHeader::strToVersion(const std::string& text)
{
    std::string digits = text;
    // Only the first 'v' is dropped, then every dot. "v1.2.3" becomes 123 and "1.10.0" becomes
    // 1100. Empty text, non-digit text or a value above uint32 range gives 0.
    const size_t v = digits.find('v');
    if (v != std::string::npos) {
        digits.erase(v, 1);
    }
    digits = String::erase(digits, '.');
    uint32_t value = 0;
    if (!Common::Decimal::read(digits, value)) {
        return 0;
    }
    return value;
}

bool FirmwareHeader::operator==(const FirmwareHeader& other) const
{
    // Only the decoded fields are compared; the Logger name plays no part.
    return magic == other.magic && company == other.company && firmware == other.firmware && version == other.version
        && board == other.board && revision == other.revision && build == other.build;
}

bool FirmwareHeader::operator!=(const FirmwareHeader& other) const
{
    return !(*this == other);
}

} // namespace ValueObjects
