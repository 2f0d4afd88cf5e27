/*
 * Keeps a time of day in a C broken-down time whose date is pinned to 1970-01-01 and read through
 * the local time zone. Each setter and adder writes raw fields and then calls normalize. normalize
 * lets mktime carry any overflow into the date and then resets the date, so times wrap around
 * midnight. Comparisons and differences turn both values into seconds with mktime on copies, so
 * their results depend on the local zone. The BCD, strftime and get_time conversions read and
 * write these same fields.
 */
#include "Time.h"

#include "Clock.h"

#include <clocale>
#include <iomanip>
#include <locale>
#include <sstream>

namespace {

// Reads two packed decimal digits: 0x23 gives 2*10+3 = 23.
int fromBcdByte(uint32_t byte)
{
    return static_cast<int>(((byte >> 4) & 0xF) * 10 + (byte & 0xF));
}

// Keeps the last two decimal digits, wrapped into 0..99 even for negatives, and packs them: 123
// gives 23, packed as 0x23, and -1 gives 99, packed as 0x99.
uint32_t toBcdByte(int value)
{
    const int v = ((value % 100) + 100) % 100;
    return static_cast<uint32_t>(((v / 10) << 4) | (v % 10));
}

// Pins the date to 1970-01-01 so that only the time of day tells two values apart.
void resetDatePart(tm& t)
{
    t.tm_mday = 1;
    t.tm_mon = 0;
    t.tm_year = 70;
    t.tm_wday = 0;
    t.tm_yday = 0;
}

// mktime rewrites its argument, so it runs on a copy and the const fields stay as they are.
time_t localSeconds(const tm& t)
{
    tm copy = t;
    return mktime(&copy);
}

} // namespace

Time::Time()
    : m_tm{}
    , m_offset(NoOffset)
{
    set(0, 0, 0, NoOffset);
}

Time::Time(int hours, int minutes, int seconds, int utcOffsetMinutes)
    : m_tm{}
    , m_offset(NoOffset)
{
    set(hours, minutes, seconds, utcOffsetMinutes);
}

Time& Time::set(int hours, int minutes, int seconds, int utcOffsetMinutes)
{
    // Clears every field first, so no DST flag, offset or zone name from an earlier value
    // survives.
    m_tm = tm{};
    resetDatePart(m_tm);
    m_tm.tm_hour = hours;
    m_tm.tm_min = minutes;
    m_tm.tm_sec = seconds;
    m_offset = utcOffsetMinutes;
    normalize();
    return *this;
}

int Time::hour() const
{
    return m_tm.tm_hour;
}

int Time::minute() const
{
    return m_tm.tm_min;
}

int Time::second() const
{
    return m_tm.tm_sec;
}

int Time::utcOffset() const
{
    // Reads the offset that mktime or normalize stored, in seconds, not m_offset, so an unset
    // offset reports the local zone's: 7200 s gives 120.
    return static_cast<int>(m_tm.tm_gmtoff / 60);
}

time_t Time::seconds() const
{
    return localSeconds(m_tm);
}

Time& Time::addSeconds(int seconds)
{
    m_tm.tm_sec += seconds;
    normalize();
    return *this;
}

Time& Time::addMinutes(int minutes)
{
    m_tm.tm_min += minutes;
    normalize();
    return *this;
}

Time& Time::addHours(int hours)
{
    m_tm.tm_hour += hours;
    normalize();
    return *this;
}

int Time::secondsTo(const Time& other) const
{
    // Positive when other is later: 10:00 to 10:05 gives 300. There is no wrap, so 23:59:00 to
    // 00:01:00 gives -86280.
    return static_cast<int>(diffTime(other.m_tm, m_tm));
}

double Time::diff(const Time& a, const Time& b)
{
    return diffTime(a.m_tm, b.m_tm);
}

std::string Time::toString(const std::string& format) const
{
    char buffer[128] = {};
    // Date specifiers print 1970-01-01, because that is the stored date.
    strftime(buffer, sizeof(buffer), format.c_str(), &m_tm);
    return std::string(buffer);
}

uint32_t Time::toBCD() const
{
    // Packs hour, minute and second into three BCD bytes: 12:34:56 gives 0x123456.
    return (toBcdByte(hour()) << 16) | (toBcdByte(minute()) << 8) | toBcdByte(second());
}

Time Time::fromBCD(uint32_t value)
{
    // The top byte of value is ignored, and digit values past the field's range are carried by
    // normalize: 0x000099 gives 00:01:39.
    return Time(fromBcdByte((value >> 16) & 0xFF), fromBcdByte((value >> 8) & 0xFF), fromBcdByte(value & 0xFF),
                NoOffset);
}

Time Time::currentTime()
{
    Time t;
    // Takes the fields from Clock as they are; normalize then settles the DST flag and drops the
    // date.
    t.m_tm = Clock::getTime();
    t.m_offset = NoOffset;
    t.normalize();
    return t;
}

Time Time::currentTimeUTC()
{
    // UTC fields are brought into range as UTC: read through the local zone
    // they would move in the hour a daylight-saving change skips.
    // The offset is not set, so the value reports the local zone's offset,
    // daylight-saving flag and zone name, as any value read as local time.
    Time t;
    t.m_tm = Clock::getTimeUTC();
    t.m_offset = NoOffset;
    // timegm carries out-of-range fields as UTC, without the local zone.
    timegm(&t.m_tm);
    // This copy goes through mktime only to learn the local DST flag, offset and zone name.
    tm local = t.m_tm;
    local.tm_isdst = -1;
    mktime(&local);
    t.m_tm.tm_isdst = local.tm_isdst;
    t.m_tm.tm_gmtoff = local.tm_gmtoff;
    t.m_tm.tm_zone = local.tm_zone;
    resetDatePart(t.m_tm);
    return t;
}

bool Time::isValid(int hours, int minutes, int seconds)
{
    tm t{};
    resetDatePart(t);
    t.tm_hour = hours;
    t.tm_min = minutes;
    t.tm_sec = seconds;
    t.tm_isdst = -1;
    // mktime carries any out-of-range field into the next one, so the input is valid only if every
    // field comes back unchanged: 24:00:00 becomes 00:00:00 on day 2 and fails.
    mktime(&t);
    return t.tm_hour == hours && t.tm_min == minutes && t.tm_sec == seconds && t.tm_mday == 1 && t.tm_mon == 0
        && t.tm_year == 70;
}

Time Time::fromString(const std::string& text, const std::string& format)
{
    Time t;
    if (text.empty())
        return t;
    std::istringstream in(text);
    // The stream follows the locale set through setlocale, so month names and AM/PM parse as the C
    // functions would; a null name falls back to C.
    const char* name = setlocale(LC_ALL, nullptr);
    try {
        in.imbue(std::locale(name ? name : "C"));
    } catch (const std::exception&) {
        // A locale the C++ library cannot name leaves the stream's default.
    }
    in >> std::get_time(&t.m_tm, format.c_str());
    // Fields the format does not parse keep midnight's values.
    t.normalize();
    return t;
}

bool Time::operator==(const Time& other) const
{
    return localSeconds(m_tm) == localSeconds(other.m_tm);
}

bool Time::operator!=(const Time& other) const
{
    return !(*this == other);
}

bool Time::operator<(const Time& other) const
{
    // Orders by seconds on the shared date, so 00:00 is earlier than 23:59.
    return diffTime(m_tm, other.m_tm) < 0;
}

bool Time::operator>(const Time& other) const
{
    return diffTime(m_tm, other.m_tm) > 0;
}

bool Time::operator<=(const Time& other) const
{
    return diffTime(m_tm, other.m_tm) <= 0;
}

bool Time::operator>=(const Time& other) const
{
    return diffTime(m_tm, other.m_tm) >= 0;
}

time_t Time::normalize(tm& t, int utcOffsetMinutes)
{
    // -1 lets mktime decide whether DST applies instead of trusting the stored flag.
    t.tm_isdst = -1;
    // Overflow is carried into the date: 25:00:00 becomes 01:00 on day 2, and the date reset below
    // leaves 01:00.
    const time_t result = mktime(&t);
    if (utcOffsetMinutes != NoOffset)
        t.tm_gmtoff = static_cast<long>(utcOffsetMinutes) * 60;
    resetDatePart(t);
    // The result is taken before the date reset, so it includes any carried days.
    return result;
}

void Time::normalize()
{
    normalize(m_tm, m_offset);
}

double Time::diffTime(const tm& a, const tm& b)
{
    return difftime(localSeconds(a), localSeconds(b));
}
