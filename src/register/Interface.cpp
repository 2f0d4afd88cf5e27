/*
 * Default store hooks for registers that keep nothing outside memory: bodies run directly, writes
 * report success, and no intent or plan is held.
 */
#include "register/Interface.h"

namespace Register {

Interface::~Interface() = default;

void Interface::atomically(const std::function<void()>& body)
{
    body();
}

bool Interface::retryWrites()
{
    return true;
}

bool Interface::takesWrites()
{
    return true;
}

bool Interface::writeIntent(const nlohmann::json&)
{
    // Answers whatever takesWrites answers, so overriding takesWrites alone changes both.
    return takesWrites();
}

nlohmann::json Interface::getIntent() const
{
    return nullptr;
}

bool Interface::intentNameBlocked() const
{
    return false;
}

void Interface::transactionStartWithPlan(uint64_t transactionId, const nlohmann::json&)
{
    transactionStart(transactionId);
}

nlohmann::json Interface::getTransactionPlan() const
{
    return nullptr;
}

} // namespace Register
