/*
 * Estimates the bytes left from whole files plus partial downloads, counted only within one
 * process id.
 */
#include "Vornhale/Model/LeavingCount.hpp"

#include <algorithm>

namespace vornhale {

std::int64_t LeavingCount::remaining(const std::optional<RoomStatus>& status) const {
    const std::int64_t left = std::max<std::int64_t>(0, total - whole);
    std::int64_t done = 0;
    if (base && status && status->pid == base->pid && status->downloaded && left > 0) {
        // Total 100, whole 40, base 10 and downloaded 70 give progress 20, so 40 remain.
        const std::int64_t progress = *status->downloaded - base->downloaded - whole;
        done = std::clamp<std::int64_t>(progress, 0, left - 1);
    }
    return left - done;
}

} // namespace vornhale
