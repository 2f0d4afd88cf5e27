#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Base64 (RFC 4648 alphabet, '=' padding, no line breaks) over malloc'ed
// buffers that the caller releases with free(). Faults are reported on
// standard output, not in the log.

// Returns the NUL-terminated text and stores its length, or null when memory ran out.
char* base64(const void* data, int length, int* textLength);

// 1 when the text passes the character check, 0 after printing the first fault.
int base64integrity(const char* text, int length);

// Returns the decoded bytes and stores their count, or null when the text is
// not valid Base64 (the count is then left untouched) or memory ran out.
unsigned char* unbase64(const char* text, int length, int* byteCount);

// The Base64 text of the bytes; empty for no bytes (or when memory ran out).
std::string base64(const std::vector<uint8_t>& bytes);

// The decoded bytes; no bytes when the text is empty or not valid Base64
// (the complaint is printed as by the pointer form).
std::vector<uint8_t> unbase64(const std::string& text);
