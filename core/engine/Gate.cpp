#include "core/engine/Gate.hpp"

#include <algorithm>

namespace vornhale {

Gate::Gate(int slots) : free_(std::max(slots, 0)) {}

void Gate::enter() { enter(std::stop_token{}); }

bool Gate::enter(std::stop_token stop) {
    std::unique_lock guard(lock_);
    // release() hands slots straight to waiters, so a free slot means nobody is queued.
    if (free_ > 0) {
        --free_;
        return true;
    }
    Waiter me;
    waiting_.push_back(&me);
    me.ready.wait(guard, stop, [&] { return me.granted; });
    if (me.granted) return true;
    // Given up before a slot came: leave the queue so no slot is handed to us later.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
    return false;
}

void Gate::release() {
    std::lock_guard guard(lock_);
    if (waiting_.empty()) {
        ++free_;
        return;
    }
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    next->granted = true;
    // Notified under the lock: the waiter's record lives on its stack and may be gone
    // as soon as the lock is let go.
    next->ready.notify_one();
}

int Gate::freeSlots() const {
    std::lock_guard guard(lock_);
    return free_;
}

std::size_t Gate::waitingCount() const {
    std::lock_guard guard(lock_);
    return waiting_.size();
}

} // namespace vornhale
