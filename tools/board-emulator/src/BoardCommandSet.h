#pragma once

// The emulated board's command set: device (0x00), management (0x10), transaction (0x20),
// firmware updater (0xF0) and file (0xF1) commands, installed as handlers on a BoardEmulator.
//
// Every request is checked byte for byte (length and, through the emulator, whether it came
// enciphered); a request of the wrong length is answered 0x81. Commands told apart only by
// their length (20 01, 20 03, F0 02, 10 02) are told apart the same way here.
//
// Threads: the handlers run on the emulator's reader thread; the test API may be called from
// any thread. Board state is guarded by one mutex, never held while the emulator is called.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BoardEmulator.h"
#include "BoardState.h"

namespace BoardEmu {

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
    // The next `count` requests of (category, command) (count < 0: all, until cleared), after
    // `skip` requests that are served normally, are refused with `code` without being executed.
    // A code that the command's family counts as success (0x00; also 0x01 for 0xF0 and 0xF1)
    // replaces the code byte of the normal answer instead.
    void forceCode(uint8_t category, uint8_t command, uint8_t code, int count = -1, int skip = 0);
    // Same, with the whole answer payload given (for malformed answers).
    void forceAnswer(uint8_t category, uint8_t command, const Bytes& payload, int count = 1, int skip = 0);
    // Same, answered with nothing at all (a lost answer at a chosen request).
    void forceNoAnswer(uint8_t category, uint8_t command, int count = 1, int skip = 0);
    void clearForced();

    // ---- Indications ---------------------------------------------------------------------
    // Whether finished actions and transactions are reported as indications (default on).
    void setIndications(bool on);
    // SD-card and tamper indications on demand.
    void indicateSdCard(uint8_t state);
    void indicateTamper(uint8_t type, uint8_t position);

    // ---- Coins ---------------------------------------------------------------------------
    // Finishes the oldest pending input action of the current transaction with the coin's
    // payload (channel, the peripheral type that took it, its position). False when none
    // is pending.
    bool insertCoin(uint8_t channel, uint8_t type, uint8_t position);
    // Finishes the oldest pending input action with any result (error rows, odd payloads).
    bool finishInput(uint8_t code, uint8_t state, const Bytes& payload);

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
        std::optional<uint8_t> code;
        Bytes payload;
        bool drop = false;
    };

    using Handler = Answer (BoardCommandSet::*)(const Request&, std::vector<Bytes>&);
    void install(uint8_t category, uint8_t command, Handler handler, bool enciphered);
    Answer serve(uint8_t category, uint8_t command, Handler handler, const Request& req);
    std::optional<Forced> takeForced(uint8_t category, uint8_t command);
    void send(const std::vector<Bytes>& indications);

    // Handlers: run under the state lock, collect indications to send afterwards.
    Answer deviceInfo(const Request& req, std::vector<Bytes>& ind);
    Answer deviceId(const Request& req, std::vector<Bytes>& ind);
    Answer deviceUptime(const Request& req, std::vector<Bytes>& ind);

    Answer mgmtStatus(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtBootloaderStatus(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtClock(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtSdCard(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtConfiguration(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtTransactionStatus(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtTransactionReset(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtPeripheralStatus(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtPeripheralId(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtPeripheralReset(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtPeripheralCommand(const Request& req, std::vector<Bytes>& ind);
    Answer mgmtScratchpad(const Request& req, std::vector<Bytes>& ind);

    Answer txStart(const Request& req, std::vector<Bytes>& ind);
    Answer txStatus(const Request& req, std::vector<Bytes>& ind);
    Answer txStop(const Request& req, std::vector<Bytes>& ind);
    Answer txCancel(const Request& req, std::vector<Bytes>& ind);
    Answer txInput(const Request& req, std::vector<Bytes>& ind);
    Answer txCarousel(const Request& req, std::vector<Bytes>& ind);
    Answer txHopper(const Request& req, std::vector<Bytes>& ind);
    Answer txEscrow(const Request& req, std::vector<Bytes>& ind);

    Answer otaStatus(const Request& req, std::vector<Bytes>& ind);
    Answer otaDownload(const Request& req, std::vector<Bytes>& ind);
    Answer otaFlags(const Request& req, std::vector<Bytes>& ind);

    Answer fileOpen(const Request& req, std::vector<Bytes>& ind);
    Answer fileWrite(const Request& req, std::vector<Bytes>& ind);
    Answer fileRead(const Request& req, std::vector<Bytes>& ind);
    Answer fileDelete(const Request& req, std::vector<Bytes>& ind);
    Answer fileChecksum(const Request& req, std::vector<Bytes>& ind);

    // Shared parts.
    Answer addAction(const Request& req, std::vector<Bytes>& ind, uint8_t type, bool withArgument);
    void finishAction(BoardTransaction& t, size_t index, uint8_t code, uint8_t state, const Bytes& payload,
                      std::vector<Bytes>& ind);
    void cancelPending(BoardTransaction& t, std::vector<Bytes>& ind);
    void finish(BoardTransaction& t, std::vector<Bytes>& ind);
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
    std::map<uint16_t, std::vector<Forced>> forced_;
};

}  // namespace BoardEmu
