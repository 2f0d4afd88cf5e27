// A process killed at any step of a register write, or whose disk fails a
// step, leaves a directory that loads as whole books: the state before or
// after the operation, flagged or not, and the state after once its commit
// point was passed; a flagged load stays flagged.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "InFileFixture.h"
#include "register/Blockchain.h"

using namespace InFileTest;

namespace {

using Operation = std::function<void(InFile&)>;

struct Case {
    const char* name;
    Operation setup;  // run on the baseline before the operation
    Operation operation;
};

Id someId(uint8_t seed)
{
    Id id {};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(seed + i);
    return id;
}

Action someAction(Action::Type type, uint8_t state)
{
    Action action;
    action.type = type;
    action.state = Action::State(state);
    action.args = { 1 };
    action.payload = { 3, 2, 1 };
    return action;
}

void nothing(InFile&) {}

void fullCarousel(InFile& reg)
{
    reg.configure({ { 0, 50 } }, {}, {}, {}, {}, {}, 5, State(State::Active), {});
}

const std::vector<Case>& cases()
{
    static const std::vector<Case> all = {
        { "userToVirtualEscrow", nothing, [](InFile& r) { r.userToVirtualEscrow(0); } },
        { "userToCarousel", nothing, [](InFile& r) { r.userToCarousel(0); } },
        { "userToCarousel overflow", fullCarousel, [](InFile& r) { r.userToCarousel(0); } },
        { "userToVirtualEscrow overflow", fullCarousel, [](InFile& r) { r.userToVirtualEscrow(0); } },
        { "virtualEscrowToCarousel", nothing, [](InFile& r) { r.virtualEscrowToCarousel(); } },
        { "virtualEscrowToEscrow", nothing, [](InFile& r) { r.virtualEscrowToEscrow(1, 1); } },
        { "carouselToEscrow", nothing, [](InFile& r) { r.carouselToEscrow(0, 2); } },
        { "hopperToEscrow", nothing, [](InFile& r) { r.hopperToEscrow(0, 2); } },
        { "escrowToCoinbox", nothing, [](InFile& r) { r.escrowToCoinbox(); } },
        { "escrowToUser", nothing, [](InFile& r) { r.escrowToUser(); } },
        { "userToEscrow", nothing, [](InFile& r) { r.userToEscrow(2); } },
        { "escrowLost", nothing, [](InFile& r) { r.escrowLost(); } },
        { "carouselToLost", nothing, [](InFile& r) { r.carouselToLost({ { 0, 1 } }); } },
        { "hopperToLost", nothing, [](InFile& r) { r.hopperToLost({ { 0, 1 } }); } },
        { "carousel attached", nothing, [](InFile& r) { r.deviceAttach(someId(9), Type::carousel, 1); } },
        { "carousel removed", nothing, [](InFile& r) { r.deviceRemove(someId(1), Type::carousel, 0); } },
        { "coinbox attached", nothing, [](InFile& r) { r.deviceAttach(someId(9), Type::coinbox, 0); } },
        { "coinbox removed", nothing, [](InFile& r) { r.deviceRemove(someId(9), Type::coinbox, 0); } },
        { "hopper removed", nothing, [](InFile& r) { r.deviceRemove(someId(2), Type::hopper, 0); } },
        { "hopper attached", nothing, [](InFile& r) { r.deviceAttach(someId(2), Type::hopper, 1); } },
        { "configureHopper", nothing, [](InFile& r) { r.configureHopper(1, 50, 5); } },
        { "configureCarouselId", nothing, [](InFile& r) { r.configureCarouselId(1, someId(4)); } },
        { "configure", [](InFile& r) { r.setTampered(1, Common::TamperedReason::BoardReported); },
          [](InFile& r) {
              r.configure({ { 0, 7 } }, { { 0, 8 } }, { { 1, 1 } }, { { 50, 1 } }, { { 200, 9 } }, { { 50, 2 } }, 11,
                          State(State::Stop), { someAction(Action::Type::Escrow, 0x86) });
          } },
        { "transactionStart", nothing, [](InFile& r) { r.transactionStart(9); } },
        { "transactionStateSet", nothing, [](InFile& r) { r.transactionStateSet(State(0x05)); } },
        { "actionPush", nothing, [](InFile& r) { r.actionPush(someAction(Action::Type::Hopper, 0x01)); } },
        { "actionPop", nothing, [](InFile& r) { r.actionPop(); } },
        { "actionUpdate", nothing, [](InFile& r) { r.actionUpdate(1, someAction(Action::Type::Input, 0x04)); } },
        { "setTampered", nothing, [](InFile& r) { r.setTampered(167, Common::TamperedReason::BlockchainInitFailed); } },
        { "setTamperedPeripheral", nothing,
          [](InFile& r) {
              r.setTamperedPeripheral(Common::TamperedReason::BoardPeripheral, Type::hopper, 1, 0x80, "GeneralError");
          } },
        { "clearTampered", [](InFile& r) { r.setTampered(1, Common::TamperedReason::BoardReported); },
          [](InFile& r) { r.clearTampered(); } },
    };
    return all;
}

// No write left a sibling behind.
void expectNoSiblings(const std::string& dir, const std::string& where)
{
    for (const auto& file : directoryBytes(dir))
        EXPECT_EQ(file.first.find(".temp"), std::string::npos) << where << ": " << file.first;
}

// Runs body in a child process; returns whether it ended itself with
// _exit(0) before the end of body.
bool endedInChild(const std::function<void()>& body)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        try {
            body();
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(3);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs body in a child process that ends itself right before write step k
// (counted from 0); returns whether it ended there.
bool killedAtStep(int k, const std::function<void()>& body)
{
    return endedInChild([&] {
        int step = 0;
        TempFileWriter::setStepHook([&step, k](Step, const std::string&) {
            if (step++ == k)
                ::_exit(0);
            return true;
        });
        body();
    });
}

// Runs a run of counted steps (run calls its argument before each step) in
// a child process that ends itself right before step k; returns whether it
// ended there.
bool killedInRunAt(int k, const std::function<void(const std::function<bool()>&)>& run)
{
    return endedInChild([&] {
        int step = 0;
        run([&step, k] {
            if (step++ == k)
                ::_exit(0);
            return true;
        });
    });
}

class InFileCrash : public InFileFixture
{
protected:
    std::string base() const { return root + "/base"; }

    void reset(const std::string& to)
    {
        std::filesystem::remove_all(to);
        std::filesystem::copy(base(), to, std::filesystem::copy_options::recursive);
    }

    void makeBaseline(const Case& c)
    {
        std::filesystem::remove_all(base());
        InFile reg(base(), registerLayout());
        reg.configureHopper(0, 200, 10);
        reg.configureCarouselId(0, someId(1));
        for (int i = 0; i < 3; ++i)
            reg.userToCarousel(0);
        reg.userToVirtualEscrow(1);
        reg.userToVirtualEscrow(1);
        reg.userToEscrow(2);
        reg.transactionStart(5);
        reg.actionPush(someAction(Action::Type::Input, 0x02));
        c.setup(reg);
    }
};

} // namespace

TEST_F(InFileCrash, EveryStepOfEveryOperation)
{
    Log::setLevel(Log::Error);
    int killed = 0;
    for (const Case& c : cases()) {
        makeBaseline(c);
        std::string oldState;
        bool oldFlag = false;
        {
            InFile reg(base(), registerLayout());
            oldState = snapshot(reg);
            oldFlag = reg.isTampered();
        }

        // The recorded run: every sibling fsync'd before the first rename.
        reset(dir);
        std::vector<std::pair<Step, std::string>> steps;
        {
            InFile reg(dir, registerLayout());
            TempFileWriter::setStepHook([&](Step step, const std::string& p) {
                steps.emplace_back(step, p);
                return true;
            });
            c.operation(reg);
            TempFileWriter::setStepHook(nullptr);
        }
        ASSERT_FALSE(steps.empty()) << c.name;
        // Each register file is renamed after its sibling was fsync'd; a
        // commit of several files has its record fsync'd before the first of
        // its renames. The commit point is the step after which the new
        // state must come back.
        const std::string record = dir + "/" + InFile::CommitFile;
        std::vector<std::size_t> renames;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            if (steps[i].first == Step::Rename && steps[i].second != record)
                renames.push_back(i);
        }
        ASSERT_FALSE(renames.empty()) << c.name;
        for (std::size_t i : renames) {
            const auto synced = std::find(steps.begin(), steps.begin() + i,
                                          std::make_pair(Step::Sync, steps[i].second + ".temp"));
            EXPECT_NE(synced, steps.begin() + i) << c.name << " " << steps[i].second;
        }
        std::size_t commitPoint = renames.front();
        if (renames.size() > 1) {
            std::size_t recordSync = steps.size();
            for (std::size_t i = 0; i < renames.front(); ++i) {
                if (steps[i].first == Step::Sync && (steps[i].second == record || steps[i].second == record + ".temp"))
                    recordSync = i;
            }
            ASSERT_LT(recordSync, renames.front()) << c.name << ": no commit record before the renames";
            // A first record of the process is made through a sibling, and
            // takes effect with its rename.
            commitPoint = recordSync;
            for (std::size_t i = recordSync; i < renames.front(); ++i) {
                if (steps[i].first == Step::Rename)
                    commitPoint = i;
            }
        }
        std::string newState;
        bool newFlag = false;
        {
            InFile reg(dir, registerLayout());
            newState = snapshot(reg);
            newFlag = reg.isTampered();
        }

        for (int k = 0; k < static_cast<int>(steps.size()); ++k) {
            reset(dir);
            const bool ended = killedAtStep(k, [&] {
                InFile reg(dir, registerLayout());
                c.operation(reg);
            });
            ASSERT_TRUE(ended) << c.name << " step " << k;
            ++killed;

            bool flagged = false;
            {
                InFile reg(dir, registerLayout());
                flagged = reg.isTampered();
                const std::string now = snapshot(reg);
                const std::string where = std::string(c.name) + " killed before step " + std::to_string(k) + " ("
                    + TempFileWriter::stepName(steps[k].first) + " " + steps[k].second + ")";
                // Flagged or not, the books are the old or the new ones,
                // and the new ones once the commit point is passed.
                if (static_cast<std::size_t>(k) > commitPoint)
                    EXPECT_EQ(now, newState) << where;
                else
                    EXPECT_TRUE(now == oldState || now == newState) << where << "\n" << now << "\nold " << oldState;
                if (!flagged) {
                    EXPECT_TRUE((now == oldState && !oldFlag) || (now == newState && !newFlag)) << where;
                }
            }
            if (flagged) {
                InFile again(dir, registerLayout());
                EXPECT_TRUE(again.isTampered()) << c.name << " killed before step " << k;
            }
        }
    }
    EXPECT_GT(killed, 200);
}

// The commit record is removed without a flush of its own: a power cut may
// take the removal back, and the start then finds the record beside files
// that hold what it names. That is no torn operation: the record is only
// removed, the books are the new ones, no flag, no word of a completion.
TEST_F(InFileCrash, ARecordWhoseRemovalWasLostIsOnlyRemoved)
{
    Log::setLevel(Log::Warning);
    const std::string record = dir + "/" + InFile::CommitFile;
    for (const char* name : { "escrowToCoinbox", "carousel removed", "configure" }) {
        const Case& c = *std::find_if(cases().begin(), cases().end(),
                                      [name](const Case& each) { return std::string(each.name) == name; });
        makeBaseline(c);
        reset(dir);
        std::string newState;
        bool newFlag = false;
        {
            InFile reg(dir, registerLayout());
            c.operation(reg);
            newState = snapshot(reg);
            newFlag = reg.isTampered();
        }
        reset(dir);
        // Killed right before the removal: what a lost removal leaves.
        ASSERT_TRUE(endedInChild([&] {
            InFile reg(dir, registerLayout());
            TempFileWriter::setStepHook([&](Step step, const std::string& p) {
                if (step == Step::Remove && p == record)
                    ::_exit(0);
                return true;
            });
            c.operation(reg);
        })) << name;
        ASSERT_TRUE(std::filesystem::exists(record)) << name;
        std::string out;
        {
            testing::internal::CaptureStderr();
            InFile reg(dir, registerLayout());
            out = testing::internal::GetCapturedStderr();
            EXPECT_EQ(snapshot(reg), newState) << name;
            EXPECT_EQ(reg.isTampered(), newFlag) << name;
            // The next commit of one file goes through without a record.
            reg.userToEscrow(1);
        }
        EXPECT_FALSE(contains(out, "Completing an operation")) << name << "\n" << out;
        EXPECT_FALSE(std::filesystem::exists(record)) << name;
        expectNoSiblings(dir, name);
        EXPECT_EQ(InFile(dir, registerLayout()).isTampered(), newFlag) << name;
    }
}

// A load that finds evidence and is killed while it stores the raised flag
// keeps the evidence: the next load is flagged again.
TEST_F(InFileCrash, LoadKilledInItsWriteBack)
{
    Log::setLevel(Log::Error);
    const Case& c = cases()[8];  // escrowToCoinbox
    makeBaseline(c);
    for (int k = 0; k < 6; ++k) {
        reset(dir);
        // Cut the operation after both siblings were written.
        ASSERT_TRUE(killedAtStep(8, [&] {
            InFile reg(dir, registerLayout());
            c.operation(reg);
        }));
        ASSERT_TRUE(std::filesystem::exists(dir + "/coinbox.json.temp"));
        ASSERT_TRUE(killedAtStep(k, [&] { InFile reg(dir, registerLayout()); })) << k;
        InFile reg(dir, registerLayout());
        EXPECT_TRUE(reg.isTampered()) << k;
        InFile again(dir, registerLayout());
        EXPECT_TRUE(again.isTampered()) << k;
    }
}

// The same for a load that finds files missing or emptied: what it writes
// back never hides what it found.
TEST_F(InFileCrash, LoadOfDamagedFilesKilledAtEveryStep)
{
    Log::setLevel(Log::Error);
    makeBaseline(cases()[0]);
    std::filesystem::remove(base() + "/lost.json");
    writeFile(base() + "/state.json", "");
    reset(dir);
    int steps = 0;
    TempFileWriter::setStepHook([&steps](Step, const std::string&) {
        ++steps;
        return true;
    });
    {
        InFile reg(dir, registerLayout());
        EXPECT_TRUE(reg.isTampered());
    }
    TempFileWriter::setStepHook(nullptr);
    // Three files written back (4 steps each), the commit record through
    // its sibling (5), three renames, a directory fsync, the record removed.
    ASSERT_EQ(steps, 3 * 4 + 5 + 3 + 1 + 1);
    for (int k = 0; k < steps; ++k) {
        reset(dir);
        ASSERT_TRUE(killedAtStep(k, [&] { InFile reg(dir, registerLayout()); })) << k;
        EXPECT_TRUE(InFile(dir, registerLayout()).isTampered()) << k;
        EXPECT_TRUE(InFile(dir, registerLayout()).isTampered()) << k;
    }
}

namespace {

// A disk that fails some steps of the register's writes from the moment it
// is armed: once, or from then on.
enum class Fault {
    RenameOnce,        // the rename of one file fails once
    RenameAlways,      // the rename of one file always fails
    RenamesFromThen,   // every rename fails from that of one file on
    DirectorySyncOnce,
    DirectorySyncAlways,
    RecordClearOnce,   // the record cannot be removed, once
    RecordClearAlways,
};

struct FaultCase {
    const char* name;
    Fault fault;
    bool perFile;  // armed at each renamed file of the operation in turn
    bool lasts;    // still failing at the next start
};

const FaultCase faultCases[] = {
    { "rename fails once", Fault::RenameOnce, true, false },
    { "rename always fails", Fault::RenameAlways, true, true },
    { "all renames fail from", Fault::RenamesFromThen, true, true },
    { "directory fsync fails once", Fault::DirectorySyncOnce, false, false },
    { "directory fsync always fails", Fault::DirectorySyncAlways, false, true },
    { "record removal fails once", Fault::RecordClearOnce, false, false },
    { "record removal always fails", Fault::RecordClearAlways, false, true },
};

// The hook of a failing disk, counting its failures; target is the file
// whose rename arms a per-file fault.
TempFileWriter::StepHook failingDisk(Fault fault, const std::string& target, const std::string& record,
                                     const std::shared_ptr<int>& failures)
{
    auto armed = std::make_shared<bool>(false);
    return [=](Step step, const std::string& p) {
        bool fail = false;
        switch (fault) {
        case Fault::RenameOnce:
            fail = step == Step::Rename && p == target && *failures == 0;
            break;
        case Fault::RenameAlways:
            fail = step == Step::Rename && p == target;
            break;
        case Fault::RenamesFromThen:
            *armed = *armed || (step == Step::Rename && p == target);
            fail = *armed && step == Step::Rename;
            break;
        case Fault::DirectorySyncOnce:
            fail = step == Step::SyncDirectory && *failures == 0;
            break;
        case Fault::DirectorySyncAlways:
            fail = step == Step::SyncDirectory;
            break;
        case Fault::RecordClearOnce:
            fail = step == Step::Remove && p == record && *failures == 0;
            break;
        case Fault::RecordClearAlways:
            fail = step == Step::Remove && p == record;
            break;
        }
        *failures += fail ? 1 : 0;
        return !fail;
    };
}

// Runs the operation on a sound disk; returns the register files (the commit
// record apart) of the given step, in order: renamed, or whose sibling was
// written.
std::vector<std::string> filesAt(Step at, InFile& reg, const Operation& operation)
{
    const std::string record = reg.getDirectory() + "/" + InFile::CommitFile;
    std::vector<std::string> files;
    TempFileWriter::setStepHook([&](Step step, const std::string& p) {
        const std::string suffix = ".temp";
        const bool sibling = p.size() > suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0;
        const std::string target = sibling ? p.substr(0, p.size() - suffix.size()) : p;
        if (step == at && target != record && std::find(files.begin(), files.end(), target) == files.end())
            files.push_back(target);
        return true;
    });
    operation(reg);
    TempFileWriter::setStepHook(nullptr);
    return files;
}

std::vector<std::string> renamesOf(InFile& reg, const Operation& operation)
{
    return filesAt(Step::Rename, reg, operation);
}

} // namespace

// A commit that fails after its record is finished at the next start; the
// running process stays flagged and writes the unfinished files again with
// each later commit. Whatever step fails and however long, a restart finds
// the books of the process whole: those it held last, or, when every later
// commit failed before its record, those of the last commit whose record
// went through.
TEST_F(InFileCrash, FailingDiskNeverMixesTheBooks)
{
    Log::setLevel(Log::Error);
    const std::string record = dir + "/" + InFile::CommitFile;
    const Operation laterBookings = [](InFile& r) {
        r.userToEscrow(1);
        r.userToCarousel(1);
    };
    int runs = 0;
    for (const Case& c : cases()) {
        makeBaseline(c);
        std::string oldState;
        {
            InFile reg(base(), registerLayout());
            oldState = snapshot(reg);
        }
        // The files the operation renames, from a run on a sound disk.
        reset(dir);
        std::vector<std::string> renamed;
        bool raisedByOperation = false;
        {
            InFile reg(dir, registerLayout());
            renamed = renamesOf(reg, c.operation);
            raisedByOperation = reg.isTampered();
        }
        ASSERT_FALSE(renamed.empty()) << c.name;
        const bool recorded = renamed.size() > 1;

        for (const FaultCase& f : faultCases) {
            for (std::size_t i = 0; i < (f.perFile ? renamed.size() : 1); ++i) {
                const std::string where = std::string(c.name) + ", " + f.name
                    + (f.perFile ? " at " + renamed[i].substr(dir.size() + 1) : std::string());
                reset(dir);
                const auto failures = std::make_shared<int>(0);
                const TempFileWriter::StepHook disk = failingDisk(f.fault, renamed[i], record, failures);
                std::string newState, lastState;
                {
                    InFile reg(dir, registerLayout());
                    TempFileWriter::setStepHook(disk);
                    c.operation(reg);
                    newState = snapshot(reg);
                    laterBookings(reg);
                    lastState = snapshot(reg);
                    // A disk that failed shows in the flag; a commit of one
                    // file has no record to empty.
                    EXPECT_EQ(reg.isTampered(), *failures > 0 || raisedByOperation) << where;
                }
                const bool flagged = *failures > 0 || raisedByOperation;
                // Only a disk whose renames all fail loses the later bookings,
                // and the operation too when no record of it was made.
                std::string expected = lastState;
                if (f.fault == Fault::RenamesFromThen)
                    expected = recorded ? newState : oldState;
                if (!f.lasts)
                    TempFileWriter::setStepHook(nullptr);
                for (int start = 0; start < 2; ++start) {
                    InFile reg(dir, registerLayout());
                    EXPECT_EQ(snapshot(reg), expected) << where << ", start " << start << "\nold  " << oldState;
                    EXPECT_EQ(reg.isTampered(), flagged) << where << ", start " << start;
                    TempFileWriter::setStepHook(nullptr);
                }
                expectNoSiblings(dir, where);
                ++runs;
            }
        }
    }
    EXPECT_GT(runs, 200);
}

// Power cut at every step after a commit failed: the commits that follow
// write the unfinished files again and replace the standing record whole, so
// a restart finds the books whole at one of the states the process held.
// One test per operation: each kill waits for real flushes, and the three
// together outlast a test's time on a busy disk.
class InFileCrashDiskFails : public InFileCrash, public ::testing::WithParamInterface<const char*>
{
};

TEST_P(InFileCrashDiskFails, KilledWhileTheDiskFails)
{
    Log::setLevel(Log::Error);
    const std::string record = dir + "/" + InFile::CommitFile;
    const Operation laterBookings[] = {
        [](InFile& r) { r.userToEscrow(1); },
        [](InFile& r) { r.userToCarousel(1); },
    };
    int killed = 0;
    const char* name = GetParam();
    const Case& c = *std::find_if(cases().begin(), cases().end(),
                                  [name](const Case& each) { return std::string(each.name) == name; });
    makeBaseline(c);
    reset(dir);
    std::vector<std::string> states;  // whole states, from before the operation on
    std::vector<std::pair<Fault, std::string>> faults = { { Fault::RecordClearAlways, std::string() } };
    {
        InFile reg(dir, registerLayout());
        states.push_back(snapshot(reg));
        for (const std::string& renamed : renamesOf(reg, c.operation))
            faults.emplace_back(Fault::RenameAlways, renamed);
        states.push_back(snapshot(reg));
        for (const Operation& booking : laterBookings) {
            booking(reg);
            states.push_back(snapshot(reg));
        }
    }

    for (const auto& [fault, target] : faults) {
        const auto run = [&, fault = fault, target = target](const std::function<bool()>& step) {
            InFile reg(dir, registerLayout());
            const TempFileWriter::StepHook disk =
                failingDisk(fault, target, record, std::make_shared<int>(0));
            TempFileWriter::setStepHook([&](Step s, const std::string& p) { return step() && disk(s, p); });
            c.operation(reg);
            for (const Operation& booking : laterBookings)
                booking(reg);
            TempFileWriter::setStepHook(nullptr);
        };
        reset(dir);
        int steps = 0;
        run([&steps] { return ++steps > 0; });
        for (int k = 0; k < steps; ++k) {
            const std::string where = std::string(name) + ", " + (target.empty() ? "record removal" : target)
                + " failing, killed before step " + std::to_string(k);
            reset(dir);
            ASSERT_TRUE(killedInRunAt(k, run)) << where;
            ++killed;
            InFile reg(dir, registerLayout());
            const std::string now = snapshot(reg);
            EXPECT_NE(std::find(states.begin(), states.end(), now), states.end()) << where << "\n" << now;
        }
    }
    EXPECT_GT(killed, 100);
}

INSTANTIATE_TEST_SUITE_P(Operations, InFileCrashDiskFails,
                         ::testing::Values("escrowToCoinbox", "carousel removed", "hopperToEscrow"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

namespace {

bool storedFlag(const std::string& transactionFile)
{
    return contains(readFile(transactionFile), "\"tampered\":true");
}

} // namespace

// A file that cannot be written whole (a full disk, the file size limit),
// at each file of each operation: the raised flag is in the transaction
// file wherever that one can still be written, and the books on disk are
// the old or the new ones. Once the disk takes the files again, the next
// commit or an explicit retry writes them from the books: a restart finds
// the books the register held, flagged.
TEST_F(InFileCrash, WriteCutShortAtEachFileIsRetriedUntilItLands)
{
    Log::setLevel(Log::Error);
    const std::string transactionFile = dir + "/" + InFile::TransactionFile;
    int runs = 0;
    for (const Case& c : cases()) {
        makeBaseline(c);
        std::string oldState;
        {
            InFile reg(base(), registerLayout());
            oldState = snapshot(reg);
        }
        reset(dir);
        std::vector<std::string> files;
        std::string newState;
        {
            InFile reg(dir, registerLayout());
            files = filesAt(Step::Write, reg, c.operation);
            newState = snapshot(reg);
        }
        ASSERT_FALSE(files.empty()) << c.name;
        for (const std::string& file : files) {
            for (const bool byNextCommit : { false, true }) {
                const std::string where = std::string(c.name) + ", " + file.substr(dir.size() + 1)
                    + (byNextCommit ? " cut short, then a booking" : " cut short, then a retry");
                reset(dir);
                std::string held;
                {
                    InFile reg(dir, registerLayout());
                    TempFileWriter::setStepHook(
                        [&file](Step step, const std::string& p) { return !(step == Step::Write && p == file + ".temp"); });
                    c.operation(reg);
                    EXPECT_TRUE(reg.isTampered()) << where;
                    EXPECT_FALSE(reg.retryWrites()) << where;
                    if (file != transactionFile) {
                        EXPECT_TRUE(storedFlag(transactionFile)) << where;
                    }
                    {
                        // What a power cut now would leave: the flag where
                        // it could be stored. A refused sibling is gone, so
                        // a transaction file the disk refused leaves the
                        // books before and no flag: what they lack of a
                        // transaction the start takes from the board.
                        InFile now(dir, registerLayout());
                        const std::string books = snapshot(now);
                        EXPECT_TRUE(books == oldState || books == newState) << where << "\n" << books;
                        if (file != transactionFile) {
                            EXPECT_TRUE(now.isTampered()) << where;
                        }
                    }
                    TempFileWriter::setStepHook(nullptr);
                    if (byNextCommit)
                        reg.userToEscrow(1);
                    else
                        EXPECT_TRUE(reg.retryWrites()) << where;
                    EXPECT_TRUE(reg.retryWrites()) << where;
                    held = snapshot(reg);
                }
                EXPECT_TRUE(storedFlag(transactionFile)) << where;
                InFile reg(dir, registerLayout());
                EXPECT_EQ(snapshot(reg), held) << where;
                EXPECT_TRUE(reg.isTampered()) << where;
                expectNoSiblings(dir, where);
                ++runs;
            }
        }
    }
    EXPECT_GT(runs, 100);
}

// A request's change is answered done only once its commit is on disk:
// refused before that, the books stay as they were, in memory and after a
// restart; a commit on disk whose files are not all replaced is finished by
// the retry or the next start, so its success holds.
TEST_F(InFileCrash, ConfigureAnswersDoneOnlyForWhatReachesTheDisk)
{
    Log::setLevel(Log::Error);
    const std::string record = dir + "/" + InFile::CommitFile;
    const auto configure = [](InFile& r) {
        return r.configure({ { 0, 7 } }, {}, { { 1, 1 } }, {}, { { 200, 9 } }, {}, 11, State(State::Stop), {});
    };
    struct Fault {
        const char* name;
        std::function<bool(Step, const std::string&)> fails;
        bool done;
        // The raised flag reaches the disk, or evidence of the failure stays.
        bool flagStays = true;
    };
    // Faults that last once they began: every step after is refused.
    const auto refusing = std::make_shared<bool>(false);
    const auto renamed = std::make_shared<bool>(false);
    const std::vector<Fault> faults = {
        { "a sibling cut short", [&](Step s, const std::string& p) { return s == Step::Write && p == dir + "/coinbox.json.temp"; }, false },
        { "the commit record not written", [&](Step s, const std::string& p) { return s == Step::Write && (p == record || p == record + ".temp"); }, false },
        { "the commit record not synced", [&](Step s, const std::string& p) { return s == Step::Sync && (p == record || p == record + ".temp"); }, false },
        { "a rename after the record", [&](Step s, const std::string& p) { return s == Step::Rename && p == dir + "/carousel.json"; }, true },
        // What the disk took of the record before its flush failed may still
        // be read, and nothing written afterwards can take it back.
        { "the commit record not synced, then every step refused",
          [&](Step s, const std::string& p) {
              *refusing = *refusing || (s == Step::Sync && (p == record || p == record + ".temp"));
              return *refusing;
          },
          false },
        // The record's rename is done, the directory's flush fails: the
        // record shows to the next start, so the request is done. Nothing
        // could store the flag, and the start finishes the commit whole.
        { "the directory not flushed after the record, then every step refused",
          [&](Step s, const std::string& p) {
              *refusing = *refusing || (s == Step::SyncDirectory && *renamed);
              *renamed = *renamed || (s == Step::Rename && p == record);
              return *refusing;
          },
          true, false },
    };
    for (const Fault& fault : faults) {
        for (const bool restartAtOnce : { false, true }) {
            const std::string where = std::string(fault.name) + (restartAtOnce ? ", restarted at once" : ", retried");
            std::filesystem::remove_all(dir);
            *refusing = false;
            *renamed = false;
            std::string before, answered;
            {
                InFile reg(dir, registerLayout());
                reg.userToCarousel(0);
                reg.userToCarousel(0);
                // A commit of several files before: the process has its record.
                reg.carouselToEscrow(0, 1);
                before = snapshot(reg);
                TempFileWriter::setStepHook([&](Step s, const std::string& p) { return !fault.fails(s, p); });
                const Common::ErrorCode ec = configure(reg);
                EXPECT_EQ(ec, fault.done ? Common::ErrorCode::Success : Common::ErrorCode::FileErrorGeneral) << where;
                EXPECT_EQ(reg.getCarouselCount(0), fault.done ? 7u : 1u) << where;
                EXPECT_TRUE(reg.isTampered()) << where;
                answered = snapshot(reg);
                EXPECT_EQ(answered != before, fault.done) << where;
                TempFileWriter::setStepHook(nullptr);
                if (!restartAtOnce) {
                    EXPECT_TRUE(reg.retryWrites()) << where;
                }
            }
            InFile reg(dir, registerLayout());
            EXPECT_EQ(snapshot(reg), answered) << where;
            EXPECT_TRUE(reg.isTampered() || (restartAtOnce && !fault.flagStays)) << where;
        }
    }
}

// HEAD chains a transaction once its books are on disk, with the commit that
// lands them or after it, never before: a power cut at any step of the close
// of a transaction, on a sound disk or on one that refuses the register's
// writes for a while, leaves HEAD holding the new record only beside the
// books of that transaction. So a start can always tell a register behind
// the board.
TEST_F(InFileCrash, HeadNeverAheadOfTheBooks)
{
    Log::setLevel(Log::Error);
    const std::string head = root + "/HEAD";
    const State finished(State::Active | State::Stop | State::Finished);
    // The close as the engine runs it: the transaction's last bookings and
    // its final state, the record added to the chain, HEAD stored after the
    // books; then the next status pass's look.
    const auto close = [&](InFile& reg, Blockchain& chain, const std::function<void()>& roomBack) {
        reg.carouselToEscrow(0, 2);
        reg.escrowToCoinbox();
        reg.transactionStateSet(finished);
        chain.add(5, CoinBoard::HardwareId {}, 77, finished, reg.getActions());
        EXPECT_EQ(chain.storeAfter(reg), Common::ErrorCode::Success);
        roomBack();
        EXPECT_EQ(chain.storeAfter(reg), Common::ErrorCode::Success);
    };
    makeBaseline(cases().front());
    std::string oldState, newState, newHead;
    {
        reset(dir);
        InFile reg(base(), registerLayout());
        oldState = snapshot(reg);
    }
    {
        reset(dir);
        writeFile(head, "");
        InFile reg(dir, registerLayout());
        Blockchain chain(head);
        close(reg, chain, [] {});
        newState = snapshot(reg);
        newHead = readFile(head);
    }
    ASSERT_NE(newState, oldState);
    ASSERT_FALSE(newHead.empty());

    struct Disk {
        const char* name;
        // Whether the step fails, before the room comes back.
        std::function<bool(Step, const std::string&)> refuses;
    };
    const std::vector<Disk> disks = {
        { "a sound disk", [](Step, const std::string&) { return false; } },
        { "every register write refused",
          [&](Step, const std::string& p) { return p.compare(0, dir.size(), dir) == 0; } },
        { "one rename refused", [&](Step s, const std::string& p) { return s == Step::Rename && p == dir + "/coinbox.json"; } },
        { "the record not synced",
          [&](Step s, const std::string& p) { return s == Step::Sync && contains(p, InFile::CommitFile); } },
    };
    int killed = 0;
    for (const Disk& disk : disks) {
        const auto run = [&](const std::function<bool()>& step) {
            InFile reg(dir, registerLayout());
            Blockchain chain(head);
            auto room = std::make_shared<bool>(false);
            TempFileWriter::setStepHook([&, room](Step s, const std::string& p) {
                return step() && (*room || !disk.refuses(s, p));
            });
            close(reg, chain, [&] {
                // A disk that refused: HEAD has not moved.
                if (reg.isTampered()) {
                    EXPECT_EQ(readFile(head), "") << disk.name;
                }
                *room = true;
            });
            TempFileWriter::setStepHook(nullptr);
        };
        reset(dir);
        writeFile(head, "");
        int steps = 0;
        run([&steps] { return ++steps > 0; });
        {
            InFile reg(dir, registerLayout());
            EXPECT_EQ(snapshot(reg), newState) << disk.name;
            EXPECT_EQ(readFile(head), newHead) << disk.name;
        }
        for (int k = 0; k < steps; ++k) {
            const std::string where = std::string(disk.name) + ", killed before step " + std::to_string(k);
            reset(dir);
            writeFile(head, "");
            ASSERT_TRUE(killedInRunAt(k, run)) << where;
            ++killed;
            InFile reg(dir, registerLayout());
            const std::string now = snapshot(reg);
            const std::string chained = readFile(head);
            EXPECT_TRUE(chained.empty() || chained == newHead) << where;
            if (chained == newHead) {
                EXPECT_EQ(now, newState) << where;
            }
        }
    }
    EXPECT_GT(killed, 50);
}
