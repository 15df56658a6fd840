/*
 * Provides two shared clocks, one on the steady clock and one on CLOCK_BOOTTIME, plus the default
 * sleep and second-counting that other clocks inherit. Deadlines are absolute seconds on the clock
 * they are given to, so a value read from one clock means nothing to the other. The default sleep
 * is a wait on a private condition variable whose test never holds, while the boot-time clock
 * replaces it with a poll on a timer and a stop event. Neither clock keeps state between calls.
 */
#include "platform/WaitClock.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cmath>
#include <ctime>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/Error.hpp"

namespace vornhale {

namespace {

// A quarter of a second into the current second gives 0.75; exactly on a second gives 1.0, not 0.
double untilNextWallSecond() {
    const auto into = std::chrono::system_clock::now().time_since_epoch() % std::chrono::seconds(1);
    return 1.0 - std::chrono::duration<double>(into).count();
}

class SystemWaitClock final : public WaitClock {
public:
    double untilNextSecond() const override { return untilNextWallSecond(); }

    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double deadline,
                   std::stop_token stop, const std::function<bool()>& done) override {
        using namespace std::chrono;
        double left = deadline - now();
        // Written as a negation so that a NaN deadline returns at once too.
        if (!(left > 0)) return;
        // A wait past any sensible horizon is cut to a day; callers loop on their own test.
        left = std::min(left, 86400.0);
        // The cut above also keeps an infinite deadline from overflowing this integer duration.
        auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(left));
        cv.wait_until(lock, stop, until, done);
    }
};

double bootSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Closes a descriptor when the sleep ends, however it ends.
struct Descriptor {
    int fd;
    explicit Descriptor(int value) : fd(value) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // A copy would close the same descriptor a second time.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
};

class ContinuousWaitClock final : public WaitClock {
public:
    double now() const override { return bootSeconds(); }
    double untilNextSecond() const override { return untilNextWallSecond(); }

    void waitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable_any& cv, double deadline,
                   std::stop_token stop, const std::function<bool()>& done) override {
        // A condition variable only waits on the steady clock, which stands still during a
        // suspend: wait in short stretches and look at this clock between them.
        using namespace std::chrono;
        while (!stop.stop_requested() && !done()) {
            const double left = deadline - now();
            if (!(left > 0)) return;
            // With 2.5 seconds left the stretches are at most 1, 1 and 0.5 seconds, so a deadline
            // passed during a suspend is noticed about a second after waking at the latest.
            cv.wait_for(lock, stop, duration_cast<steady_clock::duration>(duration<double>(std::min(left, 1.0))),
                        done);
        }
    }

    void sleepUntil(double deadline, std::stop_token stop) override {
        if (stop.stop_requested()) return;
        const Descriptor timer(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC));
        if (timer.fd < 0) throwErrno("timerfd_create");
        const Descriptor wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (wake.fd < 0) throwErrno("eventfd");
        if (!(deadline > 0)) return;
        itimerspec at{};
        const double whole = std::floor(deadline);
        at.it_value.tv_sec = static_cast<time_t>(whole);
        // A deadline of 12.25 becomes 12 seconds and 250000000 nanoseconds.
        at.it_value.tv_nsec = static_cast<long>((deadline - whole) * 1e9);
        // An all-zero value would disarm the timer instead of firing it, and the poll would then
        // wait for a stop alone.
        if (at.it_value.tv_sec == 0 && at.it_value.tv_nsec == 0) return;
        if (::timerfd_settime(timer.fd, TFD_TIMER_ABSTIME, &at, nullptr) != 0)
            throwErrno("timerfd_settime");
        // Declared after `wake`, so it is destroyed first; its destructor waits for a callback
        // running on another thread, and the write cannot reach a closed descriptor. If a stop has
        // already been requested, the callback runs right here.
        const std::stop_callback woken(stop, [&] {
            const std::uint64_t one = 1;
            // A full counter already wakes the poll; nothing to do then.
            [[maybe_unused]] const auto written = ::write(wake.fd, &one, sizeof one);
        });
        pollfd fds[2] = {{timer.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
        // The event is not read back: it is signalled only on a stop, and then this test ends the
        // loop.
        while (!stop.stop_requested()) {
            const int ready = ::poll(fds, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) throwErrno("poll");
            if (fds[0].revents != 0) return;
        }
    }
};

} // namespace

void WaitClock::sleepUntil(double deadline, std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any cv;
    // Nothing notifies this condition variable, so only the deadline or a stop ends a wait. The
    // loop goes on after an early return, such as the one-day cut.
    std::unique_lock held(lock);
    while (!stop.stop_requested() && now() < deadline) waitUntil(held, cv, deadline, stop, [] { return false; });
}

double WaitClock::untilNextSecond() const {
    const double t = now();
    // At 7.25 this gives 0.75; at exactly 7.0 the difference is 0 and the result is 1.0.
    const double left = std::ceil(t) - t;
    return left > 0 ? left : 1.0;
}

std::shared_ptr<WaitClock> WaitClock::continuous() {
    static const std::shared_ptr<WaitClock> clock = std::make_shared<ContinuousWaitClock>();
    return clock;
}

std::shared_ptr<WaitClock> WaitClock::system() {
    static const std::shared_ptr<WaitClock> clock = std::make_shared<SystemWaitClock>();
    return clock;
}

} // namespace vornhale
