#include "common/Helpers.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include "DiskWatch.h"
#include "Log.h"

namespace Common {

namespace {

// Directory part of the fully resolved path, so that a program started
// through a symbolic link finds the directory of the real executable.
std::string resolvedDirectory(const char* path)
{
    char* real = ::realpath(path, nullptr);
    if (real == nullptr) {
        return std::string();
    }
    std::string full(real);
    std::free(real);
    const auto slash = full.rfind('/');
    if (slash == std::string::npos) {
        return std::string();
    }
    return slash == 0 ? std::string("/") : full.substr(0, slash);
}

enum class ReadFailure { None, Missing, NotRegular, OpenFailed, ReadFailed, ShortRead };

struct ReadOutcome {
    ReadFailure failure = ReadFailure::None;
    int error = 0; // errno of OpenFailed and ReadFailed
};

// Reads a regular file whole. Anything else (directory, FIFO, device,
// socket) is refused before a byte is read, so that a read can neither block
// nor run forever; a file that yields fewer bytes than its size is refused.
ReadOutcome readRegularFile(const std::string& path, std::vector<uint8_t>& data)
{
    // The look, the open, the reads and the close: one call to the disk.
    const DiskWatch::Call reading;
    ReadOutcome outcome;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        outcome.failure = ReadFailure::Missing;
        return outcome;
    }
    if (!S_ISREG(st.st_mode)) {
        outcome.failure = ReadFailure::NotRegular;
        return outcome;
    }
    // O_NONBLOCK keeps the open itself from waiting should the path have
    // been replaced by a FIFO since the check; fstat then refuses it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        outcome.failure = ReadFailure::OpenFailed;
        outcome.error = errno;
        return outcome;
    }
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        outcome.failure = ReadFailure::NotRegular;
        return outcome;
    }

    const auto expected = static_cast<size_t>(st.st_size);
    data.clear();
    data.reserve(expected);
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            outcome.failure = ReadFailure::ReadFailed;
            outcome.error = errno;
            break;
        }
        if (n == 0) {
            break;
        }
        data.insert(data.end(), chunk, chunk + n);
    }
    ::close(fd);
    if (outcome.failure == ReadFailure::None && data.size() < expected) {
        outcome.failure = ReadFailure::ShortRead;
    }
    if (outcome.failure != ReadFailure::None) {
        data.clear();
    }
    return outcome;
}

} // namespace

std::string Helpers::getExecutableDirectory()
{
    std::string directory;
    const auto execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    if (execfn != nullptr && *execfn != '\0') {
        directory = resolvedDirectory(execfn);
    }
    if (directory.empty()) {
        // The start path may no longer resolve (a relative path after a
        // change of directory, a renamed link); the kernel's own link to the
        // running image still does.
        directory = resolvedDirectory("/proc/self/exe");
    }
    if (directory.empty()) {
        Log::error("Could not resolve the directory of the executable");
    }
    return directory;
}

bool Helpers::mkdir(const std::string& path)
{
    const DiskWatch::Call making;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode);
    }
    if (::mkdir(path.c_str(), 0755) == 0) {
        return true;
    }
    // Another thread or process may have created it meanwhile.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ErrorCode Helpers::fileToVec(const std::string& path, std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> data;
    const auto outcome = readRegularFile(path, data);
    switch (outcome.failure) {
    case ReadFailure::None:
        break;
    case ReadFailure::Missing:
    case ReadFailure::OpenFailed:
        return FileNotFound;
    case ReadFailure::NotRegular:
    case ReadFailure::ReadFailed:
    case ReadFailure::ShortRead:
        return FileErrorGeneral;
    }
    bytes.insert(bytes.begin(), data.begin(), data.end());
    return Success;
}

std::pair<ErrorCode, std::vector<uint8_t>> Helpers::fileToVec(const std::string& path)
{
    std::vector<uint8_t> data;
    const auto outcome = readRegularFile(path, data);
    const char* reason = nullptr;
    switch (outcome.failure) {
    case ReadFailure::None:
        return {Success, std::move(data)};
    case ReadFailure::Missing:
        Log::error("Could not read file '%s': File does not exist", path.c_str());
        return {FileNotFound, {}};
    case ReadFailure::NotRegular:
        reason = "Not a regular file";
        break;
    case ReadFailure::OpenFailed:
    case ReadFailure::ReadFailed:
        reason = std::strerror(outcome.error);
        break;
    case ReadFailure::ShortRead:
        reason = "Short read";
        break;
    }
    Log::error("Could not read file '%s': %s", path.c_str(), reason);
    return {FileErrorGeneral, {}};
}

std::string Helpers::byteToHex(uint8_t byte)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text = "0x";
    text += digits[byte >> 4];
    text += digits[byte & 0x0F];
    return text;
}

std::vector<uint8_t> Helpers::toVector(const std::string& text)
{
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.push_back(0x0A);
    bytes.push_back(0x00);
    return bytes;
}

bool Helpers::jsonHasNumeric(const nlohmann::json& value, const std::vector<std::string>& keys)
{
    if (!value.is_object()) {
        return keys.empty();
    }
    for (const auto& key : keys) {
        const auto member = value.find(key);
        if (member == value.end()) {
            return false;
        }
        // Parsed texts hold non-negative integers as unsigned numbers;
        // values built in code may hold them as signed ones.
        const bool nonNegative = member->is_number_unsigned()
            || (member->is_number_integer() && member->get<int64_t>() >= 0);
        if (!nonNegative) {
            return false;
        }
    }
    return true;
}

} // namespace Common
