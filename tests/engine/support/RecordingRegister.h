#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include "register/InFile.h"
#include "register/InMemory.h"

namespace EngineTest {

// A register (in memory or in files) recording the location of every tamper
// raise, also those that find the flag raised already and leave no line in
// the log, and how often each action was updated; hooks may hold action
// pushes and reads of the action count back.
template <typename Base>
class RecordingRegister : public Base {
public:
    using Base::Base;

    void setTampered(uint64_t location, Common::TamperedReason reason) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            raised.push_back(location);
        }
        Base::setTampered(location, reason);
    }

    void actionPush(const CoinBoard::Transaction::Action& action) override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hook = beforePush;
        }
        if (hook) {
            hook();
        }
        Base::actionPush(action);
    }

    // Runs on the pushing thread before every action push, e.g. to hold the
    // push back until something else has happened.
    void setBeforePush(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(mutex);
        beforePush = std::move(hook);
    }

    std::size_t getActionCount() const override
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hook = beforeActionCount;
        }
        if (hook) {
            hook();
        }
        return Base::getActionCount();
    }

    // Runs on the reading thread before every read of the action count
    // (an action's first step), e.g. to let something happen right there.
    void setBeforeActionCount(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(mutex);
        beforeActionCount = std::move(hook);
    }

    bool actionUpdate(uint8_t index, const CoinBoard::Transaction::Action& action) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++updates[index];
        }
        return Base::actionUpdate(index, action);
    }

    // The bookings of a transaction's close, each after the hook that runs
    // before it (on the booking thread, the register's lock not held by the
    // booking yet): e.g. a status pass right there.
    void transactionStateSet(CoinBoard::Transaction::State state) override
    {
        runBeforeBooking();
        Base::transactionStateSet(state);
    }

    void virtualEscrowToCarousel() override
    {
        runBeforeBooking();
        Base::virtualEscrowToCarousel();
    }

    void setBeforeBooking(std::function<void()> hook)
    {
        std::lock_guard<std::mutex> lock(mutex);
        beforeBooking = std::move(hook);
    }

    std::vector<uint64_t> raises() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return raised;
    }

    bool raisedAt(uint64_t location) const
    {
        const auto all = raises();
        return std::find(all.begin(), all.end(), location) != all.end();
    }

    std::map<uint8_t, int> updateCounts() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return updates;
    }

    void forget()
    {
        std::lock_guard<std::mutex> lock(mutex);
        raised.clear();
        updates.clear();
    }

private:
    mutable std::mutex mutex;
    std::vector<uint64_t> raised;
    std::map<uint8_t, int> updates;
    std::function<void()> beforePush;
    std::function<void()> beforeActionCount;
    std::function<void()> beforeBooking;

    void runBeforeBooking()
    {
        std::function<void()> hook;
        {
            std::lock_guard<std::mutex> lock(mutex);
            hook = beforeBooking;
        }
        if (hook) {
            hook();
        }
    }
};

using RecordingMemoryRegister = RecordingRegister<Register::InMemory>;
using RecordingFileRegister = RecordingRegister<Register::InFile>;

}  // namespace EngineTest
