/*
 * Runs offered jobs one at a time, in arrival order, on a worker thread the constructor starts.
 * offer appends under the mutex and wakes the worker; shutdown closes, clears and joins it. The
 * mutex guards the deque and the closed flag that the worker's wait predicate reads.
 */
#include "mqtt/RequestQueue.h"

#include <exception>

#include "Log.h"

namespace MQTT
{

RequestQueue::RequestQueue(std::size_t capacity)
    : capacity(capacity)
    , thread(&RequestQueue::run, this)
{
}

RequestQueue::~RequestQueue()
{
    shutdown();
}

bool RequestQueue::offer(Job job)
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (closed || jobs.size() >= capacity)
            return false;
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
    return true;
}

void RequestQueue::shutdown()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        jobs.clear();
    }
    wake.notify_one();
    if (thread.joinable())
        thread.join();
}

void RequestQueue::run()
{
    for (;;) {
        Job job;
        {
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, [this] { return closed || !jobs.empty(); });
            // Checked before a job is taken, so a closed queue ends the worker even if jobs
            // remain.
            if (closed)
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        // Catching every exception keeps one failing job from ending the worker, which would stop
        // every later job.
        try {
            job();
        } catch (const std::exception& e) {
            Log::error("[MQTT::RequestQueue] A request failed: %s", e.what());
        } catch (...) {
            Log::error("[MQTT::RequestQueue] A request failed");
        }
    }
}

} // namespace MQTT
