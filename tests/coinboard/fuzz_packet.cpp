// Random bytes into the host's reception path: as one block read from the
// line into the driver's own deframer, through a deframer into the driver's
// frame sink, straight into the packet checks, and through the packet
// decoding with a session key. Nothing may crash or touch memory out of
// bounds, whatever the board (or the line) sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "HDLC.h"
#include "Log.h"
#include "coinboard/Driver.h"
#include "coinboard/LinkPacket.h"

using CoinBoard::Driver;
using CoinBoard::LinkKey;
using CoinBoard::LinkPacket;

namespace {

Driver& driver()
{
    static Driver* instance = [] {
        Log::setLevel(Log::Error);
        auto* d = new Driver("/nonexistent/coin-fuzz");
        d->indicationReceived.connect([](const std::vector<uint8_t>& payload, CoinBoard::FrameFlags) {
            if (payload.size() > 255) {
                abort();
            }
        });
        return d;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Driver& d = driver();

    d.octetsReceived(data, size);
    const uint8_t flag = HDLC_FLAG;
    d.octetsReceived(&flag, 1);

    HdlcContext context {};
    HDLC_init(&context, nullptr, &Driver::hdlcFrameReceived, &d);
    for (size_t i = 0; i < size; ++i) {
        HDLC_octetReceived(&context, data[i]);
    }
    HDLC_octetReceived(&context, HDLC_FLAG);

    std::vector<uint8_t> packet(data, data + size);
    d.onHdlcFrameReceived(packet);

    LinkKey key {};
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(i * 13);
    }
    if (LinkPacket::decipherBody(key, packet) && packet.size() >= LinkPacket::HeaderSize) {
        if (LinkPacket::sizeFits(packet)) {
            const auto payload = LinkPacket::payload(packet);
            if (payload.size() != packet[LinkPacket::SizeOffset]) {
                abort();
            }
            LinkPacket::crcMatches(packet);
        }
    }
    return 0;
}
