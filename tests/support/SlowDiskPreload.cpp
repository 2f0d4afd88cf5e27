// A slow disk for one folder, preloaded into a service copy: while the
// control file COFFREX_SLOW_DISK_CONTROL exists, the next call of one kind
// on a file below COFFREX_SLOW_DISK_DIR whose name begins with the control
// file's text, or with COFFREX_SLOW_DISK_FILE when that text is empty (any
// file when both are), removes the control file and takes
// COFFREX_SLOW_DISK_MS milliseconds before it goes on as usual. The kind is
// COFFREX_SLOW_DISK_CALL:
//
//   fsync    (the default) fsync and fdatasync of the file
//   write    write and pwrite to the file
//   rename   rename and renameat, the file being the name renamed to
//   open     open and openat of the file
//   close    close of the file
//   unlink   unlink and unlinkat of the file
//   mkdir    mkdir of the folder named
//
// One slow call per control file: the test writes it to arm the next one,
// and sees the call begin when the file is gone. With COFFREX_SLOW_DISK_EVERY
// set, the control file stays: every such call is slow until the test
// removes it. With COFFREX_SLOW_DISK_ONCE naming a second control file, whose
// text is a name and a number of milliseconds ("commit.json 58000"), the next
// such call on a file of that name takes that long instead, and removes it:
// one long call among every slow one. With COFFREX_SLOW_DISK_COUNT naming a
// file, each slow call appends one octet to it as it begins. With
// COFFREX_SLOW_DISK_HOLD naming a file, a slow call lasts while that file
// exists, the delay being its longest. A control file
// holding "/" slows the folder's own flush (the one that makes a rename in it
// last) instead. Without the folder, the control file and the delay nothing
// changes.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "PreloadFile.h"

namespace {

enum class Kind { Fsync, Write, Rename, Open, Close, Unlink, Mkdir };

Kind watched()
{
    static const Kind kind = [] {
        const char* name = getenv("COFFREX_SLOW_DISK_CALL");
        const struct {
            const char* name;
            Kind kind;
        } kinds[] = {{"write", Kind::Write}, {"rename", Kind::Rename}, {"open", Kind::Open},
                     {"close", Kind::Close}, {"unlink", Kind::Unlink}, {"mkdir", Kind::Mkdir}};
        for (const auto& entry : kinds) {
            if (name != nullptr && strcmp(name, entry.name) == 0) {
                return entry.kind;
            }
        }
        return Kind::Fsync;
    }();
    return kind;
}

const char* folder() { return getenv("COFFREX_SLOW_DISK_DIR"); }

// The preload's own calls (its control files, its count) are never slowed
// nor looked at.
thread_local bool inside = false;

struct Inside
{
    Inside() { inside = true; }
    ~Inside() { inside = false; }
};

bool watching(Kind kind)
{
    static const bool set = folder() != nullptr && getenv("COFFREX_SLOW_DISK_CONTROL") != nullptr
        && getenv("COFFREX_SLOW_DISK_MS") != nullptr;
    return set && !inside && kind == watched();
}

// The control file's text up to its first line's end.
bool readControl(const char* path, char (&text)[NAME_MAX + 32])
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const ssize_t n = read(fd, text, sizeof(text) - 1);
    text[n > 0 ? n : 0] = '\0';
    text[strcspn(text, "\n")] = '\0';
    close(fd);
    return true;
}

// Whether name (nullptr: a file outside the folder; "/": the folder itself)
// is picked by only.
bool picks(const char* name, bool folderItself, const char* only)
{
    if (only != nullptr && strcmp(only, "/") == 0) {
        return folderItself;
    }
    return name != nullptr && PreloadFile::picked(name, only);
}

// How long this call takes, in milliseconds: 0 when it is not slowed.
long delayOf(const char* name, bool folderItself)
{
    if (name == nullptr && !folderItself) {
        return 0;
    }
    static const char* const once = getenv("COFFREX_SLOW_DISK_ONCE");
    char text[NAME_MAX + 32] = "";
    if (once != nullptr && readControl(once, text)) {
        char* ms = strchr(text, ' ');
        if (ms != nullptr) {
            *ms++ = '\0';
            // Of two calls that meet here, the one that removes the file is it.
            if (picks(name, folderItself, text) && unlink(once) == 0) {
                return atol(ms);
            }
        }
    }
    static const char* const control = getenv("COFFREX_SLOW_DISK_CONTROL");
    if (access(control, F_OK) != 0) {
        return 0;
    }
    text[0] = '\0';
    readControl(control, text);
    static const char* const fromEnvironment = getenv("COFFREX_SLOW_DISK_FILE");
    if (!picks(name, folderItself, *text != '\0' ? text : fromEnvironment)) {
        return 0;
    }
    static const bool every = getenv("COFFREX_SLOW_DISK_EVERY") != nullptr;
    static const long ms = atol(getenv("COFFREX_SLOW_DISK_MS"));
    if (every) {
        return ms;
    }
    return unlink(control) == 0 ? ms : 0;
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

void sleepFor(long ms)
{
    timespec left {ms / 1000, (ms % 1000) * 1000000L};
    // A signal does not cut the call short.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void takeTime(long ms)
{
    if (ms <= 0) {
        return;
    }
    count();
    static const char* const held = getenv("COFFREX_SLOW_DISK_HOLD");
    if (held == nullptr) {
        sleepFor(ms);
        return;
    }
    // Held: the call ends as the test removes the file, ms at the latest.
    const long Slice = 20;
    for (long waited = 0; waited < ms && access(held, F_OK) == 0; waited += Slice) {
        sleepFor(Slice);
    }
}

// A call on an open file.
void onFile(Kind kind, int fd)
{
    if (!watching(kind)) {
        return;
    }
    const int saved = errno;
    {
        const Inside guard;
        char target[PATH_MAX];
        const char* name = PreloadFile::nameBelow(fd, folder(), target);
        takeTime(delayOf(name, PreloadFile::isFolder(fd, folder())));
    }
    errno = saved;
}

// The name below the folder of a path taken relative to dirfd (AT_FDCWD: the
// working directory), once its folder is resolved; nullptr outside.
const char* nameOfPath(int dirfd, const char* path, char (&resolved)[PATH_MAX * 3])
{
    char joined[PATH_MAX * 2];
    if (path[0] == '/') {
        snprintf(joined, sizeof(joined), "%s", path);
    } else {
        char base[PATH_MAX];
        if (dirfd == AT_FDCWD) {
            if (getcwd(base, sizeof(base)) == nullptr) {
                return nullptr;
            }
        } else if (PreloadFile::pathOf(dirfd, base) == 0) {
            return nullptr;
        }
        snprintf(joined, sizeof(joined), "%s/%s", base, path);
    }
    char* slash = strrchr(joined, '/');
    if (slash == nullptr || slash[1] == '\0') {
        return nullptr;
    }
    *slash = '\0';
    char directory[PATH_MAX];
    if (realpath(*joined != '\0' ? joined : "/", directory) == nullptr) {
        return nullptr;
    }
    snprintf(resolved, sizeof(resolved), "%s/%s", strcmp(directory, "/") == 0 ? "" : directory, slash + 1);
    const char* below = folder();
    if (strncmp(resolved, below, strlen(below)) != 0) {
        return nullptr;
    }
    return strrchr(resolved, '/') + 1;
}

// A call on a name.
void onName(Kind kind, int dirfd, const char* path)
{
    if (!watching(kind) || path == nullptr) {
        return;
    }
    const int saved = errno;
    {
        const Inside guard;
        char resolved[PATH_MAX * 3];
        takeTime(delayOf(nameOfPath(dirfd, path, resolved), false));
    }
    errno = saved;
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

mode_t modeOf(int flags, va_list arguments)
{
    return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? static_cast<mode_t>(va_arg(arguments, int))
                                                                       : 0;
}

} // namespace

extern "C" int fsync(int fd)
{
    static const auto real = next<int (*)(int)>("fsync");
    onFile(Kind::Fsync, fd);
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    static const auto real = next<int (*)(int)>("fdatasync");
    onFile(Kind::Fsync, fd);
    return real(fd);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t)>("write");
    onFile(Kind::Write, fd);
    return real(fd, buffer, size);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t size, off_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off_t)>("pwrite");
    onFile(Kind::Write, fd);
    return real(fd, buffer, size, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t size, off64_t offset)
{
    static const auto real = next<ssize_t (*)(int, const void*, size_t, off64_t)>("pwrite64");
    onFile(Kind::Write, fd);
    return real(fd, buffer, size, offset);
}

extern "C" int close(int fd)
{
    static const auto real = next<int (*)(int)>("close");
    onFile(Kind::Close, fd);
    return real(fd);
}

extern "C" int rename(const char* from, const char* to)
{
    static const auto real = next<int (*)(const char*, const char*)>("rename");
    onName(Kind::Rename, AT_FDCWD, to);
    return real(from, to);
}

extern "C" int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    static const auto real = next<int (*)(int, const char*, int, const char*)>("renameat");
    onName(Kind::Rename, toDir, to);
    return real(fromDir, from, toDir, to);
}

extern "C" int unlink(const char* path)
{
    static const auto real = next<int (*)(const char*)>("unlink");
    onName(Kind::Unlink, AT_FDCWD, path);
    return real(path);
}

extern "C" int unlinkat(int dir, const char* path, int flags)
{
    static const auto real = next<int (*)(int, const char*, int)>("unlinkat");
    onName(Kind::Unlink, dir, path);
    return real(dir, path, flags);
}

extern "C" int mkdir(const char* path, mode_t mode)
{
    static const auto real = next<int (*)(const char*, mode_t)>("mkdir");
    onName(Kind::Mkdir, AT_FDCWD, path);
    return real(path, mode);
}

extern "C" int open(const char* path, int flags, ...)
{
    static const auto real = next<int (*)(const char*, int, ...)>("open");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    onName(Kind::Open, AT_FDCWD, path);
    return real(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...)
{
    static const auto real = next<int (*)(int, const char*, int, ...)>("openat");
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    onName(Kind::Open, dir, path);
    return real(dir, path, flags, mode);
}
