#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "storage/StorageProvider.hpp"

namespace vornhale {

// The engine's own threads for work that goes on when its caller stops waiting for it (a
// read-ahead, a download that others wait on). At most `threads` jobs run at once; the
// others queue. `stop()` cancels the running jobs through their stop token, fails the
// queued ones and joins every thread, so that no job touches the tree or the record once
// it returned; `open()` takes jobs again. A job posted while the pool is stopped fails at
// once with OperationCancelled.
class WorkPool {
public:
    using Job = std::function<void(std::stop_token)>;

    explicit WorkPool(std::size_t threads);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Runs `run` on one of the pool's threads; `cancel` instead when the job is dropped
    // unstarted (the pool stopped, or no thread could be made). Exactly one of them runs.
    void post(Job run, std::function<void(std::exception_ptr)> cancel);

    // Runs `body(stop)` and hands its result, or its error, to `promise`; a job dropped
    // unstarted runs `dropped` and fails the promise with why.
    template <typename T, typename Body>
    void post(std::shared_ptr<std::promise<T>> promise, Body body, std::function<void()> dropped = {}) {
        post(
            [promise, body = std::move(body)](std::stop_token stop) mutable {
                try {
                    if constexpr (std::is_void_v<T>) {
                        body(stop);
                        promise->set_value();
                    } else {
                        promise->set_value(body(stop));
                    }
                } catch (...) {
                    promise->set_exception(std::current_exception());
                }
            },
            [promise, dropped = std::move(dropped)](std::exception_ptr error) {
                if (dropped) dropped();
                promise->set_exception(error);
            });
    }

    void stop();
    void open();
    // Jobs queued or running.
    std::size_t pending() const;

private:
    struct Queued {
        Job run;
        std::function<void(std::exception_ptr)> cancel;
    };
    void work(std::stop_token stop);

    const std::size_t limit_;
    mutable std::mutex lock_;
    std::condition_variable_any changed_;
    std::deque<Queued> queue_;
    std::vector<std::jthread> threads_;
    std::size_t idle_ = 0;
    std::size_t running_ = 0;
    bool stopped_ = false;
    std::stop_source cancel_;
};

} // namespace vornhale
