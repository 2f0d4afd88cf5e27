// The take-over's own part: the recovery it owns, the chain records and HEAD,
// the close of a forgotten transaction, the refusal of starts while the disk
// lags, and the windows the status pass's looks keep.

#include "engine/TakeOver.h"

#include "common/MD5.h"

namespace {

using TransactionState = CoinBoard::Transaction::State;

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

Common::ErrorCode TakeOver::transactionChain(Link link, const BoardFinish& finish)
{
    return chainRecord(link, RecordJudge::Question::Chain, finish.id, finish);
}

bool TakeOver::catchUpChain(Link link, uint64_t id)
{
    std::unique_lock<std::mutex> stopLock;
    if (id == 0 || !link.host.takeStopLock(stopLock)) {
        return false;
    }
    bool chained = false;
    chainRecord(link, RecordJudge::Question::CatchUp, id, std::nullopt, &chained);
    return chained;
}

// Under the stop lock. The chain takes the record only when the board's head
// is its digest on the local head: the board chained exactly this. The
// board's head is read before anything is set, so that a board that cannot
// be read leaves the transaction open for a later take-over to chain.
Common::ErrorCode TakeOver::chainRecord(Link link, RecordJudge::Question question, uint64_t id,
                                        std::optional<BoardFinish> finish, bool* chained)
{
    using RecordJudge::Verdict;
    RecordJudge::Situation situation = link.host.situation(question, id);
    if (finish) {
        situation.expectedHead = chainDigest(link.board, *finish);
    }
    const RecordJudge::Judgement judgement = recover.judge(link.board, link.bookings, situation, link.host.recordDeadline());
    if (judgement.verdict == Verdict::Skip) {
        return judgement.answer;
    }
    if (judgement.verdict == Verdict::Fail) {
        log(Log::Error, " - Transaction Stop: the board's head not read; transaction %zu stays open",
            static_cast<size_t>(id));
        return judgement.answer;
    }
    if (!finish) {
        finish = BoardFinish {id, situation.transaction->timestamp, situation.transaction->state};
    }
    // The stop's end: the register's transaction takes the board's final
    // state, whatever the heads say. A catch-up finds it closed already.
    const bool closing = question == RecordJudge::Question::Chain;
    if (closing) {
        books.transactionStateSet(finish->state);
        log(Log::Info, "Transaction HEAD (local):  %s", Common::MD5::toString(*situation.expectedHead).c_str());
        log(Log::Info, "Transaction HEAD (remote): %s", Common::MD5::toString(situation.chain->head).c_str());
    }
    if (judgement.verdict == Verdict::ResetChain) {
        log(Log::Warning, " - Transaction Stop: blockchain does not match");
        chain.reset();
        return judgement.answer;
    }
    if (!closing) {
        log(Log::Warning, "Transaction %zu was chained on the board only; chaining it", static_cast<size_t>(id));
    } else if (link.host.pausedSale() != id && books.getVirtualEscrow().total() > 0) {
        // Coins a carousel took for a sale that nobody will accept or cancel
        // any more stay in their carousel. Booked before the chain takes the
        // record: a status pass stores HEAD as soon as the chain holds a
        // record whose books are on disk, and every booking of the close
        // must be among them.
        books.virtualEscrowToCarousel();
    }
    chainAdd(link.board, *finish);
    if (chained != nullptr) {
        *chained = true;
    }
    if (!closing) {
        return storeHead(link.bookings);
    }
    const Common::ErrorCode stored = storeHead(link.bookings);
    if (stored != Common::Success) {
        return stored;
    }
    link.host.transactionClosed(id);
    log(Log::Info, " - Transaction Stop: done");
    return Common::Success;
}

// Under the stop lock. What the register booked of the transaction stays
// booked; without the board's record it cannot be chained, and the books
// are no longer vouched for: the judgement that closes it raises the tamper
// of a transaction whose status cannot be read. The register's load then
// starts the chains over.
Common::ErrorCode TakeOver::closeForgotten(Link link, uint64_t id)
{
    log(Log::Error, "Transaction %zu is unknown to the board (replaced, or restarted without its records): closed "
                    "in the register with what it booked, not chained",
        static_cast<size_t>(id));
    if (books.getLastTransactionId() == id && books.hasActiveTransaction()) {
        books.transactionStateSet(TransactionState(TransactionState::Stop | TransactionState::Finished
                                                   | TransactionState::Error));
        if (link.host.pausedSale() != id && books.getVirtualEscrow().total() > 0) {
            books.virtualEscrowToCarousel();
        }
    }
    link.host.transactionClosed(id);
    return Common::TransactionTampered;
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
