#pragma once

#include <cstdarg>
#include <string>

// Process-wide facade over the system log. Every line carries a prefix: the
// seconds since open(), or a UTC time stamp and the level in logfmt mode.
// Levels are filtered by the system log's priority mask.
//
// The settings are meant to be made at start-up, before other threads log.
class Log
{
public:
    enum Level : int {
        Error = 0,
        Warning = 1,
        Info = 2,
        Debug = 3,
    };

    Log() = delete;

    static bool open(const char* name, bool stdErr, bool color);
    static bool close();

    static void setLevel(Level level);
    static Level level();
    // Whether a line of this level reaches the log at all.
    static bool enabled(Level level);

    static void setLogfmt(bool enable);
    static bool logFmt();

    static void setColor(bool enable);
    static bool color();

    static void setStdErr(bool enable);
    static bool stdErr();

    static void setId(const std::string& id);
    static std::string id();

    static std::string levelToStr(Level level);
    static Level levelFromStr(const std::string& text);

    // The text is written as it is, never read as a format.
    static void print(Level level, const std::string& text);
    static void vprint(Level level, const char* fmt, va_list args) __attribute__((format(printf, 2, 0)));
    static void print(Level level, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

    static void error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void warning(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void info(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    static void debug(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
};
