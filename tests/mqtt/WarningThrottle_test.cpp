#include <gtest/gtest.h>

#include <chrono>

#include "mqtt/WarningThrottle.h"

namespace
{

using MQTT::WarningThrottle;
using std::chrono::milliseconds;

TEST(WarningThrottleTest, LinesPerPeriodAndTheCountOfThoseHeldBack)
{
    WarningThrottle throttle(2, milliseconds(1000));
    const auto start = WarningThrottle::Clock::time_point() + std::chrono::hours(1);
    const struct
    {
        int atMs;
        bool admitted;
        std::size_t held;
    } steps[] = {
        {0, true, 0},    {10, true, 0},  {20, false, 0}, {999, false, 0},
        // A new period: the first line says how many were held back.
        {1000, true, 2}, {1001, true, 0}, {1002, false, 0},
        // Long after: nothing is owed but the one held back.
        {9000, true, 1}, {9001, true, 0},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.atMs);
        std::size_t held = 99;
        EXPECT_EQ(step.admitted, throttle.admit(held, start + milliseconds(step.atMs)));
        if (step.admitted) {
            EXPECT_EQ(step.held, held);
        }
    }
}

} // namespace
