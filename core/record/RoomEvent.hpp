#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "platform/Iso8601.hpp"

namespace vornhale {

// One entry of a kept folder's activity log.
struct RoomEvent {
    enum class Kind { uploaded, freed, fetched, failed, cleaned, notice };

    std::int64_t id = 0; // given by the table when stored; ignored when logging
    Date time{};         // stored as whole seconds
    Kind kind = Kind::notice;
    std::string path; // relative to the kept folder's root
    std::string detail;
    std::int64_t bytes = 0;

    bool operator==(const RoomEvent&) const = default;
};

std::string_view toString(RoomEvent::Kind kind);
std::optional<RoomEvent::Kind> roomEventKindFromString(std::string_view text);

// The object form with keys "id", "time", "kind", "path", "detail" and "bytes"; all are
// required when reading, and an unknown kind fails the read (JsonFormatError).
nlohmann::json toJson(const RoomEvent& event);
RoomEvent roomEventFromJson(const nlohmann::json& value);

} // namespace vornhale
