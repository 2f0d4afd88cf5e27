// Time of one coin booked on the file register, with every file of the
// booking written and fsync'd as in service, against the disk's own floor
// (one file replaced through its sibling):
//   - a one-file booking: a coin into a carousel's stock ("carousel.json");
//   - a multi-file booking: a sale's coin as the engine books it, its
//     action's record and the virtual escrow in one commit
//     ("transaction.json" and "virtualEscrow.json", with the commit record:
//     three siblings flushed together, three renames, one directory flush).
// Targets: one-file median within 1.2 x the floor's, multi-file within 2.5 x.
//
//   register_booking [bookings] [directory]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/vfs.h>

#include "Log.h"
#include "TempFileWriter.h"
#include "coinboard/HardwareConfiguration.h"
#include "register/InFile.h"

namespace {

std::string fileSystemType(const std::string& path)
{
    struct statfs info;
    if (::statfs(path.c_str(), &info) != 0)
        return "unknown";
    switch (static_cast<unsigned long>(info.f_type)) {
    case 0xEF53:
        return "ext2/3/4";
    case 0x58465342:
        return "xfs";
    case 0x9123683E:
        return "btrfs";
    case 0x01021994:
        return "tmpfs";
    case 0x794C7630:
        return "overlayfs";
    case 0x6969:
        return "nfs";
    default:
        break;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(info.f_type));
    return text;
}

double percentile(const std::vector<double>& sorted, double p)
{
    const std::size_t index = std::min(sorted.size() - 1, static_cast<std::size_t>(p * (sorted.size() - 1) + 0.5));
    return sorted[index];
}

} // namespace

int main(int argc, char** argv)
{
    const int bookings = argc > 1 ? std::atoi(argv[1]) : 1000;
    const std::string base = argc > 2 ? argv[2] : COFFREX_BENCH_DIR "/register-booking";
    if (bookings <= 0) {
        std::fprintf(stderr, "usage: %s [bookings > 0] [directory]\n", argv[0]);
        return 2;
    }
    Log::setLevel(Log::Error);

    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);
    std::filesystem::create_directories(base);
    const std::string dir = base + "/registerInFile";

    CoinBoard::HardwareConfiguration layout(COFFREX_BENCH_DATA "/bench_layout.xml");
    if (layout.getErrorCode() != Common::ErrorCode::Success) {
        std::fprintf(stderr, "could not read the layout (%d)\n", static_cast<int>(layout.getErrorCode()));
        return 1;
    }
    Register::InFile reg(dir, layout);

    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::time_point from, Clock::time_point to) {
        return std::chrono::duration<double, std::milli>(to - from).count();
    };

    // The three kinds take turns, so that each sees the same load on the
    // disk: the floor is the same file replaced through its sibling with
    // nothing of the register around it. A sale's coins: the input action
    // pushed (not timed), then its report and the coin booked together; a
    // new sale every 20 coins keeps the transaction record of service size.
    std::vector<double> times, sale, floor;
    times.reserve(static_cast<std::size_t>(bookings));
    sale.reserve(static_cast<std::size_t>(bookings));
    floor.reserve(static_cast<std::size_t>(bookings));
    const std::string probe = base + "/probe.json";
    const std::string text = R"({"0":1,"1":0,"2":0,"3":0,"4":0,"5":0})";
    CoinBoard::Transaction::Action input;
    input.type = CoinBoard::Transaction::Action::Type::Input;
    CoinBoard::Transaction::Action report = input;
    report.state = CoinBoard::Transaction::Action::State(0x06);
    report.payload = {3, 2, 0};
    for (int i = 0; i < bookings; ++i) {
        const auto position = static_cast<Register::Interface::Position>(i % 2);
        auto start = Clock::now();
        reg.userToCarousel(position);
        times.push_back(ms(start, Clock::now()));

        if (i % 20 == 0) {
            reg.virtualEscrowToCarousel();
            reg.transactionStart(static_cast<uint64_t>(i / 20 + 1));
        }
        reg.actionPush(input);
        const auto index = static_cast<uint8_t>(reg.getActionCount());
        start = Clock::now();
        reg.atomically([&] {
            reg.actionUpdate(index, report);
            reg.userToVirtualEscrow(position);
        });
        sale.push_back(ms(start, Clock::now()));

        start = Clock::now();
        TempFileWriter::write(probe, text);
        floor.push_back(ms(start, Clock::now()));
    }
    if (reg.lastInputHadOverflow() || reg.isTampered()) {
        std::fprintf(stderr, "a booking overflowed or a write failed\n");
        return 1;
    }
    const uint64_t booked = reg.getCarouselCount(0) + reg.getCarouselCount(1);

    std::sort(times.begin(), times.end());
    std::sort(sale.begin(), sale.end());
    std::sort(floor.begin(), floor.end());
    const auto summary = [](const std::vector<double>& t) {
        double sum = 0;
        for (double x : t) {
            sum += x;
        }
        std::printf("median %.3f ms, p99 %.3f ms, mean %.3f ms, min %.3f ms, max %.3f ms\n", percentile(t, 0.5),
                    percentile(t, 0.99), sum / t.size(), t.front(), t.back());
    };
    std::printf("register_booking: %d bookings of each kind (%llu coins into stock), directory %s\n", bookings,
                static_cast<unsigned long long>(booked), dir.c_str());
    std::printf("file system: %s\n", fileSystemType(dir).c_str());
    std::printf("one-file booking (userToCarousel):          ");
    summary(times);
    std::printf("multi-file booking (a sale's coin, 2 files): ");
    summary(sale);
    std::printf("disk floor (one file replaced: write, fsync, rename, directory fsync): ");
    summary(floor);

    const double floorMedian = percentile(floor, 0.5);
    const double oneFile = percentile(times, 0.5) / floorMedian;
    const double multiFile = percentile(sale, 0.5) / floorMedian;
    std::printf("one-file booking / floor = %.2f (target <= 1.2): %s\n", oneFile, oneFile <= 1.2 ? "met" : "NOT met");
    std::printf("multi-file booking / floor = %.2f (target <= 2.5): %s\n", multiFile,
                multiFile <= 2.5 ? "met" : "NOT met");
    std::filesystem::remove_all(base, ignored);
    return 0;
}
