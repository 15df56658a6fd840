/*
 * Jobs wait in a queue and timers in a map sorted by deadline, and both run inside run, which
 * advanceTime repeats at each deadline it steps to.
 */
#include "VornhaleSSH/net/EmbeddedEventLoop.hpp"

namespace vornhale::net {

EmbeddedEventLoop::~EmbeddedEventLoop() = default;

Scheduled EmbeddedEventLoop::scheduleTask(Duration delay, std::function<void()> task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // The sequence number keeps timers with equal deadlines in the order they were scheduled.
    timers_.emplace(std::make_tuple(now_ + std::max(delay, Duration::zero()), sequence_++),
                    Timer{std::move(task), cancelled});
    return Scheduled(cancelled);
}

void EmbeddedEventLoop::run() {
    Running running(this);
    for (;;) {
        if (!jobs_.empty()) {
            // Taken off the queue before the call, since the job may queue more or call run
            // itself.
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            job();
            continue;
        }
        auto due = timers_.begin();
        if (due == timers_.end() || std::get<0>(due->first) > now_) return;
        Timer timer = std::move(due->second);
        timers_.erase(due);
        if (!timer.cancelled->load()) timer.task();
    }
}

void EmbeddedEventLoop::advanceTime(Duration by) {
    TimePoint end = now_ + by;
    run();
    // With a task repeating every 3 units, advancing from 0 by 10 runs it at 3, 6 and 9.
    while (!timers_.empty() && std::get<0>(timers_.begin()->first) <= end) {
        now_ = std::max(now_, std::get<0>(timers_.begin()->first));
        run();
    }
    now_ = end;
    run();
}

} // namespace vornhale::net
