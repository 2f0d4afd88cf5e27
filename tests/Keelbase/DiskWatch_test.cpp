// The disk's clock: two waits that overlap count their union once, never
// their sum (the board's time is the time passed less this); the hung
// reading is the oldest wait still running; a flush of TempFileWriter is
// one wait, its step hook inside it.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "DiskWatch.h"
#include "TempFileWriter.h"

namespace {

using Clock = DiskWatch::Clock;
using namespace std::chrono_literals;

TEST(DiskWatch, OverlappingWaitsCountOnceAndTheOldestIsTheHang)
{
    ASSERT_FALSE(DiskWatch::hungSince().has_value());
    const auto before = Clock::now();
    const auto busyBefore = DiskWatch::busy();
    auto first = std::make_unique<DiskWatch::Wait>();
    const auto firstBegun = Clock::now();
    std::this_thread::sleep_for(100ms);
    const auto secondBefore = Clock::now();
    auto second = std::make_unique<DiskWatch::Wait>();
    std::this_thread::sleep_for(100ms);
    // Both run: the hang is the first's.
    ASSERT_TRUE(DiskWatch::hungSince().has_value());
    EXPECT_LE(*DiskWatch::hungSince(), firstBegun);
    first.reset();
    // The second alone: the hang is its own.
    ASSERT_TRUE(DiskWatch::hungSince().has_value());
    EXPECT_GE(*DiskWatch::hungSince(), secondBefore);
    std::this_thread::sleep_for(100ms);
    const auto secondEnding = Clock::now();
    second.reset();
    const auto after = Clock::now();
    const auto busy = DiskWatch::busy() - busyBefore;

    EXPECT_FALSE(DiskWatch::hungSince().has_value());
    EXPECT_EQ(DiskWatch::hung(), Clock::duration::zero());
    EXPECT_GE(busy, secondEnding - firstBegun);
    EXPECT_LE(busy, after - before);
    // No wait runs: the busy time stands still.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(DiskWatch::busy() - busyBefore, busy);
}

TEST(DiskWatch, AFlushIsOneWaitWithItsHook)
{
    const std::string dir = ::testing::TempDir();
    std::optional<Clock::time_point> seen;
    TempFileWriter::setStepHook([&seen](TempFileWriter::Step step, const std::string&) {
        if (step == TempFileWriter::Step::Sync) {
            seen = DiskWatch::hungSince();
        }
        return true;
    });
    const auto before = Clock::now();
    const bool written = bool(TempFileWriter::write(dir + "/disk-watch-test", "x"));
    TempFileWriter::setStepHook({});
    EXPECT_TRUE(written);
    ASSERT_TRUE(seen.has_value());
    EXPECT_GE(*seen, before);
    EXPECT_FALSE(DiskWatch::hungSince().has_value());
}

} // namespace
