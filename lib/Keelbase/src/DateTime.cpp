/*
 * Implements DateTime as one tm plus a stored offset in seconds, where NoOffset means the value is
 * local time. Setters and adders write raw fields and then normalize brings them into range,
 * through timegm when the offset is 0 and through mktime otherwise. Zone conversion leaves the
 * process's TZ alone: ZoneRules loads a compiled TZif file or, failing that, parses the name as a
 * POSIX TZ rule with PosixRule. toLocal then shifts the fields by the offset that at() finds for
 * the instant. Abbreviations are interned so that the tm_zone pointers stay valid.
 */
#include "DateTime.h"

#include "Clock.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <iomanip>
#include <limits>
#include <mutex>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Works like Date's helper: mktime runs on a copy, and the stored daylight-saving flag settles the
// repeated hour of a fall-back change.
time_t localSeconds(const tm& t)
{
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

// ---------------------------------------------------------------------------
// Zone rules, read without touching the process's TZ: a compiled zone file
// (TZif, as under /usr/share/zoneinfo) and/or a POSIX TZ rule text.

// tm_zone points at the abbreviation, so every abbreviation handed out lives
// as long as the process, exit included (never destroyed: values may be read
// by exit handlers). There are few of them.
const char* keptAbbreviation(const std::string& name)
{
    static std::mutex m;
    static std::set<std::string>* const names = new std::set<std::string>;
    std::lock_guard<std::mutex> lock(m);
    // insert returns the existing element for a repeated name, and set nodes never move, so each
    // c_str pointer stays valid as later names arrive.
    return names->insert(name).first->c_str();
}

// Days from 1970-01-01 to a proleptic Gregorian date, with years counted from March so the leap
// day falls last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 ×
// 146097 + 135080 − 719468 gives 0.
long long daysFromCivil(long long y, unsigned m, unsigned d)
{
    y -= m <= 2;
    // Floor division for negative years, so era steps down rather than toward zero.
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

bool leapYear(long long y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int monthDays(long long y, int m)
{
    static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return (m == 2 && leapYear(y)) ? 29 : days[m - 1];
}

// The UTC calendar year of a second count; callers add an offset first to get a local year.
long long yearOf(long long seconds)
{
    tm t{};
    const time_t s = static_cast<time_t>(seconds);
    gmtime_r(&s, &t);
    return t.tm_year + 1900LL;
}

struct LocalType
{
    // Seconds east of UTC, the opposite sign of a POSIX offset.
    long utoff = 0;
    bool isdst = false;
    std::string abbreviation = "UTC";
};

// One POSIX TZ rule text: "std offset [dst [offset] [,start[/time],end[/time]]]".
class PosixRule
{
public:
    bool parse(const std::string& text)
    {
        m_text = text;
        m_pos = 0;
        if (!parseName(m_std.abbreviation))
            return false;
        long offset = 0;
        if (!parseOffset(offset))
            return false;
        // POSIX offsets count west of Greenwich, so "EST5" gives utoff −18000.
        m_std.utoff = -offset;
        m_std.isdst = false;
        if (atEnd())
            return true;

        if (!parseName(m_dst.abbreviation))
            return false;
        m_dst.isdst = true;
        // Without its own offset, daylight time is one hour ahead of standard time: "EST5EDT" gets
        // −14400.
        m_dst.utoff = m_std.utoff + 3600;
        if (!atEnd() && peek() != ',') {
            if (!parseOffset(offset))
                return false;
            m_dst.utoff = -offset;
        }
        m_hasDst = true;
        if (atEnd()) {
            // No rule given: the customary default of the C library.
            return parseRules("M3.2.0,M11.1.0");
        }
        if (peek() != ',')
            return false;
        ++m_pos;
        // Text left after the end rule fails the parse, as does a missing comma between the two
        // rules.
        return parseTransitions() && atEnd();
    }

    LocalType at(long long instant) const
    {
        if (!m_hasDst)
            return m_std;
        // The year is taken in local standard time, so an instant near New Year uses the rules of
        // the year its local date falls in.
        const long long year = yearOf(instant + m_std.utoff);
        // Start times are in local standard time and end times in local daylight time, so each
        // subtracts its own offset. For "CET-1CEST,M3.5.0,M10.5.0/3" in 2024, DST starts March 31
        // at 02:00 local (01:00 UTC) and ends October 27 at 03:00 local (also 01:00 UTC).
        const long long start = ruleDay(m_start, year) * 86400 + m_start.time - m_std.utoff;
        const long long end = ruleDay(m_end, year) * 86400 + m_end.time - m_dst.utoff;
        bool dst;
        // When start falls later in the year than end, as south of the equator, daylight time
        // spans New Year and the test is inverted.
        if (start < end)
            dst = instant >= start && instant < end;
        else
            dst = !(instant >= end && instant < start);
        return dst ? m_dst : m_std;
    }

private:
    struct Transition
    {
        char kind = 'M'; // 'J' (1-365, no leap day), 'D' (0-365), 'M' (month.week.day)
        int day = 0;
        int week = 0;
        int month = 0;
        // Local seconds after midnight; 7200 (02:00) when no /time is given.
        long time = 7200;
    };

    bool atEnd() const { return m_pos >= m_text.size(); }
    char peek() const { return atEnd() ? '\0' : m_text[m_pos]; }

    bool parseName(std::string& name)
    {
        name.clear();
        // Quoted names such as "<+03>" may hold digits and signs; either form needs at least three
        // characters.
        if (peek() == '<') {
            ++m_pos;
            while (!atEnd() && peek() != '>')
                name += m_text[m_pos++];
            if (peek() != '>')
                return false;
            ++m_pos;
        } else {
            while (!atEnd() && ((peek() >= 'A' && peek() <= 'Z') || (peek() >= 'a' && peek() <= 'z')))
                name += m_text[m_pos++];
        }
        return name.size() >= 3;
    }

    bool parseNumber(long& value, long max)
    {
        if (atEnd() || peek() < '0' || peek() > '9')
            return false;
        value = 0;
        while (!atEnd() && peek() >= '0' && peek() <= '9') {
            value = value * 10 + (peek() - '0');
            // Checked after each digit, so a long digit string fails before it can overflow.
            if (value > max)
                return false;
            ++m_pos;
        }
        return true;
    }

    // [+|-]hh[:mm[:ss]], in seconds.
    bool parseOffset(long& seconds, long maxHours = 24)
    {
        long sign = 1;
        if (peek() == '+' || peek() == '-') {
            sign = peek() == '-' ? -1 : 1;
            ++m_pos;
        }
        long h = 0, m = 0, s = 0;
        if (!parseNumber(h, maxHours))
            return false;
        if (peek() == ':') {
            ++m_pos;
            if (!parseNumber(m, 59))
                return false;
            if (peek() == ':') {
                ++m_pos;
                if (!parseNumber(s, 59))
                    return false;
            }
        }
        seconds = sign * (h * 3600 + m * 60 + s);
        return true;
    }

    bool parseTransition(Transition& t)
    {
        long v = 0;
        if (peek() == 'J') {
            ++m_pos;
            if (!parseNumber(v, 365) || v < 1)
                return false;
            t.kind = 'J';
            t.day = static_cast<int>(v);
        } else if (peek() == 'M') {
            ++m_pos;
            long month = 0, week = 0, day = 0;
            // Each part is bounded above by parseNumber and below here; week 5 means the last such
            // weekday of the month.
            if (!parseNumber(month, 12) || month < 1 || peek() != '.')
                return false;
            ++m_pos;
            if (!parseNumber(week, 5) || week < 1 || peek() != '.')
                return false;
            ++m_pos;
            if (!parseNumber(day, 6))
                return false;
            t.kind = 'M';
            t.month = static_cast<int>(month);
            t.week = static_cast<int>(week);
            t.day = static_cast<int>(day);
        } else {
            if (!parseNumber(v, 365))
                return false;
            t.kind = 'D';
            t.day = static_cast<int>(v);
        }
        t.time = 7200;
        if (peek() == '/') {
            ++m_pos;
            // Transition times may run to 167 hours, past the 24 a zone offset allows, and may
            // carry a sign.
            if (!parseOffset(t.time, 167))
                return false;
        }
        return true;
    }

    bool parseTransitions()
    {
        if (!parseTransition(m_start) || peek() != ',')
            return false;
        ++m_pos;
        return parseTransition(m_end);
    }

    bool parseRules(const std::string& rules)
    {
        // The default rule string is parsed by the same code: it is swapped in as the text, and
        // the caller's text and position are restored afterwards whatever the outcome.
        const std::string saved = m_text;
        const size_t savedPos = m_pos;
        m_text = rules;
        m_pos = 0;
        const bool ok = parseTransitions() && atEnd();
        m_text = saved;
        m_pos = savedPos;
        return ok;
    }

    // Days since the epoch of the transition's day in that year.
    static long long ruleDay(const Transition& t, long long year)
    {
        const long long jan1 = daysFromCivil(year, 1, 1);
        switch (t.kind) {
        case 'J':
            // J counts no leap day, so from J60 on a leap year's day is one later, and J60 is
            // March 1 in every year.
            return jan1 + t.day - 1 + ((leapYear(year) && t.day >= 60) ? 1 : 0);
        case 'D':
            return jan1 + t.day;
        default: {
            const long long first = daysFromCivil(year, static_cast<unsigned>(t.month), 1);
            // firstWeekday is 0 for Sunday, matching the rule's day numbering; adding 7 keeps days
            // before 1970 non-negative.
            const int firstWeekday = static_cast<int>(((first % 7) + 7 + 4) % 7); // 1970-01-01 was a Thursday
            // The first matching weekday of the month plus whole weeks; week 5 may overshoot and
            // is stepped back to the last match. M3.5.0 in 2024 starts from Friday March 1 and
            // gives 1 + 2 + 28 = 31, so March 31.
            int dom = 1 + (t.day - firstWeekday + 7) % 7 + (t.week - 1) * 7;
            while (dom > monthDays(year, t.month))
                dom -= 7;
            return first + dom - 1;
        }
        }
    }

    std::string m_text;
    size_t m_pos = 0;
    LocalType m_std;
    LocalType m_dst;
    bool m_hasDst = false;
    Transition m_start;
    Transition m_end;
};

class ZoneRules
{
    // Zone files over 1 MiB are refused.
    static constexpr long kMaxZoneFile = 1 << 20;

public:
    explicit ZoneRules(std::string zone)
    {
        // A leading colon, which the TZ variable allows, is dropped before the name is looked up.
        if (!zone.empty() && zone[0] == ':')
            zone.erase(0, 1);
        if (zone.empty())
            return; // the C library reads an empty zone as UTC
        if (loadFile(zone))
            return;
        // A failed file load may have filled these from a first block; clearing them makes at()
        // fall through to the rule.
        m_times.clear();
        m_indices.clear();
        m_types.clear();
        if (!m_rule.parse(zone))
            m_rule = PosixRule(); // unknown zones count as UTC, as in the C library
        m_hasRule = true;
    }

    LocalType at(long long instant) const
    {
        if (!m_types.empty()) {
            // Without transitions the footer's rule, when there is one,
            // holds for every instant.
            if (m_times.empty() && m_hasRule)
                return m_rule.at(instant);
            // Before the first transition, the first type applies.
            if (m_times.empty() || instant < m_times.front())
                return m_types[0];
            if (instant >= m_times.back() && m_hasRule)
                return m_rule.at(instant);
            // The binary search keeps m_times[lo] ≤ instant, which the front check guarantees, and
            // ends with lo at the last transition not after the instant.
            size_t lo = 0, hi = m_times.size();
            while (hi - lo > 1) {
                const size_t mid = (lo + hi) / 2;
                if (m_times[mid] <= instant)
                    lo = mid;
                else
                    hi = mid;
            }
            return m_types[m_indices[lo]];
        }
        if (m_hasRule)
            return m_rule.at(instant);
        // Reached only for the empty zone: UTC, with abbreviation "UTC".
        return LocalType();
    }

private:
    static std::string zoneFilePath(const std::string& zone)
    {
        // Absolute paths are used as given; the constructor ensures zone is non-empty.
        if (zone[0] == '/')
            return zone;
        // A relative name must stay inside the zone directory.
        if (zone.find("..") != std::string::npos)
            return std::string();
        // TZDIR, when set and non-empty, replaces the default directory.
        const char* dir = getenv("TZDIR");
        std::string base = (dir && *dir) ? dir : "/usr/share/zoneinfo";
        return base + "/" + zone;
    }

    static bool readBigEndian(const std::vector<unsigned char>& data, size_t& pos, size_t width, long long& value)
    {
        if (pos + width > data.size())
            return false;
        unsigned long long v = 0;
        for (size_t i = 0; i < width; ++i)
            v = (v << 8) | data[pos + i];
        pos += width;
        // Four-byte fields are signed 32-bit values and are sign-extended; eight-byte ones are
        // taken as two's complement.
        if (width == 4)
            value = static_cast<int32_t>(static_cast<uint32_t>(v));
        else
            value = static_cast<long long>(v);
        return true;
    }

    bool loadFile(const std::string& zone)
    {
        const std::string path = zoneFilePath(zone);
        if (path.empty())
            return false;
        // Only a regular file of sane size is read: a device or pipe named
        // as the zone must neither block nor stream without end.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0)
            return false;
        struct stat st{};
        std::vector<unsigned char> data;
        // The stat size bounds the read, so a file that grows while being read is cut at that
        // size.
        bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxZoneFile;
        if (ok) {
            data.resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            while (got < data.size()) {
                const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
                // Reads interrupted by a signal are retried. An error or early end stops the loop
                // and the data shrinks to what arrived, which the block bounds checks reject if it
                // is too short.
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            data.resize(got);
        }
        ::close(fd);
        return ok && parseTzif(data);
    }

    bool parseBlock(const std::vector<unsigned char>& data, size_t& pos, size_t timeWidth)
    {
        // A block header is 44 bytes: the magic, a version byte, reserved bytes, then six 32-bit
        // counts from offset 20.
        if (pos + 44 > data.size() || data[pos] != 'T' || data[pos + 1] != 'Z' || data[pos + 2] != 'i'
            || data[pos + 3] != 'f')
            return false;
        size_t p = pos + 20;
        long long counts[6];
        for (long long& c : counts) {
            // The counts are capped so that the size sum below cannot overflow.
            if (!readBigEndian(data, p, 4, c) || c < 0 || c > 100000)
                return false;
        }
        const size_t isutcnt = static_cast<size_t>(counts[0]);
        const size_t isstdcnt = static_cast<size_t>(counts[1]);
        const size_t leapcnt = static_cast<size_t>(counts[2]);
        const size_t timecnt = static_cast<size_t>(counts[3]);
        const size_t typecnt = static_cast<size_t>(counts[4]);
        const size_t charcnt = static_cast<size_t>(counts[5]);
        if (typecnt == 0)
            return false;

        // The whole block is checked against the data once, so the reads that follow need no
        // result checks.
        const size_t size = timecnt * timeWidth + timecnt + typecnt * 6 + charcnt + leapcnt * (timeWidth + 4)
            + isstdcnt + isutcnt;
        if (p + size > data.size())
            return false;

        m_times.assign(timecnt, 0);
        m_indices.assign(timecnt, 0);
        for (size_t i = 0; i < timecnt; ++i)
            readBigEndian(data, p, timeWidth, m_times[i]);
        for (size_t i = 0; i < timecnt; ++i) {
            m_indices[i] = data[p++];
            // A transition that names a nonexistent type rejects the file.
            if (m_indices[i] >= typecnt)
                return false;
        }
        std::vector<size_t> abbreviationIndex(typecnt);
        m_types.assign(typecnt, LocalType());
        for (size_t i = 0; i < typecnt; ++i) {
            long long utoff = 0;
            readBigEndian(data, p, 4, utoff);
            m_types[i].utoff = static_cast<long>(utoff);
            m_types[i].isdst = data[p++] != 0;
            // Each type record is six bytes: a 32-bit offset, the daylight flag and an index into
            // the abbreviation characters.
            abbreviationIndex[i] = data[p++];
        }
        const size_t chars = p;
        for (size_t i = 0; i < typecnt; ++i) {
            std::string name;
            // An index past the character table yields an empty name; the scan never leaves the
            // table.
            for (size_t c = abbreviationIndex[i]; c < charcnt && data[chars + c] != 0; ++c)
                name += static_cast<char>(data[chars + c]);
            m_types[i].abbreviation = name;
        }
        // Leap-second records and the standard/UT indicator bytes are skipped.
        p += charcnt + leapcnt * (timeWidth + 4) + isstdcnt + isutcnt;
        pos = p;
        return true;
    }

    bool parseTzif(const std::vector<unsigned char>& data)
    {
        size_t pos = 0;
        if (!parseBlock(data, pos, 4))
            return false;
        // Safe to read because parseBlock checked 44 bytes. A version-1 file has only the 32-bit
        // block and no footer.
        const unsigned char version = data[4];
        if (version < '2')
            return true;
        // The 64-bit block replaces everything the first block stored.
        if (!parseBlock(data, pos, 8))
            return false;
        // The footer's rule covers the instants after the last transition.
        if (pos < data.size() && data[pos] == '\n') {
            const size_t end = std::string(data.begin() + static_cast<long>(pos) + 1, data.end()).find('\n');
            // An empty footer leaves the zone without a rule, and a footer that does not parse
            // sets m_hasRule false.
            if (end != std::string::npos && end > 0) {
                const std::string footer(data.begin() + static_cast<long>(pos) + 1,
                                         data.begin() + static_cast<long>(pos + 1 + end));
                m_hasRule = m_rule.parse(footer);
            }
        }
        return true;
    }

    std::vector<long long> m_times;
    std::vector<unsigned char> m_indices;
    std::vector<LocalType> m_types;
    PosixRule m_rule;
    bool m_hasRule = false;
};

} // namespace

DateTime::DateTime()
    : m_tm{}
    , m_offset(NoOffset)
{
    // The default is 1970-01-01 00:00:00 local time.
    m_tm.tm_year = 70;
    m_tm.tm_mday = 1;
    normalize();
}

DateTime::DateTime(const Date& date, const Time& time)
    : m_tm{}
    , m_offset(NoOffset)
{
    m_tm.tm_year = date.year() - 1900;
    m_tm.tm_mon = date.month() - 1;
    m_tm.tm_mday = date.day();
    m_tm.tm_hour = time.hour();
    m_tm.tm_min = time.minute();
    m_tm.tm_sec = time.second();
    // The Time offset is scaled by 60 into the seconds that m_offset holds.
    if (time.hasOffset())
        m_offset = time.utcOffset() * 60;
    normalize();
}

// Takes today's local date.
DateTime::DateTime(const Time& time)
    : DateTime(Date::currentDate(), time)
{
}

DateTime DateTime::currentDateTime()
{
    DateTime dt;
    dt.m_tm = Clock::getTime();
    dt.m_offset = NoOffset;
    dt.normalize();
    return dt;
}

DateTime DateTime::currentDateTimeUTC()
{
    DateTime dt;
    dt.m_tm = Clock::getTimeUTC();
    // Offset 0 makes normalize use timegm, so the UTC fields never pass through the local zone.
    dt.m_offset = 0;
    dt.normalize();
    return dt;
}

std::string DateTime::toString(const std::string& format) const
{
    char buffer[128] = {};
    strftime(buffer, sizeof(buffer), format.c_str(), &m_tm);
    return std::string(buffer);
}

DateTime& DateTime::addDays(int days)
{
    m_tm.tm_mday += days;
    normalize();
    return *this;
}

// Fields move and mktime carries them, so January 31 plus one month rolls into March.
DateTime& DateTime::addMonths(int months)
{
    m_tm.tm_mon += months;
    normalize();
    return *this;
}

DateTime& DateTime::addYears(int years)
{
    m_tm.tm_year += years;
    normalize();
    return *this;
}

DateTime& DateTime::addSeconds(int seconds)
{
    m_tm.tm_sec += seconds;
    normalize();
    return *this;
}

DateTime& DateTime::addMinutes(int minutes)
{
    m_tm.tm_min += minutes;
    normalize();
    return *this;
}

// This is wall-clock arithmetic: for a local value, adding hours across a daylight-saving change
// does not equal the elapsed time.
DateTime& DateTime::addHours(int hours)
{
    m_tm.tm_hour += hours;
    normalize();
    return *this;
}

DateTime& DateTime::setDate(const Date& date)
{
    m_tm.tm_year = date.year() - 1900;
    m_tm.tm_mon = date.month() - 1;
    m_tm.tm_mday = date.day();
    normalize();
    return *this;
}

DateTime& DateTime::setTime(const Time& time)
{
    m_tm.tm_hour = time.hour();
    m_tm.tm_min = time.minute();
    m_tm.tm_sec = time.second();
    // Unlike the constructor, a Time without an offset clears any offset already stored.
    m_offset = time.hasOffset() ? time.utcOffset() * 60 : NoOffset;
    normalize();
    return *this;
}

DateTime& DateTime::setUtcOffset(int offsetSeconds)
{
    // Setting 0 switches later normalization to timegm; the fields themselves are not shifted.
    m_offset = offsetSeconds;
    normalize();
    return *this;
}

Date DateTime::date() const
{
    return Date(m_tm.tm_year + 1900, m_tm.tm_mon + 1, m_tm.tm_mday);
}

Time DateTime::time() const
{
    // The stored offset is not passed on; the Time carries none.
    return Time(m_tm.tm_hour, m_tm.tm_min, m_tm.tm_sec, Time::NoOffset);
}

int DateTime::utcOffset() const
{
    // Without a stored offset, this is the value mktime put in tm_gmtoff during the last
    // normalize.
    return m_offset != NoOffset ? m_offset : static_cast<int>(m_tm.tm_gmtoff);
}

bool DateTime::isDaylightSaving() const
{
    return m_tm.tm_isdst == 1;
}

tm DateTime::toCTime() const
{
    return m_tm;
}

time_t DateTime::toUnixTime() const
{
    tm copy = m_tm;
    // Only offset 0 reads the fields as UTC; NoOffset and any other stored offset read them as
    // local time.
    if (m_offset == 0)
        return timegm(&copy);
    return timelocal(&copy);
}

uint64_t DateTime::toBCD() const
{
    // The date's BCD sits in bits 24 to 55, above the time's low 24 bits; fromBCD splits at the
    // same place.
    return (static_cast<uint64_t>(date().toBCD()) << 24) | time().toBCD();
}

DateTime DateTime::fromBCD(uint64_t value)
{
    const Date d = Date::fromBCD(static_cast<uint32_t>((value >> 24) & 0xFFFFFFFFu));
    const Time t = Time::fromBCD(static_cast<uint32_t>(value & 0xFFFFFFu));
    return DateTime(d, t);
}

DateTime DateTime::fromCTime(const tm& t, int offsetSeconds)
{
    DateTime dt;
    // The fields are taken as given, with no normalize, so tm_gmtoff, tm_zone and tm_isdst stay
    // those of t.
    dt.m_tm = t;
    dt.m_offset = offsetSeconds;
    return dt;
}

DateTime DateTime::fromUnixTime(time_t seconds)
{
    // The fields are UTC, so the value says so: its Unix time reads back
    // unchanged whatever the local zone.
    DateTime dt;
    gmtime_r(&seconds, &dt.m_tm);
    dt.m_offset = 0;
    dt.normalize();
    return dt;
}

DateTime DateTime::fromString(const std::string& text, const std::string& format)
{
    DateTime dt;
    // Empty text gives the default value. Fields the format does not fill keep 1970-01-01
    // 00:00:00.
    if (text.empty())
        return dt;
    std::istringstream in(text);
    in >> std::get_time(&dt.m_tm, format.c_str());
    dt.normalize();
    return dt;
}

int DateTime::daysTo(const DateTime& other) const
{
    // Goes through the dates at midnight, so times of day are ignored: 23:00 to 01:00 the next day
    // counts as 1.
    return date().daysTo(other.date());
}

int DateTime::secondsTo(const DateTime& other) const
{
    return wholeSeconds(diffTime(other.m_tm, m_tm));
}

double DateTime::diff(const DateTime& a, const DateTime& b)
{
    return diffTime(a.m_tm, b.m_tm);
}

DateTime DateTime::toLocal(const DateTime& dt, const std::string& zone)
{
    tm fields = dt.m_tm;
    // timegm reads the fields as UTC whatever offset dt stores, giving the instant that the zone
    // rules are looked up with.
    const long long instant = static_cast<long long>(timegm(&fields));
    const LocalType local = ZoneRules(zone).at(instant);

    DateTime result = dt;
    // With "CET-1CEST,M3.5.0,M10.5.0/3", 2024-07-01 12:00 gives utoff 7200, so the fields become
    // 14:00 with isdst 1 and abbreviation "CEST".
    const time_t shifted = static_cast<time_t>(instant + local.utoff);
    gmtime_r(&shifted, &result.m_tm);
    // The fields come straight from gmtime_r and are not normalized again, so tm_isdst, tm_gmtoff
    // and tm_zone are set by hand.
    result.m_tm.tm_isdst = local.isdst ? 1 : 0;
    // A UTC value (offset 0, as fromUnixTime gives) comes back without a
    // stored offset, so that it reports the zone's offset rather than a 0
    // its fields no longer have. Any other stored offset is kept.
    if (dt.m_offset == 0)
        result.m_offset = NoOffset;
    result.m_tm.tm_gmtoff = result.m_offset != NoOffset ? result.m_offset : local.utoff;
    result.m_tm.tm_zone = keptAbbreviation(local.abbreviation);
    return result;
}

DateTime& DateTime::toLocal(const std::string& zone)
{
    *this = toLocal(*this, zone.empty() ? Clock::timezone() : zone);
    // An empty zone uses the name Clock::timezone reads. Unless a zone file has that name,
    // "Unknown" fails POSIX parsing at the missing offset and counts as UTC.
    return *this;
}

DateTime DateTime::toUTC(const DateTime& dt)
{
    DateTime result = dt;
    // Normalizing with offset 0 first brings the fields into range as UTC, before the shift.
    result.m_offset = 0;
    result.normalize();
    result.m_tm.tm_gmtoff = 0;
    // The source offset is the stored one, or else the tm_gmtoff from dt's last normalize.
    // Subtracting it moves the fields to UTC and the second normalize carries the result: 14:00
    // with offset 7200 becomes 12:00.
    result.m_tm.tm_sec -= dt.m_offset != NoOffset ? dt.m_offset : static_cast<int>(dt.m_tm.tm_gmtoff);
    result.normalize();
    return result;
}

std::list<DateTime::Range> DateTime::splitDays(const DateTime& start, const DateTime& end)
{
    std::list<Range> ranges;
    // Each range runs from its start to the next local midnight; the first starts at start and the
    // last ends at end.
    ranges.emplace_back(start, start);
    const Time midnight = Time::fromString("00:00:00", "%H:%M:%S");
    for (;;) {
        Date day = ranges.back().first.date();
        day.addDays(1);
        const DateTime next(day, midnight);
        // The test is strictly greater, so if end is itself a midnight the list ends with the
        // zero-length range (end, end). For example, 2024-03-15 22:00 to 2024-03-17 06:00 gives
        // [15 22:00, 16 00:00], [16 00:00, 17 00:00] and [17 00:00, 17 06:00].
        if (next > end)
            break;
        ranges.back().second = next;
        ranges.emplace_back(next, next);
    }
    ranges.back().second = end;
    return ranges;
}

std::list<DateTime::Range> DateTime::splitRangeBy(const DateTime& start, const DateTime& end, const Time& step)
{
    std::list<Range> ranges;
    ranges.emplace_back(start, start);
    // A zero step would never advance, so it yields the single range (start, end).
    if (step != Time(0, 0, 0)) {
        for (;;) {
            DateTime next = ranges.back().first;
            // Each part of the step is added and normalized on its own.
            next.addSeconds(step.second());
            next.addMinutes(step.minute());
            next.addHours(step.hour());
            // The test is greater-or-equal, so there is no zero-length last range: 10:00 to 11:00
            // by 00:25:00 gives [10:00, 10:25], [10:25, 10:50] and [10:50, 11:00]. If end is not
            // after start, the result is the single range (start, end).
            if (next >= end)
                break;
            ranges.back().second = next;
            ranges.emplace_back(next, next);
        }
    }
    ranges.back().second = end;
    return ranges;
}

bool DateTime::operator==(const DateTime& other) const
{
    // All comparisons read the fields as local time through mktime, whatever offset is stored, so
    // a UTC value and a local one with equal fields compare equal.
    return localSeconds(m_tm) == localSeconds(other.m_tm);
}

bool DateTime::operator!=(const DateTime& other) const
{
    return !(*this == other);
}

bool DateTime::operator<(const DateTime& other) const
{
    return diffTime(m_tm, other.m_tm) < 0;
}

bool DateTime::operator>(const DateTime& other) const
{
    return diffTime(m_tm, other.m_tm) > 0;
}

bool DateTime::operator<=(const DateTime& other) const
{
    return diffTime(m_tm, other.m_tm) <= 0;
}

bool DateTime::operator>=(const DateTime& other) const
{
    return diffTime(m_tm, other.m_tm) >= 0;
}

time_t DateTime::normalize(tm& t, int offsetSeconds)
{
    if (offsetSeconds == 0) {
        // A UTC value is brought into range as UTC: through the local zone
        // its fields would move in the hour a daylight-saving change skips.
        // The daylight-saving flag still follows the local zone, as for every
        // other value, so that comparisons read all fields alike.
        const time_t result = timegm(&t);
        tm local = t;
        local.tm_isdst = -1;
        mktime(&local);
        t.tm_isdst = local.tm_isdst;
        return result;
    }
    t.tm_isdst = -1;
    const time_t result = mktime(&t);
    // A non-zero stored offset only replaces tm_gmtoff; the fields are still normalized as local
    // time. The result is -1 when mktime cannot represent the time.
    if (offsetSeconds != NoOffset)
        t.tm_gmtoff = offsetSeconds;
    return result;
}

void DateTime::normalize()
{
    normalize(m_tm, m_offset);
}

double DateTime::diffTime(const tm& a, const tm& b)
{
    // Positive when a is later than b.
    return difftime(localSeconds(a), localSeconds(b));
}
