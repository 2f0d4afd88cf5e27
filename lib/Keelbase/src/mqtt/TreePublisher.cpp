#include "mqtt/TreePublisher.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "Log.h"

namespace MQTT
{

TreePublisher::TreePublisher(Publish publish)
    : publish(std::move(publish))
    , thread(&TreePublisher::run, this)
{
}

TreePublisher::~TreePublisher()
{
    shutdown();
}

bool TreePublisher::enqueue(const Entry& entry)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return false;
        if (std::find(queue.begin(), queue.end(), entry) == queue.end())
            queue.push_back(entry);
    }
    wake.notify_one();
    return true;
}

bool TreePublisher::drain(int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto empty = [this] { return queue.empty() && !busy; };
    if (onPublisherThread())
        return empty();
    return idle.wait_for(lock, std::chrono::milliseconds(ms), empty);
}

void TreePublisher::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        queue.clear();
    }
    wake.notify_all();
    idle.notify_all();
    if (thread.joinable() && !onPublisherThread())
        thread.join();
}

bool TreePublisher::onPublisherThread() const
{
    return std::this_thread::get_id() == ownId.load();
}

void TreePublisher::run()
{
    ownId = std::this_thread::get_id();
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        wake.wait(lock, [this] { return closed || !queue.empty(); });
        if (closed)
            break;
        const Entry entry = queue.front();
        queue.pop_front();
        busy = true;
        lock.unlock();
        try {
            publish(entry);
        } catch (const std::exception& e) {
            Log::error("[MQTT::TreePublisher] Publishing node '%s' failed: %s", entry.path.c_str(), e.what());
        }
        lock.lock();
        busy = false;
        if (queue.empty())
            idle.notify_all();
    }
    idle.notify_all();
}

} // namespace MQTT
