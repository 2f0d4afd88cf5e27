/*
 * Builds, enciphers and checks framed packets for the board link. build lays a header and the
 * payload into a zero-padded buffer whose length is one byte plus whole cipher blocks.
 * encipherBody and decipherBody run XTEA over everything after byte 0. On receipt, sizeFits guards
 * payload and crcMatches against a size byte that points past the buffer.
 */
#include "coinboard/LinkPacket.h"

#include <stdexcept>

#include "CRC.h"
#include "common/xtea.h"

namespace CoinBoard {

namespace {

// Words are little-endian: bytes 01 02 03 04 load as 0x04030201, and storeWord writes them back in
// the same order, so a block round-trips unchanged.
uint32_t loadWord(const uint8_t* bytes)
{
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

void storeWord(uint32_t word, uint8_t* bytes)
{
    bytes[0] = static_cast<uint8_t>(word);
    bytes[1] = static_cast<uint8_t>(word >> 8);
    bytes[2] = static_cast<uint8_t>(word >> 16);
    bytes[3] = static_cast<uint8_t>(word >> 24);
}

// Splits the 16 key bytes into four little-endian words for the cipher.
xtea::Key loadKey(const LinkKey& key)
{
    return {loadWord(&key[0]), loadWord(&key[4]), loadWord(&key[8]), loadWord(&key[12])};
}

// Runs the cipher over whole blocks of [data, data + length).
template <typename Step>
void forEachBlock(uint8_t* data, size_t length, const xtea::Key& key, Step step)
{
    // A trailing partial block is skipped; each public caller rejects lengths that are not whole
    // blocks before reaching here.
    for (size_t offset = 0; offset + LinkPacket::CipherBlockSize <= length; offset += LinkPacket::CipherBlockSize) {
        xtea::Block block = {loadWord(data + offset), loadWord(data + offset + 4)};
        step(block, key);
        storeWord(block[0], data + offset);
        storeWord(block[1], data + offset + 4);
    }
}

} // namespace

size_t LinkPacket::packetLength(size_t payloadSize)
{
    // 4 + size rounded up to 1 + 8k, with at least one block.
    const size_t body = HeaderSize - 1 + payloadSize;
    // Example, taking the four header bytes the comment above names: a 10-byte payload gives body
    // 14, two blocks, and a 17-byte packet.
    size_t blocks = (body + CipherBlockSize - 1) / CipherBlockSize;
    if (blocks == 0) {
        blocks = 1;
    }
    return 1 + blocks * CipherBlockSize;
}

std::vector<uint8_t> LinkPacket::build(uint8_t flags, uint8_t sequence, const std::vector<uint8_t>& payload)
{
    // Zero-filled, so any padding after the payload goes out as zeros.
    std::vector<uint8_t> packet(packetLength(payload.size()), 0);
    packet[FlagsOffset] = flags;
    packet[SequenceOffset] = sequence;
    packet[SizeOffset] = static_cast<uint8_t>(payload.size());
    // The CRC covers only the payload, not the header or padding, which is the same span
    // crcMatches checks.
    packet[CrcOffset] = crc8(payload.data(), payload.size());
    std::copy(payload.begin(), payload.end(), packet.begin() + HeaderSize);
    return packet;
}

uint8_t LinkPacket::crc8(const uint8_t* data, size_t length)
{
    return CRC8_update(0, data, static_cast<unsigned int>(length));
}

std::vector<uint8_t> LinkPacket::encipher(const LinkKey& key, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() % CipherBlockSize != 0) {
        throw std::runtime_error("encipher: payload not multiple of 8");
    }
    std::vector<uint8_t> out(bytes);
    forEachBlock(out.data(), out.size(), loadKey(key),
                 [](xtea::Block& block, const xtea::Key& k) { xtea::encipher(block, k); });
    return out;
}

std::vector<uint8_t> LinkPacket::decipher(const LinkKey& key, const std::vector<uint8_t>& bytes)
{
    if (bytes.size() % CipherBlockSize != 0) {
        throw std::runtime_error("decipher: payload not multiple of 8");
    }
    std::vector<uint8_t> out(bytes);
    forEachBlock(out.data(), out.size(), loadKey(key),
                 [](xtea::Block& block, const xtea::Key& k) { xtea::decipher(block, k); });
    return out;
}

bool LinkPacket::encipherBody(const LinkKey& key, std::vector<uint8_t>& packet)
{
    // Byte 0 stays in the clear and the rest must be whole blocks; on any other length the packet
    // is left unchanged and false is returned.
    if (packet.empty() || (packet.size() - 1) % CipherBlockSize != 0) {
        return false;
    }
    forEachBlock(packet.data() + 1, packet.size() - 1, loadKey(key),
                 [](xtea::Block& block, const xtea::Key& k) { xtea::encipher(block, k); });
    return true;
}

bool LinkPacket::decipherBody(const LinkKey& key, std::vector<uint8_t>& packet)
{
    if (packet.empty() || (packet.size() - 1) % CipherBlockSize != 0) {
        return false;
    }
    forEachBlock(packet.data() + 1, packet.size() - 1, loadKey(key),
                 [](xtea::Block& block, const xtea::Key& k) { xtea::decipher(block, k); });
    return true;
}

bool LinkPacket::sizeFits(const std::vector<uint8_t>& packet)
{
    // Accepts only a size byte that fits inside the buffer, so payload and crcMatches never read
    // past its end.
    return packet.size() >= HeaderSize && HeaderSize + packet[SizeOffset] <= packet.size();
}

std::vector<uint8_t> LinkPacket::payload(const std::vector<uint8_t>& packet)
{
    if (!sizeFits(packet)) {
        return {};
    }
    return std::vector<uint8_t>(packet.begin() + HeaderSize, packet.begin() + HeaderSize + packet[SizeOffset]);
}

bool LinkPacket::crcMatches(const std::vector<uint8_t>& packet)
{
    if (!sizeFits(packet)) {
        return false;
    }
    // This comparison is meaningful only once decipherBody has run on an enciphered packet, since
    // build computes the CRC before any enciphering.
    return packet[CrcOffset] == crc8(packet.data() + HeaderSize, packet[SizeOffset]);
}

} // namespace CoinBoard
