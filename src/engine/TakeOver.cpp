// The board's records are the truth for money: after whatever cut an
// exchange short (answers lost, a stop, a power cut, a board restart, a link
// that comes back), the board's record of the transaction is read and taken
// over into the register here, in one place: the take-over, the board's
// set-up take-over, the look for a transaction nobody drives, the chain
// records and HEAD, and the close of a transaction the board no longer
// knows. What a record or an answer means is RecordJudge's to say: judge()
// asks it, through the recovery, and raises what it finds. The look for
// another sender is in TakeOverOthers.cpp.

#include "engine/TakeOver.h"

#include <string>
#include <vector>

#include "String.h"
#include "common/MD5.h"
#include "engine/EngineShared.h"

namespace {

using namespace EngineShared;
using CoinBoard::Transaction::Action;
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

RecordJudge::Judgement TakeOver::judge(Link link, RecordJudge::Situation& situation, Deadline deadline)
{
    return recover.judge(link.board, link.bookings, situation, deadline);
}

// ---- The take-over ----------------------------------------------------------------

// A proof of what the register's files lack is searched for with the locks
// let go (proveAhead), once; the take-over then runs again and finds it.
Common::ErrorCode TakeOver::transactionTakeOver(Link link, uint64_t id, How how, bool ignoreStateError)
{
    if (id == 0) {
        return Common::Success;
    }
    for (bool searched = false;; searched = true) {
        std::unique_lock<std::mutex> stopLock;
        if (!link.host.takeStopLock(stopLock)) {
            return Common::TransactionInProgress;
        }
        recover.roundBegins(!searched);
        const Common::ErrorCode ec = takeOverHoldingLock(link, id, how, ignoreStateError);
        if (recover.roundEnds(id, ec, searched) == Recovery::Answer::Done) {
            return ec;
        }
        // The round asked for the proof of this transaction.
        stopLock.unlock();
        proveAhead(link, id);
    }
}

Common::ErrorCode TakeOver::takeOverHoldingLock(Link link, uint64_t id, How how, bool ignoreStateError)
{
    using RecordJudge::Reading;
    using RecordJudge::Verdict;
    const auto deadline = link.host.recordDeadline();
    RecordJudge::Situation situation = link.host.situation(RecordJudge::Question::TakeOver, id);
    const RecordJudge::Judgement judgement = judge(link, situation, deadline);
    switch (judgement.verdict) {
    case Verdict::CloseForgotten:
        return closeForgotten(link, id);
    case Verdict::Fail:
        if (judgement.reading == Reading::Busy) {
            log(Log::Error, "Take-over of transaction %zu: the register's transaction %zu is still open",
                static_cast<size_t>(id), static_cast<size_t>(situation.registerId));
        } else if (judgement.reading != Reading::ChainUnread) {
            log(Log::Error, "Take-over of transaction %zu: its record not read - %s", static_cast<size_t>(id),
                ecName(judgement.answer).c_str());
        }
        return judgement.answer;
    case Verdict::Skip:
        return judgement.answer;
    case Verdict::ChainBehind: {
        chainRecord(link, RecordJudge::Question::CatchUp, id, std::nullopt);
        return Common::Success;
    }
    case Verdict::Adopt: {
        const Common::ErrorCode taken =
            recover.takeIn(link.board, link.bookings, id, situation,
                           link.host.situation(RecordJudge::Question::TakeOverMissing, id, 1), chain.getHead(),
                           deadline);
        if (taken != Common::Success) {
            return taken;
        }
        break;
    }
    default:
        break;
    }

    RecordJudge::TransactionRecord board;
    const Common::ErrorCode taken = takeOverActions(link, id, board, deadline);
    if (taken != Common::Success) {
        return taken;
    }
    RecordJudge::Situation end = link.host.situation(RecordJudge::Question::TakeOverEnd, id);
    end.transaction = board;
    end.errorExcused = link.host.ignoresStateError(id, ignoreStateError);
    if (judge(link, end, deadline).verdict != Verdict::Chain) {
        if (how == How::Book) {
            return Common::Success;
        }
        return link.host.stopHoldingLock(id, ignoreStateError);
    }
    log(Log::Info, "Transaction %zu was finished on the board; taking it over", static_cast<size_t>(id));
    return transactionChain(link, BoardFinish {id, board.timestamp, board.state});
}

// Under the stop lock. The register's records and the board's meet here in
// order, so that the register's list of actions becomes the board's: what the
// chain record hashes must be what the board hashed.
Common::ErrorCode TakeOver::takeOverActions(Link link, uint64_t id, RecordJudge::TransactionRecord& board,
                                            Deadline deadline)
{
    using RecordJudge::Question;
    using RecordJudge::Reading;
    using RecordJudge::Verdict;
    // A live action between its push and the board's answer is left alone
    // until its command is resolved; the board's count of actions is read
    // after that, so that it holds every command the register recorded.
    const std::unique_lock<std::mutex> records = link.host.lockRecords();
    const std::string prefix = " - take-over";
    board = link.board.readTransaction(id, deadline);
    const RecordJudge::TransactionRecord record = board;
    {
        RecordJudge::Situation situation = link.host.situation(Question::TakeOverRecord, id);
        situation.transaction = record;
        const RecordJudge::Judgement judgement = judge(link, situation, deadline);
        if (judgement.verdict == Verdict::Fail) {
            log(Log::Error, "%s: transaction %zu not read - %s", prefix.c_str(), static_cast<size_t>(id),
                ecName(judgement.answer).c_str());
            return judgement.answer;
        }
    }
    for (size_t k = 1; k <= board.actions; ++k) {
        const auto index = static_cast<uint8_t>(k);
        RecordJudge::Situation situation = link.host.situation(Question::TakeOverAction, id, k);
        situation.transaction = record;
        const RecordJudge::Judgement judgement = judge(link, situation, deadline);
        if (judgement.verdict == Verdict::Skip) {
            continue;
        }
        if (judgement.verdict == Verdict::ProveMissing) {
            return bookMissingActions(link, id, board, deadline);
        }
        // A record the register keeps of another sender's action is judged
        // without reading the board's.
        const Action read = situation.action ? situation.action->action : Action();
        if (judgement.verdict == Verdict::LeaveToStop) {
            log(Log::Warning, "%s: action %zu (%s) of transaction %zu is not in the register; booked once the board "
                              "has finished the transaction",
                prefix.c_str(), k, Action::typeToStr(read.type).c_str(), static_cast<size_t>(id));
            break;
        }
        switch (judgement.verdict) {
        case Verdict::Fail:
            if (judgement.reading == Reading::Mismatched) {
                log(Log::Error, "%s: action %zu of transaction %zu is %s on the board, %s in the register",
                    prefix.c_str(), k, static_cast<size_t>(id), Action::typeToStr(read.type).c_str(),
                    Action::typeToStr(*situation.registerType).c_str());
            } else if (judgement.reading == Reading::Foreign) {
                log(Log::Error, "%s: action %zu of transaction %zu is another sender's on the board's link: nothing "
                                "of it is booked",
                    prefix.c_str(), k, static_cast<size_t>(id));
                if (k == books.getActionCount() + 1) {
                    // Kept as another sender's record (no argument, no
                    // coin), so that the files say so too: a later start
                    // must not take it for one whose record the disk
                    // refused.
                    Action other = read;
                    other.args.clear();
                    books.actionPush(other);
                }
            } else {
                log(Log::Error, "%s: action %zu of transaction %zu not read - %s", prefix.c_str(), k,
                    static_cast<size_t>(id), ecName(judgement.answer).c_str());
            }
            return judgement.answer;
        case Verdict::AddInput:
        case Verdict::AddInputAndBook: {
            log(Log::Error, "%s: input %zu of transaction %zu is not in the register; booked from the board",
                prefix.c_str(), k, static_cast<size_t>(id));
            Action input;
            input.type = Action::Type::Input;
            books.actionPush(input);
            if (judgement.verdict == Verdict::AddInput) {
                continue;
            }
            break;
        }
        default:
            break;
        }
        log(Log::Info, "%s: action %zu (%s) booked from the board's record (code=0x%02x, state=0x%02x)",
            prefix.c_str(), k, Action::typeToStr(read.type).c_str(), static_cast<unsigned>(read.code),
            static_cast<unsigned>(read.state.value()));
        link.bookings.bookAction(id, index, read, String::format(" - index=%02zu take-over", k),
                                 link.host.isFeedTransaction(id));
    }
    for (;;) {
        RecordJudge::Situation situation =
            link.host.situation(Question::TakeOverCount, id, books.getActionCount());
        situation.transaction = record;
        const RecordJudge::Judgement judgement = judge(link, situation, deadline);
        if (judgement.verdict == Verdict::Fail) {
            log(Log::Error, "%s: the register holds %zu actions of transaction %zu, the board %zu", prefix.c_str(),
                situation.registerActions, static_cast<size_t>(id), static_cast<size_t>(board.actions));
            return judgement.answer;
        }
        if (judgement.verdict != Verdict::TakeBack) {
            return Common::Success;
        }
        log(Log::Warning, "%s: action %zu never reached the board; taken back", prefix.c_str(),
            situation.registerActions);
        books.actionPop();
    }
}

// Under the stop lock and the record lock. The board finished transaction
// id with actions beyond those the register holds: the disk refused their
// records (or the whole transaction) before a power cut or a stop. What the
// board's chain proves is booked as the live flow books it; nothing else is.
Common::ErrorCode TakeOver::bookMissingActions(Link link, uint64_t id, const RecordJudge::TransactionRecord& board,
                                               Deadline deadline)
{
    const std::vector<Action> known = books.getActions();
    RecordJudge::Situation situation =
        link.host.situation(RecordJudge::Question::TakeOverMissing, id, known.size() + 1);
    const Recovery::Missing missing =
        recover.proveMissing(link.board, link.bookings, id, known, board, chain.getHead(), deadline, situation);
    if (missing.answer != Common::Success) {
        return missing.answer;
    }
    recover.bookFound(link.bookings, id, *missing.proof, link.host.isFeedTransaction(id));
    return Common::Success;
}

// Without the stop lock or the record lock: the search may take a while
// (a transaction without its plan), and neither a request nor the stop has
// to wait for it. The take-over that asked for it takes its locks again and
// finds the proof at hand.
void TakeOver::proveAhead(Link link, uint64_t id)
{
    const auto deadline = link.host.recordDeadline();
    const RecordJudge::TransactionRecord board = link.board.readTransaction(id, deadline);
    if (board.ec != Common::Success || !board.state.isFinished()) {
        return;
    }
    const bool registers = books.getLastTransactionId() == id;
    const std::vector<Action> known = registers ? books.getActions() : std::vector<Action>();
    RecordJudge::Situation situation =
        link.host.situation(RecordJudge::Question::TakeOverMissing, id, known.size() + 1);
    situation.transaction = board;
    recover.proof(link.board, id, known, *situation.transaction, chain.getHead(), true, deadline, situation);
}

// Under the flow lock: no start is on its way.
void TakeOver::settleIntent(Link link)
{
    const RecordJudge::ChainRecord board = link.host.cachedChain();
    if (board.ec == Common::Success) {
        recover.settle(Recovery::BoardMark {board.id, board.head}, chain.getHead());
    }
}

// The board's records come first: what it moved after this side last heard
// of it is booked into the register (a coin dropped into the escrow, taken in
// by the carousel) before the virtual escrow is settled. The physical
// escrow's coins stay booked where the board holds them: only an escrow
// move of the board's takes them out (the status pass's, once no
// transaction is open).
std::optional<Common::ErrorCode> TakeOver::takeOverBoardRecords(Link link, BoardTamper& tamper)
{
    BoardReturn::Taken records = link.host.boardReturn().take(BoardReturn::Due::Records);
    // Both chains were being restarted when the host went down (a register
    // load or a tampered board): the board's records were taken into the
    // register before, so the pair is finished first.
    if (chain.isResetMarked()) {
        log(Log::Warning, "A reset of the transaction chains was cut short: finishing it");
        link.host.resetTransactionChains();
    }
    // The read's own code: the cache may meanwhile hold another pass's
    // answer, and a Success here would leave the board uninitialised
    // without a word.
    const Common::ErrorCode chainEc = link.host.readChainUntil(link.host.recordDeadline());
    if (chainEc != Common::Success) {
        return chainEc;
    }
    // The board's identity and chain are known from here on: a stop may
    // weigh its records.
    link.host.boardRead();
    bool moved = false;
    if (books.hasActiveTransaction()) {
        transactionTakeOver(link, books.getLastTransactionId(), How::Close);
        moved = true;
    }
    const uint64_t onBoard = link.host.cachedChain().id;
    if (onBoard != 0 && onBoard != books.getLastTransactionId()) {
        transactionTakeOver(link, onBoard, How::Close);
        moved = true;
    }
    // The host may have gone down between the register's end of its last
    // transaction and HEAD.
    if (!books.hasActiveTransaction() && catchUpChain(link, books.getLastTransactionId())) {
        moved = true;
    }

    books.virtualEscrowToCarousel();

    if (moved) {
        link.host.readChainOnce();
    }
    settleIntent(link);
    const Cache::Pair<bool> tampered = link.host.cachedTampered();
    tamper.ec = tampered.ec;
    tamper.tampered = tampered.ec == Common::Success && tampered.value;
    if (tamper.tampered) {
        const uint64_t id = link.host.cachedChain().id;
        if (!books.hasActiveTransaction() || books.getLastTransactionId() != id) {
            transactionTakeOver(link, id, How::Close);
        }
        link.host.resetTransactionChains();
        // A reset moved the board's head: the head check compares with the
        // head the board has now.
        link.host.readChainOnce();
    }
    records.looked();
    return std::nullopt;
}

// ---- A transaction nobody drives ----------------------------------------------------

// Under the poller's lock. A take-over that fails is tried again a little
// later, not at every pass: the board is asked nothing meanwhile. The note of
// the board's records stays due until their look has gone through.
void TakeOver::takeOverOrphan(Link link)
{
    BoardReturn& boardReturn = link.host.boardReturn();
    const bool registerOpen = books.hasActiveTransaction();
    if ((!registerOpen && !boardReturn.recordsDue()) || orphanRetryWaits()) {
        return;
    }
    BoardReturn::Taken records = boardReturn.take(BoardReturn::Due::Records);
    const std::unique_lock<std::mutex> flow = link.host.tryFlowLock();
    if (!flow.owns_lock() || !link.host.boardReachable()) {
        return;
    }
    if (books.hasActiveTransaction()) {
        const uint64_t id = books.getLastTransactionId();
        if (link.host.isDriven(id)) {
            return;
        }
        if (recover.leftToRegisterSet(id)) {
            return;
        }
        log(Log::Warning, "Transaction %zu is driven by nobody; taking it over", static_cast<size_t>(id));
        if (transactionTakeOver(link, id, How::Close) != Common::Success) {
            orphanTakeOverFailed();
        }
        return;
    }
    if (link.host.readChainUntil(link.host.answerDeadline()) != Common::Success) {
        return;
    }
    const RecordJudge::ChainRecord board = link.host.cachedChain();
    const uint64_t known = books.getLastTransactionId();
    if (board.id != 0 && board.id != known) {
        if (recover.leftToRegisterSet(board.id)) {
            return;
        }
        log(Log::Warning, "The board holds transaction %zu that the register does not know; taking it over",
            static_cast<size_t>(board.id));
        if (transactionTakeOver(link, board.id, How::Close) != Common::Success) {
            orphanTakeOverFailed();
            return;
        }
    } else if (board.head != chain.getHead()) {
        catchUpChain(link, known);
    }
    settleIntent(link);
    records.looked();
}

// ---- Chain records and HEAD ---------------------------------------------------------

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
    const RecordJudge::Judgement judgement = judge(link, situation, link.host.recordDeadline());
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
    if (!books.retryWrites()) {
        noteStartsRefused("The register files are behind the books (the disk refuses writes)");
        return false;
    }
    if (!intentWithdrawn()) {
        return false;
    }
    if (startsRefused.exchange(false)) {
        log(Log::Info, "The register's files hold the books and no intent is left: transactions start again");
    }
    storeHead(bookings);
    return true;
}

bool TakeOver::intentWithdrawn()
{
    if (recover.retryWithdrawal()) {
        return true;
    }
    noteStartsRefused(recover.intentLeft() ? "The intent of a start whose outcome is known cannot be withdrawn"
                                           : "The escrow's return owed cannot be written into the intent's journal");
    return false;
}

void TakeOver::noteStartsRefused(const char* why)
{
    if (!startsRefused.exchange(true)) {
        log(Log::Error, "%s: every sale, pay-out, feed, emptying and alignment is refused (228) until the disk "
                        "takes them",
            why);
    }
}

bool TakeOver::orphanRetryWaits() const
{
    return std::chrono::steady_clock::now() < orphanRetryAt;
}

void TakeOver::orphanTakeOverFailed()
{
    orphanRetryAt = std::chrono::steady_clock::now() + OrphanRetryPeriod;
}
