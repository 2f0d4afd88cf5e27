#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace EngineTest {

// Channels 1 -> 100, 2 -> 200, 3 -> 50, 4 -> 500; carousels 0 (channel 1)
// and 1 (channel 2), capacity 20; hopper 0 (20); coin box 500; escrow 10;
// no optical sensor. The options change the layout for the tests that need
// another one; `extraDevices` is XML inside <devices>.
struct FlowLayoutOptions {
    uint64_t coinLimit = 5;
    std::vector<int> carousels {0, 1};
    std::string extraDevices;
    // Coin value by channel.
    std::map<int, uint64_t> coins {{1, 100}, {2, 200}, {3, 50}, {4, 500}};
    uint64_t hopperCapacity = 20;
    uint64_t coinboxCapacity = 500;
};
std::string flowLayout(const FlowLayoutOptions& options = FlowLayoutOptions());

}  // namespace EngineTest
