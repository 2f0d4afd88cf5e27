// The take-over's own part: the recovery it owns, the chain records and HEAD,
// the refusal of starts while the disk lags, and the windows the status
// pass's looks keep.

#include "engine/TakeOver.h"

#include "common/MD5.h"

namespace {

// A take-over of a transaction nobody drives that failed is tried again
// after this long.
constexpr auto OrphanRetryPeriod = std::chrono::seconds(2);

} // namespace

// Logged under the engine's name: the take-over's lines are the engine's.
TakeOver::TakeOver(Register::Interface& books, const CoinBoard::HardwareConfiguration& layout, Blockchain& chain)
    : Common::Logger("Engine")
    , books(books)
    , chain(chain)
    , recover(books, layout)
{
}

Blockchain::Digest TakeOver::chainDigest(const Recovery::BoardRecords& board, const BoardFinish& finish) const
{
    return Common::MD5::calculate(Blockchain::record(finish.id, board.deviceId(), finish.timestamp, finish.state,
                                                     books.getActions(), chain.getHead()));
}

void TakeOver::chainAdd(const Recovery::BoardRecords& board, const BoardFinish& finish)
{
    chain.add(finish.id, board.deviceId(), finish.timestamp, finish.state, books.getActions());
}

Common::ErrorCode TakeOver::storeHead(Recovery::Bookings& bookings)
{
    bool waiting = false;
    const Common::ErrorCode stored = chain.storeAfter(books, &waiting);
    if (stored != Common::Success) {
        // Written again with the next look at the books.
        if (!headFailed.exchange(true)) {
            log(Log::Warning, " - Transaction Stop: Could not store blockchain head");
        }
        bookings.raiseTamper(TamperCause::HeadNotStored);
        return stored;
    }
    if (waiting) {
        if (!headWaiting.exchange(true)) {
            log(Log::Warning, "HEAD stays at the last transaction whose books reached the disk until the register "
                              "files hold the books again");
        }
        return Common::Success;
    }
    const bool waited = headWaiting.exchange(false);
    if (headFailed.exchange(false) || waited) {
        log(Log::Info, "HEAD follows the register files again");
    }
    return Common::Success;
}

bool TakeOver::booksOnDisk(Recovery::Bookings& bookings)
{
    // Tried at every status pass and every request while the disk refuses:
    // a refusal is logged as it begins and as it ends.
    const bool written = books.retryWrites();
    const bool onDisk = written && recover.retryWithdrawal();
    if (!onDisk) {
        if (!startsRefused.exchange(true)) {
            log(Log::Error, "%s: every sale, pay-out, feed, emptying and alignment is refused (228) until the disk "
                            "takes them",
                written ? "The intent of a start whose outcome is known cannot be withdrawn"
                        : "The register files are behind the books (the disk refuses writes)");
        }
        return false;
    }
    if (startsRefused.exchange(false)) {
        log(Log::Info, "The register's files hold the books and no intent is left: transactions start again");
    }
    storeHead(bookings);
    return true;
}

bool TakeOver::orphanRetryWaits() const
{
    return std::chrono::steady_clock::now() < orphanRetryAt;
}

void TakeOver::orphanTakeOverFailed()
{
    orphanRetryAt = std::chrono::steady_clock::now() + OrphanRetryPeriod;
}

bool TakeOver::othersSeen(uint64_t id, const HardwareId& head) const
{
    return seen && seen->first == id && seen->second == head;
}

void TakeOver::noteOthersSeen(uint64_t id, const HardwareId& head)
{
    seen = std::make_pair(id, head);
}

void TakeOver::forgetOthersSeen()
{
    seen.reset();
}

bool TakeOver::BooksMark::operator==(const BooksMark& other) const
{
    return lastId == other.lastId && open == other.open && tampered == other.tampered && head == other.head
        && moves == other.moves;
}

TakeOver::BooksMark TakeOver::booksMark() const
{
    BooksMark mark;
    mark.lastId = books.getLastTransactionId();
    mark.open = books.hasActiveTransaction();
    mark.tampered = books.isTampered();
    mark.head = chain.getHead();
    mark.moves = chainMoves;
    return mark;
}

bool TakeOver::isOthersTransaction(uint64_t id) const
{
    return id != 0 && id != books.getLastTransactionId() && !recover.standsIn(id);
}

bool TakeOver::isIntentsTransaction(uint64_t id) const
{
    return id != 0 && id != books.getLastTransactionId() && recover.standsIn(id);
}
