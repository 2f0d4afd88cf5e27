#pragma once

#include <cstdint>

namespace CoinBoard {

// First byte of every link packet. The host sends only None or Encrypted;
// the board adds Asynchronous (an indication, not an answer) and
// AuthenticationFailed (it could not authenticate the host's packet).
enum class FrameFlags : uint8_t {
    None = 0x00,
    Asynchronous = 0x01,
    Encrypted = 0x02,
    AuthenticationFailed = 0x04,
};

constexpr FrameFlags operator|(FrameFlags a, FrameFlags b)
{
    return static_cast<FrameFlags>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}

constexpr FrameFlags operator&(FrameFlags a, FrameFlags b)
{
    return static_cast<FrameFlags>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}

// Whether every bit of flag is set in flags.
constexpr bool hasFlag(FrameFlags flags, FrameFlags flag)
{
    return (static_cast<uint8_t>(flags) & static_cast<uint8_t>(flag)) == static_cast<uint8_t>(flag);
}

} // namespace CoinBoard
