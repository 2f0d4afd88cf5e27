// The register's folder on a full disk (a preload refuses every write that
// would make a file there grow while a control file exists): a register
// write is answered with what a restart then reads, and what the disk
// refused lands once there is room again, at the next status pass or at the
// stop.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "support/RpcFixture.h"

using namespace ServiceTest;
using nlohmann::json;

namespace {

json parse(const std::string& text)
{
    return json::parse(text, nullptr, false);
}

class FullDisk : public RpcTest
{
protected:
    void prepare() override
    {
        fixture.environment = {"LD_PRELOAD=" COFFREX_FULL_DISK_PRELOAD,
                               "COFFREX_FULL_DISK_DIR=" + fixture.path("registerInFile") + "/",
                               "COFFREX_FULL_DISK_CONTROL=" + control()};
    }

    std::string control() const { return fixture.path("disk-full"); }
    void diskFull(bool full)
    {
        if (full) {
            fixture.writeFile("disk-full", "");
        } else {
            std::remove(control().c_str());
        }
    }

    uint64_t carouselZero(const std::string& id)
    {
        const json reply = parse(request("register/carousel/get", "", id));
        EXPECT_EQ(reply.value("completed", false), true) << reply;
        return reply["data"].value("0", uint64_t(999));
    }

    bool tampered(const std::string& id)
    {
        const json reply = parse(request("status/get", "", id));
        return reply["data"]["device"].value("tampered", false);
    }

    void restart()
    {
        process->signal(SIGTERM);
        ASSERT_EQ(process->wait(), 0);
        stopped = process->output();
        process.reset();
        start();
    }

    std::string stopped;
};

// The write is answered as failed (the disk took nothing of it): the books
// stay as they were, and the tamper flag rises. Room back, the stop writes
// what the disk refused, and the restart reads the books that were answered.
TEST_F(FullDisk, RegisterSetAnswersWhatTheRestartReads)
{
    const uint64_t before = carouselZero("g1");
    diskFull(true);
    const json answer = parse(request("register/set", R"({"carousel":{"0":3}})", "s1"));
    ASSERT_TRUE(answer.is_object()) << answer;
    EXPECT_EQ(answer["completed"], false) << answer;
    EXPECT_EQ(answer["error"]["register"], json({{"code", 228}, {"what", "FileErrorGeneral"}})) << answer;
    const uint64_t answered = answer["data"]["carousel"].value("0", uint64_t(999));
    EXPECT_EQ(answered, before);
    EXPECT_EQ(carouselZero("g2"), answered);
    EXPECT_TRUE(tampered("t1"));
    EXPECT_TRUE(process->waitFor("Configure: the register files could not be written"));

    diskFull(false);
    restart();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(stopped.find("Stopping with register files the disk refused"), std::string::npos);
    EXPECT_EQ(carouselZero("g3"), answered);
    // The disk refused a write: the flag stands until a write goes through.
    EXPECT_TRUE(tampered("t2"));
    EXPECT_EQ(parse(request("register/set", R"({"carousel":{"0":3}})", "s2"))["completed"], true);
    EXPECT_FALSE(tampered("t3"));
    restart();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(carouselZero("g4"), 3u);
    EXPECT_FALSE(tampered("t4"));
}

// A disk still full at the stop: the stop says so, and the start reads the
// books the disk holds, with the flag the disk refused still on it.
TEST_F(FullDisk, StopSaysWhatTheDiskRefused)
{
    const uint64_t before = carouselZero("g1");
    diskFull(true);
    EXPECT_EQ(parse(request("register/set", R"({"carousel":{"0":3}})", "s1"))["completed"], false);
    restart();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_NE(stopped.find("Stopping with register files the disk refused"), std::string::npos);
    EXPECT_EQ(carouselZero("g2"), before);
    diskFull(false);
    // Room back, the next status pass writes what is left.
    EXPECT_TRUE(process->waitFor("The register files hold the books again"));
}

} // namespace
