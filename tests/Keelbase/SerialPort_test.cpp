#include "SerialPort.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// A pseudo-terminal pair: the test plays the far end on the master and hands
// the slave's path to the port under test.
class Pty {
public:
    Pty()
    {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master >= 0 && grantpt(master) == 0 && unlockpt(master) == 0) {
            slave = ptsname(master);
        }
    }
    ~Pty()
    {
        if (master >= 0) {
            ::close(master);
        }
    }
    struct termios slaveSettings() const
    {
        struct termios t {};
        int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(0, tcgetattr(fd, &t));
        ::close(fd);
        return t;
    }
    void setSlaveSettings(const struct termios& t) const
    {
        int fd = ::open(slave.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(0, tcsetattr(fd, TCSANOW, &t));
        ::close(fd);
    }
    // Reads exactly n bytes from the master: a pty may hand written bytes
    // over in several pieces.
    ssize_t readMaster(unsigned char* buffer, size_t n) const
    {
        size_t got = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got < n && std::chrono::steady_clock::now() < deadline) {
            struct pollfd p {master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            const ssize_t r = ::read(master, buffer + got, n - got);
            if (r <= 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        return static_cast<ssize_t>(got);
    }
    int master = -1;
    std::string slave;
};

// Written bytes reach the slave's side a little later.
bool waitUntilAvailable(SerialPort& port, int count)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (port.available() < count) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string makeTempDir()
{
    char pattern[] = "/tmp/serialport-XXXXXX";
    const char* dir = mkdtemp(pattern);
    return dir ? dir : "";
}

} // namespace

TEST(SerialPort, OpenFailuresLeaveThePortClosed)
{
    const std::string dir = makeTempDir();
    const std::string file = dir + "/plain";
    ASSERT_EQ(0, system(("touch " + file).c_str()));

    struct Case {
        std::string path;
        std::string error;
    } cases[] = {
        {dir + "/missing", "No such file or directory"},
        // Exists as a path component but cannot be opened (works as root too).
        {file + "/child", "Not a directory"},
        // Opens, but is not a terminal: fails at reading the settings.
        {file, "Inappropriate ioctl for device"},
    };
    for (const auto& c : cases) {
        SerialPort port;
        EXPECT_FALSE(port.open(c.path, 115200, 200, 8, 1, 0)) << c.path;
        EXPECT_EQ(c.error, port.errorStr()) << c.path;
        EXPECT_FALSE(port.isOpen());
        EXPECT_EQ(-1, port.getUnderlying());
    }
    EXPECT_EQ(0, system(("rm -rf " + dir).c_str()));
}

TEST(SerialPort, OpenConfiguresRawLine)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slave, 115200, 200, 8, 1, 0)) << port.errorStr();
    const struct termios t = pty.slaveSettings();
    EXPECT_EQ(static_cast<tcflag_t>(B115200), t.c_cflag & CBAUD);
    EXPECT_EQ(static_cast<tcflag_t>(CS8), t.c_cflag & CSIZE);
    EXPECT_EQ(0u, t.c_cflag & (CSTOPB | PARENB | PARODD | CRTSCTS));
    EXPECT_EQ(static_cast<tcflag_t>(CLOCAL | CREAD), t.c_cflag & (CLOCAL | CREAD));
    EXPECT_EQ(static_cast<tcflag_t>(IGNPAR), t.c_iflag);
    EXPECT_EQ(0u, t.c_oflag);
    EXPECT_EQ(0u, t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN));
    EXPECT_EQ(0, t.c_cc[VMIN]);
    EXPECT_EQ(2, t.c_cc[VTIME]);

    // Nothing on the line: the read gives up after the read time-out.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, port.read());
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
}

TEST(SerialPort, ConfigureFollowsTheTables)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slave, 115200, 200, 8, 1, 0));

    // A pty keeps CS8 without parity whatever it is asked, so only speed,
    // stop bits and the read time-out can be seen on it.
    struct Case {
        int speed, timeoutMs, stopBits;
        speed_t speedConstant;
        tcflag_t stop;
        cc_t vmin, vtime;
    } cases[] = {
        {9600, 200, 1, B9600, 0, 0, 2},
        {14400, 200, 1, B9600, 0, 0, 2}, // unsupported speed
        {4000000, 200, 1, B4000000, 0, 0, 2},
        {57600, -1, 2, B57600, CSTOPB, 1, 0},
        {57600, 50, 1, B57600, 0, 0, 1},
        {57600, 30000, 1, B57600, 0, 0, 255},
        // A zero time-out would let a read loop spin: smallest bounded wait.
        {57600, 0, 1, B57600, 0, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.speed << " " << c.timeoutMs);
        ASSERT_TRUE(port.configure(c.speed, c.timeoutMs, 8, c.stopBits, 0));
        const struct termios t = pty.slaveSettings();
        EXPECT_EQ(static_cast<tcflag_t>(c.speedConstant), t.c_cflag & CBAUD);
        EXPECT_EQ(c.stop, t.c_cflag & CSTOPB);
        EXPECT_EQ(c.vmin, t.c_cc[VMIN]);
        EXPECT_EQ(c.vtime, t.c_cc[VTIME]);
        unsigned speed = 0;
        EXPECT_TRUE(port.getBaudrate(speed));
        EXPECT_EQ(c.speed == 14400 ? 9600u : static_cast<unsigned>(c.speed), speed);
    }

    int timeout = 1234;
    ASSERT_TRUE(port.setReadTimeout(700));
    EXPECT_TRUE(port.getReadTimeout(&timeout));
    EXPECT_EQ(700, timeout);
    ASSERT_TRUE(port.setReadTimeout(-1));
    EXPECT_TRUE(port.getReadTimeout(&timeout));
    EXPECT_EQ(-1, timeout);
}

TEST(SerialPort, ReadsWritesAndDrains)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    SerialPort port;
    ASSERT_TRUE(port.open(pty.slave, 115200, 200, 8, 1, 0));

    const unsigned char toHost[] = {0x00, 0x7E, 0xFF, 0x0A, 0x0D};
    ASSERT_EQ(5, ::write(pty.master, toHost, sizeof toHost));
    for (unsigned char expected : toHost) {
        EXPECT_EQ(expected, port.read());
    }

    for (int byte : {0x00, 0x7E, 0xFF, 0x0A, 0x0D}) {
        EXPECT_TRUE(port.write(static_cast<unsigned char>(byte)));
    }
    EXPECT_TRUE(port.drain());
    unsigned char got[5] = {};
    ASSERT_EQ(5, pty.readMaster(got, sizeof got));
    EXPECT_EQ(0, memcmp(got, toHost, sizeof got));

    // Lines: carriage returns and line feeds end a line and do not show.
    const char lines[] = "ab\r\ncd\nef;";
    ASSERT_EQ(static_cast<ssize_t>(sizeof lines - 1), ::write(pty.master, lines, sizeof lines - 1));
    EXPECT_EQ("ab", port.getline());
    EXPECT_EQ("cd", port.getline());
    std::string rest;
    EXPECT_TRUE(port.getline(rest, ';'));
    EXPECT_EQ("ef", rest);

    // Blocks: one read takes whatever the line holds, up to 250 bytes; one
    // write sends a whole buffer.
    std::vector<uint8_t> block(300);
    for (size_t i = 0; i < block.size(); ++i) {
        block[i] = static_cast<uint8_t>(i);
    }
    ASSERT_EQ(300, ::write(pty.master, block.data(), block.size()));
    std::vector<uint8_t> in;
    ASSERT_TRUE(waitUntilAvailable(port, 300));
    EXPECT_EQ(250u, port.readBytes(in));
    EXPECT_EQ(std::vector<uint8_t>(block.begin(), block.begin() + 250), in);
    EXPECT_EQ(50u, port.readBytes(in));
    EXPECT_EQ(std::vector<uint8_t>(block.begin() + 250, block.end()), in);
    EXPECT_EQ(0u, port.readBytes(in));   // nothing more: the read time-out

    EXPECT_EQ(block.size(), port.writeBytes(block.data(), block.size()));
    EXPECT_TRUE(port.drain());
    std::vector<uint8_t> out(block.size());
    ASSERT_EQ(static_cast<ssize_t>(out.size()), pty.readMaster(out.data(), out.size()));
    EXPECT_EQ(block, out);
}

TEST(SerialPort, CloseRestoresSettingsAndNeverClosesTwice)
{
    Pty pty;
    ASSERT_FALSE(pty.slave.empty());
    struct termios before = pty.slaveSettings();
    before.c_lflag |= ICANON | ECHO;
    pty.setSlaveSettings(before);

    SerialPort port;
    EXPECT_TRUE(port.close()); // never opened
    ASSERT_TRUE(port.open(pty.slave, 115200, 200, 8, 1, 0));
    const int descriptor = port.getUnderlying();
    EXPECT_TRUE(port.close());
    EXPECT_FALSE(port.isOpen());
    const struct termios after = pty.slaveSettings();
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);

    // The number is free again and may be handed to someone else; closing
    // the port again must leave that descriptor alone.
    const int other = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(other, 0);
    EXPECT_TRUE(port.close());
    EXPECT_NE(-1, fcntl(other, F_GETFD)) << "descriptor " << descriptor << " was closed twice";
    ::close(other);

    // A closed port fails with the system's error for a bad descriptor.
    EXPECT_EQ(-1, port.read());
    EXPECT_FALSE(port.write(0x55));
    EXPECT_EQ("Bad file descriptor", port.errorStr());
}
