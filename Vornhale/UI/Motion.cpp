/*
 * Computes eased values from clock readings alone. An Animation stores two ends and a start time,
 * and value() works out the position afresh on each call through its Motion; nothing here ticks or
 * repaints, so whoever shows the value must keep asking while isRunning() holds.
 */
#include "Vornhale/UI/Motion.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace vornhale::ui {

namespace {

constexpr double controlX = 0.58; // the ease-out's second control point is (0.58, 1)

// The Bézier's coordinates at parameter s, with P0 = (0, 0), P1 = (0, 0), P3 = (1, 1).
double bezierX(double s) { return 3 * (1 - s) * s * s * controlX + s * s * s; }
double bezierY(double s) { return 3 * (1 - s) * s * s + s * s * s; }

// The floor keeps a zero or negative response from dividing by zero; such a spring settles within
// about 1.5 microseconds.
double omega(double response) { return 2 * std::numbers::pi / std::max(response, 1e-6); }

} // namespace

Motion Motion::easeOut(double duration) { return {Curve::easeOut, duration}; }
Motion Motion::linear(double duration) { return {Curve::linear, duration}; }
Motion Motion::spring(double response) { return {Curve::spring, response}; }

double Motion::easeOutCurve(double share) {
    // Written as a negation so that NaN also gives 0.
    if (!(share > 0)) return 0;
    if (share >= 1) return 1;
    // x(s) rises monotonically on 0 ... 1: bisection finds s for the share of time.
    double low = 0;
    double high = 1;
    // Forty halvings narrow s to about 1e-12. Half the time gives s ≈ 0.626 and so about 0.68 of
    // the way.
    for (int i = 0; i < 40; ++i) {
        const double middle = (low + high) / 2;
        (bezierX(middle) < share ? low : high) = middle;
    }
    return bezierY((low + high) / 2);
}

double Motion::springCurve(double seconds, double response) {
    if (!(seconds > 0)) return 0;
    const double wt = omega(response) * seconds;
    return 1 - (1 + wt) * std::exp(-wt);
}

double Motion::progress(double elapsed) const {
    if (curve_ == Curve::spring) return springCurve(elapsed, length_);
    // A motion without length is already complete, and the division below is avoided.
    if (!(length_ > 0)) return 1;
    const double share = std::clamp(elapsed / length_, 0.0, 1.0);
    return curve_ == Curve::linear ? share : easeOutCurve(share);
}

// For a spring this grows with the response: 0.5 settles after about 0.73 s.
double Motion::settleTime() const {
    if (curve_ != Curve::spring) return std::max(length_, 0.0);
    // (1 + x)e^(−x) = 0.001 at x ≈ 9.2335.
    return 9.2335 / omega(length_);
}

void Animation::animateTo(double target) {
    // Must come first, as value() still reads the old ends and start. Turned back to 0 while
    // showing 0.4, the animation sets off from 0.4.
    from_ = value();
    to_ = target;
    start_ = clock_.now();
}

void Animation::setValue(double value) {
    // With equal ends value() is the same at any time and isRunning() is false.
    from_ = to_ = value;
    start_ = clock_.now();
}

double Animation::value() const {
    if (clock_.isSettled()) return to_;
    const double elapsed = clock_.now() - start_;
    // Returns the exact target, closing the last thousandth a spring would leave.
    if (elapsed >= motion_.settleTime()) return to_;
    return from_ + (to_ - from_) * motion_.progress(elapsed);
}

bool Animation::isRunning() const {
    return !clock_.isSettled() && from_ != to_ && clock_.now() - start_ < motion_.settleTime();
}

} // namespace vornhale::ui
