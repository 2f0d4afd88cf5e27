#pragma once

// The board's side of the octet framing: 0x7E flags, 0x7D escapes of 0x7D and 0x7E only,
// RFC 1662 FCS sent low byte first and escaped like data.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace BoardEmu {

constexpr uint8_t FrameFlag = 0x7E;
constexpr uint8_t FrameEscape = 0x7D;
constexpr uint8_t FrameEscapeMask = 0x20;
constexpr uint16_t FcsInitial = 0xFFFF;
constexpr uint16_t FcsGood = 0xF0B8;
// Frames the host collects at most (data plus the two FCS octets).
constexpr size_t HostFrameLimit = 249;
// Data octets of the frame an "overlong" fault sends at least (data + FCS reach 250).
constexpr size_t OverlongDataLength = 248;

// Damage done to one outgoing frame.
enum class FrameFault {
    None,
    FlipFcsBit,       // lowest bit of the FCS's low byte flipped
    FlipDataBit,      // lowest bit of one data octet flipped after the FCS was computed
    GarbageBefore,    // junk octets on the line before the opening flag (the frame itself is good)
    AbortSequence,    // the frame is cut off in the middle by 0x7D 0x7E
    Overlong,         // data zero-extended to at least 248 octets, FCS correct
};

// The escaped frame, opening and closing flag included.
std::vector<uint8_t> encodeFrame(const std::vector<uint8_t>& data, FrameFault fault = FrameFault::None);

// Board-side receiver. Frames are cut at every flag; a frame with at least one octet between
// two flags is reported, good or bad (back-to-back flags are not frames).
class EmuDeframer {
public:
    struct Frame {
        std::vector<uint8_t> raw;       // octets from the opening flag to the closing flag
        std::vector<uint8_t> data;      // unescaped, FCS removed (empty unless fcsOk)
        bool fcsOk = false;
        bool overlong = false;
    };

    // The board has room for longer frames than the host; anything longer is dropped.
    static constexpr size_t MaxOctets = 1024;

    std::optional<Frame> feed(uint8_t octet);
    uint64_t discardedOctets() const { return discarded_; }
    void reset();

private:
    std::vector<uint8_t> raw_ = {};
    std::vector<uint8_t> data_ = {};
    bool escape_ = false;
    bool overlong_ = false;
    bool started_ = false;
    uint64_t discarded_ = 0;
};

}  // namespace BoardEmu
