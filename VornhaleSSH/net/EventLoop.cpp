/*
 * Keeps a per-thread note of the loop being run, and builds repeating tasks out of one-shot
 * timers, each run arming the next.
 */
#include "VornhaleSSH/net/EventLoop.hpp"

namespace vornhale::net {

namespace {
thread_local EventLoop* currentLoop = nullptr;

void runRepeated(EventLoop& loop, Duration delay, std::shared_ptr<std::function<void(RepeatedTask&)>> task,
                 RepeatedTask handle, std::shared_ptr<std::atomic<bool>> cancelled, Duration wait) {
    loop.scheduleTask(wait, [&loop, delay, task, handle, cancelled]() mutable {
        if (cancelled->load()) return;
        (*task)(handle);
        // The task may have cancelled itself through its handle, so the flag is read again before
        // the next timer is armed.
        if (cancelled->load()) return;
        runRepeated(loop, delay, task, handle, cancelled, delay);
    });
}
} // namespace

EventLoop* EventLoop::current() { return currentLoop; }

// Keeping the previous loop lets one loop run inside another's job, with the outer mark restored
// afterwards.
EventLoop::Running::Running(EventLoop* loop) : previous_(currentLoop) { currentLoop = loop; }

EventLoop::Running::~Running() { currentLoop = previous_; }

RepeatedTask EventLoop::scheduleRepeatedTask(Duration initialDelay, Duration delay,
                                             std::function<void(RepeatedTask&)> task) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    RepeatedTask handle(cancelled);
    runRepeated(*this, delay, std::make_shared<std::function<void(RepeatedTask&)>>(std::move(task)), handle,
                cancelled, initialDelay);
    return handle;
}

} // namespace vornhale::net
