/*
 * Builds the service's objects in a fresh temporary folder that is also the working directory, and
 * tears them down again. The constructor writes an empty "HEAD" and the test layout there, then
 * builds layout, register and engine on that folder, with an emulated board holding the same
 * layout when asked. The destructor releases client, engine and register before stopping the
 * emulator, then goes back to the previous directory and deletes the folder.
 */
#include "support/InProcess.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "common/MD5.h"
#include "support/ServiceProcess.h"

namespace ServiceTest {

InProcess::InProcess(bool withBoard)
{
    char pattern[] = "/tmp/coffrex-inprocess-XXXXXX";
    const char* made = mkdtemp(pattern);
    dir = made ? made : "";
    char* cwd = getcwd(nullptr, 0);
    previousDir = cwd ? cwd : ".";
    free(cwd);
    // When the folder could not be made or entered, construction ends here and every object
    // pointer stays empty.
    if (chdir(dir.c_str()) != 0) {
        return;
    }
    std::ofstream("HEAD") << "";
    std::ofstream("coin_config.xml") << Layout;
    layout = std::make_unique<CoinBoard::HardwareConfiguration>("coin_config.xml");
    coinRegister = std::make_unique<Register::InFile>(path("registerInFile"), *layout);
    if (withBoard) {
        emulator = std::make_unique<BoardEmu::BoardEmulator>(path("coin"));
        board = std::make_unique<BoardEmu::BoardCommandSet>(*emulator);
        const std::string text = Layout;
        const std::vector<uint8_t> bytes(text.begin(), text.end());
        board->storeFile("coin_config.xml", bytes);
        // The board's layout hash is the MD5 of the bytes just stored, so it matches the file it
        // holds.
        board->withState([&](BoardEmu::BoardState& s) { s.layoutHash = Common::MD5::calculate(bytes); });
    }
    engine = std::make_shared<Engine>(path(withBoard ? "coin" : "no-device"), *layout, *coinRegister);
    client = std::make_shared<MQTT::Client>(Root, "MQTT");
}

InProcess::~InProcess()
{
    client.reset();
    engine.reset();
    coinRegister.reset();
    if (emulator) {
        emulator->stop();
    }
    // When the old directory cannot be entered again, the folder is kept rather than deleted.
    if (chdir(previousDir.c_str()) != 0) {
        return;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

} // namespace ServiceTest
