#include "Vornhale/Model/FolderUsage.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>

#include "Vornhale/Model/AppModel.hpp"
#include "core/engine/BuildStamp.hpp"
#include "platform/ByteCount.hpp"

namespace vornhale {

FolderUsage usage(const AppModel& model, const RoomConfig& room) {
    const auto statuses = model.statuses();
    const auto status = statuses.find(room.id);
    if (status == statuses.end()) return {};
    const RoomTotals& totals = status->second.totals;
    return {totals.localBytes, std::min(totals.pendingBytes, totals.localBytes), totals.syncedBytes,
            totals.freedBytes};
}

std::string FolderUsage::summary() const {
    const auto bytes = [](std::int64_t count) { return ByteCount::text(count, false); };
    return bytes(localOnly) + " only on this Mac, " + bytes(pendingUpload) + " of it waiting to upload\n" +
           bytes(uploadedHere) + " on this Mac and uploaded\n" + bytes(freedTotal) + " freed on this Mac";
}

std::optional<std::string> installedFileSystemBuild() {
    struct Cache {
        std::mutex lock;
        std::optional<std::chrono::steady_clock::time_point> readAt;
        std::optional<std::string> stamp;
    };
    static Cache cache;
    std::lock_guard guard(cache.lock);
    const auto now = std::chrono::steady_clock::now();
    if (cache.readAt && now - *cache.readAt < std::chrono::seconds(10)) return cache.stamp;
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    cache.stamp = error ? std::nullopt : BuildStamp::of(self.parent_path() / "vornhale-fs");
    cache.readAt = now;
    return cache.stamp;
}

bool runsPreviousBuild(const AppModel& model, const RoomConfig& room) {
    if (room.kind != MountKind::fskit) return false;
    const auto mounts = model.mounts();
    const auto mount = mounts.find(room.id);
    if (mount == mounts.end() || !mount->second.is<MountState::Mounted>()) return false;
    if (!model.isRunning(room.id)) return false;
    const auto installed = installedFileSystemBuild();
    if (!installed) return false;
    const auto statuses = model.statuses();
    const auto status = statuses.find(room.id);
    if (status == statuses.end()) return false;
    if (!status->second.build) return true;
    return *status->second.build != *installed;
}

} // namespace vornhale
