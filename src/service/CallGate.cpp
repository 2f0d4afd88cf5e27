/*
 * Counts admitted passes under one mutex; close stops admission, then waits until the last pass
 * leaves and notifies.
 */
#include "service/CallGate.h"

CallGate::Pass::Pass(CallGate& gate)
    : gate(gate)
{
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (!gate.closed) {
        ++gate.inside;
        passed = true;
    }
}

CallGate::Pass::~Pass()
{
    // A refused pass never counted itself, so it must not decrement.
    if (!passed) {
        return;
    }
    std::lock_guard<std::mutex> lock(gate.mutex);
    if (--gate.inside == 0) {
        gate.left.notify_all();
    }
}

void CallGate::close()
{
    std::unique_lock<std::mutex> lock(mutex);
    closed = true;
    left.wait(lock, [this] { return inside == 0; });
}
