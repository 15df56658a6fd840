/*
 * Turns a folder's last status into byte counts and display text, and decides whether its mounted
 * volume is served by a different build than the installed one. That decision compares the stamp
 * in the status with the stamp of the installed program, which a process-wide cache behind one
 * mutex keeps for ten seconds. Replacing the source of the stamp empties the cache, so the next
 * question reads afresh.
 */
#include "Vornhale/Model/FolderUsage.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "Vornhale/Model/AppModel.hpp"
#include "Vornhale/Model/DemoSeam.hpp"
#include "core/engine/BuildStamp.hpp"
#include "platform/ByteCount.hpp"

namespace vornhale {

FolderUsage usage(const AppModel& model, const RoomConfig& room) {
    const auto statuses = model.statuses();
    const auto status = statuses.find(room.id);
    if (status == statuses.end()) return {};
    const RoomTotals& totals = status->second.totals;
    // The summary words pending as a part of local, so it is capped: 130 pending with 100 local
    // gives 100.
    return {totals.localBytes, std::min(totals.pendingBytes, totals.localBytes), totals.syncedBytes,
            totals.freedBytes};
}

std::string FolderUsage::summary() const {
    const auto bytes = [](std::int64_t count) { return ByteCount::text(count, false); };
    return bytes(localOnly) + " only on this computer, " + bytes(pendingUpload) + " of it waiting to upload\n" +
           bytes(uploadedHere) + " on this computer and uploaded\n" + bytes(freedTotal) + " freed on this computer";
}

namespace {

struct InstalledCache {
    std::mutex lock;
    std::optional<fs::path> program;
    std::shared_ptr<WaitClock> clock;
    std::optional<double> readAt;
    std::optional<std::string> stamp;
};

InstalledCache& installedCache() {
    static InstalledCache cache;
    return cache;
}

} // namespace

void setInstalledFileSystemSource(std::optional<fs::path> program, std::shared_ptr<WaitClock> clock) {
    auto& cache = installedCache();
    std::lock_guard guard(cache.lock);
    cache.program = std::move(program);
    cache.clock = std::move(clock);
    // A time taken on the old clock means nothing on the new one, so the reading time goes
    // together with the stamp.
    cache.readAt.reset();
    cache.stamp.reset();
}

std::optional<std::string> installedFileSystemBuild() {
    auto& cache = installedCache();
    // Held through the read as well, so callers arriving together wait and share one result.
    std::lock_guard guard(cache.lock);
    const double now = (cache.clock ? cache.clock : WaitClock::system())->now();
    // Read at 100.0, the stamp is reused at 109.9 and read again at 110.0; an empty stamp is
    // reused too.
    if (cache.readAt && now - *cache.readAt < 10.0) return cache.stamp;
    if (cache.program) {
        cache.stamp = BuildStamp::of(*cache.program);
    } else {
        std::error_code error;
        const fs::path self = fs::read_symlink("/proc/self/exe", error);
        cache.stamp = error ? std::nullopt : BuildStamp::of(self.parent_path() / "vornhale-fs");
    }
    cache.readAt = now;
    return cache.stamp;
}

bool runsPreviousBuild(const AppModel& model, const RoomConfig& room) {
    if (room.kind != MountKind::fskit) return false;
    const auto mounts = model.mounts();
    const auto mount = mounts.find(room.id);
    if (mount == mounts.end() || !mount->second.is<MountState::Mounted>()) return false;
    if (!model.isRunning(room.id)) return false;
    if (DemoSeam::active()) {
        const DemoSeam* demo = DemoSeam::installed();
        return demo != nullptr && demo->runsPreviousBuild(room.id);
    }
    const auto installed = installedFileSystemBuild();
    // With no installed stamp there is nothing to compare with, so no claim is made.
    if (!installed) return false;
    const auto statuses = model.statuses();
    const auto status = statuses.find(room.id);
    if (status == statuses.end()) return false;
    // A remount was asked for and the status still comes from the engine that served then.
    const auto replaced = model.replacedModules();
    // If the replaced process was 41, a status from 41 is stale; once 57 reports, the stamps
    // decide.
    if (const auto entry = replaced.find(room.id); entry != replaced.end() && entry->second == status->second.pid)
        return false;
    // An engine that reports no stamp counts as an earlier build.
    if (!status->second.build) return true;
    return *status->second.build != *installed;
}

} // namespace vornhale
