#include "storage-drives/KeyedLock.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/StorageProvider.hpp"

namespace vornhale::drives {
namespace {

using namespace std::chrono_literals;

TEST(KeyedLock, WaitersGetAKeyInTheOrderTheyAskedWhileOtherKeysStayFree) {
    KeyedLock lock;
    lock.acquire("a");
    std::mutex orderLock;
    std::vector<int> order;
    std::atomic<int> asked{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        // Each asks only after the one before it is queued, so the order is known.
        while (asked < i) std::this_thread::sleep_for(1ms);
        waiters.emplace_back([&, i] {
            ++asked;
            lock.acquire("a");
            {
                std::lock_guard guard(orderLock);
                order.push_back(i);
            }
            lock.release("a");
        });
        std::this_thread::sleep_for(20ms);
    }
    lock.acquire("b"); // not held up by "a"
    lock.release("b");
    lock.release("zzz"); // held by nobody: nothing happens
    {
        std::lock_guard guard(orderLock);
        EXPECT_TRUE(order.empty());
    }
    lock.release("a");
    for (auto& t : waiters) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    lock.acquire("a"); // free again
    lock.release("a");
}

TEST(KeyedLock, AStoppedWaiterLeavesTheQueue) {
    KeyedLock lock;
    lock.acquire("k");
    std::stop_source stop;
    std::atomic<bool> cancelled{false};
    std::thread waiter([&] {
        try {
            lock.acquire("k", stop.get_token());
        } catch (const OperationCancelled&) {
            cancelled = true;
        }
    });
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
    waiter.join();
    EXPECT_TRUE(cancelled);
    lock.release("k");
    lock.acquire("k"); // not handed to the waiter that left
    lock.release("k");
}

} // namespace
} // namespace vornhale::drives
