#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Signal.h"
#include "coinboard/BootloaderFlags.h"
#include "coinboard/BootloaderStatus.h"
#include "coinboard/Driver.h"
#include "coinboard/EscrowDirection.h"
#include "coinboard/FrameFlags.h"
#include "coinboard/Flags.h"
#include "coinboard/HardwareId.h"
#include "coinboard/Info.h"
#include "coinboard/Peripheral.h"
#include "coinboard/Status.h"
#include "coinboard/TransactionAction.h"
#include "coinboard/TransactionState.h"
#include "common/ErrorCode.h"
#include "common/Logger.h"

namespace CoinBoard {

// The coin board's command set over the link driver: one synchronous
// operation per board command, run on the caller's thread. Every operation
// returns a Common::ErrorCode and writes its outputs only when it returns 0.
// The parser also turns the board's indications into four signals (on the
// driver's listener thread) and runs segmented file and firmware transfers
// with progress signals (on the caller's thread). It keeps no board state
// between calls and has no lock of its own: the driver serialises exchanges.
class Parser : public Common::Logger
{
public:
    enum class CommandCategories : uint8_t {
        Device = 0x00,
        Session = 0x01,
        Management = 0x10,
        Transaction = 0x20,
        Ota = 0xF0,
        File = 0xF1,
    };

    // The command byte within its category; one value means different
    // commands in different categories.
    enum class Commands : uint8_t {
        // Device
        DeviceDataInfo = 0x00,
        DeviceHeartbeat = 0x01,
        DeviceId = 0x02,
        DeviceUptime = 0x03,
        // Management
        ManagementStatus = 0x00,
        ManagementBootloaderStatus = 0x01,
        ManagementClock = 0x02,
        ManagementSdCard = 0x03,
        ManagementConfiguration = 0x04,
        ManagementTransactionStatus = 0x10,
        ManagementTransactionReset = 0x11,
        ManagementPeripheralStatus = 0x20,
        ManagementPeripheralId = 0x21,
        ManagementPeripheralReset = 0x22,
        ManagementPeripheralCommand = 0x23,
        ManagementHeartbeat = 0xF0,
        ManagementScratchpad = 0xF2,
        ManagementReboot = 0xFF,
        // Transaction
        TransactionStart = 0x00,
        TransactionStatus = 0x01,
        TransactionStop = 0x02,
        TransactionCancel = 0x03,
        TransactionActionInput = 0x10,
        TransactionActionCarousel = 0x11,
        TransactionActionHopper = 0x12,
        TransactionActionEscrow = 0x13,
        // Firmware updater
        OtaBootloaderStatus = 0x00,
        OtaFirmwareDownload = 0x01,
        OtaBootloaderFlags = 0x02,
        // File
        FileOpen = 0x00,
        FileWrite = 0x01,
        FileRead = 0x02,
        FileDelete = 0x03,
        FileChecksum = 0x04,
    };

    // Sub-commands of the scratchpad command.
    enum class ScratchpadOperation : uint8_t {
        Get = 0x00,
        Set = 0x01,
        Clear = 0x02,
    };

    // Answer code bytes of device, management and transaction commands.
    enum class CodeResponse : uint8_t {
        Success = 0x00,
        General = 0x80,
        InvalidArgument = 0x81,
        Device = 0x82,
        Requirements = 0xF0,
        CommandUnknown = 0xF1,
    };

    // Answer code bytes of the board's firmware updater.
    enum class CodeOta : uint8_t {
        Success = 0x00,
        Done = 0x01,
        General = 0x80,
        Format = 0x81,
        Size = 0x82,
        Sequence = 0x83,
        Xfer = 0x84,
        Storage = 0x85,
        Internal = 0x86,
        Requirements = 0xF0,
    };

    // Answer code bytes of file commands.
    enum class CodeFile : uint8_t {
        Success = 0x00,
        Done = 0x01,
        NotFound = 0x40,
        InUse = 0x41,
        General = 0x80,
        Format = 0x81,
        Name = 0x82,
        Size = 0x83,
        Descriptor = 0x84,
        Sequence = 0x85,
        Xfer = 0x86,
        Sd = 0x87,
        Internal = 0x88,
        Requirements = 0xF0,
    };

    using Identifier = HardwareId;
    using PeripheralId = Peripheral::Id;

    // Transfers move data in segments of this many bytes; a transfer holds at
    // most MaxSegments of them, numbered from 1 (0 is the segment header).
    static constexpr size_t SegmentSize = 128;
    static constexpr size_t MaxSegments = 65535;
    static constexpr size_t MaxTransferSize = SegmentSize * MaxSegments;

    explicit Parser(Driver& driver);
    // Disconnects the indication slot from the driver, so that a driver that
    // outlives the parser never calls into a destroyed object.
    ~Parser() override;

    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;

    // ---- Signals ----------------------------------------------------------------
    Signal<uint64_t, uint8_t, const Transaction::Action&> actionIndicated;
    Signal<uint64_t, uint32_t, Transaction::State, uint8_t> transactionIndicated;
    Signal<Status::SdCard> sdCardEvent;
    Signal<Peripheral::Type, Peripheral::Position> deviceTampered;
    Signal<float> firmwareDownloadProgress;
    Signal<float> fileWriteProgress;
    Signal<float> fileReadProgress;

    // ---- Device -----------------------------------------------------------------
    Common::ErrorCode deviceDataInfoGet(Info& info);
    Common::ErrorCode deviceHeartbeat(uint32_t& value);
    Common::ErrorCode deviceIdGet(Identifier& id);
    Common::ErrorCode deviceUptimeGet(uint32_t& uptime);

    // ---- Management -------------------------------------------------------------
    Common::ErrorCode managementStatusGet(Flags& flags, uint8_t& busHealth);
    Common::ErrorCode managementBootloaderStatusGet(BootloaderStatus& status, std::string& text);
    Common::ErrorCode managementClockGet(uint32_t& seconds);
    Common::ErrorCode managementClockSet(uint32_t seconds);
    Common::ErrorCode managementSdCard(Status::SdCard& sdCard);
    Common::ErrorCode managementConfiguration(Status::Configuration& configuration, Status::Devices& devices,
                                              Identifier& layoutHash);
    Common::ErrorCode managementTransactionStatus(uint64_t& id, bool& tampered, Identifier& head);
    Common::ErrorCode managementTransactionReset();
    Common::ErrorCode managementPeripheralStatus(Peripheral::Type type, Peripheral::Position position,
                                                 uint8_t& status, bool& tamper);
    Common::ErrorCode managementPeripheralIdGet(Peripheral::Type type, Peripheral::Position position,
                                                PeripheralId& id);
    Common::ErrorCode managementPeripheralReset(Peripheral::Type type, Peripheral::Position position);
    Common::ErrorCode managementPeripheralCommand(Peripheral::Type type, Peripheral::Position position,
                                                  Peripheral::Command command);
    Common::ErrorCode managementHeartbeat(uint32_t& value);
    Common::ErrorCode managementScratchpadGet(uint8_t slot, uint32_t& value);
    Common::ErrorCode managementScratchpadSet(uint8_t slot, uint32_t value);
    Common::ErrorCode managementScratchpadClear(uint8_t slot, uint32_t& value);
    Common::ErrorCode managementReboot();

    // ---- Transactions -----------------------------------------------------------
    Common::ErrorCode transactionStart(uint64_t& id);
    Common::ErrorCode transactionStatus(uint64_t id, uint32_t& timestamp, Identifier& uuid, Identifier& head,
                                        Transaction::State& state, bool& dirty, uint8_t& actionCount);
    Common::ErrorCode transactionActionStatus(uint64_t id, uint8_t index, Transaction::Action& action);
    Common::ErrorCode transactionStop(uint64_t id);
    Common::ErrorCode transactionCancel(uint64_t id);
    Common::ErrorCode transactionActionCancel(uint64_t id, uint8_t index);
    Common::ErrorCode transactionActionInput(uint64_t id, uint8_t& index);
    Common::ErrorCode transactionActionCarousel(uint64_t id, Peripheral::Position position, uint8_t& index);
    Common::ErrorCode transactionActionHopper(uint64_t id, Peripheral::Position position, uint8_t& index);
    Common::ErrorCode transactionActionEscrow(uint64_t id, EscrowDirection direction, uint8_t& index);

    // ---- Firmware updater -------------------------------------------------------
    Common::ErrorCode otaBootloaderStatusGet(BootloaderStatus& status, std::string& text);
    Common::ErrorCode otaFirmwareDownload(const std::vector<uint8_t>& image);
    Common::ErrorCode otaBootloaderFlagsGet(BootloaderFlags& flags);
    Common::ErrorCode otaBootloaderFlagsSet(const BootloaderFlags& flags);

    // ---- Files on the board's SD card -------------------------------------------
    std::pair<Common::ErrorCode, uint8_t> fileOpen(const std::string& name);
    Common::ErrorCode fileDelete(const std::string& name);
    Common::ErrorCode fileChecksum(const std::string& name, Identifier& checksum);
    Common::ErrorCode fileWrite(const std::string& name, const std::vector<uint8_t>& data);
    Common::ErrorCode fileRead(const std::string& name, std::vector<uint8_t>& data);
    // While halted, a running transfer ends before its next segment with
    // 350 and a new one ends there at once: the engine's stop has the link
    // to itself.
    void haltTransfers(bool halted);
    // A file or firmware transfer is under way.
    bool transferRunning() const;

    // ---- Answer checks and code translation -------------------------------------
    template <typename Family>
    Common::ErrorCode checkResponse(Common::ErrorCode transport, const std::vector<uint8_t>& answer,
                                    const char* operation) const;
    template <typename Family>
    Common::ErrorCode codeByteToCodeResponse(uint8_t code) const;

    // True when the sizes are equal; logs the length error otherwise.
    bool sizeEqual(size_t expected, size_t actual) const;
    // True when the answer is shorter than the minimum (and logs it).
    bool sizeLess(size_t minimum, size_t actual) const;

    static Common::ErrorCode errorCodeToEc(CodeResponse code);
    static Common::ErrorCode otaCodeToEc(CodeOta code);
    static Common::ErrorCode fileCodeToEc(CodeFile code);
    static uint32_t ecToErrorCode(Common::ErrorCode ec);
    static uint32_t ecToOtaCode(Common::ErrorCode ec);
    static uint32_t ecToFileCode(Common::ErrorCode ec);

    // ---- Indications (the driver's listener thread) -----------------------------
    void onIndication(const std::vector<uint8_t>& payload, FrameFlags flags);

private:
    void dispatchIndication(const std::vector<uint8_t>& payload);
    void onIndicationSdCardEvent(const std::vector<uint8_t>& payload);
    void onIndicationDeviceTampered(const std::vector<uint8_t>& payload);
    void onIndicationTransaction(const std::vector<uint8_t>& payload);
    void onIndicationAction(const std::vector<uint8_t>& payload);

    // One exchange: send the request with or without the cipher, then check
    // the code byte with the family's table.
    template <typename Family>
    Common::ErrorCode exchange(const char* operation, const std::vector<uint8_t>& request,
                               std::vector<uint8_t>& answer, bool enciphered,
                               Driver::Lane lane = Driver::Lane::Command);
    // The same, for answers of one fixed length (code byte included): any
    // other length is malformed.
    template <typename Family>
    Common::ErrorCode exchangeExact(const char* operation, const std::vector<uint8_t>& request,
                                    std::vector<uint8_t>& answer, bool enciphered, size_t answerSize);
    // The same, where nothing past the code byte is read.
    template <typename Family>
    Common::ErrorCode exchangeExact(const char* operation, const std::vector<uint8_t>& request, bool enciphered,
                                    size_t answerSize);
    // An answer of the code byte and one little-endian 32-bit word.
    template <typename Family>
    Common::ErrorCode exchangeWord(const char* operation, const std::vector<uint8_t>& request, bool enciphered,
                                   uint32_t& value);

    // A transfer's next segment may go out: false once transfers are halted.
    bool transferGoesOn(const char* operation) const;
    // Counts a transfer as running for the time of its scope.
    class TransferScope
    {
    public:
        explicit TransferScope(std::atomic<int>& running);
        ~TransferScope();
        TransferScope(const TransferScope&) = delete;
        TransferScope& operator=(const TransferScope&) = delete;

    private:
        std::atomic<int>& running;
    };

    Common::ErrorCode bootloaderStatus(const char* operation, bool management, BootloaderStatus& status,
                                       std::string& text);
    Common::ErrorCode addAction(const char* operation, std::vector<uint8_t> request, uint8_t& index);

    Common::ErrorCode fileWriteSegments(const std::vector<uint8_t>& data, uint8_t descriptor);
    std::pair<Common::ErrorCode, uint8_t> fileWriteSegment(const std::vector<uint8_t>& segment, uint8_t descriptor,
                                                           uint16_t number);
    std::pair<Common::ErrorCode, std::vector<uint8_t>> fileReadSegments(uint8_t descriptor, uint32_t size,
                                                                        uint16_t count);
    Common::ErrorCode otaFirmwareDownloadSegments(const std::vector<uint8_t>& image);
    std::pair<Common::ErrorCode, uint8_t> otaFirmwareDownloadSegment(const std::vector<uint8_t>& segment,
                                                                     uint16_t number);

    Driver& driver;
    int indicationSlot = 0;
    std::atomic<bool> transfersHalted {false};
    std::atomic<int> transfersRunning {0};
};

} // namespace CoinBoard
