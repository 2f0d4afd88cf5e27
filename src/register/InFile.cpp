#include "register/InFile.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "CRC.h"
#include "DateTime.h"
#include "DiskWatch.h"
#include "JsonReader.h"
#include "String.h"
#include "TempFileWriter.h"
#include "Utils.h"
#include "common/Decimal.h"
#include "common/Helpers.h"
#include "common/Info.h"

namespace Register {

const char* const InFile::VirtualEscrowFile = "virtualEscrow.json";
const char* const InFile::PhysicalEscrowFile = "physicalEscrow.json";
const char* const InFile::CarouselFile = "carousel.json";
const char* const InFile::HopperFile = "hopper.json";
const char* const InFile::CoinboxFile = "coinbox.json";
const char* const InFile::LostFile = "lost.json";
const char* const InFile::StateFile = "state.json";
const char* const InFile::TransactionFile = "transaction.json";
const char* const InFile::TamperLogFile = "tampered-events.txt";
const char* const InFile::CommitFile = "commit.json";
const char* const InFile::IntentFile = "intent.json";

namespace {

// An action's payload length and argument count are one byte in the hash
// chain record; a longer one can only come from an edited file.
constexpr std::size_t MaxActionField = 0xFF;

// The register's files are the service's own, yet read as outside bytes:
// none needs more than a few kilobytes or a few levels, and a file beyond
// these bounds is refused as one that does not parse.
constexpr JsonReader::Limits FileLimits {4 * 1024 * 1024, 16};
// An intent names a flow and what one request of it may move: a few hundred
// bytes. Anything longer or deeper was not written by this side.
constexpr JsonReader::Limits IntentLimits {16 * 1024, 4};
// A plan stored with a transaction is what one request asks for: a count for
// each position of the layout. One larger came from an edited file, and
// written back with every booking it would grow the file past FileLimits.
constexpr std::size_t MaxPlanBytes = 4 * 1024;

nlohmann::json readDocument(const std::vector<uint8_t>& bytes)
{
    nlohmann::json document;
    JsonReader::read(reinterpret_cast<const char*>(bytes.data()), bytes.size(), FileLimits, document);
    return document;
}

// Reads a file of the register's folder whole, as the load finds it: a
// link is not followed and a FIFO, socket, device or folder is never read,
// so nothing at a register file's name can make the start wait or read
// bytes from elsewhere. Bytes beyond the files' bound are not read: the
// JSON reader refuses what reaches it.
enum class Found { Missing, Read, NotRegular, Unreadable };

bool nameTaken(const std::string& path)
{
    struct stat st;
    return DiskWatch::call([&] { return ::lstat(path.c_str(), &st) == 0; });
}

Found readOwnFile(const std::string& path, std::vector<uint8_t>& bytes, TempFileWriter::FileId* id = nullptr)
{
    // The open, the reads and the close: one call to the disk.
    const DiskWatch::Call reading;
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT)
            return Found::Missing;
        struct stat st;
        if (error == ELOOP || (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)))
            return Found::NotRegular;
        return Found::Unreadable;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Found::NotRegular;
    }
    if (id != nullptr)
        *id = TempFileWriter::FileId::of(fd);
    const std::size_t bound = FileLimits.maxBytes + 1;
    uint8_t chunk[16384];
    for (;;) {
        const std::size_t room = std::min(sizeof(chunk), bound - bytes.size());
        if (room == 0)
            break;
        const ssize_t n = ::read(fd, chunk, room);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ::close(fd);
            bytes.clear();
            return Found::Unreadable;
        }
        if (n == 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    ::close(fd);
    return Found::Read;
}

std::string compact(const nlohmann::json& document)
{
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

size_t z(uint64_t value)
{
    return static_cast<size_t>(value);
}

// The commit record: one line, the new content of every file of one
// operation by file name and a checksum over them, so that a record cut
// short by a crash reads as no record. It is emptied in place, so only its
// first line counts; an empty first line is no record.
const char* const RecordFiles = "files";
const char* const RecordCheck = "check";

// A mode of the store that holds while one call runs, however it ends.
class ModeScope
{
public:
    explicit ModeScope(bool& mode)
        : mode(mode)
    {
        mode = true;
    }
    ~ModeScope() { mode = false; }
    ModeScope(const ModeScope&) = delete;
    ModeScope& operator=(const ModeScope&) = delete;

private:
    bool& mode;
};

// The folder holds the books and the names every write of them goes
// through: a new one is the service user's alone. One that exists keeps
// the modes it was given; the load says when others may reach it.
bool makeOwnFolder(const std::string& directory)
{
    std::string path = directory;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    const std::string parent = std::filesystem::path(path).parent_path().string();
    if (!parent.empty() && !Utils::pathExists(parent) && !Utils::makePath(parent))
        return false;
    const DiskWatch::Call making;
    if (::mkdir(path.c_str(), 0700) != 0)
        return errno == EEXIST && Utils::pathExists(path);
    // Exactly these modes, whatever the umask took away.
    return ::chmod(path.c_str(), 0700) == 0;
}

uint32_t recordChecksum(const nlohmann::json& files)
{
    const std::string text = compact(files);
    return CRC32_update(0, reinterpret_cast<const uint8_t*>(text.data()), static_cast<unsigned int>(text.size()));
}

} // namespace

InFile::InFile(const std::string& directory, CoinBoard::HardwareConfiguration hardwareConfiguration)
    : Base(std::move(hardwareConfiguration), "InFile")
    , directory(directory)
    , virtualEscrowPath(Utils::combinePath(directory, VirtualEscrowFile))
    , physicalEscrowPath(Utils::combinePath(directory, PhysicalEscrowFile))
    , carouselPath(Utils::combinePath(directory, CarouselFile))
    , hopperPath(Utils::combinePath(directory, HopperFile))
    , coinboxPath(Utils::combinePath(directory, CoinboxFile))
    , lostPath(Utils::combinePath(directory, LostFile))
    , statePath(Utils::combinePath(directory, StateFile))
    , transactionPath(Utils::combinePath(directory, TransactionFile))
    , tamperLogPath(Utils::combinePath(directory, TamperLogFile))
    , commitPath(Utils::combinePath(directory, CommitFile))
    , intentPath(Utils::combinePath(directory, IntentFile))
{
    if (!Utils::pathExists(directory) && !makeOwnFolder(directory)) {
        log(Log::Error, "Could not create register directory '%s': %s", directory.c_str(), std::strerror(errno));
        throw std::runtime_error("Could not create register directory");
    }
    struct stat st;
    if (::stat(directory.c_str(), &st) == 0 && (st.st_mode & 0077) != 0)
        log(Log::Warning, "The register directory '%s' is open to other users (mode %03o)",
            String::excerpt(directory).c_str(), static_cast<unsigned>(st.st_mode & 0777));
    load();
}

InFile::~InFile() = default;

// ---------------------------------------------------------------------------
// Operations

void InFile::setTampered(uint64_t codeLocation, Common::TamperedReason reason)
{
    operation([&] {
        if (raiseTampered(codeLocation, reason))
            tamperLines.push_back(tamperLogLine(reason, String::format("engine_line=%" PRIu64 " ", codeLocation)));
    });
}

void InFile::setTamperedPeripheral(Common::TamperedReason reason, Type type, Position position, uint8_t status,
                                   const std::string& message)
{
    operation([&] {
        if (raiseTamperedPeripheral(reason, type, position, status, message)) {
            tamperLines.push_back(tamperLogLine(
                reason, String::format("peripheral=%s position=%u status=%s message=%s ",
                                       CoinBoard::Peripheral::typeToStr(type).c_str(), static_cast<unsigned>(position),
                                       Common::Helpers::byteToHex(status).c_str(), message.c_str())));
        }
    });
}

void InFile::userToVirtualEscrow(Position position)
{
    operation([&] {
        Base::userToVirtualEscrow(position);
        carouselHadOverflow(position);
    });
}

void InFile::userToCarousel(Position position)
{
    operation([&] {
        Base::userToCarousel(position);
        carouselHadOverflow(position);
    });
}

void InFile::escrowToCoinbox()
{
    operation([&] {
        Base::escrowToCoinbox();
        writeOrder({ Data::coinbox, Data::physicalEscrow });
    });
}

void InFile::escrowLost()
{
    operation([&] {
        Base::escrowLost();
        writeOrder({ Data::lost, Data::physicalEscrow });
    });
}

void InFile::hopperToEscrow(Position position, uint64_t count)
{
    operation([&] {
        Base::hopperToEscrow(position, count);
        writeOrder({ Data::hoppers, Data::physicalEscrow });
    });
}

void InFile::carouselRemoved(Position position)
{
    operation([&] {
        Base::carouselRemoved(position);
        writeOrder({ Data::carousels, Data::virtualEscrow });
    });
}

template <typename Body>
Common::ErrorCode InFile::promised(const char* what, Body&& body)
{
    return operation([&] {
        // Part of a larger operation (a removed carousel's identifier), the
        // change is that operation's and is stored with it.
        const bool refusable = outermost();
        const Books before = books();
        const Common::ErrorCode result = body();
        if (result != Common::ErrorCode::Success || !refusable)
            return result;
        const Stored stored = store(takeChanges());
        if (stored != Stored::Lost)
            return result;
        // Nothing of it reached the disk, and a full disk may keep it from
        // getting there: answered as done, it could be gone after a restart.
        // The files written again from now on hold the books as they were.
        restoreBooks(before);
        log(Log::Error, "%s: the register files could not be written; the register keeps what it held", what);
        return Common::ErrorCode::FileErrorGeneral;
    });
}

Common::ErrorCode InFile::configureHopper(Position position, uint64_t value, uint64_t count)
{
    return promised("Configure Hopper", [&] { return Base::configureHopper(position, value, count); });
}

Common::ErrorCode InFile::configureCarouselId(Position position, Id id)
{
    return promised("Configure carousel id", [&] { return Base::configureCarouselId(position, id); });
}

Common::ErrorCode InFile::configure(const PositionMap& carousels, const PositionMap& hoppers,
                                    const PositionMap& virtualEscrow, const StorageMap& physicalEscrow,
                                    const StorageMap& coinbox, const StorageMap& lost, uint64_t transactionId,
                                    State state, Actions actions)
{
    return promised("Configure", [&] {
        const Common::ErrorCode result = Base::configure(carousels, hoppers, virtualEscrow, physicalEscrow, coinbox,
                                                         lost, transactionId, state, std::move(actions));
        if (result != Common::ErrorCode::Success)
            return result;
        // A register configured as a whole starts over untampered; this is
        // no raise, so the tamper log gets no line.
        lowerTampered();
        writeOrder({ Data::carousels, Data::hoppers, Data::coinbox, Data::physicalEscrow, Data::virtualEscrow,
                     Data::lost, Data::transaction });
        return result;
    });
}

nlohmann::json InFile::stateToJson() const
{
    return query([&] {
        nlohmann::json hopper = nlohmann::json::object();
        const HopperChannels channels = getHopperChannels();
        for (const auto& entry : getHoppersConfigured()) {
            if (!entry.second)
                continue;
            const auto channel = channels.find(entry.first);
            if (channel == channels.end()) {
                log(Log::Error, "Hopper %u is configured without a channel; stored as not configured",
                    static_cast<unsigned>(entry.first));
                continue;
            }
            hopper[std::to_string(entry.first)] = { { "channel", channel->second } };
        }
        nlohmann::json carousel = nlohmann::json::object();
        for (const auto& entry : getHardwareConfiguration().getCarousels())
            carousel[std::to_string(entry.first)] = { { "id", CoinBoard::Peripheral::idToStr(getCarouselId(entry.first)) } };
        nlohmann::json document = nlohmann::json::object();
        document["carousel"] = std::move(carousel);
        document["hopper"] = std::move(hopper);
        return document;
    });
}

// ---------------------------------------------------------------------------
// Writing

void InFile::writeOrder(std::initializer_list<Data> files)
{
    for (Data data : files) {
        if (std::find(order.begin(), order.end(), data) == order.end())
            order.push_back(data);
    }
}

const std::string& InFile::pathOf(Data data) const
{
    switch (data) {
    case Data::virtualEscrow:
        return virtualEscrowPath;
    case Data::physicalEscrow:
        return physicalEscrowPath;
    case Data::carousels:
        return carouselPath;
    case Data::hoppers:
        return hopperPath;
    case Data::coinbox:
        return coinboxPath;
    case Data::lost:
        return lostPath;
    case Data::state:
        return statePath;
    case Data::transaction:
        break;
    }
    return transactionPath;
}

InFile::Data InFile::dataOf(const std::string& path) const
{
    for (Data data : { Data::virtualEscrow, Data::physicalEscrow, Data::carousels, Data::hoppers, Data::coinbox,
                       Data::lost, Data::state }) {
        if (pathOf(data) == path)
            return data;
    }
    return Data::transaction;
}

std::string InFile::contentOf(Data data) const
{
    switch (data) {
    case Data::virtualEscrow:
        return compact(getVirtualEscrow().toJson());
    case Data::physicalEscrow:
        return compact(getPhysicalEscrow().toJson());
    case Data::carousels:
        return compact(getCarouselCount().toJson());
    case Data::hoppers:
        return compact(getHopperCount().toJson());
    case Data::coinbox:
        return compact(getCoinbox().toJson());
    case Data::lost:
        return compact(getLost().toJson());
    case Data::state:
        return compact(stateToJson());
    case Data::transaction:
        break;
    }
    // The plan rides on the record's own writes; a reader that does not know
    // it passes it by.
    nlohmann::json record = transactionToJson();
    const nlohmann::json plan = getTransactionPlan();
    if (!plan.is_null())
        record["plan"] = plan;
    return compact(record);
}

void InFile::commitChanges(const Changes& changed)
{
    if (loading) {
        order.clear();
        return;  // the load writes what it must itself
    }
    store(changed);
}

bool InFile::retryWrites()
{
    return operation([&] {
        if (unfinished.empty())
            return true;
        Stored stored = Stored::Lost;
        {
            const ModeScope retry(retrying);
            stored = store(Changes());
        }
        if (stored == Stored::Written) {
            log(Log::Warning, "The register files hold the books again");
            return true;
        }
        // The failure's own second round would fail the same way: the next
        // retry comes with the next status pass. The flag stands already
        // (the first failure raised it), and the transaction file is among
        // the unfinished ones since that failure's second round.
        takeChanges();
        rewritingTransaction = false;
        return false;
    });
}

bool InFile::takesWrites()
{
    // A scratch name of its own: a sibling of a register file left by a
    // power cut would read as a torn write of that file at the start.
    return scratchWrite(Utils::combinePath(directory, "writable"), "writable\n", false);
}

bool InFile::writeIntent(const nlohmann::json& written)
{
    const bool stored = scratchWrite(intentPath, compact(written) + "\n", true);
    // Refused, the start does not go out: no intent stands in memory, and
    // the one the file may still hold names an earlier transaction.
    setIntent(stored ? written : nlohmann::json());
    return stored;
}

bool InFile::scratchWrite(const std::string& target, const std::string& content, bool keep)
{
    // Not under the register's lock: the scratch file is no register file,
    // and a slow disk's flush of it must hold up only the transaction start
    // that asked, not every query and booking. Scratch writes take turns, so
    // that two never meet on one name.
    const std::lock_guard<DiskWatch::Mutex> scratch(scratchMutex);
    TempFileWriter::Options options;
    options.removeOnFailure = true;
    TempFileWriter::Outcome outcome = TempFileWriter::writeTemp(target, content, options);
    if (outcome && keep) {
        outcome = TempFileWriter::replace(target, outcome.sibling);
        if (outcome)
            outcome = TempFileWriter::syncDirectory(target);
    }
    Utils::deleteFile(TempFileWriter::tempPath(target));
    if (!outcome) {
        if (scratchRefused.insert(target).second) {
            log(Log::Error, "The register's disk refuses writes: %s of '%s' failed: %s",
                TempFileWriter::stepName(outcome.step).c_str(),
                String::excerpt(TempFileWriter::tempPath(target)).c_str(), std::strerror(outcome.error));
        }
        return false;
    }
    if (scratchRefused.erase(target) != 0) {
        log(Log::Info, "The register's disk takes the writes of '%s' again", String::excerpt(target).c_str());
    }
    return true;
}

InFile::Stored InFile::store(const Changes& changed)
{
    std::vector<Data> sequence;
    order.swap(sequence);

    sequence.erase(std::remove_if(sequence.begin(), sequence.end(), [&](Data d) { return changed.count(d) == 0; }),
                   sequence.end());
    for (Data data : changed) {
        if (std::find(sequence.begin(), sequence.end(), data) == sequence.end())
            sequence.push_back(data);
    }

    std::vector<FileWrite> files;
    files.reserve(sequence.size());
    for (Data data : sequence)
        files.push_back(FileWrite { data, pathOf(data), contentOf(data) });
    bool committed = false;
    const bool written = writeFiles(files, committed);

    std::vector<std::string> lines;
    lines.swap(tamperLines);
    for (const std::string& line : lines)
        appendTamperLog(line);

    // The second write of "transaction.json" after a failure is the last
    // word: its own failure is only logged.
    const bool rewrite = rewritingTransaction;
    rewritingTransaction = false;
    if (written)
        return Stored::Written;
    raiseTampered(0, Common::TamperedReason::RegisterStore);
    // On disk at once wherever the transaction file can still be written,
    // beside the transaction record of the books the disk holds: those of
    // this commit once it is on disk, else those before it.
    std::string base = storedTransaction;
    for (const FileWrite& file : files) {
        if (committed && file.data == Data::transaction)
            base = file.content;
    }
    storeFlag(base);
    if (!rewrite) {
        // Written once more in the next round of this operation, whether
        // the raise changed the flag or it was set already.
        markChanged(Data::transaction);
        rewritingTransaction = true;
    }
    return committed ? Stored::Committed : Stored::Lost;
}

void InFile::storeFlag(const std::string& base)
{
    if (!isTampered() || base.empty())
        return;
    nlohmann::json document = readDocument(std::vector<uint8_t>(base.begin(), base.end()));
    const auto flag = document.is_object() ? document.find("tampered") : document.end();
    if (flag == document.end() || !flag->is_boolean() || (flag->get<bool>() && base == storedTransaction))
        return;
    // Only the flag changes: the transaction record beside it stays the one
    // of the books on disk, so that the flag never brings a newer record in
    // beside older counts.
    *flag = true;
    const std::string content = compact(document);
    log(retrying ? Log::Debug : Log::Warning, "Writing the raised tamper flag into '%s'", transactionPath.c_str());
    // A sibling the disk refused is no evidence worth a start's flag: the
    // refusal it would tell of is what the start meets anyway.
    TempFileWriter::Options options;
    options.removeOnFailure = true;
    const TempFileWriter::Outcome outcome = TempFileWriter::write(transactionPath, content, options);
    if (!outcome) {
        writeFailed(transactionPath, outcome);
        return;
    }
    storedTransaction = content;
}

bool InFile::writeFiles(std::vector<FileWrite>& files, bool& committed)
{
    committed = false;
    // The files an earlier commit left unfinished are written again with
    // this one: a later commit that went around them would put newer files
    // beside older ones on disk, and a record still naming them would roll
    // their older content over this commit at the next start.
    for (Data data : unfinished) {
        if (std::none_of(files.begin(), files.end(), [data](const FileWrite& file) { return file.data == data; }))
            files.push_back(FileWrite { data, pathOf(data), contentOf(data) });
    }
    for (const FileWrite& file : files) {
        if (file.data == Data::state)
            log(Log::Debug, "Writing state file: '%s'", file.path.c_str());
        else if (file.data == Data::transaction)
            log(Log::Debug, "Writing transaction file: '%s' (tampered=%s)", file.path.c_str(),
                isTampered() ? "true" : "false");
        else
            log(Log::Debug, "Writing '%s'", file.path.c_str());
    }
    // Several files take effect together or not at all: the record that
    // lists them is the commit, and without it no target changes. While an
    // earlier record may still stand, even one file goes through a record,
    // which replaces it. The record's sibling is written and flushed with
    // the files' siblings, and renamed into place only once every one of
    // them is on the disk.
    const bool recorded = files.size() > 1 || recordMayStand;
    std::vector<TempFileWriter::File> siblings;
    siblings.reserve(files.size() + 1);
    for (const FileWrite& file : files)
        siblings.push_back(TempFileWriter::File { file.path, file.content });
    if (recorded)
        siblings.push_back(TempFileWriter::File { commitPath, commitRecord(files) });
    // A sibling the disk refused holds nothing of the books: it goes at once,
    // so that a start after a power cut does not take it for a commit cut
    // short. The refusal is the flag's to tell, and what a transaction's
    // bookings lost the board's records bring back.
    TempFileWriter::Options options;
    options.removeOnFailure = true;
    const std::vector<TempFileWriter::Outcome> outcomes = TempFileWriter::writeTemps(siblings, options);
    bool ok = true;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
        // Before the commit takes effect, each name must still hold the
        // sibling written for it: one that holds anything else fails the
        // commit as a refused write does, and nothing is renamed.
        TempFileWriter::Outcome outcome = outcomes[i];
        if (outcome)
            outcome = TempFileWriter::check(siblings[i].target, outcome.sibling);
        if (outcome)
            continue;
        writeFailed(siblings[i].target, outcome);
        if (i < files.size())
            files[i].failed = true;
        ok = false;
    }
    if (recorded && (!ok || !placeCommitRecord(outcomes.back().sibling))) {
        // Nothing is renamed. The siblings written in full stay as evidence:
        // should the raise of this failure not reach the disk either, the
        // next start finds them and raises the flag again. A record that stood before
        // stays whole; the new one's sibling is no evidence of anything.
        DiskWatch::call([this] { return ::unlink(TempFileWriter::tempPath(commitPath).c_str()); });
        for (FileWrite& file : files)
            file.failed = true;
        return commitFailed(files);
    }
    // The record (when there is one) is in place: the commit is done, and
    // its files follow it. The renames of one folder reach the disk in the
    // order they were made (the journal of the register's file system keeps
    // them in order), so no file's rename is kept without the record's, and
    // one flush of the folder makes the record and the files durable
    // together.
    const std::string* renamed = nullptr;
    for (std::size_t i = 0; i < files.size(); ++i) {
        FileWrite& file = files[i];
        if (file.failed)
            continue;
        const TempFileWriter::Outcome outcome = TempFileWriter::replace(file.path, outcomes[i].sibling);
        if (!outcome) {
            // The record stays: the next start finishes the commit from it.
            // The other files are still replaced, so that the disk stays as
            // close to the books as it can.
            writeFailed(file.path, outcome);
            file.failed = true;
            ok = false;
            continue;
        }
        renamed = &file.path;
        if (file.data == Data::transaction)
            storedTransaction = file.content;
    }
    // A single file is committed by its rename.
    committed = recorded || renamed != nullptr;
    if (committed) {
        const TempFileWriter::Outcome outcome = TempFileWriter::syncDirectory(recorded ? commitPath : *renamed);
        if (!outcome) {
            // The record shows to the next start, which finishes the commit,
            // though a power cut may still take it back until a later flush
            // of the folder goes through (the retry's): it must stay whole,
            // and its files are written again with the next commit.
            writeFailed(directory, "directory fsync", outcome.error);
            ok = false;
        }
    }
    if (!ok)
        return commitFailed(files);
    if (recorded && !clearCommitRecord())
        return commitFailed(files);
    unfinished.clear();
    return true;
}

bool InFile::commitFailed(const std::vector<FileWrite>& files)
{
    unfinished.clear();
    for (const FileWrite& file : files)
        unfinished.push_back(file.data);
    return false;
}

std::string InFile::commitRecord(const std::vector<FileWrite>& files)
{
    nlohmann::json contents = nlohmann::json::object();
    for (const FileWrite& file : files)
        contents[std::filesystem::path(file.path).filename().string()] = file.content;
    nlohmann::json record = nlohmann::json::object();
    record[RecordCheck] = recordChecksum(contents);
    record[RecordFiles] = std::move(contents);
    return compact(record) + "\n";
}

bool InFile::placeCommitRecord(const TempFileWriter::FileId& sibling)
{
    // The record takes effect with its rename, which follows its flush: a
    // record whose write or flush the disk refused never shows, so a request
    // answered as refused is never finished by a start. The rename is made
    // durable by the folder's flush after the files' renames.
    const TempFileWriter::Outcome outcome = TempFileWriter::replace(commitPath, sibling);
    if (!outcome) {
        writeFailed(commitPath, outcome);
        return false;
    }
    recordMayStand = true;
    return true;
}

bool InFile::clearCommitRecord()
{
    // Once its files are durable the record says nothing the files do not:
    // it is removed without a flush of its own. Until a later flush of the
    // folder (the next commit's) makes the removal durable, a start may
    // still find it, beside files that hold what it names, and remove it
    // then; no later rename reaches the disk before the removal does.
    const TempFileWriter::Outcome outcome = TempFileWriter::remove(commitPath);
    if (!outcome) {
        writeFailed(commitPath, TempFileWriter::stepName(outcome.step).c_str(), outcome.error);
        return false;
    }
    recordMayStand = false;
    return true;
}

void InFile::writeFailed(const std::string& path, const TempFileWriter::Outcome& outcome)
{
    if (outcome.step == TempFileWriter::Step::Check && (outcome.error == EEXIST || outcome.error == ENOENT)) {
        // Never this store's doing: what took the name stays where it is,
        // and the target keeps its bytes.
        const Log::Level level = retrying ? Log::Debug : Log::Error;
        log(level, "Could not write '%s'", path.c_str());
        log(level, "Writing '%s': '%s' no longer holds the file written for it; the rename is refused",
            String::excerpt(path).c_str(), String::excerpt(TempFileWriter::tempPath(path)).c_str());
        return;
    }
    // Up to the check, the step failed on the sibling: whatever stood at its
    // name is what the log names.
    const bool onSibling = outcome.step == TempFileWriter::Step::Open || outcome.step == TempFileWriter::Step::Write
        || outcome.step == TempFileWriter::Step::Sync || outcome.step == TempFileWriter::Step::Close
        || outcome.step == TempFileWriter::Step::Check;
    writeFailed(path, TempFileWriter::stepName(outcome.step).c_str(), outcome.error,
                onSibling ? TempFileWriter::tempPath(path) : std::string());
}

void InFile::writeFailed(const std::string& path, const char* step, int error, const std::string& sibling)
{
    // A retry's failures repeat those logged when the write first failed.
    const Log::Level level = retrying ? Log::Debug : Log::Error;
    log(level, "Could not write '%s'", path.c_str());
    if (sibling.empty())
        log(level, "Writing '%s': %s failed: %s", path.c_str(), step, std::strerror(error));
    else
        log(level, "Writing '%s': %s of '%s' failed: %s", path.c_str(), step, String::excerpt(sibling).c_str(),
            std::strerror(error));
}

std::string InFile::tamperLogLine(Common::TamperedReason reason, const std::string& details) const
{
    return "ts=" + DateTime::currentDateTime().toString("%Y-%m-%dT%H:%M:%S") + " version="
        + Common::Info::getProjectVersion() + " reason=" + Common::toStr(reason) + " " + details + "\n";
}

void InFile::appendTamperLog(const std::string& line)
{
    // Appended in place, so only to a regular file of the folder's own: a
    // link is not followed, a FIFO is not waited on, and a file that has a
    // name elsewhere too (a hard link) is not written through. The open, the
    // write, the flush and the close are one call to the disk.
    const DiskWatch::Call appending;
    const int fd =
        ::open(tamperLogPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    int error = fd < 0 ? errno : 0;
    struct stat st;
    const bool foreign = fd >= 0 ? ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1
                                 : ::lstat(tamperLogPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    if (foreign) {
        log(Log::Error, "Could not write '%s'", tamperLogPath.c_str());
        log(Log::Error, "'%s' is not a regular file of the register's own; the tamper line is dropped",
            String::excerpt(tamperLogPath).c_str());
        if (fd >= 0)
            ::close(fd);
        return;
    }
    std::size_t written = 0;
    while (error == 0 && written < line.size()) {
        const ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    if (error == 0 && ::fsync(fd) != 0)
        error = errno;
    if (fd >= 0 && ::close(fd) != 0 && error == 0)
        error = errno;
    if (error != 0)
        writeFailed(tamperLogPath, "append", error);
}

// ---------------------------------------------------------------------------
// Loading

void InFile::load()
{
    // Operations of the base used while loading mark changes; nothing is
    // written for them: the load writes what it must itself.
    const ModeScope loadingScope(loading);

    completeCommit();
    keepStoredFlag();
    othersExist = registerFilesExist();

    PositionMap carousels, hoppers, virtualEscrow;
    StorageMap coinbox, physicalEscrow, lost;
    const bool counts = storageMapFromFile(coinbox, coinboxPath) && storageMapFromFile(physicalEscrow, physicalEscrowPath)
        && storageMapFromFile(lost, lostPath) && positionMapFromFile(carousels, carouselPath)
        && positionMapFromFile(hoppers, hopperPath) && positionMapFromFile(virtualEscrow, virtualEscrowPath);
    if (!counts)
        throw std::runtime_error("Could not parse register count files");
    setCoinboxCount(coinbox);
    setPhysicalEscrowCount(physicalEscrow);
    setLostCount(lost);
    setCarouselCount(carousels);
    setHopperCount(hoppers);
    setVirtualEscrowCount(virtualEscrow);

    if (!stateFromFile() || !transactionFromFile())
        throw std::runtime_error("Could not parse register transaction files");
    committed.clear();
    intentFromFile();

    // What the load found missing or empty is written only now, and a flag
    // it raised goes first: until that flag is on disk, nothing that shows
    // what was found may change, and the siblings it found stay in place.
    std::vector<Data> writes;
    if (raisedWhileLoading)
        writes.push_back(Data::transaction);
    for (Data data : repairs) {
        if (std::find(writes.begin(), writes.end(), data) == writes.end())
            writes.push_back(data);
    }
    std::vector<FileWrite> files;
    for (Data data : writes) {
        // A missing count file is created empty, as it was read.
        const bool countFile = data != Data::state && data != Data::transaction;
        files.push_back(FileWrite { data, pathOf(data), countFile ? std::string() : contentOf(data) });
    }
    bool committed = false;
    if (!writeFiles(files, committed)) {
        for (const FileWrite& file : files) {
            if (!file.failed)
                continue;
            if (std::find(repairs.begin(), repairs.end(), file.data) == repairs.end()) {
                log(Log::Error, "The raised tamper flag is not stored; temporary files are kept");
                continue;
            }
            if (file.data == Data::state || file.data == Data::transaction)
                throw std::runtime_error("Could not parse register transaction files");
            throw std::runtime_error("Could not parse register count files");
        }
        return;
    }
    // A folder that holds something stays; the first write to its name
    // fails and says so.
    for (const std::string& temporary : temporaries)
        std::remove(temporary.c_str());
    temporaries.clear();
}

bool InFile::flagStoredAfter(const std::string& text, const std::string& committedText)
{
    nlohmann::json file = readDocument(std::vector<uint8_t>(text.begin(), text.end()));
    nlohmann::json record = readDocument(std::vector<uint8_t>(committedText.begin(), committedText.end()));
    if (!file.is_object() || !record.is_object() || file.value("tampered", nlohmann::json()) != true)
        return false;
    file.erase("tampered");
    record.erase("tampered");
    return file == record;
}

void InFile::keepStoredFlag()
{
    // What this load finds then raises nothing new: the log named the
    // flag's cause when it was raised, in the run that stored it.
    // Only a look: what cannot be read is said when the file is loaded.
    std::vector<uint8_t> bytes;
    const auto found = committed.find(transactionPath);
    if (found != committed.end())
        bytes.assign(found->second.begin(), found->second.end());
    else if (readOwnFile(transactionPath, bytes) != Found::Read)
        return;
    const nlohmann::json document = readDocument(bytes);
    const auto flag = document.is_object() ? document.find("tampered") : document.end();
    if (flag != document.end() && flag->is_boolean() && flag->get<bool>())
        setTamperedStored();
}

void InFile::completeCommit()
{
    // A first record cut short before its rename was no commit.
    DiskWatch::call([this] { return ::unlink(TempFileWriter::tempPath(commitPath).c_str()); });
    std::vector<uint8_t> bytes;
    switch (readOwnFile(commitPath, bytes)) {
    case Found::Missing:
        return;
    case Found::Read:
        break;
    case Found::NotRegular:
        // Never one of the store's: its records are regular files. The next
        // record replaces it, or its write fails and says so.
        log(Log::Error, "The commit record '%s' is not a regular file; read as no record",
            String::excerpt(commitPath).c_str());
        return;
    case Found::Unreadable:
        log(Log::Error, "Could not read the commit record '%s'", commitPath.c_str());
        return;
    }
    bytes.erase(std::find(bytes.begin(), bytes.end(), '\n'), bytes.end());
    if (bytes.empty())
        return;
    const nlohmann::json record = readDocument(bytes);
    const auto files = record.is_object() ? record.find(RecordFiles) : record.end();
    const auto check = record.is_object() ? record.find(RecordCheck) : record.end();
    bool whole = files != record.end() && files->is_object() && check != record.end() && check->is_number_unsigned()
        && check->get<uint64_t>() == recordChecksum(*files);
    // Only the register's own files, each with a text, count as a record.
    std::vector<std::pair<std::string, std::string>> listed;
    for (auto member = files != record.end() ? files->begin() : record.end(); whole && member != files->end();
         ++member) {
        std::string path;
        for (Data data : { Data::virtualEscrow, Data::physicalEscrow, Data::carousels, Data::hoppers, Data::coinbox,
                           Data::lost, Data::state, Data::transaction }) {
            if (std::filesystem::path(pathOf(data)).filename().string() == member.key())
                path = pathOf(data);
        }
        if (path.empty() || !member->is_string()) {
            whole = false;
            break;
        }
        listed.emplace_back(path, member->get<std::string>());
    }
    if (!whole) {
        // Cut short while it was written: the operation never took effect,
        // and its siblings are left to the check of each file.
        log(Log::Warning, "Ignoring the incomplete commit record '%s'", commitPath.c_str());
        clearCommitRecord();
        return;
    }
    // A record whose removal a power cut took back names files that hold
    // what it says: it is only removed.
    const bool done = std::all_of(listed.begin(), listed.end(),
                                  [](const auto& file) { return readText(file.first) == file.second; });
    if (!done)
        log(Log::Warning, "Completing an operation cut short after its commit (%zu files)", listed.size());
    bool failed = false;
    bool replaced = false;
    for (const auto& [path, content] : listed) {
        const std::string temporary = TempFileWriter::tempPath(path);
        std::vector<uint8_t> sibling;
        TempFileWriter::FileId read;
        if (readOwnFile(temporary, sibling, &read) == Found::Read
            && std::equal(sibling.begin(), sibling.end(), content.begin(), content.end())) {
            const TempFileWriter::Outcome outcome = TempFileWriter::replace(path, read);
            if (!outcome)
                writeFailed(path, outcome);
            failed = failed || !outcome;
            replaced = replaced || bool(outcome);
            continue;
        }
        if (readText(path) == content)
            continue;  // a sibling of other content is left to the check of its file
        if (path == transactionPath && flagStoredAfter(readText(path), content)) {
            setTamperedStored();
            continue;
        }
        // The record is the newest word on the files it names: a commit that
        // followed it replaced it first. What the file holds instead is an
        // earlier state, as is a sibling of a later commit cut short before
        // its record, or the trace of a failed write; the record's content
        // is written in its place, under the flag.
        log(Log::Error, "Register file '%s' does not hold its committed content; writing it from '%s'", path.c_str(),
            commitPath.c_str());
        raiseWhileLoading(Common::TamperedReason::RegisterRestore);
        TempFileWriter::Outcome outcome = TempFileWriter::writeTemp(path, content);
        if (outcome)
            outcome = TempFileWriter::replace(path, outcome.sibling);
        if (!outcome)
            writeFailed(path, outcome);
        failed = failed || !outcome;
        replaced = replaced || bool(outcome);
    }
    if (replaced) {
        const TempFileWriter::Outcome outcome = TempFileWriter::syncDirectory(commitPath);
        if (!outcome)
            writeFailed(directory, "directory fsync", outcome.error);
        failed = failed || !outcome;
    }
    if (!failed && clearCommitRecord())
        return;
    // The record stays the word on its files: the load reads their content
    // from it, and the first commit writes them again and replaces it.
    raiseWhileLoading(Common::TamperedReason::RegisterStore);
    recordMayStand = true;
    for (const auto& [path, content] : listed) {
        committed[path] = content;
        unfinished.push_back(dataOf(path));
    }
}

std::string InFile::readText(const std::string& path)
{
    std::vector<uint8_t> bytes;
    if (readOwnFile(path, bytes) != Found::Read)
        return std::string();
    return std::string(bytes.begin(), bytes.end());
}

bool InFile::loadBytes(const std::string& path, std::vector<uint8_t>& bytes, bool& exists) const
{
    bytes.clear();
    const auto found = committed.find(path);
    if (found != committed.end()) {
        exists = true;
        bytes.assign(found->second.begin(), found->second.end());
        return true;
    }
    const Found read = readOwnFile(path, bytes);
    exists = read != Found::Missing;
    if (read == Found::NotRegular)
        log(Log::Error, "Register file '%s' is not a regular file", String::excerpt(path).c_str());
    return read == Found::Read || read == Found::Missing;
}

// An intent that cannot be read is none: the start then takes nothing the
// board did for this side's that the files do not name.
void InFile::intentFromFile()
{
    std::vector<uint8_t> bytes;
    const Found found = readOwnFile(intentPath, bytes);
    if (found == Found::Missing)
        return;
    if (found == Found::NotRegular) {
        // Not read, not removed: it may hold what an operator wants to see.
        // Nothing starts until the intent's withdrawal takes its place,
        // which the first status pass writes over a link, a FIFO or a
        // socket; over a folder, no intent can be written.
        intentBlocked = true;
        struct stat st;
        if (::lstat(intentPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            log(Log::Error,
                "Something other than a file stands at the intent's name '%s' (a folder): it is not read, and no "
                "sale, pay-out, feed, emptying or alignment starts and register/set is refused (228) until the "
                "intent's withdrawal can take its place: remove it",
                String::excerpt(intentPath).c_str());
        } else {
            log(Log::Warning,
                "Something other than a file stands at the intent's name '%s' (a link, a FIFO or a socket): it is "
                "not read; the intent's withdrawal takes its place",
                String::excerpt(intentPath).c_str());
        }
        return;
    }
    nlohmann::json document;
    if (found == Found::Read)
        JsonReader::read(reinterpret_cast<const char*>(bytes.data()), bytes.size(), IntentLimits, document);
    if (found != Found::Read || document.is_discarded() || !(document.is_object() || document.is_null())) {
        log(Log::Warning, "Ignoring intent file '%s': not an intent: '%s'", intentPath.c_str(),
            String::excerpt(std::string(bytes.begin(), bytes.end())).c_str());
        return;
    }
    setIntent(document);
}

bool InFile::registerFilesExist() const
{
    for (const std::string* path : { &virtualEscrowPath, &physicalEscrowPath, &carouselPath, &hopperPath,
                                     &coinboxPath, &lostPath, &statePath, &transactionPath, &tamperLogPath }) {
        if (nameTaken(*path))
            return true;
    }
    return false;
}

void InFile::raiseWhileLoading(Common::TamperedReason reason)
{
    raisedWhileLoading = true;
    raiseTampered(0, reason);
}

bool InFile::checkTemporary(const std::string& path)
{
    const std::string temporary = TempFileWriter::tempPath(path);
    // Whatever stands at the name, even a link to nowhere: only a write of
    // this store's own, cut short, leaves something there.
    if (!nameTaken(temporary))
        return false;
    log(Log::Error, "Found temporary file '%s', removing it", temporary.c_str());
    temporaries.push_back(temporary);
    raiseWhileLoading();
    return true;
}

bool InFile::countFileFromFile(nlohmann::json& document, bool& empty, const std::string& path)
{
    log(Log::Info, "Loading '%s'", path.c_str());
    checkTemporary(path);
    std::vector<uint8_t> bytes;
    bool exists = false;
    const bool read = loadBytes(path, bytes, exists);
    if (!exists) {
        // Files go missing only by hand once a register exists.
        if (othersExist) {
            log(Log::Error, "Register file '%s' is missing", path.c_str());
            raiseWhileLoading();
        }
        repairs.push_back(dataOf(path));  // created empty at the end of the load
        log(Log::Warning, "Loaded empty register file: '%s'", path.c_str());
        empty = true;
        return true;
    }
    if (!read) {
        log(Log::Error, "Could not load register file '%s': could not open file", path.c_str());
        return false;
    }
    if (bytes.empty()) {
        log(Log::Warning, "Loaded empty register file: '%s'", path.c_str());
        empty = true;
        return true;
    }
    document = readDocument(bytes);
    if (document.is_discarded()) {
        log(Log::Error, "Could not load register file '%s': malformed json", path.c_str());
        return false;
    }
    log(Log::Info, "Loading '%s': %s", path.c_str(), String::excerpt(compact(document)).c_str());
    if (!document.is_object()) {
        log(Log::Error, "Could not load register file '%s': not an object", path.c_str());
        return false;
    }
    return true;
}

bool InFile::positionMapFromFile(PositionMap& map, const std::string& path)
{
    nlohmann::json document;
    bool empty = false;
    if (!countFileFromFile(document, empty, path))
        return false;
    return empty || map.fromJson(document);
}

bool InFile::storageMapFromFile(StorageMap& map, const std::string& path)
{
    nlohmann::json document;
    bool empty = false;
    if (!countFileFromFile(document, empty, path))
        return false;
    return empty || map.fromJson(document);
}

bool InFile::stateFromFile()
{
    log(Log::Info, "Loading state file: '%s'", statePath.c_str());
    checkTemporary(statePath);
    std::vector<uint8_t> bytes;
    bool exists = false;
    if (!loadBytes(statePath, bytes, exists)) {
        log(Log::Error, "Could not load state file '%s': could not open file", statePath.c_str());
        return false;
    }
    if (bytes.empty()) {
        // An emptied or removed file of an existing register lost what it held.
        if (exists || othersExist) {
            log(Log::Error, "State file '%s' is %s", statePath.c_str(), exists ? "empty" : "missing");
            raiseWhileLoading();
        }
        log(Log::Warning, "Loaded empty state file");
        repairs.push_back(Data::state);
        return true;
    }
    const nlohmann::json document = readDocument(bytes);
    if (document.is_discarded()) {
        log(Log::Error, "Could not load state file: malformed json");
        return false;
    }
    const bool hoppersRead = stateFromFileHoppers(document);
    const bool carouselsRead = stateFromFileCarousels(document);
    return hoppersRead && carouselsRead;
}

bool InFile::stateFromFileHoppers(const nlohmann::json& document)
{
    if (!document.is_object() || !document.contains("hopper")) {
        log(Log::Error, "Could not load state file: 'hopper' not found");
        return false;
    }
    const nlohmann::json& hoppers = document["hopper"];
    if (hoppers.is_null()) {
        log(Log::Warning, "Hoppers not configured");
        return true;
    }
    if (!hoppers.is_object()) {
        log(Log::Error, "Could not load state file: 'hopper' is not an object");
        return false;
    }
    const auto& channelValues = getHardwareConfiguration().getChannelValues();
    for (auto member = hoppers.begin(); member != hoppers.end(); ++member) {
        Position position = 0;
        if (!Common::Decimal::read(member.key(), position)) {
            log(Log::Error, "Could not load state file: hopper position is not a number");
            return false;
        }
        if (!member->is_object()) {
            log(Log::Error, "Could not load state file: hopper is not an object");
            return false;
        }
        const auto channel = member->find("channel");
        if (channel == member->end() || !channel->is_number_unsigned()) {
            log(Log::Error, "Could not load state file: hopper[%zu] channel is not unsigned", z(position));
            return false;
        }
        const uint64_t value = channel->get<uint64_t>();
        if (value > 0xFF || channelValues.count(static_cast<uint8_t>(value)) == 0) {
            log(Log::Error, "Could not load state file: hopper[%zu] channel(%zu) is not valid", z(position), z(value));
            return false;
        }
        setHopperChannel(position, static_cast<uint8_t>(value));
        setHopperConfigured(position, true);
    }
    return true;
}

bool InFile::stateFromFileCarousels(const nlohmann::json& document)
{
    log(Log::Info, "Reading state carousels...");
    const auto found = document.is_object() ? document.find("carousel") : document.end();
    if (!document.is_object() || found == document.end() || found->is_null()) {
        log(Log::Warning, "carousel ids not configured");
        return true;
    }
    if (!found->is_object()) {
        log(Log::Error, "Could not load state file: 'carousel' is not an object");
        return false;
    }
    for (auto member = found->begin(); member != found->end(); ++member) {
        log(Log::Info, "Found one");
        Position position = 0;
        if (!Common::Decimal::read(member.key(), position)) {
            log(Log::Error, "Could not load state file: carousel position is not a number");
            return false;
        }
        if (!member->is_object()) {
            log(Log::Error, "Could not load state file: carousel is not an object");
            return false;
        }
        const auto id = member->find("id");
        if (id == member->end() || !id->is_string()) {
            log(Log::Error, "Could not load state file: carousel[%zu] id is not string", z(position));
            return false;
        }
        Id identifier {};
        if (CoinBoard::Peripheral::idFromStr(id->get<std::string>(), identifier) != Common::ErrorCode::Success)
            return false;
        setCarouselId(position, identifier);
    }
    return true;
}

bool InFile::transactionFromFile()
{
    log(Log::Info, "Loading transaction file: '%s'", transactionPath.c_str());
    checkTemporary(transactionPath);
    std::vector<uint8_t> bytes;
    bool exists = false;
    if (!loadBytes(transactionPath, bytes, exists)) {
        log(Log::Error, "Could not load transaction file '%s': could not open file", transactionPath.c_str());
        return false;
    }
    if (bytes.empty()) {
        // Without this file a raised tamper flag would be forgotten.
        if (exists || othersExist) {
            log(Log::Error, "Transaction file '%s' is %s", transactionPath.c_str(), exists ? "empty" : "missing");
            raiseWhileLoading();
        }
        log(Log::Warning, "Loaded empty transaction file");
        repairs.push_back(Data::transaction);
        return true;
    }
    const nlohmann::json document = readDocument(bytes);
    if (document.is_discarded()) {
        log(Log::Error, "Could not load transaction file: malformed json");
        return false;
    }

    const auto member = [&](const char* name) {
        return document.is_object() ? document.find(name) : document.end();
    };
    const auto tamperedFlag = member("tampered");
    if (tamperedFlag == document.end() || !tamperedFlag->is_boolean()) {
        log(Log::Error, "Could not load transaction file: 'tampered' is not a boolean");
        return false;
    }
    // false never clears a flag this load raised on what it found; true is
    // the flag of an earlier run, no new raise.
    if (tamperedFlag->get<bool>())
        setTamperedStored();
    if (isTampered())
        log(Log::Warning, "Initialized with tampered transaction");

    const auto id = member("id");
    if (id == document.end() || !id->is_number_unsigned()) {
        log(Log::Error, "Could not load transaction file: 'id' is not unsigned");
        return false;
    }
    setLastTransactionId(id->get<uint64_t>());

    const auto stateMember = member("state");
    if (stateMember == document.end() || !stateMember->is_object()) {
        log(Log::Error, "Could not load transaction file: 'state' is not object");
        return false;
    }
    State state = getLastTransactionState();
    if (!state.fromJson(*stateMember)) {
        log(Log::Error, "Could not load transaction file: 'state' failed to parse");
        return false;
    }
    Base::transactionStateSet(state);

    const auto actionsMember = member("actions");
    if (actionsMember == document.end() || !(actionsMember->is_array() || actionsMember->is_null())) {
        log(Log::Error, "Could not load transaction file: 'actions' is not array");
        return false;
    }
    if (actionsMember->is_array()) {
        for (const nlohmann::json& element : *actionsMember) {
            Action action;
            if (!action.fromJson(element) || action.payload.size() > MaxActionField
                || action.args.size() > MaxActionField) {
                log(Log::Error, "Could not load transaction file: an action failed to parse");
                return false;
            }
            Base::actionPush(action);
        }
    }

    // Read as it is: the engine that asks for it checks it against the
    // layout, and a plan it cannot use is none.
    const auto plan = member("plan");
    if (plan != document.end() && plan->is_object()) {
        const std::string text = compact(*plan);
        if (text.size() <= MaxPlanBytes)
            setTransactionPlan(*plan);
        else
            log(Log::Warning, "Ignoring the transaction's plan of %zu bytes: '%s'", text.size(),
                String::excerpt(text).c_str());
    }

    storedTransaction.assign(bytes.begin(), bytes.end());
    const uint64_t lastId = getLastTransactionId();
    log(Log::Info, "Retrieved transaction (id=0%08x, state=0x%02x)", static_cast<unsigned>(lastId & 0xFFFFFFFFu),
        static_cast<unsigned>(getLastTransactionState().value()));
    return true;
}

} // namespace Register
