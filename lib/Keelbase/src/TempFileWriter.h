#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include <sys/types.h>

// Replaces files so that a crash or a failing disk never leaves one half
// written, in two phases that a caller may spread over several files:
//
//   1. writeTemp: "<target>.temp" is created (or truncated), every write is
//      checked, the file is fsync'd and its close checked;
//   2. replace: the sibling is renamed over the target; syncDirectory then
//      makes the renames of a directory durable with one fsync.
//
// A caller that replaces several files writes all siblings first and
// renames afterwards, so that a crash before the first rename leaves every
// target as it was. All functions are safe on any thread; the step hook is
// shared by the whole process.
class TempFileWriter
{
public:
    TempFileWriter() = delete;

    enum class Step
    {
        Open,
        Write,
        Sync,
        Close,
        Rename,
        SyncDirectory,
    };

    struct Options
    {
        // Permissions for a new sibling, narrowed by the umask unless
        // forceMode is set.
        mode_t mode = 0666;
        // Removes a leftover sibling and creates a new one exclusively,
        // refusing to follow a link in its place.
        bool exclusive = false;
        // Sets mode on the sibling whatever the umask.
        bool forceMode = false;
        // Removes the sibling when phase 1 fails after creating it;
        // otherwise it stays as evidence of the failed write.
        bool removeOnFailure = false;
    };

    // What happened: on failure the step that failed and its errno (0 for
    // a write that made no progress, with written telling how far it got).
    struct Outcome
    {
        bool ok = true;
        Step step = Step::Open;
        int error = 0;
        std::size_t written = 0;

        explicit operator bool() const { return ok; }
    };

    // Called before every step with the step and the path it works on
    // (the sibling, the target of a rename, or the directory). Returning
    // false makes the step fail with EIO without performing it. Tests use
    // it to record the steps, fail one, or end the process at one.
    using StepHook = std::function<bool(Step step, const std::string& path)>;

    static std::string tempPath(const std::string& target);

    // Phase 1: writes content to the target's sibling.
    static Outcome writeTemp(const std::string& target, const std::string& content, const Options& options);
    static Outcome writeTemp(const std::string& target, const std::string& content);

    // Phase 2: renames the target's sibling over the target.
    static Outcome replace(const std::string& target);

    // fsync of the directory that holds the path's last component.
    static Outcome syncDirectory(const std::string& path);

    // Both phases and the directory fsync for one file.
    static Outcome write(const std::string& target, const std::string& content);
    static Outcome write(const std::string& target, const std::string& content, const Options& options);

    // Writes content over the start of an existing file, in place and
    // without a sibling, then fdatasync's it: for a small record that ends
    // itself (the bytes after it are left as they were) and whose reader
    // checks it whole, so that a crash mid-write reads as no record. Without
    // truncation or a new name the write costs a single data flush. The file
    // must already exist durably; otherwise the open fails with ENOENT.
    static Outcome overwrite(const std::string& path, const std::string& content);

    static std::string stepName(Step step);

    // An empty hook removes it.
    static void setStepHook(StepHook hook);
};
