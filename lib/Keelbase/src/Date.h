/*
 * Declares Date, a value type holding one tm. Setters and adders return the object for chaining,
 * getters return calendar numbers, and normalize and diffTime are public static helpers over any
 * tm.
 */
#pragma once

#include <cstdint>
#include <ctime>
#include <string>

// A calendar date over the C broken-down time, normalised by mktime in the
// process's time zone after every change. Months count from 1.
class Date
{
public:
    // Defaults to 1970-01-01.
    Date();
    Date(int year, int month, int day);
    Date(int year, int dayOfYear);
    Date(const Date&) = default;
    Date& operator=(const Date&) = default;

    // A month or day of zero or less is clamped to the first; larger values roll over into later
    // months or years.
    Date& set(int year, int month, int day);
    Date& set(int year, int dayOfYear);

    Date& addDays(int days);
    Date& addMonths(int months);
    Date& addYears(int years);

    int year() const;
    int month() const;
    int day() const;
    int dayOfWeek() const; // 1 Monday .. 7 Sunday
    int dayOfYear() const; // 1 .. 366
    int daysInMonth() const;

    int daysTo(const Date& other) const;
    int secondsTo(const Date& other) const;

    std::string toString(const std::string& format) const;

    uint32_t toBCD() const;
    static Date fromBCD(uint32_t value);

    static Date currentDate();
    static bool isLeapYear(int year);
    static bool isValid(int year, int month, int day);
    static Date fromString(const std::string& text, const std::string& format);

    bool operator==(const Date& other) const;
    bool operator!=(const Date& other) const;
    bool operator<(const Date& other) const;
    bool operator>(const Date& other) const;
    bool operator<=(const Date& other) const;
    bool operator>=(const Date& other) const;

    static time_t normalize(tm& t);
    static double diffTime(const tm& a, const tm& b);

private:
    // Midnight for dates built from numbers; currentDate and fromString may leave a time of day in
    // it.
    tm m_tm;
};
