/*
 * Drives a Gate, which hands out a limited number of slots: enter takes one or waits in a queue,
 * and release gives one back. The tests park threads inside enter and poll waitingCount through
 * eventually, so that a step starts only once the expected thread is queued. After that, freeSlots
 * and waitingCount show where a slot went. The threads are std::jthread objects declared after the
 * gate, so they are joined before it is destroyed.
 */
#include "core/engine/Gate.hpp"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ManualClock.hpp"

using namespace vornhale;
using vornhale::testing::eventually;

TEST(Gate, SecondEnterWaitsForARelease) {
    Gate gate(1);
    gate.enter();
    std::atomic<bool> entered{false};
    std::jthread second([&] {
        gate.enter();
        entered = true;
    });
    // Without this wait the check below could pass merely because the second thread had not
    // started yet.
    ASSERT_TRUE(eventually([&] { return gate.waitingCount() == 1; }));
    EXPECT_FALSE(entered);
    gate.release();
    second.join();
    EXPECT_TRUE(entered);
    EXPECT_EQ(gate.freeSlots(), 0);
    // The main thread returns the slot the second thread took, so a slot is not bound to the
    // thread that entered.
    gate.release();
    EXPECT_EQ(gate.freeSlots(), 1);
}

TEST(Gate, NoSlotsBelowOne) {
    Gate none(0), negative(-3);
    EXPECT_EQ(none.freeSlots(), 0);
    EXPECT_EQ(negative.freeSlots(), 0);
    // The negative size counts as 0 from the start, so one release gives 1 and not -2.
    negative.release();
    EXPECT_EQ(negative.freeSlots(), 1);
}

// Waiters queued one after the other get the slot in that order, however the threads
// are scheduled once it moves.
TEST(Gate, WaitersAreServedInTheOrderTheyCame) {
    constexpr int count = 12;
    Gate gate(1);
    gate.enter();
    std::mutex orderLock;
    std::vector<int> order;
    std::vector<std::jthread> threads;
    for (int i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            gate.enter();
            {
                std::lock_guard guard(orderLock);
                order.push_back(i);
            }
            gate.release();
        });
        // The next thread starts only when this one is queued, which makes the queue order equal
        // to i.
        ASSERT_TRUE(eventually([&] { return gate.waitingCount() == static_cast<std::size_t>(i + 1); }));
    }
    gate.release();
    // Clearing joins all threads, so order can be read below without its lock.
    threads.clear();
    std::vector<int> expected;
    for (int i = 0; i < count; ++i) expected.push_back(i);
    EXPECT_EQ(order, expected);
    EXPECT_EQ(gate.freeSlots(), 1);
}

// A released slot goes to the queued waiter at once, so a caller arriving right after
// the release cannot take it first.
TEST(Gate, ReleasedSlotPassesStraightToTheWaiter) {
    Gate gate(1);
    gate.enter();
    std::atomic<bool> firstIn{false}, lateIn{false};
    std::jthread first([&] {
        gate.enter();
        firstIn = true;
    });
    ASSERT_TRUE(eventually([&] { return gate.waitingCount() == 1; }));
    gate.release();
    // The slot already belongs to the first waiter, whether or not its thread has woken up.
    EXPECT_EQ(gate.freeSlots(), 0);
    std::jthread late([&] {
        gate.enter();
        lateIn = true;
    });
    ASSERT_TRUE(eventually([&] { return firstIn.load(); }));
    ASSERT_TRUE(eventually([&] { return gate.waitingCount() == 1; }));
    EXPECT_FALSE(lateIn);
    gate.release();
    late.join();
    EXPECT_TRUE(lateIn);
}

TEST(Gate, StoppedWaiterLeavesTheQueueAndTakesNoSlot) {
    Gate gate(1);
    gate.enter();
    std::stop_source stop;
    // -1 means that enter has not returned yet; 1 and 0 stand for its true and false.
    std::atomic<int> result{-1};
    std::jthread waiter([&] { result = gate.enter(stop.get_token()) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return gate.waitingCount() == 1; }));
    stop.request_stop();
    waiter.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(gate.waitingCount(), 0u);
    gate.release();
    EXPECT_EQ(gate.freeSlots(), 1);
    // A stop already requested still takes a free slot: there was nothing to wait for.
    EXPECT_TRUE(gate.enter(stop.get_token()));
    EXPECT_EQ(gate.freeSlots(), 0);
}

TEST(Gate, NeverMoreHoldersThanSlotsUnderContention) {
    constexpr int slots = 3, threadsCount = 16, rounds = 300;
    Gate gate(slots);
    std::atomic<int> inside{0}, most{0}, total{0};
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < threadsCount; ++t)
            threads.emplace_back([&] {
                for (int r = 0; r < rounds; ++r) {
                    Gate::Slot slot(gate);
                    int now = ++inside;
                    int seen = most.load();
                    // A failed exchange reloads seen, so the loop ends once this count is stored
                    // or another thread has stored one at least as high.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    std::this_thread::yield();
                    // Counted down while the slot is still held, so inside never exceeds the
                    // number of holders.
                    --inside;
                    ++total;
                }
            });
    }
    EXPECT_EQ(total, threadsCount * rounds);
    EXPECT_LE(most, slots);
    EXPECT_GE(most, 1);
    EXPECT_EQ(gate.freeSlots(), slots);
    EXPECT_EQ(gate.waitingCount(), 0u);
}
