#pragma once

// What the black-box tests of the service share: a copy of the real coffrex
// executable in a fresh temporary folder (its register lives beside it), the
// emulated board on a pty in that folder, a mosquitto broker on a free port,
// and the running process with its standard output and error captured.

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BoardCommandSet.h"
#include "BoardEmulator.h"
#include "support/MosquittoBroker.h"
#include "support/ProbeClient.h"

namespace ServiceTest {

// Carousels 0 and 2, hopper 1, optical sensors carousel_output (1) and
// coin_pocket (3), a coin box, escrow and validator.
extern const char* const Layout;
extern const char* const Root;

// A running coffrex with its output; the destructor kills a process that
// is still there, and so does the end of the thread that started it (or of
// the test program, however it ends).
class ServiceProcess
{
public:
    // extraEnvironment: NAME=VALUE entries added to the test program's own;
    // an LD_PRELOAD entry adds its modules to those preloaded anyway.
    ServiceProcess(const std::string& executable, const std::string& workDir, const std::vector<std::string>& args,
                   const std::vector<std::string>& extraEnvironment = {});
    ~ServiceProcess();

    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    std::string output() const;
    bool waitFor(const std::string& needle, int timeoutMs = 30000) const;
    // Waits until needle shows up at least n times.
    bool waitForCount(const std::string& needle, std::size_t n, int timeoutMs = 30000) const;
    std::size_t count(const std::string& needle) const;
    void signal(int number) const;
    // The exit status, or -1 when the process did not end in time (it is
    // then killed).
    int wait(int timeoutMs = 30000);
    pid_t pid() const { return child; }

private:
    void readLoop(int fd);

    pid_t child = -1;
    int status = -1;
    std::thread reader;
    mutable std::mutex mutex;
    mutable std::condition_variable grown;
    std::string buffer;
    bool ended = false;
};

// Takes the "status" messages the probe received (it subscribes the node)
// until one says the service is up: the service's ready sign.
bool waitReady(ProbeClient& probe, int timeoutMs = 30000, const std::string& root = Root);

class ServiceFixture
{
public:
    explicit ServiceFixture(const std::string& layout = Layout,
                            const MosquittoBroker::Options& brokerOptions = MosquittoBroker::Options());
    ~ServiceFixture();

    // The executable's copy in the folder.
    std::string executable() const { return dir + "/coffrex"; }
    std::string path(const std::string& name) const { return dir + "/" + name; }
    void writeFile(const std::string& name, const std::string& content) const;
    std::string readFile(const std::string& name) const;
    // A configuration file that points the service at the broker.
    void writeConfig(const std::string& extraMqtt = std::string()) const;

    // Starts the emulated board.
    void startBoard();
    // Adds the emulated board's device unless told not to.
    std::unique_ptr<ServiceProcess> launch(std::vector<std::string> args, bool withDevice = true);
    // Starts board and service; returns once "Launched!" was logged and the
    // retained status says the service is up (30 s at most).
    std::unique_ptr<ServiceProcess> launchReady(const std::vector<std::string>& args = {"-e", "-v", "-v", "-v"});

    // A probe subscribed to everything below the root.
    ProbeClient& probe();
    // Sends a request and waits for its reply payload (empty on time-out).
    std::string call(const std::string& name, const std::string& payload, int timeoutMs = 15000,
                     const std::string& root = Root);

    std::string dir;
    std::string layoutText;
    // NAME=VALUE entries added to the environment of every service launched.
    std::vector<std::string> environment;
    MosquittoBroker broker;
    BoardEmu::BoardEmulator emulator;
    BoardEmu::BoardCommandSet board;

private:
    std::unique_ptr<ProbeClient> probeClient;
    int nextId = 1;
};

} // namespace ServiceTest
