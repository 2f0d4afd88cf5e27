#include "mqtt/PayloadMask.h"

#include "SettingStore.h"

namespace MQTT
{

namespace
{
bool maskIn(nlohmann::json& value)
{
    bool masked = false;
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it.key() == "password" && it.value().is_string() && !it.value().get_ref<const std::string&>().empty()) {
                it.value() = SettingStore::PasswordMask;
                masked = true;
            } else {
                masked = maskIn(it.value()) || masked;
            }
        }
    } else if (value.is_array()) {
        for (auto& element : value)
            masked = maskIn(element) || masked;
    }
    return masked;
}
} // namespace

std::string compactJson(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string maskPasswords(const std::string& payload)
{
    nlohmann::json document = nlohmann::json::parse(payload, nullptr, false);
    if (document.is_discarded() || !maskIn(document))
        return payload;
    return compactJson(document);
}

} // namespace MQTT
