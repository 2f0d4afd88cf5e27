#pragma once

#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "mqtt/Message.h"

namespace MQTT
{

// Publishes state-tree nodes on a thread of its own, one entry after the
// other in the order they were asked for.
//
// Threads that must not wait for the client's tree lock (slots inside
// another component's signal emission, callers holding another component's
// lock) only queue here; the queue's lock is innermost and held just to add
// or take an entry.
class TreePublisher
{
public:
    struct Entry
    {
        std::string path;
        Retained retained;
        QoS qos;

        bool operator==(const Entry& other) const
        {
            return path == other.path && retained == other.retained && qos == other.qos;
        }
    };

    using Publish = std::function<void(const Entry&)>;

    explicit TreePublisher(Publish publish);
    ~TreePublisher();

    TreePublisher(const TreePublisher&) = delete;
    TreePublisher& operator=(const TreePublisher&) = delete;

    // An entry equal to one still waiting is dropped: the waiting one reads
    // the node when its turn comes, so it carries the newer value. ticket
    // gets the number of the entry that carries this publication, for
    // waitPublished. False once shut down.
    bool enqueue(const Entry& entry, uint64_t* ticket = nullptr);
    // Waits until the entry of the ticket was published (or dropped by
    // shutdown), at most ms milliseconds; true when it was. From the
    // publisher's own thread it does not wait.
    bool waitPublished(uint64_t ticket, int ms);
    // Waits until every queued entry was published, at most ms milliseconds;
    // true when nothing is left. From the publisher's own thread it does not
    // wait.
    bool drain(int ms);
    // Stops the thread after the entry it is publishing; the rest is dropped.
    void shutdown();
    bool onPublisherThread() const;

private:
    struct Queued
    {
        Entry entry;
        uint64_t ticket;
    };

    void run();

    Publish publish;
    std::mutex mutex;
    std::condition_variable wake;
    // Raised after every entry and when the queue ends.
    std::condition_variable idle;
    std::deque<Queued> queue;
    uint64_t lastTicket = 0;
    // Entries go out in ticket order: every ticket up to this one is done.
    uint64_t doneTicket = 0;
    bool busy = false;
    bool closed = false;
    std::atomic<std::thread::id> ownId;
    // Last member: its thread uses the members above.
    std::thread thread;
};

} // namespace MQTT
