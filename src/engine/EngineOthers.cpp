// Another sender on the board's link: a transaction the files do not name,
// opened (and maybe closed) on the board by someone else while this side had
// none open. The status pass looks for one at every pass, a start before it
// goes out; either raises the flag, and register/set ends it.

#include "engine/Engine.h"
#include "engine/EngineShared.h"

#include "common/MD5.h"

namespace {

// A transaction's record read for the look alone, before the flow lock: the
// cache's record is the flows' and the take-over's.
Cache::TransactionStatus readRecordQuietly(CoinBoard::Parser& parser, uint64_t id)
{
    return EngineShared::readTransactionStatus(parser, id);
}

} // namespace

Engine::BoardChain Engine::readBoardChainQuietly()
{
    BoardChain chain;
    chain.ec = parser.managementTransactionStatus(chain.id, chain.tampered, chain.head);
    return chain;
}

// Under the flow lock, the register holding no transaction open and its flag
// clear. Every transaction this side closed is in the local chain before the
// flow lock is let go, and a flag stands wherever one could not be: a board
// head the local chain does not hold is another sender's closed transaction.
// A transaction an intent on disk names is the take-over's to judge: the
// status pass's next look at the board's records takes it over.
Common::ErrorCode Engine::judgeBoardChain(uint64_t id, const HardwareId& head,
                                          const std::optional<Cache::TransactionStatus>& record)
{
    if (boardTakeOver.isOthersTransaction(id)) {
        return flagOthers(id, record ? *record : cacheTransactionStatus(id));
    }
    if (boardTakeOver.isIntentsTransaction(id)) {
        boardCameBack(BoardReturn::Seen::RecordsInDoubt);
        return Common::TransactionInProgress;
    }
    if (head == blockchain.getHead()) {
        return Common::Success;
    }
    log(Log::Error, "The board's head %s no longer follows HEAD %s: another sender on its link opened and closed a "
                    "transaction; nothing of it is booked, left to register/set",
        Common::MD5::toString(head).c_str(), Common::MD5::toString(blockchain.getHead()).c_str());
    raiseTamper(TamperCause::HeadMismatchAtInitialization);
    return Common::TransactionTampered;
}

bool Engine::othersLookApplies() const
{
    return initialized && !initializing && !initializationDeferred && !stopping && driver.isActive()
        && !boardReturn.setUpDue() && !boardReturn.recordsDue();
}

// Under the poller's lock, before the pass's first exchange. While this
// side's own transaction is open, the flows and their stops meet whatever
// another sender appends to it; idle, only this look meets a transaction
// another sender opened, or the board's report that it is tampered. The
// pass asks the board whether it answers anyway: idle, this read asks it.
std::optional<Engine::OthersLook> Engine::beginOthersLook()
{
    if (!othersLookApplies()) {
        return std::nullopt;
    }
    OthersLook look;
    // Taken before the read: whatever of this side moves the board's chain
    // during the read moves the books too.
    look.books = boardTakeOver.booksMark();
    if (look.books.open || look.books.tampered) {
        // This side's own transaction moves the board's id and head, and
        // register/set restarts the chains: the next look judges them
        // afresh. A raised flag refuses every start meanwhile.
        boardTakeOver.forgetOthersSeen();
        return std::nullopt;
    }
    look.board = readBoardChainQuietly();
    return look;
}

// Under the poller's lock, once the board's return is dealt with. The read
// was taken without the flow lock: a start holds that lock from before its
// transaction opens on the board until the register has it, so the read may
// show this side's start half done. Only a read taken while the books stood
// as they stand now is judged: a start, a take-over or a reset during the
// read moved them (or the count of this side's moves), and the next pass
// reads again.
void Engine::endOthersLook(const OthersLook& look)
{
    const BoardChain& board = look.board;
    if (board.ec != Common::Success || !othersLookApplies() || boardTakeOver.booksMark() != look.books) {
        return;
    }
    const bool seen = boardTakeOver.othersSeen(board.id, board.head);
    if (seen && !board.tampered) {
        return;
    }
    // The board's chain as the books leave it: nothing to judge, and no
    // request waits for the flow lock.
    const bool books = (board.id == 0 || board.id == look.books.lastId) && board.head == look.books.head;
    if (books && !board.tampered) {
        boardTakeOver.noteOthersSeen(board.id, board.head);
        return;
    }
    // Another sender's record is read before the lock as well.
    std::optional<Cache::TransactionStatus> record;
    if (!board.tampered && boardTakeOver.isOthersTransaction(board.id)) {
        record = readRecordQuietly(parser, board.id);
    }
    std::unique_lock<std::mutex> flow(flowMutex, std::try_to_lock);
    if (!flow.owns_lock() || !othersLookApplies() || boardTakeOver.booksMark() != look.books) {
        return;
    }
    if (board.tampered) {
        // As a flow's read of the board's chain raises it.
        log(Log::Error, "The board reports its transaction tampered (transaction %zu); left to register/set",
            static_cast<size_t>(board.id));
        raiseTamper(TamperCause::BoardReportsTampered);
        return;
    }
    const Common::ErrorCode judged = judgeBoardChain(board.id, board.head, record);
    if (judged != Common::Success && judged != Common::TransactionTampered) {
        // Looked at again at the next pass: a record that could not be read,
        // or a transaction the take-over settles first.
        return;
    }
    boardTakeOver.noteOthersSeen(board.id, board.head);
}

// The id and head read here are the ones the intent carries: the board's
// transaction before this start, never to be taken for the start's own.
Common::ErrorCode Engine::othersBeforeStart(std::optional<Recovery::BoardMark>& mark)
{
    BoardChain board = readBoardChainQuietly();
    if (board.ec == Common::TransmissionAuthenticationFailed) {
        // A board that has just restarted agrees a new key with the next
        // exchange.
        board = readBoardChainQuietly();
    }
    if (board.ec != Common::Success) {
        log(Log::Error, " - Transaction Start: the board's transaction status not read - %s",
            Common::ec2str(board.ec).c_str());
        return board.ec;
    }
    mark = Recovery::BoardMark {board.id, board.head};
    return judgeBoardChain(board.id, board.head);
}

// Another sender may have opened its transaction after the look before the
// start: the board refuses a start while it holds one open.
Common::ErrorCode Engine::othersAfterRefusedStart(Common::ErrorCode refused)
{
    const BoardChain board = readBoardChainQuietly();
    if (board.ec != Common::Success || boardTakeOver.isIntentsTransaction(board.id)) {
        return refused;
    }
    const Common::ErrorCode judged = judgeBoardChain(board.id, board.head);
    return judged == Common::TransactionTampered ? judged : refused;
}

// Under the flow lock.
Common::ErrorCode Engine::flagOthers(uint64_t id, const Cache::TransactionStatus& record)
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
        raiseTamper(TamperCause::HeadMismatchAtInitialization);
        return Common::TransactionTampered;
    }
    log(Log::Error, "Transaction %zu is open on the board, opened by another sender on its link: taken in, "
                    "nothing of it booked as this side's, left to register/set",
        static_cast<size_t>(id));
    // Raised before the take-over, whose reads and flushes hold the flow
    // lock: a sale, feed or pay-out that comes meanwhile is refused with 152
    // at once instead of waiting for them. The take-over finds the flag
    // raised for whatever of the transaction it meets.
    raiseTamper(TamperCause::RecordMismatch);
    transactionTakeOver(id, TakeOver::Close);
    return Common::TransactionTampered;
}
