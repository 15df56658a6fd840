#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <stop_token>

namespace vornhale {

// A counting budget of bytes that bounds how much part content uploads hold in memory.
// Waiters are served strictly first in, first out: a small request never passes a
// larger one waiting before it.
class ByteBudget {
public:
    explicit ByteBudget(std::int64_t capacity);
    ByteBudget(const ByteBudget&) = delete;
    ByteBudget& operator=(const ByteBudget&) = delete;

    // Blocks until the bytes are granted and gives the amount granted: the wanted amount
    // clamped to 0..capacity, so no request waits forever. Throws OperationCancelled,
    // holding nothing, when stopped before the grant.
    std::int64_t acquire(std::int64_t wanted, std::stop_token stop = {});

    // Gives back exactly what one acquire returned, once the bytes are no longer held.
    void release(std::int64_t amount);

    std::int64_t capacity() const { return capacity_; }
    std::int64_t available() const;
    // Acquires waiting for their grant.
    std::size_t waiting() const;

private:
    struct Waiter {
        std::int64_t amount;
        bool granted = false;
    };
    void grantWaiters(); // under lock_

    const std::int64_t capacity_;
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    std::int64_t available_;
    std::deque<Waiter*> waiters_; // not yet granted, in arrival order
};

} // namespace vornhale
