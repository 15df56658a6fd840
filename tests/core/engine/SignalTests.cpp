/*
 * Checks a wake-up signal that remembers at most one wake. fire() leaves a wake pending or ends a
 * wait under way; wait() returns true when it took a wake, and false on a timeout or a stop. Most
 * tests use a manual clock, so that a wait ends just when the test says so.
 */
#include "core/engine/Signal.hpp"

#include <atomic>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ManualClock.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::ManualClock;

namespace {
constexpr double forever = std::numeric_limits<double>::infinity();
}

TEST(Signal, FiresWithNobodyWaitingLeaveOnePendingWake) {
    auto clock = std::make_shared<ManualClock>();
    Signal signal(clock);
    signal.fire();
    signal.fire();
    EXPECT_TRUE(signal.isPending());
    EXPECT_TRUE(signal.wait(5));
    EXPECT_FALSE(signal.isPending());

    // -1 means the wait has not returned, 0 that it timed out, 1 that it was woken.
    std::atomic<int> second{-1};
    std::jthread waiter([&] { second = signal.wait(5) ? 1 : 0; });
    // The clock starts at 1000, so wait(5) ends at 1005. Advancing before the waiter has fixed its
    // deadline would move the deadline too: after 4.5 seconds it would be 1009.5.
    ASSERT_TRUE(clock->awaitWaitUntil(1005));
    clock->advance(4.5);
    EXPECT_EQ(second, -1); // the clock has not reached the deadline
    clock->advance(0.5);
    waiter.join();
    EXPECT_EQ(second, 0);
}

TEST(Signal, ZeroNegativeAndNaNTimeoutsOnlyTakeAPendingWake) {
    Signal signal(std::make_shared<ManualClock>());
    // Each round takes the wake it fired, so the next one starts with none pending.
    for (double timeout : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_FALSE(signal.wait(timeout)) << timeout;
        signal.fire();
        EXPECT_TRUE(signal.wait(timeout)) << timeout;
    }
}

TEST(Signal, FireWakesAWaiterAtOnce) {
    auto clock = std::make_shared<ManualClock>();
    Signal signal(clock);
    std::atomic<int> woke{-1};
    std::jthread waiter([&] { woke = signal.wait(forever) ? 1 : 0; });
    // Without this the fire could come before the wait, and the test would only see a pending wake
    // being taken.
    ASSERT_TRUE(eventually([&] { return signal.hasWaiter(); }));
    signal.fire();
    waiter.join();
    EXPECT_EQ(woke, 1);
    EXPECT_FALSE(signal.isPending());
}

TEST(Signal, StopEndsTheWait) {
    Signal signal(std::make_shared<ManualClock>());
    std::stop_source stop;
    std::atomic<int> woke{-1};
    std::jthread waiter([&] { woke = signal.wait(forever, stop.get_token()) ? 1 : 0; });
    ASSERT_TRUE(eventually([&] { return signal.hasWaiter(); }));
    stop.request_stop();
    waiter.join();
    EXPECT_EQ(woke, 0);
    // A stop already requested does not swallow a pending wake.
    signal.fire();
    // The pending wake is looked at before the stop, so work announced just before a shutdown is
    // still reported.
    EXPECT_TRUE(signal.wait(forever, stop.get_token()));
}

TEST(Signal, TimesOutOnTheSystemClock) {
    Signal signal;
    EXPECT_FALSE(signal.wait(0.01));
    signal.fire();
    EXPECT_TRUE(signal.wait(0.01));
}

// Many firers against one waiter: fires coalesce, but the last one is never lost, so a
// waiter that checks the work after each wake sees all of it.
TEST(Signal, NoWakeIsLostUnderContention) {
    constexpr int firers = 8, each = 2000;
    Signal signal;
    std::atomic<int> work{0};
    std::atomic<int> wakes{0};
    std::jthread waiter([&] {
        while (work.load() < firers * each) {
            if (signal.wait(forever)) ++wakes;
        }
    });
    {
        std::vector<std::jthread> threads;
        for (int f = 0; f < firers; ++f)
            threads.emplace_back([&] {
                for (int i = 0; i < each; ++i) {
                    // The work is raised before the fire. The other way round, the waiter could
                    // take the last wake, read 15999 of 16000 and wait for ever.
                    ++work;
                    signal.fire();
                }
            });
    }
    waiter.join();
    EXPECT_EQ(work, firers * each);
    EXPECT_GE(wakes, 1);
    EXPECT_LE(wakes, firers * each);
}
