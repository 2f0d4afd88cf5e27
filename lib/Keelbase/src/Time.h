#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// A time of day over the C broken-down time; the date part is always
// 1970-01-01, so arithmetic wraps around midnight. The UTC offset is kept in
// minutes; NoOffset means it is not set.
class Time
{
public:
    static constexpr int NoOffset = 0xFFFF;

    Time();
    Time(int hours, int minutes, int seconds, int utcOffsetMinutes = NoOffset);
    Time(const Time&) = default;
    Time& operator=(const Time&) = default;

    Time& set(int hours, int minutes, int seconds, int utcOffsetMinutes = NoOffset);

    int hour() const;
    int minute() const;
    int second() const;
    int utcOffset() const; // minutes

    time_t seconds() const;

    Time& addSeconds(int seconds);
    Time& addMinutes(int minutes);
    Time& addHours(int hours);

    int secondsTo(const Time& other) const;
    static double diff(const Time& a, const Time& b);

    std::string toString(const std::string& format) const;

    uint32_t toBCD() const;
    static Time fromBCD(uint32_t value);

    static Time currentTime();
    static Time currentTimeUTC();
    static bool isValid(int hours, int minutes, int seconds);
    static Time fromString(const std::string& text, const std::string& format);

    bool operator==(const Time& other) const;
    bool operator!=(const Time& other) const;
    bool operator<(const Time& other) const;
    bool operator>(const Time& other) const;
    bool operator<=(const Time& other) const;
    bool operator>=(const Time& other) const;

    static time_t normalize(tm& t, int utcOffsetMinutes);
    static double diffTime(const tm& a, const tm& b);

private:
    friend class DateTime;

    bool hasOffset() const { return m_offset != NoOffset; }
    void normalize();

    tm m_tm;
    int m_offset;
};
