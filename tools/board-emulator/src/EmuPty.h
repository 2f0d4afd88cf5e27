#pragma once

// A pseudo-terminal pair whose slave stands in for the board's serial device node.

#include <string>

namespace BoardEmu {

class EmuPty {
public:
    EmuPty() = default;
    ~EmuPty();
    EmuPty(const EmuPty&) = delete;
    EmuPty& operator=(const EmuPty&) = delete;

    // Opens a new pair (master non-blocking), puts the slave in raw mode at once and keeps one
    // slave descriptor open, so the master never sees a hang-up between the host's opens.
    // False with `error()` set on failure.
    bool open();
    void close();
    bool isOpen() const { return master_ >= 0; }
    int master() const { return master_; }
    const std::string& slaveName() const { return slaveName_; }
    const std::string& error() const { return error_; }

    // Publishes the slave at `link` (a symlink, replacing whatever symlink is there) / removes it.
    bool publish(const std::string& link);
    static void unpublish(const std::string& link);

private:
    bool fail(const char* what);

    int master_ = -1;
    int slave_ = -1;
    std::string slaveName_;
    std::string error_;
};

}  // namespace BoardEmu
