#pragma once

// A broker that speaks just enough MQTT 3.1.1 to show how a client behaves
// towards a broker that does not serve: it accepts every connection
// (CONNACK 0), answers PINGREQ, drops what is published, and either refuses
// every subscription (SUBACK with the failure code 0x80 for each filter) or
// grants them; it may also close each connection a while after its CONNACK,
// or hang like a stopped process: it still takes connections and reads
// packets, but answers nothing until it goes on, and then answers what it
// was sent meanwhile. It keeps the protocol level of every CONNECT.
// On a free port of 127.0.0.1; the destructor closes everything.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class FakeBroker
{
public:
    struct Behaviour
    {
        bool refuseSubscriptions = false;
        // Zero: the connection stays.
        std::chrono::milliseconds closeAfterConnack{0};
    };

    explicit FakeBroker(const Behaviour& behaviour);
    ~FakeBroker();

    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;

    // False when no socket could be opened.
    bool listening() const { return listenFd >= 0; }
    // "tcp://127.0.0.1:PORT".
    std::string url() const;
    std::size_t connections() const { return accepted; }
    std::size_t refusedFilters() const { return refused; }

    void hang() { hung = true; }
    void goOn() { hung = false; }
    // The protocol level of each CONNECT read so far, in order (4: MQTT
    // 3.1.1, 3: MQTT 3.1).
    std::vector<int> connectLevels() const;

private:
    void acceptLoop();
    void serve(int fd);
    // While hung: false when the peer went or the broker stops.
    bool waitWhileHung(int fd) const;

    const Behaviour behaviour;
    int listenFd = -1;
    int port = 0;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> refused{0};
    std::atomic<bool> hung{false};
    mutable std::mutex mutex;
    std::vector<int> levels;             // under mutex
    std::vector<std::thread> sessions;   // under mutex
    std::thread acceptor;
};
