#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace vornhale {

// One thread that runs a runtime's timed work in order of its steady-clock deadlines: the
// tick, the delayed working-set signal, reads of the materialized set and the work of the
// notification handlers. Work scheduled for the same moment runs in the order it came.
class RuntimeQueue {
public:
    using Clock = std::chrono::steady_clock;

    RuntimeQueue();
    // Drops the work not yet run. May run on the queue's own thread (from within work that
    // held the queue's owner last): the thread is then let go and ends on its own.
    ~RuntimeQueue();
    RuntimeQueue(const RuntimeQueue&) = delete;
    RuntimeQueue& operator=(const RuntimeQueue&) = delete;

    void after(double seconds, std::function<void()> work);
    void async(std::function<void()> work) { after(0, std::move(work)); }

    // Seconds of the steady clock, the system's uptime here.
    static double uptime();

private:
    struct State;
    static void run(std::shared_ptr<State> state);

    std::shared_ptr<State> state_;
    std::thread thread_;
};

} // namespace vornhale
