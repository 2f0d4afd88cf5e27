#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

// The process's waits for its disk, as one clock that every thread reads:
// a flush (an fsync of a file or of a folder) and a wait for a lock that a
// flush may hold are reported here as they begin and end, from any thread,
// under any lock. Two questions are answered from that:
//
//   - hung: how long the oldest wait still in progress has gone on, i.e.
//     since when the disk has not returned;
//   - busy: the time during which at least one wait was in progress, summed
//     since the process's first one, so that the difference of two
//     readings is the disk's share of the time between them.
//
// Safe on any thread; a wait costs one short lock at its begin and end.
class DiskWatch
{
public:
    using Clock = std::chrono::steady_clock;

    DiskWatch() = delete;

    // One wait for the disk, from construction to destruction.
    class Wait
    {
    public:
        Wait();
        ~Wait();
        Wait(const Wait&) = delete;
        Wait& operator=(const Wait&) = delete;

    private:
        uint64_t slot;
    };

    // When the oldest wait still in progress began; none while no wait runs.
    static std::optional<Clock::time_point> hungSince();
    // How long that wait has gone on now; zero while no wait runs.
    static Clock::duration hung();
    // The time with at least one wait in progress, up to now.
    static Clock::duration busy();
};
