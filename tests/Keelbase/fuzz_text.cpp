// Text readers that see outside input: numbers, hex, escapes and splitting of
// configuration and MQTT texts, wildcard patterns, and the time-zone rules
// (rule texts and compiled zone files).
#include "DateTime.h"
#include "String.h"
#include "Utils.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// One scratch file for the whole run, held in memory: rewriting a file on
// disk over and over waits for the disk, which would leave the run's time
// to the disk rather than to the readers.
class ZoneFile
{
public:
    ZoneFile()
        : m_fd(memfd_create("fuzz_text_zone", MFD_CLOEXEC))
    {
        if (m_fd >= 0)
            m_path = "/proc/self/fd/" + std::to_string(m_fd);
    }
    ~ZoneFile()
    {
        if (m_fd >= 0)
            close(m_fd);
    }
    const std::string& path() const { return m_path; }

private:
    int m_fd;
    std::string m_path;
};

const std::string& zoneFile()
{
    static const ZoneFile file;
    return file.path();
}

// A compiled zone file with small counts from the input, so that the reader's
// bounds are exercised rather than its header check.
std::vector<uint8_t> zoneImage(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> image;
    size_t pos = 0;
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    for (int block = 0; block < 2; ++block) {
        const char magic[] = {'T', 'Z', 'i', 'f', '2'};
        image.insert(image.end(), magic, magic + 5);
        image.insert(image.end(), 15, 0);
        for (int c = 0; c < 6; ++c) {
            const uint8_t count = static_cast<uint8_t>(next() % 6 + (c == 4 ? 1 : 0));
            image.insert(image.end(), {0, 0, 0, count});
        }
        const size_t body = next() % 96;
        for (size_t i = 0; i < body; ++i)
            image.push_back(next());
    }
    image.push_back('\n');
    while (pos < size)
        image.push_back(next());
    return image;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    String::isNumeric(text);
    String::toInteger(text, 0);
    String::toInteger(text, 16);
    String::toDouble(text);
    String::toBool(text);
    String::tokenizeV(text, "/,;");
    const std::string escaped = String::escape(text);
    if (escaped.size() > 2 * text.size())
        __builtin_trap();
    try {
        const std::vector<uint8_t> bytes = String::fromHex(text);
        if (String::fromHex(String::toHex(bytes)) != bytes)
            __builtin_trap();
    } catch (const std::invalid_argument&) {
    }
    try {
        String::extract(text, "[", "]", size % 7);
    } catch (const std::out_of_range&) {
    }

    const size_t half = size / 2;
    Utils::match(text.substr(0, half), text.substr(half));

    const DateTime instant = DateTime::fromUnixTime(static_cast<time_t>(1700000000 + (size % 97) * 86400 * 30));
    if (text.empty() || (text[0] != '/' && text[0] != ':'))
        DateTime::toLocal(instant, text);
    DateTime::toLocal(instant, "CET-1CEST," + text);

    if (!zoneFile().empty() && Utils::writeFile(zoneFile(), zoneImage(data, size)))
        DateTime::toLocal(instant, zoneFile());
    return 0;
}
