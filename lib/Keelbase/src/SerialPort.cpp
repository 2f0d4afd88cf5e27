/*
 * Drives a Linux serial device through a private impl. The impl holds the descriptor, a stdio
 * stream over it, the termios settings found at open and those last applied, and the last errno.
 * open() opens the device, saves its settings and applies a raw configuration; close() restores
 * the saved settings and releases the descriptor once. read() and both getline() overloads share a
 * one-byte push-back. The setters copy the applied settings, change one field and apply them
 * again, and each failure records errno for error() and errorStr().
 */
#include "SerialPort.h"

#include <cerrno>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <linux/serial.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

struct SpeedEntry {
    unsigned speed;
    speed_t constant;
};

// Speeds outside this table map to B9600 in speedConstant(). Any constant not listed here, B9600
// included, reads back as 9600.
const SpeedEntry speedTable[] = {
    {19200, B19200},     {38400, B38400},     {57600, B57600},     {115200, B115200},
    {230400, B230400},   {460800, B460800},   {500000, B500000},   {576000, B576000},
    {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000},
    {4000000, B4000000},
};

const unsigned fallbackSpeed = 9600;
// The readBytes() overloads that fill a caller's buffer return at most this many bytes per call.
const int readBufferSize = 250;

speed_t speedConstant(unsigned speed)
{
    for (const auto& entry : speedTable) {
        if (entry.speed == speed) {
            return entry.constant;
        }
    }
    return B9600;
}

unsigned speedFromConstant(speed_t constant)
{
    for (const auto& entry : speedTable) {
        if (entry.constant == constant) {
            return entry.speed;
        }
    }
    return fallbackSpeed;
}

// -1 blocks for one byte; everything else is a bounded wait of 0.1 s to
// 25.5 s. A zero time-out would make a reader that loops on read() spin, so
// it gets the smallest bounded wait instead of returning at once.
void applyReadTimeout(struct termios& settings, int timeoutMs)
{
    if (timeoutMs == -1) {
        settings.c_cc[VMIN] = 1;
        settings.c_cc[VTIME] = 0;
        return;
    }
    // VTIME counts tenths of a second in one byte, so 1500 ms gives 15, 50 ms is raised to 1 and
    // 60000 ms is capped at 255. With VMIN 0, a read returns once any byte arrives or once that
    // time passes with none.
    int tenths = timeoutMs / 100;
    if (tenths < 1) {
        tenths = 1;
    }
    if (tenths > 255) {
        tenths = 255;
    }
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = static_cast<cc_t>(tenths);
}

} // namespace

class SerialPort::impl {
public:
    int descriptor = -1;
    FILE* stream = nullptr;
    struct termios savedSettings {};
    struct termios currentSettings {};
    // Atomic: a reader and a writer on two threads may both fail at once.
    std::atomic<int> lastError {0};
    struct serial_struct serialInfo {};
    // A byte read ahead by getline() while looking for a line-end partner.
    int pushedBack = -1;

    // Stores errno for error() and always yields false, so callers can write return fail().
    bool fail()
    {
        lastError = errno;
        return false;
    }

    bool open(const std::string& path, int speed, int readTimeoutMs, int dataBits, int stopBits, int parity)
    {
        if (descriptor >= 0) {
            // Reopening an open port would leak the old descriptor.
            close();
        }
        // O_NOCTTY keeps the device from becoming the process's controlling terminal.
        int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
        if (fd < 0) {
            return fail();
        }
        descriptor = fd;
        // From here the stream owns the descriptor and must be closed with fclose, which abandon()
        // and close() both follow.
        stream = fdopen(fd, "r+");
        if (stream == nullptr) {
            // errno is stored before abandon(), whose close calls may overwrite it.
            lastError = errno;
            abandon();
            return false;
        }
        if (tcgetattr(descriptor, &savedSettings) != 0) {
            lastError = errno;
            abandon();
            return false;
        }
        // The result is not checked, so a device that refuses TIOCGSERIAL still opens.
        ioctl(descriptor, TIOCGSERIAL, &serialInfo);
        if (!configure(speed, readTimeoutMs, dataBits, stopBits, parity)) {
            abandon();
            return false;
        }
        return true;
    }

    // Drops a half-opened port. The descriptor is closed exactly once: by
    // fclose when a stream owns it, else directly.
    void abandon()
    {
        if (stream != nullptr) {
            fclose(stream);
        } else if (descriptor >= 0) {
            ::close(descriptor);
        }
        stream = nullptr;
        descriptor = -1;
    }

    bool configure(int speed, int readTimeoutMs, int dataBits, int stopBits, int parity)
    {
        // The settings are built from zero, not read from the device, so every flag not set here
        // stays off. That gives raw input and output with no echo, no line editing and no software
        // flow control.
        struct termios settings {};
        // A data-bit count other than 5, 6 or 7 gives 8. Stop bits other than 2 give one stop bit.
        // Parity 1 is even, 2 is odd, and any other value means none.
        switch (dataBits) {
        case 5: settings.c_cflag |= CS5; break;
        case 6: settings.c_cflag |= CS6; break;
        case 7: settings.c_cflag |= CS7; break;
        default: settings.c_cflag |= CS8; break;
        }
        if (stopBits == 2) {
            settings.c_cflag |= CSTOPB;
        }
        if (parity == 1) {
            settings.c_cflag |= PARENB;
        } else if (parity == 2) {
            settings.c_cflag |= PARENB | PARODD;
        }
        // CLOCAL ignores the modem-control lines and CREAD enables the receiver. Clearing CRTSCTS
        // turns hardware flow control off.
        settings.c_cflag |= speedConstant(static_cast<unsigned>(speed)) | CLOCAL | CREAD;
        settings.c_cflag &= ~CRTSCTS;
        settings.c_iflag = IGNPAR;
        settings.c_oflag = 0;
        settings.c_lflag = 0;
        applyReadTimeout(settings, readTimeoutMs);
        // Input already queued under the old settings is discarded before the new settings take
        // effect.
        if (tcflush(descriptor, TCIFLUSH) != 0) {
            return fail();
        }
        if (tcsetattr(descriptor, TCSANOW, &settings) != 0) {
            return fail();
        }
        // setReadTimeout() and setBaudrate() edit this copy, so they keep the line format chosen
        // here.
        currentSettings = settings;
        return true;
    }

    bool close()
    {
        if (descriptor < 0) {
            return true;
        }
        // A device that vanished cannot take its old settings back; that
        // must not keep the port from closing.
        tcsetattr(descriptor, TCSANOW, &savedSettings);
        int rc = 0;
        if (stream != nullptr) {
            rc = fclose(stream);
        } else {
            rc = ::close(descriptor);
        }
        // The descriptor is released even when closing reports an error, and
        // its number may already belong to someone else: never close it again.
        stream = nullptr;
        descriptor = -1;
        // A byte held back by getline() belongs to the closed port and must not reach a read()
        // after reopening.
        pushedBack = -1;
        if (rc != 0) {
            return fail();
        }
        return true;
    }

    int read()
    {
        if (pushedBack >= 0) {
            int byte = pushedBack;
            pushedBack = -1;
            return byte;
        }
        unsigned char byte = 0;
        // Zero bytes at time-out or end of input and a failed read both give -1, the same value.
        if (::read(descriptor, &byte, 1) != 1) {
            return -1;
        }
        return byte;
    }

    bool write(unsigned char byte)
    {
        ssize_t n = ::write(descriptor, &byte, 1);
        if (n != 1) {
            return fail();
        }
        return true;
    }

    bool drain()
    {
        if (tcdrain(descriptor) != 0) {
            return fail();
        }
        return true;
    }

    // Retries only when a signal interrupts before anything is written. Otherwise it returns what
    // one write() accepted, which may be fewer bytes than asked, or 0 on error.
    size_t writeBytes(const uint8_t* data, size_t length)
    {
        ssize_t n = 0;
        do {
            n = ::write(descriptor, data, length);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            fail();
            return 0;
        }
        return static_cast<size_t>(n);
    }

    // Returns what one read() delivers under the current VMIN/VTIME, which is 0 on a time-out. An
    // error also returns 0, and its errno is kept for error().
    size_t readInto(uint8_t* data, size_t length)
    {
        ssize_t n = 0;
        do {
            n = ::read(descriptor, data, length);
        } while (n < 0 && errno == EINTR);
        if (n < 0) {
            fail();
            return 0;
        }
        return static_cast<size_t>(n);
    }

    int available()
    {
        int count = 0;
        // FIONREAD gives the number of bytes waiting in the input queue. A failure reports 0.
        if (ioctl(descriptor, FIONREAD, &count) != 0) {
            fail();
            return 0;
        }
        return count;
    }

    bool getReadTimeout(int* timeoutMs)
    {
        struct termios settings {};
        if (tcgetattr(descriptor, &settings) != 0) {
            return fail();
        }
        // VMIN 1 with VTIME 0 reads back as -1, and VMIN 0 with VTIME 15 as 1500 ms. A time-out
        // set as 50 ms therefore reads back as 100.
        if (settings.c_cc[VMIN] == 1 && settings.c_cc[VTIME] == 0) {
            *timeoutMs = -1;
        } else if (settings.c_cc[VMIN] == 0 && settings.c_cc[VTIME] == 0) {
            *timeoutMs = 0;
        } else if (settings.c_cc[VMIN] == 0) {
            *timeoutMs = settings.c_cc[VTIME] * 100;
        }
        return true;
    }

    bool applyCurrent(const struct termios& settings)
    {
        if (tcsetattr(descriptor, TCSANOW, &settings) != 0) {
            return fail();
        }
        currentSettings = settings;
        return true;
    }

    bool setReadTimeout(int timeoutMs)
    {
        struct termios settings = currentSettings;
        applyReadTimeout(settings, timeoutMs);
        return applyCurrent(settings);
    }

    bool getBaudrate(unsigned& speed)
    {
        struct termios settings {};
        if (tcgetattr(descriptor, &settings) != 0) {
            return fail();
        }
        // CBAUD masks the speed bits out of c_cflag. A constant outside the table reads back as
        // 9600.
        speed = speedFromConstant(settings.c_cflag & CBAUD);
        return true;
    }

    bool setBaudrate(unsigned speed)
    {
        struct termios settings = currentSettings;
        // The old speed bits are cleared first, so the new constant is not ORed over them.
        settings.c_cflag &= ~CBAUD;
        settings.c_cflag |= speedConstant(speed);
        return applyCurrent(settings);
    }

    bool getLowLatency(bool& enabled)
    {
        struct serial_struct info {};
        if (ioctl(descriptor, TIOCGSERIAL, &info) != 0) {
            return fail();
        }
        enabled = (info.flags & ASYNC_LOW_LATENCY) != 0;
        return true;
    }

    bool setLowLatency(bool enabled)
    {
        struct serial_struct info {};
        if (ioctl(descriptor, TIOCGSERIAL, &info) != 0) {
            return fail();
        }
        if (enabled) {
            info.flags |= ASYNC_LOW_LATENCY;
        } else {
            info.flags &= ~ASYNC_LOW_LATENCY;
        }
        if (ioctl(descriptor, TIOCSSERIAL, &info) != 0) {
            return fail();
        }
        serialInfo = info;
        return true;
    }

    bool setRts(bool enabled)
    {
        // The modem lines are read and written back with RTS added, so the other lines keep their
        // state.
        int lines = 0;
        if (ioctl(descriptor, TIOCMGET, &lines) != 0) {
            return fail();
        }
        lines |= TIOCM_RTS;
        if (ioctl(descriptor, TIOCMSET, &lines) != 0) {
            return fail();
        }
        if (enabled) {
            return true;
        }
        // Keep RTS up until the last byte has left the transmitter.
        for (;;) {
            unsigned int status = 0;
            if (ioctl(descriptor, TIOCSERGETLSR, &status) != 0) {
                return fail();
            }
            if (status & TIOCSER_TEMT) {
                break;
            }
            usleep(100);
        }
        lines &= ~TIOCM_RTS;
        if (ioctl(descriptor, TIOCMSET, &lines) != 0) {
            return fail();
        }
        return true;
    }

    bool flush()
    {
        if (tcflush(descriptor, TCIOFLUSH) != 0) {
            return fail();
        }
        return true;
    }
};

SerialPort::SerialPort() : d(new impl) {}

SerialPort::~SerialPort()
{
    d->close();
    delete d;
}

bool SerialPort::open(const std::string& path, int speed, int readTimeoutMs, int dataBits, int stopBits, int parity)
{
    return d->open(path, speed, readTimeoutMs, dataBits, stopBits, parity);
}

bool SerialPort::configure(int speed, int readTimeoutMs, int dataBits, int stopBits, int parity)
{
    return d->configure(speed, readTimeoutMs, dataBits, stopBits, parity);
}

bool SerialPort::close() { return d->close(); }
bool SerialPort::isOpen() const { return d->descriptor >= 0; }
int SerialPort::read() { return d->read(); }
bool SerialPort::write(unsigned char byte) { return d->write(byte); }
bool SerialPort::drain() { return d->drain(); }

size_t SerialPort::writeBytes(const std::string& bytes)
{
    return d->writeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

size_t SerialPort::writeBytes(const std::vector<uint8_t>& bytes)
{
    return d->writeBytes(bytes.data(), bytes.size());
}

size_t SerialPort::writeBytes(const uint8_t* data, size_t length)
{
    return d->writeBytes(data, length);
}

size_t SerialPort::readBytes(std::string& buffer)
{
    // The buffer is sized to readBufferSize, filled by one read, then shrunk to what arrived. With
    // 3 bytes waiting the result is 3 bytes long, and a time-out leaves it empty.
    buffer.resize(readBufferSize);
    size_t n = d->readInto(reinterpret_cast<uint8_t*>(&buffer[0]), buffer.size());
    buffer.resize(n);
    return n;
}

size_t SerialPort::readBytes(std::vector<uint8_t>& buffer)
{
    buffer.resize(readBufferSize);
    size_t n = d->readInto(buffer.data(), buffer.size());
    buffer.resize(n);
    return n;
}

// Reads until count bytes are in, or stops early when a read returns 0, as at a VMIN 0 time-out.
// Asking for 10 bytes when 4 arrive in time returns 4. An error drops what was read and returns an
// empty vector.
std::vector<uint8_t> SerialPort::readBytes(size_t count)
{
    std::vector<uint8_t> bytes(count);
    size_t got = 0;
    while (got < count) {
        ssize_t n = ::read(d->descriptor, bytes.data() + got, count - got);
        if (n < 0) {
            d->fail();
            return {};
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// Appends to the caller's string up to the delimiter and skips every CR and LF unless one of them
// is the delimiter. A failed or timed-out read returns false, and the bytes gathered so far stay
// in line.
bool SerialPort::getline(std::string& line, char delimiter)
{
    for (;;) {
        int byte = d->read();
        if (byte < 0) {
            return false;
        }
        char c = static_cast<char>(byte);
        if (c == delimiter) {
            return true;
        }
        if (c == '\r' || c == '\n') {
            continue;
        }
        line.push_back(c);
    }
}

// A line ends at CR or LF. A failed read also returns the text gathered so far, so an empty result
// can mean an empty line or no data.
std::string SerialPort::getline()
{
    std::string line;
    for (;;) {
        int byte = d->read();
        if (byte < 0) {
            return line;
        }
        char c = static_cast<char>(byte);
        if (c == '\r' || c == '\n') {
            // Swallow the partner of a CR LF or LF CR pair when it is already
            // there, without waiting for it.
            if (d->available() > 0) {
                char partner = (c == '\r') ? '\n' : '\r';
                int next = d->read();
                // A byte that is not the partner goes to pushedBack, where the next read() returns
                // it first. With "\r\r" waiting, the second CR is pushed back and the next
                // getline() returns an empty line.
                if (next >= 0 && static_cast<char>(next) != partner) {
                    d->pushedBack = next;
                }
            }
            return line;
        }
        line.push_back(c);
    }
}

int SerialPort::available() { return d->available(); }
int SerialPort::getUnderlying() const { return d->descriptor; }
bool SerialPort::getReadTimeout(int* timeoutMs) { return d->getReadTimeout(timeoutMs); }
bool SerialPort::setReadTimeout(int timeoutMs) { return d->setReadTimeout(timeoutMs); }
bool SerialPort::getBaudrate(unsigned& speed) { return d->getBaudrate(speed); }
bool SerialPort::setBaudrate(unsigned speed) { return d->setBaudrate(speed); }

bool SerialPort::supportsSpeed(unsigned speed)
{
    // 9600 is the fallback speed and is not in the table, so it is checked separately.
    if (speed == fallbackSpeed) {
        return true;
    }
    for (const auto& entry : speedTable) {
        if (entry.speed == speed) {
            return true;
        }
    }
    return false;
}
bool SerialPort::getLowLatency(bool& enabled) { return d->getLowLatency(enabled); }
bool SerialPort::setLowLatency(bool enabled) { return d->setLowLatency(enabled); }
bool SerialPort::SetRTS(bool enabled) { return d->setRts(enabled); }
bool SerialPort::flush() { return d->flush(); }
int SerialPort::error() const { return d->lastError; }
std::string SerialPort::errorStr() const { return std::strerror(d->lastError); }
