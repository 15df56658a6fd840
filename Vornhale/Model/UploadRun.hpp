#pragma once

#include <cstdint>
#include <optional>

#include "core/engine/RoomStatus.hpp"

namespace vornhale {

// The progress of a folder's current burst of uploads, carried from status to status so that
// it only moves forward while no files join.
struct UploadRun {
    std::int64_t total = 0; // bytes of the whole run
    std::int64_t left = 0;  // bytes of the run still to upload
    std::int64_t files = 0; // files waiting to upload when last advanced

    // The run after `status`, from the previous one (or none); none once nothing waits or uploads.
    static std::optional<UploadRun> updated(const std::optional<UploadRun>& previous, const RoomStatus& status);

    bool operator==(const UploadRun&) const = default;
};

} // namespace vornhale
