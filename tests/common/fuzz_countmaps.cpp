// Feeds arbitrary JSON to the coin-count map readers, mostly as a stored
// count file with some bytes overwritten.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Log.h"
#include "common/PositionMap.h"
#include "common/StorageMap.h"

namespace {

const char countText[] = R"({"0":12,"1":0,"5":18446744073709551615,"200":3,"10":7})";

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
        text = countText;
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

    PositionMap positions { { 3, 1 } };
    const PositionMap before = positions;
    if (positions.fromJson(j)) {
        PositionMap back;
        if (!back.fromJson(positions.toJson()) || back != positions) {
            std::abort();
        }
        for (const auto& entry : positions - before) {
            (void)entry;
        }
        (void)positions.total();
    } else if (positions != before) {
        std::abort();  // a refused object leaves the map unchanged
    }

    StorageMap coins { { 50, 1 } };
    const StorageMap coinsBefore = coins;
    if (coins.fromJson(j)) {
        StorageMap back;
        if (!back.fromJson(coins.toJson()) || back != coins) {
            std::abort();
        }
        (void)(coins + coinsBefore).total();
    } else if (coins != coinsBefore) {
        std::abort();
    }
    return 0;
}
