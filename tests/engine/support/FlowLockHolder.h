#pragma once

// Holds the engine's flow lock on a thread of its own for as long as it
// lives, as a running flow does: the engine's bounded tries then meet a lock
// that another thread owns.

#include <future>
#include <thread>

#include "support/EngineTestAccess.h"

namespace EngineTest {

class FlowLockHolder {
public:
    explicit FlowLockHolder(Engine& engine)
    {
        std::promise<void> taken;
        auto held = taken.get_future();
        holder = std::thread([&engine, &taken, released = release.get_future()]() mutable {
            std::lock_guard<std::mutex> flow(EngineTestAccess::flowMutex(engine));
            taken.set_value();
            released.wait();
        });
        held.wait();
    }

    ~FlowLockHolder()
    {
        release.set_value();
        holder.join();
    }

    FlowLockHolder(const FlowLockHolder&) = delete;
    FlowLockHolder& operator=(const FlowLockHolder&) = delete;

private:
    std::promise<void> release;
    std::thread holder;
};

}  // namespace EngineTest
