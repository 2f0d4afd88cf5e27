/*
 * Lays out and reads link packets. packetLength rounds to 1 + 8k so that the bytes after the flags
 * byte form whole 8-byte blocks for the cipher starting at offset 1. buildPacket writes the
 * header, payload and zero fill and then enciphers; decodePacket reverses this and reports which
 * checks passed.
 */
#include "EmuPacket.h"

namespace BoardEmu {

size_t packetLength(size_t payloadSize)
{
    const size_t needed = PacketHeaderLength + payloadSize;
    // Payload 5 needs 9 bytes, which gives 9; payload 6 needs 10, which gives 17; payload 0 still
    // gives 9.
    size_t length = 9;
    while (length < needed)
        length += 8;
    return length;
}

std::vector<uint8_t> buildPacket(uint8_t flags, uint8_t sequence, const std::vector<uint8_t>& payload,
                                 const Key* key, const PacketOptions& options)
{
    size_t length = packetLength(payload.size());
    // Steps of 8 keep the 1 + 8k shape; a minimum of 20 grows 9 to 17 and then to 25.
    while (length < options.minimumLength)
        length += 8;
    std::vector<uint8_t> packet(length, 0);
    packet[0] = flags;
    packet[1] = sequence;
    packet[2] = options.sizeTooLarge ? uint8_t(length - PacketHeaderLength + 1) : uint8_t(payload.size());
    // The CRC covers only the plain payload, not the fill.
    packet[3] = crc8(payload);
    if (options.wrongCrc)
        packet[3] ^= 0x01;
    for (size_t i = 0; i < payload.size(); ++i)
        packet[PacketHeaderLength + i] = payload[i];
    if ((flags & FlagEnciphered) && key)
        encipherBlocks(packet, 1, *key);
    return packet;
}

std::optional<DecodedPacket> decodePacket(const std::vector<uint8_t>& packet, const Key* key)
{
    if (packet.size() < PacketHeaderLength)
        return std::nullopt;
    DecodedPacket out;
    out.flags = packet[0];
    out.plain = packet;
    if (out.flags & FlagEnciphered) {
        // The packet is returned with deciphered, sizeOk and crcOk all false, sequence 0, and
        // plain as received.
        if (!key || !decipherBlocks(out.plain, 1, *key))
            return out;
        out.deciphered = true;
    }
    out.sequence = out.plain[1];
    const size_t size = out.plain[2];
    // The size is checked against the whole packet, fill included.
    if (PacketHeaderLength + size > out.plain.size())
        return out;
    out.sizeOk = true;
    out.payload.assign(out.plain.begin() + PacketHeaderLength, out.plain.begin() + PacketHeaderLength + size);
    out.crcOk = crc8(out.payload) == out.plain[3];
    return out;
}

}  // namespace BoardEmu
