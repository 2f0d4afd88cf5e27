#include "DiskWatch.h"

#include <algorithm>
#include <map>
#include <mutex>

namespace {

struct Watch
{
    std::mutex mutex;
    // The waits in progress by their slot, which grows with every wait: the
    // first entry is the oldest.
    std::map<uint64_t, DiskWatch::Clock::time_point> running;
    uint64_t nextSlot = 0;
    // The busy time of the spans that ended, and the begin of the one in
    // progress (while running is not empty).
    DiskWatch::Clock::duration ended {};
    DiskWatch::Clock::time_point spanBegun {};
};

Watch& watch()
{
    // Never destroyed: a flush on a thread that outlives main's return
    // still finds it.
    static Watch* const instance = new Watch;
    return *instance;
}

} // namespace

DiskWatch::Wait::Wait()
{
    Watch& w = watch();
    // Read under the lock, so that the spans' ends never come before
    // their begins.
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto now = Clock::now();
    slot = w.nextSlot++;
    if (w.running.empty()) {
        w.spanBegun = now;
    }
    w.running.emplace(slot, now);
}

DiskWatch::Wait::~Wait()
{
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto now = Clock::now();
    w.running.erase(slot);
    if (w.running.empty()) {
        w.ended += now - w.spanBegun;
    }
}

std::optional<DiskWatch::Clock::time_point> DiskWatch::hungSince()
{
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    if (w.running.empty()) {
        return std::nullopt;
    }
    return w.running.begin()->second;
}

DiskWatch::Clock::duration DiskWatch::hung()
{
    const auto since = hungSince();
    return since ? std::max(Clock::now() - *since, Clock::duration::zero()) : Clock::duration::zero();
}

DiskWatch::Clock::duration DiskWatch::busy()
{
    Watch& w = watch();
    std::lock_guard<std::mutex> lock(w.mutex);
    const auto now = Clock::now();
    return w.running.empty() ? w.ended : w.ended + (now - w.spanBegun);
}
