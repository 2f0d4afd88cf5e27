// A slow disk for one folder, preloaded into a service copy: while the
// control file COFFREX_SLOW_DISK_CONTROL exists, the next flush (fsync or
// fdatasync) of a file below COFFREX_SLOW_DISK_DIR whose name begins with
// the control file's text, or with COFFREX_SLOW_DISK_FILE when that text is
// empty (any file when both are), removes the control file and takes
// COFFREX_SLOW_DISK_MS milliseconds before it goes on as usual. One slow
// flush per control file: the test writes it to arm the next one, and sees
// the flush begin when the file is gone. With COFFREX_SLOW_DISK_EVERY set,
// the control file stays: every such flush is slow until the test removes
// it. With COFFREX_SLOW_DISK_COUNT naming a file, each slow flush appends
// one octet to it as it begins. A control file holding "/" slows the
// folder's own flush (the one that makes a rename in it last) instead.
// Without the folder, the control file and the delay nothing changes.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "PreloadFile.h"

namespace {

// Whether this flush of fd is the slow one.
bool slowed(int fd)
{
    static const char* const folder = getenv("COFFREX_SLOW_DISK_DIR");
    static const char* const control = getenv("COFFREX_SLOW_DISK_CONTROL");
    static const char* const delay = getenv("COFFREX_SLOW_DISK_MS");
    if (folder == nullptr || control == nullptr || delay == nullptr || access(control, F_OK) != 0) {
        return false;
    }
    char target[PATH_MAX];
    const char* name = PreloadFile::nameBelow(fd, folder, target);
    char named[NAME_MAX + 1] = "";
    const int fdControl = open(control, O_RDONLY | O_CLOEXEC);
    if (fdControl >= 0) {
        const ssize_t n = read(fdControl, named, sizeof(named) - 1);
        named[n > 0 ? n : 0] = '\0';
        named[strcspn(named, "\n")] = '\0';
        close(fdControl);
    }
    static const char* const fromEnvironment = getenv("COFFREX_SLOW_DISK_FILE");
    const char* only = *named != '\0' ? named : fromEnvironment;
    if (only != nullptr && strcmp(only, "/") == 0) {
        name = PreloadFile::isFolder(fd, folder) ? "/" : nullptr;
    }
    if (name == nullptr) {
        return false;
    }
    if (!PreloadFile::picked(name, only)) {
        return false;
    }
    static const bool every = getenv("COFFREX_SLOW_DISK_EVERY") != nullptr;
    if (every) {
        return true;
    }
    // Of two flushes that meet here, the one that removes the file is slow.
    return unlink(control) == 0;
}

void count()
{
    static const char* const counted = getenv("COFFREX_SLOW_DISK_COUNT");
    if (counted == nullptr) {
        return;
    }
    const int fd = open(counted, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        const ssize_t written = write(fd, "f", 1);
        (void)written;
        close(fd);
    }
}

void takeTime()
{
    count();
    const long ms = atol(getenv("COFFREX_SLOW_DISK_MS"));
    timespec left {ms / 1000, (ms % 1000) * 1000000L};
    // A signal does not cut the flush short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real = next<Sync>("fsync");
    if (slowed(fd)) {
        const int saved = errno;
        takeTime();
        errno = saved;
    }
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real = next<Sync>("fdatasync");
    if (slowed(fd)) {
        const int saved = errno;
        takeTime();
        errno = saved;
    }
    return real(fd);
}
