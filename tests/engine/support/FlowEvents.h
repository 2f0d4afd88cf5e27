#pragma once

#include <condition_variable>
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
    void clear();

private:
    void add(const std::string& event);

    Engine& engine;
    std::vector<int> ids;
    mutable std::mutex mutex;
    mutable std::condition_variable grown;
    std::vector<std::string> events;
};

}  // namespace EngineTest
