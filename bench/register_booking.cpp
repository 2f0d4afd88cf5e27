// Time of one coin booked into a carousel on the file register, with every
// file of the booking written and fsync'd as in service.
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

    std::vector<double> times;
    times.reserve(static_cast<std::size_t>(bookings));
    for (int i = 0; i < bookings; ++i) {
        const auto start = std::chrono::steady_clock::now();
        reg.userToCarousel(static_cast<Register::Interface::Position>(i % 2));
        const auto end = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    if (reg.lastInputHadOverflow() || reg.isTampered()) {
        std::fprintf(stderr, "a booking overflowed or a write failed\n");
        return 1;
    }
    const uint64_t booked = reg.getCarouselCount(0) + reg.getCarouselCount(1);

    std::sort(times.begin(), times.end());
    double sum = 0;
    for (double t : times)
        sum += t;
    std::printf("register_booking: %d userToCarousel bookings (%llu booked), directory %s\n", bookings,
                static_cast<unsigned long long>(booked), dir.c_str());
    std::printf("file system: %s\n", fileSystemType(dir).c_str());
    std::printf("per booking: median %.3f ms, p99 %.3f ms, mean %.3f ms, min %.3f ms, max %.3f ms\n",
                percentile(times, 0.5), percentile(times, 0.99), sum / times.size(), times.front(), times.back());

    // The disk's own floor: the same file replaced through its sibling with
    // nothing of the register around it.
    std::vector<double> floor;
    const std::string probe = base + "/probe.json";
    const std::string text = R"({"0":1,"1":0,"2":0,"3":0,"4":0,"5":0})";
    for (int i = 0; i < 200; ++i) {
        const auto start = std::chrono::steady_clock::now();
        TempFileWriter::write(probe, text);
        const auto end = std::chrono::steady_clock::now();
        floor.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(floor.begin(), floor.end());
    std::printf("disk floor (one file replaced: write, fsync, rename, directory fsync): median %.3f ms, p99 %.3f ms\n",
                percentile(floor, 0.5), percentile(floor, 0.99));

    const double target = 5.0;
    std::printf("target p50 < %.1f ms: %s\n", target, percentile(times, 0.5) < target ? "met" : "NOT met");
    std::filesystem::remove_all(base, ignored);
    return 0;
}
