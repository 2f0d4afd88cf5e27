#include "HDLC.h"

#include "CRC.h"

namespace {

// What one received octet means to the deframer.
enum class OctetKind { Flag, Escape, Data };

OctetKind classify(uint8_t octet)
{
    if (octet == HDLC_FLAG) {
        return OctetKind::Flag;
    }
    if (octet == HDLC_ESCAPE) {
        return OctetKind::Escape;
    }
    return OctetKind::Data;
}

uint16_t foldOctet(uint16_t fcs, uint8_t octet)
{
    return CRC16_update(fcs, &octet, 1);
}

void startFrame(HdlcContext* context)
{
    context->escapePending = false;
    context->position = 0;
    context->fcs = HDLC_FCS_INIT;
}

// A closing flag: deliver a frame whose check sequence holds, count the
// octets of one that does not. Zero or one collected octets are no frame at
// all (back-to-back flags, or a flag right after an abort).
void closeFrame(HdlcContext* context)
{
    if (context->position > 1) {
        if (context->fcs == HDLC_FCS_GOOD) {
            if (context->frameReceived != nullptr) {
                context->frameReceived(context->buffer,
                                       static_cast<unsigned short>(context->position - HDLC_FCS_SIZE),
                                       context->user);
            }
        } else {
            context->discardedOctets += context->position;
        }
    }
    startFrame(context);
}

void storeOctet(HdlcContext* context, uint8_t octet)
{
    context->buffer[context->position] = octet;
    context->fcs = foldOctet(context->fcs, octet);
    ++context->position;
    if (context->position > HDLC_MAX_FRAME_OCTETS) {
        // Overlong: keep collecting from the start of the buffer under a
        // complemented check sequence, which cannot hold at the closing flag.
        context->position = 0;
        context->fcs = static_cast<uint16_t>(~context->fcs);
    }
}

void sendOctet(HdlcContext* context, uint8_t octet)
{
    if (context->sendOctet != nullptr) {
        context->sendOctet(static_cast<char>(octet), context->user);
    }
}

void sendEscaped(HdlcContext* context, uint8_t octet)
{
    if (octet == HDLC_FLAG || octet == HDLC_ESCAPE) {
        sendOctet(context, HDLC_ESCAPE);
        sendOctet(context, static_cast<uint8_t>(octet ^ HDLC_ESCAPE_MASK));
    } else {
        sendOctet(context, octet);
    }
}

} // namespace

extern "C" {

void HDLC_init(HdlcContext* context, HdlcSendOctet sendOctet, HdlcFrameReceived frameReceived, void* user) noexcept
{
    context->sendOctet = sendOctet;
    context->frameReceived = frameReceived;
    context->user = user;
    HDLC_reset(context);
}

// The check sequence is left at 0, not at its start value: octets that come
// before the first flag then fail at that flag instead of forming a frame.
void HDLC_reset(HdlcContext* context) noexcept
{
    context->escapePending = false;
    context->position = 0;
    context->fcs = 0;
    context->discardedOctets = 0;
}

// Receive state machine. State: escapePending (inside a frame, after 0x7D)
// and position/fcs (the frame collected so far).
//
//   state        | flag                    | escape            | data
//   -------------+-------------------------+-------------------+---------------------
//   plain        | close frame, start new  | -> escaped        | store octet
//   escaped      | abort: start new frame  | store 0x7D ^ 0x20 | store octet ^ 0x20
//                |   (nothing counted)     |   -> plain        |   -> plain
void HDLC_octetReceived(HdlcContext* context, uint8_t octet) noexcept
{
    const OctetKind kind = classify(octet);
    if (context->escapePending) {
        if (kind == OctetKind::Flag) {
            startFrame(context);
            return;
        }
        context->escapePending = false;
        storeOctet(context, static_cast<uint8_t>(octet ^ HDLC_ESCAPE_MASK));
        return;
    }
    switch (kind) {
    case OctetKind::Flag:
        closeFrame(context);
        return;
    case OctetKind::Escape:
        context->escapePending = true;
        return;
    case OctetKind::Data:
        storeOctet(context, octet);
        return;
    }
}

void HDLC_transmit(HdlcContext* context, const uint8_t* data, unsigned short length) noexcept
{
    uint16_t fcs = HDLC_FCS_INIT;
    sendOctet(context, HDLC_FLAG);
    for (unsigned short i = 0; i < length; ++i) {
        fcs = foldOctet(fcs, data[i]);
        sendEscaped(context, data[i]);
    }
    fcs = static_cast<uint16_t>(~fcs);
    sendEscaped(context, static_cast<uint8_t>(fcs & 0xFF));
    sendEscaped(context, static_cast<uint8_t>(fcs >> 8));
    sendOctet(context, HDLC_FLAG);
}

} // extern "C"
