#include "service/ConfigurationMqttAdapter.h"

#include "SettingStore.h"
#include "String.h"
#include "mqtt/PayloadMask.h"

namespace Configuration {

const char* const MqttAdapter::Section = "mqtt";
const char* const MqttAdapter::NodeName = "config";

namespace {
const char* const UrlKey = "url";
const char* const UsernameKey = "username";
const char* const PasswordKey = "password";
const char* const KeepAliveKey = "keepAliveSec";

// The members of value that pattern knows, at any depth.
nlohmann::json knownMembers(const nlohmann::json& value, const nlohmann::json& pattern)
{
    nlohmann::json result = nlohmann::json::object();
    for (auto it = value.begin(); it != value.end(); ++it) {
        const auto known = pattern.find(it.key());
        if (known == pattern.end()) {
            continue;
        }
        if (known->is_object() && it.value().is_object()) {
            result[it.key()] = knownMembers(it.value(), *known);
        } else {
            result[it.key()] = it.value();
        }
    }
    return result;
}

// The first member of value whose type differs from the member of the same
// name in pattern (a count must be a whole number of at least 0); empty when
// all fit.
std::string misfit(const nlohmann::json& value, const nlohmann::json& pattern, const std::string& prefix)
{
    for (auto it = value.begin(); it != value.end(); ++it) {
        const nlohmann::json& expected = pattern.at(it.key());
        const nlohmann::json& given = it.value();
        const std::string name = prefix + it.key();
        bool fits = false;
        if (expected.is_object()) {
            if (!given.is_object()) {
                return name;
            }
            const std::string inner = misfit(given, expected, name + "/");
            if (!inner.empty()) {
                return inner;
            }
            fits = true;
        } else if (expected.is_number_integer()) {
            fits = given.is_number_unsigned() || (given.is_number_integer() && given.get<int64_t>() >= 0);
        } else {
            fits = given.type() == expected.type();
        }
        if (!fits) {
            return name;
        }
    }
    return std::string();
}
} // namespace

MqttAdapter::MqttAdapter(std::shared_ptr<Engine> store, std::shared_ptr<MQTT::Client> client)
    : Common::Logger("Config::MqttAdapter")
    , store(std::move(store))
    , client(std::move(client))
{
    // Requests and answers of the node carry the broker password.
    this->client->addSecretTopic(NodeName);
    LambdaTree node(LambdaTree::bindGetter(&MqttAdapter::lambdaTreeUpdate, this),
                    LambdaTree::bindSetter(&MqttAdapter::lambdaTreeSet, this));
    LambdaTree tree(LambdaTree::Children {{NodeName, node}});
    this->client->subscribeLambdaTree(tree, "");
}

MqttAdapter::~MqttAdapter()
{
    detach();
}

void MqttAdapter::detach()
{
    client->unsubscribeLambdaTree(NodeName);
}

bool MqttAdapter::merge(const nlohmann::json& section, nlohmann::json& merged, Common::ErrorCode& ec) const
{
    if (!section.is_object()) {
        log(Log::Warning, "The mqtt section is not an object");
        ec = Common::InvalidArgument;
        return false;
    }
    const nlohmann::json current = client->getConfig().toJson();
    nlohmann::json given = knownMembers(section, current);
    const std::string wrongType = misfit(given, current, std::string());
    if (!wrongType.empty()) {
        log(Log::Warning, "Configuration refused: mqtt/%s has the wrong type", wrongType.c_str());
        ec = Common::InvalidArgument;
        return false;
    }
    const auto password = given.find(PasswordKey);
    const bool passwordGiven = password != given.end()
        && !(password->is_string() && password->get<std::string>() == SettingStore::PasswordMask);
    if (!passwordGiven) {
        given.erase(PasswordKey);
    }
    merged = current;
    merged.merge_patch(given);

    const bool passwordStored = !current.value(PasswordKey, std::string()).empty();
    const bool brokerChanged = merged.value(UrlKey, nlohmann::json()) != current.value(UrlKey, nlohmann::json())
        || merged.value(UsernameKey, nlohmann::json()) != current.value(UsernameKey, nlohmann::json());
    if (passwordStored && brokerChanged && !passwordGiven) {
        // The stored password belongs to the broker and user in force; it
        // must not travel to another one.
        log(Log::Warning, "Configuration refused: a new broker address or user name needs its password");
        ec = Common::InvalidArgument;
        return false;
    }
    // Settings the client could not connect with would take the machine off
    // MQTT until someone mends the file on site.
    const std::string url = merged.value(UrlKey, std::string());
    if (!MQTT::Config::isValidUrl(url)) {
        log(Log::Warning, "Configuration refused: mqtt/url is no broker address: '%s'", String::excerpt(url).c_str());
        ec = Common::InvalidArgument;
        return false;
    }
    if (merged.value(KeepAliveKey, uint64_t {0}) > MQTT::Config::MaxKeepAliveSec) {
        log(Log::Warning, "Configuration refused: mqtt/keepAliveSec is above %u", MQTT::Config::MaxKeepAliveSec);
        ec = Common::InvalidArgument;
        return false;
    }
    if (!merged.value(PasswordKey, std::string()).empty() && merged.value(UsernameKey, std::string()).empty()) {
        log(Log::Warning, "Configuration refused: a password needs a user name");
        ec = Common::InvalidArgument;
        return false;
    }
    ec = Common::Success;
    return true;
}

Common::ErrorCode MqttAdapter::configCheck(const nlohmann::json& document)
{
    if (!document.is_object() || !document.contains(Section)) {
        return Common::Success;
    }
    nlohmann::json merged;
    Common::ErrorCode ec = Common::Success;
    merge(document.at(Section), merged, ec);
    return ec;
}

Common::ErrorCode MqttAdapter::configSet(const nlohmann::json& document)
{
    log(Log::Debug, "Notified of config set");
    if (!document.is_object() || !document.contains(Section)) {
        log(Log::Debug, "No `mqtt` field found. Ignoring.");
        return Common::Success;
    }
    nlohmann::json merged;
    Common::ErrorCode ec = Common::Success;
    if (!merge(document.at(Section), merged, ec)) {
        return ec;
    }
    MQTT::Config config = client->getConfig();
    if (merged == config.toJson()) {
        log(Log::Debug, "`mqtt` config is identical. Ignoring.");
        return Common::Success;
    }
    log(Log::Info, "Setting config to: %s",
        String::excerpt(MQTT::compactJson(Engine::masked(document.at(Section)))).c_str());
    config.updateFromJson(merged);
    client->setConfig(config);
    return Common::Success;
}

nlohmann::json MqttAdapter::configGet()
{
    log(Log::Debug, "Notified of config get");
    return nlohmann::json {{Section, client->getConfig().toJson()}};
}

LambdaTree::Result MqttAdapter::lambdaTreeUpdate()
{
    const std::shared_ptr<Engine> configuration = store.lock();
    if (!configuration) {
        return {false, nlohmann::json {{"code", static_cast<int>(Common::General)}, {"what", Common::ec2str(Common::General)}}};
    }
    return {true, Engine::masked(configuration->get())};
}

LambdaTree::Result MqttAdapter::lambdaTreeSet(const nlohmann::json& value)
{
    const std::shared_ptr<Engine> configuration = store.lock();
    const Common::ErrorCode ec = configuration ? configuration->set(value) : Common::General;
    if (ec != Common::Success) {
        return {false, nlohmann::json {{"code", static_cast<int>(ec)}, {"what", Common::ec2str(ec)}}};
    }
    // Outside the store's lock: the refresh runs the getter, which takes it.
    // Sub-nodes of members that went away lose their topics.
    client->updateLambdaTreeSubscriptions(NodeName, true);
    // The retained document follows the write (a change of the "mqtt"
    // section publishes it again at the reconnection as well).
    client->publishLambdaTreeNode(NodeName, MQTT::Retained::Yes, MQTT::QoS::AtMostOnce);
    return {true, Engine::masked(value)};
}

} // namespace Configuration
