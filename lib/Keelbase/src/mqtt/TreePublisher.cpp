/*
 * Publishes queued tree entries on its own thread through the callback given at construction. Each
 * entry gets a ticket numbered in queue order. doneTicket rises as entries finish, which lets
 * waitPublished wait for one entry, while drain waits for an empty queue and no entry in progress.
 * The mutex guards the queue, the tickets and the flags, and both waits are woken through idle.
 */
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

bool TreePublisher::enqueue(const Entry& entry, uint64_t* ticket)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed)
            return false;
        // A duplicate returns the waiting entry's ticket. For example, if entry A holds ticket 4
        // and is still queued, a second A also gets 4 and nothing is added.
        const auto waiting =
            std::find_if(queue.begin(), queue.end(), [&](const Queued& queued) { return queued.entry == entry; });
        if (waiting != queue.end()) {
            if (ticket)
                *ticket = waiting->ticket;
            return true;
        }
        queue.push_back(Queued{entry, ++lastTicket});
        if (ticket)
            *ticket = lastTicket;
    }
    wake.notify_one();
    return true;
}

bool TreePublisher::waitPublished(uint64_t ticket, int ms)
{
    std::unique_lock<std::mutex> lock(mutex);
    const auto done = [this, ticket] { return doneTicket >= ticket; };
    // Only this thread advances doneTicket, so waiting here could never succeed; it reports the
    // present state instead.
    if (onPublisherThread())
        return done();
    return idle.wait_for(lock, std::chrono::milliseconds(ms), done);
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
        // Dropped entries count as done, so every waitPublished predicate holds and returns true.
        doneTicket = lastTicket;
    }
    wake.notify_all();
    idle.notify_all();
    // A shutdown called from inside publish cannot join its own thread, so it only sets the flags.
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
        const Entry entry = queue.front().entry;
        const uint64_t ticket = queue.front().ticket;
        queue.pop_front();
        // Keeps drain waiting while an entry already taken off the queue is still being published.
        busy = true;
        // publish runs without the lock, so enqueue from other threads, or from publish itself,
        // never waits on it.
        lock.unlock();
        try {
            publish(entry);
        } catch (const std::exception& e) {
            Log::error("[MQTT::TreePublisher] Publishing node '%s' failed: %s", entry.path.c_str(), e.what());
        }
        lock.lock();
        busy = false;
        // shutdown may already have raised doneTicket to lastTicket, and this check keeps it from
        // going back down.
        if (ticket > doneTicket)
            doneTicket = ticket;
        idle.notify_all();
    }
    idle.notify_all();
}

} // namespace MQTT
