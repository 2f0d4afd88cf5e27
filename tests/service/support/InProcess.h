#pragma once

// The service's objects in the test process, none of them started: a real
// file register and engine on the test layout in a temporary folder (also
// the working directory, for the hash chain's "HEAD"), and an MQTT client.
// With a board, the engine's device is an emulated board (not started) in
// that folder, holding the same layout.

#include <memory>
#include <string>

#include "BoardCommandSet.h"
#include "BoardEmulator.h"
#include "coinboard/HardwareConfiguration.h"
#include "engine/Engine.h"
#include "mqtt/Client.h"
#include "register/InFile.h"

namespace ServiceTest {

class InProcess
{
public:
    explicit InProcess(bool withBoard = false);
    ~InProcess();
    InProcess(const InProcess&) = delete;
    InProcess& operator=(const InProcess&) = delete;

    std::string path(const std::string& name) const { return dir + "/" + name; }

    std::string dir;
    std::unique_ptr<BoardEmu::BoardEmulator> emulator;
    std::unique_ptr<BoardEmu::BoardCommandSet> board;
    std::unique_ptr<CoinBoard::HardwareConfiguration> layout;
    std::unique_ptr<Register::InFile> coinRegister;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<MQTT::Client> client;

private:
    std::string previousDir;
};

} // namespace ServiceTest
