// Test machines run no system logger. glibc then writes every log line to
// the console instead (LOG_CONS), synchronously and under its own lock; on a
// serial console that costs milliseconds a line, shared by every process on
// the machine, so a parallel suite stalls the logging threads (the board link
// and broker clients among them) for seconds at a time. Tests read the stderr
// echo, never the console, so the log is opened without it: this definition
// takes the place of the C library's in every test program, and is preloaded
// into the service copies the tests and benchmarks run.

#include <dlfcn.h>
#include <syslog.h>

extern "C" void openlog(const char* ident, int option, int facility)
{
    using OpenLog = void (*)(const char*, int, int);
    static const auto next = reinterpret_cast<OpenLog>(dlsym(RTLD_NEXT, "openlog"));
    if (next != nullptr) {
        next(ident, option & ~LOG_CONS, facility);
    }
}
