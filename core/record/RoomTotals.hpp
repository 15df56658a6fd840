#pragma once

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

namespace vornhale {

// How many files and bytes a folder has in each state, what waits to upload and what the
// next freeing could give back. It is the `totals` object of status.json.
struct RoomTotals {
    std::int64_t files = 0;
    std::int64_t localBytes = 0;
    std::int64_t localFiles = 0;
    std::int64_t syncedBytes = 0;
    std::int64_t syncedFiles = 0;
    std::int64_t freedBytes = 0;
    std::int64_t freedFiles = 0;
    std::int64_t pendingBytes = 0;
    std::int64_t pendingFiles = 0;
    // Absent when no freeing kinds were given.
    std::optional<std::int64_t> firstFreeBytes = std::nullopt;

    // The folder's whole size.
    std::int64_t bytes() const { return localBytes + syncedBytes + freedBytes; }

    // Ten numeric keys; firstFreeBytes left out when absent.
    nlohmann::json toJson() const;
    // Requires the nine other keys; throws JsonFormatError.
    static RoomTotals fromJson(const nlohmann::json& value);

    bool operator==(const RoomTotals&) const = default;
};

} // namespace vornhale
