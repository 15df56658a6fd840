#include <algorithm>

#include "fileprovider/MaterializedSet.hpp"
#include "fileprovider/RoomRuntime.hpp"

namespace vornhale {

// A read waits ten times as long as the last one took, at least two seconds, and then
// for a quiet spell without creations, at most holdBackLimit after it was first held back.
void RoomRuntime::requestMaterializedRead() {
    bool wasPending = false;
    double cost = 0;
    {
        std::lock_guard lock(lock_);
        wasPending = materializedPending_;
        materializedPending_ = true;
        cost = materializedCost_;
    }
    if (!wasPending) scheduleMaterializedRead(std::max(10 * cost, 2.0));
}

void RoomRuntime::scheduleMaterializedRead(double after) {
    // Held weakly, as all delayed work: a stopped runtime reads nothing more from a manager
    // whose host may be gone.
    queue_->after(after, [weak = weak_from_this()] {
        if (const auto self = weak.lock(); self && !self->isStopping()) self->readMaterializedIfQuiet();
    });
}

std::optional<RoomRuntime::HoldBack> RoomRuntime::materializedHoldBack(double now, double lastCreated,
                                                                       std::optional<double> waitingSince) {
    const double sinceCreation = now - lastCreated;
    if (!(sinceCreation < quietWindow)) return std::nullopt;
    const double since = waitingSince.value_or(now);
    if (now - since >= holdBackLimit) return std::nullopt;
    return HoldBack{std::min(since + holdBackLimit - now, quietWindow - sinceCreation), since};
}

void RoomRuntime::readMaterializedIfQuiet() {
    const double now = RuntimeQueue::uptime();
    std::optional<HoldBack> holdBack;
    {
        std::lock_guard lock(lock_);
        holdBack = materializedHoldBack(now, lastCreated_, materializedWaitingSince_);
        if (holdBack) {
            materializedWaitingSince_ = holdBack->waitingSince;
        } else {
            materializedWaitingSince_.reset();
            materializedPending_ = false;
        }
    }
    if (holdBack) return scheduleMaterializedRead(holdBack->delay);
    const double started = RuntimeQueue::uptime();
    MaterializedSet::read(*manager_, [self = shared_from_this(), started](const auto& ids) {
        self->finishMaterializedRead(ids, started);
    });
}

void RoomRuntime::finishMaterializedRead(const std::optional<std::set<std::int64_t>>& ids, double started) {
    if (ids) replica_->noteMaterialized(*ids);
    std::lock_guard lock(lock_);
    materializedCost_ = RuntimeQueue::uptime() - started;
}

} // namespace vornhale
