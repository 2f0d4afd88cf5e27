// The board emulator itself: its framing, packets, cipher and key derivation against the
// published vectors, the pty it publishes, and its board behaviour driven by a tiny host
// written here with raw bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "BoardEmulator.h"

using namespace BoardEmu;
using Bytes = std::vector<uint8_t>;

namespace {

// Returns n octets counting up from `from`; each is cast to uint8_t, so the run wraps past 0xFF.
// For example, seq(0x10, 16) gives 10 11 … 1f, the P-Key the link tests use.
Bytes seq(uint8_t from, size_t n)
{
    Bytes b;
    for (size_t i = 0; i < n; ++i)
        b.push_back(uint8_t(from + i));
    return b;
}

// Copies b into a zero-initialised Key. Callers pass exactly 16 octets; a shorter b would leave
// the tail of the key zero.
Key keyOf(const Bytes& b)
{
    Key k{};
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// ---- Known vectors ------------------------------------------------------------------------

struct FrameVector {
    // The frame's content, without escaping or FCS.
    Bytes data;
    // The exact octets expected on the wire: opening flag, escaped data, two FCS octets and
    // closing flag.
    Bytes line;
};

TEST(BoardEmulatorVectors, FramingMatchesKnownFrames)
{
    // Even the empty frame carries its two FCS octets. The third case sends 0x7E as 7D 5E and 0x7D
    // as 7D 5D, while 0x11 passes unescaped. The last case is the packet that
    // PacketLayoutAndLengths builds.
    const std::vector<FrameVector> cases = {
        {{}, {0x7e, 0x00, 0x00, 0x7e}},
        {{'1', '2', '3', '4', '5', '6', '7', '8', '9'},
         {0x7e, 0x31, 0x32, 0x33, 0x34, 0x35, 0x36, 0x37, 0x38, 0x39, 0x6e, 0x90, 0x7e}},
        {{0x7e, 0x7d, 0x11}, {0x7e, 0x7d, 0x5e, 0x7d, 0x5d, 0x11, 0xbb, 0x17, 0x7e}},
        {{0x00, 0x2a, 0x02, 0x5e, 0x00, 0x01, 0x00, 0x00, 0x00},
         {0x7e, 0x00, 0x2a, 0x02, 0x5e, 0x00, 0x01, 0x00, 0x00, 0x00, 0x07, 0x73, 0x7e}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encodeFrame(c.data), c.line);
        // Each case gets a fresh deframer, fed one octet at a time. It must yield exactly one
        // frame, with the data unescaped and the FCS stripped, and raw holding the whole line
        // including both flags.
        EmuDeframer deframer;
        std::vector<EmuDeframer::Frame> frames;
        for (uint8_t octet : c.line)
            if (auto f = deframer.feed(octet))
                frames.push_back(*f);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_TRUE(frames[0].fcsOk);
        EXPECT_EQ(frames[0].data, c.data);
        EXPECT_EQ(frames[0].raw, c.line);
    }
}

TEST(BoardEmulatorVectors, PacketLayoutAndLengths)
{
    EXPECT_EQ(buildPacket(0x00, 0x2a, {0x00, 0x01}, nullptr), (Bytes{0x00, 0x2a, 0x02, 0x5e, 0x00, 0x01, 0, 0, 0}));
    // Pairs of payload size and packet size. Each pair fits one leading octet plus (3 + payload)
    // rounded up to a multiple of 8. For example, 6 → 9 → 16 → 17, and 200 → 203 → 208 → 209.
    const std::vector<std::pair<size_t, size_t>> lengths = {{0, 9}, {5, 9}, {6, 17}, {13, 17}, {14, 25}, {200, 209}};
    for (auto [payload, packet] : lengths) {
        EXPECT_EQ(packetLength(payload), packet) << payload;
        // An unenciphered build must still be padded to packetLength.
        EXPECT_EQ(buildPacket(0, 0, Bytes(payload, 0xAB), nullptr).size(), packet) << payload;
    }
    // The CRC-8 check value, and "abc".
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc8(digits), 0xA1);
    EXPECT_EQ(crc8(Bytes{'a', 'b', 'c'}), 0x42);
    // 0xCBF43926 is the standard CRC-32 check value of "123456789".
    EXPECT_EQ(crc32(digits.data(), digits.size()), 0xCBF43926u);
}

TEST(BoardEmulatorVectors, XteaAndKeyDerivation)
{
    const Key k = keyOf(seq(0x00, 16));
    uint8_t block[8] = {0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48};
    // XTEA works in place on one 8-octet block, and deciphering under the same key must give back
    // the plaintext.
    xteaEncipher(block, k);
    EXPECT_EQ(Bytes(block, block + 8), (Bytes{0x75, 0x69, 0xfc, 0x2c, 0xf1, 0x2f, 0x54, 0x1a}));
    xteaDecipher(block, k);
    EXPECT_EQ(Bytes(block, block + 8), (Bytes{0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48}));

    // c1, derived from R = 00..0f, is the C-Key that BoardEmulatorLink::handshake depends on.
    const Key c1 = deriveCKey(k);
    EXPECT_EQ(Bytes(c1.begin(), c1.end()),
              (Bytes{0x14, 0x8a, 0xb8, 0x85, 0x86, 0xb0, 0xdc, 0x62, 0x75, 0xf9, 0x15, 0x86, 0xe5, 0xc5, 0x73, 0x67}));
    const Key c2 = deriveCKey(
        keyOf({0xa1, 0xb2, 0xc3, 0xd4, 0xe5, 0xf6, 0x07, 0x18, 0x29, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90}));
    EXPECT_EQ(Bytes(c2.begin(), c2.end()),
              (Bytes{0x5a, 0x74, 0x92, 0xfc, 0x31, 0x46, 0x11, 0xee, 0xa3, 0x31, 0xe8, 0x05, 0x26, 0xa5, 0x85, 0xb1}));

    // Two blocks of 10..1f enciphered under c1. These 16 octets reappear as the key field of the
    // handshake answer in BoardEmulatorLink::handshake.
    Bytes p = seq(0x10, 16);
    ASSERT_TRUE(encipherBlocks(p, 0, c1));
    EXPECT_EQ(p, (Bytes{0xf8, 0xc6, 0xfd, 0xd6, 0x9e, 0xab, 0x7a, 0xf8, 0x38, 0x51, 0x62, 0x98, 0xc9, 0x7b, 0x8f, 0xd1}));
    // Seven octets are not a whole 8-octet block, so encipherBlocks refuses them and reports
    // false.
    Bytes odd(7, 0);
    EXPECT_FALSE(encipherBlocks(odd, 0, c1));
}

TEST(BoardEmulatorVectors, EncipheredPacketKeepsFlagsPlainAndRoundTrips)
{
    const Key k = keyOf(seq(0x20, 16));
    const Bytes payload = {0x10, 0xF0, 1, 2, 3, 4};
    const Bytes plain = buildPacket(0x02, 7, payload, nullptr);
    // The same packet built with a key; enciphering must keep its length.
    const Bytes wire = buildPacket(0x02, 7, payload, &k);
    ASSERT_EQ(wire.size(), plain.size());
    // The flags octet stays in the clear, while the sequence number and everything after it must
    // differ. RejectionsAndCodes relies on this: a board without a key cannot read the sequence.
    EXPECT_EQ(wire[0], 0x02);
    EXPECT_NE(Bytes(wire.begin() + 1, wire.end()), Bytes(plain.begin() + 1, plain.end()));
    // decodePacket deciphers with k and checks the CRC. Its plain field must equal the
    // unenciphered build, octet for octet.
    auto decoded = decodePacket(wire, &k);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->deciphered);
    EXPECT_TRUE(decoded->crcOk);
    EXPECT_EQ(decoded->sequence, 7);
    EXPECT_EQ(decoded->payload, payload);
    EXPECT_EQ(decoded->plain, plain);
}

// What a host that collects at most 249 octets per frame (data + FCS) would make of a line.
struct HostView {
    // Data of each accepted frame, with the FCS stripped. discardedFrames counts frames with a bad
    // FCS or too many octets; aborted frames and noise count in neither.
    std::vector<Bytes> delivered;
    size_t discardedFrames = 0;
};

// Deframes a whole line the way a length-limited host would. Octets collect in buf between flags.
// A closing flag with at least two octets buffered folds them through fcsFold, then either
// delivers the frame or counts it as discarded.
HostView hostDeframe(const Bytes& line)
{
    HostView view;
    Bytes buf;
    // esc marks a pending 0x7D. inFrame stays false until the first flag, so noise before it is
    // dropped uncounted. overlong latches once buf passes HostFrameLimit.
    bool esc = false, inFrame = false, overlong = false;
    for (uint8_t o : line) {
        if (o == 0x7E) {
            // A flag right after 0x7D is an abort: the buffer is cleared below without delivering
            // or counting anything.
            if (esc) {
                esc = false;
            } else if (inFrame && buf.size() > 1) {
                // Folding the data and its own FCS leaves the fixed residue 0xF0B8 when the frame
                // is intact.
                uint16_t fcs = 0xFFFF;
                for (uint8_t b : buf)
                    fcs = fcsFold(fcs, b);
                // A frame that is too long is discarded even with a correct FCS. The two trailing
                // FCS octets are cut before delivery.
                if (fcs == 0xF0B8 && !overlong)
                    view.delivered.emplace_back(buf.begin(), buf.end() - 2);
                else
                    ++view.discardedFrames;
            }
            buf.clear();
            inFrame = true;
            overlong = false;
            continue;
        }
        if (o == 0x7D && !esc) {
            esc = true;
            continue;
        }
        if (esc) {
            esc = false;
            // An escaped octet is restored by XOR 0x20, so 7D 5E becomes 7E.
            o ^= 0x20;
        }
        buf.push_back(o);
        // Collecting goes on past the limit, so the frame still ends at its own flag and is merely
        // marked.
        if (buf.size() > HostFrameLimit)
            overlong = true;
    }
    return view;
}

TEST(BoardEmulatorVectors, FrameFaultsAreRejectedByAHostAndTheNextFrameArrives)
{
    // The payload holds a flag and an escape octet, so every fault variant must survive escaping.
    const Bytes data = buildPacket(0, 5, {0x00, 0x7E, 0x7D, 0x01}, nullptr);
    const Bytes next = encodeFrame({1, 2, 3, 4});
    struct Case {
        FrameFault fault;
        size_t delivered;   // of the damaged frame (0 or 1) plus the next one
    };
    // Each case puts a damaged frame before a good one. With GarbageBefore, the noise precedes the
    // opening flag and both frames arrive. Each other fault must lose only the damaged frame.
    for (auto c : {Case{FrameFault::FlipFcsBit, 1}, Case{FrameFault::FlipDataBit, 1},
                   Case{FrameFault::AbortSequence, 1}, Case{FrameFault::Overlong, 1},
                   Case{FrameFault::GarbageBefore, 2}}) {
        Bytes line = encodeFrame(data, c.fault);
        line.insert(line.end(), next.begin(), next.end());
        const HostView view = hostDeframe(line);
        ASSERT_EQ(view.delivered.size(), c.delivered) << int(c.fault);
        EXPECT_EQ(view.delivered.back(), (Bytes{1, 2, 3, 4}));
        if (c.fault == FrameFault::GarbageBefore) {
            EXPECT_EQ(view.delivered.front(), data);
        }
    }
    // The overlong frame carries a correct FCS: only its length makes the host drop it.
    const Bytes longLine = encodeFrame(data, FrameFault::Overlong);
    // The board's deframer applies no host length limit: it returns the overlong frame with a good
    // FCS. Its data plus FCS reaches at least 250 octets, past the host's 249.
    EmuDeframer board;
    std::optional<EmuDeframer::Frame> got;
    for (uint8_t o : longLine)
        if (auto f = board.feed(o))
            got = f;
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->fcsOk);
    EXPECT_GE(got->data.size() + 2, 250u);
}

TEST(BoardEmulatorVectors, BoardDeframerCountsBadFramesAndIgnoresNoise)
{
    // Neither the noise before the first flag nor the empty frames between back-to-back flags
    // count as discarded. Only the octets of the frame with the bad FCS do.
    EmuDeframer d;
    size_t good = 0;
    Bytes line = {0x11, 0x22};                              // noise before the first flag
    Bytes bad = encodeFrame({1, 2, 3}, FrameFault::FlipFcsBit);
    line.insert(line.end(), bad.begin(), bad.end());
    line.insert(line.end(), {0x7E, 0x7E});                  // back-to-back flags
    Bytes ok = encodeFrame({9, 8, 7, 6});
    line.insert(line.end(), ok.begin(), ok.end());
    for (uint8_t o : line)
        if (auto f = d.feed(o))
            good += f->fcsOk ? 1 : 0;
    EXPECT_EQ(good, 1u);
    EXPECT_EQ(d.discardedOctets(), 5u);                     // 3 data + 2 FCS
}

// ---- A tiny host on the published device path --------------------------------------------

class TempDir {
public:
    TempDir()
    {
        // mkdtemp replaces the XXXXXX in templ in place, and path_ copies the result before templ
        // goes out of scope.
        char templ[] = "/tmp/boardemu_test_XXXXXX";
        path_ = ::mkdtemp(templ);
    }
    ~TempDir()
    {
        // Removes the directory together with whatever node the board left in it.
        std::string cmd = "rm -rf '" + path_ + "'";
        (void)std::system(cmd.c_str());
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

class Host {
public:
    // O_NOCTTY keeps the pty from becoming a controlling terminal. O_NONBLOCK makes read and write
    // return at once, which write() and frame() handle themselves.
    explicit Host(const std::string& path)
    {
        fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    }
    ~Host()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    // Loops until every octet is written. A short write continues from where it stopped. A
    // non-positive result, such as EAGAIN on the non-blocking descriptor, sleeps 1 ms and retries.
    void write(const Bytes& octets)
    {
        size_t done = 0;
        while (done < octets.size()) {
            ssize_t n = ::write(fd_, octets.data() + done, octets.size() - done);
            if (n > 0)
                done += size_t(n);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void send(uint8_t flags, uint8_t sequence, const Bytes& payload, const Key* key = nullptr)
    {
        // Builds the packet (enciphered when key is given), frames it and writes it.
        write(encodeFrame(buildPacket(flags, sequence, payload, key)));
    }

    // The next good frame's data, or nothing within timeoutMs.
    std::optional<Bytes> frame(int timeoutMs)
    {
        // The deadline is fixed once, so time spent parsing and reading counts against timeoutMs.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (true) {
            // pos_ marks how far line_ has been fed to deframer_. Octets stay in line_ for line(),
            // and frames with a bad FCS are passed over.
            for (; pos_ < line_.size(); ++pos_) {
                if (auto f = deframer_.feed(line_[pos_]); f && f->fcsOk) {
                    // The return skips the loop's increment, so pos_ steps past the closing octet
                    // here; otherwise it would be fed twice on the next call.
                    ++pos_;
                    return f->data;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                end - std::chrono::steady_clock::now()).count();
            // Octets already buffered are parsed once before the timeout check.
            if (left <= 0)
                return std::nullopt;
            struct pollfd pfd = {fd_, POLLIN, 0};
            // Waits at most the time left. The octets read are parsed on the next pass of the
            // loop.
            if (::poll(&pfd, 1, int(left)) > 0) {
                uint8_t buf[512];
                ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n > 0)
                    line_.insert(line_.end(), buf, buf + n);
            }
        }
    }

    // Raw octets received so far (all of them, also those of damaged frames).
    const Bytes& line() const { return line_; }

    // Collects octets for ms milliseconds.
    void soak(int ms)
    {
        // soak only appends and leaves pos_ alone, so a later frame() still parses the soaked
        // octets.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            struct pollfd pfd = {fd_, POLLIN, 0};
            // Polls in 5 ms slices so the deadline is checked often.
            if (::poll(&pfd, 1, 5) > 0) {
                uint8_t buf[512];
                ssize_t n = ::read(fd_, buf, sizeof buf);
                if (n > 0)
                    line_.insert(line_.end(), buf, buf + n);
            }
        }
    }

private:
    int fd_ = -1;
    // Every octet received, shared by frame() and soak().
    Bytes line_;
    // Index of the next octet of line_ to feed to deframer_.
    size_t pos_ = 0;
    EmuDeframer deframer_;
};

// Each test gets a fresh temporary directory, a started board publishing its node at dir/coin, and
// a Host opened on that node. Members are destroyed in reverse order: the host closes first, then
// the board, then the directory is removed.
class BoardEmulatorLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        board = std::make_unique<BoardEmulator>(dir.file("coin"));
        board->start();
        host = std::make_unique<Host>(board->devicePath());
        // A failed open ends the test here, before its body runs.
        ASSERT_TRUE(host->ok());
    }

    // Runs the handshake with R = 00..0f and the board's P-Key fixed to 10..1f.
    void handshake(uint8_t sequence = 0x40)
    {
        // Fixing the P-Key before the request makes the enciphered key field in the answer
        // predictable.
        board->setFixedSessionKey(pKey);
        // Command 01 00 followed by the 16 octets of R.
        Bytes req = {0x01, 0x00};
        Bytes r = seq(0x00, 16);
        req.insert(req.end(), r.begin(), r.end());
        host->send(0x00, sequence, req);
        auto answer = host->frame(2000);
        ASSERT_TRUE(answer);
        // The handshake travels plain both ways, so it is decoded without a key.
        auto pkt = decodePacket(*answer, nullptr);
        ASSERT_TRUE(pkt && pkt->crcOk);
        EXPECT_EQ(pkt->flags, 0x00);
        EXPECT_EQ(pkt->sequence, sequence);
        // code 00, then P = 10..1f enciphered under the C-Key of R = 00..0f
        EXPECT_EQ(pkt->payload, (Bytes{0x00, 0xf8, 0xc6, 0xfd, 0xd6, 0x9e, 0xab, 0x7a, 0xf8, 0x38, 0x51, 0x62, 0x98,
                                       0xc9, 0x7b, 0x8f, 0xd1}));
        // The session now holds pKey, which the callers use to encipher later traffic.
        EXPECT_TRUE(board->hasSession());
    }

    // On a missing or undecodable frame this records a failure and returns a default
    // DecodedPacket. ASSERT_* cannot be used in a function that returns a value.
    DecodedPacket expectAnswer(const Key* key = nullptr, int timeoutMs = 2000)
    {
        auto f = host->frame(timeoutMs);
        EXPECT_TRUE(f);
        if (!f)
            return {};
        auto p = decodePacket(*f, key);
        EXPECT_TRUE(p);
        return p ? *p : DecodedPacket{};
    }

    TempDir dir;
    std::unique_ptr<BoardEmulator> board;
    std::unique_ptr<Host> host;
    const Key pKey = keyOf(seq(0x10, 16));
};

TEST_F(BoardEmulatorLink, SlaveIsRawAndPublishedAsSymlink)
{
    struct stat st;
    // lstat examines the link itself rather than the slave it points to.
    ASSERT_EQ(::lstat(board->devicePath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    char target[256] = {};
    // One octet is left spare because readlink writes no terminator; target was zeroed.
    ASSERT_GT(::readlink(board->devicePath().c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target), board->slavePath());

    struct termios tio;
    ASSERT_EQ(::tcgetattr(host->fd(), &tio), 0);
    // Raw mode: no line editing, echo, signal characters or extended processing. On input, no
    // CR/NL translation, XON/XOFF or 8th-bit stripping. On output, no post-processing. Characters
    // are 8 bits.
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_iflag & (ICRNL | IXON | INLCR | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_cflag & CSIZE, tcflag_t(CS8));

    // Octets that a cooked tty would translate or swallow pass unchanged both ways.
    const Bytes awkward = {0x03, 0x0D, 0x0A, 0x11, 0x13, 0x1A, 0x7F, 0x04};
    // The handler echoes everything past the two command octets behind code 00, so each awkward
    // octet goes to the board and back.
    board->setHandler(0x33, 0x01, [](const Request& r) {
        return Answer::code(0x00, Bytes(r.payload.begin() + 2, r.payload.end()));
    });
    Bytes req = {0x33, 0x01};
    req.insert(req.end(), awkward.begin(), awkward.end());
    host->send(0x00, 1, req);
    auto p = expectAnswer();
    Bytes want = {0x00};
    want.insert(want.end(), awkward.begin(), awkward.end());
    EXPECT_EQ(p.payload, want);
    // The recorded payload includes the two command octets.
    ASSERT_TRUE(board->waitForRequests(1, 1000));
    EXPECT_EQ(board->received()[0].payload, req);
}

TEST_F(BoardEmulatorLink, DeviceNodeRemovedAndRestored)
{
    board->removeNode();
    EXPECT_FALSE(board->nodePresent());
    EXPECT_NE(::access(board->devicePath().c_str(), F_OK), 0);

    // The open descriptor keeps working while the node is gone.
    host->send(0x00, 3, {0x00, 0x01, 1, 2, 3, 4});
    // Command 00 01 answers code 00 followed by its argument octets.
    EXPECT_EQ(expectAnswer().payload, (Bytes{0x00, 1, 2, 3, 4}));

    // Long enough that the test still looks before it on a busy machine.
    board->restoreNode(1000);
    // The restore is delayed, so the node must still be missing right after the call.
    EXPECT_NE(::access(board->devicePath().c_str(), F_OK), 0);
    // Waits up to 1000 × 10 ms for the node to reappear.
    for (int i = 0; i < 1000 && ::access(board->devicePath().c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(::access(board->devicePath().c_str(), F_OK), 0);
    EXPECT_TRUE(board->nodePresent());

    // A host opening the re-created node talks to the same board.
    Host again(board->devicePath());
    ASSERT_TRUE(again.ok());
    again.send(0x00, 4, {0x00, 0x01, 5, 6, 7, 8});
    auto f = again.frame(2000);
    ASSERT_TRUE(f);
    EXPECT_EQ(decodePacket(*f, nullptr)->payload, (Bytes{0x00, 5, 6, 7, 8}));

    // A removal cancels a restore still pending.
    board->restoreNode(100);
    board->removeNode();
    // 250 ms is well past the 100 ms restore delay that the removal cancelled.
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    EXPECT_NE(::access(board->devicePath().c_str(), F_OK), 0);

    // A stopped board leaves no node behind.
    board->stop();
    EXPECT_NE(::access(board->devicePath().c_str(), F_OK), 0);
}

TEST_F(BoardEmulatorLink, StopHangsUpTheLineAndStartPlugsANewOne)
{
    // The handshake comes first so that a session exists across the stop and start.
    handshake(1);
    board->stop();
    EXPECT_FALSE(board->isRunning());
    struct pollfd pfd = {host->fd(), POLLIN, 0};
    // After stop, poll on the host's descriptor must report a hangup or an error.
    ASSERT_EQ(::poll(&pfd, 1, 1000), 1);
    EXPECT_NE(pfd.revents & (POLLHUP | POLLERR), 0);

    // start publishes a fresh line, so the old Host, whose line hung up, is replaced.
    board->start();
    host = std::make_unique<Host>(board->devicePath());
    ASSERT_TRUE(host->ok());
    // Unplugging the line does not restart the board: the session survives.
    host->send(0x02, 2, {0x10, 0xF0, 1, 2, 3, 4}, &pKey);
    EXPECT_EQ(expectAnswer(&pKey).payload, (Bytes{0x00, 1, 2, 3, 4}));
    // A host closing and reopening the node keeps talking to the board.
    host.reset();
    host = std::make_unique<Host>(board->devicePath());
    ASSERT_TRUE(host->ok());
    host->send(0x00, 3, {0x00, 0x01, 5, 6, 7, 8});
    EXPECT_EQ(expectAnswer().payload, (Bytes{0x00, 5, 6, 7, 8}));
}

TEST_F(BoardEmulatorLink, HandshakeThenEncipheredTrafficBothWays)
{
    board->setVerbose(true);
    // Only the handshake is traced; stderr is captured around it.
    testing::internal::CaptureStderr();
    handshake(0x40);
    board->setVerbose(false);
    const std::string trace = testing::internal::GetCapturedStderr();
    // The trace prints the sequence in decimal (0x40 = 64) and the payload only by length: 2
    // command octets plus 16 of R make 18.
    EXPECT_NE(trace.find("received flags=0x00 seq=64 payload=[18 bytes]"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("00 01 02 03"), std::string::npos) << "R-Key in the trace";
    EXPECT_EQ(trace.find("f8 c6 fd"), std::string::npos) << "enciphered P-Key in the trace";

    // Command 10 F0 echoes its arguments behind code 00. An enciphered request gets an answer
    // enciphered under the same key, with flags 0x02.
    host->send(0x02, 0x41, {0x10, 0xF0, 0xDD, 0xCC, 0xBB, 0xAA}, &pKey);
    auto p = expectAnswer(&pKey);
    EXPECT_EQ(p.flags, 0x02);
    EXPECT_TRUE(p.deciphered);
    EXPECT_TRUE(p.crcOk);
    EXPECT_EQ(p.sequence, 0x41);
    EXPECT_EQ(p.payload, (Bytes{0x00, 0xDD, 0xCC, 0xBB, 0xAA}));

    // A plain request is answered plain.
    host->send(0x00, 0x42, {0x00, 0x01, 9, 9, 9, 9});
    p = expectAnswer();
    EXPECT_EQ(p.flags, 0x00);
    EXPECT_EQ(p.payload, (Bytes{0x00, 9, 9, 9, 9}));

    // Indications go enciphered while there is a session, plain without.
    board->sendIndication({0x01, 0x02});
    p = expectAnswer(&pKey);
    // Indications carry flags 0x03 when enciphered and 0x01 when plain.
    EXPECT_EQ(p.flags, 0x03);
    EXPECT_EQ(p.payload, (Bytes{0x01, 0x02}));
    // restart drops the session, so the next indication goes plain.
    board->restart();
    EXPECT_FALSE(board->hasSession());
    board->sendIndication({0x01, 0x00});
    p = expectAnswer();
    EXPECT_EQ(p.flags, 0x01);
    EXPECT_EQ(p.payload, (Bytes{0x01, 0x00}));

    // Indications are not requests. The three are the handshake, the enciphered request and the
    // plain one.
    auto reqs = board->received();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_TRUE(reqs[1].enciphered);
    EXPECT_EQ(reqs[1].payload, (Bytes{0x10, 0xF0, 0xDD, 0xCC, 0xBB, 0xAA}));
    // Rebuilding the same packet under pKey reproduces the recorded raw frame octet for octet.
    EXPECT_EQ(reqs[1].raw, encodeFrame(buildPacket(0x02, 0x41, {0x10, 0xF0, 0xDD, 0xCC, 0xBB, 0xAA}, &pKey)));
}

TEST_F(BoardEmulatorLink, RejectionsAndCodes)
{
    // Enciphered without a session (the board cannot read the sequence number either).
    host->send(0x02, 1, {0x10, 0xF0, 1, 2, 3, 4}, &pKey);
    auto p = expectAnswer();
    // Flags 0x04 marks a rejection.
    EXPECT_EQ(p.flags, 0x04);

    handshake(2);
    // A command that must travel enciphered, sent plain.
    host->send(0x00, 3, {0x10, 0xF0, 1, 2, 3, 4});
    EXPECT_EQ(expectAnswer().flags, 0x04);
    // Enciphered under the wrong key: the CRC-8 fails after deciphering.
    const Key wrong = keyOf(seq(0x50, 16));
    host->send(0x02, 4, {0x10, 0xF0, 1, 2, 3, 4}, &wrong);
    EXPECT_EQ(expectAnswer().flags, 0x04);
    // Unknown command, reboot with a wrong guard word, a registered handler and the fallback.
    host->send(0x00, 5, {0x00, 0x77});
    // An unknown command is answered with code F1.
    EXPECT_EQ(expectAnswer().payload, (Bytes{0xF1}));
    // The guard word ends in B1 rather than the B0 used in RebootAnswersThenForgetsTheKey. The
    // board answers 0x81, still enciphered.
    host->send(0x02, 6, {0x10, 0xFF, 0xAD, 0x10, 0x07, 0xB1}, &pKey);
    EXPECT_EQ(expectAnswer(&pKey).payload, (Bytes{0x81}));
    // The fallback replaces the F1 answer for unhandled commands.
    board->setFallbackHandler([](const Request&) { return Answer::code(0x82); });
    host->send(0x00, 7, {0x00, 0x77});
    EXPECT_EQ(expectAnswer().payload, (Bytes{0x82}));

    auto reqs = board->received();
    // In order: no-session rejection, handshake, plain 10 F0, wrong key, unknown, reboot with a
    // bad guard, and the fallback.
    ASSERT_EQ(reqs.size(), 7u);
    EXPECT_TRUE(reqs[0].rejected);
    EXPECT_FALSE(reqs[0].crcOk);
    EXPECT_TRUE(reqs[2].rejected);
    EXPECT_TRUE(reqs[3].rejected);
    EXPECT_FALSE(reqs[3].crcOk);
    EXPECT_FALSE(reqs[4].rejected);
    // None of the three rejected 10 F0 requests ran.
    EXPECT_EQ(board->executions(0x10, 0xF0), 0u);
    // The failed attempts, including the wrong key, leave the session in place.
    EXPECT_TRUE(board->hasSession());
}

TEST_F(BoardEmulatorLink, RebootAnswersThenForgetsTheKey)
{
    handshake(9);
    board->setRebootDelay(200);
    std::atomic<int> hooks{0};
    board->onRestart([&] { ++hooks; });
    // The answer must still arrive enciphered under pKey. waitForRestarts then waits up to 2 s for
    // the restart that drops the session.
    host->send(0x02, 10, {0x10, 0xFF, 0xAD, 0x10, 0x07, 0xB0}, &pKey);
    auto p = expectAnswer(&pKey);
    EXPECT_EQ(p.payload, (Bytes{0x00}));
    EXPECT_EQ(p.flags, 0x02);
    ASSERT_TRUE(board->waitForRestarts(1, 2000));
    EXPECT_FALSE(board->hasSession());
    // The restart hook ran exactly once.
    EXPECT_EQ(hooks, 1);
    // The next enciphered request finds no session.
    host->send(0x02, 11, {0x10, 0xF0, 1, 2, 3, 4}, &pKey);
    EXPECT_EQ(expectAnswer().flags, 0x04);
}

TEST_F(BoardEmulatorLink, RetransmissionGetsTheCachedAnswerOnce)
{
    std::atomic<int> runs{0};
    // The handler returns its run count, so each answer shows which run produced it.
    board->setHandler(0x20, 0x05, [&](const Request&) { return Answer::code(0x00, {uint8_t(++runs)}); });
    // The command is allowed plain, so these tests need no handshake.
    board->setRequiresCipher(0x20, 0x05, false);
    board->dropAnswers(1);
    host->send(0x00, 20, {0x20, 0x05});
    // The first answer is dropped, so the host sees nothing within 300 ms.
    EXPECT_FALSE(host->frame(300));
    host->send(0x00, 20, {0x20, 0x05});                     // identical retransmission
    // The retransmission gets the cached answer of run 1, and the handler does not run again.
    EXPECT_EQ(expectAnswer().payload, (Bytes{0x00, 1}));
    EXPECT_EQ(runs, 1);
    host->send(0x00, 21, {0x20, 0x05});                     // a new exchange runs again
    // A new sequence number runs the handler again, giving 2.
    EXPECT_EQ(expectAnswer().payload, (Bytes{0x00, 2}));
    auto reqs = board->received();
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_FALSE(reqs[0].repeated);
    EXPECT_TRUE(reqs[1].repeated);
    // The recorded original and its repeat are the same raw frame.
    EXPECT_EQ(reqs[0].raw, reqs[1].raw);

    // With the cache off, repeating sequence 21 runs the handler a third time.
    board->setRetransmissionCache(false);
    host->send(0x00, 21, {0x20, 0x05});
    EXPECT_EQ(expectAnswer().payload, (Bytes{0x00, 3}));
    EXPECT_EQ(board->executions(0x20, 0x05), 3u);
}

// A host that restarted and drew the number of the board's last request: the
// board answers its handshake, and the retransmission of it, with its last
// answer, enciphered under the key it still holds, and runs nothing.
TEST_F(BoardEmulatorLink, ReplayedRequestGetsTheLastAnswerAndIsNotRun)
{
    handshake(0x40);
    host->send(0x02, 0x41, {0x10, 0xF0, 0xDD, 0xCC, 0xBB, 0xAA}, &pKey);
    EXPECT_EQ(expectAnswer(&pKey).payload, (Bytes{0x00, 0xDD, 0xCC, 0xBB, 0xAA}));
    // Handshake executions so far, compared after the replays.
    const size_t handshakes = board->executions(0x01, 0x00);

    // The next request, and its identical retransmission, get the last answer instead of running.
    board->replayNextRequest();
    Bytes request = {0x01, 0x00};
    const Bytes r = seq(0x60, 16);
    request.insert(request.end(), r.begin(), r.end());
    // A handshake with a new R, sent twice under sequence 0x07. Each time the answer is the last
    // 10 F0 echo, given the new sequence and enciphered under the key the board still holds.
    for (int sending = 0; sending < 2; ++sending) {
        host->send(0x00, 0x07, request);
        const DecodedPacket p = expectAnswer(&pKey);
        EXPECT_EQ(p.flags, 0x02);
        EXPECT_EQ(p.sequence, 0x07);
        EXPECT_EQ(p.payload, (Bytes{0x00, 0xDD, 0xCC, 0xBB, 0xAA}));
    }
    EXPECT_EQ(board->executions(0x01, 0x00), handshakes);
    EXPECT_EQ(board->sessionKey(), pKey);

    // Only the next request: the one after it runs.
    host->send(0x02, 0x08, {0x10, 0xF0, 1, 2, 3, 4}, &pKey);
    EXPECT_EQ(expectAnswer(&pKey).payload, (Bytes{0x00, 1, 2, 3, 4}));
    const auto reqs = board->received();
    // Five: the handshake, the enciphered echo, the two replays, and the request that ran.
    ASSERT_EQ(reqs.size(), 5u);
    EXPECT_TRUE(reqs[2].repeated);
    EXPECT_TRUE(reqs[3].repeated);
    EXPECT_FALSE(reqs[4].repeated);

    // A board without a last answer runs the request.
    board->restart();
    board->replayNextRequest();
    host->send(0x00, 0x09, {0x00, 0x01, 5, 6, 7, 8});
    EXPECT_EQ(expectAnswer().payload, (Bytes{0x00, 5, 6, 7, 8}));
    EXPECT_FALSE(board->received().back().repeated);
}

TEST_F(BoardEmulatorLink, AnswerFaultsShapeTheAnswer)
{
    // Arms fault f for the next answer, then sends a plain echo request and returns its decoded
    // answer.
    auto withFault = [&](AnswerFault f, uint8_t sequence) {
        board->injectAnswerFault(f);
        host->send(0x00, sequence, {0x00, 0x01, 1, 2, 3, 4});
        return expectAnswer();
    };
    AnswerFault f;
    f.sequenceOffset = 1;
    EXPECT_EQ(withFault(f, 30).sequence, 31);
    f = {};
    f.sequenceOffset = -1;
    // An offset of -1 wraps sequence 0 around to 255.
    EXPECT_EQ(withFault(f, 0).sequence, 255);
    f = {};
    f.wrongCrc = true;
    auto p = withFault(f, 32);
    // wrongCrc keeps a valid size but breaks the CRC.
    EXPECT_TRUE(p.sizeOk);
    EXPECT_FALSE(p.crcOk);
    f = {};
    f.sizeTooLarge = true;
    EXPECT_FALSE(withFault(f, 33).sizeOk);
    f = {};
    f.authFailed = true;
    p = withFault(f, 34);
    // authFailed answers with the rejection flags but keeps the request's sequence.
    EXPECT_EQ(p.flags, 0x04);
    EXPECT_EQ(p.sequence, 34);

    // Twice: the same frame again.
    f = {};
    f.repeatAfterMs = 50;
    // clearSent empties the record, so sent[0] and sent[1] are the two copies of this answer.
    board->clearSent();
    p = withFault(f, 35);
    auto again = expectAnswer();
    EXPECT_EQ(again.plain, p.plain);
    ASSERT_TRUE(board->waitForSent(2, 1000));
    auto sent = board->sent();
    EXPECT_EQ(sent[0].raw, sent[1].raw);
    // The repeat must come at least 40 ms after the first copy.
    EXPECT_GE(sent[1].time - sent[0].time, std::chrono::milliseconds(40));

    // Delayed: nothing for a while, then the answer.
    board->delayNextAnswer(400);
    host->send(0x00, 36, {0x00, 0x01, 1, 2, 3, 4});
    // Nothing arrives within 200 ms of the 400 ms delay; the next call waits up to 2 s for the
    // answer.
    EXPECT_FALSE(host->frame(200));
    EXPECT_EQ(expectAnswer().sequence, 36);

    // A damaged frame loses the answer; the next one arrives.
    f = {};
    f.frameFault = FrameFault::FlipFcsBit;
    board->injectAnswerFault(f);
    host->send(0x00, 37, {0x00, 0x01, 1, 2, 3, 4});
    // The host's frame() skips the answer with the bad FCS, so nothing good arrives.
    EXPECT_FALSE(host->frame(300));
    host->send(0x00, 38, {0x00, 0x01, 1, 2, 3, 4});
    EXPECT_EQ(expectAnswer().sequence, 38);
}

TEST_F(BoardEmulatorLink, JunkTrickleAndOverlongAnswer)
{
    AnswerFault f;
    // drop suppresses the answer; junk octets trickle out every 2 ms for 200 ms.
    f.drop = true;
    f.junkMs = 200;
    f.junkIntervalMs = 2;
    board->injectAnswerFault(f);
    host->send(0x00, 50, {0x00, 0x01, 1, 2, 3, 4});
    host->soak(300);
    const Bytes& line = host->line();
    // At least 50 junk octets arrive, and none is a flag or an escape, so the junk cannot open,
    // close or escape a frame.
    EXPECT_GE(line.size(), 50u);
    for (uint8_t o : line) {
        EXPECT_NE(o, 0x7E);
        EXPECT_NE(o, 0x7D);
    }

    // before marks the end of the junk, so the tail below holds only the overlong answer.
    const size_t before = host->line().size();
    f = {};
    f.frameFault = FrameFault::Overlong;
    board->injectAnswerFault(f);
    host->send(0x00, 51, {0x00, 0x01, 1, 2, 3, 4});
    host->soak(300);
    const Bytes tail(host->line().begin() + long(before), host->line().end());
    const HostView view = hostDeframe(tail);
    EXPECT_TRUE(view.delivered.empty());
    auto sent = board->sent();
    ASSERT_FALSE(sent.empty());
    // A 249-octet packet plus two FCS octets exceeds the host's 249-octet limit, so hostDeframe
    // delivers nothing.
    EXPECT_EQ(sent.back().packet.size(), 249u);
    EXPECT_EQ(sent.back().frameFault, FrameFault::Overlong);
}

TEST_F(BoardEmulatorLink, HandshakeFaults)
{
    // The same request that handshake() sends: command 01 00 and R = 00..0f.
    const Bytes req = [] {
        Bytes b = {0x01, 0x00};
        Bytes r = seq(0x00, 16);
        b.insert(b.end(), r.begin(), r.end());
        return b;
    }();
    board->setFixedSessionKey(pKey);

    // Each fault is armed for one handshake.
    board->setHandshakeFault(HandshakeFault::NoAnswer, 1);
    host->send(0x00, 60, req);
    EXPECT_FALSE(host->frame(300));

    board->setHandshakeFault(HandshakeFault::CodeOnly, 1);
    host->send(0x00, 61, req);
    // CodeOnly answers code 00 with no key field.
    EXPECT_EQ(expectAnswer().payload, (Bytes{0x00}));

    board->setHandshakeFault(HandshakeFault::ShortKey, 1);
    host->send(0x00, 62, req);
    // ShortKey cuts the answer to 13 octets instead of 17.
    EXPECT_EQ(expectAnswer().payload.size(), 13u);

    board->setHandshakeFault(HandshakeFault::WrongCKey, 1);
    host->send(0x00, 63, req);
    auto p = expectAnswer();
    // WrongCKey keeps the full length, but deciphering under the correct C-Key does not give P =
    // 10..1f.
    ASSERT_EQ(p.payload.size(), 17u);
    Bytes got(p.payload.begin() + 1, p.payload.end());
    ASSERT_TRUE(decipherBlocks(got, 0, deriveCKey(keyOf(seq(0x00, 16)))));
    EXPECT_NE(got, seq(0x10, 16));

    // Faults are used up: the next handshake is good.
    handshake(64);
}

TEST_F(BoardEmulatorLink, IndicationFromAHandlerFollowsTheAnswer)
{
    // The handler sends an indication while it builds its answer. The answer must arrive first and
    // the indication after it.
    board->setHandler(0x00, 0x42, [&](const Request&) {
        board->sendIndication({0x11, 0xAA});
        return Answer::code(0x00);
    });
    host->send(0x00, 70, {0x00, 0x42});
    auto first = expectAnswer();
    auto second = expectAnswer();
    EXPECT_EQ(first.flags, 0x00);
    EXPECT_EQ(first.sequence, 70);
    EXPECT_EQ(second.flags, 0x01);
    EXPECT_EQ(second.payload, (Bytes{0x11, 0xAA}));
}

TEST_F(BoardEmulatorLink, RecordsFramesWithBadFcs)
{
    // A good request with one FCS bit flipped, written raw ahead of a valid request.
    Bytes line = encodeFrame(buildPacket(0, 80, {0x00, 0x01, 1, 2, 3, 4}, nullptr), FrameFault::FlipFcsBit);
    host->write(line);
    host->send(0x00, 81, {0x00, 0x01, 1, 2, 3, 4});
    EXPECT_EQ(expectAnswer().sequence, 81);
    // receivedFrames records every deframed frame, including the one with the bad FCS. received()
    // holds only the request that went on to be decoded.
    auto frames = board->receivedFrames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_FALSE(frames[0].fcsOk);
    EXPECT_EQ(frames[0].raw, line);
    EXPECT_TRUE(frames[1].fcsOk);
    // The payload of 6 makes a 17-octet packet, as in the length table of PacketLayoutAndLengths.
    EXPECT_EQ(board->discardedOctets(), 17u + 2u);     // packet + FCS
    EXPECT_EQ(board->received().size(), 1u);
}

}  // namespace
