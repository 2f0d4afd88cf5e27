/*
 * Tests Keelbase::RingBuffer, which holds one element fewer than its capacity and drops the oldest
 * element when a push finds it full. toVector returns the elements oldest first, and clear empties
 * the ring and puts head and tail back to zero.
 */
#include "RingBuffer.h"

#include <gtest/gtest.h>

#include <string>

using Keelbase::RingBuffer;

TEST(RingBuffer, HoldsCapacityMinusOneAndDropsTheOldest)
{
    RingBuffer<std::string> ring(31);
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.size(), 0u);

    for (int i = 0; i < 30; ++i) {
        ring.push("line " + std::to_string(i));
    }
    EXPECT_EQ(ring.size(), 30u);
    EXPECT_EQ(ring.toVector().front(), "line 0");

    ring.push("line 30");
    EXPECT_EQ(ring.size(), 30u);
    const auto lines = ring.toVector();
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines.front(), "line 1");
    EXPECT_EQ(lines.back(), "line 30");

    // Wrapping many times keeps order and size.
    for (int i = 31; i < 100; ++i) {
        ring.push("line " + std::to_string(i));
    }
    const auto wrapped = ring.toVector();
    ASSERT_EQ(wrapped.size(), 30u);
    EXPECT_EQ(wrapped.front(), "line 70");
    EXPECT_EQ(wrapped.back(), "line 99");

    ring.clear();
    EXPECT_TRUE(ring.empty());
    EXPECT_EQ(ring.size(), 0u);
    EXPECT_EQ(ring.getHead(), 0u);
    EXPECT_EQ(ring.getTail(), 0u);
    EXPECT_TRUE(ring.toVector().empty());
}

TEST(RingBuffer, TinyCapacitiesHoldNothingAndNeverDivideByZero)
{
    // Capacity 0 or 1 leaves no room at all, and pushing must still not divide by zero.
    for (size_t capacity : {size_t{0}, size_t{1}}) {
        RingBuffer<int> ring(capacity);
        for (int i = 0; i < 5; ++i) {
            ring.push(i);
            EXPECT_EQ(ring.size(), 0u);
        }
        EXPECT_TRUE(ring.toVector().empty());
    }

    // Capacity 2 holds a single element, the one pushed last.
    RingBuffer<int> two(2);
    two.push(1);
    two.push(2);
    EXPECT_EQ(two.size(), 1u);
    EXPECT_EQ(two.toVector(), std::vector<int>{2});
}
