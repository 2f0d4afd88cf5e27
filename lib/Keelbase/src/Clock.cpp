/*
 * Thin wrappers over the C and POSIX clock calls. They give millisecond and second readings of the
 * real-time clock, local and UTC broken-down time, a way to step the system clock, and the zone
 * name read from a text file.
 */
#include "Clock.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {
// Kept for callers that record the machine's offset; nothing reads it back.
std::atomic<int> Clock_UTCOffset{0};
}

double Clock::millis()
{
    timespec ts{};
    // CLOCK_REALTIME follows the wall clock, so an elapsedMillis span can jump or go negative when
    // the clock is stepped, as setTime does.
    clock_gettime(CLOCK_REALTIME, &ts);
    return (static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec)) / 1e6;
}

double Clock::elapsedMillis(double start)
{
    return millis() - start;
}

time_t Clock::seconds()
{
    return ::time(nullptr);
}

long Clock::elapsedSeconds(time_t start)
{
    // difftime gives a double; truncation drops any fraction toward zero.
    return static_cast<long>(std::trunc(difftime(::time(nullptr), start)));
}

tm Clock::getTime()
{
    const time_t now = ::time(nullptr);
    tm t{};
    localtime_r(&now, &t);
    return t;
}

tm Clock::getTimeUTC()
{
    const time_t now = ::time(nullptr);
    tm t{};
    gmtime_r(&now, &t);
    return t;
}

bool Clock::setTime(const tm& t)
{
    // mktime reads the fields as local time and may rewrite them, hence the copy of the const
    // argument.
    tm copy = t;
    timespec ts{};
    ts.tv_sec = mktime(&copy);
    ts.tv_nsec = 0;
    if (clock_settime(CLOCK_REALTIME, &ts) != 0) {
        char buffer[256];
        // This is the GNU strerror_r, which returns the message pointer, and that pointer need not
        // be the buffer.
        const char* text = strerror_r(errno, buffer, sizeof(buffer));
        fprintf(stderr, "ERROR: Clock::setTime() failed : %s\n", text);
        return false;
    }
    return true;
}

void Clock::setOffsetFromUTC(int offset)
{
    Clock_UTCOffset = offset;
}

std::string Clock::timezone(const std::string& file)
{
    std::ifstream in(file);
    if (!in.is_open())
        return "Unknown";
    std::string line;
    std::getline(in, line);
    size_t n = line.size();
    // Trailing blanks and line ends are trimmed; an empty first line gives an empty name, not
    // "Unknown".
    while (n > 0 && (line[n - 1] == ' ' || line[n - 1] == '\t' || line[n - 1] == '\r' || line[n - 1] == '\n'))
        --n;
    line.resize(n);
    return line;
}
