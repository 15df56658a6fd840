/*
 * Checks timers on a clock in three modes: manual, where advance moves the time; settled, where
 * time stands still; and real, where it follows the boot clock. Each timer is declared after the
 * clock it is given, so it is destroyed first. Fire times are taken relative to a now() read at
 * the start, so no test depends on what the clock reads when it is created.
 */
#include <memory>
#include <vector>

#include <QTest>

#include <gtest/gtest.h>

#include "Vornhale/UI/UiClock.hpp"

using namespace vornhale::ui;

namespace {

struct ManualClock : UiClock {
    ManualClock() { setMode(Mode::manual); }
};

} // namespace

TEST(UiClock, ManualTimersFireInDueOrderAtTheirOwnTimes) {
    ManualClock clock;
    const double start = clock.now();
    std::vector<std::pair<char, double>> fired;
    UiTimer poll([&] { fired.emplace_back('p', clock.now() - start); }, clock);
    UiTimer once([&] { fired.emplace_back('o', clock.now() - start); }, clock);
    poll.start(4, true);
    once.start(6);
    clock.advance(3.9);
    EXPECT_TRUE(fired.empty());
    clock.advance(9);
    ASSERT_EQ(fired.size(), 4u);
    // The single advance from 3.9 to 12.9 crosses four due times. Each callback must see its own
    // due time in now(), not the 12.9 the advance ends at; the repeat after 12 would be 16, out of
    // reach.
    const std::vector<std::pair<char, double>> wanted{{'p', 4}, {'o', 6}, {'p', 8}, {'p', 12}};
    for (std::size_t i = 0; i < wanted.size(); ++i) {
        EXPECT_EQ(fired[i].first, wanted[i].first) << i;
        EXPECT_NEAR(fired[i].second, wanted[i].second, 1e-9) << i;
    }
    EXPECT_NEAR(clock.now() - start, 12.9, 1e-9);
    EXPECT_FALSE(once.isActive());
    EXPECT_TRUE(poll.isActive());
}

TEST(UiClock, ATimerStoppedOrDestroyedByAnotherDoesNotFire) {
    ManualClock clock;
    int later = 0;
    auto doomed = std::make_unique<UiTimer>([&] { ++later; }, clock);
    // Fires at 1 and destroys the timer due at 2, so the advance past 2 must find nothing left to
    // call.
    UiTimer stopper([&] { doomed.reset(); }, clock);
    int selfFired = 0;
    UiTimer stopsItself([&] { ++selfFired; }, clock);
    stopper.start(1);
    doomed->start(2);
    stopsItself.start(1, true);
    clock.advance(1.5);
    stopsItself.stop();
    clock.advance(5);
    EXPECT_EQ(later, 0);
    EXPECT_EQ(selfFired, 1);
}

TEST(UiClock, SettledStandsStillAndFiresNothing) {
    UiClock clock;
    clock.setMode(UiClock::Mode::settled);
    const double still = clock.now();
    int fired = 0;
    UiTimer timer([&] { ++fired; }, clock);
    timer.start(0.01, true);
    clock.advance(10); // only a manual clock moves by hand
    QTest::qWait(50);
    EXPECT_EQ(fired, 0);
    EXPECT_EQ(clock.now(), still);
    EXPECT_EQ(clock.phase(1.2), 0);
}

TEST(UiClock, RealTimeRunsOnTheBootClock) {
    UiClock clock;
    EXPECT_EQ(clock.mode(), UiClock::Mode::real);
    EXPECT_NEAR(clock.now(), UiClock::bootSeconds(), 0.05);
    int fired = 0;
    double firedAt = 0;
    const double start = clock.now();
    UiTimer timer([&] { ++fired; firedAt = clock.now() - start; }, clock);
    timer.start(0.05);
    ASSERT_TRUE(QTest::qWaitFor([&] { return fired > 0; }, 5000));
    EXPECT_GE(firedAt, 0.05);
    QTest::qWait(100);
    EXPECT_EQ(fired, 1);
}

TEST(UiClock, PhaseRepeatsWithThePeriod) {
    ManualClock clock;
    const double p0 = clock.phase(2);
    clock.advance(0.5);
    // Half a second of a two-second period is 0.25. Adding 1 before fmod covers a wrap: from 0.9
    // the phase goes to 0.15, and 0.15 - 0.9 + 1 is 0.25 again.
    EXPECT_NEAR(std::fmod(clock.phase(2) - p0 + 1, 1.0), 0.25, 1e-9);
    clock.advance(2);
    EXPECT_NEAR(std::fmod(clock.phase(2) - p0 + 1, 1.0), 0.25, 1e-9);
    EXPECT_EQ(clock.phase(0), 0);
}

TEST(UiClock, BackToRealTimeATimerKeepsWhatWasLeftOfItsWait) {
    ManualClock clock;
    int fired = 0;
    UiTimer timer([&] { ++fired; }, clock);
    timer.start(3600);
    // The remaining wait must survive the mode switch as a duration: kept as an absolute time, it
    // could lie nearly an hour ahead of the real clock.
    clock.advance(3599.95); // far ahead of the boot clock, 0.05 s before due
    clock.setMode(UiClock::Mode::real);
    EXPECT_NEAR(timer.dueAt() - clock.now(), 0.05, 0.02);
    EXPECT_TRUE(QTest::qWaitFor([&] { return fired == 1; }, 5000));
}
