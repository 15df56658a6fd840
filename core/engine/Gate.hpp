#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <stop_token>

namespace vornhale {

// A counting gate that hands its slots out first come, first served: a released slot
// passes straight to the caller that has waited longest, never to one that arrives later.
class Gate {
public:
    explicit Gate(int slots);
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Returns once the caller holds a slot.
    void enter();
    // As enter(), but gives up when a stop is requested before a slot came to the caller;
    // true when the caller holds a slot (and must release it), false when it gave up.
    bool enter(std::stop_token stop);
    // Gives a slot back: to the oldest waiter if there is one, else to the free count.
    void release();

    int freeSlots() const;
    std::size_t waitingCount() const;

    // Holds one slot for the life of the object, so that every path releases it.
    class Slot {
    public:
        explicit Slot(Gate& gate) : gate_(&gate) { gate.enter(); }
        Slot(Slot&& other) noexcept : gate_(other.gate_) { other.gate_ = nullptr; }
        Slot(const Slot&) = delete;
        Slot& operator=(const Slot&) = delete;
        Slot& operator=(Slot&&) = delete;
        ~Slot() {
            if (gate_) gate_->release();
        }

    private:
        Gate* gate_;
    };

private:
    struct Waiter {
        std::condition_variable_any ready;
        bool granted = false;
    };

    mutable std::mutex lock_;
    int free_;
    std::deque<Waiter*> waiting_; // oldest first
};

} // namespace vornhale
