#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

namespace vornhale::fp {

// The progress of one call: unit counts, and a cancellation the caller may ask for once.
// Every member may be used from any thread.
class Progress {
public:
    explicit Progress(std::int64_t totalUnitCount = 0) : total_(totalUnitCount) {}

    std::int64_t totalUnitCount() const { return total_; }
    void setTotalUnitCount(std::int64_t count) { total_ = count; }
    std::int64_t completedUnitCount() const { return completed_; }
    void setCompletedUnitCount(std::int64_t count) { completed_ = count; }

    // Runs the handler once, on this thread; later calls do nothing.
    void cancel();
    bool isCancelled() const { return cancelled_; }
    // Runs at once when the progress is already cancelled.
    void setCancellationHandler(std::function<void()> handler);

private:
    std::atomic<std::int64_t> total_;
    std::atomic<std::int64_t> completed_{0};
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    std::function<void()> handler_;
};

} // namespace vornhale::fp
