/*
 * Starts a copy of the service under test as a child process and collects everything it writes,
 * and sets up the temporary folder, emulated board and broker that such a copy runs against.
 * ServiceProcess forks and execs the executable with stdout and stderr on one pipe. A reader
 * thread appends the pipe's data to a buffer under a mutex and wakes waiters on each chunk, so
 * tests can wait for log text. ServiceFixture builds the folder, starts the broker and board,
 * launches copies and talks to them through a lazily made probe client.
 */
#include "support/ServiceProcess.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/MD5.h"
#include "support/TestLayout.h"

namespace ServiceTest {

const char* const Root = "vesk/qrx/coffrex";

const char* const Layout = TestLayout::Xml;

namespace {
// Returns an empty string when mkdtemp fails; mkdtemp fills in the XXXXXX of the pattern in place,
// so the pattern must be a writable array.
std::string makeTempDir()
{
    char pattern[] = "/tmp/coffrex-service-XXXXXX";
    const char* made = mkdtemp(pattern);
    return made ? std::string(made) : std::string();
}
// The service's environment: the test program's own with the extra entries
// added, and the log's console fallback taken out (see QuietConsole.cpp). An
// extra LD_PRELOAD adds its modules to that one instead of replacing it. A
// sanitizer runtime then no longer comes first among the loaded libraries,
// which AddressSanitizer would otherwise refuse.
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra)
{
    std::vector<std::string> out;
    // Starts from the quiet-console module so that it is always preloaded first; e.g. an inherited
    // LD_PRELOAD=/a.so and an extra LD_PRELOAD=/b.so give QUIET:/a.so:/b.so.
    std::string preload = COFFREX_QUIET_CONSOLE;
    // Inherited and extra ASAN_OPTIONS are put in front of this entry, so the last one taken comes
    // first: an inherited x and an extra y give y:x:verify_asan_link_order=0.
    std::string asan = "verify_asan_link_order=0";
    const auto take = [&](const std::string& text) {
        // The offsets 11 and 13 below are the lengths of the "LD_PRELOAD=" and "ASAN_OPTIONS="
        // prefixes, which are dropped before the values are merged.
        if (text.rfind("LD_PRELOAD=", 0) == 0) {
            preload += ":" + text.substr(11);
        } else if (text.rfind("ASAN_OPTIONS=", 0) == 0) {
            asan = text.substr(13) + ":" + asan;
        } else {
            out.push_back(text);
        }
    };
    for (char** entry = environ; *entry != nullptr; ++entry) {
        take(*entry);
    }
    for (const std::string& entry : extra) {
        take(entry);
    }
    // Both entries are always added once, even when neither the environment nor the extras held
    // them.
    out.push_back("LD_PRELOAD=" + preload);
    out.push_back("ASAN_OPTIONS=" + asan);
    return out;
}

// The first report a sanitizer build of the service wrote, cut short; empty
// when there is none.
std::string sanitizerReport(const std::string& output)
{
    const char* const markers[] = {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "WARNING: ThreadSanitizer",
                                   "runtime error:"};
    std::size_t first = std::string::npos;
    for (const char* marker : markers) {
        // npos is the largest size_t, so a marker that is missing never wins the minimum and only
        // a found one can move first.
        first = std::min(first, output.find(marker));
    }
    if (first == std::string::npos) {
        return std::string();
    }
    // Backs up to the start of the line that holds the marker; e.g. for "a\nfoo ERROR:
    // AddressSanitizer" the marker is at 6, the newline at 1, and the report starts at 2 with
    // "foo".
    const std::size_t from = output.rfind('\n', first);
    return output.substr(from == std::string::npos ? 0 : from + 1, 8000);
}
} // namespace

// ---- ServiceProcess ----------------------------------------------------------------

ServiceProcess::ServiceProcess(const std::string& executable, const std::string& workDir,
                               const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment)
{
    // Built before the fork: the child of a threaded process may only make
    // async-signal-safe calls before exec.
    std::vector<std::string> environment = childEnvironment(extraEnvironment);
    // These pointers point into the strings of environment and into args, so both must stay alive
    // until execve; they do, since the child calls execve in this scope.
    std::vector<char*> envp;
    for (auto& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(executable.c_str()));
    for (const auto& arg : args) {
        argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);

    int fds[2] = {-1, -1};
    // Both ends are close-on-exec, so neither leaks into the service; the copies dup2 makes on 1
    // and 2 lose that flag and stay open across execve.
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return;
    }
    // Taken before the fork so that the child can tell whether this process had already died
    // before the death signal was armed.
    const pid_t parent = getpid();
    child = fork();
    if (child == 0) {
        // Dies with the test program, also when that is killed.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(127);
        }
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        if (chdir(workDir.c_str()) != 0) {
            _exit(127);
        }
        sigset_t none;
        sigemptyset(&none);
        // The signal mask survives execve, so the child clears whatever mask the forking thread
        // had.
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execve(executable.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    // The parent closes its write end so that read in readLoop sees end of file once the child and
    // anything that inherited its output have closed the pipe.
    close(fds[1]);
    reader = std::thread([this, fd = fds[0]] { readLoop(fd); });
}

ServiceProcess::~ServiceProcess()
{
    // status < 0 means the child has not been reaped yet; wait joins the reader once it reaps the
    // child.
    if (child > 0 && status < 0) {
        kill(child, SIGKILL);
        wait(5000);
    }
    // Joined before the buffer is scanned, so the report includes everything the service wrote
    // until its pipe closed.
    if (reader.joinable()) {
        reader.join();
    }
    // A killed service leaves no exit status to tell of what its sanitizer
    // found: the test that ran it fails on the report instead.
    const std::string report = sanitizerReport(buffer);
    if (!report.empty()) {
        ADD_FAILURE() << "The service's sanitizer reported:\n" << report;
    }
}

void ServiceProcess::readLoop(int fd)
{
    char chunk[4096];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        // Zero is end of file and a negative value is an error; both end the loop.
        if (n <= 0) {
            break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        buffer.append(chunk, static_cast<size_t>(n));
        grown.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    // Set under the mutex and announced, so waiters stop waiting on a process that will write
    // nothing more.
    ended = true;
    grown.notify_all();
}

std::string ServiceProcess::output() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return buffer;
}

bool ServiceProcess::waitFor(const std::string& needle, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // The predicate also ends the wait when the output has ended, and the find after it then
    // decides: ended output without the needle gives false at once instead of waiting out the
    // timeout.
    return grown.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return buffer.find(needle) != std::string::npos || ended; })
        && buffer.find(needle) != std::string::npos;
}

namespace {
std::size_t occurrences(const std::string& text, const std::string& needle)
{
    std::size_t n = 0;
    // Searches again from one past each match, so overlapping matches count: "aa" occurs twice in
    // "aaa". An empty needle matches at every position, giving the text's size plus one.
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++n;
    }
    return n;
}
} // namespace

bool ServiceProcess::waitForCount(const std::string& needle, std::size_t n, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex);
    // Same shape as waitFor: ended output stops the wait, and the count is checked again for the
    // result.
    return grown.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                          [&] { return occurrences(buffer, needle) >= n || ended; })
        && occurrences(buffer, needle) >= n;
}

std::size_t ServiceProcess::count(const std::string& needle) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return occurrences(buffer, needle);
}

void ServiceProcess::signal(int number) const
{
    // Once waited for, the id may name another process.
    if (child > 0 && status < 0) {
        kill(child, number);
    }
}

int ServiceProcess::wait(int timeoutMs)
{
    if (status >= 0) {
        // A normal exit gives its code; a death by signal gives 128 plus the signal number, e.g.
        // 137 for SIGKILL.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int st = 0;
        // WNOHANG lets the loop poll every 10 ms and keep to the deadline instead of blocking in
        // waitpid.
        const pid_t done = waitpid(child, &st, WNOHANG);
        if (done == child) {
            status = st;
            if (reader.joinable()) {
                reader.join();
            }
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        if (std::chrono::steady_clock::now() > end) {
            // After the deadline the child is killed and reaped, so status is set and later calls
            // return 128 plus the signal, while this call returns -1.
            kill(child, SIGKILL);
            waitpid(child, &st, 0);
            status = st;
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// ---- ServiceFixture ----------------------------------------------------------------

ServiceFixture::ServiceFixture(const std::string& layout, const MosquittoBroker::Options& brokerOptions)
    : dir(makeTempDir())
    , layoutText(layout)
    , broker(brokerOptions)
    , emulator(dir + "/coin")
    , board(emulator)
{
    // The copy goes into the temporary folder, so the service finds the files written beside it.
    std::filesystem::copy_file(COFFREX_EXECUTABLE, executable());
    // The same layout text is written to the folder and stored on the emulated board, whose layout
    // hash is set to the MD5 of those bytes, so file and board agree.
    writeFile("coin_config.xml", layoutText);
    writeFile("HEAD", "");
    const std::vector<uint8_t> bytes(layoutText.begin(), layoutText.end());
    board.storeFile("coin_config.xml", bytes);
    board.withState([&](BoardEmu::BoardState& s) { s.layoutHash = Common::MD5::calculate(bytes); });
    broker.start();
}

ServiceFixture::~ServiceFixture()
{
    // The probe client is dropped before the broker stops, so it does not outlive the broker it is
    // connected to.
    probeClient.reset();
    emulator.stop();
    broker.stop();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::filesystem::remove_all(dir, ec);
}

void ServiceFixture::writeFile(const std::string& name, const std::string& content) const
{
    // Truncates, so each write replaces the whole file.
    std::ofstream(path(name), std::ios::binary | std::ios::trunc) << content;
}

std::string ServiceFixture::readFile(const std::string& name) const
{
    std::ifstream file(path(name), std::ios::binary);
    std::stringstream text;
    // A file that can't be opened yields an empty string.
    text << file.rdbuf();
    return text.str();
}

void ServiceFixture::writeConfig(const std::string& extraMqtt) const
{
    // extraMqtt is pasted after the url's closing quote, so it must begin with a comma: ", \"x\":
    // 1" gives {"mqtt": {"url": "…", "x": 1}}.
    writeFile("coffrex.json", "{\"mqtt\": {\"url\": \"" + broker.url() + "\"" + extraMqtt + "}}");
}

void ServiceFixture::startBoard()
{
    if (!emulator.isRunning()) {
        emulator.start();
    }
}

std::unique_ptr<ServiceProcess> ServiceFixture::launch(std::vector<std::string> args, bool withDevice)
{
    if (withDevice) {
        // The device path is the pty the emulator was given in the constructor, under the
        // fixture's folder.
        args.push_back("-d");
        args.push_back(path("coin"));
    }
    return std::make_unique<ServiceProcess>(executable(), dir, args, environment);
}

bool waitReady(ProbeClient& probe, int timeoutMs, const std::string& root)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Waits in slices of at most one second, checking the deadline between them, so the whole wait
    // may run over timeoutMs by up to one slice.
    while (std::chrono::steady_clock::now() < end) {
        const auto status = probe.waitFor(root + "/status", 1000);
        // Parsing without exceptions gives a discarded value for bad JSON, which is not an object,
        // so a malformed payload is skipped rather than thrown.
        const nlohmann::json value = status ? nlohmann::json::parse(status->payload, nullptr, false) : nullptr;
        if (value.is_object() && value.value("service", false)) {
            return true;
        }
    }
    return false;
}

ProbeClient& ServiceFixture::probe()
{
    if (!probeClient) {
        // Made on first use; the client id carries the pid of the test program.
        probeClient = std::make_unique<ProbeClient>(broker.url(), "probe-" + std::to_string(getpid()));
        probeClient->connect();
        probeClient->subscribe(std::string(Root) + "/#", 0);
        probeClient->subscribe("other/#", 0);
    }
    return *probeClient;
}

std::unique_ptr<ServiceProcess> ServiceFixture::launchReady(const std::vector<std::string>& args)
{
    // The board and the probe come before the launch, so the probe is subscribed before the
    // service can publish its status.
    startBoard();
    probe();
    auto process = launch(args);
    process->waitFor("Launched!");
    waitReady(probe());
    return process;
}

std::string ServiceFixture::call(const std::string& name, const std::string& payload, int timeoutMs,
                                 const std::string& root)
{
    // Each call gets a fresh id, t1, t2 and so on, so a reply can be told apart from replies to
    // earlier calls.
    const std::string id = "t" + std::to_string(nextId++);
    probe();
    // A root other than Root is subscribed on each such call, as the probe only subscribes Root
    // and "other" when it is made.
    if (root != Root) {
        probeClient->subscribe(root + "/#", 0);
    }
    probeClient->publish(root + "/" + name + "/request/" + id, payload);
    const auto reply = probeClient->waitFor(root + "/" + name + "/response/" + id, timeoutMs);
    return reply ? reply->payload : std::string();
}

} // namespace ServiceTest
