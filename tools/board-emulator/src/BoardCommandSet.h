#pragma once

// The emulated board's command set: device (0x00), management (0x10), transaction (0x20),
// firmware updater (0xF0) and file (0xF1) commands, installed as handlers on a BoardEmulator.
//
// Every request is checked byte for byte (length and, through the emulator, whether it came
// enciphered); a request of the wrong length is answered 0x81. Commands told apart only by
// their length (20 01, 20 03, F0 02, 10 02) are told apart the same way here.
//
// What the board reports for its actions (code byte / state byte):
//   input that took a coin      0x00 / 0x06, payload channel, peripheral type, position
//   carousel or hopper drop     0x00 / 0x06, or 0x83 / 0x86 (no coin) from an empty stock
//   escrow                      0x00 / 0x06
//   pending input cancelled     0x40 / 0x0C, empty payload (action cancel, transaction stop
//                               or cancel)
//   timed action cut short      0x40 / 0x0C, empty payload (see Timed actions)
// A stopped or cancelled transaction finishes with state 0x06, plus 0x80 when one of its
// actions has the error bit, and its chain record (as the host builds it: inputs without
// arguments, drops with [position], escrows with [direction]) is hashed into the board's
// head. Scripted results (scriptActions) come before the stock rule.
//
// Timed actions (setActionTime; off by default, when every action finishes as its command
// arrives): the board runs its drops, escrow moves and scripted inputs one at a time, in the
// order they were added, each taking the time set for its kind. The command is answered at
// once with the action's index. Until its turn the action reads 0x01 (init), while it runs
// 0x03 (init|execute), and the transaction stays active; when its time is up it finishes with
// its result (decided then: the script taken when it was added, else the stock rule), its
// indication leaves, the coin moves (stock taken, escrow filled or emptied), and the next
// one starts. An input waiting for a coin and a stuck result stand aside: they hold up
// nobody and wait for nobody. A restart of the board leaves a running action running (one
// it forgets with its transaction is dropped).
//
// What a transaction stop, a transaction cancel or an action cancel does to the timed
// actions it meets (setStopCutsActions): off (the default), they run out first, at once and
// in order, with their normal results, and then the request goes on as without timing (an
// action cancel then meets a finished action, see setFinishedCancelCode). On, each one is
// cut short: finished 0x40 / 0x0C (the execute bit clear, as on a cancelled input: the
// board reports that nothing moved), no coin moves, and the chain record holds it so.
//
// Threads: the handlers run on the emulator's reader thread; timed actions finish on a
// thread of this object, started by the first setActionTime with a time; the test API may
// be called from any thread (every knob takes effect for the next request it concerns).
// Board state is guarded by one mutex. A handler's indications are sent once it is released;
// those of a timed action (and of appendAction) while it is held, so that they leave in the
// order the board finished things.

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "BoardEmulator.h"
#include "BoardState.h"

namespace BoardEmu {

// One scripted action result: what the board reports for the action.
struct ActionResult {
    uint8_t code = Board::ActionOk;
    uint8_t state = Board::ActionDone;
    Bytes payload;

    static ActionResult done() { return {}; }
    // An input that took a coin.
    static ActionResult coin(uint8_t channel, uint8_t type, uint8_t position)
    {
        return {Board::ActionOk, Board::ActionDone, {channel, type, position}};
    }
    // A drop that found no coin (0x83 / 0x86).
    static ActionResult noCoin() { return {Board::ActionCoinError, Board::ActionFailed, {}}; }
    // Ran and failed (default 0x82 / 0x86).
    static ActionResult failed(uint8_t code = Board::ActionHardwareError)
    {
        return {code, Board::ActionFailed, {}};
    }
    // Refused without running (default 0x82 / 0x84).
    static ActionResult notExecuted(uint8_t code = Board::ActionHardwareError)
    {
        return {code, Board::ActionNotExecuted, {}};
    }
    // Never finishes by itself (a drum that jams): only an action cancel or the transaction's
    // stop or cancel ends it.
    static ActionResult stuck() { return {Board::ActionOk, Board::ActionWaiting, {}}; }
};

// When the indications that a command produces leave the board.
enum class IndicationTiming {
    AfterAnswer,        // right after the command's answer (default)
    BeforeAnswer,       // before the command's answer
};

class BoardCommandSet {
public:
    static constexpr uint8_t CategoryDevice = 0x00;
    static constexpr uint8_t CategoryManagement = 0x10;
    static constexpr uint8_t CategoryTransaction = 0x20;
    static constexpr uint8_t CategoryOta = 0xF0;
    static constexpr uint8_t CategoryFile = 0xF1;

    // Installs every handler, the cipher requirements and a restart hook on the emulator,
    // which must outlive this object. Once this object is gone its handlers answer 0xF1 and
    // its restart hook does nothing, so the two may be destroyed in either order.
    explicit BoardCommandSet(BoardEmulator& emulator);
    ~BoardCommandSet();
    BoardCommandSet(const BoardCommandSet&) = delete;
    BoardCommandSet& operator=(const BoardCommandSet&) = delete;

    // Runs f on the board state under the state's lock (tests set and read state with it).
    template <typename F>
    auto withState(F f) -> decltype(f(std::declval<BoardState&>()))
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return f(state_);
    }

    // ---- Answer forcing ------------------------------------------------------------------
    // Request lengths (category and command bytes included) that tell the two forms of one
    // command apart, for the `length` argument below; AnyForm matches every request.
    static constexpr size_t AnyForm = 0;
    static constexpr size_t TransactionStatusForm = 10;   // 20 01 id
    static constexpr size_t ActionStatusForm = 11;        // 20 01 id index
    static constexpr size_t TransactionCancelForm = 14;   // 20 03 id 00 00 00 00
    static constexpr size_t ActionCancelForm = 11;        // 20 03 id index

    // The next `count` requests of (category, command) (count < 0: all, until cleared) of the
    // given length, after `skip` such requests that are served normally, are refused with
    // `code` without being executed. A code that the command's family counts as success
    // (0x00; also 0x01 for 0xF0 and 0xF1) replaces the code byte of the normal answer
    // instead. Reaches the built-in heartbeats (00 01, 10 F0) and the reboot (10 FF) too.
    // Several forcings of one command apply one after the other, in the order given.
    void forceCode(uint8_t category, uint8_t command, uint8_t code, int count = -1, int skip = 0,
                   size_t length = AnyForm);
    // Same, with the whole answer payload given (for malformed answers).
    void forceAnswer(uint8_t category, uint8_t command, const Bytes& payload, int count = 1, int skip = 0,
                     size_t length = AnyForm);
    // Same, answered with nothing at all and not executed (a reboot does not happen).
    // For an answer lost after the command ran, see BoardEmulator::dropAnswers.
    void forceNoAnswer(uint8_t category, uint8_t command, int count = 1, int skip = 0, size_t length = AnyForm);
    // Same, executed as usual, but the answer is lost on the line, and so is the answer to
    // the host's retransmission of the request (the board does not run it twice).
    void loseAnswer(uint8_t category, uint8_t command, int count = 1, int skip = 0, size_t length = AnyForm);
    // Same, executed as usual, the answer sent `delayMs` late; the host's retransmission
    // meanwhile gets no answer (a late answer the host has given up on).
    void delayAnswer(uint8_t category, uint8_t command, int delayMs, int count = 1, int skip = 0,
                     size_t length = AnyForm);
    void clearForced();
    // Runs f once, on the reader thread, when the next request of (category, command) has
    // been executed and before its answer and indications leave the board (what a host that
    // goes down right then leaves behind), or, with afterAnswer, once its answer has been
    // handed to the line and before the board reads the next request.
    void onExecuted(uint8_t category, uint8_t command, std::function<void()> f, bool afterAnswer = false);

    // ---- Peripherals ---------------------------------------------------------------------
    // The status byte the peripheral reports until a reset clears it (with its tamper flag).
    void setPeripheralStatus(uint8_t type, uint8_t position, uint8_t status);
    void setPeripheralId(uint8_t type, uint8_t position, const PeripheralIdBytes& id);
    // A fault no reset clears: `status` is reported (over any other) until clearPeripheralFault.
    void setPeripheralFault(uint8_t type, uint8_t position, uint8_t status);
    void clearPeripheralFault(uint8_t type, uint8_t position);
    // A reset of the peripheral (10 22) is answered with `code` and changes nothing, until
    // acceptPeripheralReset.
    void refusePeripheralReset(uint8_t type, uint8_t position, uint8_t code);
    void acceptPeripheralReset(uint8_t type, uint8_t position);
    // A drum error: the carousel reports 0x83. ClearedByAlign: a reset clears it only once the
    // align command (10 23 02 pos 05) arrived for that carousel; Stuck: neither clears it.
    // DrumError::None clears it at once.
    void setDrumError(uint8_t position, DrumError kind = DrumError::ClearedByAlign);
    // The status byte the board would report now.
    uint8_t peripheralStatus(uint8_t type, uint8_t position) const;

    // ---- Indications ---------------------------------------------------------------------
    // Whether finished actions and transactions are reported as indications (default on).
    void setIndications(bool on);
    // Indications of finished actions and transactions leave this many ms late (0, the
    // default: at once); a delay wins over the timing below.
    void setIndicationDelay(int ms);
    // Whether the indications a command produces (its action's, the transaction's on a stop
    // or cancel) leave before or after the command's answer.
    void setIndicationTiming(IndicationTiming timing);
    // SD-card and tamper indications on demand.
    void indicateSdCard(uint8_t state);
    void indicateTamper(uint8_t type, uint8_t position);

    // ---- Coins ---------------------------------------------------------------------------
    // Finishes the oldest input action of the current transaction that waits for a coin
    // with the coin's payload (channel, the peripheral type that took it, its position),
    // 0x00 / 0x06; a coin into a carousel with a limited stock adds one to it, a coin into
    // the escrow lies in it. False when none is pending.
    bool insertCoin(uint8_t channel, uint8_t type, uint8_t position);
    // Finishes the oldest pending input action with any result (error rows, odd payloads).
    bool finishInput(uint8_t code, uint8_t state, const Bytes& payload);
    // A coin that lands just before the next action cancel (20 03 id index) runs: that
    // cancel first finishes the oldest pending input with this coin (as insertCoin, its
    // indication sent at once), then meets a finished action (see setFinishedCancelCode).
    // One cancel only; a cancel that finds no pending input lands nothing.
    void landCoinBeforeNextCancel(uint8_t channel, uint8_t type, uint8_t position);

    // ---- Stock ---------------------------------------------------------------------------
    // Coins a carousel or hopper holds; unlimited until set. A drop takes one; a drop from
    // an empty stock finishes 0x83 / 0x86 (no coin).
    void setCarouselStock(uint8_t position, uint32_t coins);
    void setHopperStock(uint8_t position, uint32_t coins);
    void clearStock();                          // every position unlimited again
    std::optional<uint32_t> carouselStock(uint8_t position) const;   // nullopt: unlimited
    std::optional<uint32_t> hopperStock(uint8_t position) const;

    // ---- Scripted action results ---------------------------------------------------------
    // The next actions of `type` (Board::ActionInput, ActionCarousel, ActionHopper,
    // ActionEscrow) at `position` (carousel or hopper position, escrow direction; ignored
    // for inputs) finish with these results, one each, in order, before the stock rule.
    // A scripted input finishes as soon as it is added (or runs as a timed action, see
    // setActionTime); a scripted drop that reports
    // success (no error bit, code below 0x80) takes a coin from a limited stock if there is
    // one, any other leaves the stock alone; a stuck result stays pending and reports
    // nothing. Appends to what is already scripted.
    void scriptActions(uint8_t type, uint8_t position, const std::vector<ActionResult>& results);
    void clearScripts();

    // ---- Timed actions ---------------------------------------------------------------------
    // How long an action of `type` (Board::ActionCarousel, ActionHopper, ActionEscrow; for
    // ActionInput, a scripted input that finishes) takes once it runs; 0, the default: no
    // time. Applies to actions added from now on. See Timed actions above.
    void setActionTime(uint8_t type, int ms);
    // Whether a transaction stop or cancel, and an action cancel, cut the timed actions they
    // meet short (see above). Default off.
    void setStopCutsActions(bool on);
    // Waits until no timed action waits or runs; false on time-out.
    bool waitForActions(int timeoutMs) const;

    // ---- Another sender on the board's link ---------------------------------------------------
    // Appends an action to the open transaction as another sender would (the host never sent
    // it) and runs it with the usual rules (scripts, stock, timing, cutting); its indication
    // leaves as any action's does and it is chained with [argument], as the host builds it.
    // type: Board::ActionCarousel or ActionHopper (argument: the position) or ActionEscrow
    // (argument: the direction, 1 coin box, 2 user); any other type throws
    // std::invalid_argument. Returns the action's 1-based index; nullopt when no transaction
    // is open or it holds 255 actions.
    std::optional<uint8_t> appendAction(uint8_t type, uint8_t argument);
    // Opens a transaction as another sender would (the host never asked for it), as a
    // transaction start does; its id, or nullopt when one is open already.
    std::optional<uint64_t> openTransaction();
    // Stops the open transaction as another sender would, as a transaction stop does (its
    // actions run out, it is chained and indicated); its id, or nullopt when none is open.
    std::optional<uint64_t> stopTransaction();

    // ---- Coins the board moved --------------------------------------------------------------
    // The board's physical escrow and where its coins went (BoardState::escrow, coinbox and
    // returned hold each coin's origin): coins in the escrow now, moved to the coin box, given
    // back to the user, since this object was made.
    struct CoinCounts {
        size_t escrow = 0;
        size_t coinbox = 0;
        size_t user = 0;
    };
    CoinCounts coinCounts() const;

    // ---- Cancel, restart -----------------------------------------------------------------
    // The answer to an action cancel that finds its action already finished: 0x00 (the
    // default, accepted, nothing changes) or a refusal with this code (nothing changes).
    void setFinishedCancelCode(uint8_t code);
    // Whether a board restart forgets the open transaction and its pending action (its id
    // then answers 0x81); default: kept.
    void setRestartForgetsTransaction(bool forget);
    // The board ends its open transaction by itself, as after a time-out of its own: pending
    // actions interrupted, the transaction finished with the time-out bit and chained, and no
    // indication sent. A board that keeps naming its last transaction in 10 10 (keepNamed)
    // reports its id afterwards; otherwise 0. False when no transaction is open.
    bool timeOutOpenTransaction(bool keepNamed);
    // A power cut of the board these handlers serve (BoardEmulator::powerCut).
    void powerCut(int ms);
    // The board replaced: a power cut after which the open transaction is unknown.
    void replace(int ms);
    // The board answers nothing for ms, and then goes on where it was
    // (BoardEmulator::silence).
    void silence(int ms);
    // The next request gets the board's last answer again, as a retransmission
    // (BoardEmulator::replayNextRequest).
    void replayNextRequest();
    // The board restarts right as the next request of (category, command) reaches it, before
    // taking it (BoardEmulator::restartOnNext).
    void restartOnNext(uint8_t category, uint8_t command);

    // ---- Chain -----------------------------------------------------------------------------
    // The board's hash-chain head (what 10 10 reports) and its tamper flag.
    Digest16 chainHead() const;
    void setBoardTampered(bool tampered);

    // ---- Files ---------------------------------------------------------------------------
    // Whether opening a name that does not exist is refused with 0x40 (default: the name gets
    // a descriptor and the file comes into being with its first write header).
    void setRefuseMissingFiles(bool on);
    void storeFile(const std::string& name, const Bytes& content);
    std::optional<Bytes> fileContent(const std::string& name) const;

private:
    struct Forced {
        int skip = 0;
        int count = 0;            // < 0: unlimited
        size_t length = AnyForm;
        std::optional<uint8_t> code;
        Bytes payload;
        bool drop = false;
        bool lose = false;
        int delayMs = 0;

        static Forced of(int count, int skip, size_t length)
        {
            Forced f;
            f.count = count;
            f.skip = skip;
            f.length = length;
            return f;
        }
    };
    // Indications a handler produced, sent by serve() once the state lock is released.
    struct Outgoing {
        Bytes payload;
        bool immediate = false;   // before the answer, whatever the timing
    };

    using Handler = Answer (BoardCommandSet::*)(const Request&, std::vector<Outgoing>&);
    void install(uint8_t category, uint8_t command, Handler handler, bool enciphered);
    Answer serve(uint8_t category, uint8_t command, Handler handler, const Request& req);
    std::optional<Forced> takeForced(uint8_t category, uint8_t command, size_t length);
    struct ExecutedHook {
        std::function<void()> f;
        bool afterAnswer = false;
    };
    std::optional<ExecutedHook> takeExecutedHook(uint8_t category, uint8_t command);
    void addForced(uint8_t category, uint8_t command, Forced f);
    void send(const std::vector<Outgoing>& indications, bool inHandler);

    // Handlers: run under the state lock, collect indications to send afterwards.
    Answer deviceInfo(const Request& req, std::vector<Outgoing>& ind);
    Answer deviceId(const Request& req, std::vector<Outgoing>& ind);
    Answer deviceUptime(const Request& req, std::vector<Outgoing>& ind);
    Answer builtin(const Request& req, std::vector<Outgoing>& ind);

    Answer mgmtStatus(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtBootloaderStatus(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtClock(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtSdCard(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtConfiguration(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtTransactionStatus(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtTransactionReset(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtPeripheralStatus(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtPeripheralId(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtPeripheralReset(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtPeripheralCommand(const Request& req, std::vector<Outgoing>& ind);
    Answer mgmtScratchpad(const Request& req, std::vector<Outgoing>& ind);

    Answer txStart(const Request& req, std::vector<Outgoing>& ind);
    // Under mutex_: a new current transaction (none may be open).
    uint64_t open();
    Answer txStatus(const Request& req, std::vector<Outgoing>& ind);
    Answer txStop(const Request& req, std::vector<Outgoing>& ind);
    Answer txCancel(const Request& req, std::vector<Outgoing>& ind);
    Answer txInput(const Request& req, std::vector<Outgoing>& ind);
    Answer txCarousel(const Request& req, std::vector<Outgoing>& ind);
    Answer txHopper(const Request& req, std::vector<Outgoing>& ind);
    Answer txEscrow(const Request& req, std::vector<Outgoing>& ind);

    Answer otaStatus(const Request& req, std::vector<Outgoing>& ind);
    Answer otaDownload(const Request& req, std::vector<Outgoing>& ind);
    Answer otaFlags(const Request& req, std::vector<Outgoing>& ind);

    Answer fileOpen(const Request& req, std::vector<Outgoing>& ind);
    Answer fileWrite(const Request& req, std::vector<Outgoing>& ind);
    Answer fileRead(const Request& req, std::vector<Outgoing>& ind);
    Answer fileDelete(const Request& req, std::vector<Outgoing>& ind);
    Answer fileChecksum(const Request& req, std::vector<Outgoing>& ind);

    // Shared parts.
    Answer addAction(const Request& req, std::vector<Outgoing>& ind, uint8_t type, bool withArgument);
    // Appends an action to t and starts it (at once, queued or pending); returns its 0-based index.
    size_t append(BoardTransaction& t, uint8_t type, bool withArgument, uint8_t argument,
                  std::vector<Outgoing>& ind);
    // Finishes action `index` of t with its result (scripted, else the stock rule) and moves its coin.
    void run(BoardTransaction& t, size_t index, const std::optional<ActionResult>& scripted,
             std::vector<Outgoing>& ind);
    void finishAction(BoardTransaction& t, size_t index, uint8_t code, uint8_t state, const Bytes& payload,
                      std::vector<Outgoing>& ind, bool immediate = false);
    bool finishOldestInput(uint8_t code, uint8_t state, const Bytes& payload, std::vector<Outgoing>& ind,
                           bool immediate);
    std::optional<ActionResult> takeScripted(uint8_t type, uint8_t position);
    void cancelPending(BoardTransaction& t, std::vector<Outgoing>& ind);
    void finish(BoardTransaction& t, std::vector<Outgoing>& ind);

    // Timed actions, all with mutex_ held.
    struct Queued {
        uint64_t id = 0;
        size_t index = 0;
        int ms = 0;
        std::optional<ActionResult> scripted;
        bool running = false;
        Clock::time_point due{};
    };
    // The queued action's record while it is still unfinished, else nullptr.
    BoardAction* unfinished(const Queued& q);
    // Drops what no longer waits, finishes what is due, starts the next one.
    void advance(Clock::time_point now, std::vector<Outgoing>& ind);
    // Runs out the queue at once, up to action `upTo` of transaction id (all of it: nullopt).
    void runOut(uint64_t id, std::optional<size_t> upTo, std::vector<Outgoing>& ind);
    bool queued(uint64_t id, size_t index) const;
    void unqueue(uint64_t id, std::optional<size_t> index);
    void queueChanged();
    void timerLoop();
    // Sends indications with mutex_ held.
    void sendHeld(const std::vector<Outgoing>& indications);
    Answer bootloaderStatusAnswer() const;

    // What the emulator's handlers hold: a way back to this object while it lives.
    struct Link {
        std::mutex mutex;
        BoardCommandSet* self = nullptr;
    };

    BoardEmulator& emulator_;
    std::shared_ptr<Link> link_;
    mutable std::mutex mutex_;          // guards everything below
    BoardState state_;
    bool indications_ = true;
    int indicationDelayMs_ = 0;
    IndicationTiming indicationTiming_ = IndicationTiming::AfterAnswer;
    std::map<uint16_t, std::vector<Forced>> forced_;
    std::map<uint16_t, ExecutedHook> executedHooks_;
    std::map<std::pair<uint8_t, uint8_t>, std::deque<ActionResult>> scripts_;
    uint8_t finishedCancelCode_ = Board::ActionOk;
    std::optional<Bytes> coinBeforeCancel_;

    std::array<int, 4> actionTimeMs_{};   // per action type
    bool stopCutsActions_ = false;
    std::deque<Queued> queue_;            // the front one runs
    std::condition_variable timerWake_;
    mutable std::condition_variable idle_;
    bool timerStop_ = false;
    std::thread timer_;
};

}  // namespace BoardEmu
