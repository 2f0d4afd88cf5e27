// An engine in a process of its own, for the tests that cut its power with
// SIGKILL in the middle of a flow: what the next process finds on the board
// and in the register is what a power cut leaves.
//
//   engine-host DEVICE DIRECTORY FLOW
//
// DIRECTORY holds "coin_config.xml", "HEAD" and the register directory
// "registerInFile"; it becomes the working directory. FLOW is one of
//   output         pays two coins of carousel 0
//   empty-carousel empties two coins of carousel 0
//   empty-hopper   empties two coins of hopper 0
//   sale           takes coins into a sale (put in by the test) until killed
//   cancel         takes one coin into a sale (put in by the test), pauses
//                  and cancels it
// The host prints "flow <code>" once the flow has been asked for, then waits
// to be killed (at most a minute).

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "Log.h"
#include "coinboard/HardwareConfiguration.h"
#include "engine/Engine.h"
#include "register/InFile.h"

namespace {

constexpr auto CoinWait = std::chrono::seconds(30);
constexpr auto LifeTime = std::chrono::seconds(60);

Common::ErrorCode cancelASale(Engine& engine)
{
    std::mutex mutex;
    std::condition_variable coinCame;
    bool coin = false;
    const int slot = engine.coinInserted.connect([&](uint64_t, Engine::Type, Engine::Position) {
        std::lock_guard<std::mutex> lock(mutex);
        coin = true;
        coinCame.notify_all();
    });
    Common::ErrorCode ec = engine.transactionInputStart();
    if (ec == Common::Success) {
        std::unique_lock<std::mutex> lock(mutex);
        if (!coinCame.wait_for(lock, CoinWait, [&] { return coin; })) {
            ec = Common::TransmissionTimeout;
        }
    }
    engine.coinInserted.disconnect(slot);
    if (ec != Common::Success) {
        return ec;
    }
    PositionMap virtualEscrow;
    StorageMap physicalEscrow;
    ec = engine.transactionInputPause(virtualEscrow, physicalEscrow);
    return ec == Common::Success ? engine.transactionInputCancel() : ec;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: engine-host DEVICE DIRECTORY FLOW\n");
        return 2;
    }
    const std::string device = argv[1];
    const std::string directory = argv[2];
    const std::string flow = argv[3];
    if (chdir(directory.c_str()) != 0) {
        std::perror("chdir");
        return 2;
    }
    Log::open("engine-host", true, false);
    Log::setLevel(Log::Debug);

    const CoinBoard::HardwareConfiguration layout("coin_config.xml");
    Register::InFile coinRegister(directory + "/registerInFile", layout);
    Engine engine(device, layout, coinRegister);
    engine.start();

    Common::ErrorCode ec = Common::InvalidArgument;
    PositionMap two;
    two[0] = 2;
    if (flow == "output") {
        ec = engine.transactionOutput(two, PositionMap());
    } else if (flow == "empty-carousel") {
        ec = engine.transactionEmptyCarousel(0, 2);
    } else if (flow == "empty-hopper") {
        ec = engine.transactionEmptyHopper(0, 2);
    } else if (flow == "sale") {
        ec = engine.transactionInputStart();
    } else if (flow == "cancel") {
        ec = cancelASale(engine);
    }
    std::printf("flow %d\n", static_cast<int>(ec));
    std::fflush(stdout);
    std::this_thread::sleep_for(LifeTime);
    return 0;
}
