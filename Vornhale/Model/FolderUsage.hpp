#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/config/AppConfig.hpp"
#include "platform/WaitClock.hpp"

namespace vornhale {

class AppModel;

// Where a kept folder's bytes are, from its last status.
struct FolderUsage {
    std::int64_t localOnly = 0;     // only on this machine
    std::int64_t pendingUpload = 0; // the part of those that waits to upload
    std::int64_t uploadedHere = 0;  // here and at a storage
    std::int64_t freedTotal = 0;    // only at the storages

    // Three lines, one per place, zero counts included.
    std::string summary() const;

    bool operator==(const FolderUsage&) const = default;
};

// All zeros while the folder has no status.
FolderUsage usage(const AppModel& model, const RoomConfig& room);

// Whether a mounted, running folder's volume is still served by an earlier build of
// vornhale-fs than the one installed beside this program (never for File Provider folders).
bool runsPreviousBuild(const AppModel& model, const RoomConfig& room);

// The build stamp of the vornhale-fs installed beside the running program; read again at
// most every 10 s, a failed read included.
std::optional<std::string> installedFileSystemBuild();

// Reads the installed stamp from `program` instead (beside the running program when none)
// and measures the 10 s on `clock` (the system's when null); forgets the cached stamp.
void setInstalledFileSystemSource(std::optional<std::filesystem::path> program, std::shared_ptr<WaitClock> clock);

} // namespace vornhale
