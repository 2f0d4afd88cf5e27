#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "HDLC.h"
#include "RingBuffer.h"
#include "SerialPort.h"
#include "Signal.h"
#include "coinboard/DriverConfig.h"
#include "coinboard/FrameFlags.h"
#include "coinboard/LinkPacket.h"
#include "common/ErrorCode.h"
#include "common/Logger.h"

namespace CoinBoard {

// The link to the coin board over one serial device.
//
// Commands go out on the caller's thread, one exchange on the wire at a
// time (transmit). A listener thread reads the device, deframes and checks
// every packet, completes the waiting exchange or announces an indication.
// A session thread watches the device node, reopens the device when the
// node comes back, is replaced, or the line hangs up, and renews the session
// key by a handshake whenever no valid session exists.
class Driver : public Common::Logger {
public:
    // Accepted board indications: payload (kind byte first) and the flags
    // byte as received. Emitted on the listener thread: a slot must not
    // call transmit().
    Signal<const std::vector<uint8_t>&, FrameFlags> indicationReceived;
    // The device was reopened after its node came back or was replaced, or
    // after the line hung up (session thread). A new handshake follows.
    Signal<> deviceReopened;
    // The link became active (true) or was lost (false). Slots must not wait
    // for a transmission: the emitting thread may hold the link.
    Signal<bool> activeChanged;

    static constexpr size_t HistoryCapacity = 31;
    static constexpr std::chrono::milliseconds DefaultAnswerWait {6000};

    explicit Driver(std::string devicePath);
    ~Driver() override;
    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;

    // What start does when the device cannot be opened.
    enum class OpenFailure {
        // Throws std::invalid_argument (call stop() before starting again).
        Throw,
        // Starts the threads all the same: the session thread opens the
        // device once it can, as after a replug.
        KeepTrying,
    };
    // Opens the device and starts both threads.
    void start(OpenFailure onFailure = OpenFailure::Throw);
    // Stops and joins both threads and closes the device. Not from the
    // driver's own threads or from a slot of its signals.
    void stop();

    bool isActive() const;
    bool isRunning() const;
    const uint8_t* getSession() const;

    // One key handshake; takes the link like a transmission does.
    Common::ErrorCode handshake();

    void configSet(DriverConfig config);
    DriverConfig configGet() const;

    // Sends one command (2 to 200 bytes, category byte first) and waits for
    // its answer; on success answer holds the answer's payload, code byte
    // first. flags is FrameFlags::None or FrameFlags::Encrypted. When sent is
    // given it tells whether the command went out on the line at all, which a
    // time-out alone does not (the link may have been refused before sending).
    //
    // The link goes to the waiting commands before the next segment of a
    // bulk transfer, so that a long transfer starves neither the status
    // poller nor a request, and the engine's stop gets the link first.
    enum class Lane { Command, Bulk };
    Common::ErrorCode transmit(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer, FrameFlags flags,
                               bool* sent = nullptr, Lane lane = Lane::Command);

    void debugDump();
    void reopen();

    // Framing sinks; user is the driver. The octet sink collects the frame
    // being sent, which goes to the line in one write once it is whole.
    static void hdlcWriteChar(char octet, void* user);
    static void hdlcFrameReceived(const uint8_t* data, unsigned short length, void* user);
    // Listener: a block read from the line, fed to the deframer octet by
    // octet in order; every good frame goes through the reception checks.
    void octetsReceived(const uint8_t* data, size_t length);
    // The reception checks for one received packet (listener thread).
    void onHdlcFrameReceived(std::vector<uint8_t> packet);

    static std::vector<uint8_t> encipherKey(const LinkKey& key, const std::vector<uint8_t>& bytes);
    static std::vector<uint8_t> decipherKey(const LinkKey& key, const std::vector<uint8_t>& bytes);
    bool frameReceivedDecrypt(std::vector<uint8_t>& bytes);
    bool frameReceivedCheckHash(const std::vector<uint8_t>& packet, const std::vector<uint8_t>& payload);
    static std::optional<uint8_t> frameReceivedCheckSequence(const std::vector<uint8_t>& packet);

    static LinkKey generateRandomKey();
    static LinkKey theSecretAlgorithm(const LinkKey& rKey);

    // Test seam: the wait for each answer (6 s in service). Not a setting.
    void setAnswerWait(std::chrono::milliseconds wait);
    // How long one sending waits for its answer; an exchange sends at most
    // twice.
    std::chrono::milliseconds answerWait() const;
    // Bounds every exchange for a stop that must end in time: none is sent
    // (nor sent again) from `sendBy` on, and one on the line ends without
    // its answer at `endBy`. clearExchangeLimits lifts both.
    void limitExchanges(std::chrono::steady_clock::time_point sendBy, std::chrono::steady_clock::time_point endBy);
    // The same, except that while the board has sent nothing since this
    // call, both times are brought forward to `silentBy`: a board that is
    // silent does not hold a stop for the time one that answers may take.
    // Nor is anything sent after an exchange that went unanswered under
    // these limits, until the board is heard again.
    void limitExchanges(std::chrono::steady_clock::time_point sendBy, std::chrono::steady_clock::time_point endBy,
                        std::chrono::steady_clock::time_point silentBy);
    void clearExchangeLimits();
    // Time the stop spends waiting for something other than the board (a
    // slow disk) is not the board's: from `since` on, once the wait has
    // lasted `noticed`, every limit of limitExchanges moves on with the
    // clock; resumeExchangeLimits ends the wait and moves the limits later
    // by `held` for good (what exchangeLimitsPaused said just before).
    void pauseExchangeLimits(std::chrono::steady_clock::time_point since, std::chrono::steady_clock::duration noticed);
    std::chrono::steady_clock::duration exchangeLimitsPaused() const;
    void resumeExchangeLimits(std::chrono::steady_clock::duration held);
    // The time from which limitExchanges lets nothing more be sent, brought
    // forward to the silent board's time while the board has sent nothing
    // since the call, and to the end of an unanswered exchange while the
    // board has sent nothing since; none without a limit.
    std::optional<std::chrono::steady_clock::time_point> sendingEnds() const;

private:
    // A limit of limitExchanges in force now, with the silent board's time.
    std::chrono::steady_clock::rep limitTicks(const std::atomic<std::chrono::steady_clock::rep>& limit) const;
    struct Completion;
    enum class LinkTaken { Held, QuickFail, NotRunning };

    LinkTaken takeLink(std::unique_lock<std::mutex>& lock, Lane lane = Lane::Command);
    // Lets go of the link and wakes the callers waiting for it.
    void releaseLink(std::unique_lock<std::mutex>& lock);
    bool sendingLimited() const;
    Common::ErrorCode handshakeLocked();
    // One handshake exchange; replayed tells that the board answered it with
    // a replay of an earlier answer.
    Common::ErrorCode handshakeOnce(bool& replayed);
    Common::ErrorCode transmitInternal(const std::vector<uint8_t>& command, std::vector<uint8_t>& answer,
                                       FrameFlags flags, bool secret = false, bool* sent = nullptr);
    Common::ErrorCode endWithoutLink();
    void emitActiveChanged(bool state);
    void timedOut(bool wasActive);
    bool waitFor(const std::shared_ptr<Completion>& completion, std::chrono::milliseconds wait);
    void sendFrame(const std::vector<uint8_t>& packet);
    // Writes the collected frame, taking as many writes as a full line needs.
    void writeFrame();
    bool callResponseHook(Common::ErrorCode ec, const std::vector<uint8_t>& bytes);
    bool openPort();
    void listenerFunction();
    void sessionFunction();
    void sleepUnlessStopped(std::chrono::milliseconds duration);
    // Session thread: sleeps up to duration, waking early when the listener
    // reports a hung-up line.
    void sleepUnlessHungUp(std::chrono::milliseconds duration);
    // Listener: waits while the port is being reopened or there is no usable
    // line, and then forgets any frame begun; false when the driver stops.
    bool waitForLine();
    // The line can carry no exchange: it hung up or the port is closed.
    bool lineDown() const;
    // Listener, with the port shared: the line hung up.
    void lineHungUp();
    // The path now names another node than the one the port has open.
    bool nodeReplaced();
    bool reopenDue();
    // The link is no longer authenticated: no session, not active.
    void dropSession();
    void trace(const std::string& line, bool toHistory);
    void traceError(const std::string& line);
    void dropPacket(const std::vector<uint8_t>& packet, uint8_t flags, const std::string& reason);
    std::string shownBytes(const std::vector<uint8_t>& bytes, bool secret) const;
    // Whether a received answer may belong to a handshake (packet of at least
    // the header's length).
    bool isSecret(const std::vector<uint8_t>& packet) const;
    LinkKey currentKey() const;

    std::atomic<bool> running {false};
    std::atomic<bool> active {false};
    std::atomic<bool> retransmissionActive {false};
    Keelbase::RingBuffer<std::string> history {HistoryCapacity};
    SerialPort port;
    DriverConfig config;
    std::string devicePath;
    std::mutex transmitMutex;
    // Waiting callers sleep until the link is released (or the lock poll
    // period passes): the link goes from one exchange to the next without
    // a pause. A bulk segment leaves it to a waiting command.
    std::mutex handoverMutex;
    std::condition_variable handover;
    uint64_t handoverGeneration = 0;                  // under handoverMutex
    std::atomic<size_t> commandsWaiting {0};
    HdlcContext rxContext {};
    HdlcContext txContext {};
    // The frame being sent, as the octet sink collects it; used by the holder
    // of transmitMutex. Room for the longest frame a receiver takes, every
    // octet escaped; a longer one is never written.
    static constexpr size_t MaxFrameOctets = 2 + 2 * HDLC_MAX_FRAME_OCTETS;
    std::array<uint8_t, MaxFrameOctets> txFrame {};
    size_t txFrameLength = 0;
    bool txFrameOverflow = false;
    std::thread listener;
    std::thread session;
    LinkKey sessionKey {};
    std::atomic<bool> sessionValid {false};
    std::atomic<bool> responsePending {false};
    std::atomic<uint8_t> currentSequence {0};
    std::atomic<uint8_t> nextSequence {0};
    std::function<void(Common::ErrorCode, std::vector<uint8_t>)> responseCallback;
    std::atomic<bool> rxActivity {false};

    // Kept for the driver's life, not reset by stop() or start().
    bool existed = true;                              // session thread only
    Common::ErrorCode previousEc = Common::Success;   // under transmitMutex
    size_t attempts = 0;                              // under transmitMutex

    mutable std::mutex historyMutex;
    mutable std::mutex configMutex;
    mutable std::mutex keyMutex;
    std::mutex callbackMutex;
    // The sequence number of the exchange whose hook is installed: an answer
    // checked against the previous number just before a new exchange took
    // the next one must not complete the new exchange.
    uint8_t responseSequence = 0;                          // under callbackMutex
    std::mutex lifecycleMutex;
    // Readers and writers of the port share it; closing and opening take it
    // alone. portPaused keeps the listener from queueing ahead of a reopen.
    std::shared_mutex portMutex;
    std::atomic<bool> portPaused {false};
    std::atomic<bool> portOpen {false};
    // Set while a handshake is on the wire: its bytes are key material.
    std::atomic<bool> secretExchange {false};
    // Sequence numbers last used by a handshake: an answer that carries one
    // arrives late or twice, and still holds key material.
    std::array<std::atomic<bool>, 256> secretSequences {};
    std::atomic<int64_t> answerWaitMs {DefaultAnswerWait.count()};
    // limitExchanges' two times as steady-clock ticks; 0: no limit.
    std::atomic<std::chrono::steady_clock::rep> sendByTicks {0};
    std::atomic<std::chrono::steady_clock::rep> endByTicks {0};
    // The silent board's time of the last limitExchanges (0: none), when
    // that call was made, and when the board last sent a good frame.
    std::atomic<std::chrono::steady_clock::rep> silentByTicks {0};
    std::atomic<std::chrono::steady_clock::rep> limitedSinceTicks {0};
    std::atomic<std::chrono::steady_clock::rep> heardTicks {0};
    // The wait pauseExchangeLimits began (0: none), and how long it must
    // last before it moves the limits.
    std::atomic<std::chrono::steady_clock::rep> pausedSinceTicks {0};
    std::atomic<std::chrono::steady_clock::rep> pauseNoticedTicks {0};
    // When the last exchange under the silent board's limits ended without
    // its answer (0: none).
    std::atomic<std::chrono::steady_clock::rep> unansweredTicks {0};
    // The listener saw the line hang up; cleared by the next reopening.
    std::atomic<bool> hungUp {false};
    // A handshake succeeded since the last reopening, which therefore worked:
    // a new hang-up may be answered at once instead of after the retry period.
    std::atomic<bool> sessionSinceReopen {false};
    std::mutex reopenMutex;
    std::chrono::steady_clock::time_point lastReopen {};   // under reopenMutex
    std::string lastReopenError;                           // under reopenMutex
    std::mutex wakeMutex;
    std::condition_variable wake;
};

} // namespace CoinBoard
