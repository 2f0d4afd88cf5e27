#pragma once

// Files the tests write and read back as bytes, and the header that makes an
// image a firmware the board and the service accept.

#include <cstdint>
#include <string>
#include <vector>

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
// Empty when the file cannot be read.
std::vector<uint8_t> readBytes(const std::string& path);

// Writes a valid firmware header of this version (hundreds, tens, units:
// 130 is 1.3.0) at its place 0x100 in the image, which must hold it.
void putFirmwareHeader(std::vector<uint8_t>& image, uint32_t version);
