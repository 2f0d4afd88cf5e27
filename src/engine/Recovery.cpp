#include "engine/Recovery.h"

#include "String.h"
#include "common/MD5.h"

Recovery::Recovery(const Register::Interface& books, const CoinBoard::HardwareConfiguration& layout)
    : books(books)
    , layout(layout)
{
}

void Recovery::processStart()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (started) {
        return;
    }
    started = true;
    filesLast = books.getLastTransactionId();
    lastDone = filesLast == 0;
    startIntent = books.getIntent();
    named = 0;
    // The intent names a transaction only where a start could have gone out
    // after the files' last: that one closed.
    intentDone = true;
    boardBefore.reset();
    if (!startIntent.is_object()) {
        return;
    }
    const auto after = startIntent.find("after");
    if (after == startIntent.end() || !after->is_number_unsigned() || after->get<uint64_t>() != filesLast
        || books.hasActiveTransaction()) {
        return;
    }
    // The board's transaction before the start is not the one it opened.
    const auto board = startIntent.find("board");
    if (board != startIntent.end()) {
        const auto id = board->is_object() ? board->find("id") : board->end();
        if (id == board->end() || !id->is_number_unsigned()) {
            return;
        }
        boardBefore = id->get<uint64_t>();
    }
    intentDone = false;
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
    // Withdrawn, or written over by a start of this process: it names
    // nothing the memory does not hold.
    return books.getLastTransactionId() == filesLast && !books.hasActiveTransaction()
        && books.getIntent() == startIntent;
}

TransactionPlan Recovery::plan(uint64_t id, std::string& ignored) const
{
    ignored.clear();
    nlohmann::json document;
    if (books.getLastTransactionId() == id) {
        document = books.getTransactionPlan();
    } else if (intentNames(id)) {
        std::lock_guard<std::mutex> lock(mutex);
        const auto found = startIntent.find("plan");
        if (found != startIntent.end()) {
            document = *found;
        }
    }
    if (document.is_null()) {
        return TransactionPlan();
    }
    const TransactionPlan read = TransactionPlan::fromJson(document, layout);
    if (read.empty()) {
        ignored = String::excerpt(document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return read;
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
