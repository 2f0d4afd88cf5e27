#pragma once

#include <cstdint>
#include <string>
#include <vector>

// A Linux serial device in raw mode. Every operation reports failure through
// its result and keeps the errno of the last failure for errorStr(); nothing
// throws and nothing is logged. There is no lock: reads may run on one thread
// while another writes, but opening and closing must not overlap either.
// The last error is then that of whichever of the two failed last.
class SerialPort {
public:
    SerialPort();
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // readTimeoutMs: -1 waits for a byte without limit; any other value waits
    // at most that long (in tenths of a second, 0.1 s to 25.5 s).
    bool open(const std::string& path, int speed, int readTimeoutMs, int dataBits, int stopBits, int parity);
    bool configure(int speed, int readTimeoutMs, int dataBits, int stopBits, int parity);
    bool close();
    bool isOpen() const;

    // One byte 0..255, or -1 when none came within the read time-out or the
    // read failed.
    int read();
    bool write(unsigned char byte);
    bool drain();

    // One write each; the count written (a short count on a full line), 0 on
    // failure. A write cut short by a signal before it wrote anything is
    // made again.
    size_t writeBytes(const std::string& bytes);
    size_t writeBytes(const std::vector<uint8_t>& bytes);
    size_t writeBytes(const uint8_t* data, size_t length);
    // One read of whatever the line holds, up to a block of 250 bytes, waiting
    // for the first byte at most the read time-out; 0 when none came or the
    // read failed.
    size_t readBytes(std::string& buffer);
    size_t readBytes(std::vector<uint8_t>& buffer);
    std::vector<uint8_t> readBytes(size_t count);
    bool getline(std::string& line, char delimiter);
    std::string getline();
    int available();
    int getUnderlying() const;
    bool getReadTimeout(int* timeoutMs);
    bool setReadTimeout(int timeoutMs);
    bool getBaudrate(unsigned& speed);
    bool setBaudrate(unsigned speed);
    // True for a speed the port sets as it is; any other falls back to 9600.
    static bool supportsSpeed(unsigned speed);
    bool getLowLatency(bool& enabled);
    bool setLowLatency(bool enabled);
    bool SetRTS(bool enabled);
    bool flush();

    int error() const;
    std::string errorStr() const;

    class impl;

private:
    impl* d;
};
