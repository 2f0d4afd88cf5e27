// A full disk for one folder, preloaded into a service copy: while the
// control file COFFREX_FULL_DISK_CONTROL exists, every write that would make
// a file below COFFREX_FULL_DISK_DIR grow fails with ENOSPC, as on a disk
// without a free block; writes within a file's present size, creating,
// renaming and syncing go on as they do there. Remove the control file and
// the disk has room again. Without both variables nothing changes. When
// COFFREX_FULL_DISK_FILE names a file, only that file (and its siblings
// whose names begin with it) is refused: a disk that fails one file. With
// COFFREX_FULL_DISK_FOLDER_FLUSH set, the disk refuses the folder's own
// flush instead (the step that makes a rename in it last): while the control
// file exists, fsync and fdatasync of the folder fail with EIO, and writes
// go on.

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "PreloadFile.h"

namespace {

// Whether a write of count bytes at offset (-1: the file's end) to fd is
// refused.
bool refused(int fd, off_t offset, size_t count)
{
    static const char* const folder = getenv("COFFREX_FULL_DISK_DIR");
    static const char* const control = getenv("COFFREX_FULL_DISK_CONTROL");
    static const bool flushOnly = getenv("COFFREX_FULL_DISK_FOLDER_FLUSH") != nullptr;
    if (folder == nullptr || control == nullptr || count == 0 || flushOnly || access(control, F_OK) != 0) {
        return false;
    }
    struct stat file {};
    if (fstat(fd, &file) != 0 || !S_ISREG(file.st_mode)) {
        return false;
    }
    char target[PATH_MAX];
    const char* const name = PreloadFile::nameBelow(fd, folder, target);
    if (name == nullptr) {
        return false;
    }
    static const char* const only = getenv("COFFREX_FULL_DISK_FILE");
    if (!PreloadFile::picked(name, only)) {
        return false;
    }
    if (offset < 0) {
        const int flags = fcntl(fd, F_GETFL);
        offset = (flags >= 0 && (flags & O_APPEND) != 0) ? file.st_size : lseek(fd, 0, SEEK_CUR);
    }
    return offset < 0 || offset + static_cast<off_t>(count) > file.st_size;
}

bool flushRefused(int fd)
{
    static const char* const folder = getenv("COFFREX_FULL_DISK_DIR");
    static const char* const control = getenv("COFFREX_FULL_DISK_CONTROL");
    static const bool flushOnly = getenv("COFFREX_FULL_DISK_FOLDER_FLUSH") != nullptr;
    return flushOnly && folder != nullptr && control != nullptr && access(control, F_OK) == 0
        && PreloadFile::isFolder(fd, folder);
}

template <typename Function>
Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t write(int fd, const void* buffer, size_t count)
{
    using Write = ssize_t (*)(int, const void*, size_t);
    static const Write real = next<Write>("write");
    if (refused(fd, -1, count)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, count);
}

extern "C" ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset)
{
    using PWrite = ssize_t (*)(int, const void*, size_t, off_t);
    static const PWrite real = next<PWrite>("pwrite");
    if (refused(fd, offset, count)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

extern "C" ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset)
{
    using PWrite = ssize_t (*)(int, const void*, size_t, off64_t);
    static const PWrite real = next<PWrite>("pwrite64");
    if (refused(fd, static_cast<off_t>(offset), count)) {
        errno = ENOSPC;
        return -1;
    }
    return real(fd, buffer, count, offset);
}

extern "C" int fsync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real = next<Sync>("fsync");
    if (flushRefused(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}

extern "C" int fdatasync(int fd)
{
    using Sync = int (*)(int);
    static const Sync real = next<Sync>("fdatasync");
    if (flushRefused(fd)) {
        errno = EIO;
        return -1;
    }
    return real(fd);
}
