/*
 * Tests the static Log facility through what it writes to standard error. It covers the
 * elapsed-time and logfmt prefixes, level filtering and colour codes, literal versus formatted
 * text, the echo switch, identity handling and level names. It also checks that concurrent writers
 * keep lines whole and that an exit handler can still log. LogTest opens the log as "logtest" with
 * the echo on before each test and restores logfmt, colour and level afterwards, since that state
 * is shared by every test in the process.
 */
#include "Log.h"
#include "String.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

class LogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The second argument turns on the echo to standard error, which capture depends on.
        Log::open("logtest", true, false);
        Log::setLogfmt(false);
        Log::setLevel(Log::Debug);
    }
    // Log settings are process-wide, so without this later tests would inherit this test's colour,
    // logfmt or level.
    void TearDown() override
    {
        Log::setLogfmt(false);
        Log::setColor(false);
        Log::setLevel(Log::Debug);
    }

    // Runs write while googletest redirects standard error and returns everything written
    // meanwhile.
    template <typename F>
    static std::string capture(F&& write)
    {
        ::testing::internal::CaptureStderr();
        write();
        return ::testing::internal::GetCapturedStderr();
    }
};

// "YYYY-MM-DDTHH:MM:SS" at pos.
bool isStamp(const std::string& s, size_t pos)
{
    // 'd' marks a position that must hold a digit; every other character must match exactly.
    static const char shape[] = "dddd-dd-ddTdd:dd:dd";
    // Too few characters remain for the 19-character stamp.
    if (pos + 19 > s.size())
        return false;
    for (size_t i = 0; i < 19; ++i) {
        const char c = s[pos + i];
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != shape[i])
            return false;
    }
    return true;
}

std::vector<std::string> lines(const std::string& out)
{
    std::vector<std::string> result;
    size_t start = 0;
    // Splits on newlines; a final newline adds no empty entry, so "a\nb\n" gives two lines.
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos)
            end = out.size();
        result.push_back(out.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

} // namespace

TEST_F(LogTest, ElapsedPrefixAndText)
{
    const std::string out = capture([] { Log::info("Launched %s %d", "now", 3); });
    // "[    0.ddd] " right after the identity.
    const size_t open = out.find("[    0.");
    ASSERT_NE(open, std::string::npos) << out;
    // open + 10 skips the ten characters "[    0.ddd", leaving the closing bracket and the text.
    EXPECT_EQ(out.substr(open + 10), "] Launched now 3\n") << out;
    EXPECT_NE(out.find("logtest"), std::string::npos) << out;
}

TEST_F(LogTest, PrefixWidensBeyondNineCharacters)
{
    // Checks the prefix's format string: width 9 is only a minimum, so a large elapsed time widens
    // the bracket instead of being cut.
    EXPECT_EQ(String::format("[%9.03f] ", 100000.5), "[100000.500] ");
    EXPECT_EQ(String::format("[%9.03f] ", 12.5), "[   12.500] ");
}

TEST_F(LogTest, LevelMaskFiltersEveryOutput)
{
    // At Warning only warning and error lines get through; at Error a warning is dropped too.
    Log::setLevel(Log::Warning);
    EXPECT_EQ(Log::level(), Log::Warning);
    const std::string out = capture([] {
        Log::debug("dbg-line");
        Log::info("info-line");
        Log::warning("warn-line");
        Log::error("err-line");
    });
    EXPECT_EQ(out.find("dbg-line"), std::string::npos);
    EXPECT_EQ(out.find("info-line"), std::string::npos);
    EXPECT_NE(out.find("warn-line"), std::string::npos);
    EXPECT_NE(out.find("err-line"), std::string::npos);

    Log::setLevel(Log::Error);
    EXPECT_EQ(capture([] { Log::warning("w2"); }).find("w2"), std::string::npos);
}

TEST_F(LogTest, ColourWrapsTheText)
{
    Log::setColor(true);
    EXPECT_TRUE(Log::color());
    const std::string info = capture([] { Log::info("Launched!"); });
    // In ANSI terms 39 is the default foreground and 31 red; the text sits between its level's
    // colour code and a reset to the default.
    EXPECT_NE(info.find("] \033[39mLaunched!\033[39m"), std::string::npos) << info;
    const std::string err = capture([] { Log::error("bad"); });
    EXPECT_NE(err.find("] \033[31mbad\033[39m"), std::string::npos) << err;

    // Level 7 has no name or colour; the test expects its text with no opening code yet still
    // followed by the reset.
    Log::setLevel(static_cast<Log::Level>(7));
    const std::string odd = capture([] { Log::print(static_cast<Log::Level>(7), std::string("odd")); });
    EXPECT_NE(odd.find("] odd\033[39m"), std::string::npos) << odd;
}

TEST_F(LogTest, LogfmtPrefix)
{
    Log::setLogfmt(true);
    EXPECT_TRUE(Log::logFmt());
    const std::string out = capture([] { Log::warning("x=%d", 5); });
    const size_t ts = out.find("ts=");
    ASSERT_NE(ts, std::string::npos) << out;
    EXPECT_TRUE(isStamp(out, ts + 3)) << out;
    // ts + 22 skips "ts=" and the 19-character stamp, leaving the level and the message.
    EXPECT_EQ(out.substr(ts + 22), " level=warn x=5\n") << out;
}

TEST_F(LogTest, TextIsNotAFormat)
{
    const std::string out = capture([] {
        // The std::string overload writes its text as it is, with no format expansion, while the
        // overload with arguments formats.
        Log::print(Log::Info, std::string("literal %d %s %n"));
        Log::print(Log::Info, "formatted %d", 17);
    });
    EXPECT_NE(out.find("literal %d %s %n"), std::string::npos) << out;
    EXPECT_NE(out.find("formatted 17"), std::string::npos) << out;
}

TEST_F(LogTest, StdErrEchoCanBeSwitched)
{
    // Reopening with the second argument false turns the echo off; switching it on twice in a row
    // must leave it on.
    Log::open("logtest", false, false);
    EXPECT_FALSE(Log::stdErr());
    EXPECT_EQ(capture([] { Log::info("hidden"); }).find("hidden"), std::string::npos);
    Log::setStdErr(true);
    Log::setStdErr(true);
    EXPECT_TRUE(Log::stdErr());
    EXPECT_NE(capture([] { Log::info("shown"); }).find("shown"), std::string::npos);
}

TEST_F(LogTest, IdentityIsCopied)
{
    {
        std::string name = "first-id";
        Log::open(name.c_str(), true, false);
        // The buffer given to open is overwritten and then goes out of scope, so the log must hold
        // its own copy of the identity.
        name.assign(64, 'z');
    }
    EXPECT_EQ(Log::id(), "first-id");
    EXPECT_NE(capture([] { Log::info("a"); }).find("first-id"), std::string::npos);
    Log::setId("second-id");
    EXPECT_EQ(Log::id(), "second-id");
    EXPECT_NE(capture([] { Log::info("b"); }).find("second-id"), std::string::npos);
    // Closing clears the identity to an empty string.
    Log::close();
    EXPECT_EQ(Log::id(), "");
}

TEST(LogLevels, Names)
{
    EXPECT_EQ(Log::levelToStr(Log::Error), "error");
    EXPECT_EQ(Log::levelToStr(Log::Warning), "warn");
    EXPECT_EQ(Log::levelToStr(Log::Info), "info");
    EXPECT_EQ(Log::levelToStr(Log::Debug), "debug");
    EXPECT_EQ(Log::levelToStr(static_cast<Log::Level>(7)), "<unknown-level(7)>");

    EXPECT_EQ(Log::levelFromStr("error"), Log::Error);
    EXPECT_EQ(Log::levelFromStr("warn"), Log::Warning);
    EXPECT_EQ(Log::levelFromStr("warning"), Log::Warning);
    EXPECT_EQ(Log::levelFromStr("debug"), Log::Debug);
    EXPECT_EQ(Log::levelFromStr("info"), Log::Info);
    // Names are matched exactly and case-sensitively; an unknown or empty name gives Info.
    EXPECT_EQ(Log::levelFromStr("WARN"), Log::Info);
    EXPECT_EQ(Log::levelFromStr(""), Log::Info);
}

TEST_F(LogTest, ConcurrentWritersKeepLinesWhole)
{
    const std::string out = capture([] {
        std::vector<std::thread> threads;
        // Four threads of 50 lines give 200 lines; each must keep its prefix and end in " end", so
        // no line was split or merged with another.
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([t] {
                for (int i = 0; i < 50; ++i)
                    Log::info("thread=%d line=%d end", t, i);
            });
        for (auto& th : threads)
            th.join();
    });
    const std::vector<std::string> written = lines(out);
    EXPECT_EQ(written.size(), 200u);
    for (const std::string& line : written) {
        const size_t t = line.find("] thread=");
        ASSERT_NE(t, std::string::npos) << line;
        // The last " end" is 4 characters from the line's end only when it closes the line.
        EXPECT_EQ(line.size() - line.rfind(" end"), 4u) << line;
    }
}

TEST(LogLifetime, IdentityOutlivesExit)
{
    // An exit handler registered before the log is first opened runs after
    // the log's own statics would be torn down; the system log still reads
    // the identity then.
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    // The child sends its standard error into the pipe and exits normally; the parent gathers what
    // it wrote.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        dup2(pipeFds[1], STDERR_FILENO);
        close(pipeFds[0]);
        atexit([] { Log::info("late-line"); });
        Log::open("exit-identity-longer-than-a-short-string", true, false);
        exit(0);
    }
    // The parent closes its copy of the write end so that read sees end of file once the child
    // exits.
    close(pipeFds[1]);
    std::string out;
    char buffer[256];
    ssize_t n;
    while ((n = read(pipeFds[0], buffer, sizeof(buffer))) > 0)
        out.append(buffer, static_cast<size_t>(n));
    close(pipeFds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    // The identity must appear followed by ": " and the elapsed prefix, and late-line shows the
    // exit handler could still log.
    EXPECT_NE(out.find("exit-identity-longer-than-a-short-string: [    0."), std::string::npos) << out;
    EXPECT_NE(out.find("late-line"), std::string::npos) << out;
}
