// A disk that refuses one write, for the service copies the tests run: the
// Nth rename whose target's file name is FAIL_RENAME_NAME fails with EIO and
// renames nothing. FAIL_RENAME_NTH gives N (1 when unset). When
// FAIL_RENAME_ARM names a path, only renames made while that path exists are
// counted, so that a test fails the write of the step it means, whatever the
// service wrote before it. Every other rename passes through untouched.

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<unsigned long> matched {0};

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
    const char* arm = std::getenv("FAIL_RENAME_ARM");
    if (arm != nullptr && *arm != '\0' && ::access(arm, F_OK) != 0) {
        return false;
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

} // namespace

extern "C" int rename(const char* from, const char* to)
{
    using Rename = int (*)(const char*, const char*);
    static const auto next = reinterpret_cast<Rename>(dlsym(RTLD_NEXT, "rename"));
    if (refuses(to)) {
        errno = EIO;
        return -1;
    }
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    using RenameAt = int (*)(int, const char*, int, const char*);
    static const auto next = reinterpret_cast<RenameAt>(dlsym(RTLD_NEXT, "renameat"));
    if (refuses(to)) {
        errno = EIO;
        return -1;
    }
    if (next == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return next(fromDir, from, toDir, to);
}
