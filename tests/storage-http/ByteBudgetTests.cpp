/*
 * Checks a byte budget shared between threads: acquire grants room or waits in line, and release
 * lets the line move on. Requests that may block run on threads of their own, and each test polls
 * waiting() before its next step so that the order in the queue is certain.
 */
#include "storage-http/ByteBudget.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "storage/StorageProvider.hpp"

namespace vornhale {
namespace {

using namespace std::chrono_literals;
constexpr std::int64_t MiB = 1 << 20;

// Polls for about five seconds, 1000 rounds of 5 ms. A timeout records a failure and returns from
// this helper alone; the calling test goes on.
void waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(condition());
}

// An acquire on its own thread, so that a test can see whether it waits.
struct Acquirer {
    // -1 stands for no grant yet, since 0 is a possible grant.
    std::atomic<std::int64_t> granted{-1};
    std::atomic<bool> cancelled{false};
    std::stop_source stop;
    std::thread thread;
    Acquirer(ByteBudget& budget, std::int64_t amount) {
        // The thread captures this, so an Acquirer must not move while it runs.
        thread = std::thread([&budget, amount, this] {
            try {
                granted = budget.acquire(amount, stop.get_token());
            } catch (const OperationCancelled&) {
                cancelled = true;
            }
        });
    }
    ~Acquirer() {
        // The stop has to come before the join, or an acquire still in the queue would block the
        // join for good.
        stop.request_stop();
        thread.join();
    }
};

TEST(ByteBudget, GrantsWhatFitsAndQueuesTheRest) {
    ByteBudget budget(64 * MiB);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(budget.acquire(16 * MiB), 16 * MiB);
    EXPECT_EQ(budget.available(), 0);
    Acquirer fifth(budget, 16 * MiB);
    waitUntil([&] { return budget.waiting() == 1; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(fifth.granted.load(), -1);
    budget.release(16 * MiB);
    waitUntil([&] { return fifth.granted.load() == 16 * MiB; });
    EXPECT_EQ(budget.available(), 0);
}

TEST(ByteBudget, ClampsToTheCapacity) {
    ByteBudget budget(64 * MiB);
    EXPECT_EQ(budget.acquire(-5), 0);
    EXPECT_EQ(budget.acquire(0), 0);
    EXPECT_EQ(budget.acquire(1 * MiB), 1 * MiB);
    // 100 MiB is cut to the capacity of 64, so it needs the whole budget and waits for the 1 MiB
    // still held.
    Acquirer big(budget, 100 * MiB);
    waitUntil([&] { return budget.waiting() == 1; });
    EXPECT_EQ(big.granted.load(), -1); // only once nothing is held
    budget.release(1 * MiB);
    waitUntil([&] { return big.granted.load() == 64 * MiB; });
}

TEST(ByteBudget, ASmallRequestWaitsBehindTheHead) {
    ByteBudget budget(64 * MiB);
    budget.acquire(56 * MiB); // 8 MiB left
    Acquirer head(budget, 16 * MiB);
    waitUntil([&] { return budget.waiting() == 1; });
    // 1 MiB would fit into the 8 left, but it must queue behind the 16; otherwise small requests
    // could hold up a large one endlessly.
    Acquirer small(budget, 1 * MiB);
    waitUntil([&] { return budget.waiting() == 2; });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(small.granted.load(), -1);
    budget.release(56 * MiB);
    waitUntil([&] { return head.granted.load() == 16 * MiB && small.granted.load() == 1 * MiB; });
}

TEST(ByteBudget, CancellingTheHeadLetsThoseBehindThrough) {
    ByteBudget budget(64 * MiB);
    budget.acquire(56 * MiB);
    auto head = std::make_unique<Acquirer>(budget, 16 * MiB);
    waitUntil([&] { return budget.waiting() == 1; });
    // Together these two take exactly the 8 MiB left, so they can pass without any release once
    // the head is gone.
    Acquirer a(budget, 4 * MiB), b(budget, 4 * MiB);
    waitUntil([&] { return budget.waiting() == 3; });
    head->stop.request_stop();
    waitUntil([&] { return head->cancelled.load(); });
    waitUntil([&] { return a.granted.load() == 4 * MiB && b.granted.load() == 4 * MiB; });
    EXPECT_EQ(head->granted.load(), -1);
    EXPECT_EQ(budget.available(), 0); // the cancelled one holds nothing
}

TEST(ByteBudget, AStoppedCallerGetsNothing) {
    ByteBudget budget(64 * MiB);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(budget.acquire(1, stop.get_token()), OperationCancelled);
    EXPECT_EQ(budget.available(), 64 * MiB);
}

} // namespace
} // namespace vornhale
