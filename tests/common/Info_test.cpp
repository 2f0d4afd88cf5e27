/*
 * Checks the fixed product strings returned by Common::Info and the shape of the build date and
 * time it reports. The date must be exactly eleven characters: a three-letter month, a day that is
 * two digits or space-padded, and a four-digit year. The time must be in the form hh:mm:ss.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

#include "common/Info.h"

using Common::Info;

TEST(Info, ProductConstants)
{
    EXPECT_STREQ(Info::getProjectName(), "coffrex");
    EXPECT_STREQ(Info::getProjectDescription(), "Coffrex");
    EXPECT_STREQ(Info::getDefaultConfigFile(), "./coffrex.json");
    EXPECT_STREQ(Info::getDefaultDevice(), "/dev/coin");
    EXPECT_STREQ(Info::getProjectVersion(), "1.1.1");
}

TEST(Info, BuildDateAndTimeHaveTheirFixedForms)
{
    const std::string date = Info::getProgramBuildDate();
    ASSERT_EQ(date.size(), 11u);
    // The match must start at an offset divisible by three, so a window spanning two names is
    // refused. For example, "anF" is found at offset 1 and fails.
    const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const auto month = months.find(date.substr(0, 3));
    EXPECT_TRUE(month != std::string::npos && month % 3 == 0) << date;
    EXPECT_EQ(date[3], ' ');
    // The day may be padded with a leading space instead of a zero, so this position accepts
    // either a space or a digit.
    EXPECT_TRUE(date[4] == ' ' || std::isdigit(static_cast<unsigned char>(date[4]))) << date;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[5])));
    EXPECT_EQ(date[6], ' ');
    for (int i = 7; i < 11; ++i) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(date[i]))) << date;
    }

    const std::string time = Info::getProgramBuildTime();
    ASSERT_EQ(time.size(), 8u);
    EXPECT_EQ(time[2], ':');
    EXPECT_EQ(time[5], ':');
    for (int i : {0, 1, 3, 4, 6, 7}) {
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(time[i]))) << time;
    }
}
