#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornhale {

// One line of /proc/self/mountinfo.
struct MountEntry {
    std::uint64_t id = 0;
    unsigned major = 0;
    unsigned minor = 0;
    std::string mountPoint; // octal escapes (\040 for a space) decoded
    std::string type;       // "ext4", "vfat", "fuseblk", ...
    std::string source;
    bool operator==(const MountEntry&) const = default;
};

// The well-formed lines of a mountinfo text, in order; others are passed over.
std::vector<MountEntry> parseMountInfo(std::string_view text);

// The type of the file system that holds `path` (symbolic links followed):
// the last mount of the path's device. Nothing when the path cannot be
// examined or the device is not in the table.
std::optional<std::string> fileSystemTypeOf(const std::filesystem::path& path);

} // namespace vornhale
