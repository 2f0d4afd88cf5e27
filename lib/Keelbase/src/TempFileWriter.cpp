#include "TempFileWriter.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex hookMutex;
TempFileWriter::StepHook stepHook;

// False when the hook asks the step to fail; errno then reads EIO as if the
// system call had failed.
bool mayRun(TempFileWriter::Step step, const std::string& path)
{
    TempFileWriter::StepHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = stepHook;
    }
    if (hook && !hook(step, path)) {
        errno = EIO;
        return false;
    }
    return true;
}

TempFileWriter::Outcome failed(TempFileWriter::Step step, int error, std::size_t written = 0)
{
    TempFileWriter::Outcome outcome;
    outcome.ok = false;
    outcome.step = step;
    outcome.error = error;
    outcome.written = written;
    return outcome;
}

// Writes content from the file's first byte on; -1 when all of it was
// written, else the error (0 for a write that made no progress).
int writeAtStart(int fd, const std::string& content, std::size_t& written)
{
    while (written < content.size()) {
        const ssize_t n = ::pwrite(fd, content.data() + written, content.size() - written,
                                   static_cast<off_t>(written));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        written += static_cast<std::size_t>(n);
    }
    return -1;
}

// The write, fsync (fdatasync when dataOnly) and close steps on an open
// descriptor, which is closed either way; cleanup runs after a failure.
TempFileWriter::Outcome writeSyncClose(int fd, const std::string& path, const std::string& content, bool dataOnly,
                                       const std::function<void()>& cleanup)
{
    auto fail = [&](TempFileWriter::Step step, int error, std::size_t written) {
        if (fd >= 0) {
            ::close(fd);
        }
        cleanup();
        return failed(step, error, written);
    };
    if (!mayRun(TempFileWriter::Step::Write, path)) {
        return fail(TempFileWriter::Step::Write, errno, 0);
    }
    std::size_t written = 0;
    const int writeError = writeAtStart(fd, content, written);
    if (writeError >= 0) {
        return fail(TempFileWriter::Step::Write, writeError, written);
    }
    if (!mayRun(TempFileWriter::Step::Sync, path) || (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) != 0) {
        return fail(TempFileWriter::Step::Sync, errno, written);
    }
    if (!mayRun(TempFileWriter::Step::Close, path)) {
        return fail(TempFileWriter::Step::Close, errno, written);
    }
    // close reports delayed write errors; the descriptor is gone either way.
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) {
        return fail(TempFileWriter::Step::Close, errno, written);
    }
    TempFileWriter::Outcome outcome;
    outcome.written = written;
    return outcome;
}

std::string directoryOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string TempFileWriter::tempPath(const std::string& target)
{
    return target + ".temp";
}

TempFileWriter::Outcome TempFileWriter::writeTemp(const std::string& target, const std::string& content)
{
    return writeTemp(target, content, Options());
}

TempFileWriter::Outcome TempFileWriter::writeTemp(const std::string& target, const std::string& content,
                                                  const Options& options)
{
    const std::string path = tempPath(target);

    if (!mayRun(Step::Open, path)) {
        return failed(Step::Open, errno);
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (options.exclusive) {
        ::unlink(path.c_str());
        flags |= O_EXCL | O_NOFOLLOW;
    } else {
        flags |= O_TRUNC;
    }
    const int fd = ::open(path.c_str(), flags, options.mode);
    if (fd < 0) {
        return failed(Step::Open, errno);
    }
    // From here on every failure closes the descriptor and, when asked,
    // removes what was created.
    const auto cleanup = [&] {
        if (options.removeOnFailure) {
            ::unlink(path.c_str());
        }
    };
    if (options.forceMode && ::fchmod(fd, options.mode) != 0) {
        const int error = errno;
        ::close(fd);
        cleanup();
        return failed(Step::Open, error);
    }

    return writeSyncClose(fd, path, content, false, cleanup);
}

TempFileWriter::Outcome TempFileWriter::replace(const std::string& target)
{
    const std::string path = tempPath(target);
    if (!mayRun(Step::Rename, target) || ::rename(path.c_str(), target.c_str()) != 0) {
        return failed(Step::Rename, errno);
    }
    return Outcome();
}

TempFileWriter::Outcome TempFileWriter::syncDirectory(const std::string& path)
{
    const std::string dir = directoryOf(path);
    if (!mayRun(Step::SyncDirectory, dir)) {
        return failed(Step::SyncDirectory, errno);
    }
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return failed(Step::SyncDirectory, errno);
    }
    if (::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        return failed(Step::SyncDirectory, error);
    }
    ::close(fd);
    return Outcome();
}

TempFileWriter::Outcome TempFileWriter::write(const std::string& target, const std::string& content)
{
    return write(target, content, Options());
}

TempFileWriter::Outcome TempFileWriter::write(const std::string& target, const std::string& content,
                                              const Options& options)
{
    Outcome outcome = writeTemp(target, content, options);
    if (outcome) {
        outcome = replace(target);
    }
    if (outcome) {
        outcome = syncDirectory(target);
    }
    return outcome;
}

TempFileWriter::Outcome TempFileWriter::overwrite(const std::string& path, const std::string& content)
{
    if (!mayRun(Step::Open, path)) {
        return failed(Step::Open, errno);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return failed(Step::Open, errno);
    }
    return writeSyncClose(fd, path, content, true, [] {});
}

std::string TempFileWriter::stepName(Step step)
{
    switch (step) {
    case Step::Open:
        return "open";
    case Step::Write:
        return "write";
    case Step::Sync:
        return "fsync";
    case Step::Close:
        return "close";
    case Step::Rename:
        return "rename";
    case Step::SyncDirectory:
        return "directory fsync";
    }
    return "unknown";
}

void TempFileWriter::setStepHook(StepHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    stepHook = std::move(hook);
}
