#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>

namespace MQTT
{

// Lets at most a number of lines through per period and counts the ones it
// holds back, so that the next line let through can say how many went
// unwritten: an outage cannot flood the log, and no failure goes unseen.
class WarningThrottle
{
public:
    using Clock = std::chrono::steady_clock;

    WarningThrottle(std::size_t lines, std::chrono::milliseconds period);

    // True when a line may be written now; held then says how many lines
    // were held back since the last one let through.
    bool admit(std::size_t& held, Clock::time_point now = Clock::now());

private:
    const std::size_t lines;
    const std::chrono::milliseconds period;
    std::mutex mutex;
    bool started = false;
    Clock::time_point windowStart;
    std::size_t inWindow = 0;
    std::size_t heldBack = 0;
};

} // namespace MQTT
