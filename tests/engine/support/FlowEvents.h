#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/Engine.h"

namespace EngineTest {

// The flows' signals (feed, output, emptying, alignment and the coin input
// of a sale) and the tamper signal as one ordered list of texts.
class FlowEvents {
public:
    explicit FlowEvents(Engine& engine);
    ~FlowEvents();
    FlowEvents(const FlowEvents&) = delete;
    FlowEvents& operator=(const FlowEvents&) = delete;

    std::vector<std::string> list() const;
    size_t count(const std::string& prefix) const;
    bool waitCount(const std::string& prefix, size_t n, int timeoutMs = 20000) const;
    // Runs the engine's status passes until it has settled the escrow's
    // coins a flow left behind (its escrowSettled signal) n times in all.
    bool settledByPasses(Engine& engine, size_t n = 1, int timeoutMs = 30000) const;
    void clear();

private:
    template <typename... Args>
    void watch(const Signal<Args...>& signal, const typename Signal<Args...>::Slot& slot)
    {
        const int id = signal.connect(slot);
        disconnects.push_back([&signal, id] { signal.disconnect(id); });
    }
    void add(const std::string& event);
    // Caller holds mutex.
    size_t countLocked(const std::string& prefix) const;

    std::vector<std::function<void()>> disconnects;
    mutable std::mutex mutex;
    mutable std::condition_variable grown;
    std::vector<std::string> events;
};

}  // namespace EngineTest
