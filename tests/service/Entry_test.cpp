/*
 * Runs the service executable as a child process through ServiceFixture and checks how it starts
 * and how it ends. The cases cover exit statuses for command-line errors, the logged log level,
 * layout-file failures, an unopenable serial device, configuration paths that are no regular file
 * or name no file, and stopping on signals. Assertions read the child's captured output. They also
 * read the broker's log, whose lack of "New client connected" shows the run ended before any MQTT
 * connection. Cases that leave files or special entries behind build a fresh fixture on each pass.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/ServiceProcess.h"

using namespace ServiceTest;

namespace {

struct ExitCase
{
    std::vector<std::string> args;
    int status;
    std::string output;
};

TEST(EntryTest, CommandLineExitTable)
{
    ServiceFixture fixture;
    // -V and -h both print the versioned banner and exit 0. Two positional arguments end with
    // status 109, and a non-numeric --verbose with 104.
    const std::vector<ExitCase> cases = {
        {{"-V"}, 0, "Coffrex v1.1.1 ("},
        {{"-h"}, 0, "Coffrex v1.1.1 ("},
        {{"one", "two"}, 109, ""},
        {{"--verbose", "abc"}, 104, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto process = fixture.launch(c.args, false);
        EXPECT_EQ(process->wait(), c.status);
        const std::string out = process->output();
        // A banner must open the output, and the service must not have started.
        if (!c.output.empty()) {
            EXPECT_EQ(out.rfind(c.output, 0), 0u) << out;
            EXPECT_EQ(out.find("started"), std::string::npos) << out;
        }
    }
}

TEST(EntryTest, LogLevels)
{
    ServiceFixture fixture;
    // Without the layout the run ends right after the level is logged.
    std::remove(fixture.path("coin_config.xml").c_str());
    // As the table expects: repeated -v flags add up but stop at 3 (1+2+1+1 gives 3). A -v given
    // before --verbose 3 keeps level 1, --verbose alone takes 7, and no flag gives 2.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-e", "-v"}, "Log level is 1."},
        {{"-e", "-vvv"}, "Log level is 3."},
        {{"-e", "-v", "-vv", "-v", "-v"}, "Log level is 3."},
        {{"-e", "-v", "--verbose", "3"}, "Log level is 1."},
        {{"-e", "--verbose", "7"}, "Log level is 7."},
        {{"-e"}, "Log level is 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        auto process = fixture.launch(c.first);
        // Exit 1 comes from the layout removed above, once the level has been logged.
        EXPECT_EQ(process->wait(), 1);
        EXPECT_NE(process->output().find(c.second), std::string::npos) << process->output();
    }
}

TEST(EntryTest, BadLayoutEndsWithOne)
{
    ServiceFixture fixture;
    fixture.writeConfig();
    const std::string valid = fixture.layoutText;
    std::string invalid = valid;
    // 24 is the length of "<capacity>100</capacity>" (10 + 3 + 11), so only the value becomes
    // "abc".
    invalid.replace(invalid.find("<capacity>100</capacity>"), 24, "<capacity>abc</capacity>");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "ConfigNotFound"},
        {"<coin><devices>", "ConfigSyntax"},
        {invalid, "ConfigCorrupt"},
    };
    // A good layout beside the executable does not stand in for the one in
    // the working directory.
    ASSERT_EQ(mkdir(fixture.path("bin").c_str(), 0755), 0);
    fixture.writeFile("bin/coin_config.xml", valid);
    std::filesystem::copy_file(fixture.executable(), fixture.path("bin/coffrex"));
    // Each bad layout is tried with both the original executable and its copy in bin; both run in
    // fixture.dir and must fail the same way.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.second);
        if (c.first.empty()) {
            std::remove(fixture.path("coin_config.xml").c_str());
        } else {
            fixture.writeFile("coin_config.xml", c.first);
        }
        for (const std::string& exe : {fixture.executable(), fixture.path("bin/coffrex")}) {
            ServiceProcess process(exe, fixture.dir, {"-e", "-d", fixture.path("coin")});
            EXPECT_EQ(process.wait(), 1);
            EXPECT_NE(process.output().find("Failed to open coin_config.xml: " + c.second), std::string::npos)
                << process.output();
        }
    }
}

TEST(EntryTest, UnopenableDeviceEndsWithOneWithoutBroker)
{
    ServiceFixture fixture;
    fixture.writeConfig();
    auto process = fixture.launch({"-e", "-d", fixture.path("nothing-here")}, false);
    EXPECT_EQ(process->wait(), 1);
    EXPECT_NE(process->output().find("Exception occurred: SerialPort.open(" + fixture.path("nothing-here") + ") failed: "),
              std::string::npos)
        << process->output();
    // An empty broker log of client connections shows the serial failure came before any MQTT
    // connect.
    EXPECT_EQ(fixture.broker.log().find("New client connected"), std::string::npos) << fixture.broker.log();
}

struct RefusedConfigCase
{
    std::string name;
    std::string line;
};

// Whatever stands at the configuration's name and cannot be a configuration
// ends the start with its reason, before the broker or the board is reached;
// a FIFO in particular is never waited on for a writer.
TEST(EntryTest, ConfigurationThatIsNoFileEndsTheStart)
{
    // 1048577 is 1024*1024+1, the size the oversized case pads its file to below.
    const std::vector<RefusedConfigCase> cases = {
        {"FIFO", "Refused: Config file './coffrex.json' is a FIFO, not a configuration"},
        {"folder", "Refused: Config file './coffrex.json' is a directory, not a configuration"},
        {"socket", "Refused: Config file './coffrex.json' is a socket, not a configuration"},
        {"oversized", "Refused: Config file './coffrex.json' holds 1048577 bytes, more than any configuration"},
    };
    for (const RefusedConfigCase& c : cases) {
        SCOPED_TRACE(c.name);
        ServiceFixture fixture;
        fixture.startBoard();
        const std::string config = fixture.path("coffrex.json");
        std::string oversized;
        if (c.name == "FIFO") {
            ASSERT_EQ(mkfifo(config.c_str(), 0600), 0);
        } else if (c.name == "folder") {
            ASSERT_EQ(mkdir(config.c_str(), 0700), 0);
        } else if (c.name == "socket") {
            // Cannot be opened at all: told by its name.
            const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ASSERT_GE(fd, 0);
            sockaddr_un address {};
            address.sun_family = AF_UNIX;
            // The name must fit in sun_path with room left for the terminator that the
            // zero-initialised address supplies.
            ASSERT_LT(config.size(), sizeof(address.sun_path));
            config.copy(address.sun_path, config.size());
            ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
            // Closing the descriptor leaves the bound socket entry on disk, which is what the
            // service then finds at the configuration's name.
            close(fd);
        } else {
            // A usable configuration that trailing blanks make larger than any.
            oversized = "{\"mqtt\": {\"url\": \"" + fixture.broker.url() + "\"}}";
            oversized.resize(1024 * 1024 + 1, ' ');
            fixture.writeFile("coffrex.json", oversized);
        }
        auto process = fixture.launch({"-e", "-f", "./coffrex.json"});
        // The 10 second bound makes a start that waited on the FIFO for a writer fail rather than
        // hang.
        EXPECT_EQ(process->wait(10000), 1) << process->output();
        const std::string out = process->output();
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("Exception occurred: Config file './coffrex.json'"), std::string::npos) << out;
        EXPECT_EQ(out.find("Launched!"), std::string::npos) << out;
        EXPECT_EQ(fixture.broker.log().find("New client connected"), std::string::npos) << fixture.broker.log();
        // Ended before the register made its files.
        EXPECT_FALSE(std::filesystem::exists(fixture.path("registerInFile")));
        // What stood there is left as it was.
        struct stat info {};
        ASSERT_EQ(lstat(config.c_str(), &info), 0);
        if (c.name == "FIFO") {
            EXPECT_TRUE(S_ISFIFO(info.st_mode));
        } else if (c.name == "folder") {
            EXPECT_TRUE(S_ISDIR(info.st_mode));
        } else if (c.name == "socket") {
            EXPECT_TRUE(S_ISSOCK(info.st_mode));
        } else {
            EXPECT_EQ(fixture.readFile("coffrex.json"), oversized);
        }
    }
}

// A -f that names no file ends the start with its line, writes nothing
// (an empty name once left "./.temp" behind, and the register its files)
// and never reaches the broker.
TEST(EntryTest, ConfigurationNameThatNamesNoFileEndsTheStart)
{
    // An empty name, a bare directory, the current and parent directories, and a path through a
    // regular file used as a directory.
    for (const std::string name : {"", "./", ".", "..", "coin_config.xml/coffrex.json"}) {
        SCOPED_TRACE("'" + name + "'");
        ServiceFixture fixture;
        // No device: a run that got past the configuration would end there,
        // before its MQTT client looked for a broker.
        auto process = fixture.launch({"-e", "-f", name, "-d", fixture.path("no-device")}, false);
        EXPECT_EQ(process->wait(10000), 1) << process->output();
        const std::string out = process->output();
        EXPECT_NE(out.find("Refused: Config file name '" + name + "' names no file"), std::string::npos) << out;
        EXPECT_EQ(out.find("Launched!"), std::string::npos) << out;
        EXPECT_EQ(fixture.broker.log().find("New client connected"), std::string::npos);
        struct stat info {};
        // lstat failing shows that no ".temp" entry was created in the working directory.
        EXPECT_NE(lstat(fixture.path(".temp").c_str(), &info), 0);
        EXPECT_FALSE(std::filesystem::exists(fixture.path("registerInFile")));
    }
}

struct StopCase
{
    int signal;
    std::string text;
    bool twice;
};

TEST(EntryTest, StopOnSignal)
{
    // The third case sends SIGTERM twice and still expects one "Signal caught" line and exit 0.
    for (const StopCase& c : {StopCase {SIGTERM, "Signal caught: Terminated [15]", false},
                              StopCase {SIGINT, "Signal caught: Interrupt [2]", false},
                              StopCase {SIGTERM, "Signal caught: Terminated [15]", true}}) {
        SCOPED_TRACE(c.text);
        ServiceFixture fixture;
        fixture.writeConfig();
        auto process = fixture.launchReady();
        ASSERT_TRUE(process->waitFor("Launched!"));
        process->signal(c.signal);
        if (c.twice) {
            process->signal(c.signal);
        }
        EXPECT_EQ(process->wait(), 0) << process->output();
        EXPECT_EQ(process->count("Signal caught:"), 1u);
        EXPECT_NE(process->output().find(c.text), std::string::npos);
        // The retained status left behind says the service is gone.
        ProbeClient late(fixture.broker.url(), "late");
        ASSERT_TRUE(late.connect());
        late.subscribe(std::string(Root) + "/status", 0);
        auto status = late.waitFor(std::string(Root) + "/status");
        ASSERT_TRUE(status);
        EXPECT_TRUE(status->retained);
        // A fresh client still receives the retained status, and it reports service false after
        // the stop.
        EXPECT_EQ(nlohmann::json::parse(status->payload)["service"], false) << status->payload;
    }
}

TEST(EntryTest, SignalDuringStartUpWaitsForTheOrderlyStop)
{
    ServiceFixture fixture;
    fixture.writeConfig();
    fixture.startBoard();
    auto process = fixture.launch({"-e", "-vvv"});
    // The signal arrives mid-start, once the app path is logged, yet the run still logs
    // "Launched!" before it stops with 0.
    ASSERT_TRUE(process->waitFor("Detected app path"));
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), 0) << process->output();
    EXPECT_NE(process->output().find("Launched!"), std::string::npos);
    EXPECT_EQ(process->count("Signal caught: Terminated [15]"), 1u);
}

} // namespace
