#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/Iso8601.hpp"
#include "platform/Uuid.hpp"

namespace vornhale {

// One upload or download under way.
struct Transfer {
    enum class Direction { up, down };

    Uuid id;
    Direction direction = Direction::up;
    // A file's path, an uploaded pack's name, or for a downloaded pack a count of small files.
    std::string name;
    std::string providerID;
    std::int64_t total = 0;
    std::int64_t done = 0;
    Date startedAt;

    bool operator==(const Transfer&) const = default;
};

std::string_view toString(Transfer::Direction direction);
std::optional<Transfer::Direction> transferDirectionFromString(std::string_view text);

// The transfer object of status.json.
nlohmann::json toJson(const Transfer& transfer);
// Throws JsonFormatError when a key is missing or of the wrong form.
Transfer transferFromJson(const nlohmann::json& value);

} // namespace vornhale
