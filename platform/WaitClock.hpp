#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

namespace vornhale {

// The monotonic clock that the engine's waits and cache ages are measured on: seconds
// since an arbitrary start that never jumps with the wall clock. An engine is handed one
// so that its waits can be driven by a clock other than the system's.
class WaitClock {
public:
    virtual ~WaitClock() = default;

    // Seconds on this clock.
    virtual double now() const = 0;

    // Waits on `cv` (with `lock` held on entry and exit) until `done()` holds, this clock
    // reaches `deadline`, or a stop is requested. `done` is checked under `lock`, and the
    // lock and condition variable must outlive the call.
    virtual void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double deadline,
                           std::stop_token stop, const std::function<bool()>& done) = 0;

    // Sleeps until this clock reaches `deadline` or a stop is requested, whichever is first.
    virtual void sleepUntil(double deadline, std::stop_token stop);

    // Seconds from now until the next whole second, in (0, 1]: of the wall clock for the
    // machine's clocks (their own seconds mean nothing to a reader), of this clock's own count
    // for one that is not the machine's.
    virtual double untilNextSecond() const;

    // The system's uptime clock (CLOCK_MONOTONIC), shared by every user.
    static std::shared_ptr<WaitClock> system();
    // The clock that goes on while the machine sleeps (CLOCK_BOOTTIME), for rhythms that a
    // suspend should not stretch; its sleeps are a timerfd woken by the stop token.
    static std::shared_ptr<WaitClock> continuous();
};

} // namespace vornhale
