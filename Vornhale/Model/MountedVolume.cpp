#include "Vornhale/Model/MountedVolume.hpp"

#include "core/config/VornhalePaths.hpp"
#include "platform/Files.hpp"

namespace vornhale {

std::vector<MountEntry> currentMounts() {
    try {
        return parseMountInfo(files::readText("/proc/self/mountinfo"));
    } catch (const std::exception&) {
        return {}; // no table: nothing counts as mounted
    }
}

std::optional<std::filesystem::path> mountedVolume(const RoomConfig& room, const std::vector<MountEntry>& table) {
    // vornhale-fs names the folder's directory as the mount's source: only that directory's
    // volume is this folder's, not one of another container (another user, a test) whose
    // folder has the same id, nor one whose id merely contains this one.
    const std::string source = VornhalePaths::roomURL(room.id).string();
    for (const auto& entry : table)
        if (entry.type == volumeType && entry.source == source) return std::filesystem::path(entry.mountPoint);
    return std::nullopt;
}

std::optional<std::filesystem::path> mountedVolume(const RoomConfig& room) {
    return mountedVolume(room, currentMounts());
}

} // namespace vornhale
