/*
 * One pending flag under a mutex carries the wake-up: fire sets it, and a wait that returns true
 * clears it, so several fires before a wait count as one.
 */
#include "core/engine/Signal.hpp"

#include <cmath>
#include <limits>

namespace vornhale {

Signal::Signal(std::shared_ptr<WaitClock> clock) : clock_(std::move(clock)) {}

void Signal::fire() {
    std::lock_guard guard(lock_);
    pending_ = true;
    cv_.notify_one();
}

bool Signal::wait(double timeout, std::stop_token stop) {
    std::unique_lock guard(lock_);
    auto take = [&] {
        if (!pending_) return false;
        pending_ = false;
        return true;
    };
    if (take()) return true;
    if (std::isnan(timeout) || timeout <= 0 || stop.stop_requested()) return false;

    const double deadline = std::isinf(timeout) ? std::numeric_limits<double>::infinity() : clock_->now() + timeout;
    ++waiters_;
    // The loop rechecks all three conditions, since waitUntil may return before any of them holds.
    while (!pending_ && !stop.stop_requested() && clock_->now() < deadline)
        clock_->waitUntil(guard, cv_, deadline, stop, [&] { return pending_; });
    --waiters_;
    // A fire that coincides with the deadline or a stop still wins.
    return take();
}

bool Signal::isPending() const {
    std::lock_guard guard(lock_);
    return pending_;
}

bool Signal::hasWaiter() const {
    std::lock_guard guard(lock_);
    return waiters_ > 0;
}

} // namespace vornhale
