#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

// The engine's long operations and which of them keep which from starting.
//
// An operation is admitted with a ticket of its kind and counts as running
// until the ticket ends, on whatever path its operation ends. A ticket may be
// parked, without an owner, while its operation waits for something else to
// end it: a paused sale for its accept or cancel, a reboot for the board's
// initialisation. Whoever ends it takes it up again.
//
// A running operation whose end is settled and only being announced is
// finishing: its transaction is closed, or its completion is on its way. A
// request that only finishing operations exclude waits for them, bounded,
// instead of being refused; one that a running operation excludes is refused
// at once.
class Operations
{
public:
    enum class Kind : uint8_t {
        // A sale's input flow, and its accept, cancel or recovery.
        Sale,
        // A sale whose input is paused: its accept or cancel takes it up.
        PausedSale,
        Feed,
        Output,
        Emptying,
        // A carousel's alignment, with the emptying it ends with.
        Align,
        // From the request until the board is initialised again.
        Reboot,
        FileRead,
        FileWrite,
        FirmwareUpgrade,
        // The image found in "firmwares" when the service starts.
        FirmwareInstall,
        // A change of the device settings and the engine's restart it needs.
        Settings,
        // A register content loaded from outside.
        RegisterLoad,
    };
    static constexpr std::size_t KindCount = static_cast<std::size_t>(Kind::RegisterLoad) + 1;

    // The longest a request waits for finishing operations.
    static constexpr std::chrono::milliseconds FinishingWait {2000};

    static const char* name(Kind kind);
    // Whether a running operation of kind `running` keeps one of kind
    // `requested` from starting. The relation is symmetric except for the
    // register load, which a paused sale lets in: the load ends the sale.
    static bool excludes(Kind running, Kind requested);

    class Ticket
    {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket();
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        explicit operator bool() const { return owner != nullptr; }
        // The board transaction the operation runs in now; a new one means
        // the operation goes on.
        void setTransaction(uint64_t id);
        uint64_t transaction() const;
        // The operation's end is settled; its announcement follows.
        void finish();
        void release();

    private:
        friend class Operations;
        Ticket(Operations* owner, uint64_t serial);

        Operations* owner = nullptr;
        uint64_t serial = 0;
    };

    Operations() = default;
    Operations(const Operations&) = delete;
    Operations& operator=(const Operations&) = delete;

    // Admits an operation: an empty ticket when a running one excludes it
    // (its kind in refusedBy), after waiting for finishing ones.
    Ticket begin(Kind kind, std::optional<Kind>* refusedBy = nullptr);
    // Admits the engine's own operation whatever runs: a reboot the board's
    // new layout or firmware needs.
    Ticket enter(Kind kind);
    // The kind of a running operation that would refuse one of kind `kind`
    // now; finishing operations refuse nothing.
    std::optional<Kind> refusing(Kind kind) const;
    // Whether an operation of the kind runs (parked ones included).
    bool isRunning(Kind kind) const;
    // The transaction of the running operation of the kind, 0 when none.
    uint64_t transactionOf(Kind kind) const;

    // Leaves the ticket's operation running as kind `as` without an owner.
    void park(Ticket&& ticket, Kind as);
    // Takes up the parked operation of the kind (and transaction, when not
    // 0) as it is; an empty ticket when none is parked.
    Ticket take(Kind kind, uint64_t transaction = 0);
    // Takes up the parked operation of kind `parked` in the transaction as
    // one of kind `as`, unless a running operation excludes that kind.
    Ticket claim(Kind parked, uint64_t transaction, Kind as, std::optional<Kind>* refusedBy = nullptr);
    // Takes up a parked operation of the kind that has been parked longer
    // than age.
    Ticket takeParkedOlderThan(Kind kind, std::chrono::steady_clock::duration age);
    // The board transaction id is closed: what ran in it is finishing.
    void transactionClosed(uint64_t id);

private:
    struct Entry {
        Kind kind = Kind::Sale;
        uint64_t transaction = 0;
        bool parked = false;
        bool finishing = false;
        std::chrono::steady_clock::time_point parkedAt {};
    };

    // Under mutex: the running operation that refuses kind, and whether
    // every one that does is finishing.
    struct Refusal {
        std::optional<Kind> kind;
        bool onlyFinishing = true;
    };
    Refusal refusalOf(Kind kind) const;
    // Under mutex: waits while only finishing operations refuse kind, at
    // most FinishingWait; the kind that still refuses it, if any.
    std::optional<Kind> waitAdmissible(std::unique_lock<std::mutex>& lock, Kind kind);
    Ticket add(Kind kind);
    void erase(uint64_t serial);

    mutable std::mutex mutex;
    std::condition_variable released;
    std::map<uint64_t, Entry> running;   // by serial, under mutex
    uint64_t nextSerial = 1;             // under mutex
};
