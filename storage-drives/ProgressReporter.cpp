/*
 * Forwards capped, rising byte counts to the handler.
 */
#include "storage-drives/ProgressReporter.hpp"

#include <algorithm>

namespace vornhale::drives {

void ProgressReporter::report(std::int64_t done) {
    std::lock_guard guard(lock_);
    auto value = std::min(done, total_);
    // last_ starts at -1, so a first report of 0 still gets through.
    if (value <= last_) return;
    last_ = value;
    if (handler_) handler_(value);
}

} // namespace vornhale::drives
