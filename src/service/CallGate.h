#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

// Lets calls from other threads into an object pass until the object closes
// it; close waits for the calls that passed to end. The MQTT client keeps a
// handler it is running after the handler was unregistered, so an object
// whose member functions are handlers closes its gate before it goes.
class CallGate
{
public:
    // A passage through the gate; false when the gate was closed.
    class Pass
    {
    public:
        explicit Pass(CallGate& gate);
        ~Pass();
        Pass(const Pass&) = delete;
        Pass& operator=(const Pass&) = delete;

        explicit operator bool() const { return passed; }

    private:
        CallGate& gate;
        bool passed = false;
    };

    CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // Lets no further call pass and waits until none is inside.
    void close();

private:
    std::mutex mutex;
    std::condition_variable left;
    std::size_t inside = 0;   // under mutex
    bool closed = false;      // under mutex
};
