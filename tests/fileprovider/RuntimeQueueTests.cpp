/*
 * Checks the order, failure handling and end of a work queue that runs closures on a thread of its
 * own. The tests hand it closures that leave a trace in shared state, then poll that state with a
 * two-second limit, since the work runs apart from the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "RuntimeWorld.hpp"
#include "fileprovider/RuntimeQueue.hpp"

namespace vornhale {
namespace {

using namespace std::chrono_literals;
using vornhale::testing::within;

// The queue's thread appends while the test thread polls, so both sides lock, and the reader gets
// a copy it can compare without the lock.
struct Order {
    std::mutex mutex;
    std::vector<int> ran;
    void add(int n) {
        std::lock_guard lock(mutex);
        ran.push_back(n);
    }
    std::vector<int> get() {
        std::lock_guard lock(mutex);
        return ran;
    }
};

TEST(RuntimeQueue, RunsWorkByDeadlineAndEqualDeadlinesInOrder) {
    Order order;
    RuntimeQueue queue;
    // Queued as 3, 2, 1, 4 but expected as 1, 2, 3, 4: the undelayed closure overtakes both
    // delays, and of the two at 0.3 s the one queued first goes first.
    queue.after(0.3, [&] { order.add(3); });
    queue.after(0.1, [&] { order.add(2); });
    queue.async([&] { order.add(1); });
    queue.after(0.3, [&] { order.add(4); });
    ASSERT_TRUE(within(2s, [&] { return order.get().size() == 4; }));
    EXPECT_EQ(order.get(), (std::vector<int>{1, 2, 3, 4}));
}

TEST(RuntimeQueue, WorkThatFailsLeavesTheQueueRunning) {
    Order order;
    RuntimeQueue queue;
    queue.async([] { throw std::runtime_error("the manager went away"); });
    // Runs only if the exception thrown before it did not end the queue's thread.
    queue.async([&] { order.add(1); });
    EXPECT_TRUE(within(2s, [&] { return order.get() == std::vector<int>{1}; }));
}

TEST(RuntimeQueue, DropsWorkNotYetRunWhenItGoes) {
    auto held = std::make_shared<int>(0);
    {
        RuntimeQueue queue;
        queue.after(60, [held] { ++*held; });
        // One count is the test's own, the other the copy inside the waiting closure.
        EXPECT_EQ(held.use_count(), 2);
    }
    EXPECT_EQ(held.use_count(), 1);
    EXPECT_EQ(*held, 0);
}

// An owner whose last holder is work on its own queue: the queue goes on its own thread.
struct Owner {
    RuntimeQueue queue;
    std::atomic<bool>* gone;
    ~Owner() { *gone = true; }
};

TEST(RuntimeQueue, MayBeEndedFromItsOwnWork) {
    std::atomic<bool> gone{false};
    auto owner = std::make_shared<Owner>();
    owner->gone = &gone;
    // Taken before the move below, which leaves the owner pointer null.
    auto& queue = owner->queue;
    queue.after(0.05, [held = std::move(owner)] {});
    EXPECT_TRUE(within(2s, [&] { return gone.load(); }));
}

} // namespace
} // namespace vornhale
