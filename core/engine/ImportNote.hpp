#pragma once

#include <optional>

#include <nlohmann/json.hpp>

#include "core/config/RoomLayout.hpp"
#include "platform/Iso8601.hpp"

namespace vornhale {

// importing.json of a folder: present while the folder's files are being imported.
struct ImportNote {
    int files = 0;
    Date since;

    // Nothing when the folder has no note or it cannot be read.
    static std::optional<ImportNote> load(const RoomLayout& layout);
    // Replaces the folder's note atomically; throws the encoding or writing error.
    void save(const RoomLayout& layout) const;

    nlohmann::json toJson() const;
    // Throws JsonFormatError for a missing key, a wrong type or a malformed date.
    static ImportNote fromJson(const nlohmann::json& value);

    bool operator==(const ImportNote&) const = default;
};

} // namespace vornhale
