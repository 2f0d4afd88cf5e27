/*
 * Counts admitted lines per window, which opens at the first admit after the previous one ran out.
 * With 3 lines per period, the 4th and 5th are held, and the next admitted line gets held 2.
 */
#include "mqtt/WarningThrottle.h"

namespace MQTT
{

WarningThrottle::WarningThrottle(std::size_t lines, std::chrono::milliseconds period)
    : lines(lines)
    , period(period)
{
}

bool WarningThrottle::admit(std::size_t& held, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (!started || now - windowStart >= period) {
        started = true;
        windowStart = now;
        inWindow = 0;
    }
    if (inWindow >= lines) {
        ++heldBack;
        return false;
    }
    ++inWindow;
    held = heldBack;
    heldBack = 0;
    return true;
}

} // namespace MQTT
