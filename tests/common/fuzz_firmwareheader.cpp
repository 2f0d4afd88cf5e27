// Feeds arbitrary images to the firmware header search and arbitrary texts
// to the version reader.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "Log.h"
#include "common/FirmwareHeader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setLevel(Log::Error);
        return true;
    }();
    (void)quiet;

    if (size == 0) {
        return 0;
    }
    const std::vector<uint8_t> input(data + 1, data + size);

    // The input as the whole image, and placed at each header offset of an
    // image just long enough for it, with the magic written in on odd modes.
    std::vector<std::vector<uint8_t>> images { input };
    for (const size_t offset : { 0x100u, 0x3100u, 0x5100u }) {
        std::vector<uint8_t> image(offset + 256 + (data[0] >> 5), 0);
        for (size_t i = 0; i < input.size() && offset + i < image.size(); ++i) {
            image[offset + i] = input[i];
        }
        if (data[0] & 1) {
            image[offset + 0] = 0x0C;
            image[offset + 1] = 0xB1;
            image[offset + 2] = 0xDE;
            image[offset + 3] = 0xC0;
        }
        images.push_back(std::move(image));
    }
    for (const auto& image : images) {
        try {
            const ValueObjects::FirmwareHeader header(image);
            if (!header.isValid()) {
                std::abort();
            }
            (void)ValueObjects::FirmwareHeader::versionToStr(header.getVersion());
            (void)header.getBoard();
        } catch (const std::runtime_error&) {
        }
    }

    ValueObjects::FirmwareHeader direct;
    direct.readHeader(input);

    const std::string text(input.begin(), input.end());
    (void)ValueObjects::FirmwareHeader::strToVersion(text);
    return 0;
}
