// The record's side of uploads and of the sweep: named steps over the content and garbage
// tables, so that the engine runs no SQL of its own.
#include "core/record/RoomStore.hpp"

namespace vornhale {

std::optional<RoomStore::StoredObject> RoomStore::garbageObject(const std::string& provider, const std::string& key) {
    const auto rows = db_->query("SELECT provider, key, ref FROM garbage WHERE provider = ? AND key = ?", provider, key);
    if (rows.empty()) return std::nullopt;
    return StoredObject{rows.front()[0].text().value_or(""), rows.front()[1].text().value_or(""), rows.front()[2].text()};
}

} // namespace vornhale
