#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "platform/WaitClock.hpp"

namespace vornhale::testing {

// A clock that moves only when the test says so. Waits on it end when the test advances
// it past their deadline; the test can see which deadlines are being waited for.
class ManualClock final : public WaitClock {
public:
    // `wallStart`: the wall-clock seconds since 1970 that uptime 0 stands for.
    explicit ManualClock(double start = 1000.0, std::int64_t wallStart = 1'700'000'000);

    double now() const override;
    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double deadline,
                   std::stop_token stop, const std::function<bool()>& done) override;

    void advance(double seconds);
    void set(double seconds);

    // Whole wall-clock seconds that go with the clock's time, for an engine's `clock`.
    std::int64_t wallNow() const;
    std::function<std::int64_t()> wallClock() const;

    // Number of waits in progress that end at `deadline`.
    int waitsUntil(double deadline) const;
    // Blocks (for at most `limit` of real time) until a wait ending at `deadline` is in
    // progress; false when none came.
    bool awaitWaitUntil(double deadline, std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // The deadlines of all waits in progress, with their counts.
    std::map<double, int> deadlines() const;

private:
    mutable std::mutex lock_;
    double now_;
    std::int64_t wallStart_;
    std::map<double, int> waits_;
};

// Polls `condition` (at most `limit` of real time); for conditions that another thread
// makes true soon. Not a timing check: the limit only guards against a hang.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(30));

} // namespace vornhale::testing
