#include "common/Logger.h"

#include <cstdarg>

namespace Common {

Logger::Logger(const std::string& name)
    : name(name)
{
}

Logger::~Logger() = default;

void Logger::log(Log::Level level, const char* format, ...) const
{
    // The prefix joins the caller's format so that Log still expands the
    // caller's conversions after it.
    std::string text;
    text.reserve(name.size() + 3 + std::char_traits<char>::length(format));
    text += '[';
    text += name;
    text += "] ";
    text += format;

    va_list args;
    va_start(args, format);
    Log::vprint(level, text.c_str(), args);
    va_end(args);
}

} // namespace Common
