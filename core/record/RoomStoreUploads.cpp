// The record's side of uploads and of the sweep: named steps over the content and garbage
// tables, so that the engine runs no SQL of its own.
#include "core/record/RoomStore.hpp"

#include "platform/Text.hpp"

namespace vornhale {

// An absent ref stays empty in the result, while an absent provider or key would become an empty
// text.
std::optional<RoomStore::StoredObject> RoomStore::garbageObject(const std::string& provider, const std::string& key) {
    const auto rows = db_->query("SELECT provider, key, ref FROM garbage WHERE provider = ? AND key = ?", provider, key);
    if (rows.empty()) return std::nullopt;
    return StoredObject{rows.front()[0].text().value_or(""), rows.front()[1].text().value_or(""), rows.front()[2].text()};
}

// Noting the same key again clears its ref, so one left from an earlier object is not taken for
// the new upload's.
void RoomStore::notePendingUpload(const std::string& provider, const std::string& key) {
    db_->run("INSERT INTO garbage (provider, key, ref, fold) VALUES (?, ?, NULL, ?)\n"
             "    ON CONFLICT(provider, key) DO UPDATE SET ref = NULL",
             provider, key, text::fold(key));
}

// Covers every local file, including those never due and those at -1.
int RoomStore::makeWaitingFilesDue() { return db_->run("UPDATE files SET due = 0 WHERE state = 0", SQLArguments{}); }

// Files at -1 were brought forward and keep their place; without the last condition they would be
// put off too, since -1 is below any ordinary time.
int RoomStore::putOffDueFiles(std::int64_t now, std::int64_t until) {
    return db_->run("UPDATE files SET due = ? WHERE state = 0 AND due <= ? AND due != -1", until, now);
}

// Freed files are left out, as are files without a recorded change time.
std::vector<std::pair<std::uint64_t, std::int64_t>> RoomStore::keptChangeTimes() {
    std::vector<std::pair<std::uint64_t, std::int64_t>> times;
    for (const auto& row : db_->query("SELECT id, ctime FROM files WHERE state != 2 AND ctime IS NOT NULL", SQLArguments{})) {
        const auto id = row.at(0).integer();
        const auto ctime = row.at(1).integer();
        if (id && ctime) times.emplace_back(static_cast<std::uint64_t>(*id), *ctime);
    }
    return times;
}

// Sums over files in every state, freed ones included, so content shared by two files counts
// twice.
std::int64_t RoomStore::contentBytes() { return db_->scalar("SELECT COALESCE(SUM(size), 0) FROM files"); }

} // namespace vornhale
