// The long operations running now, what each excludes, and the tickets that
// admit, park and end them.

#include "engine/Operations.h"

#include <initializer_list>

namespace {

using Kind = Operations::Kind;

bool isOneOf(Kind kind, std::initializer_list<Kind> kinds)
{
    for (const Kind k : kinds) {
        if (k == kind) {
            return true;
        }
    }
    return false;
}

// The request the operations admitted on this thread are for, and the
// operation whose end this thread announces.
thread_local Operations::Request currentRequest;
// Both are per thread: RequestScope and announce save the outer value and restore it on exit, so
// nested uses unwind in order.
thread_local std::optional<Operations::Announced> currentAnnouncement;

// Operations that move coins in a board transaction of their own.
bool isFlow(Kind kind)
{
    // PausedSale is a flow, so a paused sale that has not lapsed still refuses another flow.
    return isOneOf(kind, {Kind::Sale, Kind::PausedSale, Kind::Feed, Kind::Output, Kind::Emptying, Kind::Align,
                          Kind::EscrowReturn});
}

// Operations that hold the board's line for a file or an image.
bool isTransfer(Kind kind)
{
    return isOneOf(kind, {Kind::FileRead, Kind::FileWrite, Kind::FirmwareUpgrade, Kind::FirmwareInstall});
}

// Transactions whose operation is remembered; only a transaction left open
// by a failure stays long, and a new one comes only with a new operation.
constexpr std::size_t RememberedTransactions = 16;

} // namespace

const char* Operations::name(Kind kind)
{
    switch (kind) {
    case Kind::Sale: return "sale";
    case Kind::PausedSale: return "paused sale";
    case Kind::Feed: return "feed";
    case Kind::Output: return "output";
    case Kind::Emptying: return "emptying";
    case Kind::Align: return "alignment";
    case Kind::EscrowReturn: return "escrow return";
    case Kind::Reboot: return "reboot";
    case Kind::FileRead: return "file read";
    case Kind::FileWrite: return "file write";
    case Kind::FirmwareUpgrade: return "firmware upgrade";
    case Kind::FirmwareInstall: return "firmware installation";
    case Kind::Settings: return "device settings change";
    case Kind::RegisterLoad: return "register load";
    }
    // This is reached only for a value outside the listed kinds.
    return "operation";
}

// A reboot cuts through whatever uses the board, and a settings change
// restarts the engine under it: both run alone. Coin flows run one at a
// time, and so do transfers, which share the line; a flow and a transfer
// may run side by side. A register load replaces what a flow books; it ends
// a paused sale rather than wait for its client.
bool Operations::excludes(Kind running, Kind requested)
{
    // Reboot and Settings refuse in both directions, even against another of their own kind.
    if (isOneOf(running, {Kind::Reboot, Kind::Settings}) || isOneOf(requested, {Kind::Reboot, Kind::Settings})) {
        return true;
    }
    // A register load asked while a paused sale runs is admitted, but one asked while a sale runs
    // is refused. A running load refuses every flow, paused sale included, but no transfer.
    if (requested == Kind::RegisterLoad) {
        return running == Kind::RegisterLoad || (isFlow(running) && running != Kind::PausedSale);
    }
    if (running == Kind::RegisterLoad) {
        return isFlow(requested);
    }
    // With Feed running, a FileRead is admitted; with FileWrite running, a FirmwareUpgrade is
    // refused.
    return (isFlow(running) && isFlow(requested)) || (isTransfer(running) && isTransfer(requested));
}

// ---- Requests ---------------------------------------------------------------------------

Operations::RequestScope::RequestScope(Request request)
    : previous(std::move(currentRequest))
{
    // Operations that add or claim later on this thread take this request as their own.
    currentRequest = std::move(request);
}

Operations::RequestScope::~RequestScope()
{
    currentRequest = std::move(previous);
}

std::optional<Operations::Announced> Operations::announced()
{
    return currentAnnouncement;
}

void Operations::announce(const std::optional<Announced>& as, const std::function<void()>& body)
{
    // Restored however body ends: the thread may announce again later.
    struct Restore {
        std::optional<Announced> outer;
        ~Restore() { currentAnnouncement = std::move(outer); }
    } restore {std::move(currentAnnouncement)};
    // An empty value clears the announcement while body runs.
    currentAnnouncement = as;
    body();
}

// ---- Tickets ---------------------------------------------------------------------------

Operations::Ticket::Ticket(Operations* owner, uint64_t serial)
    : owner(owner)
    , serial(serial)
{
}

Operations::Ticket::Ticket(Ticket&& other) noexcept
    : owner(other.owner)
    , serial(other.serial)
{
    // With a null owner, the moved-from ticket's destructor and release do nothing.
    other.owner = nullptr;
}

Operations::Ticket& Operations::Ticket::operator=(Ticket&& other) noexcept
{
    if (this != &other) {
        // The entry this ticket held is erased before it takes the other's, so it is never left
        // running without an owner.
        release();
        owner = other.owner;
        serial = other.serial;
        other.owner = nullptr;
    }
    return *this;
}

Operations::Ticket::~Ticket()
{
    release();
}

void Operations::Ticket::setTransaction(uint64_t id)
{
    if (owner == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        Entry& entry = owner->running.at(serial);
        // A new transaction clears finishing, because the operation goes on. noteTransaction
        // records the kind so kindIn can answer for this id.
        entry.transaction = id;
        entry.finishing = false;
        owner->noteTransaction(id, entry.kind);
    }
    // A request waiting for it to finish learns that it goes on.
    owner->released.notify_all();
}

uint64_t Operations::Ticket::transaction() const
{
    if (owner == nullptr) {
        return 0;
    }
    std::lock_guard<std::mutex> lock(owner->mutex);
    // The result is 0 for an empty ticket or before a transaction is set.
    return owner->running.at(serial).transaction;
}

void Operations::Ticket::finish()
{
    if (owner == nullptr) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(owner->mutex);
        // While finishing, the entry makes begin wait up to FinishingWait instead of refusing at
        // once, and askStop and drives skip it.
        owner->running.at(serial).finishing = true;
    }
    owner->released.notify_all();
}

bool Operations::Ticket::stopAsked() const
{
    if (owner == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(owner->mutex);
    return owner->running.at(serial).stopAsked;
}

bool Operations::Ticket::stopIsAutomatic() const
{
    if (owner == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(owner->mutex);
    return owner->running.at(serial).stopAutomatic;
}

bool Operations::Ticket::holdStop()
{
    if (owner == nullptr) {
        return false;
    }
    std::lock_guard<std::mutex> lock(owner->mutex);
    // Once holds are refused, the caller gets false and the entry's flag is left untouched.
    if (owner->stopHoldsRefused) {
        return false;
    }
    owner->running.at(serial).holdsStop = true;
    return true;
}

void Operations::Ticket::letStop()
{
    if (owner == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(owner->mutex);
    owner->running.at(serial).holdsStop = false;
}

std::optional<Operations::Announced> Operations::Ticket::announcement() const
{
    if (owner == nullptr) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> lock(owner->mutex);
    const Entry& entry = owner->running.at(serial);
    // After a claim, this carries the claiming kind and request.
    return Announced {entry.kind, entry.request};
}

void Operations::Ticket::announce(const std::function<void()>& body) const
{
    Operations::announce(announcement(), body);
}

void Operations::Ticket::complete(const std::function<void()>& body)
{
    // Released however body ends: a failing announcement must not keep the
    // operation running.
    struct Release {
        Ticket& ticket;
        ~Release() { ticket.release(); }
    } releaseAtEnd {*this};
    // finish comes before body, so requests waiting during the announcement see the operation as
    // finishing.
    finish();
    announce(body);
}

void Operations::Ticket::release()
{
    if (owner == nullptr) {
        return;
    }
    // erase takes the mutex itself, so release must never be called with it held. Clearing owner
    // makes a second release do nothing.
    owner->erase(serial);
    owner = nullptr;
}

// ---- The gate --------------------------------------------------------------------------

bool Operations::lapsed(const Entry& entry, std::chrono::steady_clock::time_point now)
{
    // Only a parked entry with a deadline can lapse. One parked without a keepOut never lapses and
    // keeps excluding. A lapsed entry stays in running until it is taken, claimed or erased.
    return entry.parked && entry.keepsOutUntil && now >= *entry.keepsOutUntil;
}

void Operations::noteTransaction(uint64_t id, Kind kind)
{
    // Id 0 stands for no transaction and is never recorded. The loop keeps at most
    // RememberedTransactions ids.
    if (id == 0) {
        return;
    }
    ranIn[id] = kind;
    while (ranIn.size() > RememberedTransactions) {
        ranIn.erase(ranIn.begin());
    }
}

Operations::Refusal Operations::refusalOf(Kind kind) const
{
    Refusal refusal;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& entry : running) {
        if (lapsed(entry.second, now) || !excludes(entry.second.kind, kind)) {
            continue;
        }
        // The first excluder sets the kind, and a non-finishing one replaces it and ends the scan.
        // With a finishing Sale and a FileWrite running, a Feed gets kind Sale with onlyFinishing
        // untouched, since FileWrite does not exclude it.
        if (!refusal.kind || !entry.second.finishing) {
            refusal.kind = entry.second.kind;
        }
        if (!entry.second.finishing) {
            refusal.onlyFinishing = false;
            break;
        }
    }
    return refusal;
}

std::optional<Operations::Kind> Operations::waitAdmissible(std::unique_lock<std::mutex>& lock, Kind kind)
{
    // The deadline is fixed once, so spurious wakes and repeated notifications never stretch the
    // total wait past FinishingWait.
    const auto deadline = std::chrono::steady_clock::now() + FinishingWait;
    for (;;) {
        const Refusal refusal = refusalOf(kind);
        // An empty result means admissible. A non-finishing excluder refuses at once; after a
        // timeout, one last check decides.
        if (!refusal.kind || !refusal.onlyFinishing) {
            return refusal.kind;
        }
        if (released.wait_until(lock, deadline) == std::cv_status::timeout) {
            return refusalOf(kind).kind;
        }
    }
}

Operations::Ticket Operations::add(Kind kind)
{
    // The caller holds the mutex. Serials only grow, so one is never reused while this object
    // lives.
    const uint64_t serial = nextSerial++;
    Entry& entry = running[serial];
    entry.kind = kind;
    entry.request = currentRequest;
    return Ticket(this, serial);
}


void Operations::erase(uint64_t serial)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        running.erase(serial);
    }
    // The waiters are woken after the lock is let go.
    released.notify_all();
}

Operations::Ticket Operations::begin(Kind kind, std::optional<Kind>* refusedBy)
{
    std::unique_lock<std::mutex> lock(mutex);
    const std::optional<Kind> refusal = waitAdmissible(lock, kind);
    // The result is written on success as well, so the caller can read it either way.
    if (refusedBy != nullptr) {
        *refusedBy = refusal;
    }
    if (refusal) {
        return Ticket();
    }
    return add(kind);
}

Operations::Ticket Operations::enter(Kind kind)
{
    // No exclusion is checked here: the operation is admitted whatever runs.
    std::lock_guard<std::mutex> lock(mutex);
    return add(kind);
}

std::optional<Operations::Kind> Operations::refusing(Kind kind) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const Refusal refusal = refusalOf(kind);
    // A refusal that comes only from finishing operations is reported as none, since begin would
    // wait for them instead of refusing.
    return refusal.onlyFinishing ? std::nullopt : refusal.kind;
}

bool Operations::isRunning(Kind kind) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& entry : running) {
        // Parked entries count until they lapse.
        if (entry.second.kind == kind && !lapsed(entry.second, now)) {
            return true;
        }
    }
    return false;
}

uint64_t Operations::transactionOf(Kind kind) const
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : running) {
        // This is the first matching entry found, parked or lapsed or not; 0 when none matches or
        // it has no transaction yet.
        if (entry.second.kind == kind) {
            return entry.second.transaction;
        }
    }
    return 0;
}

std::optional<Operations::Kind> Operations::kindIn(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto found = ranIn.find(id);
    if (found == ranIn.end()) {
        return std::nullopt;
    }
    return found->second;
}

bool Operations::drives(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : running) {
        // Only an unparked, unfinished entry drives its transaction, and id 0 is never driven.
        if (id != 0 && entry.second.transaction == id && !entry.second.parked && !entry.second.finishing) {
            return true;
        }
    }
    return false;
}

std::vector<Operations::Parked> Operations::parkedInTransactions() const
{
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Parked> parked;
    for (const auto& entry : running) {
        if (entry.second.parked && entry.second.transaction != 0) {
            parked.push_back(Parked {entry.second.kind, entry.second.transaction});
        }
    }
    return parked;
}

bool Operations::noteLapsed(Kind kind)
{
    std::lock_guard<std::mutex> lock(mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto& entry : running) {
        // Each lapse is reported once. park clears lapseNoted, so an entry parked again can be
        // noted again.
        if (entry.second.kind == kind && !entry.second.lapseNoted && lapsed(entry.second, now)) {
            entry.second.lapseNoted = true;
            return true;
        }
    }
    return false;
}

void Operations::park(Ticket&& ticket, Kind as, std::optional<std::chrono::steady_clock::duration> keepOut)
{
    if (!ticket) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        // The transaction, stopAsked, begun and request stay. The per-park fields are reset, and
        // holdsStop is cleared, so a parked entry never holds the stop.
        Entry& entry = running.at(ticket.serial);
        entry.kind = as;
        entry.parked = true;
        entry.finishing = false;
        entry.holdsStop = false;
        entry.keepsOutUntil.reset();
        entry.lapseNoted = false;
        if (keepOut) {
            entry.keepsOutUntil = std::chrono::steady_clock::now() + *keepOut;
        }
    }
    // With its owner gone, the ticket's destructor leaves the entry; it stays until take or claim
    // hands out a new ticket for it.
    ticket.owner = nullptr;
    // A request waiting for the operation as it was may find it admissible
    // as it is now.
    released.notify_all();
}

Operations::Ticket Operations::take(Kind kind, uint64_t transaction)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : running) {
        // A transaction of 0 takes any parked entry of that kind. No exclusion is checked, lapsed
        // entries can be taken, and kind and request stay as they were.
        if (entry.second.parked && entry.second.kind == kind
            && (transaction == 0 || entry.second.transaction == transaction)) {
            entry.second.parked = false;
            return Ticket(this, entry.first);
        }
    }
    return Ticket();
}

Operations::Ticket Operations::claim(Kind parked, uint64_t transaction, Kind as, std::optional<Kind>* refusedBy)
{
    std::lock_guard<std::mutex> lock(mutex);
    auto found = running.end();
    for (auto it = running.begin(); it != running.end(); ++it) {
        if (it->second.parked && it->second.kind == parked && it->second.transaction == transaction) {
            found = it;
            break;
        }
    }
    if (found == running.end()) {
        return Ticket();
    }
    const auto now = std::chrono::steady_clock::now();
    for (const auto& entry : running) {
        // Every other non-lapsed entry counts, finishing ones too, and there is no wait. refusedBy
        // is written only on a refusal, unlike in begin.
        if (entry.first != found->first && !lapsed(entry.second, now) && excludes(entry.second.kind, as)) {
            if (refusedBy != nullptr) {
                *refusedBy = entry.second.kind;
            }
            return Ticket();
        }
    }
    // Its end is now the end the claiming request asked for.
    found->second.kind = as;
    found->second.parked = false;
    found->second.request = currentRequest;
    return Ticket(this, found->first);
}

void Operations::transactionClosed(uint64_t id)
{
    if (id == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& entry : running) {
            // Parked entries in that transaction are left as they are. The id is also forgotten,
            // so kindIn no longer answers for it.
            if (!entry.second.parked && entry.second.transaction == id) {
                entry.second.finishing = true;
            }
        }
        ranIn.erase(id);
    }
    released.notify_all();
}

Operations::StopAsk Operations::askStop(Kind kind, bool automatic, uint64_t* transaction)
{
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& entry : running) {
        // One whose end is settled is past stopping: a stop asked now would
        // be answered without ever being the end announced.
        if (entry.second.parked || entry.second.finishing || entry.second.kind != kind) {
            continue;
        }
        // The transaction is reported even for Already. A repeated ask keeps the automatic flag of
        // the first.
        if (transaction != nullptr) {
            *transaction = entry.second.transaction;
        }
        if (entry.second.stopAsked) {
            return StopAsk::Already;
        }
        entry.second.stopAsked = true;
        entry.second.stopAutomatic = automatic;
        return StopAsk::Asked;
    }
    return StopAsk::NotRunning;
}

bool Operations::stopAskedIn(uint64_t transaction) const
{
    if (transaction == 0) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : running) {
        // Parked entries are not counted, even if a stop was asked of them before they were
        // parked.
        if (!entry.second.parked && entry.second.transaction == transaction && entry.second.stopAsked) {
            return true;
        }
    }
    return false;
}

void Operations::actionTaken(uint64_t transaction)
{
    if (transaction == 0) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto& entry : running) {
            if (!entry.second.parked && entry.second.transaction == transaction) {
                // Every unparked entry in the transaction is marked, and waitBegun is woken to
                // recheck.
                entry.second.begun = true;
            }
        }
    }
    released.notify_all();
}

bool Operations::waitBegun(uint64_t transaction, std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(mutex);
    // This returns true once no unparked entry of the transaction is still unbegun and unfinished,
    // including when none exists at all; it returns false at the deadline.
    return released.wait_until(lock, deadline, [this, transaction] {
        for (const auto& entry : running) {
            if (entry.second.transaction == transaction && !entry.second.parked && !entry.second.begun
                && !entry.second.finishing) {
                return false;
            }
        }
        return true;
    });
}

bool Operations::stopHeld() const
{
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& entry : running) {
        // The flag is cleared by letStop, by park, or by the entry's erasure.
        if (entry.second.holdsStop) {
            return true;
        }
    }
    return false;
}

void Operations::refuseStopHolds(bool refuse)
{
    std::lock_guard<std::mutex> lock(mutex);
    // This only affects later holdStop calls; holds already taken stay.
    stopHoldsRefused = refuse;
}
