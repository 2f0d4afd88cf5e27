// board-emulator: the emulated coin board on a pseudo-terminal, for manual runs.
//
//   board-emulator --link PATH [--control FIFO] [--baud RATE] [--verbose]
//
// Publishes the pty slave as a symlink at PATH (point the service's device path there) and
// answers the host until SIGINT or SIGTERM. With --control, line commands written to FIFO
// (created when missing) act as the coin hardware, e.g.
//   echo "coin 1 2 0" > FIFO      a coin of channel 1 taken by carousel 0
// With --baud the line is paced at that rate (8N1, 10 bit times per octet).

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <exception>
#include <pthread.h>
#include <string>

#include "BoardCommandSet.h"
#include "BoardControl.h"
#include "BoardEmulator.h"

namespace {

// A manual run may last for hours: keep only the recent history.
constexpr size_t RecordLimit = 1000;

void usage(const char* program)
{
    std::fprintf(stderr, "usage: %s --link PATH [--control FIFO] [--baud RATE] [--verbose]\n", program);
}

}  // namespace

int main(int argc, char** argv)
{
    std::string link;
    std::string control;
    unsigned long baud = 0;
    bool verbose = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--link" && i + 1 < argc) {
            link = argv[++i];
        } else if (arg == "--control" && i + 1 < argc) {
            control = argv[++i];
        } else if (arg == "--baud" && i + 1 < argc) {
            char* end = nullptr;
            const char* text = argv[++i];
            errno = 0;
            baud = std::strtoul(text, &end, 10);
            if (errno != 0 || end == text || *end != '\0' || baud == 0 || baud > 4000000) {
                std::fprintf(stderr, "board-emulator: --baud wants a rate from 1 to 4000000\n");
                return 2;
            }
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
    board.setBaudRate(static_cast<unsigned>(baud));
    BoardEmu::BoardControl controller(commandSet);
    BoardEmu::ControlFifo fifo(controller, [](const std::string& reply) {
        std::fprintf(stderr, "board-emulator: %s\n", reply.c_str());
    });
    if (!control.empty() && !fifo.start(control)) {
        std::fprintf(stderr, "board-emulator: %s\n", fifo.error().c_str());
        return 1;
    }
    try {
        board.start();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "board-emulator: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "board-emulator: board on %s (%s)\n", link.c_str(), board.slavePath().c_str());
    if (!control.empty()) {
        std::fprintf(stderr, "board-emulator: line commands on %s\n", control.c_str());
    }

    int signal = 0;
    sigwait(&stopSignals, &signal);
    std::fprintf(stderr, "board-emulator: %s, stopping\n", strsignal(signal));
    fifo.stop();
    board.stop();
    return 0;
}
