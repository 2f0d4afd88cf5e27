#include "service/ConfigurationMqttAdapter.h"

#include <algorithm>
#include <cmath>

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
const char* const BaseKey = "base";
const char* const ClientIdKey = "clientId";

// A value the settings can use for the member: the given one when it fits,
// else the nearest one (a keep-alive that is a number, brought within its
// field), else the value in force. An address the client cannot connect to,
// a topic root, client id, user name or password the broker would drop it
// for (beyond what a CONNECT field carries), does not fit: a cut credential
// would be another one.
nlohmann::json usableValue(const std::string& key, const nlohmann::json& given, const nlohmann::json& current)
{
    if (current.is_boolean()) {
        return given.is_boolean() ? given : current;
    }
    if (key == KeepAliveKey) {
        if (!given.is_number()) {
            return current;
        }
        const long double seconds = std::round(given.get<long double>());
        if (std::isnan(seconds)) {
            return current;
        }
        const long double bounded = std::clamp<long double>(seconds, 0, MQTT::Config::MaxKeepAliveSec);
        return static_cast<uint64_t>(bounded);
    }
    if (!given.is_string()) {
        return current;
    }
    const std::string text = given.get<std::string>();
    if ((key == UrlKey && !MQTT::Config::isValidUrl(text)) || (key == BaseKey && !MQTT::Config::isValidBase(text))
        || (key == ClientIdKey && !MQTT::Config::isClientId(text))
        || (key == UsernameKey && !MQTT::Config::isUsername(text))
        || (key == PasswordKey && !MQTT::Config::isPassword(text))) {
        return current;
    }
    return given;
}

// The members of the section the settings know, at any depth, each one
// that the client could not use as it stands (of the wrong type, out of its
// field, an address or topic root the client could not work with) replaced
// as usableValue says and listed in replaced.
nlohmann::json usableMembers(const nlohmann::json& section, const nlohmann::json& current, const std::string& prefix,
                             std::vector<Configurable::Replacement>& replaced)
{
    nlohmann::json result = nlohmann::json::object();
    for (auto it = section.begin(); it != section.end(); ++it) {
        const auto known = current.find(it.key());
        if (known == current.end()) {
            continue;
        }
        const std::string member = prefix + it.key();
        if (known->is_object()) {
            if (it.value().is_object()) {
                result[it.key()] = usableMembers(it.value(), *known, member + "/", replaced);
            } else {
                replaced.push_back({member, it.value(), *known});
            }
            continue;
        }
        const nlohmann::json used = usableValue(it.key(), it.value(), *known);
        // 20.0 equals 20, but is not the whole number the settings keep.
        if (used != it.value() || used.is_number_float() != it.value().is_number_float()) {
            replaced.push_back({member, it.value(), used});
        }
        result[it.key()] = used;
    }
    return result;
}
} // namespace

MqttAdapter::MqttAdapter(std::shared_ptr<Engine> store, std::shared_ptr<MQTT::Client> client,
                         std::chrono::milliseconds brokerTrial)
    : Common::Logger("Config::MqttAdapter")
    , store(std::move(store))
    , client(std::move(client))
{
    this->client->setSettingsTrial(brokerTrial);
    restoredSlot = this->client->settingsRestored.connect([this] { onSettingsRestored(); });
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
    // Waits for a write-back that is running.
    client->settingsRestored.disconnect(restoredSlot);
    client->unsubscribeLambdaTree(NodeName);
}

void MqttAdapter::onSettingsRestored()
{
    const std::shared_ptr<Engine> configuration = store.lock();
    if (!configuration) {
        return;
    }
    // A restart must come back on the broker that works, not on the settings
    // that were given up.
    log(Log::Warning, "Broker settings restored to those that last served; writing them back to '%s'",
        configuration->getPath().c_str());
    configuration->reWrite();
}

bool MqttAdapter::merge(const nlohmann::json& section, nlohmann::json& merged, Common::ErrorCode& ec) const
{
    if (!section.is_object()) {
        log(Log::Warning, "The mqtt section is not an object");
        ec = Common::InvalidArgument;
        return false;
    }
    const nlohmann::json current = client->getConfig().toJson();
    // Settings the client could not connect with, or a topic root the broker
    // would drop it for, would take the machine off MQTT until someone mends
    // the file on site.
    std::vector<Replacement> unusable;
    nlohmann::json given = usableMembers(section, current, std::string(Section) + "/", unusable);
    if (!unusable.empty()) {
        log(Log::Warning, "Configuration refused: %s has the wrong type, is out of range or is not usable: %s",
            unusable.front().member.c_str(),
            unusable.front().member == std::string(Section) + "/" + PasswordKey
                ? SettingStore::PasswordMask
                : String::excerpt(MQTT::compactJson(unusable.front().given)).c_str());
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
    if (!merged.value(PasswordKey, std::string()).empty() && merged.value(UsernameKey, std::string()).empty()) {
        log(Log::Warning, "Configuration refused: a password needs a user name");
        ec = Common::InvalidArgument;
        return false;
    }
    ec = Common::Success;
    return true;
}

std::vector<Configurable::Replacement> MqttAdapter::configLoad(const nlohmann::json& document)
{
    log(Log::Debug, "Notified of config load");
    std::vector<Replacement> replaced;
    if (!document.is_object() || !document.contains(Section)) {
        log(Log::Debug, "No `mqtt` field found. Ignoring.");
        return replaced;
    }
    const nlohmann::json& section = document.at(Section);
    MQTT::Config config = client->getConfig();
    const nlohmann::json current = config.toJson();
    if (!section.is_object()) {
        replaced.push_back({Section, section, current});
        return replaced;
    }
    // The file holds the password for its own broker: no rule on where a
    // stored password may travel applies here.
    nlohmann::json merged = current;
    merged.merge_patch(usableMembers(section, current, std::string(Section) + "/", replaced));
    const std::string username = merged.value(UsernameKey, std::string());
    const std::string password = merged.value(PasswordKey, std::string());
    if (!password.empty() && username.empty()) {
        // MQTT sends no password without a user name.
        replaced.push_back({std::string(Section) + "/" + PasswordKey, password, ""});
        merged[PasswordKey] = "";
    }
    if (merged == current) {
        log(Log::Debug, "`mqtt` config is identical. Ignoring.");
        return replaced;
    }
    log(Log::Info, "Setting config to: %s", String::excerpt(MQTT::compactJson(Engine::masked(merged))).c_str());
    config.updateFromJson(merged);
    client->setConfig(config);
    return replaced;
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

nlohmann::json MqttAdapter::configAfter(const nlohmann::json& document)
{
    MQTT::Config config = client->getConfig();
    nlohmann::json merged;
    Common::ErrorCode ec = Common::Success;
    if (document.is_object() && document.contains(Section) && merge(document.at(Section), merged, ec)) {
        config.updateFromJson(merged);
    }
    return nlohmann::json {{Section, config.toJson()}};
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
