/*
 * Exercises Signal, which keeps an ordered list of slots under numeric ids and calls them on emit.
 * Ids count up from one and are not reused, and slots run in connection order. An emission posts
 * the signal's emitted semaphore once, both when it completes and when a std::exception stops it;
 * drainEmitted counts those posts without blocking. Threaded tests check that each id names the
 * caller's own slot during concurrent connects, and that emissions from two threads never overlap.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Signal.h"

namespace
{

// Counts emissions by draining the signal's semaphore without waiting.
template <typename... A>
int drainEmitted(Signal<A...>& signal)
{
    int n = 0;
    // Try succeeds while a post is pending, so the loop ends at the first failed attempt instead
    // of waiting.
    while (signal.emitted.Try())
        ++n;
    return n;
}

TEST(Signal, IdsGrowFromOneAndAreNeverReused)
{
    Signal<> s;
    EXPECT_EQ(s.connect([] {}), 1);
    EXPECT_EQ(s.connect([] {}), 2);
    EXPECT_EQ(s.connect([] {}), 3);
    // disconnect_all clears the slots but keeps the counter, so the next id is 4.
    s.disconnect_all();
    EXPECT_EQ(s.slotCount(), 0u);
    EXPECT_EQ(s.connect([] {}), 4);

    // An unknown id is ignored and leaves the one slot in place.
    s.disconnect(99);
    EXPECT_EQ(s.slotCount(), 1u);
}

TEST(Signal, SlotsRunInConnectionOrderAndLateSlotRunsLast)
{
    Signal<int> s;
    std::vector<std::string> calls;
    // record builds a slot that appends its tag followed by the emitted value.
    auto record = [&calls](const std::string& tag) { return [&calls, tag](int v) { calls.push_back(tag + std::to_string(v)); }; };
    auto same = record("same");
    for (int i = 1; i <= 5; ++i)
        s.connect(record("s" + std::to_string(i)));
    // Disconnecting id 5 does not free it, so the two copies of same get 6 and 7, last gets 8, and
    // both copies of same run.
    s.disconnect(5);
    s.connect(same);
    s.connect(same);
    EXPECT_EQ(s.connect(record("last")), 8);
    // Removing s2 keeps the relative order of the remaining slots.
    s.disconnect(2);

    s.emit(7);
    EXPECT_EQ(calls, (std::vector<std::string>{"s17", "s37", "s47", "same7", "same7", "last7"}));
}

TEST(Signal, EmitWithoutSlotsOnlyPostsOnce)
{
    Signal<> s;
    // Even with no slots, each emit posts once.
    s.emit();
    EXPECT_EQ(drainEmitted(s), 1);
    s.emit();
    s.emit();
    EXPECT_EQ(drainEmitted(s), 2);
}

TEST(Signal, ByValueArgumentsAreCopiedPerSlotConstRefsAreShared)
{
    Signal<std::string, const std::vector<int>&> s;
    std::string seen;
    const std::vector<int>* first = nullptr;
    const std::vector<int>* second = nullptr;
    s.connect([&](std::string text, const std::vector<int>& v) {
        // Each slot receives its own copy of the by-value string, so changing it here does not
        // reach the next slot.
        text = "changed";
        first = &v;
    });
    s.connect([&](std::string text, const std::vector<int>& v) {
        seen = std::move(text);
        second = &v;
    });
    // Moving from the argument in a slot must not empty it for the next one.
    s.connect([](std::string text, const std::vector<int>&) { std::string sink = std::move(text); });
    s.connect([&](std::string text, const std::vector<int>&) { EXPECT_EQ(text, "original"); });

    const std::vector<int> bytes{1, 2, 3};
    s.emit("original", bytes);
    EXPECT_EQ(seen, "original");
    // A const reference parameter reaches every slot as the caller's own object.
    EXPECT_EQ(first, &bytes);
    EXPECT_EQ(second, &bytes);
}

TEST(Signal, StandardExceptionStopsEmissionPostsAndReachesEmitter)
{
    Signal<> s;
    std::vector<int> calls;
    bool fail = true;
    s.connect([&] { calls.push_back(1); });
    s.connect([&] {
        calls.push_back(2);
        if (fail)
            throw std::runtime_error("slot failed");
    });
    s.connect([&] { calls.push_back(3); });

    // The throwing slot ends the loop, so slot 3 never runs; the exception reaches the caller and
    // the semaphore is still posted.
    EXPECT_THROW(s.emit(), std::runtime_error);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(drainEmitted(s), 1);

    // The mutex was released and the signal is unchanged.
    fail = false;
    calls.clear();
    s.emit();
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(drainEmitted(s), 1);
}

TEST(Signal, NonStandardExceptionReachesEmitterWithoutPost)
{
    Signal<> s;
    s.connect([] { throw 42; });
    // A non-standard exception reaches the caller without a post, and the next id continues at 2.
    EXPECT_THROW(s.emit(), int);
    EXPECT_EQ(drainEmitted(s), 0);
    EXPECT_EQ(s.connect([] {}), 2);
}

TEST(Signal, EmptySlotRaisesBadFunctionCallAfterEarlierSlots)
{
    Signal<> s;
    int ran = 0;
    s.connect([&] { ++ran; });
    // An empty Slot connects without complaint and fails only when called, after the first slot
    // has run. bad_function_call derives from std::exception, so a post follows.
    s.connect(Signal<>::Slot());
    s.connect([&] { ++ran; });
    EXPECT_THROW(s.emit(), std::bad_function_call);
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(drainEmitted(s), 1);
}

struct Base {
    virtual ~Base() = default;
    virtual void onValue(int v) { got.push_back(v); }
    void onConst(int v) const { ++constCalls; (void)v; }
    std::vector<int> got;
    mutable int constCalls = 0;
};

struct Derived : Base {
    void onValue(int v) override { got.push_back(-v); }
};

TEST(Signal, ConnectMemberDispatchesVirtuallyAndSharesIdSequence)
{
    Signal<int> s;
    Derived d;
    EXPECT_EQ(s.connect([](int) {}), 1);
    // The member pointer names Base::onValue, yet the call dispatches virtually to Derived, which
    // negates the value.
    EXPECT_EQ(s.connect_member(&d, &Base::onValue), 2);
    // A const member function connects as well and shares the same id sequence.
    EXPECT_EQ(s.connect_member(&d, &Base::onConst), 3);
    s.emit(5);
    EXPECT_EQ(d.got, std::vector<int>{-5});
    EXPECT_EQ(d.constCalls, 1);
}

TEST(Signal, UsableInPlaceAsMapValue)
{
    std::map<int, Signal<bool>> signals;
    int hits = 0;
    signals[3].connect([&](bool on) { hits += on ? 1 : 0; });
    // Both operator[] and piecewise emplace construct the Signal in place inside the map.
    signals.emplace(std::piecewise_construct, std::forward_as_tuple(5), std::forward_as_tuple());
    // Each signal has its own id sequence starting at 1.
    EXPECT_EQ(signals[5].connect([&](bool) { hits += 10; }), 1);
    signals[3].emit(true);
    signals[5].emit(false);
    EXPECT_EQ(hits, 11);
}

TEST(Signal, ConcurrentConnectsEachGetTheirOwnSlotsId)
{
    Signal<int> s;
    constexpr int threads = 8;
    constexpr int perThread = 200;
    std::vector<std::vector<int>> ids(threads);
    std::atomic<bool> go{false};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            // Workers spin until go is set, so their connects start together and contend.
            while (!go.load())
                std::this_thread::yield();
            for (int i = 0; i < perThread; ++i)
                ids[t].push_back(s.connect([](int) {}));
        });
    }
    go = true;
    for (auto& w : workers)
        w.join();

    std::set<int> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
    // 1600 distinct ids running from 1 to 1600 means no id was skipped or given out twice.
    EXPECT_EQ(all.size(), static_cast<size_t>(threads * perThread));
    EXPECT_EQ(*all.begin(), 1);
    EXPECT_EQ(*all.rbegin(), threads * perThread);

    // Each returned id names the caller's slot: disconnecting one thread's
    // ids removes exactly its slots.
    for (int id : ids[0])
        s.disconnect(id);
    EXPECT_EQ(s.slotCount(), static_cast<size_t>((threads - 1) * perThread));
}

TEST(Signal, IdOfTemporarySlotRemovesThatSlotWhileOthersEmit)
{
    // A slot connected, awaited and disconnected by id while other threads
    // emit and connect: the id always removes the caller's own slot.
    Signal<int> s;
    std::atomic<bool> stop{false};
    std::atomic<int> foreign{0};
    // Emits without pause so that connects and disconnects overlap emissions.
    std::thread emitter([&] {
        int n = 0;
        while (!stop.load())
            s.emit(++n);
    });
    std::thread other([&] {
        for (int i = 0; i < 200; ++i)
            s.connect([&](int) { foreign.fetch_add(1); });
    });
    for (int round = 0; round < 50; ++round) {
        std::atomic<bool> mine{false};
        const int id = s.connect([&mine](int) { mine = true; });
        // Waiting for the slot's first call proves it is live before the caller removes it by its
        // id.
        while (!mine.load())
            std::this_thread::yield();
        s.disconnect(id);
    }
    other.join();
    stop = true;
    emitter.join();
    // Only the 200 slots added by other remain.
    EXPECT_EQ(s.slotCount(), 200u);
}

TEST(Signal, EmissionsFromTwoThreadsAreSerialised)
{
    Signal<int> s;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    long total = 0; // guarded by the signal's mutex
    s.connect([&](int v) {
        // inside counts slots running at once, so a nonzero value on entry means two emissions
        // overlapped.
        if (inside.fetch_add(1) != 0)
            overlap.fetch_add(1);
        total += v;
        inside.fetch_sub(1);
    });
    auto work = [&] {
        for (int i = 0; i < 2000; ++i)
            s.emit(1);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    EXPECT_EQ(overlap.load(), 0);
    EXPECT_EQ(total, 4000);
}

TEST(Signal, SlotMayEmitAndConnectOtherSignals)
{
    Signal<int> outer;
    Signal<int> inner;
    int got = 0;
    inner.connect([&](int v) { got = v; });
    outer.connect([&](int v) {
        // A slot may connect to and emit another signal while outer is emitting.
        inner.connect([](int) {});
        inner.emit(v * 2);
    });
    outer.emit(21);
    EXPECT_EQ(got, 42);
    EXPECT_EQ(inner.slotCount(), 2u);
}

} // namespace
