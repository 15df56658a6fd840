/*
 * Converts the import note to JSON and back and keeps it in the layout's importing file; save and
 * load share the two conversions, so the key names in both must stay the same.
 */
#include "core/engine/ImportNote.hpp"

#include <limits>

#include "platform/Files.hpp"
#include "storage/JsonFields.hpp"

namespace vornhale {

nlohmann::json ImportNote::toJson() const { return {{"files", files}, {"since", iso8601::format(since)}}; }

ImportNote ImportNote::fromJson(const nlohmann::json& value) {
    json::requireObject(value, "import note");
    ImportNote note;
    // Read as 64 bits and checked before the cast to int, so 2147483648 is refused instead of
    // changing value; a negative count within int's range passes.
    std::int64_t count = json::requireInt64(value, "files");
    if (count < std::numeric_limits<int>::min() || count > std::numeric_limits<int>::max())
        throw JsonFormatError("The import note's file count is out of range.");
    note.files = static_cast<int>(count);
    auto since = iso8601::parse(json::requireString(value, "since"));
    if (!since) throw JsonFormatError("The import note's date is malformed.");
    note.since = *since;
    return note;
}

std::optional<ImportNote> ImportNote::load(const RoomLayout& layout) {
    try {
        auto bytes = files::readFile(layout.importing());
        return fromJson(nlohmann::json::parse(bytes.begin(), bytes.end()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void ImportNote::save(const RoomLayout& layout) const { files::writeFileAtomic(layout.importing(), toJson().dump()); }

} // namespace vornhale
