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
//   register-set   loads the register (carousel 0: 5 coins) as register/set does
// The host prints "flow <code>" once the flow has been asked for, then waits
// to be killed (at most a minute).
//
// The power may also go at a file step of the flow, set by the environment:
//   ENGINE_HOST_CUT=FILE:N:K   at the K-th step (from 0) counted from the
//                              first rename of the N-th (from 1) register
//                              commit that renames FILE
//   ENGINE_HOST_CUT=@SUFFIX    at the first step on a path ending in SUFFIX
// The process then ends with SIGKILL on the spot.
//
// The register's disk may refuse writes, as a full disk does:
//   ENGINE_HOST_REFUSE=PATH    every write step in the register's folder
//                              fails while the file PATH exists (the test
//                              makes it when the disk is to fill up)

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "Log.h"
#include "TempFileWriter.h"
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

bool endsWith(const std::string& text, const std::string& suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string fileName(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows the register's file steps and ends the process at the one the
// cut names. The commit record's own steps count only once armed.
class PowerCut
{
public:
    explicit PowerCut(const std::string& where)
    {
        if (!where.empty() && where[0] == '@') {
            suffix = where.substr(1);
            return;
        }
        const std::size_t first = where.find(':');
        const std::size_t second = where.find(':', first + 1);
        file = where.substr(0, first);
        occurrence = std::atoi(where.substr(first + 1, second - first - 1).c_str());
        offset = std::atoi(where.substr(second + 1).c_str());
    }

    bool step(TempFileWriter::Step step, const std::string& path)
    {
        if (!suffix.empty()) {
            if (endsWith(path, suffix)) {
                kill(getpid(), SIGKILL);
            }
            return true;
        }
        const std::string name = fileName(path);
        if (armed) {
            if (counted++ == offset) {
                kill(getpid(), SIGKILL);
            }
            return true;
        }
        if (name.rfind(Register::InFile::CommitFile, 0) == 0) {
            return true;
        }
        if (step == TempFileWriter::Step::Close && endsWith(name, ".temp")) {
            pending.insert(name.substr(0, name.size() - 5));
        } else if (step == TempFileWriter::Step::Rename && !renaming) {
            renaming = true;
            if (pending.count(file) != 0 && ++seen == occurrence) {
                armed = true;
                return this->step(step, path);
            }
        } else if (step == TempFileWriter::Step::SyncDirectory && renaming) {
            renaming = false;
            pending.clear();
        }
        return true;
    }

private:
    std::string suffix;
    std::string file;
    int occurrence = 0;
    int offset = 0;
    std::set<std::string> pending;
    bool renaming = false;
    int seen = 0;
    bool armed = false;
    int counted = 0;
};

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

    const char* cutSpec = std::getenv("ENGINE_HOST_CUT");
    PowerCut cut(cutSpec != nullptr ? cutSpec : "");
    const char* refuseSpec = std::getenv("ENGINE_HOST_REFUSE");
    const std::string refuseWhile = refuseSpec != nullptr ? refuseSpec : "";
    const std::string registerFolder = directory + "/registerInFile/";
    if (cutSpec != nullptr || !refuseWhile.empty()) {
        TempFileWriter::setStepHook([&](TempFileWriter::Step step, const std::string& path) {
            if (cutSpec != nullptr && !cut.step(step, path)) {
                return false;
            }
            const bool inRegister = path.compare(0, registerFolder.size(), registerFolder) == 0;
            return refuseWhile.empty() || !inRegister || access(refuseWhile.c_str(), F_OK) != 0;
        });
    }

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
    } else if (flow == "register-set") {
        PositionMap five;
        five[0] = 5;
        ec = engine.configureRegister(five, PositionMap(), PositionMap(), StorageMap(), StorageMap(), StorageMap());
    }
    std::printf("flow %d\n", static_cast<int>(ec));
    std::fflush(stdout);
    std::this_thread::sleep_for(LifeTime);
    return 0;
}
