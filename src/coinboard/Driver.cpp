#include "coinboard/Driver.h"

#include <algorithm>
#include <cerrno>
#include <random>
#include <stdexcept>
#include <sys/random.h>
#include <sys/stat.h>

#include "CRC.h"
#include "String.h"
#include "Utils.h"
#include "coinboard/LinkSecrets.h"
#include "common/Helpers.h"

namespace CoinBoard {

using Common::ErrorCode;

namespace {

// Commands the driver itself knows by their first two bytes.
constexpr uint8_t HandshakeCategory = 0x01;
constexpr uint8_t HandshakeCommand = 0x00;
constexpr uint8_t HeartbeatCategory = 0x00;
constexpr uint8_t HeartbeatCommand = 0x01;
constexpr uint8_t RebootCategory = 0x10;
constexpr uint8_t RebootCommand = 0xFF;

constexpr auto LockPollPeriod = std::chrono::milliseconds(100);
// How often an answer wait looks whether a stop has limited it meanwhile.
constexpr auto LimitCheckPeriod = std::chrono::milliseconds(50);
constexpr auto SessionPollPeriod = std::chrono::milliseconds(100);
constexpr auto MissingNodePollPeriod = std::chrono::seconds(2);
constexpr auto ReopenRetryPeriod = std::chrono::seconds(2);
// A read that comes back this fast without a byte did not wait for the
// read time-out (at least 100 ms): the line hung up or the device went away.
// A signal can cut one read short, never several in a row.
constexpr auto ImmediateReadLimit = std::chrono::milliseconds(50);
constexpr int HungUpReads = 3;
// The listener is woken when the line comes back; this only bounds the wait.
constexpr auto LineWaitPeriod = std::chrono::seconds(1);

constexpr int Sendings = 2;     // the first sending and one retransmission
// How a handshake's exchange ends when the board replayed an earlier answer
// to it; no answer to a plain request can carry this result otherwise.
constexpr Common::ErrorCode ReplayedAnswer = Common::TransmissionResponseMalformed;
// Fresh handshakes, each with a new sequence number, that follow a replayed
// answer at once; after that the session thread's retries take over.
constexpr int FreshHandshakesAfterReplay = 1;
constexpr size_t ShownBytes = 30;
constexpr int DataBits = 8;
constexpr int StopBits = 1;
constexpr int NoParity = 0;

bool startsWith(const std::vector<uint8_t>& command, uint8_t category, uint8_t code)
{
    return command.size() >= 2 && command[0] == category && command[1] == code;
}

// Heartbeats and handshakes are frequent and uninteresting: they stay out of
// the history so that it shows what led up to a failure.
bool isQuiet(const std::vector<uint8_t>& command)
{
    return startsWith(command, HeartbeatCategory, HeartbeatCommand) ||
           startsWith(command, HandshakeCategory, HandshakeCommand);
}

const char* boolText(bool value) { return value ? "true" : "false"; }

int clampToInt(uint64_t value)
{
    constexpr uint64_t limit = 0x7FFFFFFF;
    return static_cast<int>(value > limit ? limit : value);
}

// Long enough for any setting, short enough for the clock arithmetic.
std::chrono::milliseconds boundedMs(uint64_t value)
{
    constexpr uint64_t limit = 24ull * 3600 * 1000;
    return std::chrono::milliseconds(static_cast<int64_t>(value > limit ? limit : value));
}

void fillRandom(uint8_t* data, size_t length)
{
    size_t done = 0;
    while (done < length) {
        ssize_t n = getrandom(data + done, length - done, 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (done < length) {
        std::random_device device;
        for (; done < length; ++done) {
            data[done] = static_cast<uint8_t>(device());
        }
    }
}

} // namespace

struct Driver::Completion {
    std::mutex mutex;
    std::condition_variable done;
    bool completed = false;
    ErrorCode result = Common::Success;
    std::vector<uint8_t> bytes;
};

Driver::Driver(std::string devicePath)
    : Common::Logger("Driver")
    , devicePath(std::move(devicePath))
{
    uint8_t first = 0;
    fillRandom(&first, 1);
    nextSequence = first;
    // Both contexts are usable from the start, so that stop() after a failed
    // start() never touches an uninitialised one.
    HDLC_init(&rxContext, &Driver::hdlcWriteChar, &Driver::hdlcFrameReceived, this);
    HDLC_init(&txContext, &Driver::hdlcWriteChar, &Driver::hdlcFrameReceived, this);
}

Driver::~Driver()
{
    stop();
}

// ---------------------------------------------------------------- lifecycle

bool Driver::openPort()
{
    const DriverConfig settings = configGet();
    std::unique_lock<std::shared_mutex> lock(portMutex);
    port.close();
    const bool ok = port.open(devicePath, clampToInt(settings.getBaudRate()), clampToInt(settings.getSerialTimeout()),
                              DataBits, StopBits, NoParity);
    portOpen = ok;
    hungUp = false;
    return ok;
}

void Driver::start(OpenFailure onFailure)
{
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    log(Log::Info, "Starting...");
    if (running) {
        return;
    }
    running = true;
    log(Log::Info, "Opening %s", devicePath.c_str());
    if (!openPort()) {
        const std::string failure =
            String::format("SerialPort.open(%s) failed: %s.", devicePath.c_str(), port.errorStr().c_str());
        if (onFailure == OpenFailure::Throw) {
            throw std::invalid_argument(failure);
        }
        // The port stays closed: the session thread takes it from here.
        log(Log::Error, "%s Will keep trying to open it", failure.c_str());
    }
    HDLC_init(&txContext, &Driver::hdlcWriteChar, &Driver::hdlcFrameReceived, this);
    {
        std::lock_guard<std::mutex> lock(reopenMutex);
        lastReopen = {};
    }
    sessionSinceReopen = false;
    listener = std::thread(&Driver::listenerFunction, this);
    sessionValid = false;
    session = std::thread(&Driver::sessionFunction, this);
    log(Log::Info, "Started");
}

void Driver::stop()
{
    std::lock_guard<std::mutex> lifecycle(lifecycleMutex);
    log(Log::Info, "Stopping...");
    if (!running) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
        running = false;
    }
    wake.notify_all();
    {
        // Callers waiting for the link go on without it at once.
        std::lock_guard<std::mutex> lock(handoverMutex);
        ++handoverGeneration;
    }
    handover.notify_all();
    HDLC_reset(&txContext);
    if (session.joinable()) {
        session.join();
    }
    if (listener.joinable()) {
        listener.join();
    }
    {
        std::unique_lock<std::shared_mutex> lock(portMutex);
        port.close();
        portOpen = false;
    }
    retransmissionActive = false;
    sessionValid = false;
    // A closed link has no session to claim.
    active = false;
    log(Log::Info, "Stopped");
}

bool Driver::isActive() const { return active; }
bool Driver::isRunning() const { return running; }
const uint8_t* Driver::getSession() const { return sessionKey.data(); }

void Driver::configSet(DriverConfig newConfig)
{
    std::lock_guard<std::mutex> lock(configMutex);
    config = std::move(newConfig);
}

DriverConfig Driver::configGet() const
{
    std::lock_guard<std::mutex> lock(configMutex);
    return config;
}

void Driver::setAnswerWait(std::chrono::milliseconds wait)
{
    answerWaitMs = wait.count();
}

std::chrono::milliseconds Driver::answerWait() const
{
    return std::chrono::milliseconds(answerWaitMs.load());
}

void Driver::limitExchanges(std::chrono::steady_clock::time_point sendBy, std::chrono::steady_clock::time_point endBy)
{
    sendByTicks = sendBy.time_since_epoch().count();
    endByTicks = endBy.time_since_epoch().count();
    silentByTicks = 0;
}

void Driver::limitExchanges(std::chrono::steady_clock::time_point sendBy, std::chrono::steady_clock::time_point endBy,
                            std::chrono::steady_clock::time_point silentBy)
{
    limitedSinceTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    unansweredTicks = 0;
    sendByTicks = sendBy.time_since_epoch().count();
    endByTicks = endBy.time_since_epoch().count();
    silentByTicks = silentBy.time_since_epoch().count();
}

void Driver::clearExchangeLimits()
{
    sendByTicks = 0;
    endByTicks = 0;
    silentByTicks = 0;
    unansweredTicks = 0;
}

void Driver::pauseExchangeLimits(std::chrono::steady_clock::time_point since,
                                 std::chrono::steady_clock::duration noticed)
{
    pauseNoticedTicks = noticed.count();
    pausedSinceTicks = since.time_since_epoch().count();
}

std::chrono::steady_clock::duration Driver::exchangeLimitsPaused() const
{
    const auto since = pausedSinceTicks.load();
    if (since == 0) {
        return {};
    }
    const auto held = std::chrono::steady_clock::now().time_since_epoch().count() - since;
    return std::chrono::steady_clock::duration(held >= pauseNoticedTicks.load() ? held : 0);
}

void Driver::resumeExchangeLimits(std::chrono::steady_clock::duration held)
{
    for (auto* limit : {&sendByTicks, &endByTicks, &silentByTicks}) {
        auto ticks = limit->load();
        while (ticks != 0 && !limit->compare_exchange_weak(ticks, ticks + held.count())) {
        }
    }
    pausedSinceTicks = 0;
}

std::chrono::steady_clock::rep Driver::limitTicks(const std::atomic<std::chrono::steady_clock::rep>& limit) const
{
    const auto paused = exchangeLimitsPaused().count();
    const auto ticks = limit.load();
    const auto silentBy = silentByTicks.load();
    if (ticks == 0) {
        return ticks;
    }
    if (silentBy == 0 || heardTicks.load() >= limitedSinceTicks.load()) {
        return ticks + paused;
    }
    return std::min(ticks, silentBy) + paused;
}

void Driver::sleepUnlessStopped(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, duration, [this] { return !running; });
}

void Driver::sleepUnlessHungUp(std::chrono::milliseconds duration)
{
    std::unique_lock<std::mutex> lock(wakeMutex);
    wake.wait_for(lock, duration, [this] { return !running || hungUp; });
}

bool Driver::lineDown() const
{
    return hungUp || !portOpen;
}

// ---------------------------------------------------------------- trace

std::string Driver::shownBytes(const std::vector<uint8_t>& bytes, bool secret) const
{
    if (secret) {
        return String::format("<%zu bytes>", bytes.size());
    }
    if (bytes.size() > ShownBytes) {
        return Common::Helpers::hexStr(std::vector<uint8_t>(bytes.begin(), bytes.begin() + ShownBytes)) + "... ";
    }
    return Common::Helpers::hexStr(bytes);
}

void Driver::trace(const std::string& line, bool toHistory)
{
    if (toHistory) {
        std::lock_guard<std::mutex> lock(historyMutex);
        history.push(line);
    }
    log(Log::Debug, "%s", line.c_str());
}

void Driver::traceError(const std::string& line)
{
    {
        std::lock_guard<std::mutex> lock(historyMutex);
        history.push(line);
    }
    log(Log::Error, "%s", line.c_str());
}

void Driver::debugDump()
{
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(historyMutex);
        if (history.empty()) {
            return;
        }
        lines = history.toVector();
        history.clear();
    }
    log(Log::Info, "Printing the last %zu debug messages:", lines.size());
    for (const auto& line : lines) {
        log(Log::Info, "Debug: %s", line.c_str());
    }
}

// A failing slot must neither unwind an exchange half-way nor end one of
// the driver's threads.
void Driver::emitActiveChanged(bool state)
{
    try {
        activeChanged.emit(state);
    } catch (const std::exception& e) {
        log(Log::Error, "Slot of activeChanged failed: %s", e.what());
    }
}

// ---------------------------------------------------------------- sending

Driver::LinkTaken Driver::takeLink(std::unique_lock<std::mutex>& lock, Lane lane)
{
    // A command counts as waiting from its first try until it holds the
    // link (or gives up).
    struct Waiting {
        std::atomic<size_t>* count;
        explicit Waiting(std::atomic<size_t>* c)
            : count(c)
        {
            if (count != nullptr) {
                ++*count;
            }
        }
        ~Waiting()
        {
            if (count != nullptr) {
                --*count;
            }
        }
        Waiting(const Waiting&) = delete;
        Waiting& operator=(const Waiting&) = delete;
    } waiting(lane == Lane::Command ? &commandsWaiting : nullptr);

    while (running) {
        if (retransmissionActive) {
            log(Log::Debug, "Transmit: quick-fail due to active retransmission");
            return LinkTaken::QuickFail;
        }
        uint64_t seen = 0;
        {
            std::lock_guard<std::mutex> guard(handoverMutex);
            seen = handoverGeneration;
        }
        if ((lane == Lane::Command || commandsWaiting == 0) && lock.try_lock()) {
            return LinkTaken::Held;
        }
        std::unique_lock<std::mutex> guard(handoverMutex);
        handover.wait_for(guard, LockPollPeriod, [&] { return handoverGeneration != seen || !running; });
    }
    return LinkTaken::NotRunning;
}

void Driver::releaseLink(std::unique_lock<std::mutex>& lock)
{
    lock.unlock();
    {
        std::lock_guard<std::mutex> guard(handoverMutex);
        ++handoverGeneration;
    }
    handover.notify_all();
}

ErrorCode Driver::transmit(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer, FrameFlags flags,
                           bool* sent, Lane lane)
{
    if (sent != nullptr) {
        *sent = false;
    }
    if (!isQuiet(command)) {
        std::lock_guard<std::mutex> lock(historyMutex);
        history.push(String::format("Transmit: [%s]", shownBytes(command, false).c_str()));
    }
    std::unique_lock<std::mutex> lock(transmitMutex, std::defer_lock);
    switch (takeLink(lock, lane)) {
    case LinkTaken::QuickFail:
        return Common::TransmissionTimeout;
    case LinkTaken::NotRunning:
        return endWithoutLink();
    case LinkTaken::Held:
        break;
    }
    const ErrorCode ec = [&] {
        if (hasFlag(flags, FrameFlags::Encrypted) && !sessionValid) {
            log(Log::Warning, "Transmit: no valid session exists, requesting emergency handshake");
            const ErrorCode shaken = handshakeLocked();
            if (shaken != Common::Success) {
                log(Log::Warning, "Transmit: Emergency handshake failed");
                active = false;
                emitActiveChanged(false);
                return shaken;
            }
        }
        return transmitInternal(command, answer, flags, false, sent);
    }();
    releaseLink(lock);
    return ec;
}

// A stopped driver has no link to lend: the exchange ends as a time-out
// would, without touching the state of an exchange that may still be
// finishing on another thread.
ErrorCode Driver::endWithoutLink()
{
    timedOut(active);
    trace(String::format("method=transmit sequence=%zu result=%s", static_cast<size_t>(currentSequence.load()),
                         Common::ec2str(Common::TransmissionTimeout).c_str()),
          true);
    return Common::TransmissionTimeout;
}

void Driver::timedOut(bool wasActive)
{
    active = false;
    if (wasActive) {
        emitActiveChanged(false);
    }
    sessionValid = false;
    debugDump();
}

// The frame leaves in one write rather than one per octet: each system call
// and the wake-up it causes on the other side cost more than the octets.
void Driver::sendFrame(const std::vector<uint8_t>& packet)
{
    txFrameLength = 0;
    txFrameOverflow = false;
    HDLC_transmit(&txContext, packet.data(), static_cast<unsigned short>(packet.size()));
    std::shared_lock<std::shared_mutex> lock(portMutex);
    writeFrame();
    port.drain();
}

void Driver::writeFrame()
{
    if (txFrameOverflow) {
        log(Log::Error, "method=transmit error_message=\"Frame longer than %zu octets not sent\"", MaxFrameOctets);
        return;
    }
    size_t done = 0;
    while (done < txFrameLength) {
        const size_t written = port.writeBytes(txFrame.data() + done, txFrameLength - done);
        if (written == 0) {
            // A lost frame shows as a missing answer; the exchange handles that.
            return;
        }
        done += written;
    }
}

// Waited in short slices, so that a limit set while the exchange is on the
// line (a stop that begins) still cuts it short.
bool Driver::waitFor(const std::shared_ptr<Completion>& completion, std::chrono::milliseconds wait)
{
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + wait;
    std::unique_lock<std::mutex> lock(completion->mutex);
    for (;;) {
        auto until = std::min(end, Clock::now() + LimitCheckPeriod);
        if (const auto endBy = limitTicks(endByTicks)) {
            until = std::min(until, Clock::time_point(Clock::duration(endBy)));
        }
        if (completion->done.wait_until(lock, until, [&completion] { return completion->completed; })) {
            return true;
        }
        const auto now = Clock::now();
        const auto endBy = limitTicks(endByTicks);
        if (now >= end || (endBy != 0 && now >= Clock::time_point(Clock::duration(endBy)))) {
            return false;
        }
    }
}

std::optional<std::chrono::steady_clock::time_point> Driver::sendingEnds() const
{
    auto sendBy = limitTicks(sendByTicks);
    if (sendBy == 0) {
        return std::nullopt;
    }
    // A board that left an exchange of the stop unanswered and has not been
    // heard since is not asked again.
    const auto unanswered = unansweredTicks.load();
    if (unanswered != 0 && silentByTicks.load() != 0 && heardTicks.load() < unanswered) {
        sendBy = std::min(sendBy, unanswered);
    }
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(sendBy));
}

bool Driver::sendingLimited() const
{
    const auto sendBy = sendingEnds();
    return sendBy && std::chrono::steady_clock::now() >= *sendBy;
}

ErrorCode Driver::transmitInternal(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer,
                                   FrameFlags flags, bool secret, bool* sent)
{
    const bool wasActive = active;
    retransmissionActive = false;
    const uint8_t sequenceByte = nextSequence.fetch_add(1);
    secretSequences[sequenceByte] = secret;
    currentSequence = sequenceByte;
    const size_t sequence = sequenceByte;
    const bool enciphered = hasFlag(flags, FrameFlags::Encrypted);
    const bool quiet = isQuiet(command);

    if (command.size() > LinkPacket::MaxCommandSize) {
        log(Log::Error, "method=transmit sequence=%zu error_message=\"Could not transmit: Command is longer than %zu bytes\"",
            sequence, LinkPacket::MaxCommandSize);
        return Common::InvalidArgument;
    }
    if (command.size() < LinkPacket::MinCommandSize) {
        log(Log::Error, "method=transmit sequence=%zu error_message=\"Could not transmit: Command is shorter than %zu bytes\"",
            sequence, LinkPacket::MinCommandSize);
        return Common::TransmissionRequestMalformed;
    }

    auto completion = std::make_shared<Completion>();
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        responseSequence = sequenceByte;
        responseCallback = [completion](ErrorCode ec, std::vector<uint8_t> bytes) {
            {
                std::lock_guard<std::mutex> guard(completion->mutex);
                if (completion->completed) {
                    return;
                }
                completion->completed = true;
                completion->result = ec;
                completion->bytes = std::move(bytes);
            }
            // Woken after the lock is free, the sender does not wake only to
            // wait for it. The hook holds the completion, so it outlives this.
            completion->done.notify_all();
        };
    }
    responsePending = true;
    auto removeHook = [this] {
        std::lock_guard<std::mutex> lock(callbackMutex);
        responseCallback = nullptr;
    };

    if (enciphered && !sessionValid) {
        log(Log::Error, "method=transmit sequence=%zu error_message=\"Could not transmit: no valid session\"", sequence);
        removeHook();
        return Common::TransmissionAuthenticationFailed;
    }

    std::vector<uint8_t> packet = LinkPacket::build(static_cast<uint8_t>(flags), sequenceByte, command);
    trace(String::format("method=transmit sequence=%zu command_size=%zu packet_size=%zu flags=0x%02X crc=0x%02X command=\"%s\"",
                         sequence, command.size(), packet.size(), static_cast<unsigned>(flags),
                         static_cast<unsigned>(packet[LinkPacket::CrcOffset]), shownBytes(command, secret).c_str()),
          !quiet);
    if (enciphered) {
        LinkPacket::encipherBody(currentKey(), packet);
    }

    const bool reboot = startsWith(command, RebootCategory, RebootCommand);
    ErrorCode result = Common::TransmissionTimeout;
    bool completed = false;
    // When the last sending went out (0: nothing sent).
    std::chrono::steady_clock::rep sentTicks = 0;
    if (running) {
        for (int sending = 0; sending < Sendings; ++sending) {
            if (enciphered && !sessionValid) {
                break;
            }
            // Nothing sent on a dead line is answered: fail now rather than
            // after the answer wait. The listener ends an exchange already
            // on the line when it sees the hang-up.
            if (lineDown()) {
                break;
            }
            // A stop that must end in time sends nothing more.
            if (sendingLimited()) {
                log(Log::Debug, "method=transmit sequence=%zu : not sent, the link is being stopped", sequence);
                break;
            }
            // Under a stop's limits, a sending the board let pass without a
            // word is not repeated: the stop does not wait twice for a board
            // that may have gone silent, and leaves the rest to the next start.
            if (sending > 0 && silentByTicks.load() != 0 && heardTicks.load() < sentTicks) {
                log(Log::Debug, "method=transmit sequence=%zu : not sent again, the link is being stopped", sequence);
                break;
            }
            if (sending > 0) {
                retransmissionActive = true;
                trace(String::format("method=transmit sequence=%zu retransmission=%d", sequence, sending), !quiet);
            }
            rxActivity = false;
            if (reboot) {
                active = false;
            }
            sentTicks = std::chrono::steady_clock::now().time_since_epoch().count();
            sendFrame(packet);
            if (sent != nullptr) {
                *sent = true;
            }

            completed = waitFor(completion, std::chrono::milliseconds(answerWaitMs.load()));
            uint64_t total = 0;
            while (!completed) {
                const DriverConfig settings = configGet();
                const uint64_t step = settings.getTimeoutExtensionMs();
                if (total >= settings.getMaxTimeoutExtensionMs() || step == 0) {
                    break;
                }
                if (!rxActivity.exchange(false)) {
                    break;
                }
                total += step;
                trace(String::format("method=transmit sequence=%zu : Got extension +5ms (total=%d)", sequence,
                                     clampToInt(total)),
                      true);
                completed = waitFor(completion, boundedMs(step));
                trace(String::format("method=transmit sequence=%zu : Received something else: %s", sequence,
                                     boolText(rxActivity)),
                      true);
            }
            if (completed) {
                std::lock_guard<std::mutex> lock(completion->mutex);
                if (completion->result == Common::TransmissionTimeout) {
                    // The line hung up (lineHungUp): no answer will come on it.
                    completed = false;
                    break;
                }
                if (reboot) {
                    active = true;
                }
                result = completion->result;
                answer = completion->bytes;
                break;
            }
            if (!running) {
                break;
            }
        }
    }

    removeHook();
    retransmissionActive = false;
    if (enciphered && !sessionValid) {
        trace(String::format("method=transmit sequence=%zu error_message=%s", sequence,
                             Common::ec2str(Common::TransmissionAuthenticationFailed).c_str()),
              true);
        return Common::TransmissionAuthenticationFailed;
    }
    if (!completed) {
        result = Common::TransmissionTimeout;
    }
    if (result == Common::TransmissionTimeout) {
        if (sentTicks != 0 && silentByTicks.load() != 0) {
            unansweredTicks = std::chrono::steady_clock::now().time_since_epoch().count();
        }
        timedOut(wasActive);
    }
    trace(String::format("method=transmit sequence=%zu result=%s", sequence, Common::ec2str(result).c_str()), true);
    return result;
}

// ---------------------------------------------------------------- handshake

ErrorCode Driver::handshake()
{
    std::unique_lock<std::mutex> lock(transmitMutex, std::defer_lock);
    switch (takeLink(lock)) {
    case LinkTaken::QuickFail:
        return Common::TransmissionTimeout;
    case LinkTaken::NotRunning:
        return Common::TransmissionTimeout;
    case LinkTaken::Held:
        break;
    }
    const ErrorCode ec = handshakeLocked();
    releaseLink(lock);
    return ec;
}

ErrorCode Driver::handshakeLocked()
{
    bool replayed = false;
    ErrorCode ec = handshakeOnce(replayed);
    // A fresh handshake draws the next sequence number, which the board does
    // not take for a retransmission.
    for (int fresh = 0; replayed && fresh < FreshHandshakesAfterReplay && running; ++fresh) {
        ec = handshakeOnce(replayed);
    }
    return ec;
}

ErrorCode Driver::handshakeOnce(bool& replayed)
{
    replayed = false;
    LinkKey rKey = generateRandomKey();
    LinkKey cKey = theSecretAlgorithm(rKey);
    log(Log::Debug, "Handshake: Requested");
    // The board replaces its key when it takes a handshake request, so the
    // old session is void whatever the outcome.
    sessionValid = false;

    std::vector<uint8_t> request(2 + rKey.size());
    request[0] = HandshakeCategory;
    request[1] = HandshakeCommand;
    std::copy(rKey.begin(), rKey.end(), request.begin() + 2);
    std::vector<uint8_t> answer;
    secretExchange = true;
    const ErrorCode ec = transmitInternal(request, answer, FrameFlags::None, true);
    secretExchange = false;
    std::fill(request.begin(), request.end(), 0);
    rKey.fill(0);

    if (ec == ReplayedAnswer) {
        log(Log::Warning, "Handshake: the board replayed an earlier answer; a fresh handshake follows");
        replayed = true;
        ++attempts;
        return ec;
    }
    if (ec != Common::Success) {
        if (ec != previousEc) {
            log(Log::Error, "Handshake failed: %s (This message will not be repeated, but will keep retrying...)",
                Common::ec2str(ec).c_str());
        }
        ++attempts;
        previousEc = ec;
        return ec;
    }
    previousEc = Common::Success;
    if (answer.empty()) {
        log(Log::Error, "Handshake failed: empty response");
        return Common::TransmissionResponseMalformed;
    }
    log(Log::Debug, "  - Response: [%s]", shownBytes(answer, true).c_str());

    const size_t keyBytes = answer.size() - 1;
    if (keyBytes < sizeof(LinkKey) || keyBytes % LinkPacket::CipherBlockSize != 0) {
        log(Log::Error, "Handshake failed: malformed response (%zu bytes after the code)", keyBytes);
        return Common::TransmissionResponseMalformed;
    }
    std::vector<uint8_t> plain = decipherKey(cKey, std::vector<uint8_t>(answer.begin() + 1, answer.end()));
    {
        std::lock_guard<std::mutex> lock(keyMutex);
        std::copy(plain.begin(), plain.begin() + sizeof(LinkKey), sessionKey.begin());
    }
    std::fill(plain.begin(), plain.end(), 0);
    cKey.fill(0);
    sessionValid = true;

    sessionSinceReopen = true;
    active = true;
    emitActiveChanged(true);
    log(Log::Info, "Handshake: Success (attempts=%zu)", attempts);
    attempts = 0;
    return Common::Success;
}

LinkKey Driver::generateRandomKey()
{
    LinkKey key {};
    fillRandom(key.data(), key.size());
    return key;
}

LinkKey Driver::theSecretAlgorithm(const LinkKey& rKey)
{
    const auto& permutation = LinkSecrets::KeyDerivationPermutation;
    LinkKey cKey {};
    for (size_t i = 0; i < 4; ++i) {
        const uint32_t crc = CRC32_update(0, &rKey[4 * i], 4);
        uint32_t mixed = 0;
        for (size_t j = 0; j < 4; ++j) {
            mixed |= static_cast<uint32_t>(rKey[permutation[4 * i + j]]) << (8 * j);
        }
        const uint32_t word = crc ^ mixed;
        for (size_t j = 0; j < 4; ++j) {
            cKey[4 * i + j] = static_cast<uint8_t>(word >> (8 * j));
        }
    }
    return cKey;
}

LinkKey Driver::currentKey() const
{
    std::lock_guard<std::mutex> lock(keyMutex);
    return sessionKey;
}

// ---------------------------------------------------------------- packets

std::vector<uint8_t> Driver::encipherKey(const LinkKey& key, const std::vector<uint8_t>& bytes)
{
    return LinkPacket::encipher(key, bytes);
}

std::vector<uint8_t> Driver::decipherKey(const LinkKey& key, const std::vector<uint8_t>& bytes)
{
    return LinkPacket::decipher(key, bytes);
}

bool Driver::frameReceivedDecrypt(std::vector<uint8_t>& bytes)
{
    if (bytes.empty() || !hasFlag(static_cast<FrameFlags>(bytes[0]), FrameFlags::Encrypted)) {
        return true;
    }
    if (!sessionValid) {
        return false;
    }
    std::vector<uint8_t> body(bytes.begin() + 1, bytes.end());
    body = decipherKey(currentKey(), body);
    std::copy(body.begin(), body.end(), bytes.begin() + 1);
    return true;
}

bool Driver::frameReceivedCheckHash(const std::vector<uint8_t>& packet, const std::vector<uint8_t>& payload)
{
    const uint8_t expected = LinkPacket::crc8(payload.data(), payload.size());
    const uint8_t actual = packet[LinkPacket::CrcOffset];
    if (actual == expected) {
        return true;
    }
    log(Log::Warning, "  - Wrong CRC in sequence=%zu (actual=0x%02x, expected=0x%02x)!",
        static_cast<size_t>(packet[LinkPacket::SequenceOffset]), actual, expected);
    log(Log::Error, "  - Authentication broken!");
    sessionValid = false;
    callResponseHook(Common::TransmissionAuthenticationFailed, {});
    return false;
}

std::optional<uint8_t> Driver::frameReceivedCheckSequence(const std::vector<uint8_t>& packet)
{
    if (hasFlag(static_cast<FrameFlags>(packet[LinkPacket::FlagsOffset]), FrameFlags::Asynchronous)) {
        return std::nullopt;
    }
    return packet[LinkPacket::SequenceOffset];
}

bool Driver::callResponseHook(ErrorCode ec, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::mutex> lock(callbackMutex);
    if (!responseCallback) {
        return false;
    }
    responseCallback(ec, bytes);
    return true;
}

void Driver::dropPacket(const std::vector<uint8_t>& packet, uint8_t flags, const std::string& reason)
{
    const bool sync = !hasFlag(static_cast<FrameFlags>(flags), FrameFlags::Asynchronous);
    traceError(String::format("method=receive encrypted=%s sync=%s size=%zu payload=\"%s\" %s",
                              boolText(hasFlag(static_cast<FrameFlags>(flags), FrameFlags::Encrypted)),
                              boolText(sync), packet.size(), shownBytes(packet, sync && isSecret(packet)).c_str(),
                              reason.c_str()));
}

bool Driver::isSecret(const std::vector<uint8_t>& packet) const
{
    return secretExchange || secretSequences[packet[LinkPacket::SequenceOffset]];
}

void Driver::hdlcWriteChar(char octet, void* user)
{
    auto* driver = static_cast<Driver*>(user);
    if (driver->txFrameLength == driver->txFrame.size()) {
        driver->txFrameOverflow = true;
        return;
    }
    driver->txFrame[driver->txFrameLength++] = static_cast<uint8_t>(octet);
}

void Driver::hdlcFrameReceived(const uint8_t* data, unsigned short length, void* user)
{
    auto* driver = static_cast<Driver*>(user);
    // The deframer's byte loop must not be unwound by anything done here.
    try {
        if (length < LinkPacket::HeaderSize) {
            driver->log(Log::Error, "Dropping frame: smaller than %d bytes.", static_cast<int>(LinkPacket::HeaderSize));
            return;
        }
        driver->onHdlcFrameReceived(std::vector<uint8_t>(data, data + length));
    } catch (const std::exception& e) {
        driver->log(Log::Error, "Received packet not handled: %s", e.what());
    } catch (...) {
        driver->log(Log::Error, "Received packet not handled");
    }
}

void Driver::onHdlcFrameReceived(std::vector<uint8_t> packet)
{
    if (packet.size() < LinkPacket::HeaderSize) {
        return;
    }
    const uint8_t flagsByte = packet[LinkPacket::FlagsOffset];
    const FrameFlags flags = static_cast<FrameFlags>(flagsByte);
    const bool sync = !hasFlag(flags, FrameFlags::Asynchronous);

    if (hasFlag(flags, FrameFlags::AuthenticationFailed)) {
        dropPacket(packet, flagsByte, "message=\"authentication failed flag\"");
        sessionValid = false;
        callResponseHook(Common::TransmissionAuthenticationFailed, {});
        return;
    }

    try {
        if (!frameReceivedDecrypt(packet)) {
            dropPacket(packet, flagsByte, "message=\"no valid session exists\"");
            if (sync && secretExchange) {
                // The handshake goes out in plain and is answered in plain: an
                // enciphered answer to it is the board's last answer of an
                // earlier session, replayed because the request carried the
                // sequence number of the board's last request (an earlier run
                // of this side used it last). Its retransmission would meet
                // the same replay, so the exchange ends now; nothing of the
                // answer is used.
                callResponseHook(ReplayedAnswer, {});
            }
            return;
        }
    } catch (const std::runtime_error& e) {
        dropPacket(packet, flagsByte, String::format("message=\"%s\"", e.what()));
        return;
    }

    if (!LinkPacket::sizeFits(packet)) {
        dropPacket(packet, flagsByte,
                   String::format("reported_size=%d message=\"reported size mismatch\"",
                                  static_cast<int>(packet[LinkPacket::SizeOffset])));
        return;
    }

    if (sync) {
        const uint8_t s = packet[LinkPacket::SequenceOffset];
        const uint8_t c = currentSequence;
        const size_t shown = s;
        if (s == static_cast<uint8_t>(c - 1)) {
            dropPacket(packet, flagsByte,
                       String::format("sequence=%zu message=\"Ignoring duplicate previous response\"", shown));
            return;
        }
        if (s != c) {
            dropPacket(packet, flagsByte,
                       String::format("sequence=%zu message=\"Unexpected sequence! Authentication Broken!\"", shown));
            sessionValid = false;
            return;
        }
        bool pending = true;
        if (!responsePending.compare_exchange_strong(pending, false)) {
            dropPacket(packet, flagsByte,
                       String::format("sequence=%zu message=\"Ignoring duplicate current response\"", shown));
            return;
        }
    }

    const std::vector<uint8_t> payload = LinkPacket::payload(packet);
    if (!frameReceivedCheckHash(packet, payload)) {
        dropPacket(packet, flagsByte, "hash check");
        return;
    }
    heardTicks = std::chrono::steady_clock::now().time_since_epoch().count();

    const bool secret = sync && isSecret(packet);
    const std::string sequencePart =
        sync ? String::format(" sequence=%zu", static_cast<size_t>(packet[LinkPacket::SequenceOffset])) : std::string();
    const std::string accepted = String::format(
        "method=receive%s encrypted=%s sync=%s size=%zu parsed=\"%s\"", sequencePart.c_str(),
        boolText(hasFlag(flags, FrameFlags::Encrypted)), boolText(sync), payload.size(), shownBytes(payload, secret).c_str());

    if (!sync) {
        trace(accepted, true);
        indicationReceived.emit(payload, flags);
        return;
    }
    bool delivered = false;
    {
        std::lock_guard<std::mutex> lock(callbackMutex);
        if (responseCallback && responseSequence == packet[LinkPacket::SequenceOffset]) {
            trace(accepted, true);
            responseCallback(Common::Success, payload);
            delivered = true;
        }
    }
    if (!delivered) {
        log(Log::Error, "%s error_message=\"not expected sync message\"", accepted.c_str());
    }
}

// ---------------------------------------------------------------- threads

bool Driver::waitForLine()
{
    std::unique_lock<std::mutex> lock(wakeMutex);
    if (!portPaused && !lineDown()) {
        return running;
    }
    while (running && (portPaused || lineDown())) {
        wake.wait_for(lock, LineWaitPeriod);
    }
    // The line may be another one now: a frame begun on the old one must not
    // swallow the first frame of the new one.
    HDLC_reset(&rxContext);
    return running;
}

void Driver::lineHungUp()
{
    log(Log::Error, "SerialPort: the line of '%s' hung up; reopening", devicePath.c_str());
    {
        // Under the hook's lock: an exchange either finds the line down
        // before it sends or has its hook called here.
        std::lock_guard<std::mutex> lock(callbackMutex);
        hungUp = true;
        if (responseCallback) {
            responseCallback(Common::TransmissionTimeout, {});
        }
    }
    {
        std::lock_guard<std::mutex> lock(wakeMutex);
    }
    wake.notify_all();
}

void Driver::octetsReceived(const uint8_t* data, size_t length)
{
    if (length == 0) {
        return;
    }
    rxActivity = true;
    for (size_t i = 0; i < length; ++i) {
        HDLC_octetReceived(&rxContext, data[i]);
    }
}

// The listener takes whatever the line holds in one read, so that a frame
// costs one wake-up and not one per octet.
void Driver::listenerFunction()
{
    log(Log::Info, "Listener thread started!");
    HDLC_init(&rxContext, &Driver::hdlcWriteChar, &Driver::hdlcFrameReceived, this);
    std::vector<uint8_t> block;
    int immediateReads = 0;
    while (waitForLine()) {
        size_t count = 0;
        {
            std::shared_lock<std::shared_mutex> lock(portMutex);
            // Checked again under the port's lock: a reopening may have
            // come between the wait and the lock.
            if (lineDown()) {
                continue;
            }
            const auto begin = std::chrono::steady_clock::now();
            count = port.readBytes(block);
            const bool immediate = count == 0 && std::chrono::steady_clock::now() - begin < ImmediateReadLimit;
            immediateReads = immediate ? immediateReads + 1 : 0;
            // Still under the port's lock, so the hang-up is that of the
            // line just read and not of one opened since.
            if (immediateReads >= HungUpReads) {
                immediateReads = 0;
                lineHungUp();
            }
        }
        octetsReceived(block.data(), count);
    }
    HDLC_reset(&rxContext);
    log(Log::Info, "Listener thread ended!");
}

bool Driver::nodeReplaced()
{
    struct stat node {};
    if (::stat(devicePath.c_str(), &node) != 0) {
        // Missing: the session thread's look for the node deals with that.
        return false;
    }
    struct stat opened {};
    {
        std::shared_lock<std::shared_mutex> lock(portMutex);
        if (!port.isOpen() || ::fstat(port.getUnderlying(), &opened) != 0) {
            return false;
        }
    }
    return node.st_dev != opened.st_dev || node.st_ino != opened.st_ino || node.st_rdev != opened.st_rdev;
}

// A reopening that failed, or whose line hung up again before a session was
// made on it, is repeated only after the retry period: never a busy loop.
bool Driver::reopenDue()
{
    std::lock_guard<std::mutex> lock(reopenMutex);
    return sessionSinceReopen || std::chrono::steady_clock::now() - lastReopen >= ReopenRetryPeriod;
}

void Driver::reopen()
{
    bool ok = false;
    {
        std::lock_guard<std::mutex> serialised(reopenMutex);
        portPaused = true;
        std::string error;
        {
            const DriverConfig settings = configGet();
            std::unique_lock<std::shared_mutex> lock(portMutex);
            port.close();
            log(Log::Info, "SerialPort: Re-Opening '%s' ...", devicePath.c_str());
            port.close();
            ok = port.open(devicePath, clampToInt(settings.getBaudRate()), clampToInt(settings.getSerialTimeout()),
                           DataBits, StopBits, NoParity);
            portOpen = ok;
            hungUp = false;
            if (!ok) {
                error = port.errorStr();
            }
        }
        {
            std::lock_guard<std::mutex> lock(wakeMutex);
            portPaused = false;
        }
        wake.notify_all();
        lastReopen = std::chrono::steady_clock::now();
        sessionSinceReopen = false;
        if (!ok) {
            // Retried every few seconds while the node stays: say it once.
            if (error != lastReopenError) {
                log(Log::Error, "SerialPort: could not open device (%s): %s", devicePath.c_str(), error.c_str());
            }
            lastReopenError = error;
        } else {
            lastReopenError.clear();
        }
    }
    // Whatever is behind the path now shares no session with this side: a
    // board plugged in again may have restarted. The session thread makes a
    // new one.
    dropSession();
    if (!ok) {
        return;
    }
    log(Log::Info, "SerialPort: Device '%s' opened successfully", devicePath.c_str());
    try {
        deviceReopened.emit();
    } catch (const std::exception& e) {
        log(Log::Error, "Slot of deviceReopened failed: %s", e.what());
    }
}

void Driver::dropSession()
{
    sessionValid = false;
    if (active.exchange(false)) {
        emitActiveChanged(false);
    }
}

void Driver::sessionFunction()
{
    log(Log::Info, "Session thread started!");
    while (running) {
        if (hungUp) {
            // No board answers on a dead line, however long the node stays.
            dropSession();
        }
        const bool exists = Utils::fileExists(devicePath);
        if (!exists) {
            if (existed) {
                log(Log::Error,
                    "Could not open '%s': No such file or directory. Will keep trying to open every %zusec (This "
                    "message will not be repeated)",
                    devicePath.c_str(), static_cast<size_t>(MissingNodePollPeriod.count()));
                debugDump();
            }
            existed = false;
            sleepUnlessStopped(MissingNodePollPeriod);
            continue;
        }
        if (!existed) {
            existed = true;
            {
                std::lock_guard<std::mutex> lock(reopenMutex);
                lastReopenError.clear();
            }
            reopen();
            continue;
        }
        // A hung-up line, a closed port or another node behind the path: the
        // port must be opened anew, also while a session is valid.
        if (lineDown() || nodeReplaced()) {
            if (reopenDue()) {
                reopen();
            } else {
                sleepUnlessStopped(SessionPollPeriod);
            }
            continue;
        }
        sleepUnlessHungUp(SessionPollPeriod);
        if (!running || hungUp || sessionValid) {
            continue;
        }
        std::unique_lock<std::mutex> lock(transmitMutex);
        if (running && !sessionValid && !lineDown()) {
            handshakeLocked();
        }
        releaseLink(lock);
    }
    log(Log::Info, "Session thread ended!");
}

} // namespace CoinBoard
