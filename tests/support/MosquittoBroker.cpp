/*
 * Runs a mosquitto broker as a child process for tests, plus two helpers that need the same
 * process and socket tools. start() first writes the password file when a user is set; launch()
 * then writes a configuration into the broker's temp directory, spawns the program with its output
 * in stderr.log, and polls the port until a TCP connect succeeds or the child exits. The port is
 * picked once and kept, so later starts reuse it. kill() and stop() reap the child and reset pid
 * to -1, which is what lets start() run it again. RefusingPort holds a bound socket that never
 * listens, and TestCertificates runs openssl four times into a directory of its own.
 */
#include "support/MosquittoBroker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace
{
// How long a SIGTERM is given before it is sent again.
constexpr int StopAgainMs = 1000;

// mkdtemp replaces the six X's in place, so the pattern is copied into a writable, NUL-terminated
// buffer. The empty string it returns on failure is what start() and generate() check for.
std::string makeTempDir(const char* prefix)
{
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        return std::string();
    return std::string(buffer.data());
}

// An empty dir comes from a failed mkdtemp and is skipped, so rm never gets an empty path.
void removeTree(const std::string& dir)
{
    if (!dir.empty())
        runProgram("rm", {"-rf", dir});
}

// A TCP socket bound to a port of 127.0.0.1 the system chose, not listening;
// -1 when there is none.
int boundLoopback(int& port)
{
    port = 0;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname then reads back which one it chose.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0
        && getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        port = ntohs(address.sin_port);
        return fd;
    }
    close(fd);
    return -1;
}

// The port is only free at the moment of the check, because the socket is closed before the broker
// binds it. start() retries for that reason.
int freePort()
{
    int port = 0;
    const int fd = boundLoopback(port);
    if (fd >= 0)
        close(fd);
    return port;
}

// A successful connect means mosquitto's listener is up; until it binds, the connect is refused.
bool accepts(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(fd);
    return ok;
}

// The child dies with the thread that starts it, also when the test program
// is killed: nothing it started outlives it.
pid_t spawn(const std::vector<std::string>& argv, const std::string& output)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child == 0) {
        // The death signal is armed after fork. If the parent already ended in between, getppid no
        // longer matches and the child exits with 127 instead of running on unowned.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent)
            _exit(127);
        // When the file cannot be opened, the child keeps the parent's stdout and stderr.
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
            close(out);
        }
        // execvp searches PATH for a bare name. On failure, exit status 127 makes runProgram
        // return false.
        execvp(args[0], args.data());
        _exit(127);
    }
    return child;
}
} // namespace

bool runProgram(const std::string& program, const std::initializer_list<std::string>& arguments)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const pid_t child = spawn(argv, "/dev/null");
    if (child < 0)
        return false;
    int status = 0;
    // Blocks until the program ends.
    if (waitpid(child, &status, 0) != child)
        return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

MosquittoBroker::MosquittoBroker()
    : MosquittoBroker(Options())
{
}

MosquittoBroker::MosquittoBroker(const Options& options)
    : options(options)
    , dir(makeTempDir("mosquitto-test"))
{
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
    removeTree(dir);
}

std::string MosquittoBroker::url() const
{
    return std::string(options.certFile.empty() ? "tcp" : "ssl") + "://127.0.0.1:" + std::to_string(m_port);
}

std::string MosquittoBroker::log() const
{
    // Empty when the broker has not written its log yet.
    std::ifstream in(dir + "/mosquitto.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void MosquittoBroker::writeConfig()
{
    std::ofstream conf(dir + "/mosquitto.conf", std::ios::trunc);
    // mosquitto's user option names the account it runs as; the effective user of the test is used
    // here.
    if (const passwd* user = getpwuid(geteuid()))
        conf << "user " << user->pw_name << "\n";
    // Nothing carries over between starts: each run begins without retained messages or stored
    // sessions.
    conf << "persistence false\n";
    conf << "log_dest file " << dir << "/mosquitto.log\n";
    conf << "log_type error\nlog_type warning\nlog_type notice\nlog_type information\n";
    conf << "listener " << m_port << " 127.0.0.1\n";
    // Small messages leave at once instead of waiting for the peer's
    // delayed acknowledgement of the one before.
    conf << "set_tcp_nodelay true\n";
    if (options.username.empty()) {
        conf << "allow_anonymous true\n";
    } else {
        conf << "allow_anonymous false\n";
        conf << "password_file " << dir << "/passwords\n";
    }
    if (!options.acl.empty()) {
        // The temporary stream is closed at the end of this statement, before the broker ever
        // reads the file.
        std::ofstream(dir + "/acl", std::ios::trunc) << options.acl;
        conf << "acl_file " << dir << "/acl\n";
    }
    if (!options.certFile.empty()) {
        conf << "certfile " << options.certFile << "\n";
        conf << "keyfile " << options.keyFile << "\n";
    }
}

bool MosquittoBroker::start()
{
    if (pid > 0)
        return true;
    if (dir.empty())
        return false;
    // -c creates or overwrites the file with this one user, and -b takes the password from the
    // command line.
    if (!options.username.empty() && !runProgram("mosquitto_passwd", {"-b", "-c", dir + "/passwords", options.username, options.password}))
        return false;
    // A port from an earlier start is reused without retrying, so clients that reconnect to the
    // same url find the restarted broker.
    if (m_port != 0)
        return launch();
    // Another test may take a free port before the broker binds it.
    for (int attempt = 0; attempt < 5; ++attempt) {
        m_port = freePort();
        if (m_port != 0 && launch())
            return true;
    }
    // Reset so that the next start picks a fresh port.
    m_port = 0;
    return false;
}

bool MosquittoBroker::launch()
{
    writeConfig();
    const std::string program = access("/usr/sbin/mosquitto", X_OK) == 0 ? "/usr/sbin/mosquitto" : "mosquitto";
    pid = spawn({program, "-c", dir + "/mosquitto.conf"}, dir + "/stderr.log");
    if (pid < 0)
        return false;
    // A broker that never accepts is killed so that it cannot hold the port.
    if (waitAccepting())
        return true;
    kill();
    return false;
}

bool MosquittoBroker::waitAccepting()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // The child already exited, for example because another process took the port. With pid
        // set to -1, the kill() in launch does nothing and start tries the next port.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return false;
        }
        if (accepts(m_port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void MosquittoBroker::kill()
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGKILL);
    // Reaping avoids a zombie and lets start() spawn again.
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// mosquitto takes SIGTERM only once its main loop runs: one that comes
// between the opening of the listener, which start() waits for, and then is
// lost, and the broker runs on. A broker stopped right after its start is
// asked again until it ends.
void MosquittoBroker::stop()
{
    if (pid <= 0)
        return;
    // The header of this libc declares pidfd_open without C linkage.
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    // Each round sends SIGTERM and waits up to StopAgainMs. A time-out (poll returns 0) sends the
    // signal again; readiness or an error ends the loop. Without a pidfd, one SIGTERM is sent and
    // waitpid below waits for the end.
    for (;;) {
        ::kill(pid, SIGTERM);
        if (ended < 0)
            break;
        pollfd exit {ended, POLLIN, 0};
        int ready = 0;
        do {
            ready = poll(&exit, 1, StopAgainMs);
        } while (ready < 0 && errno == EINTR);
        if (ready != 0)
            break;
    }
    if (ended >= 0)
        close(ended);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// m_port is declared before fd, so it is already 0 when boundLoopback writes the chosen port into
// it. On failure, the port stays 0 and fd stays -1.
RefusingPort::RefusingPort()
    : fd(boundLoopback(m_port))
{
}

RefusingPort::~RefusingPort()
{
    if (fd >= 0)
        close(fd);
}

std::string RefusingPort::url() const
{
    return "tcp://127.0.0.1:" + std::to_string(m_port);
}

bool TestCertificates::generate()
{
    dir = makeTempDir("mqtt-certs");
    if (dir.empty())
        return false;
    caFile = dir + "/ca.crt";
    certFile = dir + "/server.crt";
    keyFile = dir + "/server.key";
    untrustedCertFile = dir + "/untrusted.crt";
    untrustedKeyFile = dir + "/untrusted.key";
    const std::string caKey = dir + "/ca.key";
    const std::string request = dir + "/server.csr";
    const std::string extensions = dir + "/server.ext";
    {
        std::ofstream ext(extensions);
        ext << "subjectAltName=DNS:localhost\n";
    }
    // The four runs are chained with &&, so the first failure skips the rest: a self-signed CA,
    // then a server key and request, then the CA signing that request with the localhost name,
    // then an unrelated self-signed certificate. Each is valid for 2 days.
    return runProgram("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", caKey, "-out", caFile, "-days", "2", "-subj", "/CN=Coffrex Test CA"})
        && runProgram("openssl", {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", keyFile, "-out", request, "-subj", "/CN=localhost"})
        && runProgram("openssl", {"x509", "-req", "-in", request, "-CA", caFile, "-CAkey", caKey, "-CAcreateserial",
                                  "-out", certFile, "-days", "2", "-extfile", extensions})
        && runProgram("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                                  "-keyout", untrustedKeyFile, "-out", untrustedCertFile, "-days", "2", "-subj",
                                  "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
}

// dir is empty if generate never ran or mkdtemp failed, and removeTree skips it then.
TestCertificates::~TestCertificates()
{
    removeTree(dir);
}
