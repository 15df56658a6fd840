#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>

#include "storage/StorageProvider.hpp"

namespace vornhale::drives {

// The result of work that several callers wait for: set once, read by every waiter. A
// waiter's stop ends only its own wait.
template <typename T> class SharedResult {
public:
    void succeed(T value) {
        {
            std::lock_guard guard(lock_);
            value_ = std::move(value);
            done_ = true;
        }
        changed_.notify_all();
    }
    void fail(std::exception_ptr error) {
        {
            std::lock_guard guard(lock_);
            error_ = error;
            done_ = true;
        }
        changed_.notify_all();
    }
    // The value, or the failure rethrown; OperationCancelled on a stop before either came.
    T wait(std::stop_token stop) {
        std::unique_lock guard(lock_);
        if (!changed_.wait(guard, stop, [&] { return done_; })) throw OperationCancelled();
        if (error_) std::rethrow_exception(error_);
        return *value_;
    }

private:
    std::mutex lock_;
    std::condition_variable_any changed_;
    bool done_ = false;
    std::optional<T> value_;
    std::exception_ptr error_;
};

} // namespace vornhale::drives
