/*
 * Keeps a time that moves only through advance() and set(), and a count of waits per deadline,
 * both under one mutex. A waiter registers its deadline before it first looks at the time, so a
 * test can await that registration and then move the clock.
 */
#include "support/ManualClock.hpp"

#include <cmath>
#include <thread>

namespace vornhale::testing {

ManualClock::ManualClock(double start, std::int64_t wallStart) : now_(start), wallStart_(wallStart) {}

double ManualClock::now() const {
    std::lock_guard guard(lock_);
    return now_;
}

void ManualClock::waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double deadline,
                            std::stop_token stop, const std::function<bool()>& done) {
    {
        std::lock_guard guard(lock_);
        ++waits_[deadline];
    }
    // The waiter's own condition variable wakes it for fires and stops; the manual time
    // is looked at every few milliseconds, as advance() cannot safely reach every waiter.
    while (!done() && !stop.stop_requested() && now() < deadline)
        cv.wait_for(lock, stop, std::chrono::milliseconds(2), done);
    // The count drops however the wait ended, and a deadline at zero is erased, so deadlines()
    // lists only waits in progress.
    std::lock_guard guard(lock_);
    if (--waits_[deadline] == 0) waits_.erase(deadline);
}

void ManualClock::advance(double seconds) {
    std::lock_guard guard(lock_);
    now_ += seconds;
}

void ManualClock::set(double seconds) {
    std::lock_guard guard(lock_);
    now_ = seconds;
}

// Rounds down: with the default start, 1000.9 gives 1'700'001'000.
std::int64_t ManualClock::wallNow() const { return wallStart_ + static_cast<std::int64_t>(std::floor(now())); }

std::function<std::int64_t()> ManualClock::wallClock() const {
    // The function holds a plain pointer to this clock, which must outlive it.
    return [this] { return wallNow(); };
}

int ManualClock::waitsUntil(double deadline) const {
    std::lock_guard guard(lock_);
    auto it = waits_.find(deadline);
    return it == waits_.end() ? 0 : it->second;
}

bool ManualClock::awaitWaitUntil(double deadline, std::chrono::milliseconds limit) const {
    return eventually([&] { return waitsUntil(deadline) > 0; }, limit);
}

std::map<double, int> ManualClock::deadlines() const {
    std::lock_guard guard(lock_);
    return waits_;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
    // The condition is tested before the limit, so one already true succeeds even with a limit of
    // zero.
    auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace vornhale::testing
