/*
 * Sends every log line to the system log. The level and format flags are process-wide atomics, and
 * the identity given to openlog sits behind a mutex. open() records the identity and the stderr
 * and colour flags, opens the system log and starts the clock that the prefix counts from.
 * setLevel() narrows the system log's priority mask, and enabled() reads that mask back, so
 * print() and vprint() build nothing for a level that would be dropped. A kept line gets its
 * prefix and optional colour codes in composeLine() before it goes to syslog or vsyslog.
 */
#include "Log.h"

#include "Clock.h"
#include "DateTime.h"
#include "String.h"

#include <atomic>
#include <mutex>
#include <set>
#include <syslog.h>

namespace {

// Only level() reads this; the filtering itself comes from the mask that setLevel() gives the
// system log.
std::atomic<int> Log_level{Log::Error};
std::atomic<bool> logfmt_mode{false};
std::atomic<bool> Log_stdEnable{false};
std::atomic<bool> Log_colorEnable{false};
std::atomic<double> time_start{0.0};

std::mutex& idMutex()
{
    static std::mutex m;
    return m;
}

std::string& Log_id()
{
    static std::string id;
    return id;
}

// The system log keeps the identity by pointer and may read it on another
// thread while it is being replaced, so every identity handed to it stays
// alive for the rest of the process, exit included (never destroyed: threads
// and exit handlers may still log). Identities are few.
const char* keptIdentity(const std::string& id)
{
    static std::set<std::string>* const identities = new std::set<std::string>;
    return identities->insert(id).first->c_str();
}

// Caller holds idMutex().
void openSystemLog()
{
    // LOG_NDELAY connects at once rather than on the first message, LOG_CONS writes to the console
    // when the system log cannot be reached, and LOG_PERROR copies each message to standard error.
    int options = LOG_CONS | LOG_NDELAY;
    if (Log_stdEnable)
        options |= LOG_PERROR;
    openlog(keptIdentity(Log_id()), options, LOG_LOCAL1);
}

// Debug and any value outside the enum both map to LOG_DEBUG, so enabled() treats an unknown level
// like Debug.
int priorityOf(Log::Level level)
{
    switch (level) {
    case Log::Error: return LOG_ERR;
    case Log::Warning: return LOG_WARNING;
    case Log::Info: return LOG_INFO;
    default: return LOG_DEBUG;
    }
}

const char* colorOf(Log::Level level)
{
    switch (level) {
    case Log::Error: return "\033[31m";
    case Log::Warning: return "\033[33m";
    case Log::Info: return "\033[39m";
    case Log::Debug: return "\033[35m";
    default: return "";
    }
}

std::string Log_formatColor(Log::Level level, const char* text)
{
    std::string out = colorOf(level);
    out += text;
    // Resets the foreground to the terminal default so the colour does not carry into later
    // output.
    out += "\033[39m";
    return out;
}

// In plain mode the prefix is the seconds since open() at millisecond precision in a nine-wide
// field, so 12345 ms gives "[   12.345] ". In logfmt mode the prefix is a UTC stamp to the second
// followed by the level name.
std::string composeLine(Log::Level level, const char* text)
{
    std::string line;
    if (logfmt_mode) {
        const std::string stamp = DateTime::currentDateTimeUTC().toString("%Y-%m-%dT%H:%M:%S");
        line = String::format("ts=%s level=%s ", stamp.c_str(), Log::levelToStr(level).c_str());
    } else {
        const double seconds = Clock::elapsedMillis(time_start) / 1000.0;
        line = String::format("[%9.03f] ", seconds);
    }
    if (Log_colorEnable)
        line += Log_formatColor(level, text);
    else
        line += text;
    return line;
}

} // namespace

bool Log::open(const char* name, bool stdErr, bool color)
{
    std::lock_guard<std::mutex> lock(idMutex());
    // A null name becomes an empty identity, and setStdErr() then changes the flag without
    // reopening.
    Log_id() = name ? name : "";
    Log_stdEnable = stdErr;
    Log_colorEnable = color;
    openSystemLog();
    time_start = Clock::millis();
    return true;
}

bool Log::close()
{
    std::lock_guard<std::mutex> lock(idMutex());
    // With the identity cleared, setStdErr() does not reopen the log after close().
    Log_id().clear();
    closelog();
    return true;
}

void Log::setLevel(Level level)
{
    // LOG_UPTO keeps every priority from LOG_EMERG down to the one given. For Warning that is
    // errors and warnings, so enabled(Info) and enabled(Debug) become false.
    Log_level = level;
    int mask;
    switch (level) {
    case Error: mask = LOG_UPTO(LOG_ERR); break;
    case Warning: mask = LOG_UPTO(LOG_WARNING); break;
    case Info: mask = LOG_UPTO(LOG_INFO); break;
    default: mask = LOG_UPTO(LOG_DEBUG); break;
    }
    setlogmask(mask);
}

// The system log's own mask decides, as it would after the line was built:
// a line it drops is not composed (its time stamp alone is a float format).
bool Log::enabled(Level level)
{
    return (setlogmask(0) & LOG_MASK(priorityOf(level))) != 0;
}

Log::Level Log::level()
{
    return static_cast<Level>(Log_level.load());
}

void Log::setLogfmt(bool enable)
{
    logfmt_mode = enable;
}

bool Log::logFmt()
{
    return logfmt_mode;
}

void Log::setColor(bool enable)
{
    Log_colorEnable = enable;
}

bool Log::color()
{
    return Log_colorEnable;
}

void Log::setStdErr(bool enable)
{
    std::lock_guard<std::mutex> lock(idMutex());
    // An unchanged flag returns early. The log is reopened only while an identity is set.
    if (Log_stdEnable == enable)
        return;
    Log_stdEnable = enable;
    if (!Log_id().empty())
        openSystemLog();
}

bool Log::stdErr()
{
    return Log_stdEnable;
}

void Log::setId(const std::string& id)
{
    std::lock_guard<std::mutex> lock(idMutex());
    if (Log_id() == id)
        return;
    Log_id() = id;
    // The new string goes through keptIdentity(), so the pointer that openlog held before stays
    // valid.
    openSystemLog();
}

std::string Log::id()
{
    std::lock_guard<std::mutex> lock(idMutex());
    return Log_id();
}

std::string Log::levelToStr(Level level)
{
    switch (level) {
    case Error: return "error";
    case Warning: return "warn";
    case Info: return "info";
    case Debug: return "debug";
    default: return String::format("<unknown-level(%d)>", static_cast<int>(level));
    }
}

Log::Level Log::levelFromStr(const std::string& text)
{
    if (text == "error")
        return Error;
    // Both spellings map to Warning. Any text not listed, the empty string and "info" included,
    // gives Info.
    if (text == "warn" || text == "warning")
        return Warning;
    if (text == "debug")
        return Debug;
    return Info;
}

void Log::print(Level level, const std::string& text)
{
    if (!enabled(level))
        return;
    const std::string line = composeLine(level, text.c_str());
    syslog(priorityOf(level), "%s", line.c_str());
}

void Log::vprint(Level level, const char* fmt, va_list args)
{
    if (!enabled(level))
        return;
    // A null format logs an empty message that still carries its prefix.
    if (fmt == nullptr)
        fmt = "";
    // The prefix and colour codes hold no '%', so the caller's conversions
    // (and "%m") are the only ones the system log expands.
    const std::string line = composeLine(level, fmt);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    vsyslog(priorityOf(level), line.c_str(), args);
#pragma GCC diagnostic pop
}

void Log::print(Level level, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(level, fmt, args);
    va_end(args);
}

void Log::error(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(Error, fmt, args);
    va_end(args);
}

void Log::warning(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(Warning, fmt, args);
    va_end(args);
}

void Log::info(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(Info, fmt, args);
    va_end(args);
}

void Log::debug(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    vprint(Debug, fmt, args);
    va_end(args);
}
