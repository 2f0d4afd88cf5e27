#include "engine/TransactionPlan.h"

#include <algorithm>

namespace {

// More coins than a board transaction can hold actions for can only come
// from an edited file.
constexpr uint64_t MaxRunCoins = 1u << 16;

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

nlohmann::json runsToJson(const std::vector<TransactionPlan::Run>& runs)
{
    PositionMap map;
    for (const TransactionPlan::Run& run : runs) {
        map[run.position] = run.coins;
    }
    return map.toJson();
}

template <typename Layout>
bool runsFromJson(const nlohmann::json& document, const char* member, const Layout& layout,
                  std::vector<TransactionPlan::Run>& runs)
{
    const auto found = document.find(member);
    if (found == document.end()) {
        return true;
    }
    PositionMap map;
    if (!found->is_object() || !map.fromJson(*found)) {
        return false;
    }
    for (const auto& entry : map) {
        if (layout.count(entry.first) == 0 || entry.second > MaxRunCoins) {
            return false;
        }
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
    return document;
}

TransactionPlan TransactionPlan::fromJson(const nlohmann::json& document,
                                          const CoinBoard::HardwareConfiguration& layout)
{
    TransactionPlan plan;
    if (!document.is_object()) {
        return plan;
    }
    if (!runsFromJson(document, "carousel", layout.getCarousels(), plan.carousels)
        || !runsFromJson(document, "hopper", layout.getHoppers(), plan.hoppers)) {
        return TransactionPlan();
    }
    return plan;
}

bool TransactionPlan::operator==(const TransactionPlan& other) const
{
    const auto same = [](const std::vector<Run>& a, const std::vector<Run>& b) {
        return a.size() == b.size()
               && std::equal(a.begin(), a.end(), b.begin(),
                             [](const Run& x, const Run& y) { return x.position == y.position && x.coins == y.coins; });
    };
    return same(carousels, other.carousels) && same(hoppers, other.hoppers);
}
