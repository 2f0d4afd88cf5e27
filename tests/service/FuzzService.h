#pragma once

// The service's objects in the fuzz process, wired as main wires them: the
// file register, the engine (never started, so its board link is down), the
// MQTT client (never started, so nothing leaves the process), the
// configuration store with both section owners, and the service adapter. A
// message is handed to the client as its transport hands one over, so it
// takes the service's whole request path: dispatch, the adapter's handlers,
// the state tree's get, set and monitor, the configuration node.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <unistd.h>

#include <fstream>

#include "Log.h"
#include "coinboard/HardwareConfiguration.h"
#include "engine/Engine.h"
#include "mqtt/Client.h"
#include "register/InFile.h"
#include "service/ConfigAdapter.h"
#include "service/ConfigurationEngine.h"
#include "service/ConfigurationMqttAdapter.h"
#include "service/MqttAdapter.h"
#include "support/FuzzFolder.h"
#include "support/TestLayout.h"

class FuzzService
{
public:
    static constexpr const char* Root = "vesk/qrx/coffrex";

    FuzzService()
    {
        Log::open("coffrex-fuzz", false, false);
        Log::setLevel(Log::Error);
        dir = makeFuzzFolder();
        // Built in the folder, for the hash chain's "HEAD"; the fuzzer's own
        // files stay where it was started.
        char* previous = getcwd(nullptr, 0);
        if (previous == nullptr || chdir(dir.c_str()) != 0) {
            std::abort();
        }
        std::ofstream("HEAD") << "";
        std::ofstream("coin_config.xml") << TestLayout::Xml;
        layout = std::make_unique<CoinBoard::HardwareConfiguration>("coin_config.xml");
        if (layout->getErrorCode() != Common::Success) {
            std::abort();
        }
        coinRegister = std::make_unique<Register::InFile>(dir + "/registerInFile", *layout);
        store = std::make_shared<Configuration::Engine>(dir + "/coffrex.json");
        client = std::make_shared<MQTT::Client>(Root, "MQTT");
        engine = std::make_shared<Engine>(dir + "/no-device", *layout, *coinRegister);
        mqttOwner = std::make_shared<Configuration::MqttAdapter>(store, client);
        adapter = std::make_shared<MqttAdapter>(engine, *layout, client);
        deviceOwner = std::make_shared<ConfigAdapter>(store, engine);
        store->registerConfigurable(mqttOwner);
        store->registerConfigurable(deviceOwner);
        store->update();
        // Every log switch on, so that each message is also masked and cut
        // for its log lines.
        const nlohmann::json logged = {
            {"mqtt", {{"log", {{"payload", true}, {"published", true}, {"received", true}}}}}};
        if (store->set(logged) != Common::Success) {
            std::abort();
        }
        // What the first connection would do: every node's topics go into
        // the client's tables.
        client->updateLambdaTreeSubscriptions("", false);
        for (std::string name : client->rpcNames()) {
            // A name for every position: the first one stands for them.
            for (std::size_t level = name.find('+'); level != std::string::npos; level = name.find('+')) {
                name[level] = '0';
            }
            topics.push_back(std::string(Root) + "/" + name + "/request/f1");
            topics.push_back(std::string(Root) + "/" + name + "/request/issuer/f2");
            // The tree's nodes answer the same names as internal commands.
            topics.push_back(std::string(Root) + "/" + name);
        }
        topics.push_back(std::string(Root) + "/no/such/topic");
        // Queued behind every request before it, so its run says that they
        // have been handled. Outside the root, which a set may change.
        client->subscribeCommand(
            SettledTopic,
            [this](const MQTT::Message&) {
                std::lock_guard<std::mutex> lock(settledMutex);
                ++settledCount;
                settledChanged.notify_all();
            },
            false, MQTT::Client::Handling::Queued);
        if (chdir(previous) != 0) {
            std::abort();
        }
        free(previous);
    }

    // One for the whole run: it lives until the process ends.
    static FuzzService& instance()
    {
        static FuzzService* service = new FuzzService();
        return *service;
    }

    // As the transport delivers a message.
    void deliver(const std::string& topic, const std::string& payload)
    {
        client->onMessageReceived(topic, payload, 0, false);
    }

    // Waits until every request delivered so far has been handled: the
    // queued ones run on the client's request thread, in arrival order. A
    // request that does not end in time is a hang.
    void settle()
    {
        std::unique_lock<std::mutex> lock(settledMutex);
        const unsigned long awaited = settledCount + 1;
        lock.unlock();
        deliver(SettledTopic, "");
        lock.lock();
        if (!settledChanged.wait_for(lock, std::chrono::seconds(20), [&] { return settledCount >= awaited; })) {
            std::abort();
        }
    }

    std::string dir;
    std::vector<std::string> topics;
    std::unique_ptr<CoinBoard::HardwareConfiguration> layout;
    std::unique_ptr<Register::InFile> coinRegister;
    std::shared_ptr<Configuration::Engine> store;
    std::shared_ptr<MQTT::Client> client;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<Configuration::MqttAdapter> mqttOwner;
    std::shared_ptr<MqttAdapter> adapter;
    std::shared_ptr<ConfigAdapter> deviceOwner;

private:
    static constexpr const char* SettledTopic = "coffrex-fuzz/settled";
    std::mutex settledMutex;
    std::condition_variable settledChanged;
    unsigned long settledCount = 0; // under settledMutex
};
