#pragma once

// Line commands for the emulated board of a manual run, read from a named pipe, so that a
// person (or a script) can act as the machine's coin hardware:
//
//   coin CHANNEL TYPE POSITION    a coin taken by a peripheral (BoardCommandSet::insertCoin)
//   tamper TYPE POSITION          a tamper indication for a peripheral
//   sdcard STATE                  an SD-card indication with that state byte
//   status TYPE POSITION STATUS   the peripheral reports that status byte until it is reset
//   powercut SECONDS              the board is silent that long, then restarts
//   replay                        the next request gets the last answer again, not run, as the
//                                 board answers one carrying its last request's sequence number
//   restarton CATEGORY COMMAND    the board restarts right as the next such request reaches it,
//                                 before taking it (e.g. "restarton 0x20 0x00", a transaction start)
//   actiontime TYPE TENTHS        actions of that type (1 carousel, 2 hopper, 3 escrow, 0 a
//                                 scripted input) take that many tenths of a second
//                                 (BoardCommandSet::setActionTime)
//   cutstop ON                    1: a stop or cancel cuts running actions short; 0: lets them
//                                 run out first (BoardCommandSet::setStopCutsActions)
//   append TYPE ARGUMENT          another sender's drop (1 carousel, 2 hopper; ARGUMENT the
//                                 position) or escrow move (3; 1 coin box, 2 user) appended to
//                                 the open transaction (BoardCommandSet::appendAction)
//   open                          another sender opens a transaction (BoardCommandSet::openTransaction)
//   stop                          another sender stops the open transaction
//                                 (BoardCommandSet::stopTransaction)
//
// Numbers are decimal or 0x-prefixed hexadecimal bytes (0..255); words are separated by
// blanks; an empty line or one starting with '#' is ignored. Every line gets one reply
// line ("ok ..." or "error: ..."), which the caller shows.
//
// ControlFifo reads such lines from a FIFO on a thread of its own. The FIFO is created
// (owner read and write only) when the path does not exist; an existing path that is not a
// FIFO is refused, so the option never writes into or replaces another kind of file.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "BoardCommandSet.h"

namespace BoardEmu {

struct ControlCommand {
    enum class Kind { Coin, Tamper, SdCard, Status, PowerCut, Silent, Replace, Refuse, Heal, InputFail, Drum, Replay, RestartOn, ActionTime, CutStop, Append, Open, Stop };
    Kind kind = Kind::Coin;
    uint8_t args[3] = {0, 0, 0};
};

class BoardControl {
public:
    // Longest line taken; longer lines are refused whole.
    static constexpr size_t MaxLineLength = 200;

    explicit BoardControl(BoardCommandSet& board);

    // Parses one line (without its line feed). Empty result: nothing to do (blank or
    // comment) when error is empty, else a refused line with error saying why. Never throws.
    static std::optional<ControlCommand> parse(const std::string& line, std::string& error);

    // Parses and runs one line; returns the reply line ("" for a blank or comment line).
    std::string execute(const std::string& line);

private:
    BoardCommandSet& board_;
};

class ControlFifo {
public:
    // reply receives each reply line (on the FIFO's thread).
    ControlFifo(BoardControl& control, std::function<void(const std::string&)> reply);
    ~ControlFifo();
    ControlFifo(const ControlFifo&) = delete;
    ControlFifo& operator=(const ControlFifo&) = delete;

    // Creates the FIFO when missing, opens it and starts reading; false with error() set
    // when the path is not a FIFO or cannot be made or opened.
    bool start(const std::string& path);
    void stop();
    const std::string& error() const { return error_; }

private:
    void readLoop();

    BoardControl& control_;
    std::function<void(const std::string&)> reply_;
    std::string error_;
    int fd_ = -1;
    std::atomic<bool> stopFlag_{false};
    std::thread reader_;
};

}  // namespace BoardEmu
