#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

// Replaces files so that a crash or a failing disk never leaves one half
// written, in two phases that a caller may spread over several files:
//
//   1. writeTemp: "<target>.temp" is created anew, every write is checked,
//      the file is fsync'd and its close checked;
//   2. replace: the sibling is renamed over the target; syncDirectory then
//      makes the renames of a directory durable with one fsync.
//
// A sibling is renamed only while its name still holds the very file that
// phase 1 created (or that the caller read): whatever else took the name
// in between, a link to a file elsewhere included, is refused and left
// where it stands, so the target keeps its bytes and never becomes a link.
//
// Whatever stands at a sibling's name is never followed or opened: a
// leftover sibling, a symbolic link, a hard link to a file elsewhere, a
// FIFO, a socket or an empty folder is removed (the name only: a linked
// file keeps its bytes), and the sibling is then created exclusively
// without following a link. What cannot be removed (a folder that holds
// something, a name the process may not remove) fails the open step, so a
// write never lands outside the target's folder and never waits on a
// FIFO.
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
        Check,
        Rename,
        SyncDirectory,
        Remove,
    };

    struct Options
    {
        // Permissions for a new sibling, narrowed by the umask unless
        // forceMode is set.
        mode_t mode = 0666;
        // Sets mode on the sibling whatever the umask.
        bool forceMode = false;
        // Removes the sibling when phase 1 fails after creating it;
        // otherwise it stays as evidence of the failed write.
        bool removeOnFailure = false;
    };

    // Which file a sibling is, whatever name it has later: the file is held
    // open by the id and its copies, so that no file made meanwhile can come
    // to share its identity.
    struct FileId
    {
        dev_t device = 0;
        ino_t inode = 0;
        std::shared_ptr<const int> held;

        // The file open at fd (which stays the caller's); without held, and
        // errno set, when it cannot be held.
        static FileId of(int fd);
    };

    // What happened: on failure the step that failed and its errno (0 for
    // a write that made no progress, with written telling how far it got).
    // A failed check reads ENOENT when the name holds nothing and EEXIST
    // when it holds another file.
    struct Outcome
    {
        bool ok = true;
        Step step = Step::Open;
        int error = 0;
        std::size_t written = 0;
        // The sibling phase 1 created; set once its open went through.
        FileId sibling;

        explicit operator bool() const { return ok; }
    };

    // Called before every step but the check with the step and the path it
    // works on (the sibling, the target of a rename, or the directory). Returning
    // false makes the step fail with EIO without performing it. Tests use
    // it to record the steps, fail one, or end the process at one.
    using StepHook = std::function<bool(Step step, const std::string& path)>;

    // Called with a sibling's path once whatever stood at its name was
    // taken away, right before the sibling is created there: tests put
    // something at the name in that moment.
    using NameHook = std::function<void(const std::string& path)>;

    static std::string tempPath(const std::string& target);

    // Phase 1: writes content to the target's sibling.
    static Outcome writeTemp(const std::string& target, const std::string& content, const Options& options);
    static Outcome writeTemp(const std::string& target, const std::string& content);

    struct File
    {
        std::string target;
        std::string content;
    };
    // Phase 1 for several targets, one outcome each, in order: every
    // sibling is created and written (open and write steps, file by file)
    // before the first is flushed, and the write-back of all of them is
    // started at once, so that the file system can take them to the disk
    // together; then each is fsync'd and closed (fsync and close steps,
    // file by file). A file's failure does not stop the others.
    static std::vector<Outcome> writeTemps(const std::vector<File>& files, const Options& options);
    static std::vector<Outcome> writeTemps(const std::vector<File>& files);

    // Whether the target's sibling is still the given file, a regular file
    // with no other name (step Check).
    static Outcome check(const std::string& target, const FileId& sibling);

    // Phase 2: renames the target's sibling over the target once the same
    // test as check's passed right before; otherwise fails with step Check.
    static Outcome replace(const std::string& target, const FileId& sibling);

    // fsync of the directory that holds the path's last component.
    static Outcome syncDirectory(const std::string& path);

    // Both phases and the directory fsync for one file.
    static Outcome write(const std::string& target, const std::string& content);
    static Outcome write(const std::string& target, const std::string& content, const Options& options);

    // Removes the name (a file, never a folder); a name already gone counts
    // as removed. The removal is durable once a later syncDirectory of its
    // folder went through.
    static Outcome remove(const std::string& path);

    static std::string stepName(Step step);

    // An empty hook removes it.
    static void setStepHook(StepHook hook);
    static void setClearedHook(NameHook hook);
};
