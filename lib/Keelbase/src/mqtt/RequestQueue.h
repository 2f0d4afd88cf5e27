#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace MQTT
{

// Runs the requests whose handlers may wait (for a device, or for a lock a
// device exchange holds) on a thread of its own, one after the other in the
// order they came, so that the MQTT library's delivery thread never waits
// with them. It holds a bounded number of requests: one that finds it full
// is not taken, and its caller refuses it at once.
class RequestQueue
{
public:
    using Job = std::function<void()>;

    // capacity: requests that may wait behind the running one.
    explicit RequestQueue(std::size_t capacity);
    ~RequestQueue();

    RequestQueue(const RequestQueue&) = delete;
    RequestQueue& operator=(const RequestQueue&) = delete;

    // False when the queue is full or shut down: the job will not run.
    bool offer(Job job);
    // Drops the waiting jobs, waits for the running one and ends the
    // thread. Not from a job.
    void shutdown();

private:
    void run();

    const std::size_t capacity;
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;  // under mutex
    bool closed = false;   // under mutex
    // Last member: its thread uses the members above.
    std::thread thread;
};

} // namespace MQTT
