/*
 * Derives upload progress by folding one room status into the previous run, which the caller must
 * pass back each time.
 */
#include "Vornhale/Model/UploadRun.hpp"

#include <algorithm>

namespace vornhale {

std::optional<UploadRun> UploadRun::updated(const std::optional<UploadRun>& previous, const RoomStatus& status) {
    std::int64_t uploads = 0;
    std::int64_t running = 0; // the running uploads' size
    std::int64_t sent = 0;    // what they have sent
    for (const auto& transfer : status.transfers) {
        if (transfer.direction != Transfer::Direction::up) continue;
        ++uploads;
        running += transfer.total;
        // Capped so an overshooting transfer can't eat into what the others still owe.
        sent += std::min(transfer.done, transfer.total);
    }
    const std::int64_t pending = status.totals.pendingFiles;
    if (pending <= 0 && uploads == 0) return std::nullopt;
    // The larger figure keeps `left` from dropping below what the running uploads still owe.
    const std::int64_t left = std::max<std::int64_t>(0, std::max(status.totals.pendingBytes, running) - sent);
    if (!previous) {
        if (uploads == 0) return std::nullopt; // a run starts only once an upload actually runs
        return UploadRun{sent + left, left, pending};
    }
    // No file joined, so a rise in `left` is ignored.
    if (pending <= previous->files) return UploadRun{previous->total, std::min(left, previous->left), pending};
    // The total grows only by the rise: 100 total with 40 left, now 70 left, gives 130.
    return UploadRun{previous->total + std::max<std::int64_t>(0, left - previous->left), left, pending};
}

} // namespace vornhale
