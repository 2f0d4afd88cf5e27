#pragma once

#include <sys/types.h>

#include <string>

// A mosquitto broker for tests, on a free port of 127.0.0.1, from a
// generated configuration in a directory of its own. It can be killed and
// started again on the same port; the destructor stops it and removes the
// directory. The broker dies with the thread that started it (or with the
// test program), so start it from the test's own thread.
class MosquittoBroker
{
public:
    struct Options
    {
        // With a user name, anonymous clients are refused and the password
        // file holds this one user.
        std::string username;
        std::string password;
        // Certificate and key of a TLS listener; empty: plain TCP.
        std::string certFile;
        std::string keyFile;
        // Content of an ACL file (mosquitto's format); empty: no ACL, every
        // client may read and write every topic.
        std::string acl;
    };

    MosquittoBroker();
    explicit MosquittoBroker(const Options& options);
    ~MosquittoBroker();

    MosquittoBroker(const MosquittoBroker&) = delete;
    MosquittoBroker& operator=(const MosquittoBroker&) = delete;

    // Starts the broker and waits until it accepts connections (5 s at
    // most). The first start picks the port; later ones reuse it.
    bool start();
    // SIGKILL: clients lose the connection without a word.
    void kill();
    // SIGTERM (again while it runs on), and waits for the process.
    void stop();
    bool running() const { return pid > 0; }
    pid_t processId() const { return pid; }

    int port() const { return m_port; }
    // "tcp://127.0.0.1:PORT" (or "ssl://" with a TLS listener).
    std::string url() const;
    const std::string& directory() const { return dir; }
    // The broker's own log so far (connections show "as <client id>").
    std::string log() const;

private:
    bool launch();
    bool waitAccepting();
    void writeConfig();

    Options options;
    std::string dir;
    int m_port = 0;
    pid_t pid = -1;
};

// A port of 127.0.0.1 that refuses every connection while this lives: held
// bound and never listening, so that no broker another test starts can take
// it the way it could take a port a stopped broker left.
class RefusingPort
{
public:
    RefusingPort();
    ~RefusingPort();

    RefusingPort(const RefusingPort&) = delete;
    RefusingPort& operator=(const RefusingPort&) = delete;

    // 0 when no port could be had.
    int port() const { return m_port; }
    // "tcp://127.0.0.1:PORT".
    std::string url() const;

private:
    int m_port = 0;
    int fd = -1;
};

// Runs a program with arguments (no shell), output discarded; true when it
// exits with status 0.
bool runProgram(const std::string& program, const std::initializer_list<std::string>& arguments);

// A test CA, a certificate for "localhost" only that it signed, and a second
// self-signed certificate for "localhost" that nobody trusts, made with the
// openssl command in a fresh directory.
struct TestCertificates
{
    bool generate();
    ~TestCertificates();

    std::string dir;
    std::string caFile;
    std::string certFile;
    std::string keyFile;
    std::string untrustedCertFile;
    std::string untrustedKeyFile;
};
