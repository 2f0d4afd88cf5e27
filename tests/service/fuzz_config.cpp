// The configuration document as the "config" node's set takes it: any
// payload on the node's set topic, through the client's dispatch, the tree
// and the configuration store to both section owners. Whatever is sent, the
// file always holds exactly the configuration in force (a refused write
// changes neither), and the settings in force are ones the service can run
// with.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "FuzzService.h"
#include "coinboard/DriverConfig.h"
#include "engine/Config.h"
#include "mqtt/Config.h"
#include "support/FuzzMutator.h"

namespace {

const std::vector<std::string> Seeds = {
    "{}",
    R"({"device":{"statusPeriod":250}})",
    R"({"device":{"emptyStep":3,"hopperReinstallSeconds":-1,"statusPeriod":100,)"
    R"("driver":{"baudRate":115200,"maxTimeoutExtensionMs":30,"serialTimeout":200,"timeoutExtensionMs":5}}})",
    R"({"mqtt":{"keepAliveSec":30,"log":{"logfmt":true,"payload":true,"published":true,"received":true}}})",
    R"({"mqtt":{"url":"ssl://127.0.0.1:8883","username":"u","password":"marker","clientId":"c"}})",
    R"({"mqtt":{"password":"********"}})",
    R"({"mqtt":{"base":"vesk/qrx/coffrex"},"other":{"x":[1,2,3]}})",
};

std::string fileContent(const std::string& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1) {
        return 0;
    }
    FuzzService& s = FuzzService::instance();
    const bool raw = data[0] & 1;
    const std::string payload = raw ? std::string(reinterpret_cast<const char*>(data) + 1, size - 1)
                                    : FuzzMutator::mutate(Seeds, data + 1, size - 1);
    s.deliver(std::string(FuzzService::Root) + "/config/set/request/c1", payload);
    // The set runs on the request thread; what it left is checked once it
    // has ended.
    s.settle();

    if (fileContent(s.dir + "/coffrex.json") != Configuration::Engine::fileText(s.store->get())) {
        std::abort();
    }
    const MQTT::Config mqtt = s.client->getConfig();
    if (!MQTT::Config::isValidUrl(mqtt.getUrl()) || !MQTT::Config::isValidBase(mqtt.getBase())
        || mqtt.getKeepAlive() > MQTT::Config::MaxKeepAliveSec
        || (!mqtt.getPassword().empty() && mqtt.getUsername().empty())) {
        std::abort();
    }
    // A new topic root would take the node out of reach of the next inputs.
    if (mqtt.getBase() != FuzzService::Root
        && s.store->set(nlohmann::json {{"mqtt", {{"base", FuzzService::Root}}}}) != Common::Success) {
        std::abort();
    }
    const nlohmann::json device = s.engine->getConfig();
    if (!::Config::misfit(device).empty() || !CoinBoard::DriverConfig::misfit(device.at("driver")).empty()) {
        std::abort();
    }
    return 0;
}
