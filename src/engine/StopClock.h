#pragma once

// The engine's stop and its time, from one place: the stop's deadlines, the
// disk's share of the time, the hung disk's reading and the judgement that
// an action the board runs has had its time. The engine asks it and never
// computes a deadline of its own.
//
// Two clocks run here. The disk's: the process's waits for a flush, or for
// the register's lock a flush holds, on any thread (DiskWatch). The
// board's: the time passed less the disk's, so that a register another
// thread keeps busy with a slow commit never counts as the board's time.
// Every deadline of the stop moves on by the disk's time since the stop
// began; the hung disk is read from when the disk stopped returning, for
// whoever bounds the stop by it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace CoinBoard {
class Driver;
}

class StopClock
{
public:
    using Clock = std::chrono::steady_clock;

    // Stop waits this long between the last engine thread and closing the
    // link.
    static constexpr std::chrono::milliseconds SettleTime {200};

    // longest: the longest a stop takes whatever the board does (the disk's
    // time on top); actions: what it gives the flows that move the
    // customer's coins.
    StopClock(CoinBoard::Driver& driver, std::chrono::milliseconds longest, std::chrono::milliseconds actions);
    ~StopClock();
    StopClock(const StopClock&) = delete;
    StopClock& operator=(const StopClock&) = delete;

    // ---- The stop's deadlines ---------------------------------------------------------

    // The stop begins: its time counts from now, the link gets its limits
    // (nothing sent once the safe stop's time is over, every exchange ended
    // in time for the engine's threads to end, a silent board given up on
    // sooner), and the watch that moves the link's limits by the disk's time
    // runs until endWatch (or the next begin or clear).
    void begin();
    // From here on stopDeadline tells the safe stop's deadline: set with the
    // engine's stopping flag.
    void arm();
    // No stop: no deadline.
    void clear();
    // The disk's time no longer moves the link's limits.
    void endWatch();

    // The stop's deadline while armed, else none; the silent board's time
    // when the board has sent nothing since the stop began.
    std::optional<Clock::time_point> stopDeadline() const;
    // Armed, and the safe stop has run out of time for the board.
    bool stopDeadlinePassed() const;
    // Where a wait on the board ends, never after the stop's deadline: its
    // report of a stop or a cancel (one answer wait from now); a read of its
    // records (after an exchange whose answers were lost the link comes back
    // with a new session within about two answer waits); another stop's
    // hold on the stop lock (its own bounded wait for the board).
    Clock::time_point boardWaitDeadline() const;
    Clock::time_point recordDeadline() const;
    Clock::time_point stopLockDeadline() const;
    // A wait's own deadline, cut at the stop's while the engine stops.
    Clock::time_point withinStop(Clock::time_point deadline) const;
    // The deadline has passed by the threads' margin: a flow waits for the
    // board no longer, and is given that margin to end its steps.
    bool flowsGivenUp() const;
    // The flows' time of the stop (begun + actions) has passed.
    bool flowsOutOfTime() const;
    // Where the engine's threads' time ends.
    Clock::time_point threadsEnd() const;
    // The disk's time since the stop began; zero before any stop.
    Clock::duration stopDiskTime() const;
    // How long the process has waited for its disk without a return (a
    // flush that has not come back, or a wait for a lock one holds), from
    // when the disk stopped returning; zero while no such wait runs.
    static Clock::duration hungDisk();
    // How long the safe stop may send to the board: what is left of the
    // stop's longest once the end of an exchange begun just before then,
    // the engine's threads, the settle time and the link's close are counted.
    std::chrono::milliseconds safeStopBudget() const;

    // ---- The board's time ---------------------------------------------------------------

    // A moment of both clocks.
    struct Moment
    {
        Clock::time_point at;
        Clock::duration disk {};
    };
    static Moment now();
    // The board's time since the moment: the time passed less every wait for
    // the disk meanwhile.
    static Clock::duration boardTimeSince(const Moment& moment);

    // The action a flow has on the board and awaits the report of, from the
    // end of its command's exchange until its wait ends; reported: whether
    // that wait has the board's report of its success.
    struct ActionOnBoard {
        uint64_t id = 0;
        uint8_t index = 0;
        bool input = false;
        Moment answered;
        std::function<bool()> reported;
        // An input the stop cannot end (its cancel refused) whose flow gives
        // it up by itself and still owes the customer its escrow: never
        // overdue.
        std::function<bool()> endsBySelf;
    };
    void actionOnBoard(ActionOnBoard action);
    // The wait of action (id, index) ended.
    void actionOffBoard(uint64_t id, uint8_t index);
    // Whether the action a flow awaits from the board has had its time: a
    // drop or an escrow move unreported one answer wait (and its report's
    // way) of the board's time after the board answered its command, or an
    // input waiting for a coin. The action, when one is.
    std::optional<std::pair<uint64_t, uint8_t>> actionOverdue() const;
    // The drop or escrow move (transaction id, index) whose one answer wait
    // the stop has given it already: no stop of its transaction waits again.
    // Forgotten when a stop begins.
    void noteOverdue(uint64_t id, uint8_t index);
    bool isOverdue(uint64_t id, uint8_t index) const;

private:
    void watch();

    CoinBoard::Driver& driver;
    const std::chrono::milliseconds longest;
    const std::chrono::milliseconds actions;

    // The stop's begin (steady-clock ticks, 0: none) and the disk's busy time
    // then.
    std::atomic<Clock::rep> begunTicks {0};
    std::atomic<Clock::rep> diskAtBegin {0};
    std::atomic<bool> armed {false};

    std::mutex watchMutex;
    std::thread watcher;                 // under watchMutex
    std::atomic<bool> watching {false};

    mutable std::mutex onBoardMutex;
    std::optional<ActionOnBoard> onBoard;   // under onBoardMutex
    std::optional<std::pair<uint64_t, uint8_t>> overdue;   // under onBoardMutex
};
