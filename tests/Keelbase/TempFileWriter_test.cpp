#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "TempFileWriter.h"
#include "Utils.h"

namespace {

using Step = TempFileWriter::Step;

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

class TempFileWriterTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/tempfilewriter.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        target = dir + "/file.json";
        sibling = target + ".temp";
        outside = dir + "/outside";
        ASSERT_TRUE(Utils::makePath(outside));
        elsewhere = outside + "/elsewhere";
    }
    void TearDown() override
    {
        TempFileWriter::setStepHook(nullptr);
        TempFileWriter::setClearedHook(nullptr);
        Utils::removePath(dir);
    }

    // Records every step; the step numbered failAt (counted from 0) fails.
    void hook(int failAt = -1)
    {
        TempFileWriter::setStepHook([this, failAt](Step step, const std::string& path) {
            steps.emplace_back(step, path);
            return static_cast<int>(steps.size()) - 1 != failAt;
        });
    }

    std::string dir;
    std::string target;
    std::string sibling;
    // A folder beside the target's, and a file in it that a link may
    // point at.
    std::string outside;
    std::string elsewhere;
    std::vector<std::pair<Step, std::string>> steps;
};

} // namespace

TEST_F(TempFileWriterTest, ReplacesTheTargetInOrderedSteps)
{
    writeFile(target, "old content that is longer");
    writeFile(target + ".temp", "a leftover sibling that is even longer");
    hook();
    ASSERT_TRUE(TempFileWriter::write(target, "{}"));
    EXPECT_EQ(readFile(target), "{}");
    EXPECT_FALSE(Utils::fileExists(target + ".temp"));

    const std::vector<std::pair<Step, std::string>> expected = {
        { Step::Open, target + ".temp" }, { Step::Write, target + ".temp" }, { Step::Sync, target + ".temp" },
        { Step::Close, target + ".temp" }, { Step::Rename, target }, { Step::SyncDirectory, dir },
    };
    EXPECT_EQ(steps, expected);
}

TEST_F(TempFileWriterTest, EmptyContentMakesAnEmptyFile)
{
    writeFile(target, "something");
    ASSERT_TRUE(TempFileWriter::write(target, ""));
    EXPECT_TRUE(Utils::fileExists(target));
    EXPECT_EQ(readFile(target), "");
}

// Whichever step fails, the target keeps its old bytes and the failure
// names the step; the sibling stays as evidence once it was created.
TEST_F(TempFileWriterTest, AFailingStepLeavesTheTargetAsItWas)
{
    const Step order[] = { Step::Open, Step::Write, Step::Sync, Step::Close, Step::Rename, Step::SyncDirectory };
    for (int k = 0; k < 6; ++k) {
        writeFile(target, "old");
        ::unlink((target + ".temp").c_str());
        steps.clear();
        hook(k);
        const TempFileWriter::Outcome outcome = TempFileWriter::write(target, "new");
        EXPECT_FALSE(outcome) << k;
        EXPECT_EQ(outcome.step, order[k]) << k;
        EXPECT_EQ(outcome.error, EIO) << k;
        EXPECT_EQ(static_cast<int>(steps.size()), k + 1) << "nothing runs after the failed step";
        if (order[k] == Step::SyncDirectory) {
            EXPECT_EQ(readFile(target), "new");  // renamed, only not yet durable
            continue;
        }
        EXPECT_EQ(readFile(target), "old") << k;
        EXPECT_EQ(Utils::fileExists(target + ".temp"), k > 0) << k;
    }
}

TEST_F(TempFileWriterTest, RemoveOnFailureTakesTheSiblingAway)
{
    TempFileWriter::Options options;
    options.removeOnFailure = true;
    hook(2);  // fsync
    EXPECT_FALSE(TempFileWriter::writeTemp(target, "new", options));
    EXPECT_FALSE(Utils::fileExists(target + ".temp"));
}

TEST_F(TempFileWriterTest, ExclusiveSiblingGetsTheForcedMode)
{
    const mode_t old = ::umask(022);
    TempFileWriter::Options options;
    options.mode = 0660;
    options.forceMode = true;
    // A link in the sibling's place is removed, not followed.
    const std::string elsewhere = dir + "/elsewhere";
    writeFile(elsewhere, "keep");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (target + ".temp").c_str()), 0);
    const TempFileWriter::Outcome written = TempFileWriter::writeTemp(target, "x", options);
    ASSERT_TRUE(written);
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::lstat((target + ".temp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(readFile(elsewhere), "keep");
    ASSERT_TRUE(TempFileWriter::replace(target, written.sibling));
    EXPECT_EQ(readFile(target), "x");
}

TEST_F(TempFileWriterTest, RenameOntoADirectoryFails)
{
    ASSERT_TRUE(Utils::makePath(target));
    const TempFileWriter::Outcome outcome = TempFileWriter::write(target, "x");
    EXPECT_FALSE(outcome);
    EXPECT_EQ(outcome.step, Step::Rename);
    EXPECT_TRUE(Utils::pathExists(target));
    EXPECT_EQ(readFile(target + ".temp"), "x");
}

namespace {

// Puts something of the given kind at path; elsewhere is a file outside
// the target's folder that a link may point at. Returns the descriptor the
// kind needs kept open (a FIFO's reader, a socket), or -1.
enum class Kind { SymbolicLink, DanglingLink, HardLink, Fifo, Socket, EmptyFolder, FullFolder };

struct KindCase
{
    const char* name;
    Kind kind;
};

int plant(Kind kind, const std::string& path, const std::string& elsewhere)
{
    switch (kind) {
    case Kind::SymbolicLink:
        EXPECT_EQ(::symlink(elsewhere.c_str(), path.c_str()), 0);
        return -1;
    case Kind::DanglingLink:
        EXPECT_EQ(::symlink((elsewhere + ".nowhere").c_str(), path.c_str()), 0);
        return -1;
    case Kind::HardLink:
        EXPECT_EQ(::link(elsewhere.c_str(), path.c_str()), 0);
        return -1;
    case Kind::Fifo: {
        EXPECT_EQ(::mkfifo(path.c_str(), 0666), 0);
        // With a reader present, a writer that opened the FIFO would not
        // block but hand its bytes to the reader, where they show.
        return ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    }
    case Kind::Socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        EXPECT_LT(path.size(), sizeof(address.sun_path));
        std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        return fd;
    }
    case Kind::EmptyFolder:
        EXPECT_EQ(::mkdir(path.c_str(), 0777), 0);
        return -1;
    case Kind::FullFolder:
        EXPECT_EQ(::mkdir(path.c_str(), 0777), 0);
        writeFile(path + "/inside", "inside");
        return -1;
    }
    return -1;
}

} // namespace

// Whatever stands at the sibling's name is taken away, never followed or
// opened: the file a link points at keeps its bytes, a FIFO gets none, and
// the target ends up a regular file of its own. A folder that holds
// something cannot be taken away: the write fails at its open, and the
// folder and the target stay as they were.
TEST_F(TempFileWriterTest, WhateverStandsAtTheSiblingsNameIsNeverWrittenThrough)
{
    const KindCase cases[] = {
        { "symbolic link", Kind::SymbolicLink }, { "dangling link", Kind::DanglingLink },
        { "hard link", Kind::HardLink },         { "FIFO", Kind::Fifo },
        { "socket", Kind::Socket },              { "empty folder", Kind::EmptyFolder },
        { "folder with a file", Kind::FullFolder },
    };
    for (const auto& c : cases) {
        writeFile(elsewhere, "keep");
        writeFile(target, "old");
        const int kept = plant(c.kind, sibling, elsewhere);
        const TempFileWriter::Outcome outcome = TempFileWriter::write(target, "new");
        struct stat st;
        if (c.kind == Kind::FullFolder) {
            EXPECT_FALSE(outcome) << c.name;
            EXPECT_EQ(outcome.step, Step::Open) << c.name;
            EXPECT_EQ(outcome.error, ENOTEMPTY) << c.name;
            EXPECT_EQ(readFile(sibling + "/inside"), "inside") << c.name;
            EXPECT_EQ(readFile(target), "old") << c.name;
            Utils::removePath(sibling);
        } else {
            EXPECT_TRUE(outcome) << c.name << ": " << TempFileWriter::stepName(outcome.step) << " "
                                 << std::strerror(outcome.error);
            EXPECT_EQ(readFile(target), "new") << c.name;
            EXPECT_FALSE(Utils::fileExists(sibling)) << c.name;
        }
        ASSERT_EQ(::lstat(target.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(st.st_nlink, 1u) << c.name;
        EXPECT_EQ(readFile(elsewhere), "keep") << c.name;
        if (c.kind == Kind::Fifo) {
            char byte = 0;
            EXPECT_LE(::read(kept, &byte, 1), 0) << c.name << ": the FIFO got bytes";
        }
        if (kept >= 0)
            ::close(kept);
        ::unlink(sibling.c_str());
    }
}

// Siblings written together: each has its own outcome, and one that cannot
// be written keeps none of the others from being written and flushed.
TEST_F(TempFileWriterTest, SiblingsWrittenTogetherFailOneByOne)
{
    const std::string blocked = dir + "/blocked.json";
    ASSERT_TRUE(Utils::makePath(blocked + ".temp/inside"));
    hook();
    const std::vector<TempFileWriter::Outcome> outcomes = TempFileWriter::writeTemps(
        { { target, "one" }, { blocked, "two" }, { dir + "/third.json", "three" } });
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0]);
    EXPECT_FALSE(outcomes[1]);
    EXPECT_EQ(outcomes[1].step, Step::Open);
    EXPECT_TRUE(outcomes[2]);
    EXPECT_EQ(readFile(target + ".temp"), "one");
    EXPECT_EQ(readFile(dir + "/third.json.temp"), "three");
    // Every sibling written before the first flush.
    const std::vector<std::pair<Step, std::string>> expected = {
        { Step::Open, target + ".temp" },          { Step::Write, target + ".temp" },
        { Step::Open, blocked + ".temp" },         { Step::Open, dir + "/third.json.temp" },
        { Step::Write, dir + "/third.json.temp" }, { Step::Sync, target + ".temp" },
        { Step::Close, target + ".temp" },         { Step::Sync, dir + "/third.json.temp" },
        { Step::Close, dir + "/third.json.temp" },
    };
    EXPECT_EQ(steps, expected);
}

// The sibling is created exclusively and without following a link: should
// something take its name between the clearing and the create, the open
// fails, the file a link points at keeps its bytes, a dangling link makes
// no file, and the target stays as it was.
TEST_F(TempFileWriterTest, ANamePlantedAfterTheClearingIsNeverWrittenThrough)
{
    const KindCase cases[] = {
        { "symbolic link", Kind::SymbolicLink },
        { "dangling link", Kind::DanglingLink },
        { "hard link", Kind::HardLink },
    };
    for (const auto& c : cases) {
        writeFile(elsewhere, "keep");
        writeFile(target, "old");
        TempFileWriter::setClearedHook([&](const std::string& path) {
            if (path == sibling)
                plant(c.kind, path, elsewhere);
        });
        const TempFileWriter::Outcome outcome = TempFileWriter::write(target, "new");
        TempFileWriter::setClearedHook(nullptr);
        EXPECT_FALSE(outcome) << c.name;
        EXPECT_EQ(outcome.step, Step::Open) << c.name;
        EXPECT_EQ(outcome.error, EEXIST) << c.name << ": " << std::strerror(outcome.error);
        EXPECT_EQ(readFile(elsewhere), "keep") << c.name;
        EXPECT_FALSE(Utils::fileExists(elsewhere + ".nowhere")) << c.name;
        EXPECT_EQ(readFile(target), "old") << c.name;
        ::unlink(sibling.c_str());
    }
}

// A sibling is renamed only while its name still holds the file written
// for it: whatever took the name since, right up to the rename, is refused
// and left in place; the target keeps its bytes and stays a regular file,
// and the file a link points at keeps its own.
TEST_F(TempFileWriterTest, OnlyTheSiblingItWroteIsRenamed)
{
    const struct {
        const char* name;
        std::function<void()> swap;
        int error;
    } cases[] = {
        { "symbolic link",
          [&] {
              ::unlink(sibling.c_str());
              EXPECT_EQ(::symlink(elsewhere.c_str(), sibling.c_str()), 0);
          },
          EEXIST },
        { "hard link to a file elsewhere",
          [&] {
              ::unlink(sibling.c_str());
              EXPECT_EQ(::link(elsewhere.c_str(), sibling.c_str()), 0);
          },
          EEXIST },
        { "another file with the same bytes",
          [&] {
              ::unlink(sibling.c_str());
              writeFile(sibling, "new");
          },
          EEXIST },
        { "a second name for the sibling",
          [&] { EXPECT_EQ(::link(sibling.c_str(), (outside + "/second").c_str()), 0); }, EEXIST },
        { "nothing", [&] { ::unlink(sibling.c_str()); }, ENOENT },
    };
    for (const auto& c : cases) {
        // Taken in the last moment before the rename, and before a check.
        for (const bool atRename : { true, false }) {
            const std::string where = std::string(c.name) + (atRename ? " at the rename" : " before the check");
            writeFile(elsewhere, "keep");
            writeFile(target, "old");
            ::unlink((outside + "/second").c_str());
            TempFileWriter::Outcome outcome;
            if (atRename) {
                TempFileWriter::setStepHook([&](Step step, const std::string&) {
                    if (step == Step::Rename)
                        c.swap();
                    return true;
                });
                outcome = TempFileWriter::write(target, "new");
                TempFileWriter::setStepHook(nullptr);
            } else {
                const TempFileWriter::Outcome written = TempFileWriter::writeTemp(target, "new");
                ASSERT_TRUE(written) << where;
                ASSERT_TRUE(TempFileWriter::check(target, written.sibling)) << where;
                c.swap();
                outcome = TempFileWriter::check(target, written.sibling);
                EXPECT_FALSE(outcome) << where;
                EXPECT_EQ(outcome.step, Step::Check) << where;
                EXPECT_EQ(outcome.error, c.error) << where;
                outcome = TempFileWriter::replace(target, written.sibling);
            }
            EXPECT_FALSE(outcome) << where;
            EXPECT_EQ(outcome.step, Step::Check) << where;
            EXPECT_EQ(outcome.error, c.error) << where << ": " << std::strerror(outcome.error);
            struct stat st;
            ASSERT_EQ(::lstat(target.c_str(), &st), 0) << where;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << where;
            EXPECT_EQ(st.st_nlink, 1u) << where;
            EXPECT_EQ(readFile(target), "old") << where;
            EXPECT_EQ(readFile(elsewhere), "keep") << where;
            ::unlink(sibling.c_str());
        }
    }
}
