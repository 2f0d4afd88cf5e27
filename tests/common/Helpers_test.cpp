/*
 * Tests Common::Helpers: hex texts, toVector, the numeric check on JSON keys, mkdir, reading files
 * into byte vectors, and finding the executable's directory. File tests work in a fresh temporary
 * directory that is removed after each test, and capture stderr at Debug level to check the single
 * message a failed read logs. The executable-directory test starts this same test binary again
 * through symbolic links, running only the reporting test. That test writes its answer to the file
 * named by an environment variable.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Log.h"
#include "common/Helpers.h"

// Lets the spawning test pass the parent's environment, plus one variable, to posix_spawn.
extern char** environ;

using Common::ErrorCode;
using Common::Helpers;
namespace fs = std::filesystem;

namespace {

class HelpersFiles : public testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = fs::temp_directory_path() / "helpers-XXXXXX";
        // mkdtemp replaces the trailing XXXXXX in place, so the pattern must be a mutable string
        // and dir is read from it afterwards.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override { fs::remove_all(dir); }

    std::string path(const std::string& name) const { return (dir / name).string(); }
    std::string write(const std::string& name, const std::string& content) const
    {
        // The temporary stream is flushed and closed at the end of the statement, before the path
        // is returned.
        std::ofstream(path(name), std::ios::binary) << content;
        return path(name);
    }

    // Standard-error echo of the log around one call.
    template <typename F>
    std::string logged(F&& f)
    {
        // Opens the log and sets Debug before capturing, so the text returned holds whatever the
        // call logs at Debug and above.
        Log::open("helpers-test", true, false);
        Log::setLevel(Log::Debug);
        testing::internal::CaptureStderr();
        f();
        return testing::internal::GetCapturedStderr();
    }

    // Counts logged messages, one per line.
    static size_t lines(const std::string& text) { return std::count(text.begin(), text.end(), '\n'); }

    fs::path dir;
};

} // namespace

TEST(Helpers, HexTexts)
{
    // hexStr puts a space after every byte, the last one included. An empty input gives an empty
    // text.
    EXPECT_EQ(Helpers::hexStr(std::vector<uint8_t>{0x00, 0xAB}), "00 ab ");
    EXPECT_EQ(Helpers::hexStr(std::vector<uint8_t>{}), "");
    EXPECT_EQ(Helpers::hexStr(std::array<uint8_t, 3>{0x01, 0x7F, 0xFF}), "01 7f ff ");
    // byteToHex uses upper case with a 0x prefix instead.
    EXPECT_EQ(Helpers::byteToHex(0), "0x00");
    EXPECT_EQ(Helpers::byteToHex(10), "0x0A");
    EXPECT_EQ(Helpers::byteToHex(255), "0xFF");
}

TEST(Helpers, ToVectorAppendsLineFeedAndZero)
{
    // A line feed and a zero byte are appended even to an empty text.
    EXPECT_EQ(Helpers::toVector(""), (std::vector<uint8_t>{0x0A, 0x00}));
    EXPECT_EQ(Helpers::toVector("ab"), (std::vector<uint8_t>{'a', 'b', 0x0A, 0x00}));
}

TEST(Helpers, JsonHasNumeric)
{
    const auto parsed = nlohmann::json::parse(R"({"a": 1, "b": -1, "c": 1.5, "d": "1", "e": 0})");
    const struct {
        nlohmann::json value;
        std::vector<std::string> keys;
        bool expected;
    } cases[] = {
        {parsed, {"a", "b"}, false},
        {parsed, {"a"}, true},
        {parsed, {"a", "e"}, true},
        {parsed, {"c"}, false},
        {parsed, {"d"}, false},
        {parsed, {"missing"}, false},
        {parsed, {}, true},
        {nlohmann::json{{"a", 1}}, {"a"}, true},
        {nlohmann::json::array({1, 2}), {"a"}, false},
        {nlohmann::json("a"), {"a"}, false},
        {nlohmann::json(), {"a"}, false},
    };
    // Per these cases, jsonHasNumeric is true only for an object where every listed key holds a
    // non-negative integer; -1, 1.5, "1" or a missing key fails. An object with no keys listed
    // passes. Arrays, strings and null fail.
    for (const auto& c : cases) {
        EXPECT_EQ(Helpers::jsonHasNumeric(c.value, c.keys), c.expected) << c.value.dump() << " keys=" << c.keys.size();
    }
}

TEST_F(HelpersFiles, MkdirSucceedsOnlyWithADirectoryAtThePath)
{
    // Succeeds whenever a directory is at the path afterwards, including when one was already
    // there or the path is a link to one.
    EXPECT_TRUE(Helpers::mkdir(path("new")));
    EXPECT_TRUE(fs::is_directory(path("new")));
    EXPECT_TRUE(Helpers::mkdir(path("new")));  // already there

    const auto file = write("file", "keep");
    // A regular file at the path fails and keeps its content.
    EXPECT_FALSE(Helpers::mkdir(file));
    EXPECT_TRUE(fs::is_regular_file(file));
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");

    // Parents are not created: a missing parent fails and leaves nothing behind.
    EXPECT_FALSE(Helpers::mkdir(path("missing/child")));
    EXPECT_FALSE(fs::exists(path("missing")));
    EXPECT_FALSE(Helpers::mkdir(""));

    fs::create_directory_symlink(path("new"), path("link"));
    EXPECT_TRUE(Helpers::mkdir(path("link")));
}

TEST_F(HelpersFiles, FileToVecReadsRegularFilesInFrontOfExistingBytes)
{
    const std::string content("a\0b\n c", 6);
    const auto file = write("data", content);
    std::vector<uint8_t> bytes{0xEE};
    EXPECT_EQ(Helpers::fileToVec(file, bytes), ErrorCode::Success);
    // The file's bytes, NUL included, go in front of what the vector held, so the 0xEE ends up
    // last.
    EXPECT_EQ(bytes, (std::vector<uint8_t>{'a', 0, 'b', '\n', ' ', 'c', 0xEE}));

    std::vector<uint8_t> empty;
    EXPECT_EQ(Helpers::fileToVec(write("empty", ""), empty), ErrorCode::Success);
    EXPECT_TRUE(empty.empty());

    std::string big(200000, '\0');
    for (size_t i = 0; i < big.size(); ++i) {
        // Byte i is i*7 modulo 256, zeros included, so a large binary file must come through byte
        // for byte.
        big[i] = static_cast<char>(i * 7);
    }
    std::vector<uint8_t> large;
    EXPECT_EQ(Helpers::fileToVec(write("big", big), large), ErrorCode::Success);
    EXPECT_EQ(large, std::vector<uint8_t>(big.begin(), big.end()));
}

TEST_F(HelpersFiles, FileToVecRefusesWhatIsNotARegularFileWithoutReading)
{
    // A FIFO with no writer would block an open or a read, so passing here shows the type is
    // checked before reading.
    ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);  // no writer: a read would block
    const struct {
        std::string path;
        ErrorCode expected;
    } cases[] = {
        {path("missing"), ErrorCode::FileNotFound},
        {path("missing/deeper"), ErrorCode::FileNotFound},
        {dir.string(), ErrorCode::FileErrorGeneral},
        {path("fifo"), ErrorCode::FileErrorGeneral},
        {"/dev/null", ErrorCode::FileErrorGeneral},
        {"/dev/zero", ErrorCode::FileErrorGeneral},  // would never end
    };
    for (const auto& c : cases) {
        // Starts as 1, 2 and must come back unchanged after every failure.
        std::vector<uint8_t> bytes{1, 2};
        EXPECT_EQ(Helpers::fileToVec(c.path, bytes), c.expected) << c.path;
        EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2})) << c.path;

        std::string out;
        std::pair<ErrorCode, std::vector<uint8_t>> result;
        // The pair-returning overload must give the same code and an empty vector, and log exactly
        // one line that names the path.
        out = logged([&] { result = Helpers::fileToVec(c.path); });
        EXPECT_EQ(result.first, c.expected) << c.path;
        EXPECT_TRUE(result.second.empty()) << c.path;
        EXPECT_EQ(lines(out), 1u) << out;
        EXPECT_NE(out.find("Could not read file '" + c.path + "': "), std::string::npos) << out;
    }
}

TEST_F(HelpersFiles, FileToVecWithMessagesNamesTheCause)
{
    std::pair<ErrorCode, std::vector<uint8_t>> result;
    auto out = logged([&] { result = Helpers::fileToVec(path("missing")); });
    EXPECT_EQ(result.first, ErrorCode::FileNotFound);
    EXPECT_NE(out.find("Could not read file '" + path("missing") + "': File does not exist"), std::string::npos) << out;

    // An empty file is a success and logs nothing.
    out = logged([&] { result = Helpers::fileToVec(write("empty", "")); });
    EXPECT_EQ(result.first, ErrorCode::Success);
    EXPECT_TRUE(result.second.empty());
    EXPECT_EQ(out, "");

    out = logged([&] { result = Helpers::fileToVec(write("data", "xyz")); });
    EXPECT_EQ(result.first, ErrorCode::Success);
    EXPECT_EQ(result.second, (std::vector<uint8_t>{'x', 'y', 'z'}));
}

TEST_F(HelpersFiles, UnreadableFile)
{
    // File mode bits do not bind root, so this case can only be tested as another user.
    if (::geteuid() == 0) {
        GTEST_SKIP() << "permissions do not bind root";
    }
    const auto file = write("secret", "x");
    ASSERT_EQ(::chmod(file.c_str(), 0), 0);
    std::vector<uint8_t> bytes;
    // The two overloads report this case differently: FileNotFound from the one with an output
    // vector, FileErrorGeneral with the system message from the pair form.
    EXPECT_EQ(Helpers::fileToVec(file, bytes), ErrorCode::FileNotFound);

    std::pair<ErrorCode, std::vector<uint8_t>> result;
    const auto out = logged([&] { result = Helpers::fileToVec(file); });
    EXPECT_EQ(result.first, ErrorCode::FileErrorGeneral);
    EXPECT_NE(out.find("Could not read file '" + file + "': Permission denied"), std::string::npos) << out;
}

TEST(Helpers, FileShorterThanItsSizeIsAFailure)
{
    // sysfs attributes claim a page but yield a few bytes.
    const char* candidates[] = {"/sys/kernel/mm/transparent_hugepage/enabled", "/sys/devices/system/cpu/online",
                                "/sys/kernel/profiling"};
    for (const char* candidate : candidates) {
        struct stat st {};
        // Takes the first candidate that exists, is a readable regular file and reports exactly
        // 4096 bytes. The short real read must fail and leave the vector empty.
        if (::stat(candidate, &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 4096 && ::access(candidate, R_OK) == 0) {
            std::vector<uint8_t> bytes;
            EXPECT_EQ(Helpers::fileToVec(candidate, bytes), ErrorCode::FileErrorGeneral) << candidate;
            EXPECT_TRUE(bytes.empty());
            return;
        }
    }
    // Skipped where no candidate fits.
    GTEST_SKIP() << "no sysfs attribute to read";
}

// Started as a child by the next test: reports what the running executable
// finds as its directory.
TEST(Helpers, ExecutableDirectoryReport)
{
    const char* out = std::getenv("HELPERS_EXEDIR_OUT");
    // Without the variable this is an ordinary run, and the test skips. The parent sets the
    // variable to its report path.
    if (out == nullptr) {
        GTEST_SKIP() << "only run as a child";
    }
    std::ofstream(out) << Helpers::getExecutableDirectory();
}

TEST_F(HelpersFiles, ExecutableDirectoryResolvesTheExecutableBeforeTakingItsDirectory)
{
    // The expected directory is the parent of the fully resolved /proc/self/exe.
    const fs::path self = fs::canonical("/proc/self/exe");
    EXPECT_EQ(Helpers::getExecutableDirectory(), self.parent_path().string());

    // Started through a link in another directory, a link to the executable's
    // directory, and a link to a link: always the real directory.
    fs::create_symlink(self, path("direct"));
    fs::create_directory_symlink(self.parent_path(), path("dirlink"));
    fs::create_symlink(path("direct"), path("chained"));
    const std::string starts[] = {
        path("direct"),
        (dir / "dirlink" / self.filename()).string(),
        path("chained"),
    };
    for (const auto& start : starts) {
        const auto report = path("report");
        // Removed first so that a report left by the previous start cannot pass.
        fs::remove(report);
        std::string env = "HELPERS_EXEDIR_OUT=" + report;
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e) {
            envp.push_back(*e);
        }
        // The child inherits the whole environment plus HELPERS_EXEDIR_OUT. Its argv[0] is the
        // link path, not the real one.
        envp.push_back(env.data());
        envp.push_back(nullptr);
        // Runs only the reporting test in the child.
        std::string filter = "--gtest_filter=Helpers.ExecutableDirectoryReport";
        char* argv[] = {const_cast<char*>(start.c_str()), filter.data(), nullptr};
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        // The child's stdout goes to /dev/null so its test output does not mix with the parent's.
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = ::posix_spawn(&pid, start.c_str(), &quiet, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&quiet);
        ASSERT_EQ(spawned, 0) << start;
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A non-zero exit or a signal means the child failed, so there is no report to compare.
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << start;
        std::ifstream in(report);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), self.parent_path().string()) << start;
    }
}
