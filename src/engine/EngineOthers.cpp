// Another sender on the board's link: a transaction the files do not name,
// opened (and maybe closed) on the board by someone else while this side had
// none open. The status pass looks for one at every pass, a start before it
// goes out; either raises the flag, and register/set ends it.

#include "engine/Engine.h"

#include "common/MD5.h"

namespace {

struct BoardChain {
    Common::ErrorCode ec = Common::Success;
    uint64_t id = 0;
    CoinBoard::HardwareId head {};
};

// The board's current transaction id and chain head, read for the look
// alone: the cache keeps what the take-over and the stop read, and the
// board's own tampered flag is theirs to raise.
BoardChain readBoardChainQuietly(CoinBoard::Parser& parser)
{
    BoardChain chain;
    bool tampered = false;
    chain.ec = parser.managementTransactionStatus(chain.id, tampered, chain.head);
    return chain;
}

} // namespace

bool Engine::isOthersTransaction(uint64_t id) const
{
    return id != 0 && id != coinRegister.getLastTransactionId() && !recovery.standsIn(id);
}

bool Engine::isIntentsTransaction(uint64_t id) const
{
    return id != 0 && id != coinRegister.getLastTransactionId() && recovery.standsIn(id);
}

// Under the flow lock, the register holding no transaction open and its flag
// clear. Every transaction this side closed is in the local chain before the
// flow lock is let go, and a flag stands wherever one could not be: a board
// head the local chain does not hold is another sender's closed transaction.
// A transaction an intent on disk names is the take-over's to judge: the
// status pass's next look at the board's records takes it over.
Common::ErrorCode Engine::judgeBoardChain(uint64_t id, const HardwareId& head)
{
    if (isOthersTransaction(id)) {
        return flagOthers(id);
    }
    if (isIntentsTransaction(id)) {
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

// Under the poller's lock. While this side's own transaction is open, the
// flows and their stops meet whatever another sender appends to it; idle,
// only this look meets a transaction another sender opened. It costs one
// exchange a pass; the transaction's record is read only when the board's
// id or head moved since the last look.
void Engine::lookForOthers()
{
    if (!initialized || initializing || initializationDeferred || stopping || !driver.isActive()
        || boardReturn.setUpDue() || boardReturn.recordsDue()) {
        return;
    }
    if (coinRegister.hasActiveTransaction() || coinRegister.isTampered()) {
        // This side's own transaction moves the board's id and head, and
        // register/set restarts the chains: the next look judges them
        // afresh. A raised flag refuses every start meanwhile.
        othersSeen.reset();
        return;
    }
    // A start holds the flow lock from before its transaction opens on the
    // board until the register has it, and a stop until the local chain
    // holds it: the look never meets this side's transaction half done.
    std::unique_lock<std::mutex> flow(flowMutex, std::try_to_lock);
    if (!flow.owns_lock() || coinRegister.hasActiveTransaction() || coinRegister.isTampered()) {
        return;
    }
    const BoardChain board = readBoardChainQuietly(parser);
    if (board.ec != Common::Success) {
        return;
    }
    if (othersSeen && othersSeen->first == board.id && othersSeen->second == board.head) {
        return;
    }
    const Common::ErrorCode judged = judgeBoardChain(board.id, board.head);
    if (judged != Common::Success && judged != Common::TransactionTampered) {
        // Looked at again at the next pass: a record that could not be read,
        // or a transaction the take-over settles first.
        return;
    }
    othersSeen = std::make_pair(board.id, board.head);
}

// The id and head read here are the ones the intent carries: the board's
// transaction before this start, never to be taken for the start's own.
Common::ErrorCode Engine::othersBeforeStart(std::optional<Recovery::BoardMark>& mark)
{
    BoardChain board = readBoardChainQuietly(parser);
    if (board.ec == Common::TransmissionAuthenticationFailed) {
        // A board that has just restarted agrees a new key with the next
        // exchange.
        board = readBoardChainQuietly(parser);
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
    const BoardChain board = readBoardChainQuietly(parser);
    if (board.ec != Common::Success || isIntentsTransaction(board.id)) {
        return refused;
    }
    const Common::ErrorCode judged = judgeBoardChain(board.id, board.head);
    return judged == Common::TransactionTampered ? judged : refused;
}

// Under the flow lock.
Common::ErrorCode Engine::flagOthers(uint64_t id)
{
    const Cache::TransactionStatus record = cacheTransactionStatus(id);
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
    transactionTakeOver(id, TakeOver::Close);
    // One without an action yet holds nothing for the take-over to find.
    if (!coinRegister.isTampered()) {
        raiseTamper(TamperCause::RecordMismatch);
    }
    return Common::TransactionTampered;
}
