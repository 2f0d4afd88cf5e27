/*
 * Serves a small part of MQTT 3.1.1 on a loopback port the kernel picks, so tests can drive a
 * client through chosen broker behaviours. An acceptor thread polls the listening socket and
 * starts one session thread per connection. Each session reads whole packets, answers CONNECT with
 * CONNACK, SUBSCRIBE with SUBACK and PINGREQ with PINGRESP, and drops the rest. Sessions share the
 * stopping and hung flags, the counters, and the protocol levels and thread list under the mutex;
 * the destructor sets stopping and joins the acceptor before the sessions, so no session is added
 * after they are taken.
 */
#include "support/FakeBroker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace {

// MQTT 3.1.1 control packet types (high nibble of the first octet).
constexpr uint8_t Connect = 1;
constexpr uint8_t Subscribe = 8;
constexpr uint8_t PingReq = 12;
constexpr uint8_t Disconnect = 14;
// CONNACK: type 2, remaining length 2, no session present, return code 0 (accepted).
constexpr uint8_t ConnAck[] = {0x20, 0x02, 0x00, 0x00};
// PINGRESP: type 13 with no body.
constexpr uint8_t PingResp[] = {0xD0, 0x00};
constexpr uint8_t SubAckType = 0x90;
constexpr uint8_t GrantedQoS0 = 0x00;
// SUBACK's failure return code for a filter.
constexpr uint8_t RefusedFilter = 0x80;
// Plenty for what a test client sends; a longer packet ends the session.
constexpr std::size_t MaxPacket = 256 * 1024;
constexpr int PollMs = 50;

// Reads exactly n octets, waiting in slices so that a stop or the close
// deadline is seen; false when the peer went, the deadline passed or the
// broker stops.
bool readFull(int fd, uint8_t* data, std::size_t n, const std::atomic<bool>& stopping,
              std::chrono::steady_clock::time_point closeAt)
{
    std::size_t done = 0;
    while (done < n) {
        if (stopping || std::chrono::steady_clock::now() >= closeAt) {
            return false;
        }
        // Waits in 50 ms slices so that a stop or the deadline is seen even while the peer is
        // silent.
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, PollMs);
        if (ready < 0) {
            return false;
        }
        if (ready == 0) {
            continue;
        }
        const ssize_t got = ::recv(fd, data + done, n - done, 0);
        if (got <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(got);
    }
    return true;
}

bool sendAll(int fd, const uint8_t* data, std::size_t n)
{
    std::size_t done = 0;
    while (done < n) {
        // MSG_NOSIGNAL turns a peer that has gone into a failed send instead of a SIGPIPE that
        // would end the test program.
        const ssize_t sent = ::send(fd, data + done, n - done, MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

} // namespace

FakeBroker::FakeBroker(const Behaviour& behaviour)
    : behaviour(behaviour)
{
    listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd < 0) {
        return;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port; getsockname then reads the one it chose.
    address.sin_port = 0;
    socklen_t length = sizeof(address);
    if (::bind(listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(listenFd, 8) != 0
        || ::getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(listenFd);
        listenFd = -1;
        return;
    }
    port = ntohs(address.sin_port);
    acceptor = std::thread(&FakeBroker::acceptLoop, this);
}

FakeBroker::~FakeBroker()
{
    stopping = true;
    if (acceptor.joinable()) {
        // The acceptor is joined first, so the swap below takes every session thread that will
        // ever be added.
        acceptor.join();
    }
    std::vector<std::thread> ending;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ending.swap(sessions);
    }
    for (auto& session : ending) {
        // Each session ends within about one poll slice of stopping, since its reads and its hang
        // check look at the flag.
        session.join();
    }
    if (listenFd >= 0) {
        ::close(listenFd);
    }
}

std::string FakeBroker::url() const
{
    return "tcp://127.0.0.1:" + std::to_string(port);
}

void FakeBroker::acceptLoop()
{
    while (!stopping) {
        pollfd p{listenFd, POLLIN, 0};
        // Timeouts and poll errors both just loop again, so stopping is checked every 50 ms.
        if (::poll(&p, 1, PollMs) <= 0) {
            continue;
        }
        const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            continue;
        }
        ++accepted;
        std::lock_guard<std::mutex> lock(mutex);
        sessions.emplace_back(&FakeBroker::serve, this, fd);
    }
}

std::vector<int> FakeBroker::connectLevels() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return levels;
}

bool FakeBroker::waitWhileHung(int fd) const
{
    // While hung is set, the reply to CONNECT or PINGREQ is held back; a peer hanging up or an
    // error ends the session instead.
    while (hung) {
        if (stopping) {
            return false;
        }
        pollfd p{fd, POLLRDHUP, 0};
        if (::poll(&p, 1, PollMs) < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
            return false;
        }
    }
    return !stopping;
}

void FakeBroker::serve(int fd)
{
    auto closeAt = std::chrono::steady_clock::time_point::max();
    for (;;) {
        uint8_t header = 0;
        if (!readFull(fd, &header, 1, stopping, closeAt)) {
            break;
        }
        // Remaining length: at most four octets of seven bits each.
        std::size_t remaining = 0;
        bool lengthRead = false;
        for (int i = 0, shift = 0; i < 4; ++i, shift += 7) {
            uint8_t octet = 0;
            if (!readFull(fd, &octet, 1, stopping, closeAt)) {
                break;
            }
            // Low seven bits first; e.g. octets 0xC1 0x02 give 0x41 + (2 << 7) = 321.
            remaining |= static_cast<std::size_t>(octet & 0x7F) << shift;
            if ((octet & 0x80) == 0) {
                lengthRead = true;
                break;
            }
        }
        // Four octets that all had the continuation bit, a read that failed, or a length above
        // MaxPacket end the session.
        if (!lengthRead || remaining > MaxPacket) {
            break;
        }
        std::vector<uint8_t> body(remaining);
        if (remaining > 0 && !readFull(fd, body.data(), remaining, stopping, closeAt)) {
            break;
        }
        const uint8_t type = header >> 4;
        if (type == Connect || type == PingReq) {
            if (type == Connect && body.size() >= 2) {
                // Protocol name (length and text), then the level.
                const std::size_t name = (static_cast<std::size_t>(body[0]) << 8) | body[1];
                if (2 + name < body.size()) {
                    std::lock_guard<std::mutex> lock(mutex);
                    levels.push_back(body[2 + name]);
                }
            }
            if (!waitWhileHung(fd)) {
                break;
            }
        }
        if (type == Connect) {
            if (!sendAll(fd, ConnAck, sizeof(ConnAck))) {
                break;
            }
            if (behaviour.closeAfterConnack.count() > 0) {
                // From now on readFull fails once this time has passed, so the session closes
                // after the chosen delay.
                closeAt = std::chrono::steady_clock::now() + behaviour.closeAfterConnack;
            }
        } else if (type == Subscribe && body.size() >= 2) {
            // Packet id, then per filter: length (2), text, requested level.
            std::vector<uint8_t> codes;
            for (std::size_t at = 2; at + 2 <= body.size();) {
                const std::size_t filter = (static_cast<std::size_t>(body[at]) << 8) | body[at + 1];
                // Skips the filter's length field, its text and its requested level; a filter cut
                // short ends the loop without a return code.
                at += 2 + filter + 1;
                if (at > body.size()) {
                    break;
                }
                codes.push_back(behaviour.refuseSubscriptions ? RefusedFilter : GrantedQoS0);
            }
            if (behaviour.refuseSubscriptions) {
                refused += codes.size();
            }
            const std::size_t length = 2 + codes.size();
            std::vector<uint8_t> ack{SubAckType};
            // Encodes the remaining length in the same seven-bit form that was read above; e.g.
            // three filters give 5, one octet 0x05.
            for (std::size_t rest = length;;) {
                const uint8_t octet = rest & 0x7F;
                rest >>= 7;
                ack.push_back(rest > 0 ? (octet | 0x80) : octet);
                if (rest == 0) {
                    break;
                }
            }
            // The SUBACK repeats the SUBSCRIBE's packet id, its first two octets.
            ack.push_back(body[0]);
            ack.push_back(body[1]);
            ack.insert(ack.end(), codes.begin(), codes.end());
            if (!sendAll(fd, ack.data(), ack.size())) {
                break;
            }
        } else if (type == PingReq) {
            if (!sendAll(fd, PingResp, sizeof(PingResp))) {
                break;
            }
        } else if (type == Disconnect) {
            break;
        }
        // Everything else (PUBLISH at level 0, UNSUBSCRIBE) is dropped.
    }
    ::close(fd);
}
