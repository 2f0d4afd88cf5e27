#include "DiskWatch.h"

#include <algorithm>
#include <atomic>
#include <utility>
#include <vector>

namespace {

using Clock = DiskWatch::Clock;

struct ThreadState;

// Every thread that has met the disk, for the hung reading.
struct Registry
{
    std::mutex mutex;
    std::vector<ThreadState*> threads;
};

Registry& registry()
{
    // Never destroyed: a thread that outlives main's return still finds it.
    static Registry* const instance = new Registry;
    return *instance;
}

// Set as the thread's state goes at the thread's end: a call made later
// (from another thread-local's destructor) is not watched. Trivially
// destroyed, so readable to the thread's last instruction.
thread_local bool threadEnded = false;

struct ThreadState
{
    ThreadState()
    {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        r.threads.push_back(this);
    }
    ~ThreadState()
    {
        Registry& r = registry();
        {
            std::lock_guard<std::mutex> lock(r.mutex);
            r.threads.erase(std::remove(r.threads.begin(), r.threads.end(), this), r.threads.end());
        }
        threadEnded = true;
    }
    ThreadState(const ThreadState&) = delete;
    ThreadState& operator=(const ThreadState&) = delete;

    const std::shared_ptr<DiskWatch::Account> own = std::make_shared<DiskWatch::Account>();
    // Calls and lock waits in progress, nested ones included; only this
    // thread touches them.
    int delays = 0;
    int calls = 0;
    // The begin of the outermost call in progress (steady-clock ticks), 0
    // while none: the hung reading looks at it from any thread.
    std::atomic<Clock::rep> callSince {0};
    // The accounts this thread charges besides its own, with how many
    // charges of each are live.
    std::vector<std::pair<std::shared_ptr<DiskWatch::Account>, int>> charged;
};

ThreadState* thisState()
{
    if (threadEnded) {
        return nullptr;
    }
    thread_local ThreadState state;
    return &state;
}

} // namespace

// ---- Account -----------------------------------------------------------------------------

// The clock is read under the account's lock, so that of two threads the
// delay of one never ends before the other's begins.
void DiskWatch::Account::begin()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (held++ == 0) {
        since = Clock::now();
    }
}

void DiskWatch::Account::end()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (--held == 0) {
        ended += Clock::now() - since;
    }
}

DiskWatch::Clock::duration DiskWatch::Account::delayed() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return held > 0 ? ended + (Clock::now() - since) : ended;
}

std::optional<DiskWatch::Clock::time_point> DiskWatch::Account::delayedSince() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return held > 0 ? std::make_optional(since) : std::nullopt;
}

// ---- Delays of this thread -------------------------------------------------------------

void DiskWatch::delayBegins(bool call)
{
    ThreadState* state = thisState();
    if (state == nullptr) {
        return;
    }
    if (call && state->calls++ == 0) {
        state->callSince.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    if (state->delays++ == 0) {
        state->own->begin();
        for (const auto& entry : state->charged) {
            entry.first->begin();
        }
    }
}

void DiskWatch::delayEnds(bool call)
{
    ThreadState* state = thisState();
    if (state == nullptr) {
        return;
    }
    if (--state->delays == 0) {
        state->own->end();
        for (const auto& entry : state->charged) {
            entry.first->end();
        }
    }
    if (call && --state->calls == 0) {
        state->callSince.store(0, std::memory_order_relaxed);
    }
}

void DiskWatch::charge(const std::shared_ptr<Account>& account, int by)
{
    ThreadState* state = thisState();
    if (state == nullptr) {
        return;
    }
    auto entry = std::find_if(state->charged.begin(), state->charged.end(),
                              [&account](const auto& charged) { return charged.first == account; });
    if (entry == state->charged.end()) {
        if (by < 0) {
            return;
        }
        entry = state->charged.emplace(state->charged.end(), account, 0);
    }
    const int before = entry->second;
    entry->second += by;
    // A charge that begins or ends within a delay takes its part of it.
    if (before == 0 && state->delays > 0) {
        account->begin();
    }
    if (entry->second == 0) {
        if (state->delays > 0) {
            account->end();
        }
        state->charged.erase(entry);
    }
}

DiskWatch::Call::Call()
{
    delayBegins(true);
}

DiskWatch::Call::~Call()
{
    delayEnds(true);
}

DiskWatch::LockWait::LockWait()
{
    delayBegins(false);
}

DiskWatch::LockWait::~LockWait()
{
    delayEnds(false);
}

void DiskWatch::Mutex::lock()
{
    if (mutex.try_lock()) {
        return;
    }
    const LockWait waiting;
    mutex.lock();
}

bool DiskWatch::Mutex::try_lock()
{
    return mutex.try_lock();
}

void DiskWatch::Mutex::unlock()
{
    mutex.unlock();
}

DiskWatch::Charge::Charge(std::shared_ptr<Account> charged)
    : account(std::move(charged))
{
    charge(account, 1);
}

DiskWatch::Charge::~Charge()
{
    charge(account, -1);
}

std::shared_ptr<const DiskWatch::Account> DiskWatch::thisThread()
{
    ThreadState* state = thisState();
    // A thread at its very end has no delays left to count.
    return state != nullptr ? state->own : std::make_shared<const Account>();
}

// ---- The hung disk ------------------------------------------------------------------------

std::optional<DiskWatch::Clock::time_point> DiskWatch::hungSince()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::optional<Clock::time_point> oldest;
    for (const ThreadState* state : r.threads) {
        const Clock::rep since = state->callSince.load(std::memory_order_relaxed);
        if (since != 0 && (!oldest || Clock::time_point(Clock::duration(since)) < *oldest)) {
            oldest = Clock::time_point(Clock::duration(since));
        }
    }
    return oldest;
}

DiskWatch::Clock::duration DiskWatch::hung()
{
    const auto since = hungSince();
    return since ? std::max(Clock::now() - *since, Clock::duration::zero()) : Clock::duration::zero();
}
