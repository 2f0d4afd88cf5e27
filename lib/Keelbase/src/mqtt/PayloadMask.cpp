#include "mqtt/PayloadMask.h"

#include <vector>

#include "JsonReader.h"
#include "SettingStore.h"
#include "mqtt/Payload.h"

namespace MQTT
{

namespace
{
const char* const PasswordKey = "password";

// A text that is no readable document may still carry a password: under its
// plain name, or with the name spelled with \u escapes.
bool mayHoldPassword(const std::string& text)
{
    return text.find(PasswordKey) != std::string::npos || text.find("\\u") != std::string::npos;
}
// A password of any type may carry the secret text (an array or an object
// may hold it at any depth); only an empty text and null show nothing.
bool holdsSecret(const nlohmann::json& value)
{
    if (value.is_null())
        return false;
    return !value.is_string() || !value.get_ref<const std::string&>().empty();
}
} // namespace

bool maskPasswordsIn(nlohmann::json& document)
{
    bool masked = false;
    std::vector<nlohmann::json*> pending{&document};
    while (!pending.empty()) {
        nlohmann::json& value = *pending.back();
        pending.pop_back();
        if (value.is_object()) {
            for (auto it = value.begin(); it != value.end(); ++it) {
                if (it.key() == PasswordKey && holdsSecret(it.value())) {
                    it.value() = SettingStore::PasswordMask;
                    masked = true;
                } else if (it.value().is_structured()) {
                    pending.push_back(&it.value());
                }
            }
        } else if (value.is_array()) {
            for (auto& element : value) {
                if (element.is_structured())
                    pending.push_back(&element);
            }
        }
    }
    return masked;
}

std::string compactJson(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string maskPasswords(const std::string& payload)
{
    nlohmann::json document;
    if (JsonReader::read(payload, PayloadLimits, document) != JsonReader::Outcome::Read) {
        if (mayHoldPassword(payload))
            return "[payload of " + std::to_string(payload.size()) + " bytes not shown]";
        return payload;
    }
    if (!maskPasswordsIn(document))
        return payload;
    return compactJson(document);
}

} // namespace MQTT
