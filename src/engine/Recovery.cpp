#include "engine/Recovery.h"

#include "String.h"

Recovery::Recovery(const Register::Interface& books, const CoinBoard::HardwareConfiguration& layout)
    : books(books)
    , layout(layout)
{
}

nlohmann::json Recovery::intent(const char* flow, const TransactionPlan& plan) const
{
    return {{"after", books.getLastTransactionId()}, {"flow", flow}, {"plan", plan.toJson()}};
}

bool Recovery::standsIn(uint64_t id) const
{
    if (id == 0 || id == held) {
        return false;
    }
    return id == books.getLastTransactionId() || intentNames(id);
}

// Files closed on the transaction the intent was written after: the start
// went out, or may have, and the board's next transaction is this side's.
// Ids are compared only for being other than the last: the board numbers
// its transactions, the host does not.
bool Recovery::intentNames(uint64_t id) const
{
    const nlohmann::json written = books.getIntent();
    const auto after = written.is_object() ? written.find("after") : written.end();
    if (after == written.end() || !after->is_number_unsigned()) {
        return false;
    }
    const uint64_t last = books.getLastTransactionId();
    return id != 0 && id != last && after->get<uint64_t>() == last && !books.hasActiveTransaction();
}

TransactionPlan Recovery::plan(uint64_t id, std::string& ignored) const
{
    ignored.clear();
    nlohmann::json document;
    if (books.getLastTransactionId() == id) {
        document = books.getTransactionPlan();
    } else if (intentNames(id)) {
        const nlohmann::json written = books.getIntent();
        const auto found = written.find("plan");
        if (found != written.end()) {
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

void Recovery::heldInMemory(uint64_t id)
{
    held = id;
}
