// The stop's clock: its deadlines, the disk's time and the board's time for
// an action.

#include "engine/StopClock.h"

#include <algorithm>

#include "DiskWatch.h"
#include "coinboard/Driver.h"

namespace {

// What the stop keeps for closing the link after the settle time.
constexpr std::chrono::milliseconds StopCloseMargin {300};
// What the stop keeps after the safe stop's last exchange has been sent: an
// exchange begun just before then ends on its answer or is cut short.
constexpr std::chrono::milliseconds SafeStopReserve {1500};
// What the engine's threads get to end once the link has cut their
// exchanges short.
constexpr std::chrono::milliseconds ThreadEndMargin {500};
// How often the watch moves the link's limits on by the disk's time.
constexpr std::chrono::milliseconds DiskWatchPeriod {20};
// A board that sends nothing for this long after the stop began is silent:
// the stop sends it nothing more and cuts the exchanges on the line short,
// instead of waiting as long as for a board that answers.
constexpr std::chrono::milliseconds SilentBoardWait {5000};
// The most a finished action's report takes to reach its flow: the waiter's
// next look at the board and that exchange.
constexpr std::chrono::milliseconds ReportWay {500};
// A read of the board's records gets this much beyond the link's two answer
// waits: time for the new session after an exchange whose answers were lost.
constexpr std::chrono::milliseconds RecordReadMargin {1000};

StopClock::Clock::time_point fromTicks(StopClock::Clock::rep ticks)
{
    return StopClock::Clock::time_point(StopClock::Clock::duration(ticks));
}

} // namespace

StopClock::StopClock(CoinBoard::Driver& link, std::chrono::milliseconds longestStop,
                     std::chrono::milliseconds actionsTime)
    : driver(link)
    , longest(longestStop)
    , actions(actionsTime)
{
}

StopClock::~StopClock()
{
    endWatch();
}

// ---- The stop's deadlines -------------------------------------------------------------

void StopClock::begin()
{
    endWatch();
    {
        std::lock_guard<std::mutex> lock(onBoardMutex);
        overdue.reset();
    }
    const auto begun = Clock::now();
    diskAtBegin = waited->delayed().count();
    begunTicks = begun.time_since_epoch().count();
    armed = false;
    // Whatever the board does: nothing is sent to it once the safe stop's
    // time is over, and an exchange on the line (a pass's, a flow's, the
    // safe stop's own) ends in time for the engine's threads to end; a
    // silent board has both much sooner. The disk's time moves both.
    driver.limitExchanges(begun + safeStopBudget(), begun + longest - SettleTime - StopCloseMargin - ThreadEndMargin,
                          begun + SilentBoardWait);
    std::lock_guard<std::mutex> lock(watchMutex);
    watching = true;
    watcher = std::thread([this] { watch(); });
}

void StopClock::arm()
{
    armed = true;
}

void StopClock::clear()
{
    endWatch();
    armed = false;
    begunTicks = 0;
}

void StopClock::endWatch()
{
    std::thread ending;
    {
        std::lock_guard<std::mutex> lock(watchMutex);
        watching = false;
        ending = std::move(watcher);
    }
    if (ending.joinable()) {
        ending.join();
    }
}

// The link keeps its limits as times of its own: they move on with the
// waited threads' disk time as it comes, and while one of them waits for the
// disk they move on with the clock, so that no exchange the call lets go
// first finds them passed.
void StopClock::watch()
{
    Clock::duration moved {};
    while (watching) {
        const Clock::duration disk = stopDiskTime();
        driver.resumeExchangeLimits(disk - moved);
        moved = disk;
        if (waited->delayedSince()) {
            driver.pauseExchangeLimits(Clock::now(), Clock::duration::zero());
        }
        std::this_thread::sleep_for(DiskWatchPeriod);
    }
    driver.resumeExchangeLimits(stopDiskTime() - moved);
}

std::optional<StopClock::Clock::time_point> StopClock::stopDeadline() const
{
    const auto begun = begunTicks.load();
    if (!armed || begun == 0) {
        return std::nullopt;
    }
    const Clock::time_point deadline = fromTicks(begun) + safeStopBudget() + stopDiskTime();
    // A board silent since the stop began has the link send it nothing
    // more from its silent time on: no wait of the stop outlasts that.
    const auto sending = driver.sendingEnds();
    return sending ? std::min(deadline, *sending) : deadline;
}

StopClock::Clock::time_point StopClock::boardWaitDeadline() const
{
    return withinStop(Clock::now() + driver.answerWait());
}

StopClock::Clock::time_point StopClock::recordDeadline() const
{
    return withinStop(Clock::now() + 2 * driver.answerWait() + RecordReadMargin);
}

StopClock::Clock::time_point StopClock::stopLockDeadline() const
{
    return withinStop(Clock::now() + 4 * driver.answerWait() + 2 * RecordReadMargin);
}

StopClock::Clock::time_point StopClock::withinStop(Clock::time_point deadline) const
{
    const auto stop = stopDeadline();
    return stop ? std::min(deadline, *stop) : deadline;
}

bool StopClock::stopDeadlinePassed() const
{
    const auto stop = stopDeadline();
    return stop && Clock::now() >= *stop;
}

bool StopClock::flowsGivenUp() const
{
    const auto stop = stopDeadline();
    return stop && Clock::now() >= *stop + ThreadEndMargin;
}

bool StopClock::flowsOutOfTime() const
{
    return Clock::now() >= fromTicks(begunTicks.load()) + actions + stopDiskTime();
}

StopClock::Clock::time_point StopClock::threadsEnd() const
{
    return fromTicks(begunTicks.load()) + longest - SettleTime - StopCloseMargin + stopDiskTime();
}

StopClock::Clock::duration StopClock::stopDiskTime() const
{
    if (begunTicks.load() == 0) {
        return Clock::duration::zero();
    }
    return waited->delayed() - Clock::duration(diskAtBegin.load());
}

DiskWatch::Charge StopClock::waitedFor() const
{
    return DiskWatch::Charge(waited);
}

StopClock::Clock::duration StopClock::hungDisk()
{
    return DiskWatch::hung();
}

std::chrono::milliseconds StopClock::safeStopBudget() const
{
    return longest - SettleTime - StopCloseMargin - ThreadEndMargin - SafeStopReserve;
}

// ---- The board's time -------------------------------------------------------------------

StopClock::Moment StopClock::now()
{
    Moment moment;
    moment.thread = DiskWatch::thisThread();
    moment.disk = moment.thread->delayed();
    moment.at = Clock::now();
    return moment;
}

StopClock::Clock::duration StopClock::boardTimeSince(const Moment& moment)
{
    const Clock::duration disk = moment.thread ? moment.thread->delayed() - moment.disk : Clock::duration::zero();
    return (Clock::now() - moment.at) - disk;
}

void StopClock::actionOnBoard(ActionOnBoard action)
{
    std::lock_guard<std::mutex> lock(onBoardMutex);
    onBoard = std::move(action);
}

void StopClock::actionOffBoard(uint64_t id, uint8_t index)
{
    std::lock_guard<std::mutex> lock(onBoardMutex);
    if (onBoard && onBoard->id == id && onBoard->index == index) {
        onBoard.reset();
    }
}

std::optional<std::pair<uint64_t, uint8_t>> StopClock::actionOverdue() const
{
    std::optional<ActionOnBoard> awaited;
    {
        std::lock_guard<std::mutex> lock(onBoardMutex);
        awaited = onBoard;
    }
    // None on the board (the flow books a report, or writes the next
    // action's record first): the disk's time, which the deadline bounds.
    // A report that carries no word of the board (its status could not be
    // read) leaves the action the board's.
    if (!awaited) {
        return std::nullopt;
    }
    if (awaited->reported && awaited->reported()) {
        return std::nullopt;
    }
    if (awaited->endsBySelf && awaited->endsBySelf()) {
        return std::nullopt;
    }
    // An input still waiting for a coin moves none of the customer's: the
    // stop ends it.
    const bool overdue = awaited->input || boardTimeSince(awaited->answered) > driver.answerWait() + ReportWay;
    return overdue ? std::make_optional(std::make_pair(awaited->id, awaited->index)) : std::nullopt;
}

void StopClock::noteOverdue(uint64_t id, uint8_t index)
{
    std::lock_guard<std::mutex> lock(onBoardMutex);
    overdue = std::make_pair(id, index);
}

bool StopClock::isOverdue(uint64_t id, uint8_t index) const
{
    std::lock_guard<std::mutex> lock(onBoardMutex);
    return overdue == std::make_pair(id, index);
}
