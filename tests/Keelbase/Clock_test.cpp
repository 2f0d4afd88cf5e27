/*
 * Checks Clock's wall-clock readings against time(), the elapsed helpers over a short sleep, the
 * UTC and local broken-down times, and timezone(), which reads a zone name from a file path;
 * tempFile gives each fixture its own file, removed at the end.
 */
#include "Clock.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <unistd.h>

namespace {

std::string tempFile(const std::string& content)
{
    char path[] = "/tmp/clock_test_XXXXXX";
    const int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    close(fd);
    // mkstemp only creates the file, so its descriptor is closed and the content is written by
    // reopening the path.
    std::ofstream(path) << content;
    return path;
}

} // namespace

TEST(Clock, MillisAndSeconds)
{
    const time_t before = time(nullptr);
    const double ms = Clock::millis();
    const time_t after = time(nullptr);
    EXPECT_GE(ms / 1000.0, static_cast<double>(before));
    // One extra second on the upper bound, since millis keeps fractions while time() truncates.
    EXPECT_LE(ms / 1000.0, static_cast<double>(after) + 1.0);

    const double start = Clock::millis();
    usleep(20000);
    EXPECT_GE(Clock::elapsedMillis(start), 19.0);

    EXPECT_GE(Clock::seconds(), before);
    // The second may turn between the two readings.
    const long elapsed = Clock::elapsedSeconds(Clock::seconds() - 5);
    EXPECT_TRUE(elapsed == 5 || elapsed == 6) << elapsed;
}

TEST(Clock, BrokenDownTimes)
{
    const tm utc = Clock::getTimeUTC();
    const tm local = Clock::getTime();
    EXPECT_EQ(utc.tm_gmtoff, 0);
    EXPECT_GE(utc.tm_year, 120);
    EXPECT_GE(local.tm_year, 120);
}

TEST(Clock, TimezoneFile)
{
    const std::string withNewline = tempFile("Etc/UTC\n");
    EXPECT_EQ(Clock::timezone(withNewline), "Etc/UTC");
    const std::string padded = tempFile("Europe/Berlin \t\r\nsecond line\n");
    EXPECT_EQ(Clock::timezone(padded), "Europe/Berlin");
    const std::string blank = tempFile("   \n");
    EXPECT_EQ(Clock::timezone(blank), "");
    // An unreadable file gives "Unknown", unlike a readable blank file, which gives an empty
    // string.
    EXPECT_EQ(Clock::timezone("/nonexistent/timezone"), "Unknown");
    std::remove(withNewline.c_str());
    std::remove(padded.c_str());
    std::remove(blank.c_str());
}
