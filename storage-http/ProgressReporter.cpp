/*
 * Merges byte counts from parts sent side by side into one progress figure, adjusting a running
 * sum under a lock.
 */
#include "storage-http/ProgressReporter.hpp"

#include <algorithm>
#include <utility>

namespace vornhale {

ProgressReporter::ProgressReporter(std::int64_t total, UploadProgress progress)
    : total_(total), progress_(std::move(progress)) {}

void ProgressReporter::update(int part, std::int64_t sent) {
    std::lock_guard guard(lock_);
    auto& entry = sentByPart_[part];
    // Counts are totals per part, so only the difference is added: a part going from 60 back to 0
    // takes 60 off.
    sum_ += sent - entry;
    entry = sent;
    std::int64_t value = std::min(total_, sum_);
    if (value > reported_) report(value);
}

void ProgressReporter::finish() {
    std::lock_guard guard(lock_);
    if (reported_ < total_) report(total_);
}

void ProgressReporter::report(std::int64_t value) {
    reported_ = value;
    if (progress_) progress_(value);
}

} // namespace vornhale
