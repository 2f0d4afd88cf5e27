/*
 * Implements Date on one tm. Each setter and adder writes raw fields, then normalize runs mktime
 * with daylight saving left to the library, so overflowing days, months or years roll into range
 * and the weekday and year-day get filled in. Getters turn the zero-based tm fields back into
 * calendar numbers. Comparisons and differences convert copies of both tm values to seconds with
 * mktime, so a stored time of day and the daylight-saving flag count too. The BCD helpers pack and
 * unpack two decimal digits per byte.
 */
#include "Date.h"

#include "Clock.h"

#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>

namespace {

int fromBcdByte(uint32_t byte)
{
    // Nibbles are not checked: 0x25 gives 25, but 0x1A gives 20.
    return static_cast<int>(((byte >> 4) & 0xF) * 10 + (byte & 0xF));
}

uint32_t toBcdByte(int value)
{
    // Only the last two digits survive and negatives wrap: 2024 gives 0x24, and -1 gives 0x99.
    const int v = ((value % 100) + 100) % 100;
    return static_cast<uint32_t>(((v / 10) << 4) | (v % 10));
}

time_t localSeconds(const tm& t)
{
    // mktime rewrites its argument, so the work is done on a copy and the stored fields stay
    // const.
    tm copy = t;
    return mktime(&copy);
}

// A difference beyond the range of an int comes back as its nearest limit.
int wholeSeconds(double seconds)
{
    if (seconds >= static_cast<double>(std::numeric_limits<int>::max()))
        return std::numeric_limits<int>::max();
    if (seconds <= static_cast<double>(std::numeric_limits<int>::min()))
        return std::numeric_limits<int>::min();
    return static_cast<int>(seconds);
}

} // namespace

Date::Date()
    : m_tm{}
{
    set(1970, 1, 1);
}

Date::Date(int year, int month, int day)
    : m_tm{}
{
    set(year, month, day);
}

Date::Date(int year, int dayOfYear)
    : m_tm{}
{
    set(year, dayOfYear);
}

Date& Date::set(int year, int month, int day)
{
    m_tm = tm{};
    m_tm.tm_year = year - 1900;
    // Low values are clamped and high ones roll over: month 0 means January, and set(2023, 2, 30)
    // becomes March 2.
    m_tm.tm_mon = month <= 0 ? 0 : month - 1;
    m_tm.tm_mday = day <= 0 ? 1 : day;
    normalize(m_tm);
    return *this;
}

Date& Date::set(int year, int dayOfYear)
{
    // The day of the year goes into January's tm_mday and mktime carries it forward: set(2024, 60)
    // is February 29, and set(2023, 60) is March 1.
    return set(year, 1, dayOfYear);
}

Date& Date::addDays(int days)
{
    m_tm.tm_mday += days;
    normalize(m_tm);
    return *this;
}

Date& Date::addMonths(int months)
{
    // The day is kept while the month moves, so January 31 plus one month lands on March 3 in
    // 2023.
    m_tm.tm_mon += months;
    normalize(m_tm);
    return *this;
}

Date& Date::addYears(int years)
{
    m_tm.tm_year += years;
    normalize(m_tm);
    return *this;
}

int Date::year() const
{
    return m_tm.tm_year + 1900;
}

int Date::month() const
{
    return m_tm.tm_mon + 1;
}

int Date::day() const
{
    return m_tm.tm_mday;
}

int Date::dayOfWeek() const
{
    return m_tm.tm_wday == 0 ? 7 : m_tm.tm_wday;
}

int Date::dayOfYear() const
{
    return m_tm.tm_yday + 1;
}

int Date::daysInMonth() const
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A date mktime could not represent keeps its month out of range.
    const int month = ((m_tm.tm_mon % 12) + 12) % 12;
    if (month == 1 && isLeapYear(year()))
        return 29;
    return days[month];
}

// Positive when other is later, since diffTime subtracts this date from other.
int Date::daysTo(const Date& other) const
{
    // Rounded, so that the 23- and 25-hour days of a daylight-saving change
    // still count as one.
    return static_cast<int>(std::round(diffTime(other.m_tm, m_tm) / 86400.0));
}

int Date::secondsTo(const Date& other) const
{
    return wholeSeconds(diffTime(other.m_tm, m_tm));
}

std::string Date::toString(const std::string& format) const
{
    char buffer[128] = {};
    strftime(buffer, sizeof(buffer), format.c_str(), &m_tm);
    return std::string(buffer);
}

uint32_t Date::toBCD() const
{
    const int y = year();
    // 2024-03-15 packs as 0x20240315, with century, year, month and day taking one byte each.
    return (toBcdByte(y / 100) << 24) | (toBcdByte(y % 100) << 16) | (toBcdByte(month()) << 8) | toBcdByte(day());
}

Date Date::fromBCD(uint32_t value)
{
    const int y = fromBcdByte(value >> 24) * 100 + fromBcdByte((value >> 16) & 0xFF);
    // Digits are not validated; an out-of-range month or day rolls over through the constructor's
    // set.
    return Date(y, fromBcdByte((value >> 8) & 0xFF), fromBcdByte(value & 0xFF));
}

Date Date::currentDate()
{
    Date d;
    // The clock's hour, minute and second are kept, so the result equals Date(y, m, d) only at
    // midnight, and secondsTo counts them.
    d.m_tm = Clock::getTime();
    normalize(d.m_tm);
    return d;
}

bool Date::isLeapYear(int year)
{
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool Date::isValid(int year, int month, int day)
{
    tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_isdst = -1;
    // mktime moves impossible fields, so a date is valid exactly when its fields survive
    // unchanged: 2023-02-29 becomes March 1 and fails.
    mktime(&t);
    return t.tm_year == year - 1900 && t.tm_mon == month - 1 && t.tm_mday == day;
}

Date Date::fromString(const std::string& text, const std::string& format)
{
    Date d;
    // Empty text gives 1970-01-01. Fields the format does not fill, or that a failed parse leaves,
    // keep the default's values.
    if (text.empty())
        return d;
    std::istringstream in(text);
    in >> std::get_time(&d.m_tm, format.c_str());
    normalize(d.m_tm);
    return d;
}

bool Date::operator==(const Date& other) const
{
    // Equality compares seconds, not fields, so two tm values naming the same instant are equal.
    return localSeconds(m_tm) == localSeconds(other.m_tm);
}

bool Date::operator!=(const Date& other) const
{
    return !(*this == other);
}

bool Date::operator<(const Date& other) const
{
    return diffTime(m_tm, other.m_tm) < 0;
}

bool Date::operator>(const Date& other) const
{
    return diffTime(m_tm, other.m_tm) > 0;
}

bool Date::operator<=(const Date& other) const
{
    return diffTime(m_tm, other.m_tm) <= 0;
}

bool Date::operator>=(const Date& other) const
{
    return diffTime(m_tm, other.m_tm) >= 0;
}

time_t Date::normalize(tm& t)
{
    // Setting -1 lets mktime decide daylight saving; a flag left from another season would
    // otherwise shift the time by an hour. The result is mktime's, which is -1 when the time
    // cannot be represented.
    t.tm_isdst = -1;
    return mktime(&t);
}

double Date::diffTime(const tm& a, const tm& b)
{
    return difftime(localSeconds(a), localSeconds(b));
}
