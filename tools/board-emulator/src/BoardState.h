#pragma once

// What the emulated coin board remembers: identity, clocks, status bytes, scratchpads,
// peripherals, the firmware updater, the file store on its SD card and its transactions
// with their hash chain. A plain value: BoardCommandSet guards it with its own mutex and is
// the only one that changes it while the emulator runs.

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace BoardEmu {

using Bytes = std::vector<uint8_t>;
using Digest16 = std::array<uint8_t, 16>;
using PeripheralIdBytes = std::array<uint8_t, 24>;

// Bytes of the board's own records and indications.
namespace Board {
constexpr uint8_t IndicationSdCard = 0x01;
constexpr uint8_t IndicationTamper = 0x02;
constexpr uint8_t IndicationTransaction = 0x10;
constexpr uint8_t IndicationAction = 0x11;

constexpr uint8_t TransactionActive = 0x01;
constexpr uint8_t TransactionStop = 0x02;
constexpr uint8_t TransactionFinished = 0x04;
constexpr uint8_t TransactionTimedOut = 0x40;
constexpr uint8_t TransactionError = 0x80;

// Action state bits.
constexpr uint8_t ActionInit = 0x01;
constexpr uint8_t ActionExecute = 0x02;
constexpr uint8_t ActionFinished = 0x04;
constexpr uint8_t ActionStop = 0x08;
constexpr uint8_t ActionError = 0x80;

// The state of an action when the board reports it finished: done, cancelled while it
// waited, failed after it ran, failed without running.
constexpr uint8_t ActionDone = ActionExecute | ActionFinished;                        // 0x06
constexpr uint8_t ActionCancelled = ActionFinished | ActionStop;                      // 0x0C
constexpr uint8_t ActionFailed = ActionExecute | ActionFinished | ActionError;        // 0x86
constexpr uint8_t ActionNotExecuted = ActionFinished | ActionError;                   // 0x84
constexpr uint8_t ActionWaiting = ActionInit | ActionExecute;                         // a pending input
// A timed action before it finishes: waiting for its turn, then running.
constexpr uint8_t ActionQueued = ActionInit;                                          // 0x01
constexpr uint8_t ActionRunning = ActionInit | ActionExecute;                         // 0x03

constexpr uint8_t ActionInput = 0;
constexpr uint8_t ActionCarousel = 1;
constexpr uint8_t ActionHopper = 2;
constexpr uint8_t ActionEscrow = 3;

// Action result codes.
constexpr uint8_t ActionOk = 0x00;
constexpr uint8_t ActionInterrupt = 0x40;       // a pending input cancelled, a timed action cut short
constexpr uint8_t ActionInhibit = 0x41;         // an action the board would not run
constexpr uint8_t ActionHardwareError = 0x82;
constexpr uint8_t ActionCoinError = 0x83;       // no coin to drop

// Peripheral types (as the board numbers them) and what the board knows of them.
constexpr uint8_t PeripheralCarousel = 2;
constexpr uint8_t PeripheralEscrow = 3;
constexpr uint8_t PeripheralHopper = 5;
constexpr uint8_t PeripheralOk = 0x00;
constexpr uint8_t CarouselDrumError = 0x83;
constexpr uint8_t CommandAlignCarousel = 5;

constexpr size_t SegmentSize = 128;

// File descriptors are one byte; the board hands them out from 3 and never takes one back.
constexpr size_t FirstDescriptor = 3;
constexpr size_t MaxDescriptors = 256 - FirstDescriptor;

// Updater status word bits.
constexpr uint16_t UpdateOk = 0x0001;
constexpr uint16_t InvalidFirmwareHeader = 0x0008;
}  // namespace Board

struct BoardAction {
    uint8_t type = Board::ActionInput;
    uint8_t state = Board::ActionInit;
    uint8_t code = Board::ActionOk;
    Bytes payload;
    std::vector<uint32_t> args;   // what the host attaches (position, direction); part of the chain record
    bool pending() const { return (state & Board::ActionFinished) == 0; }
    bool failed() const { return (state & Board::ActionError) != 0; }
};

// A coin in the board's escrow or behind it: where it came from (Board::ActionInput for a
// coin the user put in, ActionCarousel or ActionHopper for a drop), the position it came
// from, and for a coin the user put in its channel.
struct BoardCoin {
    uint8_t from = Board::ActionInput;
    uint8_t position = 0;
    uint8_t channel = 0;
    bool operator==(const BoardCoin& o) const
    {
        return from == o.from && position == o.position && channel == o.channel;
    }
};

struct BoardTransaction {
    uint64_t id = 0;
    uint32_t timestamp = 0;
    Digest16 uuid{};
    Digest16 head{};              // the chain head before it finished, the new head afterwards
    uint8_t state = Board::TransactionActive;
    bool dirty = false;
    std::vector<BoardAction> actions;
    bool finished() const { return (state & Board::TransactionFinished) != 0; }
};

// How a carousel's drum error goes away.
enum class DrumError {
    None,
    ClearedByAlign,     // a reset clears it once the carousel was told to align (command 5)
    Stuck,              // neither the align command nor a reset clears it
};

struct BoardPeripheral {
    uint8_t status = 0;           // cleared by a peripheral reset
    uint8_t tamper = 0;           // cleared by a peripheral reset
    PeripheralIdBytes id{};
    uint8_t fault = 0;            // non-zero: reported in place of status; no reset clears it
    std::optional<uint8_t> resetRefusal;   // a reset is answered with this code and changes nothing
    DrumError drum = DrumError::None;      // carousels: reported as status 0x83
    bool alignRequested = false;           // the align command arrived since the drum error began

    // The status byte the board reports: a fault first, then a drum error, then the status.
    uint8_t reportedStatus() const;
};

struct BoardFile {
    bool exists = false;
    Bytes content;
    // A write in progress: announced size and count, next expected segment, bytes so far.
    bool writing = false;
    uint32_t size = 0;
    uint16_t segments = 0;
    uint16_t next = 1;
    Bytes staging;
};

struct BoardFirmwareTransfer {
    bool active = false;
    uint32_t size = 0;
    uint32_t crc = 0;
    uint16_t segments = 0;
    uint16_t next = 1;
    Bytes image;
};

class BoardState {
public:
    BoardState();

    // ---- Identity -----------------------------------------------------------------------
    std::string firmwareName = "qrx-coin-fw";
    uint8_t firmwareVersion = 100;
    std::string hardwareName = "qrx-coin-board";
    uint8_t hardwareRevision = 3;
    std::string buildType = "RELEASE";
    std::string buildDate = "2026-01-15";
    std::string gitHash = "4f2a9c1";
    Digest16 deviceId{};

    // The answer payload of the device-information command (without the code byte).
    Bytes infoPayload() const;

    // ---- Clocks -------------------------------------------------------------------------
    std::chrono::steady_clock::time_point bootTime;
    int64_t clockOffset = 0;      // board clock = system seconds + offset
    uint32_t uptimeSeconds() const;
    uint32_t clockSeconds() const;
    void setClock(uint32_t seconds);

    // ---- Status bytes -------------------------------------------------------------------
    uint8_t statusFlags = 0x30;   // SD card and configuration in order
    uint8_t busHealth = 0;
    uint8_t sdCard = 0x01;        // mounted
    uint8_t configuration = 0x00;
    uint8_t devices = 0x00;
    Digest16 layoutHash{};        // MD5 of the hardware layout loaded at the last restart
    std::string layoutFileName = "coin_config.xml";
    std::array<uint32_t, 5> scratchpad{};

    // ---- Peripherals (type, position) ---------------------------------------------------
    std::map<std::pair<uint8_t, uint8_t>, BoardPeripheral> peripherals;
    BoardPeripheral& peripheral(uint8_t type, uint8_t position);

    // ---- Coin stock (positions without an entry hold an unlimited number of coins) -------
    std::map<uint8_t, uint32_t> carouselStock;
    std::map<uint8_t, uint32_t> hopperStock;
    // Takes a coin for a drop; false when the stock is limited and empty.
    bool takeCoin(uint8_t actionType, uint8_t position);
    // A coin the board reported as taken by a peripheral (channel, type, position): a
    // carousel with a limited stock holds one more; a coin the escrow took lies in it.
    void addCoin(const Bytes& coinPayload);

    // ---- The physical escrow and where its coins went ------------------------------------
    // A drop that succeeded falls into the escrow; an escrow move that succeeded empties it
    // into the coin box (direction 1) or back to the user (any other direction, as the host
    // books it). A failed or cut-short move leaves the coins where they are.
    std::vector<BoardCoin> escrow;
    std::vector<BoardCoin> coinbox;
    std::vector<BoardCoin> returned;
    void moveEscrow(uint32_t direction);

    // ---- Firmware updater ---------------------------------------------------------------
    uint16_t bootloaderFlags = 0x0030;
    uint16_t bootloaderStatus = 0;
    std::string bootloaderText;
    BoardFirmwareTransfer firmware;
    std::optional<Bytes> acceptedImage;   // installed at the next restart

    // ---- Files --------------------------------------------------------------------------
    std::map<std::string, uint8_t> descriptors;   // stable per name, never closed
    std::map<uint8_t, std::string> names;
    std::map<std::string, BoardFile> files;
    bool refuseMissingOnOpen = false;
    // The descriptor of the name, created on first use (the caller checks that one is left).
    uint8_t descriptorFor(const std::string& name);
    BoardFile* fileByDescriptor(uint8_t descriptor);
    // Puts a file on the card directly (tests).
    void storeFile(const std::string& name, const Bytes& content);

    // ---- Transactions and the hash chain -------------------------------------------------
    uint64_t currentTransaction = 0;   // 0: none
    uint64_t nextTransactionId = 1001;
    bool tampered = false;
    Digest16 chainHead{};
    std::map<uint64_t, BoardTransaction> transactions;
    BoardTransaction* transaction(uint64_t id);
    // The open transaction, if any.
    BoardTransaction* current();
    // Closes the transaction: state finished (with stop, and the error bit when one of its
    // actions has it), chain record hashed into the head. A finished transaction is left
    // as it is: a reported record never changes.
    void finishTransaction(BoardTransaction& t);
    // The chain record of a finished transaction (as the host builds it).
    Bytes chainRecord(const BoardTransaction& t, const Digest16& previousHead) const;

    // ---- Records --------------------------------------------------------------------------
    static Bytes transactionRecord(uint8_t first, const BoardTransaction& t);
    static Bytes actionRecord(uint8_t first, uint64_t id, uint8_t index, const BoardAction& a);

    // ---- Restart ----------------------------------------------------------------------------
    // Whether a restart forgets the open transaction (its id is then unknown to the board).
    // Default: it is kept with its pending action.
    bool restartForgetsTransaction = false;
    // The next restart only forgets it, as a board put in the machine's place does.
    bool nextRestartForgetsTransaction = false;
    // What a board restart does to this state: scratchpads cleared, uptime from zero, an
    // accepted firmware image installed, the layout file reloaded, the open transaction
    // forgotten when restartForgetsTransaction says so.
    void restart();
};

// Little-endian helpers of the board's byte layouts.
void putLe(Bytes& out, uint64_t value, size_t width);
uint64_t getLe(const Bytes& in, size_t offset, size_t width);

}  // namespace BoardEmu
