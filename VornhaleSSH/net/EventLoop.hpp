#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

namespace vornhale::net {

template <typename T> class Promise;
template <typename T> class Future;

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// A one-shot timer task; cancelling it before it runs keeps it from running.
class Scheduled {
public:
    Scheduled() = default;
    explicit Scheduled(std::shared_ptr<std::atomic<bool>> cancelled) : cancelled_(std::move(cancelled)) {}
    void cancel() const {
        if (cancelled_) cancelled_->store(true);
    }

private:
    std::shared_ptr<std::atomic<bool>> cancelled_;
};

// A task run again and again until cancelled, from any thread.
class RepeatedTask : public Scheduled {
public:
    using Scheduled::Scheduled;
};

// One thread's worth of work: everything of one channel runs here, one call at a time.
class EventLoop {
public:
    virtual ~EventLoop() = default;

    virtual bool inEventLoop() const = 0;
    // Runs the job on the loop, after what is queued already.
    virtual void execute(std::function<void()> job) = 0;
    virtual TimePoint now() const = 0;
    virtual Scheduled scheduleTask(Duration delay, std::function<void()> task) = 0;
    Scheduled scheduleTask(TimePoint deadline, std::function<void()> task) {
        return scheduleTask(deadline - now(), std::move(task));
    }
    // The task runs first after `initialDelay`, then `delay` after each run ends.
    RepeatedTask scheduleRepeatedTask(Duration initialDelay, Duration delay, std::function<void(RepeatedTask&)> task);

    template <typename T> Promise<T> makePromise();
    // Runs the job on the loop; its result or failure completes the future.
    template <typename F> auto submit(F job) -> Future<std::invoke_result_t<F>>;

    // The loop whose thread this is, or null off every loop.
    static EventLoop* current();

protected:
    // Marks the calling thread as this loop's while it runs jobs.
    class Running {
    public:
        explicit Running(EventLoop* loop);
        ~Running();
        Running(const Running&) = delete;
        Running& operator=(const Running&) = delete;

    private:
        EventLoop* previous_;
    };
};

} // namespace vornhale::net
