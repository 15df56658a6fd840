// The record's side of the content lifecycle: a file's row moves between synced (1) and
// freed (2) only through these.
#include "core/record/RoomStore.hpp"

namespace vornhale {

void RoomStore::markFreed(std::uint64_t id, std::int64_t ctime) {
    db_->run("UPDATE files SET state = 2, present = NULL, ctime = ? WHERE id = ?", ctime, id);
}

// When the row has moved on to another content in the meantime, nothing matches and the call
// silently does nothing.
void RoomStore::markFreedAgain(std::uint64_t id, std::int64_t ctime, const std::string& blob) {
    db_->run("UPDATE files SET state = 2, present = NULL, ctime = ? WHERE id = ? AND blob = ?", ctime, id, blob);
}

// The state condition keeps a file that has become local again from being declared synced.
void RoomStore::undoFreed(std::uint64_t id) {
    db_->run("UPDATE files SET state = 1, present = NULL WHERE id = ? AND state = 2", id);
}

// No change time is passed in, so the recorded `ctime` stays.
void RoomStore::markFreedElsewhere(std::uint64_t id) {
    db_->run("UPDATE files SET state = 2, present = NULL WHERE id = ? AND state = 1", id);
}

// MAX keeps the last use from moving back: with 900 recorded, a `used` of 700 leaves 900.
void RoomStore::markRestored(std::uint64_t id, std::int64_t ctime, std::int64_t used) {
    db_->run("UPDATE files SET state = 1, present = NULL, ctime = ?, used = MAX(used, ?) WHERE id = ?", ctime, used,
             id);
}

void RoomStore::markFetchedElsewhere(std::uint64_t id, std::int64_t used) {
    db_->run("UPDATE files SET state = 1, present = NULL, used = MAX(used, ?) WHERE id = ? AND state = 2", used, id);
}

void RoomStore::setFreedModificationTime(std::uint64_t id, std::int64_t mtime) {
    db_->run("UPDATE files SET mtime = ? WHERE id = ? AND state = 2", mtime, id);
}

// Pages by cursor: the caller passes the last pair it received. After (100, 4), the rows (100, 9)
// and (120, 2) follow; comparing `used` alone would skip the id 9 that shares its time. Unlike an
// offset, the cursor skips nothing when earlier rows stop being synced between pages.
std::vector<std::pair<std::uint64_t, std::int64_t>> RoomStore::agedSyncedFiles(std::int64_t cutoff,
                                                                               std::int64_t afterUsed,
                                                                               std::int64_t afterID,
                                                                               std::int64_t limit) {
    const auto rows = db_->query("SELECT id, used FROM files WHERE state = 1 AND size > 0 AND used <= ? AND "
                                 "(used > ? OR (used = ? AND id > ?))\nORDER BY used, id LIMIT ?",
                                 cutoff, afterUsed, afterUsed, afterID, limit);
    std::vector<std::pair<std::uint64_t, std::int64_t>> found;
    for (const auto& row : rows) {
        const auto id = row.at(0).integer();
        const auto used = row.at(1).integer();
        // A row without a readable id or time is left out, so a page can hold fewer entries than
        // the query returned.
        if (id && used) found.emplace_back(static_cast<std::uint64_t>(*id), *used);
    }
    return found;
}

} // namespace vornhale
