/*
 * Writes and reads whole files as raw bytes, and stamps a firmware header into an image in place;
 * the header fields are little-endian words and 32-byte zero-padded text at fixed offsets from
 * 0x100.
 */
#include "support/TestFiles.h"

#include <algorithm>
#include <fstream>
#include <iterator>

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void putFirmwareHeader(std::vector<uint8_t>& image, uint32_t version)
{
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            // Least significant byte first: 0x0102 goes in as 02 01 00 00.
            image[at + i] = static_cast<uint8_t>(v >> (8 * i));
        }
    };
    auto text = [&](size_t at, const std::string& t) {
        std::fill(image.begin() + at, image.begin() + at + 32, 0);
        std::copy(t.begin(), t.end(), image.begin() + at);
    };
    // The fields run from h+0 to h+140, so the image needs at least 0x100 + 140 = 396 bytes.
    const size_t h = 0x100;
    put32(h + 0, 0xC0DEB10C);
    text(h + 4, "Vesk");
    text(h + 36, "qrx-coin-fw");
    put32(h + 68, version);
    text(h + 72, "qrx-coin-board");
    put32(h + 104, 3);
    text(h + 108, "RELEASE");
}
