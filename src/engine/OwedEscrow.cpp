// The escrow's return a flow owes its customer, as the journal keeps it.

#include "engine/OwedEscrow.h"

#include <set>
#include <utility>
#include <vector>

#include "common/CountJson.h"

namespace {

// Member names shared by toJson and read, so a record the journal writes is read back under the
// same keys.
const char* const EscrowMember = "escrow";
const char* const TransactionMember = "transaction";
const char* const SinceMember = "since";

} // namespace

nlohmann::json OwedEscrow::toJson() const
{
    return {{EscrowMember, escrow.toJson()}, {TransactionMember, transaction}, {SinceMember, since}};
}

std::optional<OwedEscrow> OwedEscrow::read(const nlohmann::json& record, const CoinBoard::HardwareConfiguration& layout,
                                           std::string& why)
{
    // Exactly three members: a record with any extra member is refused whole, like one missing a
    // member.
    if (!record.is_object() || record.size() != 3) {
        why = "is no record of three members";
        return std::nullopt;
    }
    OwedEscrow owed;
    const auto escrow = record.find(EscrowMember);
    const auto transaction = record.find(TransactionMember);
    const auto since = record.find(SinceMember);
    // A transaction of 0 counts as naming none and is refused with the missing members.
    if (escrow == record.end() || transaction == record.end() || since == record.end()
        || !CountJson::readCount(*transaction, owed.transaction) || !CountJson::readCount(*since, owed.since)
        || owed.transaction == 0) {
        why = "names no transaction or time";
        return std::nullopt;
    }
    std::vector<std::pair<uint64_t, uint64_t>> coins;
    if (!CountJson::read(*escrow, UINT64_MAX, coins)) {
        why = "names no coins";
        return std::nullopt;
    }
    std::set<uint64_t> values;
    for (const auto& channel : layout.getChannelValues()) {
        values.insert(channel.second);
    }
    uint64_t held = 0;
    for (const auto& [value, count] : coins) {
        // Comparing against the room left rather than adding keeps held from overflowing; e.g.
        // capacity 50, held 40: a count of 11 exceeds the 10 left and the record is refused.
        if (values.count(value) == 0 || count > layout.getEscrowCapacity() - held) {
            why = "names coins the escrow cannot hold";
            return std::nullopt;
        }
        held += count;
        owed.escrow[value] = count;
    }
    return owed;
}

std::chrono::seconds OwedEscrow::boundLeft(uint64_t now) const
{
    const uint64_t bound = static_cast<uint64_t>(ReturnBound.count());
    // With since 1000 and the bound of 120, now 1050 leaves 70 seconds; now 1120, or any now below
    // 1000, leaves none.
    if (now < since || now - since >= bound) {
        return std::chrono::seconds(0);
    }
    return std::chrono::seconds(bound - (now - since));
}

uint64_t OwedEscrow::clockNow()
{
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    // A clock before the epoch reads as 0 rather than wrapping into a huge unsigned value.
    return seconds > 0 ? static_cast<uint64_t>(seconds) : 0;
}
