#pragma once

#include "Vornhale/UI/UiClock.hpp"

namespace vornhale::ui {

// How a change moves from its start to its end over time.
class Motion {
public:
    enum class Curve { easeOut, linear, spring };

    // Cubic Bézier (0, 0, 0.58, 1) over `duration` seconds.
    static Motion easeOut(double duration);
    static Motion linear(double duration);
    // Critically damped: 1 − (1 + ωt)e^(−ωt) with ω = 2π / response.
    static Motion spring(double response);

    Curve curve() const { return curve_; }
    // The share of the way covered `elapsed` seconds after the start, 0 ... 1.
    double progress(double elapsed) const;
    // When the motion reads as ended: its duration, or when a spring is within a thousandth.
    double settleTime() const;

    // The curves themselves, on a share of the duration (springs on seconds).
    static double easeOutCurve(double share);
    static double springCurve(double seconds, double response);

private:
    Motion(Curve curve, double length) : curve_(curve), length_(length) {}
    Curve curve_;
    double length_; // the duration, or a spring's response
};

// A value moving from one number to another on a clock; at its end at once on a settled clock.
class Animation {
public:
    explicit Animation(Motion motion, UiClock& clock = UiClock::shared()) : motion_(motion), clock_(clock) {}

    // Starts from the value shown now, so a change in mid-flight does not jump.
    void animateTo(double target);
    // Jumps there without moving (reduce motion, first layout).
    void setValue(double value);

    double value() const;
    double target() const { return to_; }
    bool isRunning() const;

private:
    Motion motion_;
    UiClock& clock_;
    double from_ = 0;
    double to_ = 0;
    double start_ = 0;
};

} // namespace vornhale::ui
