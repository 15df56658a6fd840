#include "core/engine/WaitClock.hpp"

#include <chrono>
#include <cmath>

namespace vornhale {

namespace {

class SystemWaitClock final : public WaitClock {
public:
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double deadline,
                   std::stop_token stop, const std::function<bool()>& done) override {
        using namespace std::chrono;
        double left = deadline - now();
        if (!(left > 0)) return;
        // A wait past any sensible horizon is cut to a day; callers loop on their own test.
        left = std::min(left, 86400.0);
        auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(left));
        cv.wait_until(lock, stop, until, done);
    }
};

} // namespace

std::shared_ptr<WaitClock> WaitClock::system() {
    static const std::shared_ptr<WaitClock> clock = std::make_shared<SystemWaitClock>();
    return clock;
}

} // namespace vornhale
