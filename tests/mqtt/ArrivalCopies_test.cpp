// A payload beyond the bound is judged on the MQTT library's own message and
// never copied on its way in. The program counts every allocation through
// operator new of at least the bound's size, which is what a copy of such a
// payload into a std::string or a message object of the C++ client costs;
// the C library's own read goes through malloc and is not counted.
//
// What the connection hands back to the C library to free must be memory the
// library allocated for it: the program stands in for MQTTAsync_free and
// notes every pointer that lies in a loaded object's image (a string literal
// of the library, say) instead of on the heap.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "Log.h"
#include "mqtt/MQTTClient.h"
#include "mqtt/MQTTClientListener.h"
#include "mqtt/Payload.h"
#include "support/MosquittoBroker.h"

namespace
{
std::atomic<bool> counting{false};
std::atomic<int> largeAllocations{0};
std::atomic<int> freedFromImages{0};
std::atomic<int> freedFromHeap{0};

void* allocate(std::size_t size) noexcept
{
    if (size >= MQTT::MaxPayloadBytes && counting.load())
        ++largeAllocations;
    return std::malloc(size == 0 ? 1 : size);
}

void* allocateOrThrow(std::size_t size)
{
    if (void* block = allocate(size))
        return block;
    throw std::bad_alloc();
}
} // namespace

// Every form that may pair with another, so that a sanitizer's allocator
// sees malloc and free on both sides.
void* operator new(std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new[](std::size_t size)
{
    return allocateOrThrow(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept
{
    return allocate(size);
}
void operator delete(void* block) noexcept
{
    std::free(block);
}
void operator delete[](void* block) noexcept
{
    std::free(block);
}
void operator delete(void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete[](void* block, std::size_t) noexcept
{
    std::free(block);
}
void operator delete(void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}
void operator delete[](void* block, const std::nothrow_t&) noexcept
{
    std::free(block);
}

extern "C" void MQTTAsync_free(void* memory)
{
    if (memory == nullptr)
        return;
    Dl_info info;
    if (dladdr(memory, &info) != 0) {
        ++freedFromImages;  // not the library's to free: left alone
        return;
    }
    ++freedFromHeap;
    using Free = void (*)(void*);
    static const Free libraryFree = reinterpret_cast<Free>(dlsym(RTLD_NEXT, "MQTTAsync_free"));
    libraryFree(memory);
}

namespace
{
const std::string Topic = "copies/in";

// Keeps sizes only: a copy made here would be counted too.
class ArrivalListener : public MQTTClientListener
{
public:
    void onConnected() override { note([this] { connected = true; }); }
    void onDisconnected() override {}
    void onSubscribed(const std::string&) override { note([this] { subscribed = true; }); }
    void onUnsubscribed(const std::string&) override {}
    void onMessageSent(int) override {}
    void onMessageDelivered(int) override {}
    void onMessageReceived(const std::string&, const std::string& payload, int, bool) override
    {
        note([&] { received.push_back(payload.size()); });
    }
    void onMessageTooLarge(const std::string&, std::size_t payloadBytes, int, bool) override
    {
        note([&] { refused.push_back(payloadBytes); });
    }
    void onConnectFailed(const std::string&) override {}
    void onSubscribeFailed(const std::string&) override {}
    void onUnsubscribeFailed(const std::string&) override {}
    void onMessageSendFailed(int, const std::string&, int, const std::string&) override {}

    bool waitFor(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), done);
    }

    std::mutex mutex;
    bool connected = false;
    bool subscribed = false;
    std::vector<std::size_t> received;
    std::vector<std::size_t> refused;

private:
    void note(const std::function<void()>& change)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            change();
        }
        changed.notify_all();
    }

    std::condition_variable changed;
};

TEST(ArrivalCopiesTest, PayloadBeyondTheBoundReachesNoCopy)
{
    Log::open("mqtt-arrival-copies-test", true, false);
    Log::setLevel(Log::Warning);
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    ArrivalListener listener;
    MQTTClient transport(&listener);
    // The transport's own log of each message is on its way too.
    transport.setLogEnabled(true);
    transport.setClientId("arrival-copies");
    transport.setUrl(broker.url());
    ASSERT_TRUE(transport.connect());
    ASSERT_TRUE(listener.waitFor([&] { return listener.connected; }));
    ASSERT_TRUE(transport.subscribe(Topic, 0));
    ASSERT_TRUE(listener.waitFor([&] { return listener.subscribed; }));

    const std::vector<std::size_t> beyond = {MQTT::MaxPayloadBytes + 1, 4 * 1024 * 1024};
    std::vector<std::size_t> sizes = {MQTT::MaxPayloadBytes};
    sizes.insert(sizes.end(), beyond.begin(), beyond.end());
    for (std::size_t bytes : sizes)
        std::ofstream(broker.directory() + "/" + std::to_string(bytes), std::ios::binary) << std::string(bytes, 'p');
    // Sent by a program of its own: a publisher in this process would copy
    // the payload itself.
    const auto publish = [&](std::size_t bytes) {
        return runProgram("mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", Topic, "-f",
                                            broker.directory() + "/" + std::to_string(bytes)});
    };

    // The count sees a copy: a payload at the bound is handed on as text.
    counting = true;
    ASSERT_TRUE(publish(MQTT::MaxPayloadBytes));
    ASSERT_TRUE(listener.waitFor([&] { return listener.received.size() == 1; }));
    counting = false;
    EXPECT_EQ(MQTT::MaxPayloadBytes, listener.received.front());
    EXPECT_GE(largeAllocations.load(), 1);

    largeAllocations = 0;
    counting = true;
    for (std::size_t bytes : beyond)
        ASSERT_TRUE(publish(bytes));
    ASSERT_TRUE(listener.waitFor([&] { return listener.refused.size() == beyond.size(); }));
    counting = false;
    EXPECT_EQ(beyond, listener.refused);
    EXPECT_EQ(0, largeAllocations.load());
    EXPECT_EQ(1u, listener.received.size());
    transport.close();
}

// The connection's causes are the library's own strings, read and left; the
// topic of each message it took is the library's allocation, freed.
TEST(ArrivalCopiesTest, ConnectionFreesOnlyWhatTheLibraryAllocated)
{
    Log::open("mqtt-arrival-copies-test", true, false);
    Log::setLevel(Log::Warning);
    MosquittoBroker broker;
    ASSERT_TRUE(broker.start());
    ArrivalListener listener;
    MQTTClient transport(&listener);
    transport.setClientId("arrival-frees");
    transport.setUrl(broker.url());
    freedFromImages = 0;
    freedFromHeap = 0;
    ASSERT_TRUE(transport.connect());
    ASSERT_TRUE(listener.waitFor([&] { return listener.connected; }));
    ASSERT_TRUE(transport.subscribe(Topic, 0));
    ASSERT_TRUE(listener.waitFor([&] { return listener.subscribed; }));
    ASSERT_TRUE(runProgram("mosquitto_pub",
                           {"-h", "127.0.0.1", "-p", std::to_string(broker.port()), "-t", Topic, "-m", "small"}));
    ASSERT_TRUE(listener.waitFor([&] { return listener.received.size() == 1; }));
    transport.close();
    EXPECT_EQ(0, freedFromImages.load());
    EXPECT_GE(freedFromHeap.load(), 1);
}
} // namespace
