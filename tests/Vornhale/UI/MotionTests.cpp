/*
 * Checks the timing curves on their own first, as a progress from 0 to 1 over seconds, and then an
 * Animation that applies such a curve to a value. The animation reads its time from a UiClock,
 * which the tests either advance by hand or put into settled mode. Expected values are computed
 * from the formulas here, independently of the code under test.
 */
#include <cmath>
#include <numbers>

#include <gtest/gtest.h>

#include "Vornhale/UI/Motion.hpp"

using namespace vornhale::ui;

TEST(Motion, EaseOutIsTheBezierFromZeroToFiftyEightHundredths) {
    // Points of the curve (0, 0, 0.58, 1) worked out from its parameter s.
    for (const double s : {0.1, 0.3, 0.5, 0.7, 0.9}) {
        // For s = 0.5 this gives x = 0.2175 + 0.125 = 0.3425 and y = 0.375 + 0.125 = 0.5.
        const double x = 3 * (1 - s) * s * s * 0.58 + s * s * s;
        const double y = 3 * (1 - s) * s * s + s * s * s;
        EXPECT_NEAR(Motion::easeOutCurve(x), y, 1e-6) << s;
    }
    EXPECT_EQ(Motion::easeOutCurve(0), 0);
    // Input before the start is held at 0, and so is a time that is not a number, which would
    // otherwise spread into whatever is drawn from it.
    EXPECT_EQ(Motion::easeOutCurve(-1), 0);
    EXPECT_EQ(Motion::easeOutCurve(1), 1);
    EXPECT_EQ(Motion::easeOutCurve(std::nan("")), 0);
    const Motion fade = Motion::easeOut(0.12);
    EXPECT_NEAR(fade.progress(0.06), Motion::easeOutCurve(0.5), 1e-9);
    EXPECT_EQ(fade.progress(0.5), 1);
    EXPECT_EQ(fade.settleTime(), 0.12);
}

TEST(Motion, LinearAndSpring) {
    EXPECT_NEAR(Motion::linear(1).progress(0.25), 0.25, 1e-12);
    // A duration of zero counts as finished at once, so no division by it may show in the result.
    EXPECT_EQ(Motion::linear(0).progress(0), 1);
    const double response = 0.5;
    const double w = 2 * std::numbers::pi / response;
    for (const double t : {0.01, 0.1, 0.3, 1.0})
        EXPECT_NEAR(Motion::spring(response).progress(t), 1 - (1 + w * t) * std::exp(-w * t), 1e-12) << t;
    // Critically damped: never past the end, and within a thousandth at the settle time.
    for (double t = 0; t < 3; t += 0.01) EXPECT_LE(Motion::spring(response).progress(t), 1.0);
    const Motion spring = Motion::spring(response);
    // What is left at the settle time is a thousandth of the way, neither more nor less, so the
    // spring does not run on longer than needed.
    EXPECT_NEAR(1 - spring.progress(spring.settleTime()), 0.001, 1e-5);
}

namespace {

// An animation from 0 to `target`, started now on the clock.
Animation started(UiClock& clock, Motion motion, double target) {
    Animation animation(motion, clock);
    animation.setValue(0);
    animation.animateTo(target);
    return animation;
}

} // namespace

TEST(Motion, AnAnimationFollowsTheClockAndRetargetsFromWhereItIs) {
    UiClock clock;
    clock.setMode(UiClock::Mode::manual);
    Animation fill = started(clock, Motion::linear(1), 100);
    EXPECT_TRUE(fill.isRunning());
    clock.advance(0.25);
    EXPECT_NEAR(fill.value(), 25, 1e-9);
    // The new run starts from the 25 reached so far and takes a full second again; half a second
    // later it stands at 12.5.
    fill.animateTo(0);
    EXPECT_NEAR(fill.value(), 25, 1e-9);
    clock.advance(0.5);
    EXPECT_NEAR(fill.value(), 12.5, 1e-9);
    clock.advance(1);
    EXPECT_EQ(fill.value(), 0);
    EXPECT_FALSE(fill.isRunning());
}

TEST(Motion, ASettledClockShowsEveryAnimationAtItsEnd) {
    UiClock clock;
    // In this mode an animation is at its target as soon as it starts, without any advance.
    clock.setMode(UiClock::Mode::settled);
    const Animation knob = started(clock, Motion::spring(0.3), 1);
    EXPECT_EQ(knob.value(), 1);
    EXPECT_FALSE(knob.isRunning());
}
