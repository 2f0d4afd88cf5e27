// board-emulator: the emulated coin board on a pseudo-terminal, for manual runs.
//
//   board-emulator --link PATH [--verbose]
//
// Publishes the pty slave as a symlink at PATH (point the service's device path there) and
// answers the host until SIGINT or SIGTERM.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <string>

#include "BoardCommandSet.h"
#include "BoardEmulator.h"

namespace {

// A manual run may last for hours: keep only the recent history.
constexpr size_t RecordLimit = 1000;

void usage(const char* program)
{
    std::fprintf(stderr, "usage: %s --link PATH [--verbose]\n", program);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string link;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--link" && i + 1 < argc) {
            link = argv[++i];
        } else if (arg == "--verbose" || arg == "-v") {
            verbose = true;
        } else if (arg == "--help" || arg == "-h") {
            usage(argv[0]);
            return 0;
        } else {
            usage(argv[0]);
            return 2;
        }
    }
    if (link.empty()) {
        usage(argv[0]);
        return 2;
    }

    // Block the stop signals before any thread starts, so that only sigwait sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    BoardEmu::BoardEmulator board(link);
    board.setVerbose(verbose);
    board.setRecordLimit(RecordLimit);
    // The whole command set, so that the service can run against it.
    BoardEmu::BoardCommandSet commandSet(board);
    try {
        board.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "board-emulator: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "board-emulator: board on %s (%s)\n", link.c_str(), board.slavePath().c_str());

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "board-emulator: %s, stopping\n", strsignal(signal));
    board.stop();
    return 0;
}
