#pragma once

// What the disk preloads share: which file an open descriptor names, when it
// lies below the preload's folder, and whether its name is the one a test
// picked. Plain C calls only: these run inside the service's own write and
// flush calls.

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

namespace PreloadFile {

// The path of the file or folder fd has open, in target: its length, or 0
// when it cannot be told.
inline size_t pathOf(int fd, char (&target)[PATH_MAX])
{
    char link[64];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t length = readlink(link, target, sizeof(target) - 1);
    if (length <= 0) {
        return 0;
    }
    target[length] = '\0';
    return static_cast<size_t>(length);
}

// The name (without its folder) of the file fd has open, when its path begins
// with folder; nullptr otherwise. The path is kept in target.
inline const char* nameBelow(int fd, const char* folder, char (&target)[PATH_MAX])
{
    if (pathOf(fd, target) == 0) {
        return nullptr;
    }
    if (strncmp(target, folder, strlen(folder)) != 0) {
        return nullptr;
    }
    const char* name = strrchr(target, '/');
    return name != nullptr ? name + 1 : target;
}

// Whether fd is folder itself (folder given with its trailing slash).
inline bool isFolder(int fd, const char* folder)
{
    char target[PATH_MAX];
    const size_t length = pathOf(fd, target);
    if (length == 0) {
        return false;
    }
    size_t size = strlen(folder);
    while (size > 1 && folder[size - 1] == '/') {
        --size;
    }
    return length == size && strncmp(target, folder, size) == 0;
}

// Whether name is picked by only: every name when only is unset or empty,
// else the names that begin with it (a file and its temp siblings).
inline bool picked(const char* name, const char* only)
{
    return only == nullptr || *only == '\0' || strncmp(name, only, strlen(only)) == 0;
}

} // namespace PreloadFile
