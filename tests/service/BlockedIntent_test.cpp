// Something other than a file at the intent's name (a folder that holds a
// file), against the real coffrex, its own broker and the emulated board:
// the start says so in one clear line; every sale and pay-out is refused
// with 228 and register/set too, since no intent can be withdrawn while it
// stands; a flood of refused requests and the status passes add no line;
// once it is removed, the intent is withdrawn and everything runs again.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <sstream>
#include <string>

#include <sys/stat.h>

#include "support/RpcFixture.h"

using namespace ServiceTest;

namespace {

constexpr uint8_t TransactionCategory = 0x20;
constexpr uint8_t StartCommand = 0x00;
// The status pass's first line, logged once it has tried what the disk
// refused again (the intent's withdrawal among it).
const char* const PassBegins = "Cacher: ...";

class BlockedIntent : public RpcTest
{
protected:
    void prepare() override { std::filesystem::create_directories(fixture.path("registerInFile/intent.json/inside")); }

    size_t startsSent()
    {
        size_t n = 0;
        for (const BoardEmu::Request& r : fixture.emulator.received()) {
            n += r.payload.size() >= 2 && r.payload[0] == TransactionCategory && r.payload[1] == StartCommand;
        }
        return n;
    }

    // The log lines from offset on that speak of the intent or a refusal.
    static size_t refusalLines(const std::string& output, size_t offset)
    {
        std::istringstream lines(output.substr(std::min(offset, output.size())));
        size_t n = 0;
        for (std::string line; std::getline(lines, line);) {
            std::transform(line.begin(), line.end(), line.begin(), [](unsigned char c) { return std::tolower(c); });
            n += line.find("intent") != std::string::npos || line.find("refuse") != std::string::npos;
        }
        return n;
    }
};

TEST_F(BlockedIntent, IsToldAtTheStartRefusesWithItsCodeAndEndsWhenRemoved)
{
    EXPECT_TRUE(process->waitFor("Something other than a file stands at the intent's name")) << process->output();
    const std::string refused = refusedWith(228, "FileErrorGeneral");
    EXPECT_EQ(request("transaction/output", R"({"carousel":{"0":1}})", "out0"), refused);
    // The load is no way out while the intent cannot be withdrawn.
    const nlohmann::json load = asJson(request("register/set", "{}", "set0"));
    EXPECT_EQ(load["completed"], false) << load;
    EXPECT_EQ(load.value("/error/register/code"_json_pointer, 0), 228) << load;

    // Requests and status passes refused alike, each logged no more.
    const size_t mark = process->output().size();
    for (int i = 1; i <= 40; ++i) {
        const std::string n = std::to_string(i);
        EXPECT_EQ(request(i % 2 != 0 ? "transaction/output" : "transaction/input/start",
                          i % 2 != 0 ? R"({"carousel":{"0":1}})" : "", "flood" + n),
                  refused)
            << i;
    }
    // Two status passes begun since the flood's last answer: each tried the
    // withdrawal again first.
    const size_t passes = process->count(PassBegins);
    EXPECT_TRUE(process->waitForCount(PassBegins, passes + 2)) << process->output().substr(mark);
    EXPECT_EQ(refusalLines(process->output(), mark), 0u) << process->output().substr(mark);
    EXPECT_EQ(startsSent(), 0u);

    std::filesystem::remove_all(fixture.path("registerInFile/intent.json"));
    EXPECT_TRUE(process->waitFor("transactions start again", 10000)) << process->output().substr(mark);
    EXPECT_EQ(fixture.readFile("registerInFile/intent.json"), "null\n");
    EXPECT_EQ(asJson(request("register/set", R"({"carousel":{"0":10}})", "set1"))["completed"], true);
    fixture.board.setCarouselStock(0, 10);
    EXPECT_EQ(request("transaction/output", R"({"carousel":{"0":1}})", "out1"), ok());
    EXPECT_FALSE(next("transaction/output/finished/out1", 30000).empty());
    EXPECT_EQ(fixture.board.carouselStock(0), 9u);
}

// Each refused register/set is answered 228 and adds no line of its own:
// the start's line and the refusal's first one say it all. The lines of
// the loads are all in the output once a later request's line is.
TEST_F(BlockedIntent, RefusedLoadsAddNoLine)
{
    EXPECT_TRUE(process->waitFor("cannot be withdrawn: every sale")) << process->output();
    const size_t mark = process->output().size();
    for (int i = 1; i <= 10; ++i) {
        const nlohmann::json load = asJson(request("register/set", "{}", "load" + std::to_string(i)));
        EXPECT_EQ(load.value("/error/register/code"_json_pointer, 0), 228) << load;
    }
    EXPECT_EQ(request("peripheral/carousel/9/reset", "", "after"), refusedWith(11, "IllegalPosition"));
    ASSERT_TRUE(process->waitFor("Request 'peripheral/carousel/9/reset' refused"));
    const std::string output = process->output();
    const std::string loads = output.substr(mark, output.find("peripheral/carousel/9/reset", mark) - mark);
    EXPECT_EQ(loads.find("intent"), std::string::npos) << loads;
}

// A FIFO at the intent's name is not read either, but the withdrawal can
// take its place: the start says so, not that it must be removed, and the
// first status pass writes the withdrawal over it.
class FifoAtIntent : public BlockedIntent
{
protected:
    void prepare() override
    {
        std::filesystem::create_directories(fixture.path("registerInFile"));
        ASSERT_EQ(::mkfifo(fixture.path("registerInFile/intent.json").c_str(), 0600), 0);
    }
};

TEST_F(FifoAtIntent, IsToldAsSuchAndReplacedByTheWithdrawal)
{
    EXPECT_TRUE(process->waitFor("the intent's name")) << process->output();
    // Read once it is a file: a FIFO without a writer would hold the read.
    const std::string intent = fixture.path("registerInFile/intent.json");
    EXPECT_TRUE(eventually(
        [&] {
            struct stat st;
            return ::lstat(intent.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                && fixture.readFile("registerInFile/intent.json") == "null\n";
        },
        10000));
    const std::string output = process->output();
    EXPECT_NE(output.find("(a link, a FIFO or a socket): it is not read; the intent's withdrawal takes its place"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("remove it"), std::string::npos) << output;
    EXPECT_EQ(request("transaction/input/start", "", "sale"), ok());
}

} // namespace
