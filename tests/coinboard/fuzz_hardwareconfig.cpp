// Feeds arbitrary files to the hardware layout reader. Most inputs are a
// complete layout with some bytes overwritten or cut short, so that the
// reader's rules are reached and not only the XML parser's.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <unistd.h>

#include "Log.h"
#include "coinboard/HardwareConfiguration.h"

namespace {

const char layout[] =
    "<?xml version=\"1.0\"?>\n"
    "<coin><currency><name>EUR</name><multi>100</multi><coins>"
    "<value channel=\"1\">5</value><value channel=\"2\">10</value><value channel=\"3\">200</value></coins></currency>"
    "<params><coin_limit>60</coin_limit></params><devices>"
    "<opto><position>antipin</position></opto><opto><position>coin_pocket</position></opto>"
    "<carousel position=\"0\"><channel>1</channel><capacity>150</capacity><inhibit>false</inhibit></carousel>"
    "<carousel position=\"5\"><channel>3</channel><capacity>80</capacity><inhibit>true</inhibit></carousel>"
    "<hopper position=\"2\"><capacity>400</capacity><inhibit>true</inhibit><options><require_id>false</require_id></options></hopper>"
    "<coinbox><capacity>2500</capacity><options><require_id>true</require_id></options></coinbox>"
    "<escrow><capacity>40</capacity></escrow>"
    "<validator><options><reject>false</reject>"
    "<line_0><channel>1</channel><inhibit>false</inhibit></line_0>"
    "<line_1><channel>2</channel><inhibit>false</inhibit></line_1>"
    "<line_2><channel>3</channel><inhibit>false</inhibit></line_2>"
    "<line_3><channel>4</channel><inhibit>false</inhibit></line_3>"
    "<line_4><channel>5</channel><inhibit>false</inhibit></line_4>"
    "<line_5><channel>6</channel><inhibit>false</inhibit></line_5>"
    "</options></validator></devices></coin>\n";

const std::string& scratchPath()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/fuzz_hardwareconfig_XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd >= 0) {
            ::close(fd);
        }
        std::atexit([] { ::unlink(scratchPath().c_str()); });
        return std::string(pattern);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setLevel(Log::Error);
        return true;
    }();
    (void)quiet;

    std::string text;
    if (size > 0 && (data[0] & 1) == 0) {
        // raw bytes
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        // the layout with (position, byte) pairs written over it; a pair
        // whose byte is 0xFF cuts the text there instead
        text = layout;
        for (size_t i = 1; i + 2 < size; i += 3) {
            const size_t at = ((static_cast<size_t>(data[i]) << 8) | data[i + 1]) % text.size();
            if (data[i + 2] == 0xFF) {
                text.resize(at + 1);
            } else {
                text[at] = static_cast<char>(data[i + 2]);
            }
        }
    }

    {
        std::ofstream out(scratchPath(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const CoinBoard::HardwareConfiguration config(scratchPath());
    const CoinBoard::HardwareConfiguration copy = config;
    const auto view = copy.toJson({ { 0, 1 }, { 2, 3 } });
    (void)view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    for (const auto& entry : copy.getCarousels()) {
        if (entry.first >= CoinBoard::HardwareConfiguration::CarouselPositions
            || copy.getChannelValues().count(entry.second.channel) == 0) {
            std::abort();  // the reader must never keep a carousel it refused
        }
    }
    for (const auto& entry : copy.getHoppers()) {
        if (entry.first >= CoinBoard::HardwareConfiguration::HopperPositions) {
            std::abort();
        }
    }
    return 0;
}
