// Runs a fuzz target (LLVMFuzzerTestOneInput) without libFuzzer: every file
// named on the command line is fed as it is, and a number given instead of a
// file runs up to that many deterministic random inputs, so the target also
// runs as a bounded ctest under the plain compiler and the sanitizers. The
// random run also stops after a few seconds so that slow targets and
// sanitizer builds keep the suite short.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv)
{
    std::mt19937 rng(12345);
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (!arg.empty() && arg.find_first_not_of("0123456789") == std::string::npos) {
            const unsigned long runs = std::stoul(arg);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            unsigned long r = 0;
            for (; r < runs && std::chrono::steady_clock::now() < deadline; ++r) {
                std::vector<uint8_t> buf(rng() % 512);
                buf.reserve(1); // libFuzzer never passes a null pointer
                // Mostly small byte values so that structured inputs
                // (flags, escapes, lengths) are hit often.
                for (auto& b : buf) {
                    b = static_cast<uint8_t>((rng() % 4 == 0) ? rng() : rng() % 0x80);
                }
                LLVMFuzzerTestOneInput(buf.data(), buf.size());
            }
            std::cerr << r << " random inputs passed\n";
        } else {
            std::ifstream in(arg, std::ios::binary);
            std::vector<uint8_t> buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            buf.reserve(1);
            LLVMFuzzerTestOneInput(buf.data(), buf.size());
        }
    }
    return 0;
}
