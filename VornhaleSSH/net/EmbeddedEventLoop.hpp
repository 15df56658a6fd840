#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <tuple>

#include "VornhaleSSH/net/EventLoop.hpp"

namespace vornhale::net {

// A loop without a thread for tests: it runs on whoever calls run(), and its clock moves
// only when told to, so timers fire exactly when and in the order a test says.
class EmbeddedEventLoop final : public EventLoop {
public:
    EmbeddedEventLoop() = default;
    ~EmbeddedEventLoop() override;

    bool inEventLoop() const override { return true; }
    void execute(std::function<void()> job) override { jobs_.push_back(std::move(job)); }
    TimePoint now() const override { return now_; }
    using EventLoop::scheduleTask;
    Scheduled scheduleTask(Duration delay, std::function<void()> task) override;

    // Runs queued jobs and the timers that are due, until none is left.
    void run();
    // Moves the clock forward, running each timer at its own instant, in deadline order.
    void advanceTime(Duration by);

private:
    struct Timer {
        std::function<void()> task;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    std::deque<std::function<void()>> jobs_;
    std::map<std::tuple<TimePoint, std::uint64_t>, Timer> timers_;
    std::uint64_t sequence_ = 0;
    TimePoint now_{};
};

} // namespace vornhale::net
