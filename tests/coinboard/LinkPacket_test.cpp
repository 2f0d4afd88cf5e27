/*
 * Checks the host's link-packet code: header and padded lengths, the block cipher and its size
 * limits, the receive-side size and CRC checks, and byte-for-byte agreement with the emulator's
 * board side. Two local helpers run the HDLC library over byte vectors. hostFrame turns a packet
 * into line octets, and hostDeframe turns octets back into frames, so the tests see what goes on
 * and comes off the wire. sequentialKey builds deterministic keys. The last test works in both
 * directions: each side's packets and frames are compared with the other's and decoded by the
 * other's code.
 */
#include "coinboard/LinkPacket.h"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>

#include "EmuFraming.h"
#include "EmuPacket.h"
#include "HDLC.h"
#include "coinboard/FrameFlags.h"

using CoinBoard::FrameFlags;
using CoinBoard::LinkKey;
using CoinBoard::LinkPacket;

namespace {

using Bytes = std::vector<uint8_t>;

// HDLC_transmit hands each output octet to Sink::octet with the user pointer, here the local
// vector. No frame callback is given because this context only sends.
Bytes hostFrame(const Bytes& data)
{
    struct Sink {
        static void octet(char c, void* user) { static_cast<Bytes*>(user)->push_back(static_cast<uint8_t>(c)); }
    };
    Bytes line;
    HdlcContext context {};
    HDLC_init(&context, &Sink::octet, nullptr, &line);
    // The length is narrowed to unsigned short; the packets in these tests stay at 209 bytes or
    // less.
    HDLC_transmit(&context, data.data(), static_cast<unsigned short>(data.size()));
    return line;
}

// Octets are fed one at a time, and every complete frame the library reports is appended, so a
// caller can check that exactly one frame came out.
std::vector<Bytes> hostDeframe(const Bytes& line)
{
    struct Sink {
        static void frame(const uint8_t* data, unsigned short length, void* user)
        {
            static_cast<std::vector<Bytes>*>(user)->emplace_back(data, data + length);
        }
    };
    std::vector<Bytes> frames;
    HdlcContext context {};
    HDLC_init(&context, nullptr, &Sink::frame, &frames);
    for (uint8_t octet : line) {
        HDLC_octetReceived(&context, octet);
    }
    return frames;
}

// Key bytes count up from first and wrap past 0xFF, so sequentialKey(0x30) gives 0x30, 0x31, 0x32
// and so on.
LinkKey sequentialKey(uint8_t first)
{
    LinkKey key {};
    for (size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<uint8_t>(first + i);
    }
    return key;
}

} // namespace

TEST(LinkPacket, KnownPacketsAndLengths)
{
    const Bytes heartbeat = LinkPacket::build(0x00, 0x2A, {0x00, 0x01});
    EXPECT_EQ((Bytes {0x00, 0x2A, 0x02, 0x5E, 0x00, 0x01, 0x00, 0x00, 0x00}), heartbeat);
    EXPECT_EQ((Bytes {0x7E, 0x00, 0x2A, 0x02, 0x5E, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x73, 0x7E}),
              hostFrame(heartbeat));

    // The packet sizes fit a plain flags byte followed by the other 3 header bytes plus the
    // payload, rounded up to whole 8-byte blocks. Payload 5 gives 3+5=8, one block, 9 bytes;
    // payload 6 gives 9, two blocks, 17 bytes.
    const std::pair<size_t, size_t> lengths[] = {{0, 9}, {5, 9}, {6, 17}, {13, 17}, {14, 25}, {200, 209}};
    for (const auto& [payload, packet] : lengths) {
        EXPECT_EQ(packet, LinkPacket::packetLength(payload)) << payload;
        // build pads the packet, so its size must equal packetLength for the same payload.
        EXPECT_EQ(packet, LinkPacket::build(0, 0, Bytes(payload, 0xAA)).size()) << payload;
    }
}

TEST(LinkPacket, CipherVectorsAndLimits)
{
    const Bytes block = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
    const Bytes expected = {0x75, 0x69, 0xFC, 0x2C, 0xF1, 0x2F, 0x54, 0x1A};
    const LinkKey key = sequentialKey(0x00);
    EXPECT_EQ(expected, LinkPacket::encipher(key, block));
    EXPECT_EQ(block, LinkPacket::decipher(key, expected));
    // Empty input gives empty output rather than an exception.
    EXPECT_TRUE(LinkPacket::decipher(key, {}).empty());

    try {
        LinkPacket::decipher(key, Bytes(7));
        FAIL() << "7 bytes deciphered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("decipher: payload not multiple of 8", e.what());
    }
    try {
        LinkPacket::encipher(key, Bytes(9));
        FAIL() << "9 bytes enciphered";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ("encipher: payload not multiple of 8", e.what());
    }

    // An enciphered packet keeps its flags byte plain and changes the rest.
    const Bytes plain = LinkPacket::build(static_cast<uint8_t>(FrameFlags::Encrypted), 7, {0x10, 0xF0, 1, 2, 3, 4});
    Bytes packet = plain;
    ASSERT_TRUE(LinkPacket::encipherBody(key, packet));
    EXPECT_EQ(0x02, packet[0]);
    // i starts at 1 and steps by 8, so every 8-byte block after the flags byte must differ from
    // the plain text.
    for (size_t i = 1; i < packet.size(); i += 8) {
        EXPECT_NE(Bytes(plain.begin() + i, plain.begin() + i + 8), Bytes(packet.begin() + i, packet.begin() + i + 8));
    }
    ASSERT_TRUE(LinkPacket::decipherBody(key, packet));
    EXPECT_EQ(plain, packet);
    // A 12-byte packet leaves an 11-byte body, which is not a whole number of blocks. decipherBody
    // returns false and leaves the bytes as they were.
    Bytes ragged(12, 0x02);
    EXPECT_FALSE(LinkPacket::decipherBody(key, ragged));
    EXPECT_EQ(Bytes(12, 0x02), ragged);
}

TEST(LinkPacket, ReceivedPacketChecks)
{
    Bytes packet = LinkPacket::build(0, 1, {0x00, 0x05, 0x06});
    EXPECT_TRUE(LinkPacket::sizeFits(packet));
    EXPECT_TRUE(LinkPacket::crcMatches(packet));
    EXPECT_EQ((Bytes {0x00, 0x05, 0x06}), LinkPacket::payload(packet));

    // Fill after the payload is ignored; any length of at least 4 will do.
    EXPECT_TRUE(LinkPacket::crcMatches(Bytes(packet.begin(), packet.begin() + 7)));
    packet[LinkPacket::CrcOffset] ^= 0x01;
    EXPECT_FALSE(LinkPacket::crcMatches(packet));
    packet[LinkPacket::SizeOffset] = 6; // 4 + 6 > 9
    EXPECT_FALSE(LinkPacket::sizeFits(packet));
    // payload() returns nothing once the size check fails.
    EXPECT_TRUE(LinkPacket::payload(packet).empty());
    // Three bytes cannot hold the 4-byte header.
    EXPECT_FALSE(LinkPacket::sizeFits({0, 0, 0}));
}

// The emulator's board-side code is written independently; both must agree
// byte for byte in both directions, plain and enciphered.
TEST(LinkPacket, AgreesWithTheBoardSide)
{
    // The fixed seed gives the same payloads and sequence numbers on every run.
    std::mt19937 random(7);
    const LinkKey key = sequentialKey(0x30);
    BoardEmu::Key boardKey {};
    std::copy(key.begin(), key.end(), boardKey.begin());

    for (size_t size : {0, 1, 5, 6, 13, 14, 100, 200}) {
        for (uint8_t flags : {uint8_t {0x00}, uint8_t {0x02}}) {
            SCOPED_TRACE(testing::Message() << "size " << size << " flags " << int(flags));
            Bytes payload(size);
            for (auto& b : payload) {
                b = static_cast<uint8_t>(random());
            }
            // 0x7E and 0x7D are the HDLC flag and escape octets, so both framers have to escape
            // them inside the frame.
            if (size > 2) {
                payload[1] = 0x7E;
                payload[2] = 0x7D;
            }
            const uint8_t sequence = static_cast<uint8_t>(random());

            // Host to board.
            Bytes packet = LinkPacket::build(flags, sequence, payload);
            if (flags & 0x02) {
                ASSERT_TRUE(LinkPacket::encipherBody(key, packet));
            }
            const Bytes line = hostFrame(packet);
            EXPECT_EQ(BoardEmu::encodeFrame(packet), line);
            BoardEmu::EmuDeframer deframer;
            std::optional<BoardEmu::EmuDeframer::Frame> frame;
            // The deframer returns a frame only when one completes; the last one returned is kept.
            for (uint8_t octet : line) {
                if (auto f = deframer.feed(octet)) {
                    frame = f;
                }
            }
            ASSERT_TRUE(frame && frame->fcsOk);
            auto decoded = BoardEmu::decodePacket(frame->data, &boardKey);
            ASSERT_TRUE(decoded);
            EXPECT_TRUE(decoded->crcOk);
            EXPECT_EQ(sequence, decoded->sequence);
            EXPECT_EQ(payload, decoded->payload);

            // Board to host.
            const Bytes boardPacket = BoardEmu::buildPacket(flags, sequence, payload, &boardKey);
            // Equality here means the board side pads and enciphers to exactly the same bytes as
            // the host.
            EXPECT_EQ(packet, boardPacket);
            const auto frames = hostDeframe(BoardEmu::encodeFrame(boardPacket));
            ASSERT_EQ(1u, frames.size());
            Bytes received = frames[0];
            if (flags & 0x02) {
                ASSERT_TRUE(LinkPacket::decipherBody(key, received));
            }
            EXPECT_TRUE(LinkPacket::crcMatches(received));
            EXPECT_EQ(payload, LinkPacket::payload(received));
        }
    }
}
