// A flush that does not end (a slow disk, held here by the writer's step
// hook): what the service's gets read of the register answers meanwhile, as
// of the last completed operation, and the scratch write before a
// transaction start holds nothing of the register.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "InFileFixture.h"

using namespace InFileTest;

namespace {

constexpr std::chrono::seconds Bound {5};

// Holds the flush of the first file whose path ends with the suffix until
// released, whichever thread flushes it, and keeps the steps taken on such
// files with the thread that took them.
class HeldFlush
{
public:
    explicit HeldFlush(std::string suffix)
        : suffix(std::move(suffix))
    {
        TempFileWriter::setStepHook([this](Step step, const std::string& path) {
            std::unique_lock<std::mutex> lock(mutex);
            if (endsWith(path)) {
                steps.emplace_back(std::this_thread::get_id(), step);
                changed.notify_all();
            }
            if (step == Step::Sync && !held && endsWith(path)) {
                held = true;
                changed.notify_all();
                changed.wait(lock, [this] { return released; });
            }
            return true;
        });
    }
    ~HeldFlush()
    {
        release();
        TempFileWriter::setStepHook(nullptr);
    }

    bool waitHeld()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, Bound, [this] { return held; });
    }
    void release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    std::vector<std::pair<std::thread::id, Step>> taken()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return steps;
    }
    // Whether a thread other than the holder's took a step within the time.
    bool otherThreadSteps(std::chrono::milliseconds within)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, within, [this] {
            for (const auto& step : steps)
                if (step.first != steps.front().first)
                    return true;
            return false;
        });
    }

private:
    bool endsWith(const std::string& path) const
    {
        return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    }

    const std::string suffix;
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool released = false;
    std::vector<std::pair<std::thread::id, Step>> steps;
};

// Runs f on a thread of its own; true when it returned within the bound.
// Whatever happens, the flush is released before this returns, so that a
// call that waits for it ends with the test.
template <typename F>
bool answersWhileHeld(HeldFlush& flush, F&& f)
{
    auto done = std::async(std::launch::async, std::forward<F>(f));
    const bool answered = done.wait_for(Bound) == std::future_status::ready;
    flush.release();
    done.get();
    return answered;
}

class SlowFlush : public InFileFixture
{
};

TEST_F(SlowFlush, GetsReadTheLastCompletedOperationWhileACommitFlushes)
{
    auto reg = open();
    ASSERT_EQ(reg->configure({ { 0, 5 } }, {}, {}, {}, { { 200, 450 } }, {}, 0, State(), {}),
              Common::ErrorCode::Success);
    ASSERT_EQ(reg->configureHopper(1, 200, 4), Common::ErrorCode::Success);
    const nlohmann::json books = reg->toJson();
    const nlohmann::json record = reg->transactionToJson();

    // A coin box one coin over the line, a carousel's identifier and a
    // raised flag, in one operation whose commit hangs on the disk.
    Id id {};
    id.fill(0xAB);
    HeldFlush flush("coinbox.json.temp");
    std::thread booking([&] {
        reg->atomically([&] {
            reg->escrowToCoinbox();
            reg->userToEscrow(1);
            reg->escrowToCoinbox();
            reg->configureCarouselId(0, id);
            reg->setTampered(7, Common::TamperedReason::BoardReported);
        });
    });
    if (!flush.waitHeld()) {
        flush.release();
        booking.join();
        FAIL() << "the commit's flush was never reached";
    }
    bool seenBefore = false;
    const bool answered = answersWhileHeld(flush, [&] {
        seenBefore = !reg->isTampered() && !reg->isCoinboxFull() && reg->toJson() == books
            && reg->transactionToJson() == record
            && reg->getHopperChannels() == Register::Interface::HopperChannels { { 1, 1 } }
            && reg->getCarouselId(0) == Id {};
    });
    booking.join();
    EXPECT_TRUE(answered) << "a get waited for the commit's flush";
    EXPECT_TRUE(seenBefore) << "a get read an operation that had not completed";

    // Completed, the operation shows whole.
    EXPECT_TRUE(reg->isTampered());
    EXPECT_TRUE(reg->isCoinboxFull());
    EXPECT_EQ(reg->getCarouselId(0), id);
    EXPECT_EQ(reg->toJson()["coinbox"], (nlohmann::json { { "200", 451 } }));
    EXPECT_EQ(reg->transactionToJson()["tampered"], true);
}

TEST_F(SlowFlush, TheScratchWriteHoldsNothingOfTheRegister)
{
    auto reg = open();
    HeldFlush flush("writable.temp");
    std::future<bool> first = std::async(std::launch::async, [&] { return reg->takesWrites(); });
    ASSERT_TRUE(flush.waitHeld());

    // A second start's scratch write meanwhile waits for its turn: the two
    // never meet on the one name.
    std::future<bool> second = std::async(std::launch::async, [&] { return reg->takesWrites(); });
    bool met = false;
    bool booked = false;
    const bool answered = answersWhileHeld(flush, [&] {
        reg->userToCarousel(0);
        booked = reg->getCarouselCount(0) == 1 && reg->toJson()["carousel"]["0"] == 1 && !reg->isTampered();
        met = flush.otherThreadSteps(std::chrono::milliseconds(500));
    });
    EXPECT_TRUE(answered) << "a booking waited for the scratch write's flush";
    EXPECT_TRUE(booked);
    EXPECT_FALSE(met) << "a second scratch write began while the first was flushing";
    EXPECT_TRUE(first.get());
    EXPECT_TRUE(second.get());

    // One went through its steps, then the other.
    const auto steps = flush.taken();
    std::vector<std::thread::id> runs;
    for (const auto& step : steps) {
        if (runs.empty() || runs.back() != step.first)
            runs.push_back(step.first);
    }
    EXPECT_EQ(runs.size(), 2u);
}

} // namespace
