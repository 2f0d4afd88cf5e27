/*
 * Checks that Common::Logger writes its bracketed name after whatever prefix Log writes, expands
 * the caller's printf-style format once, and leaves level filtering to Log. It also checks that
 * the name survives copy construction and assignment. Named exists only to build a Logger with a
 * chosen name.
 */
#include <gtest/gtest.h>

#include <string>

#include "Log.h"
#include "common/Logger.h"

namespace {

class Named : public Common::Logger {
public:
    explicit Named(const std::string& name) : Common::Logger(name) {}
};

// Runs one logging call with the log's standard-error echo captured.
template <typename F>
std::string captured(F&& f)
{
    Log::open("logger-test", true, false);
    Log::setLevel(Log::Debug);
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

} // namespace

TEST(Logger, PrefixesTheNameAndExpandsTheCallersConversions)
{
    const Named engine("Engine");
    // The "%d" argument arrives as text and is printed literally. This shows the format is
    // expanded once and arguments are never read again as formats.
    const auto out = captured([&] { engine.log(Log::Info, "x=%d %s", 5, "%d"); });
    EXPECT_NE(out.find("] [Engine] x=5 %d"), std::string::npos) << out;
}

TEST(Logger, EmptyNameStillGivesBracketsAndBlank)
{
    const Named nameless("");
    const auto out = captured([&] { nameless.log(Log::Error, "hello"); });
    EXPECT_NE(out.find("] [] hello"), std::string::npos) << out;
}

TEST(Logger, LevelFilterOfLogApplies)
{
    const Named engine("Engine");
    const auto out = captured([&] {
        // Setting the level inside the call overrides the Debug level that captured sets first, so
        // only the Warning message should pass.
        Log::setLevel(Log::Warning);
        engine.log(Log::Info, "hidden");
        engine.log(Log::Warning, "shown");
    });
    EXPECT_EQ(out.find("hidden"), std::string::npos) << out;
    EXPECT_NE(out.find("[Engine] shown"), std::string::npos) << out;
}

TEST(Logger, CopiesKeepTheName)
{
    const Named original("Parser");
    Named copy = original;
    EXPECT_EQ(copy.getName(), "Parser");
    Named other("Other");
    other = original;
    EXPECT_EQ(other.getName(), "Parser");
}
