// Feeds arbitrary files to the hardware layout reader. Most inputs are a
// complete layout with some bytes overwritten or cut short, so that the
// reader's rules are reached and not only the XML parser's.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "Log.h"
#include "coinboard/HardwareConfiguration.h"

namespace {

// A complete layout that modes 1 and 2 start from: two carousels, one hopper, a coinbox, an escrow
// and six validator lines. valueSpans finds its values by scanning for '>' and '="', so every
// value is written inline, with no line breaks inside.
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

// Where the layout holds a value: element texts and attribute values, in
// text order.
std::vector<std::pair<size_t, size_t>> valueSpans()
{
    const std::string text = layout;
    std::vector<std::pair<size_t, size_t>> spans;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '>' followed by neither '<' nor a newline opens an element text that runs to the next
        // '<'. For example, <multi>100</multi> gives a span that starts at the '1' and has length
        // 3. The newline test skips the gap after the XML declaration and after the final closing
        // tag.
        if (text[i] == '>' && i + 1 < text.size() && text[i + 1] != '<' && text[i + 1] != '\n') {
            const size_t end = text.find('<', i + 1);
            spans.emplace_back(i + 1, end - i - 1);
        } else if (text[i] == '=' && i + 1 < text.size() && text[i + 1] == '"' && i > text.find("?>")) {
            // An '="' counts as an attribute value only after the declaration's '?>', so
            // version="1.0" is never replaced. The span leaves out both quotes, so channel="1"
            // gives length 1.
            const size_t end = text.find('"', i + 2);
            spans.emplace_back(i + 2, end - i - 2);
        }
    }
    return spans;
}

// Makes one temporary file per process on the first call, through mkstemp, which fills in the
// XXXXXX in place, and removes it at exit. Every later call returns the same path. The descriptor
// is closed at once because the file is written and read back by name.
const std::string& scratchPath()
{
    static const std::string path = [] {
        char pattern[] = "/tmp/fuzz_hardwareconfig_XXXXXX";
        const int fd = ::mkstemp(pattern);
        if (fd >= 0) {
            ::close(fd);
        }
        // The handler calls scratchPath again instead of capturing, since atexit needs a
        // captureless lambda. By the time the handler runs, the static is already initialised.
        std::atexit([] { ::unlink(scratchPath().c_str()); });
        return std::string(pattern);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A static initialiser, so the log level is set to Error on the first input only.
    static const bool quiet = [] {
        Log::setLevel(Log::Error);
        return true;
    }();
    (void)quiet;

    std::string text;
    // The first byte picks one of three modes (byte mod 3). An empty input falls into mode 0 with
    // an empty text.
    const unsigned mode = size > 0 ? data[0] % 3 : 0;
    if (mode == 0) {
        // raw bytes
        text.assign(reinterpret_cast<const char*>(data + (size > 0 ? 1 : 0)), size > 0 ? size - 1 : 0);
    } else if (mode == 1) {
        // a few bytes of the layout overwritten, or the text cut short (0xFF)
        text = layout;
        // One to four edits, taken from bit 2 upward of the first byte. Each edit uses three
        // bytes: a big-endian 16-bit offset taken modulo the current text length, then a
        // replacement byte. For example, 0x01 0x2C gives offset 300.
        const size_t edits = 1 + (data[0] >> 2) % 4;
        for (size_t i = 1, n = 0; i + 2 < size && n < edits; i += 3, ++n) {
            const size_t at = ((static_cast<size_t>(data[i]) << 8) | data[i + 1]) % text.size();
            if (data[i + 2] == 0xFF) {
                // Cuts the text just after the chosen offset, so later edits land in the shorter
                // text. The text keeps at least one byte, since at + 1 is at least 1.
                text.resize(at + 1);
            } else {
                text[at] = static_cast<char>(data[i + 2]);
            }
        }
    } else {
        // whole values of the layout (element texts, attribute values)
        // replaced by tricky ones, so that the rules themselves are hit
        static const std::vector<std::pair<size_t, size_t>> values = valueSpans();
        // Edge cases for the number reader: signs, spaces, leading zeros, hex, a character
        // reference, values one past the 8-, 32- and 64-bit maxima, and names of other fields. A
        // pick beyond this table is written as its own decimal number.
        static const char* const tricky[] = { "", "-3", "+3", "260", "256", "6", "3", "010", "0x10", " 5", "5 ",
            "4294967296", "18446744073709551616", "99999999999999999999", "true", "True", "false", "1", "antipin",
            "coin_pocket", "&#49;", "\n7\n" };
        // Keys run in descending order, so the text is edited from its end backward and the
        // offsets of spans not yet replaced stay valid. A span chosen twice keeps only its last
        // value.
        std::map<size_t, std::string, std::greater<size_t>> replacements;
        const size_t edits = 1 + (data[0] >> 2) % 4;
        for (size_t i = 1, n = 0; i + 1 < size && n < edits; i += 2, ++n) {
            const size_t which = data[i] % values.size();
            const size_t pick = data[i + 1];
            replacements[which] = pick < sizeof(tricky) / sizeof(tricky[0]) ? tricky[pick] : std::to_string(pick);
        }
        text = layout;
        for (const auto& r : replacements) {
            text.replace(values[r.first].first, values[r.first].second, r.second);
        }
    }

    {
        // Scoped so the stream is flushed and closed before the reader opens the same path.
        std::ofstream out(scratchPath(), std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    const CoinBoard::HardwareConfiguration config(scratchPath());
    // Also exercises the copy constructor and the JSON export. The dump uses the replace error
    // handler, so invalid UTF-8 from raw inputs cannot throw.
    const CoinBoard::HardwareConfiguration copy = config;
    const auto view = copy.toJson({ { 0, 1 }, { 2, 3 } });
    (void)view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Whatever the input, each carousel kept must sit below CarouselPositions and use a channel
    // that has a currency value. Abort makes the fuzzer report a breach.
    for (const auto& entry : copy.getCarousels()) {
        if (entry.first >= CoinBoard::HardwareConfiguration::CarouselPositions
            || copy.getChannelValues().count(entry.second.channel) == 0) {
            std::abort();  // the reader must never keep a carousel it refused
        }
    }
    // Likewise, each hopper kept must sit below HopperPositions.
    for (const auto& entry : copy.getHoppers()) {
        if (entry.first >= CoinBoard::HardwareConfiguration::HopperPositions) {
            std::abort();
        }
    }
    return 0;
}
