#pragma once

#include <ctime>
#include <string>

// Wall-clock readings and the broken-down current time.
class Clock
{
public:
    Clock() = delete;

    static double millis();
    static double elapsedMillis(double start);
    static time_t seconds();
    static long elapsedSeconds(time_t start);

    static tm getTime();
    static tm getTimeUTC();

    // Steps the system clock; needs the privilege to do so.
    static bool setTime(const tm& t);

    static void setOffsetFromUTC(int offset);

    // The machine's zone name from its first line; "Unknown" when the file
    // cannot be opened.
    static std::string timezone(const std::string& file = "/etc/timezone");
};
