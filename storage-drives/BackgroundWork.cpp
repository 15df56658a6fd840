/*
 * One thread runs the posted jobs one at a time, in the order they were posted. jobs_ and busy_
 * are shared under lock_, and changed_ serves both the worker and callers of drain, hence
 * notify_all.
 */
#include "storage-drives/BackgroundWork.hpp"

namespace vornhale::drives {

BackgroundWork::BackgroundWork() : thread_([this](std::stop_token stop) { run(stop); }) {}

BackgroundWork::~BackgroundWork() {
    thread_.request_stop();
    changed_.notify_all();
}

void BackgroundWork::post(Job job) {
    {
        std::lock_guard guard(lock_);
        jobs_.push_back(std::move(job));
    }
    changed_.notify_all();
}

void BackgroundWork::drain() {
    std::unique_lock guard(lock_);
    changed_.wait(guard, [&] { return jobs_.empty() && !busy_; });
}

void BackgroundWork::run(std::stop_token stop) {
    for (;;) {
        Job job;
        {
            std::unique_lock guard(lock_);
            if (!changed_.wait(guard, stop, [&] { return !jobs_.empty(); })) return;
            job = std::move(jobs_.front());
            jobs_.pop_front();
            // Set under the same lock as the pop, so drain can't see an empty queue while the job
            // taken from it is still to run.
            busy_ = true;
        }
        // Runs unlocked, so post doesn't wait for a job to end.
        job(stop);
        {
            std::lock_guard guard(lock_);
            busy_ = false;
        }
        changed_.notify_all();
    }
}

} // namespace vornhale::drives
