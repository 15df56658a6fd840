/*
 * Converts activity events to and from JSON. One table of kind names serves both directions, so a
 * written name reads back as the same kind. Reading checks the fields one after another and throws
 * at the first bad one, so a caller gets a whole event or none.
 */
#include "core/record/RoomEvent.hpp"

#include <array>
#include <utility>

#include "storage/JsonFields.hpp"

namespace vornhale {

namespace {

// A kind without a row here is written as "notice" by `toString` and so reads back as
// `Kind::notice`. A new kind needs a row and a larger array size.
constexpr std::array<std::pair<RoomEvent::Kind, std::string_view>, 6> kindNames{{
    {RoomEvent::Kind::uploaded, "uploaded"},
    {RoomEvent::Kind::freed, "freed"},
    {RoomEvent::Kind::fetched, "fetched"},
    {RoomEvent::Kind::failed, "failed"},
    {RoomEvent::Kind::cleaned, "cleaned"},
    {RoomEvent::Kind::notice, "notice"},
}};

} // namespace

std::string_view toString(RoomEvent::Kind kind) {
    for (const auto& [k, name] : kindNames)
        if (k == kind) return name;
    return "notice";
}

std::optional<RoomEvent::Kind> roomEventKindFromString(std::string_view text) {
    for (const auto& [kind, name] : kindNames)
        if (name == text) return kind;
    // No fallback to `notice` here: the caller decides, and `roomEventFromJson` turns this into an
    // error.
    return std::nullopt;
}

nlohmann::json toJson(const RoomEvent& event) {
    return {{"id", event.id},
            {"time", iso8601::format(event.time)},
            {"kind", toString(event.kind)},
            {"path", event.path},
            {"detail", event.detail},
            {"bytes", event.bytes}};
}

RoomEvent roomEventFromJson(const nlohmann::json& value) {
    json::requireObject(value, "activity event");
    RoomEvent event;
    event.id = json::requireInt64(value, "id");
    const auto time = iso8601::parse(json::requireString(value, "time"));
    if (!time) throw JsonFormatError("The event's time is malformed.");
    event.time = *time;
    const auto kind = roomEventKindFromString(json::requireString(value, "kind"));
    if (!kind) throw JsonFormatError("The event's kind is unknown.");
    event.kind = *kind;
    event.path = json::requireString(value, "path");
    event.detail = json::requireString(value, "detail");
    event.bytes = json::requireInt64(value, "bytes");
    return event;
}

} // namespace vornhale
