// The emulator's control lines come from whoever writes into its FIFO: any text must parse
// to a command or a refusal, never throw, and a refusal always says why.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "BoardControl.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto command = BoardEmu::BoardControl::parse(line, error);
    if (command && !error.empty())
        std::abort();
    if (size > BoardEmu::BoardControl::MaxLineLength && (command || error.empty()))
        std::abort();
    return 0;
}
