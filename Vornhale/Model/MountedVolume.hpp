#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "core/config/AppConfig.hpp"
#include "platform/MountInfo.hpp"

namespace vornhale {

// The file-system type of a kept folder's volume in the mount table.
inline constexpr std::string_view volumeType = "fuse.vornhale";
// The type of a File Provider domain's view.
inline constexpr std::string_view fileProviderViewType = "fuse.vornhale-fileprovider";

// The mount table of this process, read without asking any file system (so a hung volume
// cannot stall the reader); empty when it cannot be read.
std::vector<MountEntry> currentMounts();

// The mount point of the folder's volume: the first entry of the table whose type is the
// volume's and whose source is the folder's directory in this container; nothing when there
// is none.
std::optional<std::filesystem::path> mountedVolume(const RoomConfig& room, const std::vector<MountEntry>& table);
std::optional<std::filesystem::path> mountedVolume(const RoomConfig& room);

} // namespace vornhale
