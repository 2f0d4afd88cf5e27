#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/Logger.h"
#include "mqtt/Client.h"
#include "mqtt/LambdaTree.h"
#include "service/Configurable.h"
#include "service/ConfigurationEngine.h"

namespace Configuration {

// Owner of the "mqtt" section (the MQTT client's settings) and of the state
// node "config", which shows and changes the whole configuration document.
//
// A section, whole or partial, is merged onto the settings in force. The
// stored password stands in for a password left out or given as the mask
// only while the broker address and the user name stay as they are: a
// write that changes either must carry the password that goes with it.
//
// Settings that cannot be checked before they are tried (a broker that does
// not answer, a refused user name or password, a broker that refuses the
// subscriptions or delivers nothing to this user) are tried: a change that
// does not serve within the broker trial gives way to the settings that last
// served, which are written back to the file (see
// MQTT::Client::setSettingsTrial).
class MqttAdapter : public Configurable, public Common::Logger
{
public:
    static const char* const Section;
    static const char* const NodeName;
    // How long changed broker settings have at most to serve.
    static constexpr std::chrono::milliseconds BrokerTrial {60000};

    MqttAdapter(std::shared_ptr<Engine> store, std::shared_ptr<MQTT::Client> client,
                std::chrono::milliseconds brokerTrial = BrokerTrial);
    ~MqttAdapter() override;

    MqttAdapter(const MqttAdapter&) = delete;
    MqttAdapter& operator=(const MqttAdapter&) = delete;

    // 201 for an "mqtt" member that is no object, a member of the wrong
    // type or that the client could not work with (an address it cannot
    // connect to, a topic root the broker would drop it for), and for a
    // change of address or user name without its password.
    Common::ErrorCode configCheck(const nlohmann::json& document) override;
    nlohmann::json configAfter(const nlohmann::json& document) override;
    Common::ErrorCode configSet(const nlohmann::json& document) override;
    nlohmann::json configGet() override;
    // The section as far as the client can use it, with the value in force
    // for the rest; a password without a user name is dropped.
    std::vector<Replacement> configLoad(const nlohmann::json& document) override;

    // Removes the "config" node from the client and stops following its
    // restored settings. Its getter and setter run under the client's tree
    // lock, which the removal takes: once it returns, none runs and none
    // will.
    void detach();

    // The node's getter and setter.
    LambdaTree::Result lambdaTreeUpdate();
    LambdaTree::Result lambdaTreeSet(const nlohmann::json& value);

private:
    // The client's settings with the section merged on; false (and the
    // code) when the section is refused.
    bool merge(const nlohmann::json& section, nlohmann::json& merged, Common::ErrorCode& ec) const;
    // The client went back to the settings that last served.
    void onSettingsRestored();

    // Weak: the store holds its owners, and a strong link back would keep
    // the store, the owners, the client and the engine alive for good.
    std::weak_ptr<Engine> store;
    std::shared_ptr<MQTT::Client> client;
    int restoredSlot = 0;
};

} // namespace Configuration
