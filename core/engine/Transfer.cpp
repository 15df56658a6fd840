/*
 * Converts one transfer to a JSON object and back, with the direction as text and the id and start
 * date in their text forms. Every key is required on reading, and the first one that doesn't fit
 * throws, so no partly filled transfer is returned.
 */
#include "core/engine/Transfer.hpp"

#include "storage/JsonFields.hpp"

namespace vornhale {

std::string_view toString(Transfer::Direction direction) {
    // Whatever isn't up is written as "down", so a third direction would need its own case here
    // and in the parser below.
    return direction == Transfer::Direction::up ? "up" : "down";
}

std::optional<Transfer::Direction> transferDirectionFromString(std::string_view text) {
    if (text == "up") return Transfer::Direction::up;
    if (text == "down") return Transfer::Direction::down;
    return std::nullopt;
}

nlohmann::json toJson(const Transfer& t) {
    return {{"id", t.id.upperText()},
            {"direction", toString(t.direction)},
            {"name", t.name},
            {"providerID", t.providerID},
            {"total", t.total},
            {"done", t.done},
            {"startedAt", iso8601::format(t.startedAt)}};
}

Transfer transferFromJson(const nlohmann::json& value) {
    json::requireObject(value, "transfer");
    Transfer t;
    auto id = Uuid::parse(json::requireString(value, "id"));
    // Parsing yields nothing for malformed text, so each result is checked before it is
    // dereferenced.
    if (!id) throw JsonFormatError("The transfer's id is not a UUID.");
    t.id = *id;
    auto direction = transferDirectionFromString(json::requireString(value, "direction"));
    if (!direction) throw JsonFormatError("The transfer's direction is unknown.");
    t.direction = *direction;
    t.name = json::requireString(value, "name");
    t.providerID = json::requireString(value, "providerID");
    t.total = json::requireInt64(value, "total");
    t.done = json::requireInt64(value, "done");
    auto started = iso8601::parse(json::requireString(value, "startedAt"));
    if (!started) throw JsonFormatError("The transfer's start date is malformed.");
    t.startedAt = *started;
    return t;
}

} // namespace vornhale
