/*
 * Starts a background thread for each room whose cleanup is due and, once that thread has finished
 * deleting, reports what went to the room's engine. run picks the rooms while holding the model's
 * main lock and lock_; clean then deletes with neither held, and the thread takes the main lock
 * and lock_ again to report and to mark its end. lock_ guards looked_, running_ and runs_, which
 * is how a later run knows what is under way. An ended thread is joined by a later run, by
 * waitForRuns or by the destructor.
 */
#include "Vornhale/Model/CleanupKeeper.hpp"

#include <chrono>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "core/config/PolicyEvaluator.hpp"
#include "core/config/RoomLayout.hpp"
#include "core/config/VornhalePaths.hpp"
#include "core/engine/RoomCommand.hpp"
#include "core/record/CleanupRecords.hpp"
#include "core/record/RoomStore.hpp"

namespace vornhale {

namespace {

constexpr std::int64_t smallFile = 524288;

} // namespace

CleanupKeeper::~CleanupKeeper() {
    // The list is taken out under lock_ but joined without it, since a run needs lock_ to finish.
    std::list<Run> runs;
    {
        std::lock_guard guard(lock_);
        runs.swap(runs_);
    }
    for (Run& r : runs) r.thread.request_stop();
    // The jthreads join as the list goes.
}

std::map<std::string, double> CleanupKeeper::looked() const {
    std::lock_guard guard(lock_);
    return looked_;
}

std::set<std::string> CleanupKeeper::running() const {
    std::lock_guard guard(lock_);
    return running_;
}

void CleanupKeeper::reapEnded() {
    // Under lock_: an ended run has left every lock, so joining it is quick.
    runs_.remove_if([](const Run& r) { return r.ended; });
}

void CleanupKeeper::waitForRuns() {
    for (;;) {
        std::list<Run> runs;
        {
            std::lock_guard guard(lock_);
            if (runs_.empty()) return;
            // New runs may be added while these are joined, so the loop ends only when it finds
            // the list empty.
            runs.swap(runs_);
        }
        for (Run& r : runs)
            if (r.thread.joinable()) r.thread.join();
    }
}

void CleanupKeeper::run(AppModel& model) {
    if (DemoSeam::active()) return;
    std::lock_guard main(model.mainThread());
    const AppConfig config = model.config();
    std::lock_guard guard(lock_);
    reapEnded();

    // A folder being given back must get every file back, and one that is gone has no
    // place to clean: their runs stop before the next removal.
    for (Run& r : runs_) {
        const auto room = config.room(r.id);
        if (!room || room->leaving) r.thread.request_stop();
    }
    // Checked after the stops above, so that a leaving room's run is stopped even while paused.
    if (config.paused) return;

    const Date now = model.now();
    const double lookedAt = clock_->now();
    // Forgetting the last look makes a room due at once when its cleanup is turned on again.
    for (const RoomConfig& room : config.rooms)
        if (!room.policy.cleansUp) looked_.erase(room.id);

    const auto mounts = model.mounts();
    for (const RoomConfig& room : config.rooms) {
        if (!room.policy.cleansUp || room.leaving) continue;
        if (running_.contains(room.id)) continue;
        // With a spacing of 600, a room last looked at 1000 is passed over at 1599 and looked at
        // again at 1600.
        if (const auto last = looked_.find(room.id); last != looked_.end() && lookedAt - last->second < spacing)
            continue;
        if (room.kind == MountKind::fskit) {
            // An unmounted room is skipped before its look is noted, so the next call tries it
            // again without waiting out the spacing.
            const auto mount = mounts.find(room.id);
            if (mount == mounts.end() || !mount->second.is<MountState::Mounted>()) continue;
        }
        const fs::path location = model.location(room);
        looked_[room.id] = lookedAt;
        running_.insert(room.id);

        // Copied for the thread, which goes on after this call and its config are gone.
        const std::string id = room.id;
        const RoomPolicy policy = room.effectivePolicy();
        Cleanup::IndexLookup gitIndex = model.gitIndexLookup(room);
        const Logger log = log_;
        // The entry is made first so that the thread can refer to it; a list element stays where
        // it is when others come and go or the list is swapped.
        Run& started = runs_.emplace_back(Run{id, false, {}});
        started.thread = std::jthread([this, &model, &started, id, location, policy, gitIndex, now,
                                       log](std::stop_token stop) {
            const auto cleaned = clean(id, location, policy, gitIndex, now, log, stop);
            // The main lock comes before lock_, as in run; the opposite order could deadlock the
            // two.
            std::lock_guard modelLock(model.mainThread());
            {
                std::lock_guard keeperLock(lock_);
                running_.erase(id);
            }
            const RoomLayout layout(VornhalePaths::roomURL(id));
            for (const CleanupItem& item : cleaned) {
                // Caught for each item, so that one failed report does not hold back the rest.
                try {
                    RoomCommand(RoomCommand::Operation::cleaned, item.path, item.tool, item.sizeOnDisk).send(layout, id);
                } catch (const std::exception& e) {
                    model.setLastError(std::string(e.what()));
                }
            }
            std::lock_guard keeperLock(lock_);
            started.ended = true;
        });
    }
}

std::vector<CleanupItem> CleanupKeeper::clean(const std::string& roomID, const fs::path& location,
                                              const RoomPolicy& policy, const Cleanup::IndexLookup& gitIndex,
                                              Date now, const Logger& log, std::stop_token stop) {
    const RoomLayout layout(VornhalePaths::roomURL(roomID));
    const PolicyEvaluator evaluator(policy, smallFile);
    std::vector<CleanupItem> candidates;
    try {
        RoomStore store(layout.database(), true);
        const auto keeping = [&](std::string_view path) { return evaluator.hasOwnRule(path); };
        candidates = CleanupRecords::items(*store.db(), policy.disabledRules, keeping, gitIndex, [] { return false; });
    } catch (const std::exception&) {
        // An unreadable record is looked at again on the next round; nothing to tell.
        return {};
    }
    // Due on the model's clock, the one every other age the window shows is measured on.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    std::vector<CleanupItem> removed;
    for (const CleanupItem& item : cleanupDue(evaluator, candidates, seconds)) {
        // A stop ends the loop but keeps the list: what already went is still returned and
        // reported.
        if (stop.stop_requested()) break;
        try {
            Cleanup::remove(item, location);
            // Reached only when remove did not throw: a failed item is logged but not reported.
            removed.push_back(item);
        } catch (const std::exception& e) {
            log.error("could not clean up {}: {}", item.path, e.what());
        }
    }
    return removed;
}

} // namespace vornhale
