/*
 * Lends out a fixed number of bytes and takes them back, all under one lock. A request that cannot
 * be met at once queues a record on its own stack; a release, or a waiter that gives up, grants
 * from the head of the queue and wakes everyone.
 */
#include "storage-http/ByteBudget.hpp"

#include <algorithm>

#include "storage/StorageProvider.hpp"

namespace vornhale {

ByteBudget::ByteBudget(std::int64_t capacity) : capacity_(std::max<std::int64_t>(capacity, 0)), available_(capacity_) {}

std::int64_t ByteBudget::acquire(std::int64_t wanted, std::stop_token stop) {
    const std::int64_t amount = std::clamp<std::int64_t>(wanted, 0, capacity_);
    std::unique_lock guard(lock_);
    if (stop.stop_requested()) throw OperationCancelled();
    // With 4 bytes free and a request for 6 waiting, a new one for 2 queues as well.
    if (waiters_.empty() && available_ >= amount) {
        available_ -= amount;
        return amount;
    }
    Waiter self{amount};
    waiters_.push_back(&self);
    // The wait gives the predicate's last value, so a grant that arrives together with a stop
    // still counts and must be released.
    if (changed_.wait(guard, stop, [&] { return self.granted; })) return amount;
    // Stopped while waiting: leave the queue, which may let those behind through.
    std::erase(waiters_, &self);
    grantWaiters();
    guard.unlock();
    changed_.notify_all();
    throw OperationCancelled();
}

void ByteBudget::release(std::int64_t amount) {
    {
        std::lock_guard guard(lock_);
        available_ = std::min(capacity_, available_ + std::max<std::int64_t>(amount, 0));
        grantWaiters();
    }
    // Waking just one thread could pick a waiter that has no grant yet.
    changed_.notify_all();
}

std::int64_t ByteBudget::available() const {
    std::lock_guard guard(lock_);
    return available_;
}

std::size_t ByteBudget::waiting() const {
    std::lock_guard guard(lock_);
    return waiters_.size();
}

void ByteBudget::grantWaiters() {
    // The head that does not fit blocks the rest.
    while (!waiters_.empty() && waiters_.front()->amount <= available_) {
        // The bytes are taken here on the waiter's behalf; its thread must not subtract them
        // again.
        available_ -= waiters_.front()->amount;
        waiters_.front()->granted = true;
        waiters_.pop_front();
    }
}

} // namespace vornhale
