#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <stop_token>

#include "platform/WaitClock.hpp"

namespace vornhale {

// A wake-up for one waiter. A fire that finds nobody waiting is kept (one, however many
// fires came) and makes the next wait return at once.
class Signal {
public:
    explicit Signal(std::shared_ptr<WaitClock> clock = WaitClock::system());
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Wakes the waiter, or leaves one pending wake when nobody waits.
    void fire();

    // Returns true when fired (a pending wake included), false when `timeout` seconds
    // passed on the signal's clock or a stop was requested. A timeout of 0, below 0 or
    // NaN only takes a pending wake; an infinite one waits for a fire or a stop.
    bool wait(double timeout, std::stop_token stop = {});

    bool isPending() const;
    // True while a caller is inside wait().
    bool hasWaiter() const;

private:
    std::shared_ptr<WaitClock> clock_;
    mutable std::mutex lock_;
    std::condition_variable_any cv_;
    bool pending_ = false;
    int waiters_ = 0;
};

} // namespace vornhale
