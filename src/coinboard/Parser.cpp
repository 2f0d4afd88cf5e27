/*
 * Turns the coin board's commands into request frames, sends them through the driver, and checks
 * and decodes the answers; it also turns the board's unasked indications into signals. Each
 * request goes through exchange, which calls driver.transmit and then checkResponse. checkResponse
 * reads the answer's first byte as a result code of one of three families (general, firmware
 * update, file) and maps it to a Common::ErrorCode. Most getters then check the answer's exact
 * length and read fields at fixed offsets, little-endian. Firmware downloads and file reads and
 * writes move data in numbered segments after a header exchange; they count themselves in
 * transfersRunning and check the halt flag before every segment. Indications arrive on the
 * driver's listener thread through the slot connected in the constructor and are dispatched by
 * their first byte.
 */
#include "coinboard/Parser.h"

#include "coinboard/LinkSecrets.h"

#include <algorithm>
#include <exception>
#include <type_traits>

#include "CRC.h"
#include "Log.h"
#include "String.h"
#include "coinboard/BufferComposer.h"
#include "coinboard/TransactionRecord.h"
#include "common/Helpers.h"

namespace CoinBoard {

namespace {

using EC = Common::ErrorCode;
using Category = Parser::CommandCategories;
using Command = Parser::Commands;

// Frame flags for requests sent without enciphering; exchange uses FrameFlags::Encrypted instead
// when asked to encipher.
constexpr FrameFlags PlainFlags = FrameFlags::None;

// Indication kinds: the first byte of an indication's payload.
constexpr uint8_t IndicationSdCard = 0x01;
constexpr uint8_t IndicationTamper = 0x02;
constexpr uint8_t IndicationTransaction = 0x10;
constexpr uint8_t IndicationAction = 0x11;

// An SD card indication is the kind byte and one status byte; a tamper indication is the kind
// byte, a peripheral type and a position.
constexpr size_t SdCardIndicationSize = 2;
constexpr size_t TamperIndicationSize = 3;

// Fixed part of an action record: kind or code, id, index, type, state, result.
constexpr size_t ActionRecordSize = 13;
// Offsets inside an action record: the 8-byte id fills bytes 1 to 8, then one byte each holds
// index, type, state and result code, so the payload starts at byte 13. Byte 0 is the result code
// in a transactionActionStatus answer and the indication kind in an indication.
constexpr size_t ActionIdOffset = 1;
constexpr size_t ActionIndexOffset = 9;
constexpr size_t ActionTypeOffset = 10;
constexpr size_t ActionStateOffset = 11;
constexpr size_t ActionCodeOffset = 12;

// Any code byte in this row means "requirements not met", whatever the family.
constexpr uint8_t RequirementsCode = 0xF0;

// A firmware download or file write runs its header and segments at most this many times, and only
// repeats after a time-out.
constexpr int TransferAttempts = 2;
// Progress is logged once per 5-percent step: with 40 segments, segment 1 (2.5%) logs nothing and
// segment 2 (5%) writes the first line.
constexpr size_t ProgressStepPercent = 5;

// Number of SegmentSize-byte segments needed for size bytes, rounded up: with S bytes per segment,
// 2S+10 bytes need 3 segments and zero bytes need none. The result is cut to 16 bits by the cast,
// so it only matches the true count up to 65535 segments.
uint16_t segmentCount(size_t size)
{
    return static_cast<uint16_t>((size + Parser::SegmentSize - 1) / Parser::SegmentSize);
}

// Share of n reached at step i, as a percentage. Every caller passes i from 1 to n inside a loop
// that does not run when n is zero, so n is never zero here and the last step gives 100.
float percentOf(size_t i, size_t n)
{
    return static_cast<float>(i) / static_cast<float>(n) * 100.0f;
}

// Holds for Success alone; the firmware and file tables already fold their Done code into Success,
// so Done also passes.
bool isCodeFamilySuccess(EC ec)
{
    return ec == EC::Success;
}

// One log line for an action: id, index, type and code with their names, the state word with its
// JSON form, and the payload in hex.
std::string describeAction(uint64_t id, uint8_t index, const Transaction::Action& action)
{
    return String::format("id=%zu, index=%d, type=%s, code=[0x%02x]%s, state=[0x%08x]%s, data=[%s]",
                          static_cast<size_t>(id), static_cast<int>(index),
                          Transaction::Action::typeToStr(action.type).c_str(),
                          static_cast<unsigned>(action.code), Transaction::Action::codeToStr(action.code).c_str(),
                          static_cast<unsigned>(action.state.value()), action.state.toJson().dump().c_str(),
                          Common::Helpers::hexStr(action.payload).c_str());
}

// Type, state and result of an action record; the payload is the rest.
void readActionRecord(const std::vector<uint8_t>& record, Transaction::Action& action)
{
    // Precondition: record holds at least ActionRecordSize bytes, which both callers check first.
    // The id and index are not read here, so each caller takes them from its request or from the
    // record itself.
    action.type = static_cast<Transaction::Action::Type>(record[ActionTypeOffset]);
    action.state = Transaction::Action::State(record[ActionStateOffset]);
    action.code = static_cast<Transaction::Action::Code>(record[ActionCodeOffset]);
    // Any bytes past the fixed part become the payload and replace whatever the action held; a
    // record of exactly 13 bytes leaves the payload empty.
    action.payload.assign(record.begin() + ActionRecordSize, record.end());
}

} // namespace

// Connects the indication handler as soon as the parser exists. The returned slot handle is kept
// so that the destructor disconnects exactly this connection.
Parser::Parser(Driver& driver)
    : Common::Logger("CoinBoard::Parser")
    , driver(driver)
{
    indicationSlot = driver.indicationReceived.connect_member(this, &Parser::onIndication);
}

Parser::~Parser()
{
    // Waits for an indication that is being delivered right now: the
    // driver's signal holds its mutex for the whole emission.
    driver.indicationReceived.disconnect(indicationSlot);
}

// ---- Answer checks -------------------------------------------------------------

Common::ErrorCode Parser::errorCodeToEc(CodeResponse code)
{
    // Maps a general-family code byte. A byte the enum does not name reaches the final return and
    // yields CodeTranslationMissing; the other two tables behave the same way.
    switch (code) {
    case CodeResponse::Success:
        return EC::Success;
    case CodeResponse::General:
        return EC::General;
    case CodeResponse::InvalidArgument:
        return EC::InvalidArgument;
    case CodeResponse::Device:
        return EC::Device;
    case CodeResponse::Requirements:
        return EC::Requirements;
    case CodeResponse::CommandUnknown:
        return EC::CommandUnknown;
    }
    return EC::CodeTranslationMissing;
}

// Done counts as success for firmware-update answers, just like Success.
Common::ErrorCode Parser::otaCodeToEc(CodeOta code)
{
    switch (code) {
    case CodeOta::Success:
    case CodeOta::Done:
        return EC::Success;
    case CodeOta::General:
        return EC::OtaErrorGeneral;
    case CodeOta::Format:
        return EC::OtaErrorFormat;
    case CodeOta::Size:
        return EC::OtaErrorSize;
    case CodeOta::Sequence:
        return EC::OtaErrorSequence;
    case CodeOta::Xfer:
        return EC::OtaErrorXfer;
    case CodeOta::Storage:
        return EC::OtaErrorStorage;
    case CodeOta::Internal:
        return EC::OtaErrorInternal;
    case CodeOta::Requirements:
        // Applied by checkResponse before this table.
        break;
    }
    return EC::CodeTranslationMissing;
}

// Same shape as the firmware table: Success and Done succeed, each error code gets its own file
// error, and Requirements is left to checkResponse.
Common::ErrorCode Parser::fileCodeToEc(CodeFile code)
{
    switch (code) {
    case CodeFile::Success:
    case CodeFile::Done:
        return EC::Success;
    case CodeFile::NotFound:
        return EC::FileNotFound;
    case CodeFile::InUse:
        return EC::FileInUse;
    case CodeFile::General:
        return EC::FileErrorGeneral;
    case CodeFile::Format:
        return EC::FileErrorFormat;
    case CodeFile::Name:
        return EC::FileErrorName;
    case CodeFile::Size:
        return EC::FileErrorSize;
    case CodeFile::Descriptor:
        return EC::FileErrorDescriptor;
    case CodeFile::Sequence:
        return EC::FileErrorSequence;
    case CodeFile::Xfer:
        return EC::FileErrorXfer;
    case CodeFile::Sd:
        return EC::FileErrorSd;
    case CodeFile::Internal:
        return EC::FileErrorInternal;
    case CodeFile::Requirements:
        // Applied by checkResponse before this table.
        break;
    }
    return EC::CodeTranslationMissing;
}

// Reverse of errorCodeToEc for error values only. Success, like any value outside the general
// family, gives UINT32_MAX.
uint32_t Parser::ecToErrorCode(Common::ErrorCode ec)
{
    switch (ec) {
    case EC::General:
        return static_cast<uint32_t>(CodeResponse::General);
    case EC::InvalidArgument:
        return static_cast<uint32_t>(CodeResponse::InvalidArgument);
    case EC::Device:
        return static_cast<uint32_t>(CodeResponse::Device);
    case EC::Requirements:
        return static_cast<uint32_t>(CodeResponse::Requirements);
    case EC::CommandUnknown:
        return static_cast<uint32_t>(CodeResponse::CommandUnknown);
    default:
        return UINT32_MAX;
    }
}

uint32_t Parser::ecToOtaCode(Common::ErrorCode ec)
{
    // Maps by offset, so it relies on OtaErrorGeneral to OtaErrorInternal having the same order as
    // the CodeOta values from General on: the n-th error in that range becomes CodeOta::General
    // plus n. Every other value, Success included, gives UINT32_MAX.
    if (ec >= EC::OtaErrorGeneral && ec <= EC::OtaErrorInternal) {
        return static_cast<uint32_t>(CodeOta::General) + static_cast<uint32_t>(ec - EC::OtaErrorGeneral);
    }
    return UINT32_MAX;
}

uint32_t Parser::ecToFileCode(Common::ErrorCode ec)
{
    // NotFound and InUse lie outside the contiguous file-error range, so they are mapped one by
    // one before the offset rule below is applied.
    if (ec == EC::FileNotFound) {
        return static_cast<uint32_t>(CodeFile::NotFound);
    }
    if (ec == EC::FileInUse) {
        return static_cast<uint32_t>(CodeFile::InUse);
    }
    if (ec >= EC::FileErrorGeneral && ec <= EC::FileErrorInternal) {
        return static_cast<uint32_t>(CodeFile::General) + static_cast<uint32_t>(ec - EC::FileErrorGeneral);
    }
    return UINT32_MAX;
}

template <typename Family>
Common::ErrorCode Parser::codeByteToCodeResponse(uint8_t code) const
{
    // Chosen at compile time: each family gets its own table. The static_assert makes any other
    // type fail to build instead of falling into the file table.
    if constexpr (std::is_same<Family, CodeResponse>::value) {
        return errorCodeToEc(static_cast<CodeResponse>(code));
    } else if constexpr (std::is_same<Family, CodeOta>::value) {
        return otaCodeToEc(static_cast<CodeOta>(code));
    } else {
        static_assert(std::is_same<Family, CodeFile>::value, "unknown code family");
        return fileCodeToEc(static_cast<CodeFile>(code));
    }
}

template <typename Family>
Common::ErrorCode Parser::checkResponse(Common::ErrorCode transport, const std::vector<uint8_t>& answer,
                                        const char* operation) const
{
    // A transport failure is returned as it stands, before the answer is looked at.
    if (transport != EC::Success) {
        return transport;
    }
    // Every answer must start with a result code byte, so an empty one cannot be judged and counts
    // as malformed.
    if (answer.empty()) {
        log(Log::Error, "Response was empty! Could not read code byte");
        return EC::TransmissionResponseMalformed;
    }
    const uint8_t code = answer[0];
    // The requirements byte is read the same way in every family and is tested before the family's
    // own table. For that reason the firmware and file tables leave their Requirements case empty.
    const EC ec = (code == RequirementsCode) ? EC::Requirements : codeByteToCodeResponse<Family>(code);
    // Failures are only logged here; the answer vector is left as received, so callers can still
    // look at its bytes.
    if (!isCodeFamilySuccess(ec)) {
        log(Log::Warning, "%s() received error: 0x%02x - %s", operation, static_cast<unsigned>(code),
            Common::ec2str(ec).c_str());
    }
    return ec;
}

// Explicit instantiations for the three code families, so that code in other files can call these
// member templates without seeing their definitions.
template Common::ErrorCode Parser::checkResponse<Parser::CodeResponse>(Common::ErrorCode, const std::vector<uint8_t>&,
                                                                       const char*) const;
template Common::ErrorCode Parser::checkResponse<Parser::CodeOta>(Common::ErrorCode, const std::vector<uint8_t>&,
                                                                  const char*) const;
template Common::ErrorCode Parser::checkResponse<Parser::CodeFile>(Common::ErrorCode, const std::vector<uint8_t>&,
                                                                   const char*) const;
template Common::ErrorCode Parser::codeByteToCodeResponse<Parser::CodeResponse>(uint8_t) const;
template Common::ErrorCode Parser::codeByteToCodeResponse<Parser::CodeOta>(uint8_t) const;
template Common::ErrorCode Parser::codeByteToCodeResponse<Parser::CodeFile>(uint8_t) const;

// Returns true when the sizes match; otherwise logs both sizes and returns false.
bool Parser::sizeEqual(size_t expected, size_t actual) const
{
    if (expected != actual) {
        log(Log::Error, "Response size (%d) was not equal to %d bytes", static_cast<int>(actual),
            static_cast<int>(expected));
        return false;
    }
    return true;
}

// Opposite sense to sizeEqual: true means the answer is too short, so callers return as soon as it
// is true.
bool Parser::sizeLess(size_t minimum, size_t actual) const
{
    if (actual < minimum) {
        log(Log::Error, "Response size (%d) was less than minimum %d bytes", static_cast<int>(actual),
            static_cast<int>(minimum));
        return true;
    }
    return false;
}

template <typename Family>
Common::ErrorCode Parser::exchange(const char* operation, const std::vector<uint8_t>& request,
                                   std::vector<uint8_t>& answer, bool enciphered, Driver::Lane lane)
{
    // Cleared first so that bytes from an earlier use of the caller's vector never count as part
    // of this answer, even after a failed transmit.
    answer.clear();
    // The enciphered choice only sets the frame flags. No sent flag is asked for, unlike in
    // managementReboot, so a time-out is always reported as a time-out.
    const EC transport =
        driver.transmit(request, answer, enciphered ? FrameFlags::Encrypted : PlainFlags, nullptr, lane);
    return checkResponse<Family>(transport, answer, operation);
}

// Sets the flag that transferGoesOn reads before a transfer starts and before each of its
// segments. A running transfer therefore stops at its next segment with ActionAborted, never in
// the middle of one.
void Parser::haltTransfers(bool halted)
{
    transfersHalted = halted;
}

// True while at least one transfer holds a TransferScope.
bool Parser::transferRunning() const
{
    return transfersRunning > 0;
}

// Counts a running transfer for as long as the scope lives. The destructor's decrement runs on
// every return path, including the early ones after a failed open or segment.
Parser::TransferScope::TransferScope(std::atomic<int>& running)
    : running(running)
{
    ++running;
}

Parser::TransferScope::~TransferScope()
{
    --running;
}

// Gate for transfers: returns false, with a warning naming the operation, from haltTransfers(true)
// until haltTransfers(false).
bool Parser::transferGoesOn(const char* operation) const
{
    if (transfersHalted) {
        log(Log::Warning, "%s: transfer halted", operation);
        return false;
    }
    return true;
}

template <typename Family>
Common::ErrorCode Parser::exchangeExact(const char* operation, const std::vector<uint8_t>& request,
                                        std::vector<uint8_t>& answer, bool enciphered, size_t answerSize)
{
    // A failed result code is returned before the length is looked at. On success the whole
    // answer, code byte included, must be exactly answerSize bytes, for example 5 for a code plus
    // a 32-bit word.
    const EC ec = exchange<Family>(operation, request, answer, enciphered);
    if (ec != EC::Success) {
        return ec;
    }
    if (!sizeEqual(answerSize, answer.size())) {
        return EC::TransmissionResponseMalformed;
    }
    return EC::Success;
}

template <typename Family>
Common::ErrorCode Parser::exchangeExact(const char* operation, const std::vector<uint8_t>& request, bool enciphered,
                                        size_t answerSize)
{
    // The same check for callers that need only the result; the answer is thrown away.
    std::vector<uint8_t> answer;
    return exchangeExact<Family>(operation, request, answer, enciphered, answerSize);
}

template <typename Family>
Common::ErrorCode Parser::exchangeWord(const char* operation, const std::vector<uint8_t>& request, bool enciphered,
                                       uint32_t& value)
{
    // For answers made of a code byte and one 32-bit word. The word is read little-endian from
    // offset 1 and written to value only on success, so on failure value keeps what the caller
    // passed in.
    std::vector<uint8_t> answer;
    const EC ec = exchangeExact<Family>(operation, request, answer, enciphered, 1 + sizeof(value));
    if (ec == EC::Success) {
        value = Common::readLittleEndian<uint32_t>(answer, 1);
    }
    return ec;
}

// ---- Device --------------------------------------------------------------------

Common::ErrorCode Parser::deviceDataInfoGet(Info& info)
{
    log(Log::Debug, "deviceDataInfo");
    std::vector<uint8_t> answer;
    // Sent plain and without a length check here; Info decodes the answer and judges its length
    // itself.
    EC ec = exchange<CodeResponse>("deviceDataInfoGet",
                                   Common::bufferComposer(Category::Device, Command::DeviceDataInfo), answer, false);
    if (ec != EC::Success) {
        return ec;
    }
    // Info decodes everything after the code byte and reports its own error. info is assigned only
    // after decoding has succeeded, so a bad answer leaves the caller's object unchanged.
    Info decoded(std::vector<uint8_t>(answer.begin() + 1, answer.end()));
    if (decoded.getErrorCode() != EC::Success) {
        return decoded.getErrorCode();
    }
    info = decoded;
    return EC::Success;
}

Common::ErrorCode Parser::deviceHeartbeat(uint32_t& value)
{
    log(Log::Debug, "deviceHeartbeat(0x%08x)", value);
    // value is both sent and overwritten with the word the board answers, and only on success.
    // Sent plain, like the other device commands.
    return exchangeWord<CodeResponse>(
        "deviceHeartbeat", Common::bufferComposer(Category::Device, Command::DeviceHeartbeat, value),
        false, value);
}

Common::ErrorCode Parser::deviceIdGet(Identifier& id)
{
    log(Log::Debug, "deviceIdGet");
    std::vector<uint8_t> answer;
    EC ec = exchange<CodeResponse>("deviceIdGet", Common::bufferComposer(Category::Device, Command::DeviceId), answer,
                                   false);
    if (ec != EC::Success) {
        return ec;
    }
    // The answer must be a code byte followed by exactly one identifier.
    if (!sizeEqual(1 + id.size(), answer.size())) {
        return EC::TransmissionResponseMalformed;
    }
    std::copy_n(answer.begin() + 1, id.size(), id.begin());
    return EC::Success;
}

Common::ErrorCode Parser::deviceUptimeGet(uint32_t& uptime)
{
    log(Log::Debug, "deviceUptime");
    // The uptime word is read little-endian after the code byte, in whatever unit the board
    // reports it.
    return exchangeWord<CodeResponse>(
        "deviceUptimeGet", Common::bufferComposer(Category::Device, Command::DeviceUptime),
        false, uptime);
}

// ---- Management ----------------------------------------------------------------

Common::ErrorCode Parser::managementStatusGet(Flags& flags, uint8_t& busHealth)
{
    log(Log::Debug, "managementStatusGet");
    std::vector<uint8_t> answer;
    // Answer: code, flags byte, bus-health byte, 3 bytes in all. Like every management command it
    // is sent enciphered.
    EC ec = exchangeExact<CodeResponse>("managementStatusGet",
                                        Common::bufferComposer(Category::Management, Command::ManagementStatus), answer,
                                        true, 3);
    if (ec != EC::Success) {
        return ec;
    }
    flags = Flags(answer[1]);
    busHealth = answer[2];
    return EC::Success;
}

Common::ErrorCode Parser::bootloaderStatus(const char* operation, bool management, BootloaderStatus& status,
                                           std::string& text)
{
    log(Log::Debug, "%s", operation);
    // Shared by the management and firmware-update queries: the flag picks both the request and
    // the code family that judges its answer.
    const std::vector<uint8_t> request =
        management ? Common::bufferComposer(Category::Management, Command::ManagementBootloaderStatus)
                   : Common::bufferComposer(Category::Ota, Command::OtaBootloaderStatus);
    std::vector<uint8_t> answer;
    EC ec = management ? exchange<CodeResponse>(operation, request, answer, true)
                       : exchange<CodeOta>(operation, request, answer, true);
    if (ec != EC::Success) {
        return ec;
    }
    // The answer needs at least a code byte, a 16-bit status and one more byte. When the text is
    // empty, that byte must be its terminator.
    if (sizeLess(4, answer.size())) {
        return EC::TransmissionResponseMalformed;
    }
    status = BootloaderStatus(Common::readLittleEndian<uint16_t>(answer, 1));
    // The text runs from offset 3 up to the first zero byte. Anything after that zero is ignored,
    // and a text without any zero is rejected instead of being read to the end.
    const auto terminator = std::find(answer.begin() + 3, answer.end(), 0);
    if (terminator == answer.end()) {
        log(Log::Error, "Missing null terminator");
        return EC::TransmissionResponseMalformed;
    }
    text.assign(answer.begin() + 3, terminator);
    return EC::Success;
}

Common::ErrorCode Parser::managementBootloaderStatusGet(BootloaderStatus& status, std::string& text)
{
    return bootloaderStatus("managementBootloaderStatusGet", true, status, text);
}

Common::ErrorCode Parser::managementClockGet(uint32_t& seconds)
{
    log(Log::Debug, "managementClockGet");
    std::vector<uint8_t> answer;
    // Answer: code plus the seconds as a 32-bit little-endian word, 5 bytes.
    EC ec = exchangeExact<CodeResponse>("managementClockGet",
                                        Common::bufferComposer(Category::Management, Command::ManagementClock), answer,
                                        true, 5);
    if (ec != EC::Success) {
        return ec;
    }
    seconds = Common::readLittleEndian<uint32_t>(answer, 1);
    return EC::Success;
}

Common::ErrorCode Parser::managementClockSet(uint32_t seconds)
{
    log(Log::Debug, "managementClockSet(%u)", static_cast<unsigned>(seconds));
    // The board answers with a code and a word, 5 bytes in all; the word is not read.
    return exchangeExact<CodeResponse>(
        "managementClockSet", Common::bufferComposer(Category::Management, Command::ManagementClock, seconds),
        true, 5);
}

Common::ErrorCode Parser::managementSdCard(Status::SdCard& sdCard)
{
    log(Log::Debug, "managementSdCard");
    std::vector<uint8_t> answer;
    // Answer: code plus one SD card status byte, which is cast to Status::SdCard as it stands.
    EC ec = exchangeExact<CodeResponse>("managementSdCard",
                                        Common::bufferComposer(Category::Management, Command::ManagementSdCard), answer,
                                        true, 2);
    if (ec != EC::Success) {
        return ec;
    }
    sdCard = static_cast<Status::SdCard>(answer[1]);
    return EC::Success;
}

Common::ErrorCode Parser::managementConfiguration(Status::Configuration& configuration, Status::Devices& devices,
                                                  Identifier& layoutHash)
{
    log(Log::Debug, "managementConfiguration");
    std::vector<uint8_t> answer;
    EC ec = exchange<CodeResponse>("managementConfiguration",
                                   Common::bufferComposer(Category::Management, Command::ManagementConfiguration),
                                   answer, true);
    if (ec != EC::Success) {
        return ec;
    }
    // Answer: code, configuration byte, devices byte, then exactly one identifier-sized layout
    // hash from offset 3.
    if (!sizeEqual(3 + layoutHash.size(), answer.size())) {
        return EC::TransmissionResponseMalformed;
    }
    configuration = static_cast<Status::Configuration>(answer[1]);
    devices = static_cast<Status::Devices>(answer[2]);
    std::copy_n(answer.begin() + 3, layoutHash.size(), layoutHash.begin());
    return EC::Success;
}

Common::ErrorCode Parser::managementTransactionStatus(uint64_t& id, bool& tampered, Identifier& head)
{
    log(Log::Debug, "managementTransactionStatus");
    std::vector<uint8_t> answer;
    EC ec = exchange<CodeResponse>("managementTransactionStatus",
                                   Common::bufferComposer(Category::Management, Command::ManagementTransactionStatus),
                                   answer, true);
    if (ec != EC::Success) {
        return ec;
    }
    // Answer: code, an 8-byte id at offset 1, a tamper byte at offset 9 where any nonzero value
    // counts as tampered, then the head identifier from offset 10.
    if (!sizeEqual(10 + head.size(), answer.size())) {
        return EC::TransmissionResponseMalformed;
    }
    id = Common::readLittleEndian<uint64_t>(answer, 1);
    tampered = answer[9] != 0;
    std::copy_n(answer.begin() + 10, head.size(), head.begin());
    return EC::Success;
}

Common::ErrorCode Parser::managementTransactionReset()
{
    log(Log::Debug, "managementTransactionReset()");
    // The answer is the code byte alone.
    return exchangeExact<CodeResponse>(
        "managementTransactionReset", Common::bufferComposer(Category::Management, Command::ManagementTransactionReset),
        true, 1);
}

Common::ErrorCode Parser::managementPeripheralStatus(Peripheral::Type type, Peripheral::Position position,
                                                     uint8_t& status, bool& tamper)
{
    log(Log::Debug, "managementPeripheralStatus(type=%s, position=%d)", Peripheral::typeToStr(type).c_str(),
        static_cast<int>(position));
    std::vector<uint8_t> answer;
    // Answer: code, a status byte, and a tamper byte where any nonzero value counts as tampered.
    EC ec = exchangeExact<CodeResponse>(
        "managementPeripheralStatus",
        Common::bufferComposer(Category::Management, Command::ManagementPeripheralStatus, type, position), answer,
        true, 3);
    if (ec != EC::Success) {
        return ec;
    }
    status = answer[1];
    tamper = answer[2] != 0;
    return EC::Success;
}

Common::ErrorCode Parser::managementPeripheralIdGet(Peripheral::Type type, Peripheral::Position position,
                                                    PeripheralId& id)
{
    log(Log::Debug, "managementPeripheralIdGet(type=%s, position=%d)", Peripheral::typeToStr(type).c_str(),
        static_cast<int>(position));
    std::vector<uint8_t> answer;
    EC ec = exchange<CodeResponse>(
        "managementPeripheralIdGet",
        Common::bufferComposer(Category::Management, Command::ManagementPeripheralId, type, position), answer, true);
    if (ec != EC::Success) {
        return ec;
    }
    // A bare code byte is accepted as an all-zero id. Any other length must be the code plus a
    // full id.
    if (answer.size() == 1) {
        log(Log::Debug, "Received id of 0, assuming full zeros");
        id.fill(0);
        return EC::Success;
    }
    if (!sizeEqual(1 + id.size(), answer.size())) {
        return EC::TransmissionResponseMalformed;
    }
    std::copy_n(answer.begin() + 1, id.size(), id.begin());
    return EC::Success;
}

Common::ErrorCode Parser::managementPeripheralReset(Peripheral::Type type, Peripheral::Position position)
{
    log(Log::Debug, "managementPeripheralReset");
    // The answer must be the code byte alone.
    return exchangeExact<CodeResponse>(
        "managementPeripheralReset",
        Common::bufferComposer(Category::Management, Command::ManagementPeripheralReset, type, position), true, 1);
}

Common::ErrorCode Parser::managementPeripheralCommand(Peripheral::Type type, Peripheral::Position position,
                                                      Peripheral::Command command)
{
    log(Log::Debug, "managementPeripheralCommand(type=%s, position=%d, command=%d)",
        Peripheral::typeToStr(type).c_str(), static_cast<int>(position), static_cast<int>(command));
    std::vector<uint8_t> request =
        Common::bufferComposer(Category::Management, Command::ManagementPeripheralCommand, type, position);
    // The command is appended little-endian after the type and position that bufferComposer wrote.
    Common::appendLittleEndian(request, command);
    return exchangeExact<CodeResponse>("managementPeripheralCommand", request, true, 1);
}

Common::ErrorCode Parser::managementHeartbeat(uint32_t& value)
{
    log(Log::Debug, "managementHeartbeat(0x%08x)", value);
    // Enciphered counterpart of deviceHeartbeat: value is sent and replaced by the answered word
    // only on success.
    return exchangeWord<CodeResponse>(
        "managementHeartbeat", Common::bufferComposer(Category::Management, Command::ManagementHeartbeat, value),
        true, value);
}

Common::ErrorCode Parser::managementScratchpadGet(uint8_t slot, uint32_t& value)
{
    log(Log::Debug, "managementScratchpadGet");
    // Get and Clear answer with the slot's word. Set puts the word in the request and does not
    // read the word in its answer.
    return exchangeWord<CodeResponse>(
        "managementScratchpadGet",
        Common::bufferComposer(Category::Management, Command::ManagementScratchpad,
                               ScratchpadOperation::Get, slot),
        true, value);
}

Common::ErrorCode Parser::managementScratchpadSet(uint8_t slot, uint32_t value)
{
    log(Log::Debug, "managementScratchpadSet");
    // The answer must be code plus word, 5 bytes; the word is discarded.
    return exchangeExact<CodeResponse>(
        "managementScratchpadSet",
        Common::bufferComposer(Category::Management, Command::ManagementScratchpad,
                               ScratchpadOperation::Set, slot, value),
        true, 5);
}

Common::ErrorCode Parser::managementScratchpadClear(uint8_t slot, uint32_t& value)
{
    log(Log::Debug, "managementScratchpadClear");
    return exchangeWord<CodeResponse>(
        "managementScratchpadClear",
        Common::bufferComposer(Category::Management, Command::ManagementScratchpad,
                               ScratchpadOperation::Clear, slot),
        true, value);
}

Common::ErrorCode Parser::managementReboot()
{
    log(Log::Debug, "managementReboot");
    // The board may restart before its answer leaves, so a wait that ran out
    // after the command went out counts as done. A time-out without sending
    // (link busy retransmitting, not running, emergency handshake failed)
    // stays a failure: a reboot reported as done must have been sent.
    std::vector<uint8_t> answer;
    // transmit sets this only once the frame has actually gone out. It starts false so that a
    // failure before sending is never read as sent.
    bool sent = false;
    const EC transport =
        driver.transmit(Common::bufferComposer(Category::Management, Command::ManagementReboot,
                                               LinkSecrets::RebootGuardWord),
                        answer, FrameFlags::Encrypted, &sent);
    if (transport == EC::TransmissionTimeout) {
        if (sent) {
            log(Log::Info, "managementReboot: no answer, the board is taken to be restarting");
            return EC::Success;
        }
        return transport;
    }
    // Any other transport error passes through checkResponse unchanged, and an answer that did
    // come back is judged like any other.
    return checkResponse<CodeResponse>(transport, answer, "managementReboot");
}

// ---- Transactions --------------------------------------------------------------

Common::ErrorCode Parser::transactionStart(uint64_t& id)
{
    log(Log::Debug, "transactionStart");
    std::vector<uint8_t> answer;
    // Answer: code plus the new transaction's 8-byte id, 9 bytes.
    EC ec = exchangeExact<CodeResponse>("transactionStart",
                                        Common::bufferComposer(Category::Transaction, Command::TransactionStart),
                                        answer, true, 9);
    if (ec != EC::Success) {
        return ec;
    }
    id = Common::readLittleEndian<uint64_t>(answer, 1);
    log(Log::Info, "Started transaction with id=%zu", static_cast<size_t>(id));
    return EC::Success;
}

Common::ErrorCode Parser::transactionStatus(uint64_t id, uint32_t& timestamp, Identifier& uuid, Identifier& head,
                                            Transaction::State& state, bool& dirty, uint8_t& actionCount)
{
    log(Log::Debug, "transactionStatus(id=%zu)", static_cast<size_t>(id));
    std::vector<uint8_t> answer;
    EC ec = exchange<CodeResponse>("transactionStatus",
                                   Common::bufferComposer(Category::Transaction, Command::TransactionStatus, id),
                                   answer, true);
    if (ec != EC::Success) {
        return ec;
    }
    TransactionRecord record;
    // The whole answer, code byte included, is decoded as one TransactionRecord of fixed size. The
    // outputs are written only after both checks pass, so a malformed answer leaves them all
    // untouched.
    if (!sizeEqual(TransactionRecord::Size, answer.size()) || !TransactionRecord::decode(answer, record)) {
        return EC::TransmissionResponseMalformed;
    }
    record.id = id;
    timestamp = record.timestamp;
    uuid = record.uuid;
    head = record.head;
    state = record.state;
    dirty = record.dirty;
    actionCount = record.actionCount;
    log(record.state.hasError() ? Log::Warning : Log::Debug, "TransactionStatus: %s", record.describe().c_str());
    return EC::Success;
}

Common::ErrorCode Parser::transactionActionStatus(uint64_t id, uint8_t index, Transaction::Action& action)
{
    log(Log::Debug, "transactionActionStatus(id=%zu, index=%zu)", static_cast<size_t>(id),
        static_cast<size_t>(index));
    std::vector<uint8_t> answer;
    // The same command as transactionStatus, with the index byte added to the request.
    EC ec = exchange<CodeResponse>("transactionActionStatus",
                                   Common::bufferComposer(Category::Transaction, Command::TransactionStatus, id, index),
                                   answer, true);
    if (ec != EC::Success) {
        return ec;
    }
    // Only the fixed part must be present; the payload that follows may have any length.
    if (sizeLess(ActionRecordSize, answer.size())) {
        return EC::TransmissionResponseMalformed;
    }
    // A record without payload bytes means an empty payload (a cancelled
    // coin, for an input), never the payload the caller's object held.
    readActionRecord(answer, action);
    log(action.failed() ? Log::Warning : Log::Debug, "ActionStatus: %s",
        describeAction(id, index, action).c_str());
    return EC::Success;
}

Common::ErrorCode Parser::transactionStop(uint64_t id)
{
    log(Log::Debug, "transactionStop(id=%zu)", static_cast<size_t>(id));
    // The answer must be the code byte alone.
    return exchangeExact<CodeResponse>(
        "transactionStop", Common::bufferComposer(Category::Transaction, Command::TransactionStop, id),
        true, 1);
}

Common::ErrorCode Parser::transactionCancel(uint64_t id)
{
    log(Log::Debug, "transactionCancel(id=%zu)", static_cast<size_t>(id));
    // The four zero bytes tell the board that the whole transaction goes,
    // not one action: it tells the two cancels apart by length.
    return exchangeExact<CodeResponse>(
        "transactionCancel",
        Common::bufferComposer(Category::Transaction, Command::TransactionCancel, id, static_cast<uint32_t>(0)), true,
        1);
}

Common::ErrorCode Parser::transactionActionCancel(uint64_t id, uint8_t index)
{
    log(Log::Debug, "transactionActionCancel(id=%zu, index=%zu)", static_cast<size_t>(id),
        static_cast<size_t>(index));
    // Id plus one index byte. This is shorter than the whole-transaction cancel with its four zero
    // bytes, and the length is how the two requests differ.
    return exchangeExact<CodeResponse>(
        "transactionActionCancel", Common::bufferComposer(Category::Transaction, Command::TransactionCancel, id, index),
        true, 1);
}

// Shared by the four action adders. The answer must be a code byte and the new action's index, and
// index is written only on success.
Common::ErrorCode Parser::addAction(const char* operation, std::vector<uint8_t> request, uint8_t& index)
{
    std::vector<uint8_t> answer;
    EC ec = exchangeExact<CodeResponse>(operation, request, answer, true, 2);
    if (ec != EC::Success) {
        return ec;
    }
    index = answer[1];
    return EC::Success;
}

Common::ErrorCode Parser::transactionActionInput(uint64_t id, uint8_t& index)
{
    log(Log::Debug, "transactionActionInput(id=%zu)", static_cast<size_t>(id));
    return addAction("transactionActionInput",
                     Common::bufferComposer(Category::Transaction, Command::TransactionActionInput, id), index);
}

Common::ErrorCode Parser::transactionActionCarousel(uint64_t id, Peripheral::Position position, uint8_t& index)
{
    log(Log::Debug, "transactionActionCarousel(id=%zu)", static_cast<size_t>(id));
    return addAction("transactionActionCarousel",
                     Common::bufferComposer(Category::Transaction, Command::TransactionActionCarousel, id, position),
                     index);
}

Common::ErrorCode Parser::transactionActionHopper(uint64_t id, Peripheral::Position position, uint8_t& index)
{
    log(Log::Debug, "transactionActionHopper(id=%zu)", static_cast<size_t>(id));
    return addAction("transactionActionHopper",
                     Common::bufferComposer(Category::Transaction, Command::TransactionActionHopper, id, position),
                     index);
}

Common::ErrorCode Parser::transactionActionEscrow(uint64_t id, EscrowDirection direction, uint8_t& index)
{
    // Used only for the log: direction byte 0x01 is printed as coinbox and any other value as
    // user.
    log(Log::Debug, "transactionActionEscrow(id=%zu, direction=%s)", static_cast<size_t>(id),
        static_cast<uint8_t>(direction) == 0x01 ? "coinbox" : "user");
    return addAction("transactionActionEscrow",
                     Common::bufferComposer(Category::Transaction, Command::TransactionActionEscrow, id, direction),
                     index);
}

// ---- Firmware updater ----------------------------------------------------------

Common::ErrorCode Parser::otaBootloaderStatusGet(BootloaderStatus& status, std::string& text)
{
    return bootloaderStatus("otaBootloaderStatusGet", false, status, text);
}

Common::ErrorCode Parser::otaBootloaderFlagsGet(BootloaderFlags& flags)
{
    log(Log::Debug, "otaBootloaderFlagsGet");
    std::vector<uint8_t> answer;
    // Answer: code plus the flags as a 16-bit little-endian value, 3 bytes.
    EC ec = exchangeExact<CodeOta>("otaBootloaderFlagsGet",
                              Common::bufferComposer(Category::Ota, Command::OtaBootloaderFlags), answer, true, 3);
    if (ec != EC::Success) {
        return ec;
    }
    flags = BootloaderFlags(Common::readLittleEndian<uint16_t>(answer, 1));
    return EC::Success;
}

Common::ErrorCode Parser::otaBootloaderFlagsSet(const BootloaderFlags& flags)
{
    log(Log::Debug, "otaBootloaderFlagsSet");
    // The answer must be 3 bytes; the flags it returns are not read.
    return exchangeExact<CodeOta>(
        "otaBootloaderFlagsSet", Common::bufferComposer(Category::Ota, Command::OtaBootloaderFlags, flags.toRaw()),
        true, 3);
}

Common::ErrorCode Parser::otaFirmwareDownload(const std::vector<uint8_t>& image)
{
    log(Log::Debug, "otaFirmwareDownload");
    // Checked before the halt flag and before the transfer is counted, so a too-large image is
    // refused even while transfers are halted.
    if (image.size() > MaxTransferSize) {
        log(Log::Error, "Firmware image of %zu bytes exceeds the transfer limit of %zu bytes", image.size(),
            MaxTransferSize);
        return EC::InvalidArgument;
    }
    if (!transferGoesOn("otaFirmwareDownload")) {
        return EC::ActionAborted;
    }
    // Counted from here to every return below, across both attempts.
    const TransferScope transfer(transfersRunning);
    // CRC-32 over the whole image, starting from 0xFFFFFFFF, sent in the header together with the
    // size and the segment count.
    const uint32_t crc = CRC::CRC32_update(0xFFFFFFFF, image);
    const uint16_t count = segmentCount(image.size());
    log(Log::Info, "  - size=%d, crc=0x%08x, segments=%d", static_cast<int>(image.size()), crc,
        static_cast<int>(count));
    // The header carries segment number 0; data segments are numbered from 1. Header and segments
    // are sent plain.
    const std::vector<uint8_t> header =
        Common::bufferComposer(Category::Ota, Command::OtaFirmwareDownload, static_cast<uint16_t>(0),
                               static_cast<uint32_t>(image.size()), crc, count);

    EC ec = EC::TransmissionTimeout;
    // Each attempt sends the header again and then every segment from the first. Only a time-out,
    // from the header or from any segment, starts another attempt. Success and every other error
    // return at once, and after the last attempt the time-out is returned.
    for (int attempt = 1; attempt <= TransferAttempts; ++attempt) {
        log(Log::Info, "  - Firmware upgrade attempt %d/%d", attempt, TransferAttempts);
        std::vector<uint8_t> answer;
        ec = exchange<CodeOta>("otaFirmwareDownload", header, answer, false);
        if (ec == EC::Success) {
            ec = otaFirmwareDownloadSegments(image);
        }
        if (ec != EC::TransmissionTimeout) {
            return ec;
        }
    }
    return ec;
}

Common::ErrorCode Parser::otaFirmwareDownloadSegments(const std::vector<uint8_t>& image)
{
    const uint16_t count = segmentCount(image.size());
    // Segment i covers bytes (i-1)*S up to i*S, cut at the image end. With S bytes per segment and
    // 2S+10 bytes, segments 1 and 2 carry S bytes and segment 3 carries 10.
    for (size_t i = 1; i <= count; ++i) {
        const size_t begin = (i - 1) * SegmentSize;
        const size_t end = std::min(i * SegmentSize, image.size());
        const std::vector<uint8_t> segment(image.begin() + begin, image.begin() + end);
        // Checked before each segment, so a halt takes effect between two acknowledged segments.
        if (!transferGoesOn("otaFirmwareDownload")) {
            return EC::ActionAborted;
        }
        log(Log::Info, "Sending segment %d/%d with size %d", static_cast<int>(i), static_cast<int>(count),
            static_cast<int>(segment.size()));
        const auto result = otaFirmwareDownloadSegment(segment, static_cast<uint16_t>(i));
        if (result.first != EC::Success) {
            return result.first;
        }
        // Emitted only after the board has accepted the segment; the last segment gives 100.
        firmwareDownloadProgress.emit(percentOf(i, count));
    }
    return EC::Success;
}

std::pair<Common::ErrorCode, uint8_t> Parser::otaFirmwareDownloadSegment(const std::vector<uint8_t>& segment,
                                                                         uint16_t number)
{
    // A segment longer than SegmentSize is refused without being sent.
    if (segment.size() > SegmentSize) {
        return {EC::InvalidArgument, 0};
    }
    std::vector<uint8_t> request = Common::bufferComposer(Category::Ota, Command::OtaFirmwareDownload, number);
    request.insert(request.end(), segment.begin(), segment.end());
    std::vector<uint8_t> answer;
    // Sent plain on the bulk lane. The pair also carries the raw code byte, or 0 when no answer
    // came back.
    const EC ec = exchange<CodeOta>("otaFirmwareDownload", request, answer, false, Driver::Lane::Bulk);
    return {ec, answer.empty() ? 0 : answer[0]};
}

// ---- Files ---------------------------------------------------------------------

std::pair<Common::ErrorCode, uint8_t> Parser::fileOpen(const std::string& name)
{
    log(Log::Debug, "fileOpen(%s)", name.c_str());
    if (name.find('\0') != std::string::npos) {
        // The board reads the name up to its first zero byte: anything
        // after it would silently name another file.
        log(Log::Error, "File name contains a zero byte");
        return {EC::InvalidArgument, 0};
    }
    // Request: command, the name's bytes, then one zero byte as terminator.
    std::vector<uint8_t> request = Common::bufferComposer(Category::File, Command::FileOpen);
    request.insert(request.end(), name.begin(), name.end());
    request.push_back(0);
    std::vector<uint8_t> answer;
    EC ec = exchange<CodeFile>("fileOpen", request, answer, false);
    if (ec != EC::Success) {
        return {ec, 0};
    }
    // Answer: code byte plus the descriptor that every later file command uses.
    if (!sizeEqual(2, answer.size())) {
        return {EC::TransmissionResponseMalformed, 0};
    }
    return {EC::Success, answer[1]};
}

Common::ErrorCode Parser::fileDelete(const std::string& name)
{
    // The file is opened first to get a descriptor. The delete's answer is judged by its code byte
    // only, whatever its length.
    const auto opened = fileOpen(name);
    if (opened.first != EC::Success) {
        return opened.first;
    }
    log(Log::Debug, "fileDelete(%s)", name.c_str());
    std::vector<uint8_t> answer;
    return exchange<CodeFile>("fileDelete", Common::bufferComposer(Category::File, Command::FileDelete, opened.second),
                              answer, false);
}

Common::ErrorCode Parser::fileChecksum(const std::string& name, Identifier& checksum)
{
    const auto opened = fileOpen(name);
    if (opened.first != EC::Success) {
        return opened.first;
    }
    log(Log::Debug, "fileChecksum(%s)", name.c_str());
    std::vector<uint8_t> answer;
    EC ec = exchange<CodeFile>("fileChecksum",
                               Common::bufferComposer(Category::File, Command::FileChecksum, opened.second), answer,
                               false);
    if (ec != EC::Success) {
        return ec;
    }
    // The answer must be the code byte followed by exactly one identifier-sized checksum.
    if (!sizeEqual(1 + checksum.size(), answer.size())) {
        return EC::TransmissionResponseMalformed;
    }
    std::copy_n(answer.begin() + 1, checksum.size(), checksum.begin());
    return EC::Success;
}

Common::ErrorCode Parser::fileWrite(const std::string& name, const std::vector<uint8_t>& data)
{
    // Checked before the halt flag and before the transfer is counted, as in otaFirmwareDownload.
    if (data.size() > MaxTransferSize) {
        log(Log::Error, "fileWrite(%s): %zu bytes exceed the transfer limit of %zu bytes", name.c_str(), data.size(),
            MaxTransferSize);
        return EC::InvalidArgument;
    }
    if (!transferGoesOn("fileWrite")) {
        return EC::ActionAborted;
    }
    const TransferScope transfer(transfersRunning);
    // The open runs inside the scope, so the write counts as running from the open onward.
    const auto opened = fileOpen(name);
    if (opened.first != EC::Success) {
        return opened.first;
    }
    const uint8_t descriptor = opened.second;
    log(Log::Debug, "fileWrite(%s) with %zu bytes", name.c_str(), data.size());
    // Header segment 0 carries the descriptor, the total size and the segment count. The
    // descriptor from this one open is reused for every attempt.
    const std::vector<uint8_t> header =
        Common::bufferComposer(Category::File, Command::FileWrite, descriptor, static_cast<uint16_t>(0),
                               static_cast<uint32_t>(data.size()), segmentCount(data.size()));

    EC ec = EC::TransmissionTimeout;
    // Retried like the firmware download: only a time-out starts another attempt, which sends the
    // header and all segments again under the same descriptor without reopening the file.
    for (int attempt = 1; attempt <= TransferAttempts; ++attempt) {
        log(Log::Info, "  - File write attempt %d/%d", attempt, TransferAttempts);
        std::vector<uint8_t> answer;
        ec = exchange<CodeFile>("fileWrite", header, answer, false);
        if (ec == EC::Success) {
            ec = fileWriteSegments(data, descriptor);
        }
        if (ec != EC::TransmissionTimeout) {
            return ec;
        }
    }
    return ec;
}

Common::ErrorCode Parser::fileWriteSegments(const std::vector<uint8_t>& data, uint8_t descriptor)
{
    const uint16_t count = segmentCount(data.size());
    log(Log::Info, "Writing fd=%d, segments=%d, size=%d", static_cast<int>(descriptor), static_cast<int>(count),
        static_cast<int>(data.size()));
    // The highest 5-percent step logged so far. A line is written only when a segment's percentage
    // enters a higher step: 3 segments log at 33, 66 and 100.
    size_t loggedStep = 0;
    for (size_t i = 1; i <= count; ++i) {
        const float percent = percentOf(i, count);
        const size_t step = static_cast<size_t>(percent / ProgressStepPercent);
        if (step > loggedStep) {
            log(Log::Info, "Writing file=%d progress=%zu", static_cast<int>(descriptor), static_cast<size_t>(percent));
            loggedStep = step;
        }
        if (!transferGoesOn("fileWrite")) {
            return EC::ActionAborted;
        }
        const size_t begin = (i - 1) * SegmentSize;
        const size_t end = std::min(i * SegmentSize, data.size());
        const std::vector<uint8_t> segment(data.begin() + begin, data.begin() + end);
        const auto result = fileWriteSegment(segment, descriptor, static_cast<uint16_t>(i));
        if (result.first != EC::Success) {
            return result.first;
        }
        // Unlike the log line, the signal fires for every accepted segment.
        fileWriteProgress.emit(percent);
    }
    return EC::Success;
}

std::pair<Common::ErrorCode, uint8_t> Parser::fileWriteSegment(const std::vector<uint8_t>& segment,
                                                               uint8_t descriptor, uint16_t number)
{
    if (segment.size() > SegmentSize) {
        return {EC::InvalidArgument, 0};
    }
    // Request: command, descriptor, 16-bit segment number, then the segment's bytes; sent plain on
    // the bulk lane.
    std::vector<uint8_t> request = Common::bufferComposer(Category::File, Command::FileWrite, descriptor, number);
    request.insert(request.end(), segment.begin(), segment.end());
    std::vector<uint8_t> answer;
    const EC ec = exchange<CodeFile>("fileWrite", request, answer, false, Driver::Lane::Bulk);
    return {ec, answer.empty() ? 0 : answer[0]};
}

Common::ErrorCode Parser::fileRead(const std::string& name, std::vector<uint8_t>& data)
{
    // There is no size limit on entry, because the size comes from the board's header and is
    // checked against MaxTransferSize below.
    if (!transferGoesOn("fileRead")) {
        return EC::ActionAborted;
    }
    const TransferScope transfer(transfersRunning);
    const auto opened = fileOpen(name);
    if (opened.first != EC::Success) {
        return opened.first;
    }
    const uint8_t descriptor = opened.second;
    log(Log::Debug, "fileRead(%s)", name.c_str());
    std::vector<uint8_t> answer;
    // Segment 0 asks for the header. Its answer is the code byte, a 32-bit size at offset 1 and a
    // 16-bit segment count at offset 5, 7 bytes in all.
    EC ec = exchangeExact<CodeFile>(
        "fileRead", Common::bufferComposer(Category::File, Command::FileRead, descriptor, static_cast<uint16_t>(0)),
        answer, false, 7);
    if (ec != EC::Success) {
        return ec;
    }
    const uint32_t size = Common::readLittleEndian<uint32_t>(answer, 1);
    const uint16_t count = Common::readLittleEndian<uint16_t>(answer, 5);
    // The header decides how much is allocated and how many segments are
    // asked for: a count that does not cover the size exactly would leave
    // zero bytes in the result or ask for segments past the end.
    if (size > MaxTransferSize || count != segmentCount(size)) {
        // The expected count is recomputed in 64 bits for the log, so it is not cut to 16 bits the
        // way segmentCount's result is.
        log(Log::Error, "File read header is inconsistent (size=%u, segments=%u, expected segments=%u)",
            static_cast<unsigned>(size), static_cast<unsigned>(count),
            static_cast<unsigned>((static_cast<uint64_t>(size) + SegmentSize - 1) / SegmentSize));
        return EC::TransmissionResponseMalformed;
    }
    auto result = fileReadSegments(descriptor, size, count);
    if (result.first != EC::Success) {
        return result.first;
    }
    // data is replaced only once every segment has arrived; any failure leaves it untouched.
    data = std::move(result.second);
    log(Log::Debug, "Received %zu bytes", data.size());
    return EC::Success;
}

std::pair<Common::ErrorCode, std::vector<uint8_t>> Parser::fileReadSegments(uint8_t descriptor, uint32_t size,
                                                                            uint16_t count)
{
    log(Log::Info, "Reading fd=%d, segments=%d, size=%d", static_cast<int>(descriptor), static_cast<int>(count),
        static_cast<int>(size));
    // Allocated once at the announced size, and each segment's bytes are copied to their own
    // offset. With size 0 and count 0 no request is sent and an empty buffer is returned.
    std::vector<uint8_t> buffer(size, 0);
    size_t loggedStep = 0;
    for (size_t i = 1; i <= count; ++i) {
        const size_t pos = (i - 1) * SegmentSize;
        const size_t end = std::min(static_cast<size_t>(size), pos + SegmentSize);
        const float percent = percentOf(i, count);
        const size_t step = static_cast<size_t>(percent / ProgressStepPercent);
        if (step > loggedStep) {
            log(Log::Info, "Reading fd=%d progress=%zu", static_cast<int>(descriptor), static_cast<size_t>(percent));
            loggedStep = step;
        }
        if (!transferGoesOn("fileRead")) {
            return {EC::ActionAborted, {}};
        }
        std::vector<uint8_t> answer;
        const EC ec = exchange<CodeFile>(
            "fileRead", Common::bufferComposer(Category::File, Command::FileRead, descriptor, static_cast<uint16_t>(i)),
            answer, false, Driver::Lane::Bulk);
        if (ec != EC::Success) {
            return {ec, {}};
        }
        // Each answer must be the code byte plus exactly the bytes of its span: with 2S+10 bytes,
        // segment 3 must answer 11 bytes. The pos > end test runs first so that end - pos cannot
        // wrap.
        if (pos > end || !sizeEqual(1 + (end - pos), answer.size())) {
            return {EC::TransmissionResponseMalformed, {}};
        }
        // The length check above makes this copy end exactly at end inside the buffer.
        std::copy(answer.begin() + 1, answer.end(), buffer.begin() + pos);
        fileReadProgress.emit(percent);
    }
    return {EC::Success, std::move(buffer)};
}

// ---- Indications ---------------------------------------------------------------

void Parser::onIndication(const std::vector<uint8_t>& payload, FrameFlags /*flags*/)
{
    // This runs on the driver's listener thread: nothing may escape, or the
    // link would stop reading.
    try {
        // The frame flags are ignored; each handler reads only the payload.
        dispatchIndication(payload);
    } catch (const std::exception& e) {
        log(Log::Error, "Exception while processing indication [%s]: %s", Common::Helpers::hexStr(payload).c_str(),
            e.what());
    } catch (...) {
        log(Log::Error, "Unknown exception while processing indication [%s]",
            Common::Helpers::hexStr(payload).c_str());
    }
}

void Parser::dispatchIndication(const std::vector<uint8_t>& payload)
{
    // The first byte is the indication kind, so an empty payload cannot be dispatched.
    if (payload.empty()) {
        log(Log::Warning, "Skipping empty indication!");
        return;
    }
    switch (payload[0]) {
    case IndicationSdCard:
        onIndicationSdCardEvent(payload);
        break;
    case IndicationTamper:
        onIndicationDeviceTampered(payload);
        break;
    case IndicationTransaction:
        onIndicationTransaction(payload);
        break;
    case IndicationAction:
        onIndicationAction(payload);
        break;
    // Unknown kinds are logged in hex and dropped; no signal fires.
    default:
        log(Log::Warning, "Skipping indication: [%s]", Common::Helpers::hexStr(payload).c_str());
        break;
    }
}

void Parser::onIndicationSdCardEvent(const std::vector<uint8_t>& payload)
{
    // Exactly the kind byte and one SD card status byte; any other length is dropped without a
    // signal.
    if (payload.size() != SdCardIndicationSize) {
        log(Log::Error, "Indication was wrong size (expected=%zu, actual=%zu)", SdCardIndicationSize, payload.size());
        return;
    }
    sdCardEvent.emit(static_cast<Status::SdCard>(payload[1]));
}

void Parser::onIndicationDeviceTampered(const std::vector<uint8_t>& payload)
{
    // Kind, peripheral type and position, 3 bytes; any other length is dropped without a signal.
    if (payload.size() != TamperIndicationSize) {
        log(Log::Error, "Indication was wrong size (expected=%zu, actual=%zu)", TamperIndicationSize, payload.size());
        return;
    }
    deviceTampered.emit(static_cast<Peripheral::Type>(payload[1]), static_cast<Peripheral::Position>(payload[2]));
}

void Parser::onIndicationTransaction(const std::vector<uint8_t>& payload)
{
    TransactionRecord record;
    // TransactionRecord::decode judges the length. The whole payload, kind byte included, is
    // decoded as a record, and the record's own id is the one emitted.
    if (!TransactionRecord::decode(payload, record)) {
        log(Log::Error, "Indication was less than expected size (expected=%zu, actual=%zu)", TransactionRecord::Size,
            payload.size());
        return;
    }
    log(record.state.hasError() ? Log::Warning : Log::Debug, "TransactionIndication: %s", record.describe().c_str());
    transactionIndicated.emit(record.id, record.timestamp, record.state, record.actionCount);
}

void Parser::onIndicationAction(const std::vector<uint8_t>& payload)
{
    // At least the fixed 13 bytes. Byte 0 here is the indication kind, where a status answer has
    // the result code.
    if (payload.size() < ActionRecordSize) {
        log(Log::Error, "Indication was less than expected size (expected=%zu, actual=%zu)", ActionRecordSize,
            payload.size());
        return;
    }
    Transaction::Action action;
    readActionRecord(payload, action);
    // Id and index are taken from the indication itself, since readActionRecord reads neither.
    const uint64_t id = Common::readLittleEndian<uint64_t>(payload, ActionIdOffset);
    const uint8_t index = payload[ActionIndexOffset];
    log(action.failed() ? Log::Warning : Log::Debug, "ActionIndication: %s",
        describeAction(id, index, action).c_str());
    actionIndicated.emit(id, index, action);
}

} // namespace CoinBoard
