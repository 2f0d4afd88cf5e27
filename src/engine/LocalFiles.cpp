// Local file names of board file transfers, resolved inside the files
// directory without leaving it.

#include "engine/LocalFiles.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

#include "DiskWatch.h"
#include "String.h"
#include "Utils.h"

namespace {

std::vector<std::string> components(const std::string& name)
{
    std::vector<std::string> parts;
    size_t start = 0;
    while (true) {
        const size_t slash = name.find('/', start);
        parts.push_back(name.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) {
            return parts;
        }
        start = slash + 1;
    }
}

bool writeAll(int fd, const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Every leaf the name check allows must have a temporary sibling the file
// system takes: the leaf's part is cut to fit, the process id and the counter
// keep it unique.
std::string temporaryName(const std::string& leaf)
{
    static std::atomic<unsigned> counter {0};
    const std::string suffix = String::format(".%d.%u.tmp", static_cast<int>(::getpid()), counter.fetch_add(1));
    const size_t room = LocalFiles::MaxNameBytes - 1 - suffix.size();
    return "." + leaf.substr(0, room) + suffix;
}

} // namespace

LocalFiles::Target::Target(int directory, std::string leaf)
    : fd(directory)
    , name(std::move(leaf))
{
}

LocalFiles::Target::~Target()
{
    if (fd >= 0) {
        DiskWatch::call([this] { return ::close(fd); });
    }
}

LocalFiles::Target::Target(Target&& other) noexcept
    : fd(std::exchange(other.fd, -1))
    , name(std::move(other.name))
{
}

LocalFiles::Target& LocalFiles::Target::operator=(Target&& other) noexcept
{
    if (this != &other) {
        if (fd >= 0) {
            DiskWatch::call([this] { return ::close(fd); });
        }
        fd = std::exchange(other.fd, -1);
        name = std::move(other.name);
    }
    return *this;
}

Common::ErrorCode LocalFiles::Target::replace(const std::vector<uint8_t>& bytes) const
{
    if (fd < 0) {
        return Common::FileNotFound;
    }
    // Each step is a call to the disk of its own: two flushes that each
    // return are a slow disk, not a hung one.
    const std::string temporary = temporaryName(name);
    const int out = DiskWatch::call([&] {
        return ::openat(fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    });
    if (out < 0) {
        return Common::FileErrorGeneral;
    }
    const bool written = DiskWatch::call([&] { return writeAll(out, bytes); })
        && DiskWatch::call([&] { return ::fsync(out) == 0; });
    const bool closed = DiskWatch::call([&] { return ::close(out) == 0; });
    if (!written || !closed
        || DiskWatch::call([&] { return ::renameat(fd, temporary.c_str(), fd, name.c_str()); }) != 0) {
        DiskWatch::call([&] { return ::unlinkat(fd, temporary.c_str(), 0); });
        return Common::FileErrorGeneral;
    }
    // The rename itself lasts only once the directory is on disk.
    DiskWatch::call([this] { return ::fsync(fd); });
    return Common::Success;
}

Common::ErrorCode LocalFiles::Target::read(std::vector<uint8_t>& bytes) const
{
    if (fd < 0) {
        return Common::FileNotFound;
    }
    const DiskWatch::Call reading;
    const int in = ::openat(fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) {
        return errno == ENOENT ? Common::FileNotFound : Common::FileErrorGeneral;
    }
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(in);
        return Common::FileErrorGeneral;
    }
    std::vector<uint8_t> content;
    uint8_t chunk[4096];
    while (true) {
        const ssize_t n = ::read(in, chunk, sizeof(chunk));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ::close(in);
            return Common::FileErrorGeneral;
        }
        if (n == 0) {
            break;
        }
        content.insert(content.end(), chunk, chunk + n);
    }
    ::close(in);
    bytes = std::move(content);
    return Common::Success;
}

bool LocalFiles::isValidName(const std::string& name)
{
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string::npos) {
        return false;
    }
    for (const auto& part : components(name)) {
        if (part.empty() || part == "." || part == "..") {
            return false;
        }
    }
    return true;
}

Common::ErrorCode LocalFiles::resolve(const std::string& base, const std::string& name, Target& target)
{
    if (!isValidName(name)) {
        return Common::InvalidArgument;
    }
    const DiskWatch::Call resolving;
    int dir = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return Common::FileNotFound;
    }
    const auto parts = components(name);
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const int next = ::openat(dir, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        ::close(dir);
        if (next < 0) {
            // A link fails with ELOOP (or ENOTDIR on some systems for a
            // link to a file); a plain file on the way with ENOTDIR.
            return error == ENOENT ? Common::FileNotFound : Common::InvalidArgument;
        }
        dir = next;
    }
    struct stat info {};
    if (::fstatat(dir, parts.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(info.st_mode)) {
        ::close(dir);
        return Common::InvalidArgument;
    }
    target = Target(dir, parts.back());
    return Common::Success;
}
