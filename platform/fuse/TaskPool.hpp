#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vornhale {

// Runs tasks on threads of its own, started as they are needed up to a bound. The volume
// hands it the requests that must wait for the engine, so that FUSE's threads stay free.
// Finishing (or destruction) runs every task already posted, then joins; a task posted
// after that runs on the caller's thread.
class TaskPool {
public:
    explicit TaskPool(std::size_t maxThreads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // A task that throws has the error logged; the others go on.
    void post(std::function<void()> task);
    void finish();

private:
    void work();

    const std::size_t maxThreads_;
    std::mutex lock_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

} // namespace vornhale
