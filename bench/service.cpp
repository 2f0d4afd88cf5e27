// The running service measured end to end: a copy of the real coffrex, a
// mosquitto broker of its own on 127.0.0.1 and the emulated board on a pty.
// Prints one table; every figure stands beside the reference it is judged
// against, measured in the same run.
//
//   status round trip   "status/get" answered by the service, 2,000
//                       sequential QoS 0 calls, against a bare echo client
//                       on the same broker (ratio of p50 and of p99)
//   coin event          a coin finished at the emulator until
//                       "event/coin/inserted" reaches a subscriber,
//                       indications on, 200 coins (p50 and p99)
//   file write          a 64 KiB board file write with the line paced at
//                       115200 baud, against the time its octets need on
//                       that line (8N1: 10 bit times per octet)
//   file write share    the same write with a "status/get" every 100 ms
//                       beside it: the line time of the write's own frames
//                       (requests and answers) against the time it took,
//                       while the status pass goes on sharing the line
//   idle CPU            the service's user and system time over the idle
//                       period with the board attached, against one core
//   idle system calls   the service's read and write system calls
//                       (/proc/PID/io syscr + syscw) over 10 s idle, per
//                       second: a board exchange costs one write and about
//                       one read
//   burst               1,000 "status/get" requests handed over as fast as
//                       one client can: answers counted and the time to the
//                       last one, against the bare echo's burst on the same
//                       broker
//   subscriptions       from the broker's CONNACK (the service's line
//                       "Connected to broker") to every request topic
//                       confirmed, at the start and after the broker came
//                       back, with the SUBSCRIBE packets it took
//   status beside a     "status/get" round trips, one after the other, while
//   transfer            a 64 KiB board file read runs at 115200 baud (p99)
//   refusals in a       1,000 "board/file/read" requests refused while that
//   transfer            read runs: answers per second, first request to the
//                       last answer; then a "board/file/checksum", which
//                       needs the board, and its answer time
//   status beside       "status/get" round trips while 40 "board/clock/set"
//   silent-board sets   wait on a board that does not answer (p99)
//   status beside a     "status/get" round trips while a pay-out waits for
//   slow flush          an 8 s flush in the register's folder (a preloaded
//                       slow disk): the scratch write of its intent
//                       (intent.json, written through intent.json.temp)
//                       before its transaction, then its transaction's
//                       first record (p99, beside the idle figure of the
//                       same stage)
//   back on the broker  broker settings where nothing listens, set with
//   that last served    "config/set": from its answer until the service is
//                       back on the broker it left, its retained "status"
//                       saying "service":true there again
//   restart to status   a SIGTERM, then a new process: from its launch to
//                       the first "status/get" answered, with 0 and with 4
//                       answers lost at the take-over of the board's
//                       records (its transaction status reads), against the
//                       end of that take-over ("[Engine] Started!")
//   peak memory         the service's VmHWM (/proc/PID/status) at idle, and
//                       after a 100 MiB request on "register/set" refused and
//                       a "status/get" answered behind it
//
//   stop, silent board  a SIGTERM while a sale holds a coin and the board
//                       has gone silent: from the signal to the process's
//                       end, against the 8 s the docs promise (last: it
//                       ends the process)
//
// The figures come in stages (listed in main, in the order they run);
// stage names given on the command line run only those stages:
//
//   service [idle seconds] [STAGE...]    for example "service restart"
//
// Every stage uses the bench's own clients, made anew after the broker's
// restart, so that each row measures the service. A row that could not be
// measured says so, and the program then exits with 1.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mqtt/async_client.h>

#include "Log.h"
#include "coinboard/Parser.h"
#include "mqtt/MQTTClient.h"
#include "support/ServiceProcess.h"

namespace {

using SteadyClock = std::chrono::steady_clock;
using ServiceTest::Root;

const std::string R = Root;
constexpr int StatusCalls = 2000;
constexpr int Coins = 200;
constexpr std::size_t FileSize = 64 * 1024;
constexpr unsigned Baud = 115200;
constexpr double BitsPerOctet = 10.0;
constexpr int SyscallSeconds = 10;
constexpr std::size_t BurstRequests = 1000;
constexpr std::size_t WaitingSets = 40;
constexpr double StatusTargetMs = 20.0;
constexpr double SubscribedTargetMs = 300.0;
constexpr double RefusalsPerSecondTarget = 2000.0;
constexpr double FirstStatusTargetMs = 10000.0;
constexpr int LostAtTakeOver = 4;
constexpr int SlowFlushMs = 8000;
constexpr std::size_t OversizedRequest = 100u << 20;
constexpr uint8_t ManagementTransactionStatus =
    static_cast<uint8_t>(CoinBoard::Parser::Commands::ManagementTransactionStatus);

double ms(SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p)
{
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

// Answers every request on bench/echo/request/ID with its own payload on
// bench/echo/response/ID, from the client library's delivery thread, as
// the service's handlers do.
class EchoClient : public virtual mqtt::callback
{
public:
    // The library's limits as the service's transport sets them.
    explicit EchoClient(const std::string& url)
        : client(url, "bench-echo", MQTTClient::createOptions())
    {
        client.set_callback(*this);
    }
    ~EchoClient() override
    {
        try {
            client.disconnect()->wait_for(std::chrono::seconds(2));
        } catch (const std::exception&) {
        }
    }
    bool start()
    {
        mqtt::connect_options options;
        options.set_clean_session(true);
        try {
            return client.connect(options)->wait_for(std::chrono::seconds(5))
                && client.subscribe("bench/echo/request/+", 0)->wait_for(std::chrono::seconds(5));
        } catch (const std::exception&) {
            return false;
        }
    }
    void message_arrived(mqtt::const_message_ptr message) override
    {
        std::string topic = message->get_topic();
        topic.replace(topic.find("/request/"), 9, "/response/");
        client.publish(topic, message->get_payload_str(), 0, false);
    }

private:
    mqtt::async_client client;
};

// Records every message it receives per topic with the time it arrived on
// the client library's thread; a call publishes and waits for the next
// message on its answer topic.
class Caller : public virtual mqtt::callback
{
public:
    using Arrival = std::pair<SteadyClock::time_point, std::string>;

    // A burst goes out whole: the library queues all of it.
    explicit Caller(const std::string& url, const std::string& id)
        : client(url, id, MQTTClient::createOptions())
    {
        client.set_callback(*this);
    }
    ~Caller() override
    {
        try {
            client.disconnect()->wait_for(std::chrono::seconds(2));
        } catch (const std::exception&) {
        }
    }
    bool start(const std::vector<std::string>& filters)
    {
        mqtt::connect_options options;
        options.set_clean_session(true);
        try {
            if (!client.connect(options)->wait_for(std::chrono::seconds(5))) {
                return false;
            }
            for (const auto& filter : filters) {
                if (!client.subscribe(filter, 0)->wait_for(std::chrono::seconds(5))) {
                    return false;
                }
            }
            return true;
        } catch (const std::exception&) {
            return false;
        }
    }
    std::size_t count(const std::string& topic)
    {
        std::lock_guard<std::mutex> lock(mutex);
        const auto it = received.find(topic);
        return it == received.end() ? 0 : it->second.size();
    }
    // The message number index (from 0) on topic, once it arrived.
    std::optional<Arrival> wait(const std::string& topic, std::size_t index, int timeoutMs)
    {
        std::unique_lock<std::mutex> lock(mutex);
        std::optional<Arrival> result;
        arrived.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            const auto it = received.find(topic);
            if (it == received.end() || it->second.size() <= index) {
                return false;
            }
            result = it->second[index];
            return true;
        });
        return result;
    }
    void publish(const std::string& topic, const std::string& payload) { client.publish(topic, payload, 0, false); }
    // Topics that begin with the prefix on which a message arrived, and the
    // latest first arrival among them.
    std::pair<std::size_t, SteadyClock::time_point> answered(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::size_t count = 0;
        SteadyClock::time_point last {};
        for (auto it = received.lower_bound(prefix); it != received.end() && it->first.rfind(prefix, 0) == 0; ++it) {
            ++count;
            last = std::max(last, it->second.front().first);
        }
        return {count, last};
    }
    // Publishes and returns the next answer with its round trip in ms.
    std::optional<std::pair<double, std::string>> call(const std::string& topic, const std::string& payload,
                                                      const std::string& answerTopic, int timeoutMs = 5000)
    {
        const std::size_t before = count(answerTopic);
        const auto start = SteadyClock::now();
        publish(topic, payload);
        const auto answer = wait(answerTopic, before, timeoutMs);
        if (!answer) {
            return std::nullopt;
        }
        return std::make_pair(ms(answer->first - start), answer->second);
    }
    void message_arrived(mqtt::const_message_ptr message) override
    {
        const auto now = SteadyClock::now();
        std::lock_guard<std::mutex> lock(mutex);
        received[message->get_topic()].emplace_back(now, message->get_payload_str());
        arrived.notify_all();
    }

private:
    mqtt::async_client client;
    std::mutex mutex;
    std::condition_variable arrived;
    std::map<std::string, std::vector<Arrival>> received;
};

// The test layout with room for every coin of the run in its carousels.
std::string benchLayout()
{
    std::string layout = ServiceTest::Layout;
    const std::string small = "<capacity>100</capacity>";
    for (std::size_t at = layout.find(small); at != std::string::npos; at = layout.find(small, at)) {
        layout.replace(at, small.size(), "<capacity>1000</capacity>");
    }
    return layout;
}

// What every stage shares: the fixture (broker, board, folder), the running
// service and the bench's own two clients. The clients are made anew when
// the broker restarts, as a client of the machine reconnects, so that the
// stages after it measure the service, not a client left without a broker.
class Bench
{
public:
    Bench()
        : fixture(benchLayout())
    {
        // A slow disk armed only by the stage that measures it.
        fixture.environment = {"LD_PRELOAD=" COFFREX_SLOW_DISK_PRELOAD,
                               "COFFREX_SLOW_DISK_DIR=" + fixture.path("registerInFile") + "/",
                               "COFFREX_SLOW_DISK_CONTROL=" + slowDiskControl(),
                               "COFFREX_SLOW_DISK_MS=" + std::to_string(SlowFlushMs)};
    }

    // Written with a file name, it makes the next flush of that file slow;
    // gone once that flush began.
    std::string slowDiskControl() const { return fixture.path("disk-slow"); }

    // Starts the service (info level, as in service: every coin and
    // transfer leaves its lines) and the clients, and waits until the board
    // is attached and answering; false with the reason printed otherwise.
    bool start()
    {
        fixture.writeConfig();
        process = fixture.launchReady({"-e", "-v", "-v"});
        if (!process->waitFor("Launched!", 20000)) {
            std::fprintf(stderr, "the service did not start:\n%s\n", process->output().c_str());
            return false;
        }
        if (!connectClients()) {
            std::fprintf(stderr, "could not reach the broker at %s\n", fixture.broker.url().c_str());
            return false;
        }
        for (int i = 0; i < 100; ++i) {
            const auto status = caller().call(R + "/status/get/request/ready", "", R + "/status/get/response/ready");
            if (status && status->second.find("\"active\":true") != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        std::fprintf(stderr, "the board did not become active\n");
        return false;
    }

    // After the broker's restart: clients connected afresh, with their
    // subscriptions.
    bool connectClients()
    {
        caller_.reset();
        echo_.reset();
        echo_ = std::make_unique<EchoClient>(fixture.broker.url());
        caller_ = std::make_unique<Caller>(fixture.broker.url(), "bench-caller");
        return echo_->start()
            && caller_->start({R + "/+/+/response/+", R + "/+/+/+/response/+", R + "/+/+/+/finished/+",
                               R + "/+/+/finished/+", R + "/board/file/read/progress", R + "/event/coin/inserted",
                               R + "/transaction/input/autopause/+", R + "/status", "bench/echo/response/+"});
    }

    Caller& caller() { return *caller_; }

    ServiceTest::ServiceFixture fixture;
    std::unique_ptr<ServiceTest::ServiceProcess> process;
    // The period of the idle CPU figure.
    int idleSeconds = 30;

private:
    std::unique_ptr<EchoClient> echo_;
    std::unique_ptr<Caller> caller_;
};

struct Row
{
    std::string figure;
    std::string measured;
    std::string reference;
    std::string target;
    std::string verdict;
    // No figure came out: the run fails.
    bool unmeasured = false;
};

Row notMeasured(const std::string& figure, const std::string& why, const std::string& target)
{
    return {figure, "not measured: " + why, "-", target, "NOT measured", true};
}

std::string format(const char* fmt, double a, double b = 0, double c = 0)
{
    char text[160];
    std::snprintf(text, sizeof text, fmt, a, b, c);
    return text;
}

bool succeeded(const std::string& reply) { return reply.find("\"completed\":true") != std::string::npos; }

// A request that needs the board, asked again until it succeeds: after a
// stage that silenced the board, the link takes a while to come back (its
// lost answers, a new session). The last reply, or "not answered".
std::string callUntilSucceeded(Caller& caller, const std::string& rpc, const std::string& payload,
                               const std::string& tag, std::chrono::seconds within)
{
    std::string reply;
    const auto end = SteadyClock::now() + within;
    for (int i = 0; !succeeded(reply) && SteadyClock::now() < end; ++i) {
        const std::string id = tag + "-" + std::to_string(i);
        const auto answer = caller.call(R + "/" + rpc + "/request/" + id, payload, R + "/" + rpc + "/response/" + id, 10000);
        reply = answer ? answer->second : std::string("not answered");
        if (!succeeded(reply)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    return reply;
}

// The service's user and system time so far, in seconds.
double cpuSeconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Fields after the command name, which is in parentheses and may hold
    // blanks: utime and stime are the 14th and 15th fields of the line.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) {
        return 0;
    }
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) {
            utime = std::stoull(field);
        } else if (i == 15) {
            stime = std::stoull(field);
        }
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void statusRoundTrip(Caller& caller, std::vector<Row>& rows)
{
    // The echo carries a payload as long as the service's answer, so both
    // move about the same bytes.
    const auto first = caller.call(R + "/status/get/request/warm", "", R + "/status/get/response/warm");
    const std::string echoPayload(first ? first->second.size() : 300, 'x');
    std::vector<double> service;
    std::vector<double> echo;
    int failures = 0;
    for (int i = 0; i < StatusCalls; ++i) {
        const std::string id = std::to_string(i);
        const auto s = caller.call(R + "/status/get/request/" + id, "", R + "/status/get/response/" + id);
        const auto e = caller.call("bench/echo/request/" + id, echoPayload, "bench/echo/response/" + id);
        if (!s || !e) {
            ++failures;
            continue;
        }
        service.push_back(s->first);
        echo.push_back(e->first);
    }
    const std::string figure = "status/get round trip p50, " + std::to_string(StatusCalls) + " calls";
    if (service.empty()) {
        rows.push_back(notMeasured(figure, "no call answered", "ratio <= 1.5"));
        return;
    }
    const double p50 = percentile(service, 0.5);
    const double p99 = percentile(service, 0.99);
    const double e50 = percentile(echo, 0.5);
    const double e99 = percentile(echo, 0.99);
    const std::string lost = failures ? " (" + std::to_string(failures) + " calls unanswered)" : "";
    rows.push_back({figure + lost,
                    format("%.3f ms", p50), format("echo %.3f ms", e50), "ratio <= 1.5",
                    format("%.2f", p50 / e50) + (p50 / e50 <= 1.5 && !failures ? " met" : " NOT met")});
    rows.push_back({"status/get round trip p99", format("%.3f ms", p99), format("echo %.3f ms", e99), "ratio <= 1.5",
                    format("%.2f", p99 / e99) + (p99 / e99 <= 1.5 && !failures ? " met" : " NOT met")});
}

struct Burst
{
    std::size_t answered;
    double lastMs;
};

// Hands BurstRequests requests over back to back and waits until all are
// answered, or no answer came for 10 s.
Burst burst(Caller& caller, const std::string& requestHead, const std::string& answerHead, const std::string& payload)
{
    const auto start = SteadyClock::now();
    for (std::size_t i = 0; i < BurstRequests; ++i) {
        caller.publish(requestHead + std::to_string(i), payload);
    }
    std::size_t seen = 0;
    auto progress = SteadyClock::now();
    while (seen < BurstRequests && SteadyClock::now() - progress < std::chrono::seconds(10)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        const std::size_t now = caller.answered(answerHead).first;
        if (now > seen) {
            seen = now;
            progress = SteadyClock::now();
        }
    }
    const auto result = caller.answered(answerHead);
    return {result.first, result.first ? ms(result.second - start) : 0.0};
}

void requestBursts(Caller& caller, std::vector<Row>& rows)
{
    const auto sample = caller.call(R + "/status/get/request/sample", "", R + "/status/get/response/sample");
    const std::string echoPayload(sample ? sample->second.size() : 300, 'x');
    const Burst service = burst(caller, R + "/status/get/request/burst-", R + "/status/get/response/burst-", "");
    const Burst echo = burst(caller, "bench/echo/request/burst-", "bench/echo/response/burst-", echoPayload);
    const auto count = [](const Burst& b) {
        return std::to_string(b.answered) + " of " + std::to_string(BurstRequests) + " answered";
    };
    if (service.answered == 0 || echo.answered == 0) {
        rows.push_back(notMeasured("status/get burst of " + std::to_string(BurstRequests) + " requests",
                                   "service " + count(service) + ", echo " + count(echo), "all answered"));
        return;
    }
    rows.push_back({"status/get burst of " + std::to_string(BurstRequests) + " requests, answered",
                    count(service), "echo " + count(echo), "all answered",
                    service.answered == BurstRequests ? "met" : "NOT met"});
    rows.push_back({"status/get burst, time to the last answer", format("%.1f ms", service.lastMs),
                    format("echo %.1f ms", echo.lastMs), "-", format("ratio %.2f", service.lastMs / echo.lastMs)});
}

Row coinEvents(ServiceTest::ServiceFixture& fixture, Caller& caller)
{
    const std::string figure = "coin at the board -> event/coin/inserted p50, " + std::to_string(Coins) + " coins";
    const std::string eventTopic = R + "/event/coin/inserted";
    fixture.board.setIndications(true);
    std::vector<double> latencies;
    std::string failure;
    for (int round = 0; static_cast<int>(latencies.size()) < Coins && failure.empty(); ++round) {
        const std::string id = "coins" + std::to_string(round);
        const auto started = caller.call(R + "/transaction/input/start/request/" + id, "",
                                         R + "/transaction/input/start/response/" + id, 10000);
        if (!started || !succeeded(started->second)) {
            failure = "input start: " + (started ? started->second : std::string("no answer"));
            break;
        }
        // Coins into carousel 0 until the input pauses itself at its limit:
        // each lands as soon as the engine has asked for the next one and is
        // timed to its event. The last round too runs to its pause, so that
        // the sale is closed and the service idle afterwards.
        const std::string pauseTopic = R + "/transaction/input/autopause/" + id;
        auto deadline = SteadyClock::now() + std::chrono::seconds(10);
        while (caller.count(pauseTopic) == 0) {
            const std::size_t seen = caller.count(eventTopic);
            const auto start = SteadyClock::now();
            if (!fixture.board.insertCoin(1, 2, 0)) {
                if (SteadyClock::now() > deadline) {
                    failure = "no input action and no pause";
                    break;
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
                continue;
            }
            const auto event = caller.wait(eventTopic, seen, 5000);
            if (!event) {
                failure = "no event for a coin";
                break;
            }
            if (static_cast<int>(latencies.size()) < Coins) {
                latencies.push_back(ms(event->first - start));
            }
            deadline = SteadyClock::now() + std::chrono::seconds(10);
        }
        if (!failure.empty()) {
            break;
        }
        const auto accepted = caller.call(R + "/transaction/input/accept/request/" + id, "",
                                          R + "/transaction/input/accept/finished/" + id, 20000);
        if (!accepted || !succeeded(accepted->second)) {
            failure = "accept: " + (accepted ? accepted->second : std::string("no completion"));
        }
    }
    const std::string target = "p50 < 5 ms, p99 < 10 ms";
    if (latencies.empty()) {
        return notMeasured(figure, failure, target);
    }
    const double p50 = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    const std::string note = failure.empty() ? "" : " (" + std::to_string(latencies.size()) + " coins; " + failure + ")";
    return {figure + note, format("%.3f ms (p99 %.3f ms)", p50, p99), "-", target,
            p50 < 5.0 && p99 < 10.0 && note.empty() ? "met" : "NOT met"};
}

Row pacedFileWrite(ServiceTest::ServiceFixture& fixture, Caller& caller)
{
    const std::string figure = "64 KiB board file write at 115200 baud";
    std::vector<char> bytes(FileSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 31 + (i >> 9));
    }
    std::ofstream(fixture.path("files/bench.bin"), std::ios::binary | std::ios::trunc)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    fixture.emulator.setBaudRate(Baud);
    // Let a poll already on the line finish under the new pace.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const uint64_t sentBefore = fixture.emulator.octetsSent();
    const uint64_t receivedBefore = fixture.emulator.octetsReceived();
    const std::string finishedTopic = R + "/board/file/write/finished/bench";
    const std::size_t seen = caller.count(finishedTopic);
    const auto start = SteadyClock::now();
    caller.publish(R + "/board/file/write/request/bench", R"({"local":"bench.bin","remote":"bench.bin"})");
    const auto done = caller.wait(finishedTopic, seen, 120000);
    const uint64_t octets =
        fixture.emulator.octetsSent() - sentBefore + fixture.emulator.octetsReceived() - receivedBefore;
    fixture.emulator.setBaudRate(0);
    if (!done || !succeeded(done->second)) {
        return notMeasured(figure, done ? done->second : std::string("no completion"), ">= 97 %");
    }
    const double seconds = ms(done->first - start) / 1000.0;
    const double limit = static_cast<double>(octets) * BitsPerOctet / Baud;
    const double ratio = limit / seconds * 100.0;
    return {figure, format("%.3f s", seconds),
            format("line limit %.3f s (%.0f octets)", limit, static_cast<double>(octets)), ">= 97 %",
            format("%.1f %%", ratio) + (ratio >= 97.0 ? " met" : " NOT met")};
}

// The octets of the file transfer's exchanges (category 0xF1) among the
// board's records from the index first on: each request with the answer
// that follows it, one exchange being on the line at a time.
uint64_t fileExchangeOctets(ServiceTest::ServiceFixture& fixture, std::size_t firstRequest, std::size_t firstAnswer)
{
    const auto requests = fixture.emulator.received();
    std::vector<BoardEmu::SentFrame> answers;
    const auto sent = fixture.emulator.sent();
    for (std::size_t i = firstAnswer; i < sent.size(); ++i) {
        if (!sent[i].indication) {
            answers.push_back(sent[i]);
        }
    }
    uint64_t octets = 0;
    for (std::size_t i = firstRequest, a = 0; i < requests.size(); ++i) {
        const auto& request = requests[i];
        const bool answered = !request.silenced && a < answers.size();
        const bool file = !request.payload.empty() && request.payload[0] == 0xF1;
        if (file) {
            octets += request.raw.size() + (answered ? answers[a].raw.size() : 0);
        }
        a += answered ? 1 : 0;
    }
    return octets;
}

Row sharedFileWrite(ServiceTest::ServiceFixture& fixture, Caller& caller)
{
    const std::string figure = "64 KiB file write's share of the 115200 baud line, status/get every 100 ms";
    fixture.emulator.setBaudRate(Baud);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t firstRequest = fixture.emulator.received().size();
    const std::size_t firstAnswer = fixture.emulator.sent().size();
    const uint64_t sentBefore = fixture.emulator.octetsSent();
    const uint64_t receivedBefore = fixture.emulator.octetsReceived();
    const std::string finishedTopic = R + "/board/file/write/finished/shared";
    const std::size_t seen = caller.count(finishedTopic);

    std::atomic<bool> writing {true};
    std::vector<double> statusMs;
    std::size_t unanswered = 0;
    const auto start = SteadyClock::now();
    caller.publish(R + "/board/file/write/request/shared", R"({"local":"bench.bin","remote":"shared.bin"})");
    std::thread reader([&] {
        for (int i = 0; writing; ++i) {
            const std::string id = "during-" + std::to_string(i);
            const auto asked = SteadyClock::now();
            const auto answer = caller.call(R + "/status/get/request/" + id, "", R + "/status/get/response/" + id);
            if (answer) {
                statusMs.push_back(answer->first);
            } else {
                ++unanswered;
            }
            std::this_thread::sleep_until(asked + std::chrono::milliseconds(100));
        }
    });
    const auto done = caller.wait(finishedTopic, seen, 120000);
    writing = false;
    reader.join();
    const double seconds = ms((done ? done->first : SteadyClock::now()) - start) / 1000.0;
    const uint64_t lineOctets =
        fixture.emulator.octetsSent() - sentBefore + fixture.emulator.octetsReceived() - receivedBefore;
    const uint64_t writeOctets = fileExchangeOctets(fixture, firstRequest, firstAnswer);
    fixture.emulator.setBaudRate(0);
    if (!done || !succeeded(done->second)) {
        return notMeasured(figure, done ? done->second : std::string("no completion"), ">= 95 %");
    }
    const double share = static_cast<double>(writeOctets) * BitsPerOctet / Baud / seconds * 100.0;
    const double busy = static_cast<double>(lineOctets) * BitsPerOctet / Baud / seconds * 100.0;
    const std::string lost = unanswered ? ", " + std::to_string(unanswered) + " status/get unanswered" : "";
    return {figure, format("%.1f %% in %.3f s", share, seconds),
            format("line busy %.1f %%, status/get p99 %.1f ms", busy, percentile(statusMs, 0.99)) + lost, ">= 95 %",
            format("%.1f %%", share) + (share >= 95.0 && !unanswered ? " met" : " NOT met")};
}

// The figures of the service's line "All N topics subscribed in M SUBSCRIBE
// packets, X ms after the connection", the occurrence given (from 0).
struct Subscribed
{
    bool found = false;
    unsigned long topics = 0;
    unsigned long packets = 0;
    long long ms = 0;
};

Subscribed subscribedLine(const ServiceTest::ServiceProcess& process, std::size_t occurrence)
{
    const std::string output = process.output();
    const std::string needle = "All ";
    Subscribed line;
    std::size_t seen = 0;
    for (std::size_t at = output.find(needle); at != std::string::npos; at = output.find(needle, at + 1)) {
        if (std::sscanf(output.c_str() + at, "All %lu topics subscribed in %lu SUBSCRIBE packets, %lld ms", &line.topics,
                        &line.packets, &line.ms)
            == 3) {
            if (seen++ == occurrence) {
                line.found = true;
                return line;
            }
        }
    }
    return Subscribed {};
}

std::vector<Row> subscriptions(Bench& bench)
{
    ServiceTest::ServiceProcess& process = *bench.process;
    std::vector<Row> rows;
    const auto row = [&](const std::string& when, const Subscribed& line) {
        const std::string figure = "CONNACK -> every request topic subscribed, " + when;
        if (!line.found) {
            rows.push_back(notMeasured(figure, "no line", "<= 300 ms"));
            return;
        }
        rows.push_back({figure, std::to_string(line.ms) + " ms",
                        std::to_string(line.topics) + " topic filters in " + std::to_string(line.packets)
                            + " SUBSCRIBE packets",
                        "<= 300 ms", line.ms <= SubscribedTargetMs ? "met" : "NOT met"});
    };
    row("start", subscribedLine(process, 0));
    // The broker goes and comes back: the service connects again 2 s later
    // and subscribes everything anew.
    const std::size_t lines = process.count(" topics subscribed in ");
    bench.fixture.broker.kill();
    bench.fixture.broker.start();
    process.waitForCount(" topics subscribed in ", lines + 1, 60000);
    row("after a broker restart", subscribedLine(process, lines));
    if (!bench.connectClients()) {
        rows.push_back(notMeasured("the bench's clients back on the restarted broker", "they could not connect", "-"));
    }
    return rows;
}

// Sequential "status/get" round trips for as long as the condition holds
// (at least one).
struct Samples
{
    std::vector<double> ms;
    std::size_t unanswered = 0;
};

Samples statusWhile(Caller& caller, const std::string& tag, const std::function<bool()>& going)
{
    Samples samples;
    for (int i = 0; i == 0 || going(); ++i) {
        const std::string id = tag + "-" + std::to_string(i);
        const auto answer = caller.call(R + "/status/get/request/" + id, "", R + "/status/get/response/" + id);
        if (answer) {
            samples.ms.push_back(answer->first);
        } else {
            ++samples.unanswered;
        }
    }
    return samples;
}

Row statusRow(const std::string& figure, const Samples& samples, const std::string& reference)
{
    if (samples.ms.empty()) {
        return notMeasured(figure, std::to_string(samples.unanswered) + " calls, none answered", "p99 <= 20 ms");
    }
    const double p99 = percentile(samples.ms, 0.99);
    const std::string lost = samples.unanswered ? ", " + std::to_string(samples.unanswered) + " unanswered" : "";
    return {figure + " (" + std::to_string(samples.ms.size()) + " calls" + lost + ")", format("%.3f ms", p99),
            reference + format(", p50 %.3f ms", percentile(samples.ms, 0.5)), "p99 <= 20 ms",
            p99 <= StatusTargetMs && !samples.unanswered ? "met" : "NOT met"};
}

// A 64 KiB board file read at 115200 baud: status/get beside it, then a
// burst of refused reads and a checksum while it still runs.
std::vector<Row> besideATransfer(ServiceTest::ServiceFixture& fixture, Caller& caller)
{
    std::vector<Row> rows;
    std::vector<uint8_t> bytes(FileSize);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i * 7 + (i >> 10));
    }
    fixture.board.storeFile("transfer.bin", bytes);
    fixture.board.storeFile("small.bin", std::vector<uint8_t>(100, 0x5A));
    fixture.emulator.setBaudRate(Baud);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const auto read = [&](const std::string& id) {
        const std::string finished = R + "/board/file/read/finished/" + id;
        const std::size_t seen = caller.count(finished);
        caller.publish(R + "/board/file/read/request/" + id, R"({"local":"transfer.bin","remote":"transfer.bin"})");
        return std::make_pair(finished, seen);
    };

    // status/get, one after the other, for the whole read.
    auto running = read("status");
    Samples samples = statusWhile(caller, "beside-read", [&] { return caller.count(running.first) == running.second; });
    caller.wait(running.first, running.second, 120000);
    rows.push_back(statusRow("status/get while a 64 KiB file read runs at 115200 baud", samples, "-"));

    // Refusals and a checksum once the next read is under way.
    running = read("refusals");
    caller.wait(R + "/board/file/read/progress", caller.count(R + "/board/file/read/progress") + 1, 10000);
    const Burst refused = burst(caller, R + "/board/file/read/request/refused-", R + "/board/file/read/response/refused-",
                                R"({"local":"other.bin","remote":"transfer.bin"})");
    const bool readStillRunning = caller.count(running.first) == running.second;
    const double seconds = refused.lastMs / 1000.0;
    const double rate = seconds > 0 ? static_cast<double>(refused.answered) / seconds : 0.0;
    const auto checksum = caller.call(R + "/board/file/checksum/request/beside", R"({"remote":"small.bin"})",
                                      R + "/board/file/checksum/response/beside", 30000);
    const bool checksumDuringRead = caller.count(running.first) == running.second;
    caller.wait(running.first, running.second, 120000);
    fixture.emulator.setBaudRate(0);

    const bool all = refused.answered == BurstRequests && readStillRunning;
    const std::string refusals =
        "refused board/file/read during a 64 KiB read, " + std::to_string(BurstRequests) + " requests";
    if (refused.answered == 0) {
        rows.push_back(notMeasured(refusals, "no refusal answered", ">= 2,000 /s"));
        return rows;
    }
    rows.push_back({refusals,
                    format("%.0f answers/s", rate),
                    std::to_string(refused.answered) + " answered in " + format("%.3f s", seconds)
                        + (readStillRunning ? ", the read still running" : ", the read had ended"),
                    ">= 2,000 /s", rate >= RefusalsPerSecondTarget && all ? "met" : "NOT met"});
    const std::string checksumFigure = "board/file/checksum right after the refusals, the read running";
    if (!checksum) {
        rows.push_back(notMeasured(checksumFigure, "no answer in 30 s", "-"));
        return rows;
    }
    rows.push_back({checksumFigure, format("%.1f ms", checksum->first),
                    checksumDuringRead ? "answered while the read ran" : "answered after the read", "-", "-"});
    return rows;
}

// 40 clock sets handed over while the board is silent, which it stays until
// every one is answered; status/get beside them all the while.
Row besideSilentBoardSets(ServiceTest::ServiceFixture& fixture, Caller& caller)
{
    const std::string head = R + "/board/clock/set/response/wait-";
    fixture.emulator.silence();
    const auto start = SteadyClock::now();
    for (std::size_t i = 0; i < WaitingSets; ++i) {
        caller.publish(R + "/board/clock/set/request/wait-" + std::to_string(i), "1700000000");
    }
    const Samples samples = statusWhile(caller, "beside-sets", [&] {
        return caller.answered(head).first < WaitingSets && SteadyClock::now() - start < std::chrono::seconds(120);
    });
    const auto sets = caller.answered(head);
    fixture.emulator.endSilence();
    return statusRow("status/get while " + std::to_string(WaitingSets) + " board/clock/set wait on a silent board",
                     samples,
                     std::to_string(sets.first) + " sets answered, the last "
                         + format("%.1f s", sets.first ? ms(sets.second - start) / 1000.0 : 0.0) + " after the first asked");
}

Row idleCpu(ServiceTest::ServiceProcess& process, int seconds)
{
    const double before = cpuSeconds(process.pid());
    const auto start = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double used = cpuSeconds(process.pid()) - before;
    const double wall = ms(SteadyClock::now() - start) / 1000.0;
    const double percent = used / wall * 100.0;
    return {"idle CPU, board attached, " + std::to_string(seconds) + " s", format("%.2f s CPU", used),
            format("one core: %.2f s", wall), "< 0.5 %",
            format("%.2f %%", percent) + (percent < 0.5 ? " met" : " NOT met")};
}

// The service's read and write system calls so far (/proc/PID/io: syscr
// plus syscw), or nothing when the file cannot be read.
std::optional<uint64_t> ioCalls(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0;
    uint64_t calls = 0;
    int found = 0;
    while (in >> key >> value) {
        if (key == "syscr:" || key == "syscw:") {
            calls += value;
            ++found;
        }
    }
    if (found != 2) {
        return std::nullopt;
    }
    return calls;
}

// How often the idle service enters the kernel to move bytes: a frame costs
// one write on the way out and about one read on the way in.
Row idleSyscalls(ServiceTest::ServiceProcess& process, int seconds)
{
    const std::string figure = "read + write system calls, idle, " + std::to_string(seconds) + " s";
    const auto before = ioCalls(process.pid());
    const auto start = SteadyClock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const auto after = ioCalls(process.pid());
    const double wall = ms(SteadyClock::now() - start) / 1000.0;
    if (!before || !after) {
        return notMeasured(figure, "/proc/" + std::to_string(process.pid()) + "/io unreadable", "< 150 /s");
    }
    const double calls = static_cast<double>(*after - *before);
    const double perSecond = calls / wall;
    return {figure, format("%.0f calls", calls), format("%.2f s", wall), "< 150 /s",
            format("%.1f /s", perSecond) + (perSecond < 150.0 ? " met" : " NOT met")};
}

// The process is stopped and started again while the board loses the
// answers to the take-over's first status reads: the service must be on
// MQTT long before the take-over ends.
Row restartToFirstStatus(Bench& bench, int lost)
{
    const std::string figure = "restart -> first status/get answered, " + std::to_string(lost) + " lost answers";
    ServiceTest::ServiceFixture& fixture = bench.fixture;
    bench.process->signal(SIGTERM);
    bench.process->wait();
    if (lost > 0) {
        fixture.board.loseAnswer(BoardEmu::BoardCommandSet::CategoryManagement, ManagementTransactionStatus, lost);
    }
    const auto launched = SteadyClock::now();
    bench.process = fixture.launch({"-e", "-v", "-v"});
    std::optional<double> answered;
    for (int i = 0; !answered && SteadyClock::now() - launched < std::chrono::seconds(60); ++i) {
        const std::string id = "restart-" + std::to_string(lost) + "-" + std::to_string(i);
        if (const auto answer =
                bench.caller().call(R + "/status/get/request/" + id, "", R + "/status/get/response/" + id, 200)) {
            answered = ms(SteadyClock::now() - launched);
        }
    }
    const bool started = bench.process->waitFor("[Engine] Started!", 120000);
    const std::string takeOver = started ? format("take-over ended after %.1f s", ms(SteadyClock::now() - launched) / 1000.0)
                                         : std::string("take-over not ended in 120 s");
    fixture.board.clearForced();
    if (!answered) {
        return notMeasured(figure, "not answered in 60 s, " + takeOver, "< 10 s");
    }
    return {figure, format("%.0f ms", *answered), takeOver, "< 10 s",
            *answered < FirstStatusTargetMs ? "met" : "NOT met"};
}

std::vector<Row> restarts(Bench& bench)
{
    return {restartToFirstStatus(bench, 0), restartToFirstStatus(bench, LostAtTakeOver)};
}

// Broker settings that never connect (nothing listens at the address) are
// tried and given up; the service is back once its retained status says
// "service":true on the broker it left, after the "service":false it left
// there.
Row backOnTheBroker(Bench& bench)
{
    const std::string figure = "config/set of a broker where nothing listens -> back on the broker that last served";
    const std::string target = "< 65 s";
    MosquittoBroker gone;
    if (!gone.start()) {
        return notMeasured(figure, "no free port found", target);
    }
    gone.stop();
    Caller& caller = bench.caller();
    const std::string statusTopic = R + "/status";
    std::size_t next = caller.count(statusTopic);
    const std::string restored = "Broker settings restored";
    const std::size_t restoredBefore = bench.process->count(restored);
    const auto answer = caller.call(R + "/config/set/request/trial", R"({"mqtt":{"url":")" + gone.url() + R"("}})",
                                    R + "/config/set/response/trial", 10000);
    if (!answer || !succeeded(answer->second)) {
        return notMeasured(figure, "config/set " + (answer ? answer->second : std::string("not answered")), target);
    }
    const auto answered = SteadyClock::now();
    bool left = false;
    std::optional<SteadyClock::time_point> back;
    const auto deadline = answered + std::chrono::seconds(120);
    while (!back && SteadyClock::now() < deadline) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
        const auto message = caller.wait(statusTopic, next, static_cast<int>(remaining.count()));
        if (!message) {
            break;
        }
        ++next;
        const bool serving = message->second.find("\"service\":true") != std::string::npos;
        left = left || !serving;
        if (left && serving) {
            back = message->first;
        }
    }
    const bool logged = bench.process->waitForCount(restored, restoredBefore + 1, 1000);
    if (!back) {
        return notMeasured(figure, left ? "not back in 120 s" : "the service did not leave the broker", target);
    }
    const double seconds = ms(*back - answered) / 1000.0;
    return {figure, format("%.1f s after the answer", seconds),
            std::string("trial 60 s") + (logged ? "" : ", no \"" + restored + "\" line"), target,
            seconds < 65.0 && logged ? "met" : "NOT met"};
}

// The kB figure of a line of /proc/PID/status ("VmHWM:", "VmRSS:").
std::optional<long> statusKiB(pid_t pid, const std::string& key)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) {
            return std::atol(line.c_str() + key.size());
        }
    }
    return std::nullopt;
}

// An oversized request, refused, and a status/get behind it: the service's
// peak resident memory before and after. Only printed: the service aims at
// no more than 256 KiB over its idle peak.
Row peakMemory(Bench& bench)
{
    const std::string figure = "peak memory (VmHWM), a " + std::to_string(OversizedRequest >> 20)
        + " MiB register/set refused, then a status/get";
    const std::string target = "idle + 256 KiB (aim)";
    const pid_t pid = bench.process->pid();
    const auto idle = statusKiB(pid, "VmHWM:");
    if (!idle) {
        return notMeasured(figure, "/proc/" + std::to_string(pid) + "/status unreadable", target);
    }
    // A document the register refuses whole ("escrow" no object), so that
    // nothing is booked whatever reads it.
    const std::string head = R"({"escrow":")";
    const std::string tail = R"("})";
    std::string payload = head;
    payload.append(OversizedRequest - head.size() - tail.size(), 'x');
    payload += tail;
    Caller& caller = bench.caller();
    const auto refused =
        caller.call(R + "/register/set/request/huge", payload, R + "/register/set/response/huge", 120000);
    payload.clear();
    payload.shrink_to_fit();
    const auto status = caller.call(R + "/status/get/request/after-huge", "", R + "/status/get/response/after-huge");
    const auto peak = statusKiB(pid, "VmHWM:");
    if (!status || !peak) {
        return notMeasured(figure, status ? "VmHWM unreadable" : "status/get not answered", target);
    }
    const std::string answer = refused ? refused->second.substr(0, 80) : std::string("no answer in 120 s");
    const long over = *peak - *idle;
    return {figure, std::to_string(*peak) + " KiB (+" + std::to_string(over) + " KiB)",
            "idle " + std::to_string(*idle) + " KiB; the request answered " + answer, target,
            over <= 256 ? "within the aim" : "over the aim"};
}

// Stops the process: a sale takes a coin, the board goes silent, SIGTERM.
Row stopWithASilentBoard(Bench& bench)
{
    const std::string figure = "SIGTERM -> process ended, a sale holding a coin, the board silent";
    const std::string target = "< 8 s";
    ServiceTest::ServiceFixture& fixture = bench.fixture;
    Caller& caller = bench.caller();
    const std::string eventTopic = R + "/event/coin/inserted";
    const std::size_t seen = caller.count(eventTopic);
    // The link may still be coming back from the restarts' lost answers.
    const std::string reply = callUntilSucceeded(caller, "transaction/input/start", "", "stop", std::chrono::seconds(30));
    const bool started = succeeded(reply);
    const auto end = SteadyClock::now() + std::chrono::seconds(10);
    bool inserted = false;
    while (started && !inserted && SteadyClock::now() < end) {
        inserted = fixture.board.insertCoin(1, 2, 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!inserted || !caller.wait(eventTopic, seen, 5000)) {
        return notMeasured(figure, "no sale holding a coin (" + (started ? "no coin" : "start: " + reply) + ")",
                           target);
    }
    fixture.emulator.silence();
    const auto signalled = SteadyClock::now();
    bench.process->signal(SIGTERM);
    const int status = bench.process->wait(30000);
    const double took = ms(SteadyClock::now() - signalled);
    fixture.emulator.endSilence();
    return {figure, format("%.0f ms", took), status == 0 ? "exit 0" : "exit " + std::to_string(status), target,
            took < 8000 && status == 0 ? "met" : "NOT met"};
}

// A pay-out whose transaction start waits for a slow flush in the
// register's folder: status/get one after the other until it is answered.
std::vector<Row> besideASlowFlush(Bench& bench)
{
    ServiceTest::ServiceFixture& fixture = bench.fixture;
    Caller& caller = bench.caller();
    std::vector<Row> rows;
    constexpr uint32_t Stock = 50;
    // Before the slow flush is armed, the board is back from the stage
    // that silenced it: the stock's write needs it.
    const std::string set = callUntilSucceeded(caller, "register/set", "{\"carousel\":{\"0\":" + std::to_string(Stock) + "}}",
                                               "slow-stock", std::chrono::seconds(60));
    if (!succeeded(set)) {
        return {notMeasured("status/get beside a slow flush", "register/set: " + set, "p99 <= 20 ms")};
    }
    fixture.board.setCarouselStock(0, Stock);
    const Samples idle = statusWhile(caller, "before-slow", [n = 0]() mutable { return ++n < 200; });
    const std::string reference = idle.ms.empty() ? std::string("idle: none answered")
                                                  : format("idle p99 %.3f ms (p50 %.3f ms); during the flush",
                                                           percentile(idle.ms, 0.99), percentile(idle.ms, 0.5));
    // Named as the preloaded disk sees them: the intent is flushed in its
    // sibling before that is renamed into place.
    const std::pair<const char*, const char*> flushes[] = {
        {"intent.json.temp", "the scratch write of its intent before its transaction"},
        {"transaction.json", "its transaction's first record"}};
    int round = 0;
    for (const auto& flush : flushes) {
        const std::string figure = "status/get while a pay-out waits " + std::to_string(SlowFlushMs / 1000)
            + " s for the flush of " + flush.second;
        const std::string id = "slow-" + std::to_string(round++);
        fixture.writeFile("disk-slow", flush.first);
        const std::string answer = R + "/transaction/output/response/" + id;
        const auto asked = SteadyClock::now();
        caller.publish(R + "/transaction/output/request/" + id, R"({"carousel":{"0":1}})");
        bool begun = false;
        while (!begun && SteadyClock::now() - asked < std::chrono::seconds(10)) {
            begun = ::access(bench.slowDiskControl().c_str(), F_OK) != 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!begun) {
            std::remove(bench.slowDiskControl().c_str());
            caller.wait(answer, 0, 10000);
            rows.push_back(notMeasured(figure, "the flush never began", "p99 <= 20 ms"));
            continue;
        }
        const auto flushing = SteadyClock::now();
        const Samples samples = statusWhile(caller, id, [&] {
            return caller.count(answer) == 0 && SteadyClock::now() - flushing < std::chrono::seconds(60);
        });
        const auto paid = caller.wait(answer, 0, 60000);
        const auto finished = caller.wait(R + "/transaction/output/finished/" + id, 0, 30000);
        Row row = statusRow(figure, samples, reference);
        row.reference += paid ? format("; the pay-out answered %.1f s after the flush began", ms(paid->first - flushing) / 1000.0)
                              : std::string("; the pay-out not answered");
        if (!finished || !succeeded(finished->second)) {
            row.verdict += " (the pay-out did not complete)";
        }
        rows.push_back(row);
    }
    return rows;
}

void printRows(const std::vector<Row>& rows)
{
    std::printf("| figure | measured | reference | target | result |\n|---|---|---|---|---|\n");
    for (const auto& row : rows) {
        std::printf("| %s | %s | %s | %s | %s |\n", row.figure.c_str(), row.measured.c_str(), row.reference.c_str(),
                    row.target.c_str(), row.verdict.c_str());
    }
}

// A stage adds its rows; the stages run in the order of this table. A new
// figure is a function and a line here.
struct Stage
{
    std::string name;
    std::function<std::vector<Row>(Bench&)> run;
};

std::vector<Stage> stages()
{
    using Rows = std::vector<Row>;
    return {
        {"status", [](Bench& b) { Rows rows; statusRoundTrip(b.caller(), rows); return rows; }},
        {"burst", [](Bench& b) { Rows rows; requestBursts(b.caller(), rows); return rows; }},
        {"coins", [](Bench& b) { return Rows {coinEvents(b.fixture, b.caller())}; }},
        {"write",
         [](Bench& b) { return Rows {pacedFileWrite(b.fixture, b.caller()), sharedFileWrite(b.fixture, b.caller())}; }},
        {"transfer", [](Bench& b) { return besideATransfer(b.fixture, b.caller()); }},
        {"silent", [](Bench& b) { return Rows {besideSilentBoardSets(b.fixture, b.caller())}; }},
        {"slowdisk", [](Bench& b) { return besideASlowFlush(b); }},
        {"idle",
         [](Bench& b) { return Rows {idleCpu(*b.process, b.idleSeconds), idleSyscalls(*b.process, SyscallSeconds)}; }},
        // The broker restarts: the bench's clients are made anew.
        {"subscriptions", [](Bench& b) { return subscriptions(b); }},
        {"broker", [](Bench& b) { return Rows {backOnTheBroker(b)}; }},
        // Each stops the process and starts a new one.
        {"restart", [](Bench& b) { return restarts(b); }},
        // On the fresh process of the restarts: its idle peak is its own.
        {"memory", [](Bench& b) { return Rows {peakMemory(b)}; }},
        // Last: it ends the process.
        {"stop", [](Bench& b) { return Rows {stopWithASilentBoard(b)}; }},
    };
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<Stage> all = stages();
    int idleSeconds = 30;
    std::vector<const Stage*> chosen;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto stage = std::find_if(all.begin(), all.end(), [&](const Stage& s) { return s.name == arg; });
        if (stage != all.end()) {
            chosen.push_back(&*stage);
        } else if (std::atoi(arg.c_str()) > 0 && arg.find_first_not_of("0123456789") == std::string::npos) {
            idleSeconds = std::atoi(arg.c_str());
        } else {
            std::string names;
            for (const auto& s : all) {
                names += " " + s.name;
            }
            std::fprintf(stderr, "usage: %s [idle seconds > 0] [STAGE...]; stages:%s\n", argv[0], names.c_str());
            return 2;
        }
    }
    if (chosen.empty()) {
        for (const auto& stage : all) {
            chosen.push_back(&stage);
        }
    }
    Log::setLevel(Log::Error);

    Bench bench;
    bench.idleSeconds = idleSeconds;
    if (!bench.start()) {
        return 1;
    }
    std::vector<Row> rows;
    for (const Stage* stage : chosen) {
        for (auto& row : stage->run(bench)) {
            rows.push_back(std::move(row));
        }
    }
    printRows(rows);
    bench.process->signal(SIGTERM);
    bench.process->wait();

    const auto unmeasured = std::count_if(rows.begin(), rows.end(), [](const Row& row) { return row.unmeasured; });
    if (unmeasured > 0) {
        std::fprintf(stderr, "%ld row(s) not measured\n", static_cast<long>(unmeasured));
        return 1;
    }
    return 0;
}
