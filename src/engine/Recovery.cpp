// Whose transaction the board's records may stand in for: the intent on
// disk, the rule, and the proof of what the register's files lack.

#include "engine/Recovery.h"

#include <functional>
#include <memory>

#include "String.h"
#include "common/CountJson.h"
#include "common/MD5.h"
#include "engine/ChainProof.h"

namespace {

// Action parts the search for what the register's files lack may hash: with
// the flow's plan any transaction takes a few hundred, and a plan that has
// not found it here lied; without one, the search over the whole layout
// gives up at the larger bound (about a second on the machine's own
// processor).
constexpr size_t PlanBudget = size_t(1) << 16;
constexpr size_t ProofBudget = size_t(1) << 22;

} // namespace

Recovery::Recovery(Register::Interface& books, const CoinBoard::HardwareConfiguration& layout)
    : Common::Logger("Engine")
    , books(books)
    , layout(layout)
{
}

Recovery::Found Recovery::processStart()
{
    std::lock_guard<std::mutex> journal(intentMutex);
    std::lock_guard<std::mutex> lock(mutex);
    if (started) {
        return Found::Nothing;
    }
    started = true;
    filesLast = books.getLastTransactionId();
    lastDone = filesLast == 0;
    nlohmann::json found = books.getIntent();
    readOwed(found);
    // The intent part stays on disk as found until it is settled or
    // written over.
    intentPart = found;
    named = 0;
    superseded = false;
    // The intent names a transaction only where a start could have gone out
    // after the files' last: that one closed.
    intentDone = true;
    intentPlan = TransactionPlan();
    boardBefore.reset();
    // Something other than a file at the intent's name holds whatever was
    // there: it stands, and no start goes out before it is withdrawn.
    if (books.intentNameBlocked()) {
        left = true;
    }
    if (!found.is_object()) {
        return Found::Nothing;
    }
    const auto broken = [&](const char* why) {
        log(Log::Error,
            "The intent found at the start %s: a broken journal entry, it binds nothing, and no transaction the "
            "board opened after the register's last (%zu) is booked as this side's: '%s'",
            why, static_cast<size_t>(filesLast),
            String::excerpt(found.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).c_str());
        return Found::Broken;
    };
    // No start goes out while the register's last transaction is open.
    if (books.hasActiveTransaction()) {
        return Found::Nothing;
    }
    // Every intent this side writes names the transaction it follows.
    const auto after = found.find("after");
    uint64_t follows = 0;
    if (after == found.end() || !CountJson::readCount(*after, follows)) {
        return broken("names no transaction it follows");
    }
    if (follows != filesLast) {
        return Found::Nothing;
    }
    // Only what the intent names binds: a plan that does not read is not
    // read as no plan, which would let the search try the whole layout.
    const auto plan = found.find("plan");
    if (plan == found.end()) {
        return broken("names no plan");
    }
    const std::optional<TransactionPlan> read = TransactionPlan::read(*plan, layout);
    if (!read) {
        return broken("names a plan no request can ask");
    }
    // The board's transaction before the start is not the one it opened.
    const auto board = found.find("board");
    if (board != found.end()) {
        const auto id = board->is_object() ? board->find("id") : board->end();
        uint64_t before = 0;
        if (id == board->end() || !CountJson::readCount(*id, before)) {
            return broken("names the board's transaction in another form");
        }
        boardBefore = before;
    }
    intentPlan = *read;
    intentDone = false;
    return Found::Names;
}

void Recovery::supersedeFound()
{
    std::lock_guard<std::mutex> lock(mutex);
    superseded = true;
}

// Under intentMutex and mutex, at the start. A record that does not read binds nothing:
// the escrow's coins then have no customer on record, and go into the coin
// box with the amount logged.
void Recovery::readOwed(nlohmann::json& found)
{
    if (!found.is_object()) {
        return;
    }
    const auto member = found.find("owed");
    if (member == found.end()) {
        return;
    }
    std::string why;
    const std::optional<OwedEscrow> read = OwedEscrow::read(*member, layout, why);
    if (!read) {
        log(Log::Error, "The escrow's return owed found in the journal %s: it binds nothing: '%s'", why.c_str(),
            String::excerpt(member->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)).c_str());
        // Written again without it.
        owedUnwritten = true;
    } else {
        const std::chrono::seconds left = read->boundLeft(OwedEscrow::clockNow());
        owed = Owed {*read, std::chrono::steady_clock::now() + left};
        log(Log::Warning, "The escrow's return owed to the customer of transaction %zu (%s) is found in the journal; "
                          "it goes back to the user for %lld s more",
            static_cast<size_t>(read->transaction), read->escrow.toJson().dump().c_str(),
            static_cast<long long>(left.count()));
    }
    found.erase(member);
    if (found.empty()) {
        found = nullptr;
    }
}

bool Recovery::storeJournal(bool owedChanged)
{
    nlohmann::json journal = intentPart;
    // A refused write leaves the journal on disk as it was: behind on the
    // owed return only when the write was to change it.
    const bool owedPart = owedChanged || owedUnwritten;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (owed) {
            if (!journal.is_object()) {
                journal = nlohmann::json::object();
            }
            journal["owed"] = owed->record.toJson();
        }
    }
    if (!books.writeIntent(journal)) {
        if (owedPart && !owedUnwritten.exchange(true)) {
            log(Log::Error, "The intent's journal is not written: the escrow's return owed is written again with "
                            "the next status pass");
        }
        return false;
    }
    if (owedUnwritten.exchange(false)) {
        log(Log::Info, "The intent's journal holds the escrow's return owed as it stands again");
    }
    return true;
}

bool Recovery::owe(const OwedEscrow& record)
{
    std::lock_guard<std::mutex> journal(intentMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        owed = Owed {record, std::chrono::steady_clock::now() + OwedEscrow::ReturnBound};
    }
    return storeJournal(true);
}

bool Recovery::owedSettled()
{
    std::lock_guard<std::mutex> journal(intentMutex);
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!owed && !owedUnwritten) {
            return true;
        }
        owed.reset();
    }
    return storeJournal(true);
}

std::optional<Recovery::Owed> Recovery::owedReturn() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return owed;
}

nlohmann::json Recovery::intent(const char* flow, const TransactionPlan& plan,
                                const std::optional<BoardMark>& board) const
{
    nlohmann::json written = {{"after", books.getLastTransactionId()}, {"flow", flow}, {"plan", plan.toJson()}};
    if (board) {
        written["board"] = {{"id", board->id}, {"head", Common::MD5::toString(board->head)}};
    }
    return written;
}

bool Recovery::writeIntent(const char* flow, const TransactionPlan& plan, const std::optional<BoardMark>& board)
{
    std::lock_guard<std::mutex> lock(intentMutex);
    supersedeFound();
    intentPart = intent(flow, plan, board);
    if (!storeJournal()) {
        return false;
    }
    // Written over: the one the disk would not let go is gone with it.
    left = false;
    return true;
}

// One that a start wrote since the disk refused the withdrawal is that
// start's: the lock keeps the two apart.
bool Recovery::withdrawIntent()
{
    std::lock_guard<std::mutex> lock(intentMutex);
    supersedeFound();
    intentPart = nullptr;
    if (!storeJournal()) {
        if (!left.exchange(true)) {
            log(Log::Error, " - Transaction Start: the intent of the start whose outcome is known stays on disk");
        }
        return false;
    }
    if (left.exchange(false)) {
        log(Log::Info, "The intent of the start whose outcome is known is withdrawn");
    }
    return true;
}

bool Recovery::retryWithdrawal()
{
    if (!left && !owedUnwritten) {
        return true;
    }
    std::lock_guard<std::mutex> lock(intentMutex);
    if (!left && !owedUnwritten) {
        return true;
    }
    // The owed return alone leaves the intent as it stands.
    if (left) {
        supersedeFound();
        intentPart = nullptr;
    }
    if (!storeJournal()) {
        return false;
    }
    if (left.exchange(false)) {
        log(Log::Info, "The intent of the start whose outcome is known is withdrawn");
    }
    return true;
}

void Recovery::settle(const BoardMark& board, const Blockchain::Digest& localHead)
{
    if (books.hasActiveTransaction() || (board.id != 0 && board.id != books.getLastTransactionId())
        || board.head != localHead) {
        return;
    }
    {
        std::lock_guard<std::mutex> lock(intentMutex);
        if (!left && intentPart.is_null()) {
            return;
        }
    }
    if (books.retryWrites()) {
        withdrawIntent();
    }
}

bool Recovery::standsIn(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    if (id == 0) {
        return false;
    }
    return (id == filesLast && !lastDone) || intentNamesLocked(id);
}

bool Recovery::intentNames(uint64_t id) const
{
    std::lock_guard<std::mutex> lock(mutex);
    return intentNamesLocked(id);
}

// Ids are compared only for being other than the files' last: the board
// numbers its transactions, the host does not. The first look at the board
// after the process start finds the one the intent names; taken in, it is
// that one until its take-over is done.
bool Recovery::intentNamesLocked(uint64_t id) const
{
    if (id == 0 || id == filesLast || intentDone || id == boardBefore) {
        return false;
    }
    if (named != 0) {
        return id == named;
    }
    // Withdrawn, settled or written over by this process, whatever it
    // wrote (the same plan and board mark included): it names nothing the
    // memory does not hold.
    return !superseded && books.getLastTransactionId() == filesLast && !books.hasActiveTransaction();
}

Recovery::FilesPlan Recovery::plan(uint64_t id) const
{
    FilesPlan named;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (intentNamesLocked(id)) {
            named.plan = intentPlan;
            return named;
        }
    }
    if (id == 0 || books.getLastTransactionId() != id) {
        return named;
    }
    const nlohmann::json document = books.getTransactionPlan();
    const std::optional<TransactionPlan> read = TransactionPlan::read(document, layout);
    if (!read) {
        named.ignored = String::excerpt(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    named.plan = read.value_or(TransactionPlan());
    named.wholeLayout = !read || document.is_null();
    return named;
}

void Recovery::adopted(uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (named == 0 && intentNamesLocked(id)) {
        named = id;
    }
}

void Recovery::heldInMemory(uint64_t id)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (id == 0) {
        return;
    }
    if (id == filesLast) {
        lastDone = true;
    }
    if (id == named || (named == 0 && intentNamesLocked(id))) {
        intentDone = true;
    }
}

void Recovery::booksLoaded()
{
    std::lock_guard<std::mutex> lock(mutex);
    lastDone = true;
    intentDone = true;
}

Recovery::FilesPlan Recovery::filesPlan(uint64_t id) const
{
    FilesPlan read = plan(id);
    if (!read.ignored.empty()) {
        log(Log::Warning, "The plan of transaction %zu is none one request asks; searching without it: '%s'",
            static_cast<size_t>(id), read.ignored.c_str());
    }
    return read;
}

// One proof per transaction: it stands as long as the board's record, the
// register's actions and the local head it was made on do, whatever the
// outcome; only reads that failed leave it to be made again.
std::optional<Recovery::Proof> Recovery::proof(BoardRecords& board, uint64_t id, const std::vector<Action>& known,
                                               const RecordJudge::TransactionRecord& finished,
                                               const Blockchain::Digest& localHead, bool search, Deadline deadline,
                                               RecordJudge::Situation& situation)
{
    const auto same = [&](const Proof& p) {
        return p.id == id && p.known == known.size() && p.boardActions == finished.actions
               && p.timestamp == finished.timestamp && p.state == finished.state.value() && p.localHead == localHead;
    };
    {
        std::unique_lock<std::mutex> lock(proofMutex);
        // Only a search waits: it runs with the take-over's locks let go.
        // One of the same transaction under way on another thread (the
        // start's, when the stop comes) makes the proof this one would.
        if (search) {
            proofSearched.wait(lock, [&] { return proofSearching != id; });
        }
        if (made && same(*made)) {
            situation.chain = RecordJudge::ChainRecord {Common::Success, id, made->boardHead};
            if (made->proven) {
                situation.expectedHead = made->boardHead;
            }
            return made;
        }
        if (!search) {
            return std::nullopt;
        }
        proofSearching = id;
    }
    const std::unique_ptr<Recovery, std::function<void(Recovery*)>> searched(this, [](Recovery* recovery) {
        {
            std::lock_guard<std::mutex> lock(recovery->proofMutex);
            recovery->proofSearching = 0;
        }
        recovery->proofSearched.notify_all();
    });

    ChainProof::Question question;
    question.id = id;
    question.deviceId = board.deviceId();
    question.timestamp = finished.timestamp;
    question.state = finished.state;
    question.known = known;
    question.previousHead = localHead;
    for (size_t k = known.size() + 1; k <= finished.actions; ++k) {
        Action read;
        const Common::ErrorCode ec = board.readAction(id, static_cast<uint8_t>(k), read, deadline);
        if (ec != Common::Success) {
            situation.action = RecordJudge::ActionRecord {ec, read};
            return std::nullopt;
        }
        question.records.push_back(read);
    }
    situation.chain = board.readChain(deadline);
    if (situation.chain->ec != Common::Success) {
        return std::nullopt;
    }
    question.boardHead = situation.chain->head;
    // The flow's own plan: what it stored with the transaction's opening
    // (or its intent), and for a sale's cancel the carousels its coins went
    // to. A drop outside the plan the files name is another sender's: only
    // a record that names no plan leaves the search the whole layout.
    // An empty plan still proves a transaction without drops (a sale's
    // inputs and escrow moves).
    const FilesPlan stored = filesPlan(id);
    if (!stored.plan.empty() || !stored.wholeLayout) {
        question.plans.push_back(stored.plan);
    }
    const TransactionPlan sale = ChainProof::saleCoins(known, question.records);
    if (!sale.empty()) {
        question.plans.push_back(sale);
    }
    if (stored.wholeLayout) {
        question.plans.push_back(ChainProof::everyPosition(layout));
    }

    log(Log::Info, " - take-over: searching the board's chain for the %zu actions of transaction %zu the register's "
                   "files lack",
        question.records.size(), static_cast<size_t>(id));
    const auto began = std::chrono::steady_clock::now();
    const ChainProof::Answer answer = ChainProof::prove(question, PlanBudget, ProofBudget);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
    log(answer.proven ? Log::Info : Log::Warning,
        " - take-over: the board's chain %s the %zu actions of transaction %zu the register's files lack (%zu "
        "records tried, %lld ms)",
        answer.proven ? "proves" : "does not prove", question.records.size(), static_cast<size_t>(id), answer.steps,
        static_cast<long long>(took.count()));

    Proof result;
    result.id = id;
    result.known = known.size();
    result.boardActions = finished.actions;
    result.timestamp = finished.timestamp;
    result.state = finished.state.value();
    result.localHead = localHead;
    result.boardHead = question.boardHead;
    result.proven = answer.proven;
    result.found = answer.actions;
    if (result.proven) {
        situation.expectedHead = result.boardHead;
    }
    std::lock_guard<std::mutex> lock(proofMutex);
    made = result;
    return made;
}

RecordJudge::Judgement Recovery::judge(BoardRecords& board, Bookings& bookings, RecordJudge::Situation& situation,
                                       Deadline deadline)
{
    using RecordJudge::Verdict;
    for (;;) {
        const RecordJudge::Judgement judgement = RecordJudge::judge(situation);
        switch (judgement.verdict) {
        case Verdict::ReadTransaction: {
            const RecordJudge::TransactionRecord read = board.readTransaction(situation.id, deadline);
            situation.transaction = read;
            if (read.ec == Common::Success && read.state.isFinished() && !situation.expectedHead
                && books.getLastTransactionId() == situation.id) {
                situation.expectedHead = bookings.finishDigest(situation.id, read.timestamp, read.state);
            }
            continue;
        }
        case Verdict::ReadAction: {
            Action read;
            const Common::ErrorCode ec =
                board.readAction(situation.id, static_cast<uint8_t>(situation.index), read, deadline);
            situation.action = RecordJudge::ActionRecord {ec, read};
            continue;
        }
        case Verdict::ReadChain:
            situation.chain = board.readChain(deadline);
            continue;
        default:
            break;
        }
        for (const TamperCause cause : judgement.tamper) {
            bookings.raiseTamper(cause);
        }
        if (judgement.checkLater) {
            board.recordsInDoubt();
        }
        return judgement;
    }
}

Recovery::Missing Recovery::proveMissing(BoardRecords& board, Bookings& bookings, uint64_t id,
                                         const std::vector<Action>& known,
                                         const RecordJudge::TransactionRecord& finished,
                                         const Blockchain::Digest& localHead, Deadline deadline,
                                         RecordJudge::Situation& situation)
{
    situation.transaction = finished;
    Missing missing;
    missing.proof = proof(board, id, known, *situation.transaction, localHead, !proofMayWait, deadline, situation);
    if (!missing.proof && !situation.action && !situation.chain) {
        // Searched with the take-over's locks let go.
        proofWanted = id;
        missing.answer = Common::TransactionInProgress;
        return missing;
    }
    missing.answer = judgeProof(board, bookings, id, finished.actions - known.size(), situation, deadline);
    return missing;
}

Common::ErrorCode Recovery::judgeProof(BoardRecords& board, Bookings& bookings, uint64_t id, size_t missingCount,
                                       RecordJudge::Situation& situation, Deadline deadline)
{
    const RecordJudge::Judgement judgement = judge(board, bookings, situation, deadline);
    if (judgement.verdict == RecordJudge::Verdict::Book) {
        return Common::Success;
    }
    if (situation.action || situation.chain->ec != Common::Success) {
        log(Log::Error, " - take-over: the board's records of transaction %zu not read - %s",
            static_cast<size_t>(id), Common::ec2str(judgement.answer).c_str());
    } else {
        log(Log::Error,
            " - take-over: transaction %zu holds %zu actions the register's files lack, and the board's chain does "
            "not prove them on the local HEAD: the books stay as they are",
            static_cast<size_t>(id), missingCount);
    }
    return judgement.answer;
}

// Under the stop lock and the record lock, once the board's chain proves
// them: the records the disk refused (or the whole transaction) before a
// power cut or a stop.
void Recovery::bookFound(Bookings& bookings, uint64_t id, const Proof& proven, bool inputToCarousel)
{
    for (const Action& found : proven.found) {
        Action record;
        record.type = found.type;
        record.args = found.args;
        books.actionPush(record);
        const size_t k = books.getActionCount();
        log(Log::Warning,
            " - take-over: action %zu (%s) of transaction %zu is not in the register's files; booked from the "
            "board's record (code=0x%02x, state=0x%02x)",
            k, Action::typeToStr(found.type).c_str(), static_cast<size_t>(id), static_cast<unsigned>(found.code),
            static_cast<unsigned>(found.state.value()));
        bookings.bookAction(id, static_cast<uint8_t>(k), found, String::format(" - index=%02zu take-over", k),
                            inputToCarousel);
    }
}

void Recovery::roundBegins(bool mayWait)
{
    proofMayWait = mayWait;
    proofWanted = 0;
}

Recovery::Answer Recovery::roundEnds(uint64_t id, Common::ErrorCode ec, bool searched)
{
    const uint64_t wanted = proofWanted;
    proofMayWait = false;
    proofWanted = 0;
    if (ec == Common::Success && (books.getLastTransactionId() != id || !books.hasActiveTransaction())) {
        // Closed: what the board did in it is in the memory now.
        heldInMemory(id);
    }
    if (wanted == 0 || searched) {
        // Judged and refused, the flag raised: the transaction is left to
        // register/set, and not taken over again until the flag clears.
        if (ec == Common::TransactionTampered && books.isTampered() && takeOverLeft != id) {
            log(Log::Error, "Transaction %zu cannot be taken over from the board's records; left to register/set",
                static_cast<size_t>(id));
            takeOverLeft = id;
        }
        return Answer::Done;
    }
    return Answer::NeedsProof;
}

Common::ErrorCode Recovery::takeIn(BoardRecords& board, Bookings& bookings, uint64_t id,
                                   const RecordJudge::Situation& situation, RecordJudge::Situation missing,
                                   const Blockchain::Digest& localHead, Deadline deadline)
{
    // One the board finished whose opening the register's files lack
    // (the disk refused it) is taken in only once the board's chain
    // proves its record on the local head. Anywhere else it is another
    // sender's: taken in, its actions contradict the register.
    if (situation.recoverable && situation.transaction && situation.transaction->state.isFinished()) {
        RecordJudge::TransactionRecord finished = *situation.transaction;
        finished.actions = static_cast<uint8_t>(finished.actions);
        const Missing proven = proveMissing(board, bookings, id, {}, finished, localHead, deadline, missing);
        if (proven.answer != Common::Success) {
            return proven.answer;
        }
    }
    if (!situation.recoverable) {
        // Another sender's, or one a lost start of this process opened:
        // this side sent none of its actions.
        heldInMemory(id);
    } else {
        adopted(id);
    }
    log(Log::Warning, "Transaction %zu was opened on the board without the register; taking it over",
        static_cast<size_t>(id));
    // The intent's plan stays with the transaction for its proof.
    books.transactionStartWithPlan(id, situation.recoverable ? filesPlan(id).plan.toJson() : nullptr);
    return Common::Success;
}
