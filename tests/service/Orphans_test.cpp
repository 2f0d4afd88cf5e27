// A test program killed in the middle of a service test (SIGKILL: no
// destructor, no clean-up of its own) takes what it started with it: its
// broker and its service end with it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/ServiceProcess.h"

using namespace ServiceTest;

namespace {

const char* const ReportVariable = "COFFREX_ORPHANS_REPORT";
const char* const Victim = "Orphans.DISABLED_ServiceTestWaitingToBeKilled";

// Run only by the test below, in a copy of this program: a service test
// that reports what it started and waits to be killed.
TEST(Orphans, DISABLED_ServiceTestWaitingToBeKilled)
{
    const char* report = std::getenv(ReportVariable);
    if (report == nullptr) {
        GTEST_SKIP() << "started by Orphans.AKilledServiceTestLeavesNoProcessBehind";
    }
    ServiceFixture fixture;
    fixture.writeConfig();
    auto process = fixture.launchReady({"-e"});
    const std::string part = std::string(report) + ".part";
    {
        std::ofstream out(part);
        out << fixture.broker.processId() << " " << process->pid() << "\n"
            << fixture.dir << "\n"
            << fixture.broker.directory() << "\n";
    }
    std::filesystem::rename(part, report);
    std::this_thread::sleep_for(std::chrono::minutes(5));
}

// A process id with its start time names one process for good, even once
// the number is used again. Empty when it is gone (a zombie is gone too).
std::optional<std::string> startOf(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return std::nullopt;
    }
    // State is the third field, the start time the twenty-second.
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    std::string field;
    fields >> state;
    if (state == "Z" || state == "X") {
        return std::nullopt;
    }
    for (int i = 4; i <= 22 && fields >> field; ++i) {
    }
    return field;
}

TEST(Orphans, AKilledServiceTestLeavesNoProcessBehind)
{
    char pattern[] = "/tmp/coffrex-orphans-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    const std::string report = dir + "/report";

    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        environment.emplace_back(*entry);
    }
    environment.push_back(std::string(ReportVariable) + "=" + report);
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::string program = std::filesystem::read_symlink("/proc/self/exe");
    std::string filter = std::string("--gtest_filter=") + Victim;
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {program.data(), filter.data(), disabled.data(), nullptr};
    const std::string output = dir + "/output";

    const pid_t parent = getpid();
    const pid_t victim = fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        if (freopen(output.c_str(), "w", stdout) == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0) {
            _exit(127);
        }
        execve(program.c_str(), argv, envp.data());
        _exit(127);
    }

    pid_t broker = 0;
    pid_t service = 0;
    std::string serviceDir;
    std::string brokerDir;
    const auto reported = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < reported && !std::filesystem::exists(report)
           && waitpid(victim, nullptr, WNOHANG) == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    {
        std::ifstream in(report);
        in >> broker >> service >> serviceDir >> brokerDir;
    }
    const auto brokerStart = startOf(broker);
    const auto serviceStart = startOf(service);

    kill(victim, SIGKILL);
    waitpid(victim, nullptr, 0);
    ASSERT_GT(broker, 0) << "no report; the victim said:\n" << std::ifstream(output).rdbuf();
    ASSERT_GT(service, 0);
    ASSERT_TRUE(brokerStart.has_value());
    ASSERT_TRUE(serviceStart.has_value());

    const auto gone = [&] { return startOf(broker) != brokerStart && startOf(service) != serviceStart; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!gone() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(startOf(broker), brokerStart) << "the broker outlived its test";
    EXPECT_NE(startOf(service), serviceStart) << "the service outlived its test";

    std::error_code ec;
    for (const std::string& left : {serviceDir, brokerDir, dir}) {
        if (!left.empty()) {
            std::filesystem::remove_all(left, ec);
        }
    }
}

} // namespace
