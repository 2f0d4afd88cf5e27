/*
 * Keeps a hash chain of transaction records in a HEAD file holding only the newest record's base64
 * text. `add` serializes a record into a fixed little-endian layout that includes the previous
 * head, and makes the record's MD5 the new head. The record stays pending until `store` or
 * `storeAfter` writes it through TempFileWriter. `init` rebuilds the head by hashing the decoded
 * first token of the file, so it matches what `add` computed. `reset` zeroes the head and empties
 * the file; if that write fails, a later write finishes the reset and removes the reset mark kept
 * next to HEAD.
 */
#include "register/Blockchain.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "String.h"
#include "TempFileWriter.h"
#include "Utils.h"
#include "common/Helpers.h"
#include "common/base64.h"
#include "register/Interface.h"

namespace {

// A length or count field of the record is one byte: a longer payload or
// argument list can only come from an edited transaction file and is cut to
// what the byte can say.
constexpr std::size_t MaxByteField = 0xFF;
// Each action part holds exactly four argument slots: arguments past the fourth are counted in the
// count byte but not stored, and missing ones are written as zero.
constexpr std::size_t RecordedArguments = 4;

// The payload bytes actually stored, so the length byte and the bytes copied agree: a 300-byte
// payload gives 255.
std::size_t payloadLength(const CoinBoard::Transaction::Action& action)
{
    return std::min(action.payload.size(), MaxByteField);
}

// Writes sequentially into a buffer sized in advance and never grows it, so the size computed by
// the caller must equal what is written.
class RecordWriter
{
public:
    explicit RecordWriter(std::vector<uint8_t>& buffer)
        : buffer(buffer)
    {
    }

    void byte(uint8_t value) { buffer[offset++] = value; }

    template <typename T>
    void littleEndian(T value)
    {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            // Byte i holds bits 8i to 8i+7: a uint16_t 0x0102 is written as 0x02 then 0x01.
            byte(static_cast<uint8_t>(static_cast<uint64_t>(value) >> (8 * i)));
        }
    }

    template <typename Container>
    void bytes(const Container& data, std::size_t count)
    {
        // Copies the first count elements of data; callers pass a count no larger than the
        // container.
        std::copy_n(data.begin(), count, buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        offset += count;
    }

    std::size_t written() const { return offset; }

private:
    std::vector<uint8_t>& buffer;
    std::size_t offset = 0;
};

// Whole regular file; false with errno set when it cannot be read. A link
// is not followed, and a FIFO's open does not wait for a writer: anything
// but a regular file at the name is refused.
bool readWhole(const std::string& path, std::string& content)
{
    // The open, the reads and the close: one call to the disk.
    const DiskWatch::Call reading;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        // A directory reports EISDIR; any other non-regular kind reports EINVAL.
        errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return false;
    }
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n < 0) {
            // A read interrupted by a signal is retried rather than reported.
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            errno = error;
            return false;
        }
        if (n == 0) {
            break;
        }
        // Appends to content rather than replacing it; init passes an empty string.
        content.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return true;
}

void writeActionPart(RecordWriter& out, const CoinBoard::Transaction::Action& action)
{
    // The count byte may say more than four, up to 255, while only four slots follow.
    out.byte(static_cast<uint8_t>(std::min(action.args.size(), MaxByteField)));
    for (std::size_t i = 0; i < RecordedArguments; ++i) {
        out.littleEndian(i < action.args.size() ? action.args[i] : uint32_t(0));
    }
    // Type, state, code and length bytes follow the arguments, and the payload comes last, so a
    // part is ActionPartSize plus its stored payload length.
    out.byte(static_cast<uint8_t>(action.type));
    out.byte(action.state.value());
    out.byte(static_cast<uint8_t>(action.code));
    const std::size_t length = payloadLength(action);
    out.byte(static_cast<uint8_t>(length));
    out.bytes(action.payload, length);
}

// Returns the first whitespace-delimited token, or an empty string when the text is blank, so a
// trailing newline after the base64 is ignored.
std::string firstToken(const std::string& text)
{
    static const char* const blanks = " \t\n\v\f\r";
    const std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos) {
        return std::string();
    }
    const std::size_t end = text.find_first_of(blanks, begin);
    return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

} // namespace

// Uses the member because the parameter has already been moved from.
Blockchain::Blockchain(std::string path)
    : Common::Logger("Blockchain")
    , path(std::move(path))
    , resetMarkPath(this->path + ".reset")
{
}

Blockchain::~Blockchain() = default;

Common::ErrorCode Blockchain::init()
{
    std::lock_guard<DiskWatch::Mutex> lock(mutex);

    // A sibling left by an interrupted write never became the file.
    const std::string temp = TempFileWriter::tempPath(path);
    if (Utils::fileExists(temp)) {
        log(Log::Warning, "Found temporary file '%s', removing it", temp.c_str());
        Utils::deleteFile(temp);
    }

    // A missing file is created empty, yet the result still says BlockchainHeadNotFound so the
    // caller knows there was no chain.
    if (!Utils::fileExists(path)) {
        log(Log::Warning, "Could not open HEAD file: does not exist");
        log(Log::Info, "Creating new HEAD file");
        writeFile(std::string());
        return Common::ErrorCode::BlockchainHeadNotFound;
    }

    std::string content;
    if (!readWhole(path, content)) {
        const int error = errno;
        struct stat st;
        // A regular file, a directory, or a name lstat cannot find is described by errno; a
        // symlink, FIFO or other kind is logged as not a regular file.
        const bool named = ::lstat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
        log(Log::Warning, "Could not open HEAD file: %s", named ? std::strerror(error) : "not a regular file");
        return Common::ErrorCode::BlockchainHeadNotFound;
    }

    const std::string token = firstToken(content);
    if (token.empty()) {
        // A blank file gives the all-zero head, the same head reset leaves.
        head.fill(0);
    } else {
        // Text that does not decode gives no bytes, so the head becomes the
        // digest of nothing, which no board head matches.
        head = Common::MD5::calculate(unbase64(token));
    }
    log(Log::Info, "Loaded HEAD=%s", Common::MD5::toString(head).c_str());
    return Common::ErrorCode::Success;
}

std::size_t Blockchain::recordSize(const std::vector<Action>& actions)
{
    // The size record fills: the transaction part plus, for each action, the fixed part and its
    // payload cut to 255 bytes.
    std::size_t size = TransactionPartSize;
    for (const Action& action : actions) {
        size += ActionPartSize + payloadLength(action);
    }
    return size;
}

std::vector<uint8_t> Blockchain::record(uint64_t transactionId, const CoinBoard::HardwareId& deviceId,
                                        uint32_t timestamp, CoinBoard::Transaction::State state,
                                        const std::vector<Action>& actions, const Digest& previousHead)
{
    std::vector<uint8_t> buffer(recordSize(actions), 0);
    RecordWriter out(buffer);
    // Field order is transaction id, timestamp, device id, previous head, state byte, then the
    // action parts; any change alters every head computed from then on.
    out.littleEndian(transactionId);
    out.littleEndian(timestamp);
    out.bytes(deviceId, deviceId.size());
    out.bytes(previousHead, previousHead.size());
    out.byte(state.value());
    for (const Action& action : actions) {
        writeActionPart(out, action);
    }
    return buffer;
}

std::vector<uint8_t> Blockchain::actionPart(const Action& action)
{
    // One action's encoding alone, the same bytes it has inside a record.
    std::vector<uint8_t> buffer(ActionPartSize + payloadLength(action), 0);
    RecordWriter out(buffer);
    writeActionPart(out, action);
    return buffer;
}

Blockchain::Digest Blockchain::add(uint64_t transactionId, const CoinBoard::HardwareId& deviceId,
                                   uint32_t timestamp, CoinBoard::Transaction::State state,
                                   const std::vector<Action>& actions)
{
    std::lock_guard<DiskWatch::Mutex> lock(mutex);

    log(Log::Info, "Previous hash: %s", Common::MD5::toString(head).c_str());
    log(Log::Info, "Static header size (transaction): %zu", TransactionPartSize);
    log(Log::Info, "Static header size (action):      %zu", ActionPartSize);
    const std::size_t size = recordSize(actions);
    log(Log::Info, "Predicted buffer size: %zu", size);
    for (const Action& action : actions) {
        // Oversized actions are still recorded, only logged; the cut itself happens in
        // writeActionPart.
        if (action.payload.size() > MaxByteField || action.args.size() > MaxByteField) {
            log(Log::Error, "Action with %zu payload bytes and %zu arguments recorded cut to 255",
                action.payload.size(), action.args.size());
        }
    }

    // The record embeds the current head, and the new head is MD5 of the whole record, so each
    // head depends on every earlier record.
    const std::vector<uint8_t> buffer = record(transactionId, deviceId, timestamp, state, actions, head);
    log(Log::Info, "Written up to offset:  %zu", buffer.size());
    log(Log::Debug, "Buffer (size=%zu): '%s'", buffer.size(), Common::Helpers::hexStr(buffer).c_str());

    head = Common::MD5::calculate(buffer);
    log(Log::Info, "Calculated hash:   %s", Common::MD5::toString(head).c_str());
    // Only the newest record's text is kept for the file; pending says it is not yet written, and
    // added counts records so storeAfter can notice one added while its lock is released.
    lastRecord = base64(buffer);
    log(Log::Info, "Calculated BASE64: %s", lastRecord.c_str());
    pending = true;
    ++added;
    return head;
}

Common::ErrorCode Blockchain::store()
{
    std::lock_guard<DiskWatch::Mutex> lock(mutex);
    // On failure pending stays set, so a later store or storeAfter writes the record again.
    if (!writeFile(lastRecord))
        return Common::ErrorCode::BlockchainHeadNotFound;
    pending = false;
    followsReset();
    return Common::ErrorCode::Success;
}

Common::ErrorCode Blockchain::storeAfter(Register::Interface& books, bool* waiting)
{
    uint64_t seen = 0;
    {
        std::lock_guard<DiskWatch::Mutex> lock(mutex);
        // Nothing pending: the only work left is a reset whose empty write failed.
        if (!pending) {
            // A reset whose empty file the disk refused is written again.
            if (resetUnwritten && TempFileWriter::write(path, std::string()))
                followsReset();
            return Common::ErrorCode::Success;
        }
        seen = added;
    }
    // Not under the chain's lock: the register takes its own.
    const bool landed = books.retryWrites();
    std::lock_guard<DiskWatch::Mutex> lock(mutex);
    // Another thread's store may have written the record while the lock was released.
    if (!pending)
        return Common::ErrorCode::Success;
    // A record added meanwhile chains books the look above did not see.
    if (!landed || added != seen) {
        // The register's writes failed or a newer record arrived: nothing is written, pending
        // stays set, the call still succeeds, and waiting tells the caller to try again.
        if (waiting != nullptr)
            *waiting = true;
        return Common::ErrorCode::Success;
    }
    if (!writeFile(lastRecord))
        return Common::ErrorCode::BlockchainHeadNotFound;
    pending = false;
    followsReset();
    return Common::ErrorCode::Success;
}

bool Blockchain::isStorePending() const
{
    std::lock_guard<DiskWatch::Mutex> lock(mutex);
    return pending;
}

Common::ErrorCode Blockchain::reset()
{
    std::lock_guard<DiskWatch::Mutex> lock(mutex);
    // Any pending record is dropped unwritten.
    head.fill(0);
    lastRecord.clear();
    pending = false;
    if (!writeFile(std::string())) {
        // Makes storeAfter retry the empty write while nothing is pending, and makes the next
        // successful write remove the reset mark.
        resetUnwritten = true;
        return Common::ErrorCode::BlockchainHeadNotFound;
    }
    resetUnwritten = false;
    return Common::ErrorCode::Success;
}

// Under the lock, after a write of the file. A reset the file missed is in
// it now: the mark that asked a start to finish the pair is done with.
void Blockchain::followsReset()
{
    if (!resetUnwritten)
        return;
    resetUnwritten = false;
    removeResetMark();
}

Blockchain::Digest Blockchain::getHead() const
{
    std::lock_guard<DiskWatch::Mutex> lock(mutex);
    return head;
}

bool Blockchain::markReset()
{
    std::lock_guard<DiskWatch::Mutex> lock(mutex);
    // The mark is an empty file next to HEAD; isResetMarked only checks that it exists.
    const TempFileWriter::Outcome outcome = TempFileWriter::write(resetMarkPath, std::string());
    if (!outcome) {
        log(Log::Error, "Could not write the reset mark '%s' (%s): %s", resetMarkPath.c_str(),
            TempFileWriter::stepName(outcome.step).c_str(), std::strerror(outcome.error));
        return false;
    }
    return true;
}

bool Blockchain::isResetMarked() const
{
    std::lock_guard<DiskWatch::Mutex> lock(mutex);
    return Utils::fileExists(resetMarkPath);
}

void Blockchain::clearResetMark()
{
    std::lock_guard<DiskWatch::Mutex> lock(mutex);
    removeResetMark();
}

void Blockchain::removeResetMark()
{
    // After the delete the directory is synced, so the removal itself survives a power loss.
    if (!Utils::fileExists(resetMarkPath))
        return;
    if (!Utils::deleteFile(resetMarkPath)) {
        log(Log::Error, "Could not remove the reset mark '%s': %s", resetMarkPath.c_str(), std::strerror(errno));
        return;
    }
    const TempFileWriter::Outcome outcome = TempFileWriter::syncDirectory(resetMarkPath);
    if (!outcome)
        log(Log::Error, "Could not remove the reset mark '%s' durably: %s", resetMarkPath.c_str(),
            std::strerror(outcome.error));
}

bool Blockchain::writeFile(const std::string& content)
{
    const TempFileWriter::Outcome outcome = TempFileWriter::write(path, content);
    if (!outcome) {
        // Up to the rename the step failed on the sibling, and whatever stood
        // at its name is what the log names.
        const bool onSibling = outcome.step != TempFileWriter::Step::Rename
            && outcome.step != TempFileWriter::Step::SyncDirectory;
        // Steps before the rename act on the sibling, so the log names the sibling's path for them
        // and only HEAD for the rename and directory sync.
        log(Log::Error, "Could not write HEAD file '%s' (%s%s%s): %s", path.c_str(),
            TempFileWriter::stepName(outcome.step).c_str(), onSibling ? " of " : "",
            onSibling ? String::excerpt(TempFileWriter::tempPath(path)).c_str() : "", std::strerror(outcome.error));
        return false;
    }
    return true;
}
