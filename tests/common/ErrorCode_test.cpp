/*
 * Checks the mapping from ErrorCode numbers to names through Common::ec2str. Every listed number
 * must give its name, and a few enumerators are compared with their numbers directly. Numbers
 * between the listed ones, or below or above them all, must give UnknownErrorCode.
 */
#include <gtest/gtest.h>

#include "common/ErrorCode.h"

using Common::ErrorCode;

TEST(ErrorCode, EveryValueHasItsNumberAndName)
{
    const std::pair<int, const char*> table[] = {
        {0, "Success"},
        {10, "IllegalValue"}, {11, "IllegalPosition"}, {12, "IllegalCount"},
        {13, "InhibitedPosition"}, {14, "DeviceDetached"},
        {50, "CoinReserveExceeded"}, {51, "CoinCapacityLimit"},
        {80, "TransmissionTimeout"}, {81, "TransmissionAuthenticationFailed"},
        {82, "TransmissionResponseMalformed"}, {83, "TransmissionRequestMalformed"},
        {100, "BlockchainHeadNotFound"}, {101, "BlockchainNotMatch"},
        {150, "TransactionInProgress"}, {151, "TransactionNotFound"}, {152, "TransactionTampered"},
        {200, "General"}, {201, "InvalidArgument"}, {202, "Device"}, {203, "Requirements"},
        {204, "CommandUnknown"},
        {226, "FileNotFound"}, {227, "FileInUse"}, {228, "FileErrorGeneral"},
        {229, "FileErrorFormat"}, {230, "FileErrorName"}, {231, "FileErrorSize"},
        {232, "FileErrorDescriptor"}, {233, "FileErrorSequence"}, {234, "FileErrorXfer"},
        {235, "FileErrorSd"}, {236, "FileErrorInternal"},
        {251, "OtaErrorGeneral"}, {252, "OtaErrorFormat"}, {253, "OtaErrorSize"},
        {254, "OtaErrorSequence"}, {255, "OtaErrorXfer"}, {256, "OtaErrorStorage"},
        {257, "OtaErrorInternal"},
        {350, "ActionAborted"}, {351, "ActionCanceled"}, {352, "ActionCoin"},
        {353, "ActionInterrupt"}, {354, "ActionInhibit"}, {355, "ActionNotFound"},
        {400, "ConfigLoading"}, {401, "ConfigGeneral"}, {402, "ConfigNotFound"},
        {403, "ConfigSyntax"}, {404, "ConfigSize"}, {405, "ConfigIo"}, {406, "ConfigCorrupt"},
        {999, "CodeTranslationMissing"},
    };
    // Guards the table itself: a row dropped or added by mistake changes this count of 54 even
    // though every remaining name check would still pass.
    EXPECT_EQ(std::size(table), 54u);
    for (const auto& [number, name] : table) {
        // The cast turns any int into an ErrorCode, which is also how numbers with no enumerator
        // reach ec2str in the next test.
        EXPECT_EQ(Common::ec2str(static_cast<ErrorCode>(number)), name) << number;
    }
    // A few enumerators by name, so a renumbering cannot hide behind the table.
    EXPECT_EQ(Common::ErrorCode::TransmissionResponseMalformed, 82);
    EXPECT_EQ(Common::ErrorCode::FileErrorGeneral, 228);
    EXPECT_EQ(Common::ErrorCode::OtaErrorInternal, 257);
    EXPECT_EQ(Common::ErrorCode::CodeTranslationMissing, 999);
}

TEST(ErrorCode, NumbersOutsideTheTableAreUnknown)
{
    // Each number lies right next to a listed value or range (1 and 9 around 0 and 10, 15 after
    // 14, 84 after 83, 258 after 257, and so on), plus -1 and 1000. A lookup that matched by range
    // instead of by exact value would fail here.
    for (int number : {1, 9, 15, 84, 205, 225, 237, 250, 258, 356, 407, 998, 1000, -1}) {
        EXPECT_EQ(Common::ec2str(static_cast<ErrorCode>(number)), "UnknownErrorCode") << number;
    }
}
