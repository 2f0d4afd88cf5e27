// Another sender on the board's link: a transaction the files do not name,
// opened (and maybe closed) on the board by someone else while this side had
// none open. The status pass looks for one at every pass, a start before it
// goes out; either raises the flag, and register/set ends it.

#include "engine/TakeOver.h"

#include "common/MD5.h"

// Under the flow lock, the register holding no transaction open and its flag
// clear. Every transaction this side closed is in the local chain before the
// flow lock is let go, and a flag stands wherever one could not be: a board
// head the local chain does not hold is another sender's closed transaction.
// A transaction an intent on disk names is the take-over's to judge: the
// status pass's next look at the board's records takes it over.
Common::ErrorCode TakeOver::judgeBoardChain(Link link, uint64_t id, const HardwareId& head,
                                            const std::optional<RecordJudge::TransactionRecord>& record)
{
    if (isOthersTransaction(id)) {
        return flagOthers(link, id, record ? *record : link.host.readTransactionOnce(id));
    }
    if (isIntentsTransaction(id)) {
        link.board.recordsInDoubt();
        return Common::TransactionInProgress;
    }
    if (head == chain.getHead()) {
        return Common::Success;
    }
    log(Log::Error, "The board's head %s no longer follows HEAD %s: another sender on its link opened and closed a "
                    "transaction; nothing of it is booked, left to register/set",
        Common::MD5::toString(head).c_str(), Common::MD5::toString(chain.getHead()).c_str());
    link.bookings.raiseTamper(TamperCause::HeadMismatchAtInitialization);
    return Common::TransactionTampered;
}

// Under the poller's lock, before the pass's first exchange. While this
// side's own transaction is open, the flows and their stops meet whatever
// another sender appends to it; idle, only this look meets a transaction
// another sender opened, or the board's report that it is tampered. The
// pass asks the board whether it answers anyway: idle, this read asks it.
std::optional<TakeOver::OthersLook> TakeOver::beginOthersLook(Link link)
{
    if (!link.host.othersLookApplies()) {
        return std::nullopt;
    }
    OthersLook look;
    // Taken before the read: the books the read is judged against.
    look.books = booksMark();
    if (look.books.open || look.books.tampered) {
        // This side's own transaction moves the board's id and head, and
        // register/set restarts the chains: the next look judges them
        // afresh. A raised flag refuses every start meanwhile.
        forgetOthersSeen();
        return std::nullopt;
    }
    look.board = link.host.readChainQuietly();
    return look;
}

// Under the poller's lock, once the board's return is dealt with. The read
// was taken without the flow lock, so it may show a command of this side's
// that moves the board's chain (a start, a reset) half done: the board has
// it, the books not yet. Every such command is sent under the flow lock and
// holds it until the books hold what it came to. So a read is judged only
// under that lock, and only while the books stand as they stood before it:
// a command still on its way holds the lock, and one that ended since
// either moved the books with the board (a start the register's last
// transaction, a reset the local head, as a take-over does; the next pass
// reads again) or left both as they were. One whose answer was lost may
// leave the board where the books are not: this look judges that as every
// later one does.
void TakeOver::endOthersLook(Link link, const OthersLook& look)
{
    const BoardChain& board = look.board;
    if (board.ec != Common::Success || !link.host.othersLookApplies() || booksMark() != look.books) {
        return;
    }
    const bool seen = othersSeen(board.id, board.head);
    if (seen && !board.tampered) {
        return;
    }
    // The board's chain as the books leave it: nothing to judge, and no
    // request waits for the flow lock.
    const bool books = (board.id == 0 || board.id == look.books.lastId) && board.head == look.books.head;
    if (books && !board.tampered) {
        noteOthersSeen(board.id, board.head);
        return;
    }
    // Another sender's record is read before the lock as well.
    std::optional<RecordJudge::TransactionRecord> record;
    if (!board.tampered && isOthersTransaction(board.id)) {
        record = link.host.readTransactionQuietly(board.id);
    }
    const std::unique_lock<std::mutex> flow = link.host.tryFlowLock();
    if (!flow.owns_lock() || !link.host.othersLookApplies() || booksMark() != look.books) {
        return;
    }
    if (board.tampered) {
        // As a flow's read of the board's chain raises it.
        log(Log::Error, "The board reports its transaction tampered (transaction %zu); left to register/set",
            static_cast<size_t>(board.id));
        link.bookings.raiseTamper(TamperCause::BoardReportsTampered);
        return;
    }
    const Common::ErrorCode judged = judgeBoardChain(link, board.id, board.head, record);
    if (judged != Common::Success && judged != Common::TransactionTampered) {
        // Looked at again at the next pass: a record that could not be read,
        // or a transaction the take-over settles first.
        return;
    }
    noteOthersSeen(board.id, board.head);
}

// The id and head read here are the ones the intent carries: the board's
// transaction before this start, never to be taken for the start's own.
Common::ErrorCode TakeOver::othersBeforeStart(Link link, std::optional<Recovery::BoardMark>& mark)
{
    BoardChain board = link.host.readChainQuietly();
    if (board.ec == Common::TransmissionAuthenticationFailed) {
        // A board that has just restarted agrees a new key with the next
        // exchange.
        board = link.host.readChainQuietly();
    }
    if (board.ec != Common::Success) {
        log(Log::Error, " - Transaction Start: the board's transaction status not read - %s",
            Common::ec2str(board.ec).c_str());
        return board.ec;
    }
    mark = Recovery::BoardMark {board.id, board.head};
    return judgeBoardChain(link, board.id, board.head);
}

// Another sender may have opened its transaction after the look before the
// start: the board refuses a start while it holds one open.
Common::ErrorCode TakeOver::othersAfterRefusedStart(Link link, Common::ErrorCode refused)
{
    const BoardChain board = link.host.readChainQuietly();
    if (board.ec != Common::Success || isIntentsTransaction(board.id)) {
        return refused;
    }
    const Common::ErrorCode judged = judgeBoardChain(link, board.id, board.head);
    return judged == Common::TransactionTampered ? judged : refused;
}

// Under the flow lock.
Common::ErrorCode TakeOver::flagOthers(Link link, uint64_t id, const RecordJudge::TransactionRecord& record)
{
    if (record.ec != Common::Success) {
        log(Log::Warning, "Transaction %zu on the board is none of this side's; its record not read - %s",
            static_cast<size_t>(id), Common::ec2str(record.ec).c_str());
        return record.ec;
    }
    if (record.state.isFinished()) {
        log(Log::Error, "Transaction %zu was opened and closed on the board by another sender on its link: the "
                        "board's head no longer follows HEAD; nothing of it is booked, left to register/set",
            static_cast<size_t>(id));
        link.bookings.raiseTamper(TamperCause::HeadMismatchAtInitialization);
        return Common::TransactionTampered;
    }
    log(Log::Error, "Transaction %zu is open on the board, opened by another sender on its link: taken in, "
                    "nothing of it booked as this side's",
        static_cast<size_t>(id));
    // Raised before the take-over, whose reads and flushes hold the flow
    // lock: a sale, feed or pay-out that comes meanwhile is refused with 152
    // at once instead of waiting for them. The take-over finds the flag
    // raised for whatever of the transaction it meets.
    link.bookings.raiseTamper(TamperCause::RecordMismatch);
    takingIn = true;
    transactionTakeOver(link, id, How::Close);
    takingIn = false;
    // One the take-over could not close says so itself (left to register/set,
    // or to the next look at a transaction nobody drives).
    if (books.getLastTransactionId() == id && !books.hasActiveTransaction()) {
        log(Log::Warning, "Transaction %zu of another sender is closed; the tamper flag is left to register/set",
            static_cast<size_t>(id));
    }
    return Common::TransactionTampered;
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
    return lastId == other.lastId && open == other.open && tampered == other.tampered && head == other.head;
}

TakeOver::BooksMark TakeOver::booksMark() const
{
    BooksMark mark;
    mark.lastId = books.getLastTransactionId();
    mark.open = books.hasActiveTransaction();
    mark.tampered = books.isTampered();
    mark.head = chain.getHead();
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
