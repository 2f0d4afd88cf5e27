#pragma once

#include <cstddef>
#include <vector>

namespace Keelbase {

// Fixed-capacity ring that drops its oldest entry when full. One slot always
// stays free to tell "full" from "empty", so it holds at most capacity - 1
// entries. Not locked: the owner serialises access.
template <typename T>
class RingBuffer
{
public:
    // A capacity of 0 would make every index computation divide by zero; it
    // is treated as 1 (a ring that never holds anything).
    explicit RingBuffer(size_t capacity)
        : storage(capacity == 0 ? 1 : capacity)
        , capacity(capacity == 0 ? 1 : capacity)
    {
    }

    void push(const T& element)
    {
        if (!isEmpty && (tail + 1) % capacity == head) {
            head = (head + 1) % capacity;
        }
        storage[tail] = element;
        isEmpty = false;
        tail = (tail + 1) % capacity;
    }

    size_t size() const
    {
        if (isEmpty) {
            return 0;
        }
        if ((tail + 1) % capacity == head) {
            return capacity - 1;
        }
        return tail >= head ? tail - head : capacity + tail - head;
    }

    bool empty() const { return isEmpty; }

    void clear()
    {
        storage.assign(capacity, T());
        head = 0;
        tail = 0;
        isEmpty = true;
    }

    // Visits the stored elements, oldest first.
    template <typename Visitor>
    void forEach(Visitor&& visit) const
    {
        if (isEmpty) {
            return;
        }
        for (size_t i = head; i != tail; i = (i + 1) % capacity) {
            visit(storage[i]);
        }
    }

    std::vector<T> toVector() const
    {
        std::vector<T> out;
        out.reserve(size());
        forEach([&out](const T& element) { out.push_back(element); });
        return out;
    }

    size_t getHead() const { return head; }
    size_t getTail() const { return tail; }

private:
    std::vector<T> storage;
    size_t capacity;
    size_t head = 0;
    size_t tail = 0;
    bool isEmpty = true;
};

} // namespace Keelbase
