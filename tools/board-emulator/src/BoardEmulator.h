#pragma once

// The emulated coin board: the board's side of the serial link on a pseudo-terminal.
//
// Tests (and the board-emulator executable) create one BoardEmulator on a path of their
// choice; the pty slave is published there as a symlink, so the host opens that path like
// the real device node. The emulator answers the host's requests on its own reader thread,
// records every frame and request it receives and every frame it sends, and can be told to
// misbehave in the ways a real line and a real board do (see the fault injection section).
//
// Threads: one reader thread drains the pty master at all times and runs the command
// handlers; one scheduler thread writes outgoing bytes (possibly delayed) and runs delayed
// board events (reboot, node restore). Every public member may be called from any thread,
// also from inside a command handler (which runs on the reader thread without any of the
// emulator's locks held) except stop(), which joins that thread.
//
// A request is recorded before its answer is handed to the line, and a sent frame before its
// octets are: a host that holds an answer finds both records.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EmuFraming.h"
#include "EmuPacket.h"
#include "EmuPty.h"

namespace BoardEmu {

using Clock = std::chrono::steady_clock;

// One decoded packet received from the host.
struct Request {
    Clock::time_point time;
    uint8_t flags = 0;
    uint8_t sequence = 0;               // as received when the packet could not be deciphered
    bool enciphered = false;            // flags & 0x02
    bool crcOk = false;                 // size fitted and the CRC-8 of the payload matched (after deciphering)
    std::vector<uint8_t> payload;       // plain payload (category, command, args); empty when it could not be read
    std::vector<uint8_t> raw;           // the frame's octets as received (escaped, with flags and FCS)
    bool repeated = false;              // answered from the retransmission cache, not executed
    bool rejected = false;              // answered with a packet flagged 0x04
    bool silenced = false;              // arrived while the board was silent: neither run nor answered
};

// What a command handler answers.
struct Answer {
    std::vector<uint8_t> payload;       // code byte + data
    bool noAnswer = false;              // send nothing
    bool authFailed = false;            // send a packet flagged 0x04 instead
    int delayMs = 0;                    // send the answer this much later
    bool repeatUnanswered = false;      // the host's retransmission of the request gets no answer
    // Run on the reader thread once the answer is queued (e.g. a board event that follows it).
    std::vector<std::function<void()>> afterAnswer;

    static Answer code(uint8_t codeByte, const std::vector<uint8_t>& data = {});
    static Answer none();
    static Answer authenticationFailed();
};

using CommandHandler = std::function<Answer(const Request&)>;

// One frame received from the host, whatever its fate.
struct ReceivedFrame {
    Clock::time_point time;
    std::vector<uint8_t> raw;           // octets on the line from the opening to the closing flag
    std::vector<uint8_t> data;          // unescaped octets without the FCS (good frames only)
    bool fcsOk = false;
    bool overlong = false;
};

// One frame the emulator wrote to the line.
struct SentFrame {
    Clock::time_point time;             // when it was handed to the line
    bool indication = false;            // false: an answer (or a raw frame sent by a test)
    uint8_t flags = 0;                  // flags byte as sent
    uint8_t sequence = 0;               // sequence byte before enciphering (as sent, faults included)
    std::vector<uint8_t> payload;       // plain payload
    std::vector<uint8_t> packet;        // packet as framed (enciphered when flagged 0x02)
    std::vector<uint8_t> raw;           // octets written to the line
    FrameFault frameFault = FrameFault::None;
};

// What to do to one answer. Every answer the emulator sends (also a cached resend, a 0x04
// answer and a handshake answer; not indications) takes the next plan from the queue.
// An answer that comes after the host gave up: a long delayMs for the first sending and
// drop for the answer to the host's retransmission.
struct AnswerFault {
    bool drop = false;                  // execute, cache, but send nothing
    int delayMs = 0;                    // send this much later (beyond the host's wait: a late answer)
    int junkMs = 0;                     // trickle junk octets for this long from the request on
    int junkIntervalMs = 2;             // one junk octet every this many ms
    int repeatAfterMs = -1;             // >= 0: send the same answer again this much after the first
    bool wrongCrc = false;              // CRC-8 byte wrong, FCS good
    int sequenceOffset = 0;             // +1 / -1: answer carries another sequence number
    bool sizeTooLarge = false;          // size byte one larger than the packet can hold
    bool authFailed = false;            // send a packet flagged 0x04 instead of the answer
    FrameFault frameFault = FrameFault::None;
};

enum class HandshakeFault {
    None,
    NoAnswer,       // the handshake request gets no answer at all
    CodeOnly,       // a 1-byte answer (the bare code)
    ShortKey,       // code + 12 bytes
    WrongCKey,      // the P-Key enciphered under a wrong C-Key (the board still uses the real one)
};

class BoardEmulator {
public:
    // Built-in commands (the emulator handles them itself unless a handler overrides them).
    static constexpr uint8_t CategoryDevice = 0x00;
    static constexpr uint8_t CategorySession = 0x01;
    static constexpr uint8_t CategoryManagement = 0x10;
    static constexpr uint8_t CommandHandshake = 0x00;       // 01 00 + R-Key
    static constexpr uint8_t CommandDeviceHeartbeat = 0x01;  // 00 01 + u32
    static constexpr uint8_t CommandMgmtHeartbeat = 0xF0;    // 10 F0 + u32
    static constexpr uint8_t CommandReboot = 0xFF;           // 10 FF + guard word
    static constexpr uint32_t RebootGuardWord = 0xB00710AD;
    // Answer code bytes the emulator itself produces.
    static constexpr uint8_t CodeSuccess = 0x00;
    static constexpr uint8_t CodeInvalidArgument = 0x81;
    static constexpr uint8_t CodeCommandUnknown = 0xF1;
    // The emulator never sends a longer packet (the host refuses frames over 249 octets).
    static constexpr size_t MaxPacketLength = 247;

    explicit BoardEmulator(std::string devicePath);   // path where the pty slave is published (symlink)
    ~BoardEmulator();                                  // stops, removes the symlink
    BoardEmulator(const BoardEmulator&) = delete;
    BoardEmulator& operator=(const BoardEmulator&) = delete;

    // Opens the pty, publishes the symlink and starts both threads; throws std::runtime_error
    // when the pty or the symlink cannot be made. A second start does nothing.
    void start();
    void stop();
    bool isRunning() const;
    const std::string& devicePath() const;
    std::string slavePath() const;                     // the /dev/pts/N behind the symlink (the last one)
    void setVerbose(bool on);                          // trace frames on standard error

    // ---- Command dispatch -------------------------------------------------------------
    // The emulator itself handles the session handshake (01 00), the device heartbeat (00 01),
    // management heartbeat (10 F0) and reboot (10 FF); everything else goes to the handler
    // registered for (category, command), else to the fallback, else is answered 0xF1.
    // A registered handler takes precedence over the built-ins except for the handshake.
    void setHandler(uint8_t category, uint8_t command, CommandHandler h);
    // The built-in answer to a heartbeat or the reboot command (the reboot then follows after
    // the reboot delay); 0xF1 for any other command. For handlers that wrap the built-ins.
    Answer builtinAnswer(const Request& req);
    void setFallbackHandler(CommandHandler h);
    // Whether a command must arrive enciphered (a plain request for it is answered flagged 0x04).
    // 10 F0 and 10 FF require it from the start.
    void setRequiresCipher(uint8_t category, uint8_t command, bool required);
    // How often (category, command) was executed (cached resends and rejected requests excluded).
    size_t executions(uint8_t category, uint8_t command) const;

    // ---- Session ----------------------------------------------------------------------
    bool hasSession() const;
    std::optional<Key> sessionKey() const;
    // The P-Key the next handshakes hand out; std::nullopt (the default): a fresh random one each time.
    void setFixedSessionKey(std::optional<Key> key);
    // stop() followed by start() is a board unplugged and plugged in again: the host's line
    // hangs up and a new pty appears at the same path; handlers, records and session stay.

    // Board restart: forgets the session key and the retransmission cache, runs restart hooks.
    void restart();
    void onRestart(std::function<void()> hook);
    // Restarts completed so far; a restart is counted after its hooks have run.
    size_t restartCount() const;
    bool waitForRestarts(size_t count, int timeoutMs) const;
    // Delay between the reboot command's answer and the board forgetting its key (default 100 ms).
    void setRebootDelay(int ms);
    // Whether a request repeating the previous one (same sequence number, same packet bytes)
    // gets the cached answer without running the command again (default on).
    void setRetransmissionCache(bool on);
    // The board takes a request for a retransmission by its sequence number alone, so a host
    // that restarted and drew the number of the board's last request gets that request's answer
    // again. This makes the next request such a one, whatever its number: it is not run, and it
    // and its retransmissions get the last answer again (under their own number, which is the
    // last one in the real case; enciphered under the board's key). Without a last answer
    // (none yet, or forgotten by a restart), the request runs as usual.
    void replayNextRequest();
    // The board restarts right as the next request of (category, command) reaches it, before
    // running it: restart() as above, and the request, enciphered under the key the board no
    // longer has, is answered flagged 0x04 (a plain one runs as usual). Once; a later call
    // replaces an armed one.
    void restartOnNext(uint8_t category, uint8_t command);

    // ---- Silence and power ------------------------------------------------------------
    // The board goes silent: requests (the handshake included) are recorded, flagged
    // silenced, but neither run nor answered, and nothing leaves the board: answers and
    // indications due meanwhile are dropped. For ms milliseconds, or (ms < 0) until
    // endSilence(). Board state is kept; a later call replaces the earlier one.
    void silence(int ms = -1);
    void endSilence();
    bool isSilent() const;
    // A power cut: silent for ms milliseconds, then a board restart (restart()), then
    // answering again. endSilence() during the cut ends it at once without the restart.
    void powerCut(int ms);

    // ---- Line pacing --------------------------------------------------------------------
    // Paces both directions as a serial line at this rate (10 bit times per octet: start,
    // 8 data bits, stop): an answer reaches the host no sooner than its octets take on the
    // line, and a request is run no sooner than its last octet would have arrived. 0, the
    // default: no pacing.
    void setBaudRate(unsigned baud);
    unsigned baudRate() const;
    // Octets moved so far, paced or not (junk and damaged frames included).
    uint64_t octetsSent() const;
    uint64_t octetsReceived() const;

    // ---- Indications and raw output ---------------------------------------------------
    // Flagged 0x03 (enciphered) with a session, 0x01 without. Called from inside a command
    // handler, it goes out right after that command's answer.
    void sendIndication(const std::vector<uint8_t>& payload);
    // Same, sent delayMs later (from inside a handler: that long after the call, so usually
    // after the answer); delayMs <= 0 sends at once, also from inside a handler, i.e. before
    // that command's answer.
    void sendIndicationAfter(const std::vector<uint8_t>& payload, int delayMs);
    // A packet with any flags/sequence; enciphered with the session key when flags has 0x02.
    void sendPacket(uint8_t flags, uint8_t sequence, const std::vector<uint8_t>& payload,
                    FrameFault fault = FrameFault::None);
    // One frame around arbitrary data (FCS and escapes by the board's framing).
    void sendFrame(const std::vector<uint8_t>& data, FrameFault fault = FrameFault::None);
    // Arbitrary octets, unframed.
    void sendRaw(const std::vector<uint8_t>& octets);
    // Junk octets (never 0x7D/0x7E), one every intervalMs for durationMs, starting now.
    void trickleJunk(int durationMs, int intervalMs = 2);

    // ---- Records ----------------------------------------------------------------------
    std::vector<Request> received() const;       // every request so far (also rejected ones)
    bool waitForRequests(size_t count, int timeoutMs) const;
    // Waits until pred(received()) holds; false on time-out.
    bool waitUntil(const std::function<bool(const std::vector<Request>&)>& pred, int timeoutMs) const;
    void clearReceived();                        // requests and received frames
    std::vector<ReceivedFrame> receivedFrames() const;
    uint64_t discardedOctets() const;            // octets of received frames with a bad FCS
    std::vector<SentFrame> sent() const;
    bool waitForSent(size_t count, int timeoutMs) const;
    void clearSent();
    // Keep at most this many entries in each record (oldest dropped first); 0, the default:
    // no limit. For long manual runs.
    void setRecordLimit(size_t entries);

    // ---- Device node ------------------------------------------------------------------
    // Remove / re-create the published symlink (re-creating optionally after a delay).
    void removeNode();
    void restoreNode(int afterMs = 0);
    bool nodePresent() const;

    // ---- Fault injection --------------------------------------------------------------
    // Frame level: the next `count` frames sent (answers, indications, raw frames) get `fault`.
    void injectFrameFault(FrameFault fault, int count = 1);
    // Answer level: the next `count` answers follow `fault`.
    void injectAnswerFault(const AnswerFault& fault, int count = 1);
    void dropAnswers(int count);
    void delayNextAnswer(int ms);
    // The next `count` handshakes (count < 0: all, until cleared) go wrong as `fault` says.
    void setHandshakeFault(HandshakeFault fault, int count = 1);
    void clearFaults();                          // frame, answer and handshake faults

private:
    void readerLoop();
    void schedulerLoop();
    void onFrame(const EmuDeframer::Frame& frame);
    void handlePacket(const std::vector<uint8_t>& data, const std::vector<uint8_t>& raw, Clock::time_point time);
    void record(Request req);
    void trimRecords();                     // with mutex_ held
    Answer runCommand(Request& req);
    Answer builtin(const Request& req, bool& handled);
    Answer handshake(const Request& req);
    void sendAuthFailed(uint8_t sequence);
    void sendAnswer(uint8_t sequence, uint8_t flags, const std::vector<uint8_t>& payload, bool keyMaterial);
    void emitAnswer(uint8_t sequence, uint8_t flags, const std::vector<uint8_t>& payload, const AnswerFault& fault,
                    bool keyMaterial = false);
    void sendIndicationNow(const std::vector<uint8_t>& payload);
    void queueFrame(SentFrame frame, FrameFault fault, Clock::time_point due, bool keyMaterial = false);
    void schedule(Clock::time_point due, std::function<void()> fn);
    void scheduleJunk(Clock::time_point from, int durationMs, int intervalMs);
    // Octets on the paced line from `ready` on (the moment the board had them),
    // or at once when the line is not paced.
    void writeOctets(const std::vector<uint8_t>& octets, Clock::time_point ready = Clock::now());
    void writeChunk(const uint8_t* data, size_t size);
    void feedOctets(const uint8_t* data, size_t size, Clock::time_point readAt);
    std::chrono::nanoseconds octetTime() const;   // 0 when not paced
    bool silentNow() const;                 // with mutex_ held
    FrameFault takeFrameFault();
    AnswerFault takeAnswerFault();
    HandshakeFault takeHandshakeFault();
    void trace(const char* fmt, ...) const __attribute__((format(printf, 2, 3)));
    // Bytes for a trace line; handshake keys appear as their length only.
    static std::string hex(const std::vector<uint8_t>& bytes, bool keyMaterial = false);

    const std::string path_;
    std::mutex lifecycleMutex_;             // start and stop, the pty itself
    EmuPty pty_;
    EmuDeframer deframer_;                  // reader thread only
    std::atomic<bool> stopFlag_{false};
    std::atomic<bool> verbose_{false};

    mutable std::mutex mutex_;              // guards everything below
    mutable std::condition_variable changed_;       // records grew, session changed
    std::condition_variable tasksChanged_;
    bool running_ = false;
    bool stopping_ = false;
    bool nodePresent_ = false;
    std::string slavePath_;
    uint64_t nodeGeneration_ = 0;
    std::thread reader_;
    std::thread scheduler_;
    std::thread::id readerId_;

    std::map<uint16_t, CommandHandler> handlers_;
    CommandHandler fallback_;
    std::set<uint16_t> cipherRequired_;
    std::map<uint16_t, size_t> executions_;

    std::optional<Key> session_;
    std::optional<Key> fixedKey_;
    std::vector<std::function<void()>> restartHooks_;
    size_t restarts_ = 0;
    int rebootDelayMs_ = 100;

    bool cacheOn_ = true;
    bool cacheValid_ = false;
    std::vector<uint8_t> cacheRequest_;     // the previous request's packet as received
    uint8_t cacheAnswerFlags_ = 0;
    std::vector<uint8_t> cacheAnswerPayload_;
    bool cacheNoAnswer_ = false;
    bool replayNext_ = false;               // replayNextRequest
    std::optional<uint16_t> restartOn_;     // restartOnNext: the command's key
    uint8_t indicationSequence_ = 0;

    bool inDispatch_ = false;               // the reader thread is running a command
    std::vector<std::vector<uint8_t>> deferredIndications_;

    std::deque<FrameFault> frameFaults_;
    std::deque<AnswerFault> answerFaults_;
    HandshakeFault handshakeFault_ = HandshakeFault::None;
    int handshakeFaultCount_ = 0;

    std::vector<Request> requests_;
    std::vector<ReceivedFrame> frames_;
    std::vector<SentFrame> sent_;
    uint64_t discarded_ = 0;
    size_t recordLimit_ = 0;

    std::multimap<std::pair<Clock::time_point, uint64_t>, std::function<void()>> tasks_;
    uint64_t taskCounter_ = 0;

    Clock::time_point silentUntil_{};       // silent while now is before it
    uint64_t silenceGeneration_ = 0;        // a pending end of a power cut no longer applies

    std::atomic<unsigned> baud_{0};
    std::atomic<uint64_t> octetsSent_{0};
    std::atomic<uint64_t> octetsReceived_{0};
    Clock::time_point txClock_{};           // scheduler thread: when the line is free again
    Clock::time_point rxClock_{};           // reader thread: when the last octet read arrived
};

}  // namespace BoardEmu
