#pragma once

// The engine's stop and its time, from one place: the stop's deadlines, the
// disk's share of the time, the hung disk's reading and the judgement that
// an action the board runs has had its time. The engine asks it and never
// computes a deadline of its own.
//
// Two clocks run here. The disk's: the time the disk holds up a set of
// threads (DiskWatch), each call to the disk and each wait for a lock held
// over one. The board's: the time passed less the disk's. An action's board
// time is measured on the thread of the flow that awaits it: its own calls
// and lock waits are not the board's, another thread's calls it does not
// wait for are. The stop's deadlines move on by the disk's time of the
// threads the stop waits for (the stop's own, the engine's workers and
// status pass, a request's thread while it opens a flow), which charge the
// clock's account (waitedFor); a request that writes a file that is not the
// stop's (a configuration) moves nothing. The hung disk is the oldest call
// to the disk that has not returned, on any thread, for whoever bounds the
// stop by it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "DiskWatch.h"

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
    // The disk's time of the threads the stop waits for since the stop
    // began; zero before any stop.
    Clock::duration stopDiskTime() const;
    // While it lives, the calling thread is one the stop waits for: its
    // calls to the disk and its waits for a lock held over one move the
    // stop's deadlines on.
    DiskWatch::Charge waitedFor() const;
    // How long the oldest call to the disk still in progress, on any thread,
    // has gone on: zero while none runs. A wait for a lock is none.
    static Clock::duration hungDisk();
    // How long the safe stop may send to the board: what is left of the
    // stop's longest once the end of an exchange begun just before then,
    // the engine's threads, the settle time and the link's close are counted.
    std::chrono::milliseconds safeStopBudget() const;

    // ---- The board's time ---------------------------------------------------------------

    // A moment of both clocks, on the thread that takes it.
    struct Moment
    {
        Clock::time_point at;
        // That thread's own disk time, readable from any thread.
        std::shared_ptr<const DiskWatch::Account> thread;
        Clock::duration disk {};
    };
    static Moment now();
    // The board's time since the moment, from any thread: the time passed
    // less the disk's time of the moment's thread meanwhile (its calls to
    // the disk and its waits for a lock held over one).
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

    // The threads the stop waits for, and their disk time.
    const std::shared_ptr<DiskWatch::Account> waited = std::make_shared<DiskWatch::Account>();
    // The stop's begin (steady-clock ticks, 0: none) and the waited threads'
    // disk time then.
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
