/*
 * Posted tasks share one queue under lock_, and workers take them from its front. idle_ counts the
 * workers waiting on ready_, which lets post choose between waking a thread and starting one. Once
 * finish sets stopping_, workers empty the queue before they leave.
 */
#include "platform/fuse/TaskPool.hpp"

#include <exception>

#include "platform/Log.hpp"

namespace vornhale {

TaskPool::TaskPool(std::size_t maxThreads) : maxThreads_(maxThreads < 1 ? 1 : maxThreads) {}

namespace {

void runLogged(const std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        Logger("app.kelvo.vornhale.fs", "fs").error("task failed: {}", e.what());
    }
}

} // namespace

TaskPool::~TaskPool() { finish(); }

void TaskPool::finish() {
    std::vector<std::thread> threads;
    {
        std::lock_guard guard(lock_);
        stopping_ = true;
        // Taking the threads out under the lock leaves a later finish nothing to join; the joins
        // run unlocked because workers need lock_ to end.
        threads.swap(threads_);
    }
    ready_.notify_all();
    for (auto& thread : threads) thread.join();
}

void TaskPool::post(std::function<void()> task) {
    std::unique_lock guard(lock_);
    if (stopping_) {
        guard.unlock();
        runLogged(task);
        return;
    }
    queue_.push_back(std::move(task));
    // A waiting thread takes one task; a task that finds none waiting gets a new thread.
    if (queue_.size() > idle_ && threads_.size() < maxThreads_)
        threads_.emplace_back([this] { work(); });
    else
        ready_.notify_one();
}

void TaskPool::work() {
    std::unique_lock guard(lock_);
    for (;;) {
        // A notified worker stays counted until it retakes the lock, but its task stays queued
        // too: with one idle worker, a second quick post sees 2 > 1 and may start a thread.
        ++idle_;
        ready_.wait(guard, [this] { return stopping_ || !queue_.empty(); });
        --idle_;
        if (queue_.empty()) return; // stopping, and nothing left to run
        auto task = std::move(queue_.front());
        queue_.pop_front();
        guard.unlock();
        runLogged(task);
        guard.lock();
    }
}

} // namespace vornhale
