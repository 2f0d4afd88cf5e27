#pragma once

#include <string>

#include "Log.h"

namespace Common {

// Base of every service class and of several value types: writes log lines
// prefixed with "[" + name + "] ". The name becomes part of a printf format,
// so it must never contain '%'.
class Logger {
public:
    explicit Logger(const std::string& name = std::string());
    virtual ~Logger();

    Logger(const Logger&) = default;
    Logger& operator=(const Logger&) = default;
    Logger(Logger&&) = default;
    Logger& operator=(Logger&&) = default;

    void log(Log::Level level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

    const std::string& getName() const { return name; }

protected:
    std::string name;
};

} // namespace Common
