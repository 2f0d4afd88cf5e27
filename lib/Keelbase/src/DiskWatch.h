#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

// The process's calls to its disk, and the time they hold its threads up.
//
// A call is one system call on a file the process writes, or on its folder:
// an open, a read or write, an fsync, a close, a rename, an unlink, a mkdir, a
// folder's flush. Each is reported here as it begins and ends, from any
// thread, under any lock. A thread may also wait for a lock that another
// thread holds over such calls (the register's, HEAD's): that wait is
// reported too. Two questions are answered from that:
//
//   - hung: how long the oldest call still in progress, on any thread, has
//     gone on. Only a call hangs: a wait for a lock is never a hung disk by
//     itself, it is one only while the call its holder waits in is, and that
//     call is counted where it runs.
//   - delayed: for one thread, or for a set of threads (an account they
//     charge), the time during which at least one of them was held up by a
//     call or by a wait for a lock, so that the difference of two readings is
//     the disk's share of the time between them for those threads, and for no
//     other. Another thread's calls that none of them waited for are not
//     counted.
//
// Safe on any thread; a call costs a few short locks at its begin and end.
class DiskWatch
{
public:
    using Clock = std::chrono::steady_clock;

    DiskWatch() = delete;

    // The time during which at least one of the threads that charge it was
    // held up: overlapping delays of several threads count once. Every
    // thread charges its own (thisThread); a Charge adds another. Readable
    // from any thread, also once the threads have ended.
    class Account
    {
    public:
        Account() = default;
        Account(const Account&) = delete;
        Account& operator=(const Account&) = delete;

        // Up to now, the delay in progress included.
        Clock::duration delayed() const;
        // When the delay in progress began; none while none of its threads
        // is held up.
        std::optional<Clock::time_point> delayedSince() const;

    private:
        friend class DiskWatch;
        void begin();
        void end();

        mutable std::mutex mutex;
        int held = 0;                 // threads held up now
        Clock::time_point since {};   // while held
        Clock::duration ended {};     // the delays that ended
    };

    // One call to the disk on this thread, from construction to destruction;
    // calls nested in one count as the outer one.
    class Call
    {
    public:
        Call();
        ~Call();
        Call(const Call&) = delete;
        Call& operator=(const Call&) = delete;
    };

    // Runs body as one call to the disk and returns what it returns.
    template <typename Body>
    static auto call(Body&& body) -> decltype(body())
    {
        const Call calling;
        return body();
    }

    // A wait on this thread for a lock that another thread may hold over a
    // call to the disk, from construction to destruction.
    class LockWait
    {
    public:
        LockWait();
        ~LockWait();
        LockWait(const LockWait&) = delete;
        LockWait& operator=(const LockWait&) = delete;
    };

    // A mutex held over calls to the disk: a thread that has to wait for it
    // says so (LockWait).
    class Mutex
    {
    public:
        void lock();
        bool try_lock();
        void unlock();

    private:
        std::mutex mutex;
    };

    // While it lives, this thread's delays count on the account too; nested
    // charges of one account count once.
    class Charge
    {
    public:
        explicit Charge(std::shared_ptr<Account> account);
        ~Charge();
        Charge(const Charge&) = delete;
        Charge& operator=(const Charge&) = delete;

    private:
        std::shared_ptr<Account> account;
    };

    // The calling thread's own account: its calls and its lock waits.
    static std::shared_ptr<const Account> thisThread();

    // When the oldest call still in progress began; none while no call runs.
    static std::optional<Clock::time_point> hungSince();
    // How long that call has gone on now; zero while no call runs.
    static Clock::duration hung();

private:
    // A call or a lock wait on this thread begins or ends.
    static void delayBegins(bool call);
    static void delayEnds(bool call);
    static void charge(const std::shared_ptr<Account>& account, int by);
};
