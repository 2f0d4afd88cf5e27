// A transaction's plan: what a flow means to move, kept with its intent.

#include "engine/TransactionPlan.h"

#include <algorithm>

#include "coinboard/EscrowDirection.h"
#include "common/CountJson.h"

namespace {


// Turns a position-to-count map into runs in the map's iteration order and leaves out positions
// with no coin. For example, {2: 0, 5: 3} gives the single run {5, 3}. This is why a plan built
// from a flow's full per-position map never carries zero runs.
std::vector<TransactionPlan::Run> runsOf(const PositionMap& coins)
{
    std::vector<TransactionPlan::Run> runs;
    for (const auto& entry : coins) {
        if (entry.second > 0) {
            runs.push_back(TransactionPlan::Run {entry.first, entry.second});
        }
    }
    return runs;
}

// Puts the runs back into a PositionMap so the JSON has the same position-keyed form that
// runsFromJson reads.
nlohmann::json runsToJson(const std::vector<TransactionPlan::Run>& runs)
{
    PositionMap map;
    for (const TransactionPlan::Run& run : runs) {
        map[run.position] = run.coins;
    }
    return map.toJson();
}

// Every coin a flow drops in one transaction goes through the escrow: a run,
// or runs together, beyond its capacity no request asked for. coins is what
// the runs read so far hold, kept below the capacity (no sum wraps).
template <typename Layout>
bool runsFromJson(const nlohmann::json& document, const char* member, const Layout& layout, uint64_t capacity,
                  uint64_t& coins, std::vector<TransactionPlan::Run>& runs)
{
    // A missing member means no drops of that kind. It is not a malformed plan.
    const auto found = document.find(member);
    if (found == document.end()) {
        return true;
    }
    PositionMap map;
    // More entries than the layout has positions is refused before any of them is checked.
    if (!found->is_object() || found->size() > layout.size() || !map.fromJson(*found)) {
        return false;
    }
    for (const auto& entry : map) {
        // Because coins never exceeds capacity, capacity - coins cannot wrap. Example: capacity
        // 10, 7 coins already read, an entry of 4 gives 4 > 3, so the plan is refused.
        if (layout.count(entry.first) == 0 || entry.second > capacity - coins) {
            return false;
        }
        coins += entry.second;
    }
    runs = runsOf(map);
    return true;
}

} // namespace

TransactionPlan::TransactionPlan(const PositionMap& carouselCoins, const PositionMap& hopperCoins)
    : carousels(runsOf(carouselCoins))
    , hoppers(runsOf(hopperCoins))
{
}

bool TransactionPlan::empty() const
{
    return carousels.empty() && hoppers.empty();
}

// empty() looks only at the runs, so a plan whose only content is an escrow way is written as
// null. The escrow way is written only alongside runs.
nlohmann::json TransactionPlan::toJson() const
{
    if (empty()) {
        return nullptr;
    }
    nlohmann::json document = nlohmann::json::object();
    if (!carousels.empty()) {
        document["carousel"] = runsToJson(carousels);
    }
    if (!hoppers.empty()) {
        document["hopper"] = runsToJson(hoppers);
    }
    if (escrow != 0) {
        document["escrow"] = escrow;
    }
    return document;
}

TransactionPlan TransactionPlan::fromJson(const nlohmann::json& document,
                                          const CoinBoard::HardwareConfiguration& layout)
{
    // Any plan that read refuses becomes the default empty plan, so callers get no plan rather
    // than a partial one.
    return read(document, layout).value_or(TransactionPlan());
}

std::optional<TransactionPlan> TransactionPlan::read(const nlohmann::json& document,
                                                     const CoinBoard::HardwareConfiguration& layout)
{
    TransactionPlan plan;
    // Null is what toJson writes for an empty plan. It reads back as an empty plan, not as a
    // failure.
    if (document.is_null()) {
        return plan;
    }
    if (!document.is_object()) {
        return std::nullopt;
    }
    // One budget covers carousel and hopper drops together. For example, with capacity 20, 12
    // carousel coins leave 8 for the hoppers.
    const uint64_t capacity = layout.getEscrowCapacity();
    uint64_t coins = 0;
    if (!runsFromJson(document, "carousel", layout.getCarousels(), capacity, coins, plan.carousels)
        || !runsFromJson(document, "hopper", layout.getHoppers(), capacity, coins, plan.hoppers)) {
        return std::nullopt;
    }
    const auto escrow = document.find("escrow");
    if (escrow != document.end()) {
        // Only the two escrow directions are accepted. An explicit 0 or any other count makes the
        // whole plan unreadable.
        const uint32_t coinbox = static_cast<uint32_t>(CoinBoard::EscrowDirection::Coinbox);
        const uint32_t user = static_cast<uint32_t>(CoinBoard::EscrowDirection::User);
        uint64_t way = 0;
        if (!CountJson::readCount(*escrow, way) || (way != coinbox && way != user)) {
            return std::nullopt;
        }
        plan.escrow = static_cast<uint32_t>(way);
    }
    return plan;
}

// The runs are compared in order, so the same runs listed in a different order are a different
// plan.
bool TransactionPlan::operator==(const TransactionPlan& other) const
{
    const auto same = [](const std::vector<Run>& a, const std::vector<Run>& b) {
        return a.size() == b.size()
               && std::equal(a.begin(), a.end(), b.begin(),
                             [](const Run& x, const Run& y) { return x.position == y.position && x.coins == y.coins; });
    };
    return same(carousels, other.carousels) && same(hoppers, other.hoppers) && escrow == other.escrow;
}
