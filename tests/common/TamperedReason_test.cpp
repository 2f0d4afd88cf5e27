/*
 * Checks the text names of Common::TamperedReason. toStr maps each value from 0 to 19 to its
 * stored name, and any other value to a marker holding the value as two upper-case hex digits.
 * tamperedReasonFromStr maps an exact name back to its value, or returns an invalid_argument error
 * code.
 */
#include <gtest/gtest.h>

#include "common/TamperedReason.h"

using Common::TamperedReason;

namespace {

// The tamper log stores these names; they must never change, typos included.
const char* const kNames[] = {
    "DeviceTimeout", "RegisterRestore", "RegisterStore", "BoardReported",
    "BoardPeripheral", "BoardPeripheralImplied", "BlockchainHashMismatch",
    "BlockchainInitFailed", "BlockchainStore", "TransactionStart", "TransactionStop",
    "TransactionStatus", "TransactionActive", "TransactionActionCancel",
    "TransacitonActionEscrow", "TransacitonActionInput", "TransacitonActionFeed",
    "TransacitonActionHopper", "TransacitonActionCarousel", "TransactionActionStatus",
};

} // namespace

TEST(TamperedReason, NamesByValue)
{
    // kNames is indexed by value, so its order must match the enumeration.
    for (unsigned value = 0; value < std::size(kNames); ++value) {
        EXPECT_EQ(Common::toStr(static_cast<TamperedReason>(value)), kNames[value]) << value;
    }
    // 20 is one past the last named value and prints as 0x14.
    EXPECT_EQ(Common::toStr(static_cast<TamperedReason>(20)), "<unknown-TamperedReason(0x14)>");
    EXPECT_EQ(Common::toStr(static_cast<TamperedReason>(0xAB)), "<unknown-TamperedReason(0xAB)>");
    EXPECT_EQ(Common::toStr(static_cast<TamperedReason>(255)), "<unknown-TamperedReason(0xFF)>");
}

TEST(TamperedReason, FromTextRoundTripsEveryNameButTheRegisterOnes)
{
    for (unsigned value = 0; value < std::size(kNames); ++value) {
        const auto result = Common::tamperedReasonFromStr(kNames[value]);
        // The two Register names are not accepted back from text and give an error code. Every
        // other name gives back its own value.
        if (value == Common::RegisterRestore || value == Common::RegisterStore) {
            ASSERT_TRUE(std::holds_alternative<std::error_code>(result)) << kNames[value];
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<TamperedReason>(result)) << kNames[value];
        EXPECT_EQ(std::get<TamperedReason>(result), value);
    }
    // Index 15 holds the stored spelling "TransacitonActionInput", and only that spelling maps to
    // 15.
    EXPECT_EQ(std::get<TamperedReason>(Common::tamperedReasonFromStr("TransacitonActionInput")), 15);
}

TEST(TamperedReason, FromTextRefusesAnythingElse)
{
    const std::error_code einval = std::make_error_code(std::errc::invalid_argument);
    // Matching is exact. Changed case, surrounding spaces, a prefix and the name spelled with
    // "Transaction" instead of the stored "Transaciton" are all refused.
    for (const char* text : {"", "TransactionActionInput", "RegisterStore", "RegisterRestore",
                             "devicetimeout", "DeviceTimeout ", " DeviceTimeout", "Device"}) {
        const auto result = Common::tamperedReasonFromStr(text);
        ASSERT_TRUE(std::holds_alternative<std::error_code>(result)) << '"' << text << '"';
        EXPECT_EQ(std::get<std::error_code>(result), einval);
    }
}
