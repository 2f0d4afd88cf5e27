// A disk that refuses one write, for the service copies the tests run: the
// Nth rename whose target's file name is FAIL_RENAME_NAME fails with EIO and
// renames nothing. FAIL_RENAME_NTH gives N (1 when unset). When
// FAIL_RENAME_ARM names a file, only renames made while that file exists
// are counted, and each new content of the file starts the count again: a
// test fails the write of the step it means, as often as it arms it,
// whatever the service wrote before. Every other rename passes through.

#include <dlfcn.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>

namespace {

std::mutex mutex;
unsigned long matched = 0;     // under mutex
std::string arming;            // under mutex: the arm file's content last seen

const char* fileName(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// True when this rename is the one to refuse.
bool refuses(const char* target)
{
    const char* name = std::getenv("FAIL_RENAME_NAME");
    if (name == nullptr || target == nullptr || std::strcmp(fileName(target), name) != 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    const char* arm = std::getenv("FAIL_RENAME_ARM");
    if (arm != nullptr && *arm != '\0') {
        std::ifstream file(arm);
        if (!file) {
            return false;
        }
        const std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (content != arming) {
            arming = content;
            matched = 0;
        }
    }
    const char* nth = std::getenv("FAIL_RENAME_NTH");
    const unsigned long n = nth != nullptr ? std::strtoul(nth, nullptr, 10) : 1;
    const unsigned long count = ++matched;
    if (count != n) {
        return false;
    }
    // Unbuffered, and in one call: the test reads it beside the service's log.
    std::fprintf(stderr, "FailRenamePreload: rename %lu of %s refused\n", count, name);
    return true;
}

// The C library's own function, called unless this rename is the one to
// refuse.
template <typename Function, typename... Args>
int renameUnlessRefused(const char* symbol, const char* target, Args... args)
{
    if (refuses(target)) {
        errno = EIO;
        return -1;
    }
    const auto next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, symbol));
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(args...);
}

} // namespace

extern "C" int rename(const char* from, const char* to)
{
    return renameUnlessRefused<int (*)(const char*, const char*)>("rename", to, from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    return renameUnlessRefused<int (*)(int, const char*, int, const char*)>("renameat", to, fromDir, from, toDir, to);
}
