#include "TempFileWriter.h"

#include "DiskWatch.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Every step, with its hook, is one call to the disk (DiskWatch): a step
// that does not return is seen by whoever watches the disk, on any thread.

namespace {

std::mutex hookMutex;
TempFileWriter::StepHook stepHook;
TempFileWriter::NameHook clearedHook;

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

void clearedName(const std::string& path)
{
    TempFileWriter::NameHook hook;
    {
        std::lock_guard<std::mutex> lock(hookMutex);
        hook = clearedHook;
    }
    if (hook) {
        hook(path);
    }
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

// Takes away whatever stands at a sibling's name, without following it: 0,
// or the error that kept it there.
int clearName(const std::string& path)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? 0 : errno;
    }
    // Only an empty folder goes; one that holds anything is not the
    // writer's to empty.
    const int removed = S_ISDIR(st.st_mode) ? ::rmdir(path.c_str()) : ::unlink(path.c_str());
    if (removed != 0 && errno != ENOENT) {
        return errno;
    }
    return 0;
}

// 0 when the name holds the given file, a regular one with no other name;
// else ENOENT (nothing there) or EEXIST (another file, a link, a second
// name), or what lstat met.
int foreignAt(const std::string& path, const TempFileWriter::FileId& file)
{
    if (!file.held) {
        return EBADF;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        return errno;
    }
    const bool same = S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_dev == file.device && st.st_ino == file.inode;
    return same ? 0 : EEXIST;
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

TempFileWriter::FileId TempFileWriter::FileId::of(int fd)
{
    FileId id;
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        return id;
    }
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return id;
    }
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.held = std::shared_ptr<const int>(new int(copy), [](const int* held) {
        ::close(*held);
        delete held;
    });
    return id;
}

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
    return writeTemps({ File { target, content } }, options).front();
}

std::vector<TempFileWriter::Outcome> TempFileWriter::writeTemps(const std::vector<File>& files)
{
    return writeTemps(files, Options());
}

std::vector<TempFileWriter::Outcome> TempFileWriter::writeTemps(const std::vector<File>& files, const Options& options)
{
    struct Sibling
    {
        std::string path;
        int fd = -1;
        bool created = false;
        Outcome outcome;
    };
    std::vector<Sibling> siblings(files.size());
    // Every failure closes the descriptor and, when asked, removes what was
    // created.
    const auto fail = [&options](Sibling& sibling, Step step, int error) {
        DiskWatch::call([&] {
            if (sibling.fd >= 0) {
                ::close(sibling.fd);
                sibling.fd = -1;
            }
            if (sibling.created && options.removeOnFailure) {
                ::unlink(sibling.path.c_str());
            }
        });
        const std::size_t written = sibling.outcome.written;
        sibling.outcome = failed(step, error, written);
    };

    // The open step: the name cleared, the sibling created and held; -1,
    // or the error.
    const auto open = [&options](Sibling& sibling) {
        if (!mayRun(Step::Open, sibling.path)) {
            return errno;
        }
        const int cleared = clearName(sibling.path);
        if (cleared != 0) {
            return cleared;
        }
        clearedName(sibling.path);
        // Exclusive and without following: should anything take the name
        // again since it was cleared, the open fails rather than write
        // through it.
        sibling.fd = ::open(sibling.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                            options.mode);
        if (sibling.fd < 0) {
            return errno;
        }
        sibling.created = true;
        sibling.outcome.sibling = FileId::of(sibling.fd);
        if (!sibling.outcome.sibling.held) {
            return errno;
        }
        if (options.forceMode && ::fchmod(sibling.fd, options.mode) != 0) {
            return errno;
        }
        return -1;
    };

    for (std::size_t i = 0; i < files.size(); ++i) {
        Sibling& sibling = siblings[i];
        sibling.path = tempPath(files[i].target);
        const int openError = DiskWatch::call([&] { return open(sibling); });
        if (openError >= 0) {
            fail(sibling, Step::Open, openError);
            continue;
        }
        const int writeError = DiskWatch::call([&] {
            return mayRun(Step::Write, sibling.path)
                ? writeAtStart(sibling.fd, files[i].content, sibling.outcome.written)
                : errno;
        });
        if (writeError >= 0) {
            fail(sibling, Step::Write, writeError);
        }
    }
    // Only a hint: the fsync below says whether the bytes are on the disk.
    for (const Sibling& sibling : siblings) {
        if (sibling.fd >= 0) {
            DiskWatch::call([&] { ::sync_file_range(sibling.fd, 0, 0, SYNC_FILE_RANGE_WRITE); });
        }
    }
    std::vector<Outcome> outcomes;
    outcomes.reserve(siblings.size());
    for (Sibling& sibling : siblings) {
        if (sibling.fd >= 0) {
            const int syncError = DiskWatch::call([&] {
                return mayRun(Step::Sync, sibling.path) && ::fsync(sibling.fd) == 0 ? 0 : errno;
            });
            if (syncError != 0) {
                fail(sibling, Step::Sync, syncError);
            } else {
                // close reports delayed write errors; the descriptor is gone
                // either way.
                const int closeError = DiskWatch::call([&] {
                    if (!mayRun(Step::Close, sibling.path)) {
                        return errno;
                    }
                    const int closed = ::close(sibling.fd);
                    sibling.fd = -1;
                    return closed == 0 ? 0 : errno;
                });
                if (closeError != 0) {
                    fail(sibling, Step::Close, closeError);
                }
            }
        }
        outcomes.push_back(sibling.outcome);
    }
    return outcomes;
}

TempFileWriter::Outcome TempFileWriter::check(const std::string& target, const FileId& sibling)
{
    const int error = DiskWatch::call([&] { return foreignAt(tempPath(target), sibling); });
    return error == 0 ? Outcome() : failed(Step::Check, error);
}

TempFileWriter::Outcome TempFileWriter::replace(const std::string& target, const FileId& sibling)
{
    const std::string path = tempPath(target);
    return DiskWatch::call([&] {
        if (!mayRun(Step::Rename, target)) {
            return failed(Step::Rename, errno);
        }
        // As close to the rename as it gets: what the name holds now is what
        // the rename moves.
        const int error = foreignAt(path, sibling);
        if (error != 0) {
            return failed(Step::Check, error);
        }
        if (::rename(path.c_str(), target.c_str()) != 0) {
            return failed(Step::Rename, errno);
        }
        return Outcome();
    });
}

TempFileWriter::Outcome TempFileWriter::syncDirectory(const std::string& path)
{
    const std::string dir = directoryOf(path);
    // The hook, the open, the fsync and the close: one call to the disk.
    const DiskWatch::Call calling;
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
        outcome = replace(target, outcome.sibling);
    }
    if (outcome) {
        outcome = syncDirectory(target);
    }
    return outcome;
}

TempFileWriter::Outcome TempFileWriter::remove(const std::string& path)
{
    const DiskWatch::Call calling;
    if (!mayRun(Step::Remove, path) || (::unlink(path.c_str()) != 0 && errno != ENOENT)) {
        return failed(Step::Remove, errno);
    }
    return Outcome();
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
    case Step::Check:
        return "check";
    case Step::Rename:
        return "rename";
    case Step::SyncDirectory:
        return "directory fsync";
    case Step::Remove:
        return "remove";
    }
    return "unknown";
}

void TempFileWriter::setStepHook(StepHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    stepHook = std::move(hook);
}

void TempFileWriter::setClearedHook(NameHook hook)
{
    std::lock_guard<std::mutex> lock(hookMutex);
    clearedHook = std::move(hook);
}
