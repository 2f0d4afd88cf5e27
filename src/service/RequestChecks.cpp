/*
 * Checks names and JSON counts from outside requests: a name by its length and bytes, a number by
 * its sign and an upper bound, and each check returns false rather than throwing.
 */
#include "service/RequestChecks.h"

bool RequestChecks::isAcceptableName(const std::string& name)
{
    if (name.size() > MaxPathLength) {
        return false;
    }
    std::size_t component = 0;
    for (const char c : name) {
        // The cast keeps bytes above 0x7F from turning negative, so they pass.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) {
            return false;
        }
        // The count restarts after each '/', so 256 bytes with no slash fail at the last one.
        component = c == '/' ? 0 : component + 1;
        if (component > MaxNameComponent) {
            return false;
        }
    }
    return true;
}

bool RequestChecks::isUnsigned(const nlohmann::json& value)
{
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
}

bool RequestChecks::readUnsigned(const nlohmann::json& value, uint64_t max, uint64_t& out)
{
    if (!isUnsigned(value) || value.get<uint64_t>() > max) {
        return false;
    }
    out = value.get<uint64_t>();
    return true;
}
