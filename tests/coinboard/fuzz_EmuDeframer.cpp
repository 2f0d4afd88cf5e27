// The emulated board's receiver takes whatever the host writes: any octets must neither
// crash it nor make it deliver a frame whose FCS is wrong; any data it frames itself must
// come back unchanged up to the board's frame limit, and longer frames be dropped.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "EmuFraming.h"
#include "EmuPacket.h"

using namespace BoardEmu;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const Key key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    EmuDeframer deframer;
    for (size_t i = 0; i < size; ++i) {
        if (auto frame = deframer.feed(data[i]); frame && frame->fcsOk) {
            (void)decodePacket(frame->data, &key);
            (void)decodePacket(frame->data, nullptr);
        }
    }

    // The board keeps frames of up to its limit (FCS included) and drops
    // longer ones whole: a round trip only up to the limit.
    const std::vector<uint8_t> input(data, data + size);
    const bool fits = size + 2 <= EmuDeframer::MaxOctets;
    EmuDeframer back;
    size_t frames = 0;
    for (uint8_t octet : encodeFrame(input)) {
        if (auto frame = back.feed(octet)) {
            ++frames;
            const bool whole = frame->fcsOk && frame->data == input;
            const bool dropped = !frame->fcsOk && frame->overlong && frame->data.empty();
            if (fits ? !whole : !dropped)
                std::abort();
        }
    }
    if (frames != 1)
        std::abort();

    if (size >= 4) {
        const std::vector<uint8_t> payload(data + 2, data + (size < 200 ? size : 200));
        auto decoded = decodePacket(buildPacket(data[0] & FlagEnciphered, data[1], payload, &key), &key);
        if (!decoded || !decoded->crcOk || decoded->payload != payload)
            std::abort();
    }
    return 0;
}
