#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>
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
    }
    void TearDown() override
    {
        TempFileWriter::setStepHook(nullptr);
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
    options.exclusive = true;
    options.forceMode = true;
    // A link in the sibling's place is removed, not followed.
    const std::string elsewhere = dir + "/elsewhere";
    writeFile(elsewhere, "keep");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (target + ".temp").c_str()), 0);
    ASSERT_TRUE(TempFileWriter::writeTemp(target, "x", options));
    ::umask(old);
    struct stat st;
    ASSERT_EQ(::lstat((target + ".temp").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0660u);
    EXPECT_EQ(readFile(elsewhere), "keep");
    ASSERT_TRUE(TempFileWriter::replace(target));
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
