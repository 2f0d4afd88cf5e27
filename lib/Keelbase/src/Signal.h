#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <type_traits>

#include "Semaphore.h"

// An event that components announce and others attach slots to.
//
// Slots run on the emitting thread, in connection order, while the signal's
// own (non-recursive) mutex is held for the whole emission: a slot must not
// connect to, disconnect from, count or emit the signal that is running it.
// A standard exception thrown by a slot ends the emission and reaches the
// emitter. Ids start at 1 and are never reused.
//
// A signal is neither copied nor moved; it is built in place where it lives
// (also as the mapped value of a std::map, through operator[] or emplace).
template <typename... Args>
class Signal
{
public:
    using Slot = std::function<void(Args...)>;

    Signal()
        : emitted("", 0, 1)
    {
    }

    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    Signal(Signal&&) = delete;
    Signal& operator=(Signal&&) = delete;

    // Returns the id given to this very slot, also when other threads
    // connect at the same time.
    int connect(const Slot& slot) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        const int id = ++lastId;
        slots.emplace(id, slot);
        return id;
    }

    // The object is held by plain pointer and not kept alive: whoever
    // connects it disconnects it (or lets the signal die) before it goes.
    template <typename T, typename C>
    int connect_member(T* object, void (C::*member)(Args...))
    {
        static_assert(std::is_base_of<C, T>::value, "member must belong to the object's class");
        return connect([object, member](Args... args) { (object->*member)(args...); });
    }

    template <typename T, typename C>
    int connect_member(T* object, void (C::*member)(Args...) const)
    {
        static_assert(std::is_base_of<C, T>::value, "member must belong to the object's class");
        return connect([object, member](Args... args) { (object->*member)(args...); });
    }

    // An id that is not connected is ignored.
    void disconnect(int id) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        slots.erase(id);
    }

    void disconnect_all() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        slots.clear();
    }

    std::size_t slotCount() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return slots.size();
    }

    // Each slot gets its own copy of every by-value argument; arguments
    // declared as const references reach every slot as the same object.
    void emit(Args... args)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& entry : slots) {
            Slot slot = entry.second;
            try {
                if (!slot)
                    throw std::bad_function_call();
                slot(args...);
            } catch (const std::exception&) {
                emitted.Post(1);
                throw;
            }
        }
        emitted.Post(1);
    }

    // Posted once after every emission, also one ended by a standard
    // exception; nothing in the library takes counts from it.
    Semaphore emitted;

private:
    mutable std::map<int, Slot> slots;
    mutable int lastId = 0;
    mutable std::mutex mutex;
};
