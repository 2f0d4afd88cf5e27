#include "common/base64.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// A damaged "HEAD" file is the outside input: any bytes must be refused or
// decoded without touching memory beyond either buffer.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 4096) {
        return 0;
    }
    // Keep the refusal messages off the terminal.
    static FILE* sink = std::freopen("/dev/null", "w", stdout);
    (void)sink;

    // Exact-size copy so that a read past the end is caught by the sanitizer.
    char* text = static_cast<char*>(std::malloc(size ? size : 1));
    if (size > 0) {
        std::memcpy(text, data, size);
    }
    int count = 0;
    unsigned char* bytes = unbase64(text, static_cast<int>(size), &count);
    if (bytes != nullptr) {
        // Re-encoding gives a text of the same length (the bits under the
        // padding need not survive, so the characters may differ).
        int length = 0;
        char* again = base64(bytes, count, &length);
        if (again == nullptr || static_cast<size_t>(length) != size) {
            std::abort();
        }
        std::free(again);
        std::free(bytes);
    }
    std::free(text);
    return 0;
}
