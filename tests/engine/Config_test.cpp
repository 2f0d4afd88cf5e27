// The engine settings: the hopper re-install time must fit the register's
// signed 32-bit count of seconds.

#include <gtest/gtest.h>

#include "engine/Config.h"

namespace {

TEST(ConfigTest, HopperReinstallSecondsOutsideSigned32BitsIsRefused)
{
    struct Row {
        nlohmann::json value;
        int64_t expected;
    };
    const Row rows[] = {
        {4294967295ULL, Config::DefaultHopperReinstallSeconds},
        {2147483648LL, Config::DefaultHopperReinstallSeconds},
        {-2147483649LL, Config::DefaultHopperReinstallSeconds},
        {2147483647LL, 2147483647},
        {-1, -1},
        {0, 0},
        {"12", Config::DefaultHopperReinstallSeconds},
    };
    for (const auto& row : rows) {
        Config config;
        config.fromJson({{"hopperReinstallSeconds", row.value}});
        EXPECT_EQ(config.getHopperReinstallTime(), row.expected) << row.value.dump();
    }
}

}  // namespace
