#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "TempFileWriter.h"
#include "coinboard/HardwareConfiguration.h"
#include "register/Base.h"

namespace Register {

// The register the service runs: the whole register kept in one directory
// of small JSON files, and every raise of the tamper flag appended to a
// text log. Each changing operation performs the register operation and
// then, still under the register's lock, rewrites the files it touched, so
// that the directory describes the register as of the last completed
// operation.
//
// Crash safety: all files of one operation (nested operations included) are
// first written to "<name>.temp" siblings and fsync'd. One file is then
// renamed over its target and the directory fsync'd: the rename is the
// commit. Several files are committed by the commit record "commit.json",
// which lists them with their new contents and a checksum; it is written
// after the last sibling through a sibling of its own, fsync'd and renamed
// into place before the first file's rename, so that a record whose write
// the disk refused never shows. The files' renames follow, and one fsync of
// the directory makes the record and the files durable together: the
// journal of the register's file system keeps the renames of one directory
// in order, so no file's rename survives a power cut without the record's.
// The record is then removed, without a flush of its own: until a later
// directory fsync makes that durable, a start may find it beside files that
// hold what it names, and only removes it. A start that finds a whole record
// finishes the renames it lists (the operation took effect); one that finds
// siblings without a record drops them (the operation did not): the books
// are the state before or after an operation, never a mix. A sibling without
// a record raises the tamper flag, and the flag is on disk before the
// sibling is removed. A file that cannot be written raises the flag too (an
// operation of several files then commits none of them); the flag is
// written at once into "transaction.json" beside the transaction record the
// disk holds, and that file is written once more with the books.
//
// The folder is the store's own: whatever stands at a sibling's name (a
// link, a FIFO, a folder) is removed, never followed or opened, before the
// sibling is created exclusively; what cannot be removed fails that write
// as a refusing disk does. The load reads only regular files, never through
// a link, and refuses anything else at a register file's name.
//
// A full or failing disk: what it refused is written again from the books
// with every later commit and with each retryWrites (the engine's status
// passes and its stop) until it lands. Coin bookings cannot be refused and
// stay booked; a request's change (configure and the two configure
// operations) is answered done only once its commit is on disk, and is
// taken back, in memory and on disk, when the disk refused it before that.
// A flag stored by an earlier run is no new raise when the register loads.
//
// A commit that cannot finish (a rename, the directory fsync or the
// removal of the record fails) leaves its record standing, and the next
// start finishes it from the record, whose contents it writes where a file
// holds neither them nor a matching sibling. Until a commit goes through,
// every later one writes the unfinished files again beside its own and
// replaces the record whole: a record is never older than a file it names,
// and no commit puts newer files beside older ones.
class InFile : public Base
{
public:
    static const char* const VirtualEscrowFile;
    static const char* const PhysicalEscrowFile;
    static const char* const CarouselFile;
    static const char* const HopperFile;
    static const char* const CoinboxFile;
    static const char* const LostFile;
    static const char* const StateFile;
    static const char* const TransactionFile;
    static const char* const TamperLogFile;
    static const char* const CommitFile;
    static const char* const IntentFile;

    // Creates the directory when missing and loads the register from it.
    // Throws std::runtime_error with "Could not create register directory",
    // "Could not parse register count files" or "Could not parse register
    // transaction files"; the cause is logged before.
    InFile(const std::string& directory, CoinBoard::HardwareConfiguration hardwareConfiguration);
    ~InFile() override;

    void setTampered(uint64_t codeLocation, Common::TamperedReason reason) override;
    void setTamperedPeripheral(Common::TamperedReason reason, Type type, Position position, uint8_t status,
                               const std::string& message) override;

    // Coin bookings from the user, each followed by the overflow check.
    void userToVirtualEscrow(Position position) override;
    void userToCarousel(Position position) override;

    // Operations whose files are written in an order of their own; every
    // other changing operation is the base's, and its files are written in
    // the order of the file table.
    void escrowToCoinbox() override;
    void escrowLost() override;
    void hopperToEscrow(Position position, uint64_t count) override;
    void carouselRemoved(Position position) override;

    // A request's change of the books: answered with success only when the
    // register holds it and its files will hold it too (the commit is on
    // disk, or the whole write went through); when the disk refuses it
    // before that, the books stay as they were and the answer is
    // FileErrorGeneral. Inside a larger operation they cannot be refused.
    Common::ErrorCode configureHopper(Position position, uint64_t value, uint64_t count) override;
    Common::ErrorCode configureCarouselId(Position position, Id id) override;
    // Also clears the tamper flag when the register was configured.
    Common::ErrorCode configure(const PositionMap& carousels, const PositionMap& hoppers,
                                const PositionMap& virtualEscrow, const StorageMap& physicalEscrow,
                                const StorageMap& coinbox, const StorageMap& lost, uint64_t transactionId,
                                State state, Actions actions) override;

    // The "state.json" document: channels of the configured hoppers and
    // the identifier of every carousel of the layout.
    nlohmann::json stateToJson() const;

    const std::string& getDirectory() const { return directory; }

    // Writes the files that a full or failing disk left behind the books
    // again, from the books; true when none is left.
    bool retryWrites() override;
    // Writes and flushes a scratch file beside the register's files and
    // takes it away: true when the disk took it. It runs outside the
    // register's lock, one at a time.
    bool takesWrites() override;
    // The intent goes to "intent.json" whole (a sibling flushed and renamed
    // into place), outside the register's lock, one at a time with the
    // scratch writes; it is no file of the books and no commit names it.
    bool writeIntent(const nlohmann::json& intent) override;
    bool intentNameBlocked() const override { return intentBlocked; }

protected:
    void commitChanges(const Changes& changed) override;

private:
    struct FileWrite
    {
        Data data;
        std::string path;
        std::string content;
        bool failed = false;
    };

    // How far the files of one commit got.
    enum class Stored
    {
        Written,    // every file holds the books
        Committed,  // the commit is on disk; files left for a retry or the next start
        Lost,       // nothing committed: the files hold the books before it
    };

    // Writes what an operation changed, with every file left unfinished.
    // A failure raises the tamper flag, stores it beside the books the
    // transaction file holds, and writes the transaction file once more in
    // the next round of the operation.
    Stored store(const Changes& changed);
    // Writes the raised flag into the transaction file, beside the
    // transaction record base (a content of that file).
    void storeFlag(const std::string& base);
    // Whether the transaction file's text is the committed one with the
    // raised flag stored after the commit.
    static bool flagStoredAfter(const std::string& text, const std::string& committedText);
    // Runs a request's change (body) and stores it at once; takes it back
    // when the commit did not reach the disk.
    template <typename Body>
    Common::ErrorCode promised(const char* what, Body&& body);

    // Orders the files of the running operation: those named here are
    // written in this order, before any other the operation changed.
    void writeOrder(std::initializer_list<Data> order);

    const std::string& pathOf(Data data) const;
    Data dataOf(const std::string& path) const;
    std::string contentOf(Data data) const;
    // Writes the files in order, all siblings before the first rename, and
    // the files of an unfinished commit after them; true when every step
    // succeeded; committed tells whether the commit itself (its record, or
    // a single file's rename) went through. Each failure is logged.
    bool writeFiles(std::vector<FileWrite>& files, bool& committed);
    // Keeps the files of a commit that did not finish for the next one;
    // false.
    bool commitFailed(const std::vector<FileWrite>& files);
    // The commit record's text for the files.
    static std::string commitRecord(const std::vector<FileWrite>& files);
    // Renames the record's flushed sibling (the file written as sibling)
    // into place (the folder's flush is the caller's); false when the
    // record on disk is still the one before.
    bool placeCommitRecord(const TempFileWriter::FileId& sibling);
    // Removes the record once its files are durable.
    bool clearCommitRecord();
    // At start: finishes the commit a whole record describes and empties
    // the record. A record that cannot be finished or emptied stays, and
    // the load reads the files it names from it.
    void completeCommit();
    static std::string readText(const std::string& path);
    // A file's bytes for the load, from a record left standing where it
    // names the file; false when the file exists and cannot be read.
    bool loadBytes(const std::string& path, std::vector<uint8_t>& bytes, bool& exists) const;
    // Logs a failed write of path; sibling names the file whose step failed
    // when it is not path itself.
    void writeFailed(const std::string& path, const char* step, int error, const std::string& sibling = std::string());
    void writeFailed(const std::string& path, const TempFileWriter::Outcome& outcome);
    // The scratch write of takesWrites and writeIntent: target's sibling
    // written and flushed, then renamed into place (keep) or taken away.
    bool scratchWrite(const std::string& target, const std::string& content, bool keep);
    void intentFromFile();
    void appendTamperLog(const std::string& line);
    std::string tamperLogLine(Common::TamperedReason reason, const std::string& details) const;

    void load();
    // The flag an earlier run stored stands before the load looks at anything.
    void keepStoredFlag();
    bool registerFilesExist() const;
    bool checkTemporary(const std::string& path);
    bool positionMapFromFile(PositionMap& map, const std::string& path);
    bool storageMapFromFile(StorageMap& map, const std::string& path);
    bool countFileFromFile(nlohmann::json& document, bool& empty, const std::string& path);
    bool stateFromFile();
    bool stateFromFileHoppers(const nlohmann::json& document);
    bool stateFromFileCarousels(const nlohmann::json& document);
    bool transactionFromFile();
    void raiseWhileLoading(Common::TamperedReason reason = Common::TamperedReason::RegisterRestore);

    const std::string directory;
    const std::string virtualEscrowPath;
    const std::string physicalEscrowPath;
    const std::string carouselPath;
    const std::string hopperPath;
    const std::string coinboxPath;
    const std::string lostPath;
    const std::string statePath;
    const std::string transactionPath;
    const std::string tamperLogPath;
    const std::string commitPath;
    const std::string intentPath;

    // Kept only while one operation runs (under the register's lock).
    std::vector<Data> order;
    std::vector<std::string> tamperLines;
    bool rewritingTransaction = false;
    // The record on disk may still name a commit: it was not removed. It is
    // replaced whole, and never gone around.
    bool recordMayStand = false;
    // Files of commits that did not finish (the disk may lag the books),
    // written again with every commit until one goes through.
    std::vector<Data> unfinished;
    // What "transaction.json" holds: the transaction record the raised flag
    // is stored with when a commit fails.
    std::string storedTransaction;
    // A retry of unfinished files: its failures were logged when they happened.
    bool retrying = false;
    // Serialises the scratch writes, which run outside the register's lock:
    // a start that waits for another's flush waits for the disk.
    DiskWatch::Mutex scratchMutex;
    // Under scratchMutex: the scratch names whose last write the disk
    // refused. A refusal is logged when it begins and its end when it ends,
    // not at every retry (each status pass, each refused request).
    std::set<std::string> scratchRefused;
    // Set by the load: something other than a file stood at the intent's
    // name.
    bool intentBlocked = false;

    // Only while the constructor loads.
    bool loading = false;
    bool othersExist = false;
    bool raisedWhileLoading = false;
    std::vector<std::string> temporaries;
    // Contents of the files named by a record left standing, by path.
    std::map<std::string, std::string> committed;
    // Files found missing or empty, written once the load is through.
    std::vector<Data> repairs;
};

} // namespace Register
