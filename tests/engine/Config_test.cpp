// The engine settings: the hopper re-install time is taken within 32 bits
// (-2147483648 to 4294967295 seconds), whole, never wrapped.

#include <gtest/gtest.h>

#include "engine/Config.h"

namespace {

TEST(ConfigTest, HopperReinstallSecondsOutside32BitsIsRefused)
{
    struct Row {
        nlohmann::json value;
        int64_t expected;
    };
    // 4294967296 is one past the largest unsigned 32-bit value and -2147483649 one below the
    // smallest signed one, so both give the default, as does the string "12".
    const Row rows[] = {
        {4294967296ULL, Config::DefaultHopperReinstallSeconds},
        {4294967295ULL, 4294967295LL},
        {2147483648LL, 2147483648LL},
        {-2147483648LL, -2147483648LL},
        {-2147483649LL, Config::DefaultHopperReinstallSeconds},
        {2147483647LL, 2147483647},
        {-1, -1},
        {0, 0},
        {"12", Config::DefaultHopperReinstallSeconds},
    };
    for (const auto& row : rows) {
        // A fresh Config for each row, so a refused value reads back as the default rather than
        // the previous row's value.
        Config config;
        config.fromJson({{"hopperReinstallSeconds", row.value}});
        EXPECT_EQ(config.getHopperReinstallTime(), row.expected) << row.value.dump();
    }
}

}  // namespace
