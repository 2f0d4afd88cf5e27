// Feeds arbitrary JSON to the readers of a transaction's state and action,
// mostly as the stored form of an action with some bytes overwritten.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Log.h"
#include "coinboard/Transaction.h"

namespace {

const char actionText[] =
    R"({"args":[1,4294967295],"payload":[16,32,255],"result":{"code":131,"description":"CoinError"},)"
    R"("state":{"error":false,"execute":true,"finished":true,"init":true,"pending":false,"stop":false},"type":"Hopper"})";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = [] {
        Log::setLevel(Log::Error);
        return true;
    }();
    (void)quiet;

    if (size == 0) {
        return 0;
    }
    std::string text;
    if ((data[0] & 1) == 0) {
        text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
    } else {
        text = actionText;
        // a few edits only, so that most texts stay valid JSON
        const size_t edits = 1 + (data[0] >> 1) % 4;
        for (size_t i = 1, n = 0; i + 1 < size && n < edits; i += 2, ++n) {
            text[data[i] % text.size()] = static_cast<char>(data[i + 1]);
        }
    }

    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) {
        return 0;
    }

    CoinBoard::Transaction::Action action;
    if (action.fromJson(j)) {
        // what was read must come back the same way
        CoinBoard::Transaction::Action again;
        if (!again.fromJson(action.toJson()) || again != action) {
            std::abort();
        }
    }
    (void)action.toJson().dump();

    CoinBoard::Transaction::State state(size > 0 ? data[0] : 0);
    state.fromJson(j);
    if (state.fromJson(j.is_object() && j.contains("state") ? j["state"] : j)) {
        (void)state.toJson().dump();
    }
    return 0;
}
