#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/record/RoomTotals.hpp"
#include "core/engine/Transfer.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale {

// One storage as a folder's engine sees it.
struct ProviderStatus {
    enum class State { ready, waiting, needsAttention, full };

    State state = State::ready;
    // Why the storage waits or needs the user.
    std::optional<std::string> message;
    std::int64_t storedBytes = 0;
    std::int64_t freedBytes = 0;
    // Bytes the engine may still fill; absent when the storage reported no free figure.
    std::optional<std::int64_t> free;
    double uploadSpeed = 0;
    double downloadSpeed = 0;

    bool operator==(const ProviderStatus&) const = default;
};

std::string_view toString(ProviderStatus::State state);
std::optional<ProviderStatus::State> providerStateFromString(std::string_view text);

// A folder's status as its engine publishes it in status.json.
//
// status.json: one compact JSON object. Dates are "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole
// seconds); any other date form makes the file unreadable. Keys:
//   roomID (text), updatedAt (date), totals (object, see RoomTotals), providers (object of
//   provider id -> {state, message?, storedBytes, freedBytes, free?, uploadSpeed,
//   downloadSpeed}), transfers (array, oldest first, of {id (upper-case UUID), direction
//   ("up"/"down"), name, providerID, total, done, startedAt}), paused (bool), diskFree,
//   diskTotal, pid (integers), and only when known: lastError (text), build (text),
//   downloaded (integer), and only while the engine first reads the folder: starting (true).
//   Unknown keys are ignored; a missing or mistyped required key, an
//   unknown state or direction, or a malformed date makes the whole file unreadable.
struct RoomStatus {
    std::string roomID;
    Date updatedAt;
    RoomTotals totals;
    std::map<std::string, ProviderStatus> providers;
    std::vector<Transfer> transfers; // oldest startedAt first
    bool paused = false;
    std::int64_t diskFree = 0;
    std::int64_t diskTotal = 0;
    std::optional<std::string> lastError;
    std::int32_t pid = 0;
    std::optional<std::string> build;
    std::optional<std::int64_t> downloaded;
    bool starting = false;

    nlohmann::json toJson() const;
    // Throws JsonFormatError when the object is not a readable status.
    static RoomStatus fromJson(const nlohmann::json& value);
    // The compact JSON text written to status.json.
    std::string encode() const;
    // Nothing when the file is missing, unreadable or does not decode.
    static std::optional<RoomStatus> load(const std::filesystem::path& file);

    bool operator==(const RoomStatus&) const = default;
};

} // namespace vornhale
