#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <regex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "InFileFixture.h"
#include "Utils.h"

using namespace InFileTest;
using testing::HasSubstr;
using testing::Not;

namespace {

const char* const ZeroId = "000000000000:000000000000:000000000000:000000000000";
const char* const FreshTransaction =
    R"({"actions":null,"id":0,"state":{"active":false,"error":false,"finished":false,"idle":true,"stop":false,"timeout":false},"tampered":false})";

Id someId(uint8_t seed)
{
    Id id {};
    for (std::size_t i = 0; i < id.size(); ++i)
        id[i] = static_cast<uint8_t>(seed + i);
    return id;
}

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

const char* const CountFiles[] = { "coinbox.json", "physicalEscrow.json", "lost.json",
                                   "carousel.json", "hopper.json", "virtualEscrow.json" };

} // namespace

class InFileStore : public InFileFixture
{
};

TEST_F(InFileStore, FirstStartCreatesEveryFile)
{
    std::string out;
    auto reg = open(out);
    EXPECT_TRUE(Utils::pathExists(dir));

    std::size_t at = 0;
    for (const char* name : CountFiles) {
        const std::string line = "[InFile] Loaded empty register file: '" + path(name) + "'";
        const std::size_t found = out.find(line, at);
        EXPECT_NE(found, std::string::npos) << line;
        at = found == std::string::npos ? at : found;
        EXPECT_EQ(readFile(path(name)), "") << name;
    }
    EXPECT_EQ(readFile(path("state.json")), std::string(R"({"carousel":{"0":{"id":")") + ZeroId
                                                + R"("},"1":{"id":")" + ZeroId + R"("}},"hopper":{}})");
    EXPECT_EQ(readFile(path("transaction.json")), FreshTransaction);
    EXPECT_FALSE(reg->isTampered());
    EXPECT_THAT(out, Not(HasSubstr("Activating tamper flag")));
    EXPECT_FALSE(Utils::fileExists(path("tampered-events.txt")));
    for (const auto& file : directoryBytes(dir))
        EXPECT_EQ(file.first.find(".temp"), std::string::npos) << file.first;
}

// A folder the store creates is the service user's alone, whatever the
// umask; one that exists keeps its modes, and the log says when others may
// reach it.
TEST_F(InFileStore, TheFolderItCreatesIsTheUsersAlone)
{
    const auto mode = [](const std::string& p) {
        struct stat st;
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    for (const mode_t mask : { 0000, 0022, 0077 }) {
        std::filesystem::remove_all(root + "/parent");
        dir = root + "/parent/registerInFile";
        const mode_t old = ::umask(mask);
        std::string out;
        const auto reg = open(out);
        ::umask(old);
        EXPECT_EQ(mode(dir), 0700u) << "umask " << mask;
        EXPECT_THAT(out, Not(HasSubstr("open to other users"))) << "umask " << mask;
    }
    for (const mode_t existing : { 0755, 0700 }) {
        std::filesystem::remove_all(dir);
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
        ASSERT_EQ(::chmod(dir.c_str(), existing), 0);
        std::string out;
        const auto reg = open(out);
        EXPECT_EQ(mode(dir), existing);
        EXPECT_EQ(contains(out, "The register directory '" + dir + "' is open to other users (mode 755)"),
                  existing == 0755)
            << out;
    }
}

TEST_F(InFileStore, BookingsAreWrittenAndComeBack)
{
    auto reg = open();
    ASSERT_EQ(reg->configureHopper(2, 50, 30), Common::ErrorCode::Success);
    ASSERT_EQ(reg->configureCarouselId(1, someId(7)), Common::ErrorCode::Success);

    reg->userToCarousel(0);
    EXPECT_EQ(readFile(path("carousel.json")), R"({"0":1,"1":0,"2":0,"3":0,"4":0,"5":0})");
    reg->userToEscrow(1);
    EXPECT_EQ(readFile(path("physicalEscrow.json")), R"({"200":1})");
    reg->escrowToCoinbox();
    EXPECT_EQ(readFile(path("coinbox.json")), R"({"200":1})");
    EXPECT_EQ(readFile(path("physicalEscrow.json")), "{}");
    EXPECT_EQ(readFile(path("hopper.json")), R"({"2":30})");
    EXPECT_THAT(readFile(path("state.json")), HasSubstr(R"("hopper":{"2":{"channel":2}})"));

    auto again = std::make_unique<InFile>(dir, registerLayout());
    EXPECT_EQ(again->toJson(), reg->toJson());
    EXPECT_EQ(again->transactionToJson(), reg->transactionToJson());
    EXPECT_EQ(again->getHopperChannels(), reg->getHopperChannels());
    EXPECT_EQ(again->getCarouselId(1), someId(7));
    EXPECT_EQ(again->getCarouselId(0), Id {});
    EXPECT_TRUE(again->isConfiguredHopper(2));
    EXPECT_EQ(snapshot(*again), snapshot(*reg));
}

TEST_F(InFileStore, OverflowWritesCarouselAndCoinbox)
{
    auto reg = open();
    PositionMap carousels { { 0, 50 } };
    ASSERT_EQ(reg->configure(carousels, {}, {}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::Success);
    std::vector<std::string> renamed;
    TempFileWriter::setStepHook([&](Step step, const std::string& p) {
        if (step == Step::Rename)
            renamed.push_back(p);
        return true;
    });
    const std::string out = captured([&] { reg->userToCarousel(0); });
    EXPECT_THAT(out, HasSubstr("Carousel Overflow Detected"));
    EXPECT_TRUE(reg->lastInputHadOverflow());
    // The commit record goes first: it takes effect with its own rename.
    EXPECT_EQ(renamed,
              (std::vector<std::string> { path(InFile::CommitFile), path("carousel.json"), path("coinbox.json") }));
    EXPECT_EQ(readFile(path("carousel.json")), R"({"0":50,"1":0,"2":0,"3":0,"4":0,"5":0})");
    EXPECT_EQ(readFile(path("coinbox.json")), R"({"200":1})");
}

// One row per damaged file: its error line, the construction error, and the
// count files after it in the load order left unread.
TEST_F(InFileStore, DamagedFilesFailTheLoad)
{
    const std::string counts = "Could not parse register count files";
    const std::string transaction = "Could not parse register transaction files";
    const std::string base = R"({"actions":null,"id":5,"state":{"active":false},"tampered":false})";
    std::string bigPayload = "[";
    for (int i = 0; i < 256; ++i)
        bigPayload += (i ? ",1" : "1");
    bigPayload += "]";
    std::string manyArgs = bigPayload;
    struct Row {
        const char* file;
        std::string content;  // "<dir>", "<fifo>", "<link>": a directory, a FIFO, a link to a good file in its place
        std::string line;
        std::string error;
    };
    const std::vector<Row> rows = {
        { "coinbox.json", "[1]", "Could not load register file '%s': not an object", counts },
        { "physicalEscrow.json", "{\"200\":", "Could not load register file '%s': malformed json", counts },
        { "lost.json", R"({"x":1})", "key is not numeric: x", counts },
        { "carousel.json", R"({"0":-1})", "count is not numeric", counts },
        { "hopper.json", "<dir>", "Could not load register file '%s': could not open file", counts },
        // Never waited on, never read through: anything but a regular file
        // at a register file's name fails the load at once.
        { "carousel.json", "<fifo>", "Register file '%s' is not a regular file", counts },
        { "coinbox.json", "<link>", "Register file '%s' is not a regular file", counts },
        { "transaction.json", "<fifo>", "Register file '%s' is not a regular file", transaction },
        { "state.json", "<link>", "Register file '%s' is not a regular file", transaction },
        { "virtualEscrow.json", R"({"256":1})", "key is not numeric: 256", counts },
        { "state.json", R"({"carousel":null})", "Could not load state file: 'hopper' not found", transaction },
        { "state.json", "{", "Could not load state file: malformed json", transaction },
        { "state.json", R"({"hopper":[1]})", "Could not load state file: 'hopper' is not an object", transaction },
        { "state.json", R"({"hopper":{"-1":{"channel":1}}})", "Could not load state file: hopper position is not a number", transaction },
        { "state.json", R"({"hopper":{"260":{"channel":1}}})", "Could not load state file: hopper position is not a number", transaction },
        { "state.json", R"({"hopper":{"0":5}})", "Could not load state file: hopper is not an object", transaction },
        { "state.json", R"({"hopper":{"0":{"channel":-1}}})", "Could not load state file: hopper[0] channel is not unsigned", transaction },
        { "state.json", R"({"hopper":{"0":{"channel":4}}})", "Could not load state file: hopper[0] channel(4) is not valid", transaction },
        { "state.json", R"({"hopper":{"0":{"channel":257}}})", "Could not load state file: hopper[0] channel(257) is not valid", transaction },
        { "state.json", R"({"hopper":null,"carousel":5})", "Could not load state file: 'carousel' is not an object", transaction },
        { "state.json", R"({"hopper":null,"carousel":{"x":{"id":"a"}}})", "Could not load state file: carousel position is not a number", transaction },
        { "state.json", R"({"hopper":null,"carousel":{"0":5}})", "Could not load state file: carousel is not an object", transaction },
        { "state.json", R"({"hopper":null,"carousel":{"0":{"id":5}}})", "Could not load state file: carousel[0] id is not string", transaction },
        { "transaction.json", "nope", "Could not load transaction file: malformed json", transaction },
        { "transaction.json", R"({"actions":null,"id":5,"state":{}})", "Could not load transaction file: 'tampered' is not a boolean", transaction },
        { "transaction.json", R"({"actions":null,"id":-5,"state":{},"tampered":false})", "Could not load transaction file: 'id' is not unsigned", transaction },
        { "transaction.json", R"({"actions":null,"id":5,"state":5,"tampered":false})", "Could not load transaction file: 'state' is not object", transaction },
        { "transaction.json", R"({"actions":null,"id":5,"state":{"active":1},"tampered":false})", "Could not load transaction file: 'state' failed to parse", transaction },
        { "transaction.json", R"({"actions":{},"id":5,"state":{},"tampered":false})", "Could not load transaction file: 'actions' is not array", transaction },
        { "transaction.json", R"({"actions":[{"args":[],"payload":)" + bigPayload + R"(,"result":{"code":0},"state":{},"type":"Input"}],"id":5,"state":{},"tampered":false})",
          "Could not load transaction file: an action failed to parse", transaction },
        { "transaction.json", R"({"actions":[{"args":)" + manyArgs + R"(,"payload":[],"result":{"code":0},"state":{},"type":"Input"}],"id":5,"state":{},"tampered":false})",
          "Could not load transaction file: an action failed to parse", transaction },
    };
    for (const Row& row : rows) {
        std::filesystem::remove_all(dir);
        open();  // a valid register to damage
        std::filesystem::remove(path(row.file));
        if (row.content == "<dir>") {
            std::filesystem::create_directory(path(row.file));
        } else if (row.content == "<fifo>") {
            ASSERT_EQ(::mkfifo(path(row.file).c_str(), 0666), 0);
        } else if (row.content == "<link>") {
            const std::string good = root + "/good-" + row.file;
            writeFile(good, row.file == std::string("state.json") ? R"({"hopper":null})" : "{}");
            std::filesystem::create_symlink(good, path(row.file));
        } else
            writeFile(path(row.file), row.content);

        std::string out;
        std::string error;
        try {
            open(out);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        EXPECT_EQ(error, row.error) << row.file << " " << row.content;
        std::string line = row.line;
        const std::size_t mark = line.find("%s");
        if (mark != std::string::npos)
            line.replace(mark, 2, path(row.file));
        EXPECT_THAT(out, HasSubstr(line)) << row.file << " " << row.content;

        // Nothing after the failing count file is read.
        bool after = false;
        for (const char* name : CountFiles) {
            if (after) {
                EXPECT_THAT(out, Not(HasSubstr("Loading '" + path(name) + "'"))) << row.file;
            }
            after = after || std::string(name) == row.file;
        }
        if (row.error == counts) {
            EXPECT_THAT(out, Not(HasSubstr("Loading state file")));
        }
    }
}

TEST_F(InFileStore, StatePositionsAreStrictDecimal)
{
    open();
    writeFile(path("state.json"), R"({"carousel":null,"hopper":{"010":{"channel":1}}})");
    auto reg = open();
    EXPECT_TRUE(reg->isConfiguredHopper(10));
    EXPECT_FALSE(reg->isConfiguredHopper(8));
    EXPECT_EQ(reg->getHopperChannels().at(10), 1);
}

TEST_F(InFileStore, NullActionsAndTamperedTransactionLoad)
{
    open();
    writeFile(path("transaction.json"), R"({"actions":null,"id":4294967301,"state":{"active":true,"stop":true},"tampered":true})");
    std::string out;
    auto reg = open(out);
    EXPECT_TRUE(reg->isTampered());
    EXPECT_FALSE(reg->hasActions());
    EXPECT_EQ(reg->getLastTransactionId(), 4294967301u);
    EXPECT_THAT(out, HasSubstr("[InFile] Initialized with tampered transaction"));
    EXPECT_THAT(out, HasSubstr("[InFile] Retrieved transaction (id=000000005, state=0x03)"));
    EXPECT_FALSE(Utils::fileExists(path("tampered-events.txt")));
}

// Any leftover sibling is removed, the register comes up flagged with the
// flag on disk, and the tamper log gets no line. "tampered": false in the
// file does not clear the flag.
TEST_F(InFileStore, LeftoverTemporaryFileFlagsTheRegister)
{
    const char* names[] = { "coinbox.json", "physicalEscrow.json", "lost.json", "carousel.json",
                            "hopper.json", "virtualEscrow.json", "state.json", "transaction.json" };
    for (const char* name : names) {
        std::filesystem::remove_all(dir);
        {
            auto reg = open();
            reg->userToCarousel(1);
        }
        const std::string carousel = readFile(path("carousel.json"));
        writeFile(path(name) + ".temp", "{\"half");
        std::string out;
        auto reg = open(out);
        EXPECT_TRUE(reg->isTampered()) << name;
        EXPECT_THAT(out, HasSubstr("[InFile] Found temporary file '" + path(name) + ".temp', removing it"));
        EXPECT_THAT(out, HasSubstr("reason=RegisterRestore"));
        EXPECT_FALSE(Utils::fileExists(path(name) + ".temp")) << name;
        EXPECT_THAT(readFile(path("transaction.json")), HasSubstr("\"tampered\":true")) << name;
        EXPECT_EQ(readFile(path("carousel.json")), carousel) << name;
        EXPECT_EQ(reg->getCarouselCount(1), 1u) << name;
        EXPECT_FALSE(Utils::fileExists(path("tampered-events.txt"))) << name;
        reg.reset();
        EXPECT_TRUE(open()->isTampered()) << name;
    }
}

TEST_F(InFileStore, MissingOrEmptiedFilesOfAnExistingRegisterFlagIt)
{
    const char* names[] = { "lost.json", "state.json", "transaction.json" };
    for (const char* name : names) {
        for (bool emptied : { false, true }) {
            std::filesystem::remove_all(dir);
            open()->userToCarousel(1);
            if (emptied)
                writeFile(path(name), "");
            else
                std::filesystem::remove(path(name));
            auto reg = open();
            // An empty count file is an empty map, not damage.
            const bool flagged = !(emptied && std::string(name) == "lost.json");
            EXPECT_EQ(reg->isTampered(), flagged) << name << " " << emptied;
            EXPECT_TRUE(Utils::fileExists(path(name)));
            EXPECT_EQ(reg->getCarouselCount(1), 1u);
            EXPECT_EQ(open()->isTampered(), flagged) << name << " " << emptied;
        }
    }
}

TEST_F(InFileStore, TamperLogLines)
{
    auto reg = open();
    int changes = 0;
    reg->tamperChanged.connect([&] { ++changes; });
    reg->setTampered(167, Common::TamperedReason::BlockchainInitFailed);
    reg->setTampered(12, Common::TamperedReason::DeviceTimeout);  // already raised: nothing
    reg->setTamperedPeripheral(Common::TamperedReason::BoardPeripheral, Type::hopper, 1, 0x80, "GeneralError");
    EXPECT_EQ(changes, 1);
    EXPECT_THAT(readFile(path("transaction.json")), HasSubstr("\"tampered\":true"));

    ASSERT_EQ(reg->configure({}, {}, {}, {}, {}, {}, 0, State(), {}), Common::ErrorCode::Success);
    EXPECT_FALSE(reg->isTampered());
    EXPECT_THAT(readFile(path("transaction.json")), HasSubstr("\"tampered\":false"));
    reg->setTamperedPeripheral(Common::TamperedReason::BoardPeripheral, Type::hopper, 1, 0x80, "GeneralError");
    reg->clearTampered();
    reg->clearTampered();

    const std::string text = readFile(path("tampered-events.txt"));
    const std::regex expected(
        "ts=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d version=1\\.1\\.1 reason=BlockchainInitFailed engine_line=167 \n"
        "ts=\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d version=1\\.1\\.1 reason=BoardPeripheral peripheral=hopper "
        "position=1 status=0x80 message=GeneralError \n");
    EXPECT_TRUE(std::regex_match(text, expected)) << text;
}

TEST_F(InFileStore, FailedTamperLogWriteIsLogged)
{
    auto reg = open();
    std::filesystem::create_directory(path("tampered-events.txt"));
    const std::string out = captured([&] { reg->setTampered(3, Common::TamperedReason::BoardReported); });
    EXPECT_THAT(out, HasSubstr("Could not write '" + path("tampered-events.txt") + "'"));
    EXPECT_TRUE(reg->isTampered());
    EXPECT_THAT(readFile(path("transaction.json")), HasSubstr("\"tampered\":true"));
}

// A count file that cannot be replaced stays as it was; the operation's
// other files are still written and the raised flag is on disk.
// The tamper log is appended in place: a link or a FIFO at its name is not
// written through or waited on; the line is dropped, and said so.
TEST_F(InFileStore, ForeignTamperLogIsNeverWrittenThrough)
{
    const std::string log = path("tampered-events.txt");
    const std::string elsewhere = root + "/elsewhere";
    for (const char* kind : { "symbolic link", "hard link", "FIFO" }) {
        std::filesystem::remove_all(dir);
        auto reg = open();
        writeFile(elsewhere, "keep");
        int reader = -1;
        if (kind == std::string("symbolic link")) {
            std::filesystem::create_symlink(elsewhere, log);
        } else if (kind == std::string("hard link")) {
            std::filesystem::create_hard_link(elsewhere, log);
        } else {
            ASSERT_EQ(::mkfifo(log.c_str(), 0666), 0);
            reader = ::open(log.c_str(), O_RDONLY | O_NONBLOCK);
        }
        const std::string out = captured([&] { reg->setTampered(3, Common::TamperedReason::BoardReported); });
        EXPECT_THAT(out, HasSubstr("the tamper line is dropped")) << kind;
        EXPECT_EQ(readFile(elsewhere), "keep") << kind;
        EXPECT_TRUE(reg->isTampered()) << kind;
        if (reader >= 0) {
            char byte = 0;
            EXPECT_LE(::read(reader, &byte, 1), 0) << "the FIFO got bytes";
            ::close(reader);
        }
    }
}

TEST_F(InFileStore, UnwritableCountFileFlagsTheRegister)
{
    auto reg = open();
    reg->userToEscrow(1);
    std::filesystem::remove(path("coinbox.json"));
    std::filesystem::create_directory(path("coinbox.json"));
    const std::string out = captured([&] { reg->escrowToCoinbox(); });
    EXPECT_THAT(out, HasSubstr("[InFile] Could not write '" + path("coinbox.json") + "'"));
    EXPECT_THAT(out, HasSubstr("reason=RegisterStore"));
    EXPECT_TRUE(reg->isTampered());
    EXPECT_TRUE(Utils::pathExists(path("coinbox.json")));
    EXPECT_EQ(readFile(path("coinbox.json.temp")), R"({"200":1})");
    EXPECT_EQ(readFile(path("physicalEscrow.json")), "{}");
    EXPECT_THAT(readFile(path("transaction.json")), HasSubstr("\"tampered\":true"));
    EXPECT_FALSE(Utils::fileExists(path("tampered-events.txt")));
}

TEST_F(InFileStore, ConfigureClearsTheFlagAndWritesSevenFiles)
{
    auto reg = open();
    ASSERT_EQ(reg->configureHopper(1, 200, 1), Common::ErrorCode::Success);
    reg->setTampered(1, Common::TamperedReason::BoardReported);
    std::vector<std::pair<Step, std::string>> steps;
    TempFileWriter::setStepHook([&](Step step, const std::string& p) {
        steps.emplace_back(step, p);
        return true;
    });
    Action action;
    action.type = Action::Type::Escrow;
    ASSERT_EQ(reg->configure({ { 0, 3 } }, { { 1, 4 } }, { { 1, 2 } }, { { 50, 1 } }, { { 200, 6 } }, { { 50, 7 } },
                             77, State(State::Stop), { action }),
              Common::ErrorCode::Success);
    EXPECT_FALSE(reg->isTampered());
    std::vector<std::string> renamed;
    for (const auto& step : steps)
        if (step.first == Step::Rename)
            renamed.push_back(step.second);
    EXPECT_EQ(renamed, (std::vector<std::string> { path(InFile::CommitFile), path("carousel.json"),
                                                   path("hopper.json"), path("coinbox.json"),
                                                   path("physicalEscrow.json"), path("virtualEscrow.json"),
                                                   path("lost.json"), path("transaction.json") }));
    // The record's rename, then the files' renames, made durable together.
    EXPECT_EQ(std::count_if(steps.begin(), steps.end(), [](const auto& s) { return s.first == Step::SyncDirectory; }), 1);
    EXPECT_THAT(readFile(path("transaction.json")), HasSubstr("\"tampered\":false"));
    EXPECT_EQ(readFile(path("lost.json")), R"({"50":7})");

    // A failing configure writes nothing.
    const auto before = directoryBytes(dir);
    steps.clear();
    EXPECT_EQ(reg->configure({ { 0, 51 } }, {}, {}, {}, {}, {}, 1, State(), {}), Common::ErrorCode::IllegalCount);
    EXPECT_TRUE(steps.empty());
    EXPECT_EQ(directoryBytes(dir), before);
}

// A link to a file elsewhere swapped in at a temporary name after its
// sibling was written. Before the commit takes effect, the request is refused
// with 228 and every register file keeps its bytes (the transaction file
// takes only the raised flag). At the rename itself, after the commit
// record went into place, the commit stands and the file is written again
// from the books. Either way the file elsewhere keeps its bytes, the
// register's files stay regular files of their own, and the next load
// reads the books the request was answered with.
TEST_F(InFileStore, ALinkSwappedInAtATempNameIsNeverRenamedIntoPlace)
{
    const struct {
        const char* file;
        bool many;  // written by a commit of several files through a record
    } cases[] = {
        { "carousel.json", true },       { "hopper.json", true }, { "coinbox.json", true },
        { "physicalEscrow.json", true }, { "virtualEscrow.json", true }, { "lost.json", true },
        { "transaction.json", true },    { InFile::CommitFile, true }, { "state.json", false },
    };
    const std::string elsewhere = root + "/outside/elsewhere.json";
    std::filesystem::create_directories(root + "/outside");
    const std::string kept = R"({"0":77})";
    for (const auto& c : cases) {
        // Once the sibling is written and flushed, or in the last moment
        // before its rename.
        for (const Step moment : { Step::Close, Step::Rename }) {
            const std::string where = std::string(c.file) + (moment == Step::Close ? " once written" : " at the rename");
            const bool done = moment == Step::Rename && c.many && c.file != std::string(InFile::CommitFile);
            std::filesystem::remove_all(dir);
            writeFile(elsewhere, kept);
            std::string before, answered;
            std::map<std::string, std::string> bytes;
            {
                auto reg = open();
                ASSERT_EQ(reg->configureHopper(1, 200, 1), Common::ErrorCode::Success);
                ASSERT_EQ(reg->configure({ { 0, 1 } }, { { 1, 2 } }, { { 0, 1 } }, { { 200, 1 } }, { { 200, 2 } },
                                         { { 200, 3 } }, 5, State(State::Stop), {}),
                          Common::ErrorCode::Success);
                reg->userToCarousel(0);
                reg->userToEscrow(1);
                ASSERT_EQ(reg->configureCarouselId(0, someId(1)), Common::ErrorCode::Success);
                before = snapshot(*reg);
                bytes = directoryBytes(dir);

                const std::string sibling = path(c.file) + ".temp";
                bool swapped = false;
                TempFileWriter::setStepHook([&](Step step, const std::string& p) {
                    if (!swapped && step == moment && p == (moment == Step::Close ? sibling : path(c.file))) {
                        swapped = true;
                        std::filesystem::remove(sibling);
                        std::filesystem::create_symlink(elsewhere, sibling);
                    }
                    return true;
                });
                Common::ErrorCode ec = Common::ErrorCode::Success;
                const std::string out = captured([&] {
                    ec = c.many ? reg->configure({ { 0, 3 } }, { { 1, 4 } }, { { 1, 2 } }, { { 50, 1 } },
                                                 { { 200, 6 } }, { { 50, 7 } }, 77, State(State::Stop), {})
                                : reg->configureCarouselId(0, someId(2));
                });
                TempFileWriter::setStepHook(nullptr);
                ASSERT_TRUE(swapped) << where;
                EXPECT_EQ(ec, done ? Common::ErrorCode::Success : Common::ErrorCode::FileErrorGeneral) << where;
                EXPECT_THAT(out, HasSubstr("'" + sibling + "' no longer holds the file written for it")) << where;
                EXPECT_TRUE(reg->isTampered()) << where;
                answered = snapshot(*reg);
                EXPECT_EQ(answered != before, done) << where;
            }
            EXPECT_EQ(readFile(elsewhere), kept) << where;
            for (const auto& file : bytes) {
                struct stat st;
                EXPECT_TRUE(::lstat(path(file.first).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1)
                    << where << ": " << file.first;
                if (done || file.first == "tampered-events.txt")
                    continue;
                if (file.first != "transaction.json") {
                    EXPECT_EQ(readFile(path(file.first)), file.second) << where << ": " << file.first;
                    continue;
                }
                nlohmann::json was = nlohmann::json::parse(file.second);
                nlohmann::json is = nlohmann::json::parse(readFile(path(file.first)));
                EXPECT_EQ(is.value("tampered", false), true) << where;
                was.erase("tampered");
                is.erase("tampered");
                EXPECT_EQ(is, was) << where;
            }
            std::unique_ptr<InFile> reloaded;
            try {
                reloaded = open();
            } catch (const std::exception& e) {
                ADD_FAILURE() << where << ": the next load fails: " << e.what();
                continue;
            }
            EXPECT_EQ(snapshot(*reloaded), answered) << where;
            EXPECT_TRUE(reloaded->isTampered()) << where;
        }
    }
}

// An operation and what it calls through the virtual table write every
// sibling, fsync'd, and the commit record before the first rename, and fsync
// the directory once for the record and the files.
TEST_F(InFileStore, CarouselRemovalWritesAllSiblingsBeforeRenaming)
{
    auto reg = open();
    reg->configureCarouselId(0, someId(1));
    reg->userToVirtualEscrow(0);
    reg->userToCarousel(0);
    std::vector<std::pair<Step, std::string>> steps;
    TempFileWriter::setStepHook([&](Step step, const std::string& p) {
        steps.emplace_back(step, p);
        return true;
    });
    reg->deviceRemove(someId(1), Type::carousel, 0);
    // Every sibling written, the commit record's last, before the first is
    // flushed; the record renamed into place once all are flushed (a record
    // whose flush failed never shows), before the first file's rename; one
    // directory fsync for all the renames; the record removed once they are
    // durable.
    const std::string record = path(InFile::CommitFile);
    const std::vector<std::string> files = { path("carousel.json"), path("virtualEscrow.json"), path("state.json") };
    std::vector<std::pair<Step, std::string>> expected;
    for (const std::vector<Step>& phase : { std::vector<Step> { Step::Open, Step::Write },
                                            std::vector<Step> { Step::Sync, Step::Close } }) {
        for (const std::string& f : { files[0], files[1], files[2], record })
            for (Step s : phase)
                expected.emplace_back(s, f + ".temp");
    }
    expected.emplace_back(Step::Rename, record);
    for (const std::string& f : files)
        expected.emplace_back(Step::Rename, f);
    expected.emplace_back(Step::SyncDirectory, dir);
    expected.emplace_back(Step::Remove, record);
    EXPECT_EQ(steps, expected);
    EXPECT_FALSE(std::filesystem::exists(record)) << "no record";
    EXPECT_EQ(open()->getCarouselId(0), Id {});
}

// Whichever step fails, the failure is reported, the flag is raised and
// stored, and the target keeps what it held.
TEST_F(InFileStore, EveryFailingStepRaisesTheFlag)
{
    // Two files: 4 + 4 steps; the commit record (4 steps and its rename);
    // 2 renames, 1 directory fsync; the record removed.
    for (int k = 0; k < 17; ++k) {
        std::filesystem::remove_all(dir);
        auto reg = open();
        reg->userToEscrow(1);
        int step = 0;
        TempFileWriter::setStepHook([&step, k](Step, const std::string&) { return step++ != k; });
        const std::string out = captured([&] { reg->escrowToCoinbox(); });
        TempFileWriter::setStepHook(nullptr);
        EXPECT_THAT(out, HasSubstr("[InFile] Could not write '")) << k;
        EXPECT_THAT(out, HasSubstr("reason=RegisterStore")) << k;
        EXPECT_TRUE(reg->isTampered()) << k;
        EXPECT_THAT(readFile(path("transaction.json")), HasSubstr("\"tampered\":true")) << k;
        EXPECT_TRUE(open()->isTampered()) << k;
    }
}

TEST_F(InFileStore, UnnamedActionBytesSurviveStoreAndReload)
{
    auto reg = open();
    reg->transactionStart(3);
    Action action;
    action.type = static_cast<Action::Type>(9);
    action.code = static_cast<Action::Code>(0x42);
    action.state = Action::State(0x05);
    action.payload = std::vector<uint8_t>(255, 0xAB);
    action.args = { 1, 2, 3, 4, 5 };
    reg->actionPush(action);
    auto again = open();
    ASSERT_EQ(again->getActionCount(), 1u);
    EXPECT_EQ(again->getActions()[0], action);
    EXPECT_EQ(again->getLastTransactionId(), 3u);
}

TEST_F(InFileStore, OperationsFromSeveralThreads)
{
    Log::setLevel(Log::Warning);
    auto reg = open();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&reg, t] {
            for (int i = 0; i < 10; ++i) {
                if (t % 2 == 0)
                    reg->userToCarousel(static_cast<Position>(t / 2));
                else
                    reg->userToEscrow(1);
                reg->toJson();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    auto again = open();
    EXPECT_EQ(again->getCarouselCount(0), 10u);
    EXPECT_EQ(again->getCarouselCount(1), 10u);
    EXPECT_EQ(again->getPhysicalEscrow().at(200), 20u);
}

// The flag a register was stored with is the cause an earlier run logged:
// loading it again, with what a failed write left behind, logs no new raise.
// A register whose flag is clear logs the raise its load finds, once.
TEST_F(InFileStore, StoredFlagIsNoNewRaiseAtLoad)
{
    for (const bool stored : { true, false }) {
        std::filesystem::remove_all(dir);
        {
            auto reg = open();
            reg->userToCarousel(0);
            if (stored)
                reg->setTampered(7, Common::TamperedReason::BoardReported);
        }
        writeFile(path("carousel.json.temp"), R"({"0":2})");
        std::string out;
        auto reg = open(out);
        EXPECT_TRUE(reg->isTampered()) << stored;
        EXPECT_THAT(out, HasSubstr("Found temporary file")) << stored;
        EXPECT_THAT(out, HasSubstr("Initialized with tampered transaction")) << stored;
        EXPECT_EQ(occurrences(out, "Activating tamper flag"), stored ? 0u : 1u) << out;
        std::string again;
        open(again);
        EXPECT_THAT(again, Not(HasSubstr("Activating tamper flag"))) << stored;
        EXPECT_EQ(occurrences(readFile(path("tampered-events.txt")), "\n"), stored ? 1u : 0u);
    }
}

// The file size limit reached (SIGXFSZ ignored, as a service does). A
// request whose files do not fit is refused and changes nothing; the raised
// flag fits and is on disk at once; a coin booked meanwhile writes the
// refused request's files again, from the books it kept. A booking whose own
// file does not fit stays booked and is written by the first retry after
// the limit is lifted: a restart finds the books the register held.
TEST_F(InFileStore, FileSizeLimitRefusesTheRequestAndTheRetryLandsTheRest)
{
    auto reg = open();
    reg->userToCarousel(0);
    Register::Interface::Actions many;
    for (int i = 0; i < 60; ++i) {
        Action action;
        action.type = Action::Type::Hopper;
        action.args = { 1 };
        action.payload = { 1, 2, 3, 4, 5, 6, 7, 8 };
        many.push_back(action);
    }
    struct rlimit unlimited {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    struct rlimit limited = unlimited;
    limited.rlim_cur = 2048;  // far above a count file, far below the actions
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const auto limit = [&](bool on) { ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, on ? &limited : &unlimited), 0); };

    limit(true);
    const Common::ErrorCode refused = reg->configure({ { 0, 9 } }, {}, {}, {}, {}, {}, 3, State(State::Stop), many);
    const std::string flagged = readFile(path("transaction.json"));
    reg->userToEscrow(2);
    const bool leftWritten = reg->retryWrites();
    limit(false);
    EXPECT_EQ(refused, Common::ErrorCode::FileErrorGeneral);
    EXPECT_EQ(reg->getCarouselCount(0), 1u);
    EXPECT_FALSE(reg->hasActions());
    EXPECT_TRUE(reg->isTampered());
    EXPECT_THAT(flagged, HasSubstr("\"actions\":null"));
    EXPECT_THAT(flagged, HasSubstr("\"tampered\":true"));
    EXPECT_EQ(readFile(path("physicalEscrow.json")), R"({"50":1})");
    EXPECT_TRUE(leftWritten);

    for (const Action& action : many)
        reg->actionPush(action);
    limit(true);
    reg->actionPush(many.front());
    const bool writtenWhileLimited = reg->retryWrites();
    limit(false);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(reg->getActionCount(), 61u);
    EXPECT_FALSE(writtenWhileLimited);
    EXPECT_TRUE(reg->retryWrites());
    const std::string held = snapshot(*reg);
    reg.reset();
    auto again = open();
    EXPECT_EQ(snapshot(*again), held);
    EXPECT_EQ(again->getActionCount(), 61u);
    EXPECT_TRUE(again->isTampered());
}

// The intent of a start stands on disk beside the books, whole or not at
// all: it comes back with the register, a refused write leaves none in
// memory and the last one whole on disk, and what is not an intent this
// side wrote (too long, not JSON, neither an object nor null, an intent with
// a zero byte and more after it) is none, with a log line.
TEST_F(InFileStore, TheIntentComesBackWholeOrNotAtAll)
{
    const nlohmann::json intent = {{"after", uint64_t(7)}, {"flow", "Output"}, {"plan", {{"carousel", {{"1", 2}}}}}};
    {
        auto reg = open();
        EXPECT_TRUE(reg->getIntent().is_null());
        ASSERT_TRUE(reg->writeIntent(intent));
        EXPECT_EQ(reg->getIntent(), intent);
        EXPECT_FALSE(std::filesystem::exists(path("intent.json.temp")));

        TempFileWriter::setStepHook([](Step step, const std::string& at) {
            return !(step == Step::Sync && contains(at, "intent.json"));
        });
        EXPECT_FALSE(reg->writeIntent(nullptr));
        TempFileWriter::setStepHook(nullptr);
        EXPECT_TRUE(reg->getIntent().is_null());
    }
    EXPECT_EQ(open()->getIntent(), intent);

    for (const std::string& text : {std::string(R"({"after":7,"note":")") + std::string(20000, 'x') + "\"}",
                                    std::string(R"({"after":7,"flow":"Out)"), std::string("[7]"),
                                    intent.dump() + std::string(1, '\0') + "garbage"}) {
        writeFile(path("intent.json"), text);
        std::string out;
        auto reg = open(out);
        ASSERT_TRUE(reg);
        EXPECT_TRUE(reg->getIntent().is_null()) << text.substr(0, 40);
        EXPECT_TRUE(contains(out, "Ignoring intent file")) << out;
    }
}

// A plan in the transaction's record larger than any request asks is
// dropped at the load with a log line, so that the bookings of a take-over
// never carry it into a file the start cannot read again.
TEST_F(InFileStore, APlanLargerThanARequestAsksIsDroppedAtTheLoad)
{
    const nlohmann::json small = {{"carousel", {{"0", 3}}}};
    nlohmann::json large = small;
    large["note"] = std::string(8000, 'x');
    for (const nlohmann::json& plan : {small, large}) {
        {
            auto reg = open();
            reg->transactionStartWithPlan(9, plan);
        }
        std::string out;
        auto reg = open(out);
        ASSERT_TRUE(reg);
        if (plan == small) {
            EXPECT_EQ(reg->getTransactionPlan(), small);
        } else {
            EXPECT_TRUE(reg->getTransactionPlan().is_null());
            EXPECT_TRUE(contains(out, "Ignoring the transaction's plan of")) << out;
            reg->actionPush(Action());
            EXPECT_FALSE(contains(readFile(path("transaction.json")), "xxxx"));
        }
    }
}
