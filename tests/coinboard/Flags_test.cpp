/*
 * Checks that each bit of a Flags status byte drives exactly one accessor and one JSON key, tries
 * every one of the 256 byte values, and pins the exact JSON text for one value.
 */
#include <gtest/gtest.h>

#include "coinboard/Flags.h"

using CoinBoard::Flags;

TEST(Flags, EachBitHasItsAccessorAndJsonKey)
{
    // Each row ties a mask to its member-function accessor and to the key that toJson must use, so
    // one loop can cover all eight bits through the pointer.
    const struct {
        uint8_t mask;
        bool (Flags::*accessor)() const;
        const char* key;
    } bits[] = {
        {0x01, &Flags::fatalError, "ErrorFatal"},
        {0x02, &Flags::watchdogTrigger, "TriggerWatchdog"},
        {0x04, &Flags::bootloaderEvent, "EventBootloader"},
        {0x08, &Flags::rtcError, "ErrorRtc"},
        {0x10, &Flags::sdCard, "SdCard"},
        {0x20, &Flags::configOk, "ConfigOk"},
        {0x40, &Flags::peripheralError, "ErrorPeripheral"},
        {0x80, &Flags::tamperTrigger, "TriggerTamper"},
    };
    // An unsigned loop counter is needed because a uint8_t counter could never reach 256, and the
    // loop would not end.
    for (unsigned status = 0; status < 256; ++status) {
        const Flags flags(static_cast<uint8_t>(status));
        const auto json = flags.toJson();
        ASSERT_EQ(json.size(), 8u);
        for (const auto& bit : bits) {
            const bool set = (status & bit.mask) != 0;
            ASSERT_EQ((flags.*bit.accessor)(), set) << status << ' ' << bit.key;
            ASSERT_EQ(json.at(bit.key), set) << status << ' ' << bit.key;
        }
    }
}

TEST(Flags, JsonText)
{
    // 0xA5 is 0x80|0x20|0x04|0x01, so TriggerTamper, ConfigOk, EventBootloader and ErrorFatal are
    // true and the other four are false; the expected text lists the keys alphabetically.
    EXPECT_EQ(Flags(0xA5).toJson().dump(),
              R"({"ConfigOk":true,"ErrorFatal":true,"ErrorPeripheral":false,"ErrorRtc":false,)"
              R"("EventBootloader":true,"SdCard":false,"TriggerTamper":true,"TriggerWatchdog":false})");
    const Flags none;
    EXPECT_EQ(none.toJson(), Flags(0).toJson());
    EXPECT_EQ(none.getName(), "");
    EXPECT_FALSE(Flags(0xA5).rtcError());
    EXPECT_FALSE(Flags(0xA5).sdCard());
}
