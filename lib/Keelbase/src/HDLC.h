#pragma once

// HDLC-style octet framing: 0x7E opens and closes a frame, 0x7D escapes the
// two special octets, and a 16-bit frame check sequence (RFC 1662) ends every
// frame. The routines know nothing of what the frames carry; they talk to
// their owner only through the two sinks and the user pointer of a
// caller-owned context, one context per direction.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#define HDLC_NOEXCEPT noexcept
extern "C" {
#else
#define HDLC_NOEXCEPT
#endif

enum {
    HDLC_FLAG = 0x7E,
    HDLC_ESCAPE = 0x7D,
    HDLC_ESCAPE_MASK = 0x20,
    HDLC_FCS_INIT = 0xFFFF,
    HDLC_FCS_GOOD = 0xF0B8,
    HDLC_FCS_SIZE = 2,
    // Most octets of one frame that are collected: data plus the two FCS octets.
    HDLC_MAX_FRAME_OCTETS = 249,
    HDLC_BUFFER_SIZE = 251
};

typedef void (*HdlcSendOctet)(char octet, void* user);
typedef void (*HdlcFrameReceived)(const uint8_t* data, unsigned short length, void* user);

typedef struct HdlcContext {
    HdlcSendOctet sendOctet;
    HdlcFrameReceived frameReceived;
    bool escapePending;
    uint8_t buffer[HDLC_BUFFER_SIZE];
    uint16_t position;
    uint16_t fcs;
    void* user;
    uint32_t discardedOctets;
} HdlcContext;

void HDLC_init(HdlcContext* context, HdlcSendOctet sendOctet, HdlcFrameReceived frameReceived, void* user) HDLC_NOEXCEPT;
void HDLC_reset(HdlcContext* context) HDLC_NOEXCEPT;
// Feeds one received octet; delivers at most one good frame (FCS excluded).
// The frame sink must not throw.
void HDLC_octetReceived(HdlcContext* context, uint8_t octet) HDLC_NOEXCEPT;
// Sends one whole frame through the octet sink. The octet sink must not throw.
void HDLC_transmit(HdlcContext* context, const uint8_t* data, unsigned short length) HDLC_NOEXCEPT;

#ifdef __cplusplus
}
#endif
