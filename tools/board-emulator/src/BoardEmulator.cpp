/*
 * Emulates the serial board on a pseudo-terminal, for tests and manual runs. readerLoop reads the
 * master side and passes octets through the deframer into onFrame. handlePacket then checks
 * silence, the retransmission cache and a pending restart trigger, and runCommand dispatches to
 * the handshake, a registered handler, the built-in commands or the fallback. Every outgoing frame
 * goes through queueFrame into a time-ordered task map that schedulerLoop runs on a second thread;
 * writeOctets paces each write by the baud rate. All shared state sits under mutex_, and changed_
 * wakes the wait methods whenever a request, frame, sent answer or restart is recorded. Queued
 * faults are consumed one per answer or frame, in order.
 */
#include "BoardEmulator.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <poll.h>
#include <sys/prctl.h>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace BoardEmu {

namespace {
// The line's pace is kept by sleeping until each frame has been carried; the
// kernel's default timer slack (50 us) would add itself to every such sleep,
// twice an exchange, and the benchmark would measure it instead of the host.
void keepSleepsTight()
{
    // A slack of 1 ns applies to the calling thread only, so both loop threads call this at their
    // start.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// A thread woken from a sleep comes back up to a tenth of a millisecond late
// here, twice an exchange; on a paced line the last stretch is waited out
// awake, so that the line's pace is the board's and not the scheduler's.
constexpr auto AwakeStretch = std::chrono::microseconds(200);

// Sleeps until AwakeStretch before the deadline, then yields until the deadline itself; a deadline
// already past returns at once.
void sleepUntilExactly(std::chrono::steady_clock::time_point until)
{
    std::this_thread::sleep_until(until - AwakeStretch);
    while (std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
}


// ReadPollMs bounds how long readerLoop takes to notice stopFlag_; WritePollMs is the step
// writeChunk waits for room on the line.
constexpr int ReadPollMs = 20;
constexpr int WritePollMs = 10;
// With 10 ms steps, this is 200 waits in a row without any progress.
constexpr int WriteGiveUpMs = 2000;     // the host stopped reading: drop what does not fit
constexpr uint8_t JunkOctet = 0x55;
// Payload sizes in bytes. A handshake is the category and command followed by the 16 bytes copied
// into the host's key. An echo or reboot request carries a 4-byte argument after its category and
// command. A ShortKey answer is cut to 12 bytes.
constexpr size_t HandshakeRequestLength = 18;
constexpr size_t ShortKeyLength = 12;
constexpr size_t EchoRequestLength = 6;
// At 9600 baud one octet takes 10 * 1e9 / 9600 = 1041666 ns.
constexpr unsigned BitsPerOctet = 10;   // start bit, 8 data bits, stop bit

// Puts the category in the high byte: (0x20, 0x00) gives 0x2000. This is the key of handlers_,
// executions_, cipherRequired_ and restartOn_.
uint16_t commandKey(uint8_t category, uint8_t command)
{
    return uint16_t(category << 8 | command);
}

// Only the first two bytes are checked, so any payload that starts with the handshake pair is
// hidden as key material in traces.
bool isHandshake(const std::vector<uint8_t>& payload)
{
    return payload.size() >= 2 && payload[0] == BoardEmulator::CategorySession &&
           payload[1] == BoardEmulator::CommandHandshake;
}

// Little-endian: bytes 01 02 03 04 at the offset give 0x04030201. The caller must make sure offset
// + 3 is in range.
uint32_t argument32(const std::vector<uint8_t>& payload, size_t offset)
{
    return uint32_t(payload[offset]) | uint32_t(payload[offset + 1]) << 8 | uint32_t(payload[offset + 2]) << 16 |
           uint32_t(payload[offset + 3]) << 24;
}

// Only the low byte of each random_device draw is kept.
Key randomKey()
{
    std::random_device rd;
    Key key;
    for (auto& b : key)
        b = uint8_t(rd());
    return key;
}

}  // namespace

// The payload is the code byte followed by data.
Answer Answer::code(uint8_t codeByte, const std::vector<uint8_t>& data)
{
    Answer a;
    a.payload.reserve(1 + data.size());
    a.payload.push_back(codeByte);
    a.payload.insert(a.payload.end(), data.begin(), data.end());
    return a;
}

// An answer with noAnswer set makes handlePacket send nothing and remember that in the
// retransmission cache.
Answer Answer::none()
{
    Answer a;
    a.noAnswer = true;
    return a;
}

Answer Answer::authenticationFailed()
{
    Answer a;
    a.authFailed = true;
    return a;
}

// The management heartbeat and reboot start out requiring a cipher; setRequiresCipher changes
// this.
BoardEmulator::BoardEmulator(std::string devicePath) : path_(std::move(devicePath))
{
    cipherRequired_.insert(commandKey(CategoryManagement, CommandMgmtHeartbeat));
    cipherRequired_.insert(commandKey(CategoryManagement, CommandReboot));
}

BoardEmulator::~BoardEmulator()
{
    stop();
}

// lifecycleMutex_ serialises start and stop, while mutex_ is held only around state changes, not
// across the pty calls. A start while already running does nothing. If publishing fails, the pty
// is closed before the throw, so a later start begins afresh.
void BoardEmulator::start()
{
    std::lock_guard<std::mutex> startLock(lifecycleMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (running_)
            return;
    }
    if (!pty_.open())
        throw std::runtime_error("BoardEmulator: " + pty_.error());
    if (!pty_.publish(path_)) {
        const std::string error = pty_.error();
        pty_.close();
        throw std::runtime_error("BoardEmulator: " + error);
    }
    // The deframer is reset before the reader thread exists, so octets left from an earlier run
    // are not joined to new ones.
    deframer_.reset();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = true;
        stopping_ = false;
        nodePresent_ = true;
        slavePath_ = pty_.slaveName();
        tasks_.clear();
    }
    // Cleared before either thread starts, since both loops exit as soon as they see it set.
    stopFlag_ = false;
    scheduler_ = std::thread(&BoardEmulator::schedulerLoop, this);
    reader_ = std::thread(&BoardEmulator::readerLoop, this);
    trace("started on %s -> %s", path_.c_str(), pty_.slaveName().c_str());
}

void BoardEmulator::stop()
{
    std::lock_guard<std::mutex> startLock(lifecycleMutex_);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_)
            return;
        // With stopping_ set under the lock, schedule refuses new tasks and schedulerLoop leaves
        // its loop. Pending tasks are cleared without being run.
        stopping_ = true;
    }
    stopFlag_ = true;
    tasksChanged_.notify_all();
    if (reader_.joinable())
        reader_.join();
    if (scheduler_.joinable())
        scheduler_.join();
    // The device node is removed before the pty closes.
    EmuPty::unpublish(path_);
    pty_.close();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        nodePresent_ = false;
        tasks_.clear();
        deferredIndications_.clear();
    }
    changed_.notify_all();
    trace("stopped");
}

bool BoardEmulator::isRunning() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return running_;
}

const std::string& BoardEmulator::devicePath() const
{
    return path_;
}

std::string BoardEmulator::slavePath() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return slavePath_;
}

void BoardEmulator::setVerbose(bool on)
{
    verbose_ = on;
}

// vsnprintf cuts the message to 1023 characters.
void BoardEmulator::trace(const char* fmt, ...) const
{
    if (!verbose_)
        return;
    char line[1024];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(line, sizeof line, fmt, args);
    va_end(args);
    std::fprintf(stderr, "[BoardEmu] %s\n", line);
}

// For key material only the length is printed, so session keys never reach a trace. Otherwise the
// bytes read "01 ab ff": each snprintf writes two digits, a space and the terminator into buf, and
// the final space is removed.
std::string BoardEmulator::hex(const std::vector<uint8_t>& bytes, bool keyMaterial)
{
    if (keyMaterial)
        return std::to_string(bytes.size()) + " bytes";
    std::string out;
    char buf[4];
    for (uint8_t b : bytes) {
        std::snprintf(buf, sizeof buf, "%02x ", b);
        out += buf;
    }
    if (!out.empty())
        out.pop_back();
    return out;
}

// ---- Command dispatch ------------------------------------------------------------------

void BoardEmulator::setHandler(uint8_t category, uint8_t command, CommandHandler h)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // An empty handler removes the entry, so the command goes back to the built-in answer and then
    // to fallback_.
    if (h)
        handlers_[commandKey(category, command)] = std::move(h);
    else
        handlers_.erase(commandKey(category, command));
}

void BoardEmulator::setFallbackHandler(CommandHandler h)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fallback_ = std::move(h);
}

// Gives handlers a way to reach the built-in behaviour. A payload under two bytes gets
// CodeInvalidArgument, and a command builtin does not know gets CodeCommandUnknown.
Answer BoardEmulator::builtinAnswer(const Request& req)
{
    if (req.payload.size() < 2)
        return Answer::code(CodeInvalidArgument);
    bool handled = false;
    Answer answer = builtin(req, handled);
    return handled ? answer : Answer::code(CodeCommandUnknown);
}

void BoardEmulator::setRequiresCipher(uint8_t category, uint8_t command, bool required)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (required)
        cipherRequired_.insert(commandKey(category, command));
    else
        cipherRequired_.erase(commandKey(category, command));
}

// runCommand counts a command once it has passed the cipher check, before any handler runs,
// whatever its answer turns out to be.
size_t BoardEmulator::executions(uint8_t category, uint8_t command) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = executions_.find(commandKey(category, command));
    return it == executions_.end() ? 0 : it->second;
}

// ---- Session -----------------------------------------------------------------------------

bool BoardEmulator::hasSession() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_.has_value();
}

std::optional<Key> BoardEmulator::sessionKey() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return session_;
}

void BoardEmulator::setFixedSessionKey(std::optional<Key> key)
{
    std::lock_guard<std::mutex> lock(mutex_);
    fixedKey_ = key;
}

// The hooks are copied under the lock and run outside it, so a hook may call locking methods of
// this object. With cacheValid_ cleared, a retransmission after the restart is executed again
// instead of being answered from the cache.
void BoardEmulator::restart()
{
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        session_.reset();
        cacheValid_ = false;
        hooks = restartHooks_;
    }
    trace("restart: session key forgotten");
    for (auto& hook : hooks)
        hook();
    {
        // Counted only now, so that a test seeing the count knows the hooks have run.
        std::lock_guard<std::mutex> lock(mutex_);
        ++restarts_;
    }
    changed_.notify_all();
}

void BoardEmulator::onRestart(std::function<void()> hook)
{
    std::lock_guard<std::mutex> lock(mutex_);
    restartHooks_.push_back(std::move(hook));
}

size_t BoardEmulator::restartCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return restarts_;
}

// Returns false when the timeout passes before restarts_ reaches count.
bool BoardEmulator::waitForRestarts(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return restarts_ >= count; });
}

void BoardEmulator::setRebootDelay(int ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Negative delays are clamped to 0.
    rebootDelayMs_ = ms < 0 ? 0 : ms;
}

void BoardEmulator::setRetransmissionCache(bool on)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Switching the cache either way drops any cached answer.
    cacheOn_ = on;
    cacheValid_ = false;
}

// The flag is used once, by the next request the board hears while not silent.
void BoardEmulator::replayNextRequest()
{
    std::lock_guard<std::mutex> lock(mutex_);
    replayNext_ = true;
}

void BoardEmulator::restartOnNext(uint8_t category, uint8_t command)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Only one trigger is kept; a second call replaces the first.
    restartOn_ = commandKey(category, command);
}

// ---- Silence and power -------------------------------------------------------------------

bool BoardEmulator::silentNow() const
{
    // Reads silentUntil_ without locking, so callers hold mutex_. The default time point is in the
    // past, which means not silent.
    return Clock::now() < silentUntil_;
}

// A negative ms stays silent until endSilence. Raising the generation cancels the restart of a
// pending powerCut.
void BoardEmulator::silence(int ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++silenceGeneration_;
    silentUntil_ = ms < 0 ? Clock::time_point::max() : Clock::now() + std::chrono::milliseconds(ms);
    trace("silent %s", ms < 0 ? "until told otherwise" : (std::to_string(ms) + " ms").c_str());
}

void BoardEmulator::endSilence()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++silenceGeneration_;
    silentUntil_ = Clock::time_point{};
    trace("silence ended");
}

bool BoardEmulator::isSilent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return silentNow();
}

// The board goes silent with no end, and a task due after ms restarts it and ends the silence. Any
// silence, endSilence or powerCut call in between raises the generation, and the task then does
// nothing, so the board stays in that newer state. The second check means a restart hook that
// calls silence keeps its silence.
void BoardEmulator::powerCut(int ms)
{
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        generation = ++silenceGeneration_;
        silentUntil_ = Clock::time_point::max();
    }
    trace("power cut for %d ms", ms);
    schedule(Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms), [this, generation] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (generation != silenceGeneration_)
                return;
        }
        restart();
        std::lock_guard<std::mutex> lock(mutex_);
        // Ends the silence only if no newer silence call was made while the hooks ran.
        if (generation == silenceGeneration_)
            silentUntil_ = Clock::time_point{};
    });
}

// ---- Line pacing ---------------------------------------------------------------------------

void BoardEmulator::setBaudRate(unsigned baud)
{
    baud_ = baud;
}

unsigned BoardEmulator::baudRate() const
{
    return baud_;
}

uint64_t BoardEmulator::octetsSent() const
{
    return octetsSent_;
}

uint64_t BoardEmulator::octetsReceived() const
{
    return octetsReceived_;
}

// A baud rate of 0 means no pacing: writes go out at once, and received frames are acted on as
// soon as they are read.
std::chrono::nanoseconds BoardEmulator::octetTime() const
{
    const unsigned baud = baud_;
    if (baud == 0)
        return std::chrono::nanoseconds(0);
    return std::chrono::nanoseconds(uint64_t(BitsPerOctet) * 1000000000ULL / baud);
}

// ---- Records -----------------------------------------------------------------------------

std::vector<Request> BoardEmulator::received() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

bool BoardEmulator::waitForRequests(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return requests_.size() >= count; });
}

// pred runs with mutex_ held, so it must not call any locking method of this object.
bool BoardEmulator::waitUntil(const std::function<bool(const std::vector<Request>&)>& pred, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pred(requests_); });
}

// Sent frames are left alone; clearSent empties those.
void BoardEmulator::clearReceived()
{
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    frames_.clear();
}

std::vector<ReceivedFrame> BoardEmulator::receivedFrames() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return frames_;
}

uint64_t BoardEmulator::discardedOctets() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return discarded_;
}

std::vector<SentFrame> BoardEmulator::sent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
}

bool BoardEmulator::waitForSent(size_t count, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return sent_.size() >= count; });
}

void BoardEmulator::setRecordLimit(size_t entries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    recordLimit_ = entries;
    trimRecords();
}

// Callers hold mutex_, and a limit of 0 keeps everything. Each list keeps only its newest
// recordLimit_ entries: with a limit of 100 and 130 requests, the oldest 30 are erased.
void BoardEmulator::trimRecords()
{
    if (recordLimit_ == 0)
        return;
    auto trim = [this](auto& records) {
        if (records.size() > recordLimit_)
            records.erase(records.begin(), records.begin() + long(records.size() - recordLimit_));
    };
    trim(requests_);
    trim(frames_);
    trim(sent_);
}

void BoardEmulator::clearSent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
}

// ---- Device node -------------------------------------------------------------------------

void BoardEmulator::removeNode()
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++nodeGeneration_;          // a pending delayed restore no longer applies
    EmuPty::unpublish(path_);
    nodePresent_ = false;
    trace("device node removed");
}

// Only the latest removeNode or restoreNode counts: a delayed restore is skipped if either was
// called in between, or if the emulator is stopping. A delay of 0 or less publishes at once, on
// the calling thread.
void BoardEmulator::restoreNode(int afterMs)
{
    uint64_t generation;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_)
            return;
        generation = ++nodeGeneration_;
    }
    auto link = [this, generation] {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || stopping_ || generation != nodeGeneration_)
            return;
        if (pty_.publish(path_)) {
            nodePresent_ = true;
            trace("device node restored");
        } else {
            trace("device node not restored: %s", pty_.error().c_str());
        }
    };
    if (afterMs <= 0)
        link();
    else
        schedule(Clock::now() + std::chrono::milliseconds(afterMs), link);
}

bool BoardEmulator::nodePresent() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nodePresent_;
}

// ---- Fault injection ---------------------------------------------------------------------

void BoardEmulator::injectFrameFault(FrameFault fault, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Faults are queued in order, and each frame sent takes at most one; a count of 0 or less adds
    // nothing.
    for (int i = 0; i < count; ++i)
        frameFaults_.push_back(fault);
}

void BoardEmulator::injectAnswerFault(const AnswerFault& fault, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < count; ++i)
        answerFaults_.push_back(fault);
}

void BoardEmulator::dropAnswers(int count)
{
    AnswerFault f;
    f.drop = true;
    injectAnswerFault(f, count);
}

// Queued behind any other answer faults, so it delays the very next answer only when the queue is
// empty.
void BoardEmulator::delayNextAnswer(int ms)
{
    AnswerFault f;
    f.delayMs = ms;
    injectAnswerFault(f, 1);
}

void BoardEmulator::setHandshakeFault(HandshakeFault fault, int count)
{
    std::lock_guard<std::mutex> lock(mutex_);
    handshakeFault_ = fault;
    // A count of 0 arms nothing. A negative count is never decremented in takeHandshakeFault, so
    // the fault then applies to every handshake until clearFaults or a new call.
    handshakeFaultCount_ = fault == HandshakeFault::None ? 0 : count;
}

void BoardEmulator::clearFaults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    frameFaults_.clear();
    answerFaults_.clear();
    handshakeFault_ = HandshakeFault::None;
    handshakeFaultCount_ = 0;
}

// Returns None when the queue is empty.
FrameFault BoardEmulator::takeFrameFault()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (frameFaults_.empty())
        return FrameFault::None;
    FrameFault f = frameFaults_.front();
    frameFaults_.pop_front();
    return f;
}

AnswerFault BoardEmulator::takeAnswerFault()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (answerFaults_.empty())
        return AnswerFault{};
    AnswerFault f = answerFaults_.front();
    answerFaults_.pop_front();
    return f;
}

HandshakeFault BoardEmulator::takeHandshakeFault()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (handshakeFault_ == HandshakeFault::None || handshakeFaultCount_ == 0)
        return HandshakeFault::None;
    HandshakeFault f = handshakeFault_;
    if (handshakeFaultCount_ > 0 && --handshakeFaultCount_ == 0)
        handshakeFault_ = HandshakeFault::None;
    return f;
}

// ---- Output ------------------------------------------------------------------------------

void BoardEmulator::schedule(Clock::time_point due, std::function<void()> fn)
{
    {
        // Tasks are keyed by due time and a running counter, so tasks with the same due time run
        // in the order they were scheduled. A task is dropped without notice when the emulator is
        // not running or is stopping.
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || stopping_)
            return;
        tasks_.emplace(std::make_pair(due, taskCounter_++), std::move(fn));
    }
    tasksChanged_.notify_all();
}

// Runs due tasks one at a time, in due order, with mutex_ released, so a task may lock it or
// schedule more work. A new task wakes wait_until early, since it may be due sooner. A task that
// throws std::exception is reported, and the loop goes on.
void BoardEmulator::schedulerLoop()
{
    keepSleepsTight();
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        if (tasks_.empty()) {
            tasksChanged_.wait(lock);
            continue;
        }
        auto first = tasks_.begin();
        if (first->first.first > Clock::now()) {
            tasksChanged_.wait_until(lock, first->first.first);
            continue;
        }
        // The task is moved out and erased before the lock is released, because the map may change
        // while it runs.
        auto fn = std::move(first->second);
        tasks_.erase(first);
        lock.unlock();
        try {
            fn();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[BoardEmu] scheduled task failed: %s\n", e.what());
        }
        lock.lock();
    }
}

// Every caller in this file runs as a scheduled task, so txClock_ changes only on the scheduler
// thread. For example, at 9600 baud a 20-octet frame ready at t is written at about t + 20.8 ms; a
// frame ready earlier than that waits for it and then adds its own time.
void BoardEmulator::writeOctets(const std::vector<uint8_t>& octets, Clock::time_point ready)
{
    const auto perOctet = octetTime();
    if (perOctet.count() == 0) {
        writeChunk(octets.data(), octets.size());
        return;
    }
    // The octets reach the host together, in one write, once the line has carried the
    // last of them: a host acts on a frame only when it is whole, and a write per few
    // octets would have the benchmark measure this loop instead of the host. The line is
    // busy until the previous write has been carried too. The frame goes on the line
    // when the board had it ready, not when this thread got round to it.
    if (txClock_ < ready)
        txClock_ = ready;
    txClock_ += perOctet * octets.size();
    sleepUntilExactly(txClock_);
    // After stop, the write is skipped.
    if (!stopFlag_)
        writeChunk(octets.data(), octets.size());
}

void BoardEmulator::writeChunk(const uint8_t* data, size_t size)
{
    // Any progress resets waitedMs, so the write gives up only after WriteGiveUpMs without a
    // single octet taken, not after that long in total.
    const int fd = pty_.master();
    size_t done = 0;
    int waitedMs = 0;
    // Counted before they leave, as the frames are recorded: the host may read them and
    // look at the counter before this thread runs again after the write. Octets that
    // never leave are taken off again.
    octetsSent_ += uint64_t(size);
    while (done < size && !stopFlag_) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0) {
            done += size_t(n);
            waitedMs = 0;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            trace("write failed: %s", std::strerror(errno));
            break;
        }
        if (waitedMs >= WriteGiveUpMs) {
            trace("write: nobody reads the line, %zu octets dropped", size - done);
            break;
        }
        struct pollfd pfd = {fd, POLLOUT, 0};
        ::poll(&pfd, 1, WritePollMs);
        waitedMs += WritePollMs;
    }
    octetsSent_ -= uint64_t(size - done);
}

// The line octets are encoded now, with the fault applied, but silence is checked when the task
// runs: a frame whose due time falls within a silence is not sent even if it was queued before the
// silence began.
void BoardEmulator::queueFrame(SentFrame frame, FrameFault fault, Clock::time_point due, bool keyMaterial)
{
    frame.frameFault = fault;
    frame.raw = encodeFrame(frame.packet, fault);
    schedule(due, [this, frame, keyMaterial, due]() mutable {
        // Recorded before the octets leave, so that a host holding them finds the record.
        frame.time = Clock::now();
        trace("sent flags=0x%02x seq=%u payload=[%s]%s", frame.flags, frame.sequence,
              hex(frame.payload, keyMaterial).c_str(),
              frame.frameFault == FrameFault::None ? "" : " (damaged frame)");
        // Copied before frame is moved into sent_.
        const std::vector<uint8_t> raw = frame.raw;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (silentNow()) {
                trace("silent: frame seq=%u not sent", frame.sequence);
                return;
            }
            sent_.push_back(std::move(frame));
            trimRecords();
        }
        changed_.notify_all();
        writeOctets(raw, due);
    });
}

// A command handler on the reader thread that sends during dispatch has its indication held back
// until the answer has been queued, so the host gets the answer first. From any other thread, or
// outside dispatch, the indication goes out at once.
void BoardEmulator::sendIndication(const std::vector<uint8_t>& payload)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (inDispatch_ && std::this_thread::get_id() == readerId_) {
            deferredIndications_.push_back(payload);
            return;
        }
    }
    sendIndicationNow(payload);
}

void BoardEmulator::sendIndicationAfter(const std::vector<uint8_t>& payload, int delayMs)
{
    if (delayMs <= 0) {
        sendIndicationNow(payload);
        return;
    }
    schedule(Clock::now() + std::chrono::milliseconds(delayMs), [this, payload] { sendIndicationNow(payload); });
}

// The indication is enciphered whenever a session exists. The sequence counter advances even for a
// packet too long to send, and the next queued frame fault is taken here.
void BoardEmulator::sendIndicationNow(const std::vector<uint8_t>& payload)
{
    std::optional<Key> key;
    uint8_t sequence;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        key = session_;
        sequence = indicationSequence_++;
    }
    const uint8_t flags = key ? uint8_t(FlagIndication | FlagEnciphered) : FlagIndication;
    SentFrame frame;
    frame.indication = true;
    frame.flags = flags;
    frame.sequence = sequence;
    frame.payload = payload;
    frame.packet = buildPacket(flags, sequence, payload, key ? &*key : nullptr);
    if (frame.packet.size() > MaxPacketLength) {
        std::fprintf(stderr, "[BoardEmu] indication of %zu bytes not sent: packet over %zu bytes\n", payload.size(),
                     MaxPacketLength);
        return;
    }
    queueFrame(std::move(frame), takeFrameFault(), Clock::now());
}

// Uses the session key whenever one exists and leaves the flags as given. It takes no fault from
// the queue and, unlike indications, does not check MaxPacketLength.
void BoardEmulator::sendPacket(uint8_t flags, uint8_t sequence, const std::vector<uint8_t>& payload, FrameFault fault)
{
    std::optional<Key> key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        key = session_;
    }
    SentFrame frame;
    frame.indication = (flags & FlagIndication) != 0;
    frame.flags = flags;
    frame.sequence = sequence;
    frame.payload = payload;
    frame.packet = buildPacket(flags, sequence, payload, key ? &*key : nullptr);
    if ((flags & FlagEnciphered) && !key)
        trace("sendPacket: flagged enciphered without a session, sent in plain");
    queueFrame(std::move(frame), fault, Clock::now());
}

// data is sent as a ready packet. Its first two bytes are copied into flags and sequence only for
// the record; shorter data leaves those at their defaults.
void BoardEmulator::sendFrame(const std::vector<uint8_t>& data, FrameFault fault)
{
    SentFrame frame;
    frame.packet = data;
    if (data.size() >= 2) {
        frame.flags = data[0];
        frame.sequence = data[1];
    }
    queueFrame(std::move(frame), fault, Clock::now());
}

void BoardEmulator::sendRaw(const std::vector<uint8_t>& octets)
{
    schedule(Clock::now(), [this, octets] { writeOctets(octets); });
}

void BoardEmulator::trickleJunk(int durationMs, int intervalMs)
{
    scheduleJunk(Clock::now(), durationMs, intervalMs);
}

// Schedules one single-octet write at each interval: a duration of 50 with an interval of 20
// writes at 0, 20 and 40 ms. A duration of 0 or less schedules nothing, and an interval below 1
// counts as 1.
void BoardEmulator::scheduleJunk(Clock::time_point from, int durationMs, int intervalMs)
{
    if (intervalMs < 1)
        intervalMs = 1;
    for (int t = 0; t < durationMs; t += intervalMs)
        schedule(from + std::chrono::milliseconds(t), [this] { writeOctets({JunkOctet}); });
}

// ---- Input -------------------------------------------------------------------------------

void BoardEmulator::readerLoop()
{
    // readerId_ lets sendIndication recognise this thread. Frames are handled inline here, so a
    // slow handler holds up reading.
    keepSleepsTight();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        readerId_ = std::this_thread::get_id();
    }
    const int fd = pty_.master();
    uint8_t buffer[256];
    while (!stopFlag_) {
        struct pollfd pfd = {fd, POLLIN, 0};
        const int ready = ::poll(&pfd, 1, ReadPollMs);
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            feedOctets(buffer, size_t(n), Clock::now());
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            continue;
        } else {
            // EIO: no slave open at the moment; keep draining once one is
            ::usleep(ReadPollMs * 1000);
        }
    }
}

// rxClock_ is when the current octet has finished arriving. After the line has been idle it
// restarts at readAt; octets read in bulk keep it running ahead. For example, 12 octets read at t
// at 9600 baud put the closing flag at about t + 12.5 ms, and the frame is acted on only then.
// octetsReceived_ counts every octet read, even when stop cuts the loop short.
void BoardEmulator::feedOctets(const uint8_t* data, size_t size, Clock::time_point readAt)
{
    octetsReceived_ += size;
    const auto perOctet = octetTime();
    if (perOctet.count() != 0 && rxClock_ < readAt)
        rxClock_ = readAt;
    for (size_t i = 0; i < size && !stopFlag_; ++i) {
        rxClock_ += perOctet;
        if (auto frame = deframer_.feed(data[i])) {
            // The board acts on a frame once its closing flag has arrived.
            if (perOctet.count() != 0)
                sleepUntilExactly(rxClock_);
            onFrame(*frame);
        }
    }
}

// Every frame is recorded, even one with a bad FCS, and discarded_ is updated before the frame is
// examined. A bad FCS or a frame shorter than a packet header gets no answer.
void BoardEmulator::onFrame(const EmuDeframer::Frame& frame)
{
    const auto now = Clock::now();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ReceivedFrame rec;
        rec.time = now;
        rec.raw = frame.raw;
        rec.data = frame.data;
        rec.fcsOk = frame.fcsOk;
        rec.overlong = frame.overlong;
        frames_.push_back(std::move(rec));
        trimRecords();
        discarded_ = deframer_.discardedOctets();
    }
    changed_.notify_all();
    if (!frame.fcsOk) {
        trace("received a frame with a bad FCS (%zu octets on the line)", frame.raw.size());
        return;
    }
    if (frame.data.size() < PacketHeaderLength) {
        trace("received a frame of %zu bytes: too short for a packet", frame.data.size());
        return;
    }
    handlePacket(frame.data, frame.raw, now);
}

// The steps run in a fixed order: the cache and replay check, decoding, silence, the repeat
// answer, the restart trigger, readability, dispatch, the cache update, recording, the answer,
// deferred indications, and afterAnswer. Each request is recorded before anything is sent for it.
void BoardEmulator::handlePacket(const std::vector<uint8_t>& data, const std::vector<uint8_t>& raw,
                                 Clock::time_point time)
{
    std::optional<Key> key;
    bool repeated = false;
    uint8_t cachedFlags = 0;
    std::vector<uint8_t> cachedPayload;
    bool cachedNoAnswer = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        key = session_;
        // A silent board hears nothing: the replay waits for a request it hears.
        const bool replay = replayNext_ && !silentNow();
        // replayNext_ stays set only if it was set and not used just now.
        replayNext_ = replayNext_ && !replay;
        // If the cache is off or holds nothing, a replay is used up without any effect.
        if (cacheOn_ && cacheValid_ && (data == cacheRequest_ || replay)) {
            // A replayed request stands for the last one from now on: its
            // retransmission is answered the same way.
            cacheRequest_ = data;
            repeated = true;
            cachedFlags = cacheAnswerFlags_;
            cachedPayload = cacheAnswerPayload_;
            cachedNoAnswer = cacheNoAnswer_;
        }
    }

    Request req;
    req.time = time;
    req.raw = raw;
    req.flags = data[0];
    req.enciphered = (data[0] & FlagEnciphered) != 0;
    auto decoded = decodePacket(data, key ? &*key : nullptr);
    req.sequence = decoded->sequence;
    req.crcOk = decoded->crcOk;
    // A wrong size field leaves the payload empty, so every later length check fails.
    if (decoded->sizeOk)
        req.payload = decoded->payload;
    const bool keyMaterial = isHandshake(req.payload);
    trace("received flags=0x%02x seq=%u payload=[%s]%s", req.flags, req.sequence,
          hex(req.payload, keyMaterial).c_str(),
          req.crcOk ? "" : " (unreadable)");

    bool silent;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        silent = silentNow();
    }
    // A silenced request is only recorded: the cache, the restart trigger and the command are left
    // untouched.
    if (silent) {
        req.silenced = true;
        record(std::move(req));
        return;
    }

    if (repeated) {
        // The host did not get our answer and sent the very same packet again: answer it
        // again without running the command twice.
        req.repeated = true;
        // The answer is sent again with its cached flags; a cached noAnswer sends nothing.
        const uint8_t sequence = req.sequence;
        record(std::move(req));
        if (!cachedNoAnswer)
            sendAnswer(sequence, cachedFlags, cachedPayload, keyMaterial);
        return;
    }

    bool restartNow = false;
    if (req.crcOk && req.payload.size() >= 2) {
        std::lock_guard<std::mutex> lock(mutex_);
        restartNow = restartOn_ && *restartOn_ == commandKey(req.payload[0], req.payload[1]);
        if (restartNow) {
            restartOn_.reset();
        }
    }
    if (restartNow) {
        trace("restart on request [%s]", hex(req.payload).c_str());
        restart();
    }

    // An enciphered request was deciphered with the key held before the restart, and restart()
    // drops that key, so such a request gets an authentication failure. A plain request that
    // triggers the restart is still run, after the restart.
    const bool readable = req.crcOk && (!req.enciphered || (decoded->deciphered && !restartNow));
    if (!readable) {
        // Enciphered without a session, not whole blocks, size or CRC-8 wrong: the board
        // cannot authenticate the packet.
        req.rejected = true;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            cacheValid_ = false;
        }
        const uint8_t sequence = req.sequence;
        record(std::move(req));
        sendAuthFailed(sequence);
        return;
    }

    {
        std::lock_guard<std::mutex> lock(mutex_);
        // While this is set, sendIndication on this thread defers instead of sending.
        inDispatch_ = true;
    }
    Answer answer;
    try {
        answer = runCommand(req);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[BoardEmu] command handler threw: %s; no answer\n", e.what());
        // The cache then holds noAnswer, so a retransmission of the same request gets no answer
        // either.
        answer = Answer::none();
    }
    std::vector<std::vector<uint8_t>> indications;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        inDispatch_ = false;
        indications.swap(deferredIndications_);
    }

    // The answer is enciphered exactly when the request was.
    const uint8_t flags = req.enciphered ? FlagEnciphered : 0;
    if (answer.authFailed) {
        req.rejected = true;
        std::lock_guard<std::mutex> lock(mutex_);
        cacheValid_ = false;
    } else {
        std::lock_guard<std::mutex> lock(mutex_);
        cacheValid_ = true;
        cacheRequest_ = data;
        cacheAnswerFlags_ = flags;
        cacheAnswerPayload_ = answer.payload;
        // With repeatUnanswered, the first request is answered but its retransmission is not.
        cacheNoAnswer_ = answer.noAnswer || answer.repeatUnanswered;
    }
    // Recorded before the answer leaves, so that a host holding the answer finds its request.
    const uint8_t sequence = req.sequence;
    record(std::move(req));
    if (answer.authFailed)
        sendAuthFailed(sequence);
    else if (!answer.noAnswer && answer.delayMs > 0) {
        AnswerFault fault = takeAnswerFault();
        fault.delayMs += answer.delayMs;
        emitAnswer(sequence, flags, answer.payload, fault, keyMaterial);
    } else if (!answer.noAnswer)
        sendAnswer(sequence, flags, answer.payload, keyMaterial);
    // Deferred indications are queued after the answer; with equal due times the task counter
    // keeps them behind it.
    for (auto& indication : indications)
        sendIndicationNow(indication);
    // Run last, so that the reboot's scheduled restart comes after its success answer has been
    // queued with the session key.
    for (auto& after : answer.afterAnswer)
        after();
}

void BoardEmulator::record(Request req)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(std::move(req));
        trimRecords();
    }
    changed_.notify_all();
}

// Dispatch order is the cipher check, counting, the handshake, then a registered handler, the
// built-in commands, fallback_, and finally CodeCommandUnknown.
Answer BoardEmulator::runCommand(Request& req)
{
    if (req.payload.size() < 2)
        return Answer::code(CodeInvalidArgument);
    const uint8_t category = req.payload[0];
    const uint8_t command = req.payload[1];
    const uint16_t id = commandKey(category, command);
    CommandHandler handler;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A plain request for a command that requires a cipher is refused before being counted.
        if (!req.enciphered && cipherRequired_.count(id)) {
            req.rejected = true;
            return Answer::authenticationFailed();
        }
        ++executions_[id];
        auto it = handlers_.find(id);
        if (it != handlers_.end())
            handler = it->second;
    }
    // The handshake is always built in; a handler registered for it is never called.
    if (id == commandKey(CategorySession, CommandHandshake))
        return handshake(req);
    if (handler)
        return handler(req);
    bool handled = false;
    Answer answer = builtin(req, handled);
    if (handled)
        return answer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler = fallback_;
    }
    if (handler)
        return handler(req);
    return Answer::code(CodeCommandUnknown);
}

Answer BoardEmulator::builtin(const Request& req, bool& handled)
{
    const uint8_t category = req.payload[0];
    const uint8_t command = req.payload[1];
    // handled stays true for the echo and reboot commands even when they answer
    // CodeInvalidArgument.
    handled = true;
    const bool echo = (category == CategoryDevice && command == CommandDeviceHeartbeat) ||
                      (category == CategoryManagement && command == CommandMgmtHeartbeat);
    if (echo) {
        if (req.payload.size() != EchoRequestLength)
            return Answer::code(CodeInvalidArgument);
        // The answer is CodeSuccess followed by the four argument bytes.
        return Answer::code(CodeSuccess, std::vector<uint8_t>(req.payload.begin() + 2, req.payload.end()));
    }
    if (category == CategoryManagement && command == CommandReboot) {
        // The argument, read little-endian, must equal RebootGuardWord.
        if (req.payload.size() != EchoRequestLength || argument32(req.payload, 2) != RebootGuardWord)
            return Answer::code(CodeInvalidArgument);
        int delayMs;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            delayMs = rebootDelayMs_;
        }
        Answer answer = Answer::code(CodeSuccess);
        // The restart is scheduled only once the answer has been queued, delayed by the
        // rebootDelayMs_ read when the request arrived.
        answer.afterAnswer.push_back([this, delayMs] {
            schedule(Clock::now() + std::chrono::milliseconds(delayMs), [this] { restart(); });
        });
        return answer;
    }
    handled = false;
    return Answer{};
}

// The host's 16 bytes go through deriveCKey to give cKey, and the new session key is enciphered
// with cKey for the answer. The session is set even when the handshake fault damages the answer;
// only NoAnswer, which returns earlier, leaves the old session in place. WrongCKey flips the first
// byte of cKey, CodeOnly sends no key, and ShortKey cuts it to 12 bytes.
Answer BoardEmulator::handshake(const Request& req)
{
    if (req.payload.size() != HandshakeRequestLength)
        return Answer::code(CodeInvalidArgument);
    const HandshakeFault fault = takeHandshakeFault();
    if (fault == HandshakeFault::NoAnswer)
        return Answer::none();

    Key rKey;
    std::copy(req.payload.begin() + 2, req.payload.end(), rKey.begin());
    Key cKey = deriveCKey(rKey);
    if (fault == HandshakeFault::WrongCKey)
        cKey[0] ^= 0xFF;
    Key pKey;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The cache is invalidated so that no answer from before the handshake is replayed.
        pKey = fixedKey_ ? *fixedKey_ : randomKey();
        session_ = pKey;
        cacheValid_ = false;
    }
    std::vector<uint8_t> wrapped(pKey.begin(), pKey.end());
    encipherBlocks(wrapped, 0, cKey);
    if (fault == HandshakeFault::CodeOnly)
        wrapped.clear();
    else if (fault == HandshakeFault::ShortKey)
        wrapped.resize(ShortKeyLength);
    trace("handshake: new session%s", fault == HandshakeFault::None ? "" : " (answer damaged on purpose)");
    return Answer::code(CodeSuccess, wrapped);
}

// Takes an answer fault but forces authFailed, so the packet carries only the flag, with an empty
// payload and no cipher.
void BoardEmulator::sendAuthFailed(uint8_t sequence)
{
    AnswerFault fault = takeAnswerFault();
    fault.authFailed = true;
    emitAnswer(sequence, FlagAuthenticationFailed, {}, fault);
}

void BoardEmulator::sendAnswer(uint8_t sequence, uint8_t flags, const std::vector<uint8_t>& payload,
                               bool keyMaterial)
{
    emitAnswer(sequence, flags, payload, takeAnswerFault(), keyMaterial);
}

// Junk is scheduled even when the answer is dropped. A dropped answer returns before
// takeFrameFault, so it leaves any queued frame fault for the next frame.
void BoardEmulator::emitAnswer(uint8_t sequence, uint8_t flags, const std::vector<uint8_t>& payload,
                               const AnswerFault& fault, bool keyMaterial)
{
    const auto now = Clock::now();
    if (fault.junkMs > 0)
        scheduleJunk(now, fault.junkMs, fault.junkIntervalMs);
    if (fault.drop) {
        trace("answer to seq=%u dropped on purpose", sequence);
        return;
    }
    // A frame fault carried by the answer fault takes precedence over the queue, which is then
    // left as it is.
    FrameFault frameFault = fault.frameFault != FrameFault::None ? fault.frameFault : takeFrameFault();

    std::optional<Key> key;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        key = session_;
    }
    SentFrame frame;
    if (fault.authFailed) {
        flags = FlagAuthenticationFailed;
        frame.packet = buildPacket(flags, sequence, {}, nullptr);
    } else {
        PacketOptions options;
        options.wrongCrc = fault.wrongCrc;
        options.sizeTooLarge = fault.sizeTooLarge;
        if (frameFault == FrameFault::Overlong)
            options.minimumLength = OverlongDataLength + 1;
        // Wraps modulo 256: sequence 255 with an offset of 2 becomes 1.
        sequence = uint8_t(sequence + fault.sequenceOffset);
        if ((flags & FlagEnciphered) && !key) {
            // The session went away (restart) between request and answer: nothing to encipher with.
            trace("answer to seq=%u not sent: no session key any more", sequence);
            return;
        }
        frame.payload = payload;
        frame.packet = buildPacket(flags, sequence, payload, key ? &*key : nullptr, options);
    }
    frame.flags = flags;
    frame.sequence = sequence;
    // Overlong frames are exempt, because they are meant to exceed the limit.
    if (frame.packet.size() > MaxPacketLength && frameFault != FrameFault::Overlong) {
        std::fprintf(stderr, "[BoardEmu] answer of %zu bytes not sent: packet over %zu bytes\n", payload.size(),
                     MaxPacketLength);
        return;
    }
    const auto due = now + std::chrono::milliseconds(fault.delayMs > 0 ? fault.delayMs : 0);
    // A repeat sends two copies with the same frame fault, the second repeatAfterMs later; each
    // copy is checked for silence at its own time.
    if (fault.repeatAfterMs >= 0)
        queueFrame(frame, frameFault, due, keyMaterial);
    queueFrame(std::move(frame), frameFault,
               fault.repeatAfterMs >= 0 ? due + std::chrono::milliseconds(fault.repeatAfterMs) : due, keyMaterial);
}

}  // namespace BoardEmu
