#pragma once

#include <gtest/gtest.h>

#include <string>

#include "Log.h"
#include "coinboard/HardwareConfiguration.h"
#include "register/InMemory.h"

namespace RegisterTest {

using Position = Register::Interface::Position;
using Type = Register::Interface::Type;
using Id = Register::Interface::Id;
using Action = Register::Interface::Action;
using State = Register::Interface::State;

// Channels 1, 3 and 5 are worth 200, channel 2 is worth 50; carousel 0 holds
// channel 3 and carousel 1 channel 2, 50 coins each; hoppers 0 to 2 of 100;
// coin box 500, escrow 50.
inline CoinBoard::HardwareConfiguration registerLayout()
{
    CoinBoard::HardwareConfiguration layout(COFFREX_TEST_DATA "/register_layout.xml");
    EXPECT_EQ(layout.getErrorCode(), Common::ErrorCode::Success);
    return layout;
}

// The same layout with a coin box smaller than its escrow.
inline CoinBoard::HardwareConfiguration smallCoinboxLayout()
{
    CoinBoard::HardwareConfiguration layout(COFFREX_TEST_DATA "/coinbox_small.xml");
    EXPECT_EQ(layout.getErrorCode(), Common::ErrorCode::Success);
    return layout;
}

// Six carousels of values 5 to 200, escrow 40, coin box 2500.
inline CoinBoard::HardwareConfiguration machineLayout()
{
    CoinBoard::HardwareConfiguration layout(COFFREX_TEST_DATA "/../../coinboard/data/coin_config.xml");
    EXPECT_EQ(layout.getErrorCode(), Common::ErrorCode::Success);
    return layout;
}

// Runs f with the log's standard-error echo captured and returns the lines.
template <typename F>
std::string captured(F&& f)
{
    Log::open("register-test", true, false);
    Log::setLevel(Log::Debug);
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

inline bool contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

inline Id someId(uint8_t seed)
{
    Id id {};
    for (size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(seed + i);
    return id;
}

} // namespace RegisterTest
