#include "Vornhale/Model/MountedVolume.hpp"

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
    for (const auto& entry : table)
        if (entry.type == volumeType && entry.source.find(room.id) != std::string::npos)
            return std::filesystem::path(entry.mountPoint);
    return std::nullopt;
}

std::optional<std::filesystem::path> mountedVolume(const RoomConfig& room) {
    return mountedVolume(room, currentMounts());
}

} // namespace vornhale
