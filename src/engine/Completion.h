#pragma once

#include <mutex>
#include <optional>

// The first report of an awaited board event that reaches the operation
// waiting for it: offered by a signal's slot (under that signal's mutex),
// looked at by the operation's poll; the two meet only here. A report is
// taken once; later ones are turned away until the completion is reset.
template <typename Report>
class Completion
{
public:
    // False when a report was there first.
    bool offer(const Report& report)
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (filled) {
            return false;
        }
        filled = true;
        taken = report;
        return true;
    }

    bool isFilled() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return filled;
    }

    // Lets the next report in: the one taken carried nothing to go on.
    void reset()
    {
        std::lock_guard<std::mutex> lock(mutex);
        filled = false;
    }

    // The report taken, if any.
    std::optional<Report> report() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return filled ? std::optional<Report>(taken) : std::nullopt;
    }

private:
    mutable std::mutex mutex;
    bool filled = false;
    Report taken {};
};
