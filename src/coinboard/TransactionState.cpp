/*
 * Wraps the transaction's one-byte state: each query tests one bit, idle means the byte is zero,
 * and toJson/fromJson convert to and from an object of boolean flags. Unlike the action state
 * reader, fromJson updates the existing bits rather than rebuilding them from zero, so keys it
 * does not see keep their old values.
 */
#include "coinboard/TransactionState.h"

namespace CoinBoard {
namespace Transaction {

State::State(uint8_t bits)
    : bits(bits)
{
}

uint8_t State::value() const
{
    return bits;
}

bool State::isIdle() const
{
    // Idle means no bit at all is set, unnamed bits included.
    return bits == 0;
}

bool State::isActive() const
{
    return (bits & Active) != 0;
}

bool State::isStopped() const
{
    return (bits & Stop) != 0;
}

bool State::isFinished() const
{
    return (bits & Finished) != 0;
}

bool State::isTimedout() const
{
    return (bits & Timeout) != 0;
}

bool State::hasError() const
{
    return (bits & Error) != 0;
}

// Unnamed bits are not written, so they do not survive toJson followed by fromJson.
nlohmann::json State::toJson() const
{
    nlohmann::json j = nlohmann::json::object();
    j["active"] = isActive();
    j["error"] = hasError();
    j["finished"] = isFinished();
    j["idle"] = isIdle();
    j["stop"] = isStopped();
    j["timeout"] = isTimedout();
    return j;
}

bool State::fromJson(const nlohmann::json& j)
{
    // null and an empty array both leave the bits unchanged and succeed; a non-empty array fails.
    if (j.is_null()) {
        return true;
    }
    if (j.is_array()) {
        return j.empty();
    }
    if (!j.is_object()) {
        return false;
    }

    // The JSON object keeps its members sorted by key, so "idle" is always
    // examined after "active", "error" and "finished" and before "stop".
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& key = it.key();
        uint8_t bit = 0;
        if (key == "idle") {
            if (!it->is_boolean()) {
                return false;
            }
            // {"active":true,"idle":true,"timeout":true} gives 0, because active is cleared here
            // and timeout is never reached.
            if (it->get<bool>()) {
                bits = 0;
                return true;
            }
            continue;
        } else if (key == "active") {
            bit = Active;
        } else if (key == "stop") {
            bit = Stop;
        } else if (key == "finished") {
            bit = Finished;
        } else if (key == "timeout") {
            bit = Timeout;
        } else if (key == "error") {
            bit = Error;
        } else {
            // On any failure, bits already changed by earlier keys keep their new values.
            return false;
        }
        if (!it->is_boolean()) {
            return false;
        }
        if (it->get<bool>()) {
            bits = static_cast<uint8_t>(bits | bit);
        } else {
            bits = static_cast<uint8_t>(bits & ~bit);
        }
    }
    return true;
}

bool State::operator==(const State& other) const
{
    // Compares the raw byte, so unnamed bits count toward equality.
    return bits == other.bits;
}

bool State::operator!=(const State& other) const
{
    return bits != other.bits;
}

} // namespace Transaction
} // namespace CoinBoard
