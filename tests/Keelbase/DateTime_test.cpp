/*
 * Tests Date, Time and DateTime under a fixed Central European rule written to TZ before main, so
 * every local expectation (offsets of 60 or 120 minutes, the 23-hour spring day) depends on it.
 * Date rolls out-of-range fields over through the calendar, Time wraps within 1 January 1970, and
 * DateTime joins the two with an optional stored offset that otherwise follows the local zone. The
 * toLocal tests convert through a rule text or zone file without changing TZ, and one compares the
 * result with localtime_r run in a forked child.
 */
#include "Clock.h"
#include "Date.h"
#include "DateTime.h"
#include "Time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Central European rules, given as a rule text so that the tests need no zone
// files. Set before main, so before any thread exists.
const char* const kZone = "CET-1CEST,M3.5.0,M10.5.0/3";
// Runs during static initialisation, so TZ is set and read by tzset before any test body runs or
// any thread exists.
const bool kZoneSet = [] {
    setenv("TZ", kZone, 1);
    tzset();
    return true;
}();

// Converts to tm's conventions, years since 1900 and months from 0; tm{} zeroes every other field.
tm utcFields(int y, int mo, int d, int h, int mi, int s)
{
    tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    return t;
}

// Time gets no offset of its own, so the value follows the local zone rule set above.
DateTime at(int y, int mo, int d, int h, int mi, int s = 0)
{
    return DateTime(Date(y, mo, d), Time(h, mi, s));
}

// Leaves out the zone, so UTC and local values format alike.
std::string iso(const DateTime& dt)
{
    return dt.toString("%Y-%m-%dT%H:%M:%S");
}

// Lets file-based zones be skipped where the system has no zone file installed under that name.
bool zoneFileExists(const char* name)
{
    struct stat st{};
    return stat((std::string("/usr/share/zoneinfo/") + name).c_str(), &st) == 0;
}

} // namespace

TEST(Date, ConstructionAndNormalisation)
{
    EXPECT_EQ(Date().toString("%Y-%m-%d"), "1970-01-01");
    // Fields roll over: 30 February 2024 is one day past the 29th, so 1 March, and month 13 is
    // January of the next year.
    EXPECT_EQ(Date(2024, 2, 30).toString("%Y-%m-%d"), "2024-03-01");
    EXPECT_EQ(Date(2024, 13, 5).toString("%Y-%m-%d"), "2025-01-05");
    // A day and month of 0 give 1 January rather than rolling back into the previous year.
    EXPECT_EQ(Date(2024, 0, 0).toString("%Y-%m-%d"), "2024-01-01");
    // The two-argument form takes a day of the year: day 60 of the leap year 2024 is 29 February.
    EXPECT_EQ(Date(2024, 60).toString("%Y-%m-%d"), "2024-02-29");
    // Adding a month keeps the day: 31 February overflows two days past the 29th to 2 March; 29
    // February plus a year gives 1 March 2025.
    EXPECT_EQ(Date(2024, 1, 31).addMonths(1).toString("%Y-%m-%d"), "2024-03-02");
    EXPECT_EQ(Date(2024, 2, 29).addYears(1).toString("%Y-%m-%d"), "2025-03-01");
    EXPECT_EQ(Date(2024, 3, 1).addDays(-1).day(), 29);

    const Date d(2024, 3, 15); // a Friday
    EXPECT_EQ(d.year(), 2024);
    EXPECT_EQ(d.month(), 3);
    EXPECT_EQ(d.day(), 15);
    EXPECT_EQ(d.dayOfWeek(), 5);
    // Weekdays run from 1 for Monday to 7 for Sunday, as 17 March shows.
    EXPECT_EQ(Date(2024, 3, 17).dayOfWeek(), 7);
    // Counts from 1: 31 + 29 + 15 = 75.
    EXPECT_EQ(d.dayOfYear(), 75);
}

TEST(Date, CalendarRules)
{
    EXPECT_EQ(Date(2024, 2, 29).daysInMonth(), 29);
    // 2100 is divisible by 100 but not 400, so February has 28 days, while 2000 has 29.
    EXPECT_EQ(Date(2100, 2, 1).daysInMonth(), 28);
    EXPECT_EQ(Date(2000, 2, 1).daysInMonth(), 29);
    EXPECT_EQ(Date(2023, 4, 1).daysInMonth(), 30);
    // Beyond what mktime can represent the fields stay as given.
    const int farOff = Date(2147483000, 2000000000, 1).daysInMonth();
    EXPECT_GE(farOff, 28);
    EXPECT_LE(farOff, 31);
    EXPECT_TRUE(Date::isLeapYear(2000));
    EXPECT_FALSE(Date::isLeapYear(1900));
    // isValid checks fields without rolling them over, so values the constructor would normalise
    // are rejected.
    EXPECT_TRUE(Date::isValid(2024, 2, 29));
    EXPECT_FALSE(Date::isValid(2023, 2, 29));
    EXPECT_FALSE(Date::isValid(2023, 13, 1));
    EXPECT_FALSE(Date::isValid(2023, 1, 0));
}

TEST(Date, DifferencesAcrossDaylightSaving)
{
    // The result is signed, negative when the argument is the earlier date.
    EXPECT_EQ(Date(2024, 3, 1).daysTo(Date(2024, 2, 28)), -2);
    EXPECT_EQ(Date(2024, 2, 28).daysTo(Date(2024, 3, 1)), 2);
    // The spring day has 23 hours, the autumn day 25.
    EXPECT_EQ(Date(2024, 3, 30).daysTo(Date(2024, 3, 31)), 1);
    // Each pair is one calendar day apart, so the result is 1 although the real seconds differ
    // from 86400.
    EXPECT_EQ(Date(2024, 3, 31).daysTo(Date(2024, 4, 1)), 1);
    EXPECT_EQ(Date(2024, 10, 27).daysTo(Date(2024, 10, 28)), 1);
    // secondsTo gives real elapsed seconds: 82800 across the spring change.
    EXPECT_EQ(Date(2024, 3, 31).secondsTo(Date(2024, 4, 1)), 23 * 3600);
    // Beyond about 68 years the seconds do not fit an int: the nearest limit.
    EXPECT_EQ(Date(1900, 1, 1).secondsTo(Date(2000, 1, 1)), std::numeric_limits<int>::max());
    EXPECT_EQ(Date(2000, 1, 1).secondsTo(Date(1900, 1, 1)), std::numeric_limits<int>::min());
    EXPECT_TRUE(Date(2024, 1, 1) < Date(2024, 1, 2));
    EXPECT_TRUE(Date(2024, 1, 2) >= Date(2024, 1, 2));
    // Equality compares normalised values, so two spellings of 1 March are equal.
    EXPECT_TRUE(Date(2024, 2, 30) == Date(2024, 3, 1));
    EXPECT_TRUE(Date(2024, 2, 28) != Date(2024, 3, 1));
}

TEST(Date, BcdAndText)
{
    // One decimal digit per nibble, year then month then day, so the hex literal reads as the
    // date.
    EXPECT_EQ(Date(2024, 3, 15).toBCD(), 0x20240315u);
    // A zero day or month in BCD becomes 1, as with the constructor.
    EXPECT_EQ(Date::fromBCD(0x20240300u).toString("%Y-%m-%d"), "2024-03-01");
    EXPECT_EQ(Date::fromBCD(0x20240000u).toString("%Y-%m-%d"), "2024-01-01");
    EXPECT_EQ(Date::fromBCD(Date(1999, 12, 31).toBCD()), Date(1999, 12, 31));

    EXPECT_EQ(Date::fromString("2024-03-15", "%Y-%m-%d"), Date(2024, 3, 15));
    // Empty or unparsable text yields the default date rather than an error.
    EXPECT_EQ(Date::fromString("", "%Y-%m-%d"), Date());
    EXPECT_EQ(Date::fromString("garbage", "%Y-%m-%d"), Date());

    const Date today = Date::currentDate();
    const tm now = Clock::getTime();
    EXPECT_EQ(today.year(), now.tm_year + 1900);
}

TEST(Time, WrapsAroundMidnight)
{
    // 23:00 plus two hours wraps to 01:00, and the date part stays 1 January 1970, so a Time never
    // carries a day.
    const Time t = Time(23, 0, 0, Time::NoOffset).addHours(2);
    EXPECT_EQ(t.toString("%H:%M:%S"), "01:00:00");
    EXPECT_EQ(t.toString("%Y-%m-%d"), "1970-01-01");
    // Hours past 23 wrap: 25 becomes 1.
    EXPECT_EQ(Time(25, 0, 0).hour(), 1);
    // One second before midnight wraps to 23:59:59 on the same date.
    EXPECT_EQ(Time(0, 0, 0).addSeconds(-1).toString("%H:%M:%S"), "23:59:59");
    EXPECT_EQ(Time(0, 0, 0).addSeconds(-1).toString("%Y-%m-%d"), "1970-01-01");
    EXPECT_EQ(Time(10, 59, 0).addMinutes(2).toString("%H:%M"), "11:01");
}

TEST(Time, OffsetValidityAndOrder)
{
    // Offsets are given in minutes, positive east of UTC; negative values are kept.
    EXPECT_EQ(Time(10, 0, 0, 60).utcOffset(), 60);
    EXPECT_EQ(Time(10, 0, 0, -330).utcOffset(), -330);
    EXPECT_EQ(Time(10, 0, 0).utcOffset(), 60); // the local zone in January 1970

    EXPECT_TRUE(Time::isValid(23, 59, 59));
    EXPECT_FALSE(Time::isValid(24, 0, 0));
    EXPECT_FALSE(Time::isValid(0, 60, 0));
    EXPECT_FALSE(Time::isValid(0, 0, 60));

    // secondsTo is argument minus this: 3600 + 5 = 3605.
    EXPECT_EQ(Time(10, 0, 0).secondsTo(Time(11, 0, 5)), 3605);
    // diff is first minus second, the opposite sign to secondsTo.
    EXPECT_DOUBLE_EQ(Time::diff(Time(9, 0, 0), Time(10, 0, 0)), -3600.0);
    EXPECT_TRUE(Time(9, 0, 0) < Time(10, 0, 0));
    // Equality compares the clock fields and ignores the stored offset; as instants these two are
    // an hour apart.
    EXPECT_TRUE(Time(10, 0, 0) == Time(10, 0, 0, 120));
    EXPECT_EQ(Time(0, 0, 0).seconds(), -3600); // midnight CET is 23:00 UTC the day before
}

TEST(Time, BcdTextAndNow)
{
    // Hour, minute and second each take two BCD digits in the low 24 bits.
    EXPECT_EQ(Time(9, 30, 5).toBCD(), 0x093005u);
    // Bits above the low 24 are ignored, so the 0xFF prefix makes no difference.
    EXPECT_EQ(Time::fromBCD(0xFF093005u), Time(9, 30, 5));
    // A seconds field of 60 rolls over: 23:59:60 becomes midnight.
    EXPECT_EQ(Time::fromBCD(0x235960u).toString("%H:%M:%S"), "00:00:00");
    EXPECT_EQ(Time::fromString("12:34:56", "%H:%M:%S").toString("%H:%M:%S"), "12:34:56");
    EXPECT_EQ(Time::fromString("", "%H:%M:%S"), Time());

    const time_t before = time(nullptr);
    const Time now = Time::currentTimeUTC();
    const time_t after = time(nullptr);
    const long secondsOfDay = now.hour() * 3600 + now.minute() * 60 + now.second();
    // The UTC seconds of the day are Unix time modulo 86400; either reading may match because the
    // second can turn during the call.
    EXPECT_TRUE(secondsOfDay == before % 86400 || secondsOfDay == after % 86400) << secondsOfDay;
    // Only the time of day is kept, on the epoch date.
    EXPECT_EQ(now.toString("%Y-%m-%d"), "1970-01-01");
    // No offset of its own: it reports the local zone's (CET or CEST).
    EXPECT_TRUE(now.utcOffset() == 60 || now.utcOffset() == 120) << now.utcOffset();
    EXPECT_EQ(Time::currentTime().toString("%Y-%m-%d"), "1970-01-01");
}

TEST(DateTime, CurrentValues)
{
    const std::string local = iso(DateTime::currentDateTime());
    // Four-digit years give 19 characters: ten for the date, the T and eight for the time.
    EXPECT_EQ(local.size(), 19u);
    const tm now = Clock::getTime();
    EXPECT_EQ(local.substr(0, 4), std::to_string(now.tm_year + 1900));

    const time_t before = time(nullptr);
    const DateTime utc = DateTime::currentDateTimeUTC();
    const time_t after = time(nullptr);
    // The UTC value stores an offset of zero, and its Unix time lies between the two readings.
    EXPECT_EQ(utc.utcOffset(), 0);
    EXPECT_GE(utc.toUnixTime(), before);
    EXPECT_LE(utc.toUnixTime(), after);
}

TEST(DateTime, UtcValuesIgnoreTheLocalGap)
{
    // 02:30 on the last Sunday of March does not exist in local time, but it
    // is an ordinary UTC time.
    DateTime utc = DateTime::fromCTime(utcFields(2024, 3, 31, 2, 30, 0), 0);
    // A zero add must leave a UTC value untouched; read as local time, 02:30 would fall in the
    // spring gap and move.
    utc.addSeconds(0);
    EXPECT_EQ(iso(utc), "2024-03-31T02:30:00");
    utc.addMinutes(10);
    EXPECT_EQ(iso(utc), "2024-03-31T02:40:00");

    const time_t inGap = 1711852200; // 2024-03-31T02:30:00Z
    // fromUnixTime yields a UTC value, so its fields are the UTC ones and the round trip is exact.
    const DateTime fromUnix = DateTime::fromUnixTime(inGap);
    EXPECT_EQ(iso(fromUnix), "2024-03-31T02:30:00");
    EXPECT_EQ(fromUnix.toUnixTime(), inGap);

    // Comparisons read the fields of UTC and local values alike.
    const DateTime utcNoon = DateTime::fromCTime(utcFields(2024, 7, 1, 12, 0, 0), 0).addSeconds(0);
    EXPECT_EQ(utcNoon.utcOffset(), 0);
    EXPECT_EQ(utcNoon, at(2024, 7, 1, 12, 0));
    // The difference comes from the fields: 12:00 to 14:00 is 7200 seconds, although the right
    // side is 14:00 CEST, that is 12:00 UTC.
    EXPECT_EQ(utcNoon.secondsTo(at(2024, 7, 1, 14, 0)), 7200);

    // Local 04:30 CEST is 02:30 UTC.
    const DateTime local = at(2024, 3, 31, 4, 30);
    // DateTime offsets are in seconds: CEST is 7200.
    EXPECT_EQ(local.utcOffset(), 7200);
    EXPECT_TRUE(local.isDaylightSaving());
    EXPECT_EQ(iso(DateTime::toUTC(local)), "2024-03-31T02:30:00");
    // The local 04:30 is the same instant as the UTC 02:30 above.
    EXPECT_EQ(local.toUnixTime(), inGap);
}

TEST(DateTime, OffsetsAndUtc)
{
    const DateTime dt(Date(2024, 3, 15), Time(10, 0, 0, 60));
    // The Time's 60 minutes show up as 3600 seconds, and toUTC subtracts them: 10:00 becomes
    // 09:00.
    EXPECT_EQ(dt.utcOffset(), 3600);
    const DateTime utc = DateTime::toUTC(dt);
    EXPECT_EQ(iso(utc), "2024-03-15T09:00:00");
    EXPECT_EQ(utc.utcOffset(), 0);

    // Without an offset of its own the value follows the local zone.
    EXPECT_EQ(at(2024, 7, 1, 12, 0).utcOffset(), 7200);
    EXPECT_EQ(at(2024, 1, 1, 12, 0).utcOffset(), 3600);
    // Half past midnight local in winter is 23:30 UTC the previous day, so toUTC carries the date
    // back.
    EXPECT_EQ(DateTime::toUTC(at(2024, 1, 1, 0, 30)).toString("%Y-%m-%dT%H:%M"), "2023-12-31T23:30");

    DateTime withOffset = at(2024, 7, 1, 12, 0);
    // Offsets set here are seconds and drive %z: -18000 seconds is -0500.
    withOffset.setUtcOffset(-18000);
    EXPECT_EQ(withOffset.utcOffset(), -18000);
    EXPECT_EQ(withOffset.toString("%z"), "-0500");
    // Clearing the offset makes the value follow the local zone again, CEST in July.
    withOffset.setUtcOffset(DateTime::NoOffset);
    EXPECT_EQ(withOffset.utcOffset(), 7200);
}

TEST(DateTime, ArithmeticAndParts)
{
    DateTime dt = at(2024, 1, 31, 23, 59, 59);
    // One second past 23:59:59 on 31 January carries into 1 February.
    dt.addSeconds(1);
    EXPECT_EQ(iso(dt), "2024-02-01T00:00:00");
    // Each add changes dt and returns it, so the calls chain: 1 March, 29 February, 1 March 01:00,
    // 00:59, then 1 March 2025 00:59.
    dt.addMonths(1).addDays(-1).addHours(25).addMinutes(-1).addYears(1);
    EXPECT_EQ(iso(dt), "2025-03-01T00:59:00");

    dt.setDate(Date(2024, 12, 24)).setTime(Time(18, 30, 0));
    EXPECT_EQ(iso(dt), "2024-12-24T18:30:00");
    EXPECT_EQ(dt.date(), Date(2024, 12, 24));
    EXPECT_EQ(dt.time(), Time(18, 30, 0));

    const tm c = dt.toCTime();
    EXPECT_EQ(c.tm_hour, 18);
    // With NoOffset the tm is read as local time, so the round trip gives back dt.
    EXPECT_EQ(DateTime::fromCTime(c, DateTime::NoOffset), dt);

    // Calendar days between the dates count, not elapsed time: 30 March to 2 April is 3 whatever
    // the times of day.
    EXPECT_EQ(at(2024, 3, 30, 12, 0).daysTo(at(2024, 4, 2, 1, 0)), 3);
    // 01:00 to 04:00 local on the spring day is only 7200 real seconds, because 02:00 jumps to
    // 03:00.
    EXPECT_EQ(at(2024, 3, 31, 1, 0).secondsTo(at(2024, 3, 31, 4, 0)), 7200);
    EXPECT_EQ(at(1900, 1, 1, 0, 0).secondsTo(at(2000, 1, 1, 0, 0)), std::numeric_limits<int>::max());
    EXPECT_EQ(at(2000, 1, 1, 0, 0).secondsTo(at(1900, 1, 1, 0, 0)), std::numeric_limits<int>::min());
    // diff is first minus second, one day here.
    EXPECT_DOUBLE_EQ(DateTime::diff(at(2024, 1, 1, 0, 0), at(2023, 12, 31, 0, 0)), 86400.0);
    EXPECT_TRUE(at(2024, 1, 1, 0, 0) < at(2024, 1, 1, 0, 1));
    EXPECT_TRUE(at(2024, 1, 1, 0, 1) > at(2024, 1, 1, 0, 0));
    EXPECT_TRUE(at(2024, 1, 1, 0, 0) <= at(2024, 1, 1, 0, 0));

    // A DateTime built from a Time alone takes today's local date.
    EXPECT_EQ(DateTime(Time(7, 0, 0)).toString("%Y-%m-%d %H:%M"),
              Date::currentDate().toString("%Y-%m-%d") + " 07:00");
}

TEST(DateTime, BcdAndText)
{
    const DateTime dt = at(2024, 3, 15, 9, 30, 5);
    // The date's eight digits followed by the time's six, 56 bits of the 64-bit value.
    EXPECT_EQ(dt.toBCD(), 0x20240315093005ULL);
    EXPECT_EQ(DateTime::fromBCD(0x20240315093005ULL), dt);

    EXPECT_EQ(DateTime::fromString("2024-03-15 09:30:05", "%Y-%m-%d %H:%M:%S"), dt);
    // Empty text gives the default DateTime, which formats as midnight on the epoch date.
    EXPECT_EQ(DateTime::fromString("", "%Y"), DateTime());
    EXPECT_EQ(iso(DateTime()), "1970-01-01T00:00:00");

    // strftime output beyond 127 characters does not come back whole.
    const std::string longFormat(200, 'x');
    EXPECT_LT(dt.toString(longFormat).size(), 128u);
    EXPECT_EQ(dt.toString("%Y-%m-%dT%H:%M:%S"), "2024-03-15T09:30:05");
}

TEST(DateTime, ToLocalUsesRulesWithoutTouchingTz)
{
    const DateTime summer = DateTime::fromUnixTime(1719835200); // 2024-07-01T12:00:00Z
    // The rule text applies to this conversion only; the check at the end confirms TZ still holds
    // the CET rule.
    const DateTime ny = DateTime::toLocal(summer, "EST5EDT,M3.2.0,M11.1.0");
    EXPECT_EQ(iso(ny), "2024-07-01T08:00:00");
    EXPECT_TRUE(ny.isDaylightSaving());
    EXPECT_EQ(ny.toString("%Z"), "EDT");
    // A UTC value comes back with the zone's offset.
    EXPECT_EQ(ny.utcOffset(), -14400);
    EXPECT_EQ(ny.toString("%z"), "-0400");
    // Any other stored offset is carried over.
    DateTime withOffset = summer;
    withOffset.setUtcOffset(3600);
    // The stored 3600 is kept instead of the zone's -14400.
    EXPECT_EQ(DateTime::toLocal(withOffset, "EST5EDT,M3.2.0,M11.1.0").utcOffset(), 3600);

    const DateTime sydney = DateTime::toLocal(DateTime::fromUnixTime(1705276800), // 2024-01-15T00:00:00Z
                                              "AEST-10AEDT,M10.1.0,M4.1.0/3");
    // In January Sydney keeps summer time, eleven hours ahead of UTC, as AEDT.
    EXPECT_EQ(iso(sydney), "2024-01-15T11:00:00");
    EXPECT_EQ(sydney.toString("%Z"), "AEDT");

    // A quoted numeric name with a half-hour offset: 12:00 UTC plus 5:30 is 17:30.
    EXPECT_EQ(iso(DateTime::toLocal(summer, "<+0530>-5:30")), "2024-07-01T17:30:00");
    // An empty zone or an unknown name leaves the UTC fields unchanged.
    EXPECT_EQ(iso(DateTime::toLocal(summer, "")), "2024-07-01T12:00:00");
    EXPECT_EQ(iso(DateTime::toLocal(summer, "No/Such_Zone")), "2024-07-01T12:00:00");

    DateTime inPlace = summer;
    // The member form converts in place: 12:00 UTC plus nine hours.
    inPlace.toLocal("JST-9");
    EXPECT_EQ(iso(inPlace), "2024-07-01T21:00:00");

    // getenv must still return the exact rule set at start-up, so no conversion above changed TZ.
    EXPECT_STREQ(getenv("TZ"), kZone);
}

TEST(DateTime, ToLocalZoneFileWithOnlyARule)
{
    // A compiled zone file without transitions: its footer's rule holds.
    std::string block = std::string("TZif2") + std::string(15, '\0');
    const unsigned char counts[24] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 4};
    block.append(reinterpret_cast<const char*>(counts), sizeof(counts));
    const unsigned char type[6] = {0xFF, 0xFF, 0xB9, 0xB0, 0, 0}; // -18000 s, standard time
    block.append(reinterpret_cast<const char*>(type), sizeof(type));
    block.append("EST", 4);
    // The same block serves as both data sections, and the rule text follows between newlines as
    // the footer.
    const std::string image = block + block + "\nEST5EDT,M3.2.0,M11.1.0\n";

    char path[] = "/tmp/datetime_test_zone_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The whole image must go out in one write, or the zone file would be cut short.
    ASSERT_EQ(write(fd, image.data(), image.size()), static_cast<ssize_t>(image.size()));
    close(fd);
    // The zone is given as a file path; both readings rely on the footer rule, giving EDT in July
    // and EST in January.
    const DateTime summer = DateTime::toLocal(DateTime::fromUnixTime(1719835200), path); // 2024-07-01T12:00:00Z
    const DateTime winter = DateTime::toLocal(DateTime::fromUnixTime(1704110400), path); // 2024-01-01T12:00:00Z
    // Removed only after both conversions, since toLocal reads the file by path.
    unlink(path);
    EXPECT_EQ(summer.toString("%Y-%m-%dT%H:%M:%S %Z"), "2024-07-01T08:00:00 EDT");
    EXPECT_EQ(winter.toString("%Y-%m-%dT%H:%M:%S %Z"), "2024-01-01T07:00:00 EST");
}

TEST(DateTime, ToLocalTransitionsMatchTheCLibrary)
{
    // Compared with the C library's own conversion of the same zone, which
    // is read here through a forked child so that this process keeps its TZ.
    struct Zone { const char* name; bool file; };
    // The two rule texts always run; the four named zones are skipped where no zone file is
    // installed.
    const Zone zones[] = {
        {"CET-1CEST,M3.5.0,M10.5.0/3", false},
        {"EST5EDT,M3.2.0,M11.1.0", false},
        {"Europe/Berlin", true},
        {"America/New_York", true},
        {"Australia/Sydney", true},
        {"Asia/Kolkata", true},
    };
    const time_t instants[] = {
        1711846799, 1711846800, 1711850400, // around 2024-03-31T01:00:00Z
        1729990799, 1729990800,             // around 2024-10-27T01:00:00Z
        1710054000, 1730613600,             // US changes 2024
        1712419200, 1728144000,             // Sydney changes 2024
        0, 946684800, 4102444800,           // 1970, 2000, 2100
    };
    for (const Zone& zone : zones) {
        if (zone.file && !zoneFileExists(zone.name))
            continue;
        for (time_t instant : instants) {
            int pipeFds[2];
            // A fresh pipe for each instant carries the child's formatted text back to the parent.
            ASSERT_EQ(pipe(pipeFds), 0);
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            // Only the child changes TZ, so the parent keeps its CET rule for the remaining tests.
            if (child == 0) {
                setenv("TZ", zone.name, 1);
                tzset();
                tm t{};
                localtime_r(&instant, &t);
                char text[64] = {};
                strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%S %Z %z", &t);
                ssize_t n = write(pipeFds[1], text, strlen(text));
                // _exit leaves without running the child's copy of the test framework's exit
                // handlers; the status reports whether anything was written.
                _exit(n > 0 ? 0 : 1);
            }
            close(pipeFds[1]);
            char buffer[64] = {};
            // Text under 64 bytes arrives in one read; the last byte is kept zero so the buffer
            // stays terminated.
            ssize_t n = read(pipeFds[0], buffer, sizeof(buffer) - 1);
            close(pipeFds[0]);
            int status = 0;
            // Waiting on each child before the next fork keeps one child at a time.
            waitpid(child, &status, 0);
            ASSERT_GT(n, 0);
            const DateTime mine = DateTime::toLocal(DateTime::fromUnixTime(instant), zone.name);
            // Date, time, zone abbreviation and numeric offset must all match the C library's
            // output.
            EXPECT_EQ(mine.toString("%Y-%m-%dT%H:%M:%S %Z %z"), buffer) << zone.name << " at " << instant;
        }
    }
}

TEST(DateTime, SplitDays)
{
    // Each piece ends at the next local midnight, and the last at the range end: 10:00 on the 15th
    // to 08:00 on the 17th gives three.
    const auto ranges = DateTime::splitDays(at(2024, 3, 15, 10, 0), at(2024, 3, 17, 8, 0));
    ASSERT_EQ(ranges.size(), 3u);
    auto it = ranges.begin();
    EXPECT_EQ(iso(it->first), "2024-03-15T10:00:00");
    EXPECT_EQ(iso(it->second), "2024-03-16T00:00:00");
    ++it;
    EXPECT_EQ(iso(it->first), "2024-03-16T00:00:00");
    EXPECT_EQ(iso(it->second), "2024-03-17T00:00:00");
    ++it;
    EXPECT_EQ(iso(it->first), "2024-03-17T00:00:00");
    EXPECT_EQ(iso(it->second), "2024-03-17T08:00:00");

    // An end exactly at midnight still yields a final piece whose start equals its end.
    const auto atMidnight = DateTime::splitDays(at(2024, 3, 15, 10, 0), at(2024, 3, 16, 0, 0));
    ASSERT_EQ(atMidnight.size(), 2u);
    EXPECT_EQ(atMidnight.back().first, atMidnight.back().second);

    // An end before the start gives a single piece that ends at the given end.
    const auto backwards = DateTime::splitDays(at(2024, 3, 15, 10, 0), at(2024, 3, 14, 0, 0));
    ASSERT_EQ(backwards.size(), 1u);
    EXPECT_EQ(iso(backwards.front().second), "2024-03-14T00:00:00");
}

TEST(DateTime, SplitRangeBy)
{
    // The step is a Time: one hour splits three hours into three pieces, the last from 12:00 to
    // 13:00.
    const auto hours = DateTime::splitRangeBy(at(2024, 3, 15, 10, 0), at(2024, 3, 15, 13, 0), Time(1, 0, 0));
    ASSERT_EQ(hours.size(), 3u);
    EXPECT_EQ(iso(hours.back().first), "2024-03-15T12:00:00");
    EXPECT_EQ(iso(hours.back().second), "2024-03-15T13:00:00");

    // 25 minutes into 60 gives pieces starting at 10:00 and 10:25, then a short one from 10:50 to
    // 11:00.
    const auto uneven = DateTime::splitRangeBy(at(2024, 3, 15, 10, 0), at(2024, 3, 15, 11, 0), Time(0, 25, 0));
    ASSERT_EQ(uneven.size(), 3u);
    EXPECT_EQ(iso(uneven.back().first), "2024-03-15T10:50:00");

    // A zero step does not loop; the whole range comes back as one piece.
    const auto zero = DateTime::splitRangeBy(at(2024, 3, 15, 10, 0), at(2024, 3, 16, 10, 0), Time(0, 0, 0));
    ASSERT_EQ(zero.size(), 1u);
    EXPECT_EQ(iso(zero.front().second), "2024-03-16T10:00:00");
}
