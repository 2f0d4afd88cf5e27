/*
 * Builds outgoing frames carrying an RFC 1662 FCS and an optional injected fault, and turns a
 * stream of incoming octets back into frames for the board. encodeFrame computes the FCS over the
 * data first, applies the damage, then escapes data and FCS between two flags. EmuDeframer::feed
 * is an octet-by-octet state machine over raw_, data_, escape_, overlong_ and started_. A flag
 * both closes the current frame and opens the next one, while discarded_ keeps counting across
 * frames.
 */
#include "EmuFraming.h"

#include "EmuCipher.h"

namespace BoardEmu {

namespace {

void putEscaped(std::vector<uint8_t>& out, uint8_t octet)
{
    // Only flag and escape octets are escaped; for example 0x7E goes out as 0x7D 0x5E.
    if (octet == FrameFlag || octet == FrameEscape) {
        out.push_back(FrameEscape);
        out.push_back(uint8_t(octet ^ FrameEscapeMask));
    } else {
        out.push_back(octet);
    }
}

const std::vector<uint8_t> Garbage = {0x31, 0x00, 0xFF, 0x55, 0xAA, 0x13};

}  // namespace

std::vector<uint8_t> encodeFrame(const std::vector<uint8_t>& input, FrameFault fault)
{
    std::vector<uint8_t> data = input;
    // Padding is added before the FCS, so the FCS covers the zeros; data of 248 or more is left as
    // it is.
    if (fault == FrameFault::Overlong && data.size() < OverlongDataLength)
        data.resize(OverlongDataLength, 0);

    uint16_t fcs = FcsInitial;
    for (uint8_t octet : data)
        fcs = fcsFold(fcs, octet);
    fcs = uint16_t(~fcs);

    if (fault == FrameFault::FlipFcsBit)
        fcs ^= 0x0001;
    // The bit is flipped after the FCS was computed, so the receiver's check fails; with 5 data
    // octets, index 2 changes.
    if (fault == FrameFault::FlipDataBit) {
        if (data.empty())
            fcs ^= 0x0001;      // nothing to flip: damage the FCS instead
        else
            data[data.size() / 2] ^= 0x01;
    }

    std::vector<uint8_t> out;
    if (fault == FrameFault::GarbageBefore)
        out = Garbage;
    out.push_back(FrameFlag);
    const size_t cut = data.size() / 2;
    for (size_t i = 0; i < data.size(); ++i) {
        // Because cut is always less than a non-empty size, every non-empty frame stops here with
        // no FCS and no closing flag.
        if (fault == FrameFault::AbortSequence && i == cut) {
            out.push_back(FrameEscape);
            out.push_back(FrameFlag);
            return out;
        }
        putEscaped(out, data[i]);
    }
    // Only empty data reaches this point.
    if (fault == FrameFault::AbortSequence) {
        out.push_back(FrameEscape);
        out.push_back(FrameFlag);
        return out;
    }
    putEscaped(out, uint8_t(fcs & 0xFF));
    putEscaped(out, uint8_t(fcs >> 8));
    out.push_back(FrameFlag);
    return out;
}

// discarded_ is not cleared, so the count survives a reset.
void EmuDeframer::reset()
{
    raw_.clear();
    data_.clear();
    escape_ = false;
    overlong_ = false;
    started_ = false;
}

std::optional<EmuDeframer::Frame> EmuDeframer::feed(uint8_t octet)
{
    if (octet == FrameFlag) {
        std::optional<Frame> result;
        // A flag that directly follows an unpaired escape is an abort; that frame is dropped
        // without being added to discarded_.
        const bool aborted = escape_;
        if (started_ && !aborted && (!data_.empty() || overlong_)) {
            Frame frame;
            raw_.push_back(octet);
            frame.raw = raw_;
            frame.overlong = overlong_;
            uint16_t fcs = FcsInitial;
            for (uint8_t d : data_)
                fcs = fcsFold(fcs, d);
            // Folding the data together with its two FCS octets leaves the fixed residue FcsGood
            // when the frame is intact.
            frame.fcsOk = !overlong_ && data_.size() >= 2 && fcs == FcsGood;
            if (frame.fcsOk)
                frame.data.assign(data_.begin(), data_.end() - 2);
            else
                discarded_ += data_.size();
            result = std::move(frame);
        }
        raw_.clear();
        data_.clear();
        escape_ = false;
        overlong_ = false;
        started_ = true;
        // The closing flag is reused as the opening flag of the next frame.
        raw_.push_back(octet);
        return result;
    }
    // An overlong frame's raw_ was cleared, so its reported raw holds only the closing flag.
    if (!started_ || overlong_)
        return std::nullopt;        // line noise before the first flag, or the tail of an overlong frame
    raw_.push_back(octet);
    if (octet == FrameEscape && !escape_) {
        escape_ = true;
        return std::nullopt;
    }
    if (escape_) {
        escape_ = false;
        octet ^= FrameEscapeMask;
    }
    // The octet after MaxOctets data octets marks the frame overlong; the buffered octets are
    // counted as discarded, the triggering one is not.
    if (data_.size() >= MaxOctets) {
        overlong_ = true;
        discarded_ += data_.size();
        data_.clear();
        raw_.clear();
        return std::nullopt;
    }
    data_.push_back(octet);
    return std::nullopt;
}

}  // namespace BoardEmu
