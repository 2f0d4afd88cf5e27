// Random octets into the receiving side of the framing: nothing may crash,
// read or write out of bounds, and every delivered frame must fit the buffer.
#include "HDLC.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

void onFrame(const uint8_t* data, unsigned short length, void* user)
{
    auto* context = static_cast<HdlcContext*>(user);
    if (length + HDLC_FCS_SIZE > HDLC_MAX_FRAME_OCTETS || data != context->buffer) {
        abort();
    }
    volatile uint8_t sink = 0;
    for (unsigned short i = 0; i < length; ++i) {
        sink = static_cast<uint8_t>(sink ^ data[i]);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    HdlcContext context {};
    HDLC_init(&context, nullptr, &onFrame, &context);
    for (size_t i = 0; i < size; ++i) {
        HDLC_octetReceived(&context, data[i]);
        if (context.position > HDLC_MAX_FRAME_OCTETS) {
            abort();
        }
    }
    // The same input with flags sprinkled in, so that frames close often.
    HDLC_reset(&context);
    for (size_t i = 0; i < size; ++i) {
        HDLC_octetReceived(&context, (data[i] % 17 == 0) ? static_cast<uint8_t>(HDLC_FLAG) : data[i]);
    }
    return 0;
}
