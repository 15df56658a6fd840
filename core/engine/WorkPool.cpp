#include "core/engine/WorkPool.hpp"

#include <algorithm>

namespace vornhale {

WorkPool::WorkPool(std::size_t threads) : limit_(std::max<std::size_t>(threads, 1)) {}

WorkPool::~WorkPool() { stop(); }

void WorkPool::post(Job run, std::function<void(std::exception_ptr)> cancel) {
    {
        std::lock_guard guard(lock_);
        if (!stopped_) {
            queue_.push_back(Queued{std::move(run), std::move(cancel)});
            try {
                // A thread is added only when none is idle, up to the limit.
                if (idle_ == 0 && threads_.size() < limit_)
                    threads_.emplace_back([this](std::stop_token stop) { work(stop); });
            } catch (...) {
                if (threads_.empty()) {
                    // No thread at all could be made: the job's waiters learn why.
                    Queued dropped = std::move(queue_.back());
                    queue_.pop_back();
                    dropped.cancel(std::current_exception());
                    return;
                }
            }
            changed_.notify_one();
            return;
        }
    }
    cancel(std::make_exception_ptr(OperationCancelled()));
}

void WorkPool::work(std::stop_token stop) {
    std::unique_lock guard(lock_);
    for (;;) {
        ++idle_;
        changed_.wait(guard, stop, [&] { return !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return; // stopping
        Queued job = std::move(queue_.front());
        queue_.pop_front();
        const std::stop_token cancelled = cancel_.get_token();
        ++running_;
        guard.unlock();
        // The job's own wrapper hands its failures to its waiters; nothing escapes to here.
        try {
            job.run(cancelled);
        } catch (...) {
        }
        job = Queued{};
        guard.lock();
        --running_;
    }
}

void WorkPool::stop() {
    std::deque<Queued> dropped;
    std::vector<std::jthread> threads;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        cancel_.request_stop();
        dropped.swap(queue_);
        threads.swap(threads_);
    }
    for (auto& job : dropped) job.cancel(std::make_exception_ptr(OperationCancelled()));
    for (auto& thread : threads) {
        thread.request_stop();
        // A job that stops its own pool cannot wait for itself.
        if (thread.get_id() == std::this_thread::get_id()) thread.detach();
    }
    changed_.notify_all();
    threads.clear(); // joins
}

void WorkPool::open() {
    std::lock_guard guard(lock_);
    if (!stopped_) return;
    stopped_ = false;
    cancel_ = std::stop_source();
}

std::size_t WorkPool::pending() const {
    std::lock_guard guard(lock_);
    return queue_.size() + running_;
}

} // namespace vornhale
