#pragma once

// The tests' way to the engine's internals (the engine names this class its
// friend): the link's answer wait, the flow lock, the cache, a poller pass
// and a counted worker thread.

#include <functional>
#include <mutex>

#include "engine/Engine.h"

class EngineTestAccess {
public:
    static CoinBoard::Driver& driver(Engine& engine) { return engine.driver; }
    static std::mutex& flowMutex(Engine& engine) { return engine.flowMutex; }
    static std::recursive_mutex& pollerMutex(Engine& engine) { return engine.pollerMutex; }
    static Cache& cache(Engine& engine) { return engine.cache; }
    static void statusFunction(Engine& engine, bool incremental) { engine.statusFunction(incremental); }
    static bool spawnWorker(Engine& engine, std::function<void()> body) { return engine.spawnWorker(std::move(body)); }
    static uint8_t progress(Engine& engine)
    {
        std::lock_guard<std::recursive_mutex> lock(engine.pollerMutex);
        return engine.progress;
    }
};
