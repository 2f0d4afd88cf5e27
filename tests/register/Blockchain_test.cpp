/*
 * Tests the hash chain that keeps a head digest over transaction records and saves the latest
 * record, base64-encoded, in a HEAD file. Fixed byte and digest constants pin the record layout
 * and the heads it produces, and log lines are matched in captured stderr. A Blockchain is built
 * on a path; init loads or creates HEAD, add chains a record in memory only, store writes the kept
 * record, and reset clears both the head and the file. Write failures are injected through
 * TempFileWriter's process-wide step hook, which TearDown clears.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "Log.h"
#include "TempFileWriter.h"
#include "Utils.h"
#include "common/base64.h"
#include "register/Blockchain.h"

using CoinBoard::Transaction::Action;
using testing::HasSubstr;

namespace {

// Returns the whole file as raw bytes, so comparisons see its exact contents, trailing whitespace
// included.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's contents with exactly this text, with no newline added; the temporary stream
// closes at the end of the statement.
void writeFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// Renders a digest as lowercase hex, two characters per byte with the high nibble first, so a
// digest compares against the 32-character constants below.
std::string hex(const Blockchain::Digest& digest)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t b : digest) {
        text += digits[b >> 4];
        text += digits[b & 0x0F];
    }
    return text;
}

// Expected heads in hex: a chain with no record, after the first record, after the second, and
// after init reads text that is not base64.
const char* const ZeroHead = "00000000000000000000000000000000";
const char* const FirstHead = "bfd4d050aaa2a57ed6cb9fff540e1726";
// Base64 of the first record; it is also exactly what store writes to HEAD, and what init reads
// back to rebuild FirstHead.
const char* const FirstRecordText = "iHdmVUQzIhEA8VNlAAECAwQFBgcICQoLDA0ODwAAAAAAAAAAAAAAAAAAAAAG";
const char* const SecondHead = "b17c7c8dcc185c6e5e94ff25ed4a11b3";
const char* const EmptyDigest = "d41d8cd98f00b204e9800998ecf8427e";

// Device id whose bytes count up from 0, so they show in the buffer dump as "00 01 …".
CoinBoard::HardwareId deviceId()
{
    CoinBoard::HardwareId id;
    for (uint8_t i = 0; i < id.size(); ++i) {
        id[i] = i;
    }
    return id;
}

// State and code are taken as raw bytes, so a test can set bit patterns such as 0x86 and 0x83
// directly.
Action action(Action::Type type, std::vector<uint32_t> args, uint8_t state, uint8_t code, std::vector<uint8_t> payload)
{
    Action a;
    a.type = type;
    a.args = std::move(args);
    a.state = Action::State(state);
    a.code = static_cast<Action::Code>(code);
    a.payload = std::move(payload);
    return a;
}

// Three actions whose records take 21 fixed bytes each plus 3, 0 and 1 payload bytes; the escrow
// carries five arguments to show that arguments past the fourth are dropped.
std::vector<Action> secondActions()
{
    return {
        action(Action::Type::Input, {}, 0x06, 0x00, { 0x03, 0x02, 0x01 }),
        action(Action::Type::Carousel, { 1 }, 0x06, 0x00, {}),
        action(Action::Type::Escrow, { 2, 7, 9, 11, 13 }, 0x86, 0x83, { 0xaa }),
    };
}

class BlockchainTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        Log::open("Blockchain_test", true, false);
        Log::setLevel(Log::Debug);
        // mkdtemp fills in the X's in place, so the pattern must be a writable array; each test
        // gets its own directory and HEAD path.
        char pattern[] = "/tmp/blockchain.XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        head = dir + "/HEAD";
    }
    void TearDown() override
    {
        // The hook is process-wide, so clearing it here keeps a failing test from passing injected
        // failures on to the next test.
        TempFileWriter::setStepHook(nullptr);
        Utils::removePath(dir);
    }

    // Blockchain logs to stderr; capture and captured bracket a call so that its log lines can be
    // matched.
    static void capture() { testing::internal::CaptureStderr(); }
    static std::string captured() { return testing::internal::GetCapturedStderr(); }

    std::string dir;
    std::string head;
};

} // namespace

TEST_F(BlockchainTest, RecordsMatchHandBuiltBytes)
{
    Blockchain chain(head);
    EXPECT_EQ(hex(chain.getHead()), ZeroHead);

    const uint64_t id = 0x1122334455667788ull;
    // A record without actions takes 45 bytes.
    EXPECT_EQ(Blockchain::recordSize({}), 45u);
    // Built on an all-zero previous digest, this record has the same bytes that add builds on a
    // fresh chain's head.
    const std::vector<uint8_t> first = Blockchain::record(id, deviceId(), 1700000000, 0x06, {}, Blockchain::Digest {});
    EXPECT_EQ(base64(first), FirstRecordText);

    capture();
    EXPECT_EQ(hex(chain.add(id, deviceId(), 1700000000, 0x06, {})), FirstHead);
    const std::string out = captured();
    EXPECT_THAT(out, HasSubstr("[Blockchain] Previous hash: 00000000000000000000000000000000"));
    EXPECT_THAT(out, HasSubstr("[Blockchain] Predicted buffer size: 45"));
    EXPECT_THAT(out, HasSubstr("[Blockchain] Written up to offset:  45"));
    // The dump starts with the id and then the timestamp, both little-endian: 0x1122334455667788
    // shows as 88 … 11, and 1700000000 (0x6553F100) shows as 00 f1 53 65. The device id's bytes
    // follow.
    EXPECT_THAT(out, HasSubstr("[Blockchain] Buffer (size=45): '88 77 66 55 44 33 22 11 00 f1 53 65 00 01 "));
    EXPECT_THAT(out, HasSubstr(std::string("[Blockchain] Calculated hash:   ") + FirstHead));
    EXPECT_THAT(out, HasSubstr(std::string("[Blockchain] Calculated BASE64: ") + FirstRecordText));
    // store saves the base64 of the kept record, not the head digest.
    EXPECT_EQ(chain.store(), Common::ErrorCode::Success);
    EXPECT_EQ(readFile(head), FirstRecordText);

    // 45 + 3 × 21 fixed action bytes + (3 + 0 + 1) payload bytes = 112.
    EXPECT_EQ(Blockchain::recordSize(secondActions()), 112u);
    EXPECT_EQ(hex(chain.add(id + 1, deviceId(), 1700000060, 0x06, secondActions())), SecondHead);
    EXPECT_EQ(hex(chain.getHead()), SecondHead);
    EXPECT_EQ(readFile(head), FirstRecordText) << "add touches no file";
}

TEST_F(BlockchainTest, ArgumentsBeyondTheFourthCountButAreNotRecorded)
{
    const std::vector<uint8_t> bytes = Blockchain::record(1, deviceId(), 0, 0, { secondActions()[2] }, {});
    // One action with five arguments and one payload byte: 45 + 21 + 1 = 67 bytes.
    ASSERT_EQ(bytes.size(), 45u + 21u + 1u);
    const uint8_t* part = bytes.data() + 45;
    // Offset 0 holds the argument count as given (5), but only four 4-byte slots follow, starting
    // at offsets 1, 5, 9 and 13. Offset 1 is the low byte of 2 and offset 13 the low byte of 11;
    // the fifth argument, 13, appears nowhere.
    EXPECT_EQ(part[0], 5);
    EXPECT_EQ(part[1], 2);
    EXPECT_EQ(part[13], 11);
    EXPECT_EQ(part[17], 3);     // type
    EXPECT_EQ(part[18], 0x86);  // state
    EXPECT_EQ(part[19], 0x83);  // code
    // Offset 20 holds the payload length, and the payload bytes start at offset 21.
    EXPECT_EQ(part[20], 1);
    EXPECT_EQ(part[21], 0xaa);

    // An action with two arguments leaves the third and fourth zero.
    const std::vector<uint8_t> two = Blockchain::record(1, deviceId(), 0, 0,
        { action(Action::Type::Hopper, { 3, 4 }, 0, 0, {}) }, {});
    EXPECT_EQ(two[45], 2);
    // Record bytes 54 to 61 are action offsets 9 to 16, the third and fourth argument slots.
    EXPECT_EQ(std::vector<uint8_t>(two.begin() + 54, two.begin() + 62), std::vector<uint8_t>(8, 0));
}

TEST_F(BlockchainTest, InitCases)
{
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        Common::ErrorCode result;
        const char* head;
    };
    // A record with leading blanks and trailing text on a later line still loads, so both are
    // skipped. Text that is not base64 succeeds too, but it gives EmptyDigest instead of the zero
    // head.
    const Case cases[] = {
        { "missing", nullptr, Common::ErrorCode::BlockchainHeadNotFound, ZeroHead },
        { "empty", "", Common::ErrorCode::Success, ZeroHead },
        { "blanks", " \n\t \n", Common::ErrorCode::Success, ZeroHead },
        { "not base64", "%%%not-base64%%%", Common::ErrorCode::Success, EmptyDigest },
        { "stored record and trailing text", "  iHdmVUQzIhEA8VNlAAECAwQFBgcICQoLDA0ODwAAAAAAAAAAAAAAAAAAAAAG\nignored",
          Common::ErrorCode::Success, FirstHead },
    };
    // Removing HEAD first makes each case start from only its own content, or from no file at all.
    for (const Case& c : cases) {
        ::unlink(head.c_str());
        if (c.content != nullptr) {
            writeFile(head, c.content);
        }
        Blockchain chain(head);
        capture();
        // Stdout is captured and thrown away, so only stderr is matched.
        testing::internal::CaptureStdout();
        EXPECT_EQ(chain.init(), c.result) << c.name;
        testing::internal::GetCapturedStdout();
        const std::string out = captured();
        EXPECT_EQ(hex(chain.getHead()), c.head) << c.name;
        // A missing HEAD is reported as not found, but it is created empty, so a later init would
        // read it as an empty file.
        if (c.content == nullptr) {
            EXPECT_THAT(out, HasSubstr("[Blockchain] Could not open HEAD file: does not exist"));
            EXPECT_THAT(out, HasSubstr("[Blockchain] Creating new HEAD file"));
            EXPECT_TRUE(Utils::fileExists(head));
            EXPECT_EQ(readFile(head), "");
        } else {
            EXPECT_THAT(out, HasSubstr(std::string("[Blockchain] Loaded HEAD=") + c.head)) << c.name;
        }
    }
}

TEST_F(BlockchainTest, UnreadableHeadIsReportedWithTheSystemText)
{
    // A directory at HEAD's path makes opening fail, and the log carries the system's error text;
    // the head stays zero.
    ASSERT_TRUE(Utils::makePath(head));
    Blockchain chain(head);
    capture();
    EXPECT_EQ(chain.init(), Common::ErrorCode::BlockchainHeadNotFound);
    EXPECT_THAT(captured(), HasSubstr("[Blockchain] Could not open HEAD file: Is a directory"));
    EXPECT_EQ(hex(chain.getHead()), ZeroHead);
}

// A FIFO or a link at HEAD's name is refused at once: the start neither
// waits for a writer nor reads a head from elsewhere.
TEST_F(BlockchainTest, HeadThatIsNoRegularFileIsRefusedAtOnce)
{
    // The link target holds a valid record, so following the link would give FirstHead; getting
    // ZeroHead proves the link was not followed.
    const std::string elsewhere = head + ".elsewhere";
    writeFile(elsewhere, FirstRecordText);
    for (const bool fifo : { true, false }) {
        ::unlink(head.c_str());
        // The FIFO comes first, then the symbolic link; each is made fresh after the previous one
        // is unlinked.
        ASSERT_EQ(fifo ? ::mkfifo(head.c_str(), 0666) : ::symlink(elsewhere.c_str(), head.c_str()), 0);
        Blockchain chain(head);
        capture();
        EXPECT_EQ(chain.init(), Common::ErrorCode::BlockchainHeadNotFound) << fifo;
        EXPECT_THAT(captured(), HasSubstr("[Blockchain] Could not open HEAD file: not a regular file")) << fifo;
        EXPECT_EQ(hex(chain.getHead()), ZeroHead) << fifo;
    }
}

TEST_F(BlockchainTest, LeftoverTemporaryFileIsRemoved)
{
    writeFile(head, FirstRecordText);
    // A leftover HEAD.temp from an interrupted write is removed during init, and HEAD itself still
    // loads.
    writeFile(head + ".temp", "half");
    Blockchain chain(head);
    capture();
    EXPECT_EQ(chain.init(), Common::ErrorCode::Success);
    EXPECT_THAT(captured(), HasSubstr("[Blockchain] Found temporary file '" + head + ".temp', removing it"));
    EXPECT_FALSE(Utils::fileExists(head + ".temp"));
    EXPECT_EQ(hex(chain.getHead()), FirstHead);
}

TEST_F(BlockchainTest, StoredHeadComesBackAndResetEmptiesTheFile)
{
    {
        Blockchain chain(head);
        chain.init();
        const Blockchain::Digest added = chain.add(7, deviceId(), 100, 0x06, secondActions());
        ASSERT_EQ(chain.store(), Common::ErrorCode::Success);
        // A second instance on the same file gets back exactly the head that add returned.
        Blockchain again(head);
        EXPECT_EQ(again.init(), Common::ErrorCode::Success);
        EXPECT_EQ(again.getHead(), added);
    }
    Blockchain chain(head);
    chain.init();
    chain.add(8, deviceId(), 100, 0x06, {});
    // reset clears the head and empties the file even after an add that was never stored.
    EXPECT_EQ(chain.reset(), Common::ErrorCode::Success);
    EXPECT_EQ(hex(chain.getHead()), ZeroHead);
    EXPECT_TRUE(Utils::fileExists(head));
    EXPECT_EQ(readFile(head), "");
    // reset forgets the kept record: a store after it keeps the file empty.
    EXPECT_EQ(chain.store(), Common::ErrorCode::Success);
    EXPECT_EQ(readFile(head), "");
    Blockchain later(head);
    EXPECT_EQ(later.init(), Common::ErrorCode::Success);
    EXPECT_EQ(hex(later.getHead()), ZeroHead);
}

// Every step of the write can fail; the file then keeps what it held and
// both operations report 100 with the system's error text.
TEST_F(BlockchainTest, FailedWritesReport100AndKeepTheFile)
{
    // k picks the step that fails. Steps 0 to 4 come before the directory sync, so HEAD must keep
    // its old record in every case.
    for (int k = 0; k < 5; ++k) {  // the directory fsync comes after the rename
        writeFile(head, FirstRecordText);
        Blockchain chain(head);
        ASSERT_EQ(chain.init(), Common::ErrorCode::Success);
        const Blockchain::Digest added = chain.add(9, deviceId(), 1, 0x06, {});
        int step = 0;
        // The hook returns false only on its k-th call, counting from zero, and false makes that
        // step fail.
        TempFileWriter::setStepHook([&step, k](TempFileWriter::Step, const std::string&) { return step++ != k; });
        capture();
        EXPECT_EQ(chain.store(), Common::ErrorCode::BlockchainHeadNotFound) << k;
        // The injected failure is reported with the system text for EIO.
        EXPECT_THAT(captured(), HasSubstr("Input/output error")) << k;
        EXPECT_EQ(readFile(head), FirstRecordText) << k;
        // A failed store leaves the in-memory head from add in place.
        EXPECT_EQ(chain.getHead(), added) << k;

        // Resetting the counter makes reset's write fail at the same step k.
        step = 0;
        capture();
        EXPECT_EQ(chain.reset(), Common::ErrorCode::BlockchainHeadNotFound) << k;
        captured();
        EXPECT_EQ(readFile(head), FirstRecordText) << k;
        // reset clears the head even when its file write fails, so the head in memory and the file
        // then disagree.
        EXPECT_EQ(hex(chain.getHead()), ZeroHead) << k;
        TempFileWriter::setStepHook(nullptr);
    }
}

TEST_F(BlockchainTest, OperationsFromSeveralThreads)
{
    // Logging is raised to Error so that 200 adds and their buffer dumps don't flood the output.
    Log::setLevel(Log::Error);
    Blockchain chain(head);
    chain.init();
    std::vector<std::thread> threads;
    // Four threads each add 50 records and store every tenth one, alongside getHead calls from the
    // other threads.
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&chain, t] {
            for (int i = 0; i < 50; ++i) {
                chain.add(static_cast<uint64_t>(t * 100 + i), deviceId(), 1, 0x06, secondActions());
                if (i % 10 == 0) {
                    chain.store();
                }
                chain.getHead();
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // After the joins, a final store followed by a fresh load must reproduce the live head.
    ASSERT_EQ(chain.store(), Common::ErrorCode::Success);
    Blockchain again(head);
    EXPECT_EQ(again.init(), Common::ErrorCode::Success);
    EXPECT_EQ(again.getHead(), chain.getHead());
}
