#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The engine's long operations and which of them keep which from starting.
//
// An operation is admitted with a ticket of its kind and counts as running
// until the ticket ends, on whatever path its operation ends. A ticket may be
// parked, without an owner, while its operation waits for something else to
// end it: a paused sale for its accept or cancel, a reboot for the board's
// initialisation. Whoever ends it takes it up again. A parked operation may
// keep others out for a bounded time only: past it, it lapses and refuses
// nothing, but stays parked for whoever ends it.
//
// The board transaction an operation runs in is its ticket's: what ran in a
// transaction is known until the transaction is closed, also after the
// operation itself has ended.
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
        // The escrow's coins a flow left behind, handed back to their
        // customer or moved into the coin box.
        EscrowReturn,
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

    // Who asked for an operation, as the caller names its request (an RPC's
    // id); empty for the engine's own. An operation keeps the request that
    // admitted it, or that took it up when parked, and its end is announced
    // for that request alone.
    using Request = std::string;
    // While it lives, operations admitted on this thread are the request's.
    class RequestScope
    {
    public:
        explicit RequestScope(Request request);
        ~RequestScope();
        RequestScope(const RequestScope&) = delete;
        RequestScope& operator=(const RequestScope&) = delete;

    private:
        Request previous;
    };
    // The operation whose end (or step) is being announced on this thread:
    // its kind and its request.
    struct Announced {
        Kind kind = Kind::Sale;
        Request request;
    };
    static std::optional<Announced> announced();
    // Runs body with `as` as the operation announced on this thread: what
    // the slots of the engine's signals see while it emits its completion.
    static void announce(const std::optional<Announced>& as, const std::function<void()>& body);

    // What asking a running operation to stop came to.
    enum class StopAsk {
        // No operation of the kind runs unparked.
        NotRunning,
        // Asked now; the operation's transaction is given back.
        Asked,
        // Asked before already.
        Already,
    };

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
        // The operation ends: finished, its end announced by body as this
        // operation, and the ticket released, in that order. Body runs
        // (announced as no operation) on an empty ticket too.
        void complete(const std::function<void()>& body);
        // Whether a stop (a sale's pause, a feed's stop) was asked of this
        // operation, and whether by the engine itself.
        bool stopAsked() const;
        bool stopIsAutomatic() const;
        // The operation opens or closes its own board transaction: the
        // engine's stop waits for it until letStop (or the ticket's end).
        // False, and nothing held, once stops are no longer held off.
        bool holdStop();
        void letStop();
        // The operation as it is announced: its kind and request now.
        std::optional<Announced> announcement() const;
        // Runs body with this operation as the one announced on the thread.
        void announce(const std::function<void()>& body) const;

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
    // Whether an operation of the kind runs (parked ones included, lapsed
    // ones not).
    bool isRunning(Kind kind) const;
    // The transaction of the running operation of the kind, 0 when none.
    uint64_t transactionOf(Kind kind) const;
    // The kind of the operation that runs, or last ran, in the board
    // transaction id, as long as that transaction has not been closed.
    std::optional<Kind> kindIn(uint64_t id) const;
    // Whether an operation that is neither parked nor finishing runs in the
    // board transaction id.
    bool drives(uint64_t id) const;

    // A parked operation and the board transaction it holds.
    struct Parked {
        Kind kind = Kind::Sale;
        uint64_t transaction = 0;
    };
    // The parked operations that hold a board transaction.
    std::vector<Parked> parkedInTransactions() const;

    // Leaves the ticket's operation running as kind `as` without an owner;
    // with keepOut, it refuses others for that long at most.
    void park(Ticket&& ticket, Kind as, std::optional<std::chrono::steady_clock::duration> keepOut = std::nullopt);
    // Whether a parked operation of the kind has lapsed since the last
    // call: true once for each.
    bool noteLapsed(Kind kind);
    // Takes up the parked operation of the kind (and transaction, when not
    // 0) as it is; an empty ticket when none is parked.
    Ticket take(Kind kind, uint64_t transaction = 0);
    // Takes up the parked operation of kind `parked` in the transaction as
    // one of kind `as`, unless a running operation excludes that kind.
    Ticket claim(Kind parked, uint64_t transaction, Kind as, std::optional<Kind>* refusedBy = nullptr);
    // The board transaction id is closed: what ran in it is finishing.
    void transactionClosed(uint64_t id);

    // Whether an operation holds the engine's stop off (Ticket::holdStop).
    bool stopHeld() const;
    // While refused (the engine stops), no operation may hold it off.
    void refuseStopHolds(bool refuse);

    // Asks the unparked operation of the kind, unless it is finishing, to
    // stop at its next step;
    // automatic: asked by the engine itself (a peripheral fault). The
    // transaction it runs in is given back in transaction.
    StopAsk askStop(Kind kind, bool automatic, uint64_t* transaction = nullptr);
    // Whether a stop was asked of the operation running in the transaction.
    bool stopAskedIn(uint64_t transaction) const;
    // An action of the transaction is with the board: an operation running
    // in it has begun what it was asked for.
    void actionTaken(uint64_t transaction);
    // Waits until the operation running in the transaction has begun, has
    // been parked or ends, at most until the deadline; true unless the
    // deadline passed first.
    bool waitBegun(uint64_t transaction, std::chrono::steady_clock::time_point deadline);

private:
    struct Entry {
        Kind kind = Kind::Sale;
        uint64_t transaction = 0;
        bool parked = false;
        bool finishing = false;
        bool begun = false;
        bool holdsStop = false;
        bool stopAsked = false;
        bool stopAutomatic = false;
        Request request;
        // Parked with a bound: refuses nothing from then on.
        std::optional<std::chrono::steady_clock::time_point> keepsOutUntil;
        bool lapseNoted = false;
    };
    static bool lapsed(const Entry& entry, std::chrono::steady_clock::time_point now);
    // Under mutex: notes the transaction's operation kind.
    void noteTransaction(uint64_t id, Kind kind);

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
    bool stopHoldsRefused = false;       // under mutex
    // The kind of what ran in each transaction not closed yet, by id;
    // bounded, the oldest dropped first.
    std::map<uint64_t, Kind> ranIn;      // under mutex
};
