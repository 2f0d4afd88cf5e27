#pragma once

#include "Date.h"
#include "Time.h"

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <utility>

// A date and time of day over the C broken-down time with a UTC offset in
// seconds (NoOffset: not set). Values are normalised after every change: by
// mktime in the process's time zone, or as UTC when the offset is 0.
// Comparisons read the wall-clock fields as local times.
class DateTime
{
public:
    static constexpr int NoOffset = 0xFFFF;
    using Range = std::pair<DateTime, DateTime>;

    DateTime();
    DateTime(const Date& date, const Time& time);
    explicit DateTime(const Time& time);
    DateTime(const DateTime&) = default;
    DateTime& operator=(const DateTime&) = default;

    static DateTime currentDateTime();
    static DateTime currentDateTimeUTC();

    std::string toString(const std::string& format) const;

    DateTime& addDays(int days);
    DateTime& addMonths(int months);
    DateTime& addYears(int years);
    DateTime& addSeconds(int seconds);
    DateTime& addMinutes(int minutes);
    DateTime& addHours(int hours);

    DateTime& setDate(const Date& date);
    DateTime& setTime(const Time& time);
    DateTime& setUtcOffset(int offsetSeconds);

    Date date() const;
    Time time() const;
    int utcOffset() const; // seconds
    bool isDaylightSaving() const;

    tm toCTime() const;
    time_t toUnixTime() const;

    uint64_t toBCD() const;
    static DateTime fromBCD(uint64_t value);
    static DateTime fromCTime(const tm& t, int offsetSeconds = NoOffset);
    static DateTime fromUnixTime(time_t seconds);
    static DateTime fromString(const std::string& text, const std::string& format);

    int daysTo(const DateTime& other) const;
    int secondsTo(const DateTime& other) const;
    static double diff(const DateTime& a, const DateTime& b);

    // Reads the fields as UTC and gives the wall-clock time of that instant in
    // the named zone (a TZ name, file or rule). The process's own zone is left
    // alone.
    static DateTime toLocal(const DateTime& dt, const std::string& zone);
    // In place; an empty zone means the machine's zone (Clock::timezone()).
    DateTime& toLocal(const std::string& zone = std::string());
    static DateTime toUTC(const DateTime& dt);

    static std::list<Range> splitDays(const DateTime& start, const DateTime& end);
    static std::list<Range> splitRangeBy(const DateTime& start, const DateTime& end, const Time& step);

    bool operator==(const DateTime& other) const;
    bool operator!=(const DateTime& other) const;
    bool operator<(const DateTime& other) const;
    bool operator>(const DateTime& other) const;
    bool operator<=(const DateTime& other) const;
    bool operator>=(const DateTime& other) const;

    static time_t normalize(tm& t, int offsetSeconds);
    static double diffTime(const tm& a, const tm& b);

private:
    void normalize();

    tm m_tm;
    int m_offset;
};
