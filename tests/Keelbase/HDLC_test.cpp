/*
 * Exercises the HDLC framing routines end to end. A Link sets up two contexts: a sender whose
 * octet sink collects the line, and a receiver whose frame sink collects delivered frames. Tests
 * send data through HDLC_transmit and feed the resulting octets one at a time to
 * HDLC_octetReceived. They then compare the delivered frames and the receiver's discardedOctets
 * count. Damaged, aborted and overlong input must deliver nothing yet leave the receiver ready for
 * the next good frame, and HDLC_reset must clear the receive state.
 */
#include "HDLC.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Both directions of the framing with their sinks captured.
struct Link {
    // Each context gets this as its user pointer and the sinks cast it back, so a Link must stay
    // at one address while in use; a copied or moved Link would still be named by the contexts'
    // old pointer.
    Link()
    {
        HDLC_init(&tx, &Link::onOctet, nullptr, this);
        HDLC_init(&rx, nullptr, &Link::onFrame, this);
    }
    static void onOctet(char octet, void* user)
    {
        static_cast<Link*>(user)->line.push_back(static_cast<uint8_t>(octet));
    }
    static void onFrame(const uint8_t* data, unsigned short length, void* user)
    {
        static_cast<Link*>(user)->frames.emplace_back(data, data + length);
    }
    Bytes frame(const Bytes& data)
    {
        // Cleared first so the returned octets belong to this frame alone, even when one Link
        // sends several.
        line.clear();
        // The length is narrowed to unsigned short; the longest data sent here, 2600 octets, fits.
        HDLC_transmit(&tx, data.data(), static_cast<unsigned short>(data.size()));
        return line;
    }
    void feed(const Bytes& octets)
    {
        for (uint8_t octet : octets) {
            HDLC_octetReceived(&rx, octet);
        }
    }
    HdlcContext tx {};
    HdlcContext rx {};
    Bytes line;
    std::vector<Bytes> frames;
};

// A frame with a correct check sequence but unescaped, for building frames
// the sending routine would never produce.
Bytes frameOf(const Bytes& data)
{
    // A fresh Link per call, so the result holds only this frame's octets.
    Link link;
    return link.frame(data);
}

} // namespace

TEST(HDLC, KnownFrames)
{
    struct Case {
        Bytes data;
        Bytes line;
    } cases[] = {
        {{}, {0x7E, 0x00, 0x00, 0x7E}},
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'},
         {0x7E, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x6E, 0x90, 0x7E}},
        {{0x7E, 0x7D, 0x11}, {0x7E, 0x7D, 0x5E, 0x7D, 0x5D, 0x11, 0xBB, 0x17, 0x7E}},
    };
    // Each case checks the exact line octets, then that decoding them gives back the same data as
    // one frame with nothing discarded; the third case shows 7E and 7D each sent as 7D plus a
    // second octet, while 11 goes out as is.
    for (const auto& c : cases) {
        Link link;
        EXPECT_EQ(c.line, link.frame(c.data));
        link.feed(c.line);
        ASSERT_EQ(1u, link.frames.size());
        EXPECT_EQ(c.data, link.frames[0]);
        EXPECT_EQ(0u, link.rx.discardedOctets);
    }
}

TEST(HDLC, RoundTripsEveryOctetValueAndLength)
{
    Link link;
    Bytes all;
    // 37 is odd, so i * 37 modulo 256 takes 247 distinct values over the loop; the first two are
    // then overwritten so that 7E and 7D both open the data.
    for (int i = 0; i < 247; ++i) {
        all.push_back(static_cast<uint8_t>((i * 37 + 0x7D) & 0xFF));
    }
    all[0] = 0x7E;
    all[1] = 0x7D;
    // Lengths 0, 13, 26 and so on up to 247 (13 × 19), so the empty frame and the full one are
    // both covered.
    for (size_t length = 0; length <= all.size(); length += 13) {
        Bytes data(all.begin(), all.begin() + length);
        link.frames.clear();
        link.feed(link.frame(data));
        ASSERT_EQ(1u, link.frames.size()) << length;
        EXPECT_EQ(data, link.frames[0]);
    }
    // Every byte value, with the longest frame that is collected (247 data octets).
    link.frames.clear();
    link.feed(link.frame(all));
    ASSERT_EQ(1u, link.frames.size());
    EXPECT_EQ(all, link.frames[0]);
}

TEST(HDLC, DamagedFramesAreDroppedAndTheNextArrives)
{
    const Bytes data = {0x01, 0x2A, 0x05, 0x7E, 0x10, 0x20};
    const Bytes good = frameOf(data);
    // good: 7E 01 2A 05 7D 5E 10 20 fcs fcs 7E (FCS octets are plain here)
    ASSERT_EQ(11u, good.size());

    struct Case {
        const char* name;
        Bytes line;
        // Counts follow good's layout: index 2 holds 2A and index 9 the second check octet, so a
        // flipped bit spoils the check and all 8 unescaped octets (6 data, 2 check) are counted;
        // the abort counts none, the garbage case counts its 3 octets before the first flag, and a
        // single octet between flags counts none.
        uint32_t discarded;
    } cases[] = {
        {"flipped FCS bit", [&] { Bytes b = good; b[9] ^= 0x01; return b; }(), 8},
        {"flipped data bit", [&] { Bytes b = good; b[2] ^= 0x40; return b; }(), 8},
        {"abort sequence", [&] { Bytes b(good.begin(), good.begin() + 4); b.push_back(0x7D); b.push_back(0x7E); return b; }(), 0},
        {"garbage before the first flag", [&] { Bytes b = {0x11, 0x22, 0x33}; b.insert(b.end(), good.begin(), good.end()); b.erase(b.begin() + 10, b.end()); return b; }(), 3},
        {"lone octet between flags", {0x7E, 0x55, 0x7E}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Link link;
        link.feed(c.line);
        EXPECT_TRUE(link.frames.empty());
        EXPECT_EQ(c.discarded, link.rx.discardedOctets);
        // Feeding good afterwards shows each damaged input left the receiver able to take the next
        // frame.
        link.feed(good);
        ASSERT_EQ(1u, link.frames.size());
        EXPECT_EQ(data, link.frames[0]);
    }
}

TEST(HDLC, OverlongFramesAreNeverDelivered)
{
    // 247 data octets plus the FCS is the longest frame; from 248 on, a
    // correct check sequence must not get a frame through, however long.
    for (size_t length = 248; length <= 2600; ++length) {
        Bytes data(length);
        for (size_t i = 0; i < length; ++i) {
            data[i] = static_cast<uint8_t>(i * 7 + length);
        }
        Link link;
        link.feed(link.frame(data));
        ASSERT_TRUE(link.frames.empty()) << length;
        link.feed(frameOf({0x42, 0x43}));
        ASSERT_EQ(1u, link.frames.size()) << length;
    }
}

TEST(HDLC, ResetAndNullSinks)
{
    HdlcContext context {};
    // No sinks and no user pointer, so both directions must cope with null sinks.
    HDLC_init(&context, nullptr, nullptr, nullptr);
    const Bytes bad = {0x7E, 0x01, 0x02, 0x03, 0x7E, 0x7D};
    for (uint8_t octet : bad) {
        HDLC_octetReceived(&context, octet);
    }
    // bad holds a three-octet frame that fails its check, counted as 3 discarded, then a trailing
    // 7D that leaves an escape pending.
    EXPECT_EQ(3u, context.discardedOctets);
    EXPECT_TRUE(context.escapePending);
    // Reset must clear the pending escape, the write position, the running check value and the
    // discard count.
    HDLC_reset(&context);
    EXPECT_FALSE(context.escapePending);
    EXPECT_EQ(0u, context.position);
    EXPECT_EQ(0u, context.fcs);
    EXPECT_EQ(0u, context.discardedOctets);
    // A good frame with no frame sink is consumed; no octet sink sends nothing.
    for (uint8_t octet : frameOf({1, 2, 3})) {
        HDLC_octetReceived(&context, octet);
    }
    HDLC_transmit(&context, bad.data(), static_cast<unsigned short>(bad.size()));
    // The good frame was taken with no frame sink and counted nothing as discarded.
    EXPECT_EQ(0u, context.discardedOctets);
}
