// The plan a transaction record carries in "transaction.json", read by the
// start's take-over: any bytes as the member's JSON. The reader gives a plan
// on the layout's positions with bounded counts or none, its JSON form reads
// back to the same plan, and a search led by it ends within its budget.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "Log.h"
#include "common/MD5.h"
#include "engine/ChainProof.h"
#include "engine/TransactionPlan.h"
#include "support/FuzzFolder.h"
#include "support/TestLayout.h"

namespace {

const CoinBoard::HardwareConfiguration& layout()
{
    static const CoinBoard::HardwareConfiguration wide = [] {
        Log::setLevel(Log::Error);
        const std::string path = makeFuzzFolder() + "/coin_config.xml";
        std::ofstream(path) << TestLayout::WideXml;
        return CoinBoard::HardwareConfiguration(path);
    }();
    return wide;
}

void check(bool condition)
{
    if (!condition) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Raw text, or (first byte odd) a plan's shape with the bytes for its
    // member names, positions and counts, so that the plain runs reach the
    // reader's checks too.
    nlohmann::json document;
    if (size > 0 && (data[0] & 1) != 0) {
        document = nlohmann::json::object();
        for (size_t i = 1; i + 2 < size; i += 3) {
            const char* member = (data[i] & 1) != 0 ? "carousel" : (data[i] & 2) != 0 ? "hopper" : "other";
            const std::string position = (data[i] & 4) != 0 ? std::to_string(data[i + 1] % 8) : std::to_string(data[i + 1]);
            if ((data[i] & 8) != 0) {
                document[member][position] = static_cast<int>(data[i + 2]) - 8;
            } else {
                document[member][position] = static_cast<uint64_t>(data[i + 2]) << (data[i] >> 4);
            }
        }
    } else {
        document = nlohmann::json::parse(data, data + size, nullptr, false);
        if (document.is_discarded()) {
            return 0;
        }
    }
    const TransactionPlan plan = TransactionPlan::fromJson(document, layout());
    for (const auto* runs : {&plan.carousels, &plan.hoppers}) {
        for (const TransactionPlan::Run& run : *runs) {
            check(run.coins > 0 && run.coins <= (1u << 16));
        }
    }
    for (const TransactionPlan::Run& run : plan.carousels) {
        check(layout().getCarousels().count(run.position) == 1);
    }
    for (const TransactionPlan::Run& run : plan.hoppers) {
        check(layout().getHoppers().count(run.position) == 1);
    }
    check(TransactionPlan::fromJson(plan.toJson(), layout()) == plan);

    // Drops the plan cannot give: the search led by it gives up in time.
    ChainProof::Question question;
    CoinBoard::Transaction::Action drop;
    drop.type = CoinBoard::Transaction::Action::Type::Carousel;
    drop.state = CoinBoard::Transaction::Action::State(0x06);
    question.records.assign(size % 40, drop);
    question.plans = {plan};
    const ChainProof::Answer answer = ChainProof::prove(question, 5000, 5000);
    check(answer.steps <= 5000);
    return 0;
}
