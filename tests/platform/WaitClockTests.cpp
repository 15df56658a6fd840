// The clocks waits are measured on: the continuous clock's timerfd sleeps, ended by their
// deadline or their stop token, and the sleep every clock gets from its waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/WaitClock.hpp"
#include "support/ManualClock.hpp"

using namespace vornhale;
using namespace vornhale::testing;

TEST(ContinuousClock, ASleepEndsAtItsDeadlineOnTheSameClock) {
    const auto clock = WaitClock::continuous();
    const double start = clock->now();
    EXPECT_GT(start, 0.0);
    const double deadline = start + 0.05;
    clock->sleepUntil(deadline, {});
    EXPECT_GE(clock->now(), deadline);
    // A deadline already passed returns at once, and so does one of no time at all.
    clock->sleepUntil(start, {});
    clock->sleepUntil(0.0, {});
}

TEST(ContinuousClock, ASleepEndsOnItsStopToken) {
    const auto clock = WaitClock::continuous();
    std::stop_source source;
    std::atomic<bool> ended{false};
    std::thread sleeper([&] {
        clock->sleepUntil(clock->now() + 3600.0, source.get_token());
        ended = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended);
    source.request_stop();
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    sleeper.join();

    // A token stopped before the sleep never sleeps.
    clock->sleepUntil(clock->now() + 3600.0, source.get_token());
}

TEST(ContinuousClock, AWaitEndsWhenItsConditionHolds) {
    const auto clock = WaitClock::continuous();
    std::mutex lock;
    std::condition_variable_any cv;
    bool done = false;
    std::thread setter([&] {
        std::lock_guard guard(lock);
        done = true;
        cv.notify_all();
    });
    std::unique_lock held(lock);
    clock->waitUntil(held, cv, clock->now() + 3600.0, {}, [&] { return done; });
    EXPECT_TRUE(done);
    held.unlock();
    setter.join();
}

TEST(ManualClockSleep, EndsOnlyWhenTheClockIsMovedPastTheDeadline) {
    ManualClock clock(100.0);
    std::atomic<bool> ended{false};
    std::thread sleeper([&] {
        clock.sleepUntil(104.0, {});
        ended = true;
    });
    ASSERT_TRUE(clock.awaitWaitUntil(104.0));
    clock.advance(3.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(ended);
    clock.advance(0.5);
    EXPECT_TRUE(eventually([&] { return ended.load(); }));
    sleeper.join();
}

// The machine's clocks count their seconds from the wall clock's, whatever their own count is;
// a clock of the tests' own from its own count.
TEST(NextSecond, TheMachinesClocksReachAWholeSecondOfTheWallClock) {
    using namespace std::chrono;
    for (const auto& clock : {WaitClock::system(), WaitClock::continuous()}) {
        for (int round = 0; round < 20; ++round) {
            const double before = duration<double>(system_clock::now().time_since_epoch()).count();
            const double left = clock->untilNextSecond();
            const double after = duration<double>(system_clock::now().time_since_epoch()).count();
            EXPECT_GT(left, 0.0);
            EXPECT_LE(left, 1.0);
            // Taken between the two readings, so it ends within their span of a whole second.
            const double end = before + left;
            const double miss = std::min(end - std::floor(end), std::ceil(end) - end);
            EXPECT_LE(miss, after - before + 1e-4) << "from " << before << " in " << left;
            std::this_thread::sleep_for(milliseconds(37));
        }
    }
    ManualClock manual(1000.25);
    EXPECT_DOUBLE_EQ(manual.untilNextSecond(), 0.75);
    manual.set(1001.0);
    EXPECT_DOUBLE_EQ(manual.untilNextSecond(), 1.0);
}
