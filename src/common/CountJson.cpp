/*
 * Reads a JSON object of decimal-named count members into key and count pairs. Each name goes
 * through Common::Decimal::read and each value through readCount, and the first bad member ends
 * the read.
 */
#include "common/CountJson.h"

#include <string>

#include "Log.h"
#include "common/Decimal.h"

bool CountJson::readCount(const nlohmann::json& j, uint64_t& count)
{
    if (j.is_number_unsigned()) {
        count = j.get<uint64_t>();
        return true;
    }
    // Negative numbers are refused rather than wrapped. Floats, booleans and strings fail both
    // tests.
    if (j.is_number_integer()) {
        const int64_t v = j.get<int64_t>();
        if (v < 0) {
            return false;
        }
        count = static_cast<uint64_t>(v);
        return true;
    }
    return false;
}

bool CountJson::read(const nlohmann::json& j, uint64_t maxKey, std::vector<std::pair<uint64_t, uint64_t>>& entries)
{
    if (!j.is_object()) {
        return false;
    }
    // entries is replaced only after every member has passed. The names "010" and "10" both give
    // key 10, and both pairs are kept.
    std::vector<std::pair<uint64_t, uint64_t>> checked;
    checked.reserve(j.size());
    for (auto it = j.begin(); it != j.end(); ++it) {
        const std::string& name = it.key();
        uint64_t key = 0;
        if (!Common::Decimal::read(name, maxKey, key)) {
            Log::error("%s key is not numeric: %s", name.c_str(), name.c_str());
            return false;
        }
        uint64_t count = 0;
        if (!readCount(*it, count)) {
            const std::string text = it->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            Log::error("%s count is not numeric: %s", name.c_str(), text.c_str());
            return false;
        }
        checked.emplace_back(key, count);
    }
    entries = std::move(checked);
    return true;
}
