/*
 * Keeps the `blobs` rows, which record where each content lies, in step with the `garbage` rows,
 * which list objects waiting for deletion. Saving a record takes its object off the garbage list;
 * a content that no file points at is stamped in `unused_since`, and `collectGarbage` later
 * deletes such rows and hands their objects to `addGarbage`. Changes that touch several rows run
 * in one transaction, and checks for remaining holders come after the row in question was moved or
 * deleted, because they count what is left. `keyStatus` and `takeOverKey` decide whether an upload
 * may use a key.
 */
#include "core/record/RoomStore.hpp"

#include <map>
#include <unordered_map>

#include "platform/Text.hpp"

namespace vornhale {

namespace {

const std::string selectBlobs = std::string("SELECT ") + BlobRecord::columns;

// Expects the columns provider, key, ref in that order. Only a missing ref stays distinguishable;
// a missing provider or key turns into an empty string.
RoomStore::StoredObject objectOf(const SQLRow& row) {
    const auto value = [&](std::size_t column) { return column < row.size() ? row[column] : SQLValue(); };
    return {value(0).text().value_or(""), value(1).text().value_or(""), value(2).text()};
}

} // namespace

RoomStore::KeyInUse::KeyInUse() : Error("The key is still in use.") {}

std::optional<BlobRecord> RoomStore::blob(const std::string& hash) {
    const auto rows = db_->query(selectBlobs + " FROM blobs WHERE hash = ?", hash);
    if (rows.empty()) return std::nullopt;
    return BlobRecord::fromRow(rows.front());
}

std::vector<BlobRecord> RoomStore::blobsOf(const std::vector<std::string>& hashes) {
    SQLArguments values;
    values.reserve(hashes.size());
    for (const auto& hash : hashes) values.push_back(sqlValue(hash));
    std::vector<BlobRecord> found;
    // The select ends at the bare column name because `selectIn` appends the IN list, in batches,
    // so the number of hashes is not bound by SQLite's limit on parameters.
    selectIn(selectBlobs + " FROM blobs WHERE hash", values, [&](const SQLRow& row) { found.push_back(BlobRecord::fromRow(row)); });
    return found;
}

std::vector<BlobRecord> RoomStore::blobs(const std::string& inPack) {
    std::vector<BlobRecord> members;
    for (const auto& row : db_->query(selectBlobs + " FROM blobs WHERE pack = ? ORDER BY offset", inPack))
        members.push_back(BlobRecord::fromRow(row));
    return members;
}

// Contents already marked unused still count until their rows are collected, and a storage without
// rows is absent from the map instead of showing 0.
std::map<std::string, std::int64_t> RoomStore::storedBytes() {
    std::map<std::string, std::int64_t> bytes;
    for (const auto& row : db_->query("SELECT provider, COALESCE(SUM(size), 0) FROM blobs GROUP BY provider")) {
        if (row.size() < 2) continue;
        bytes[row[0].text().value_or("")] = row[1].integer().value_or(0);
    }
    return bytes;
}

void RoomStore::save(const BlobRecord& r, std::int64_t now) { saveAll({r}, now); }

void RoomStore::saveAll(const std::vector<BlobRecord>& records, std::int64_t now) {
    db_->transaction([&] {
        // The members of a pack share their key: it is folded, and its waiting deletion
        // dropped, once for all of them.
        std::map<std::pair<std::string, std::string>, std::string> keys;
        // The rows the records replace, read in one look; a hash given twice replaces the row
        // its first record wrote.
        std::vector<std::string> hashes;
        hashes.reserve(records.size());
        for (const auto& r : records) hashes.push_back(r.hash);
        std::unordered_map<std::string, BlobRecord> rows;
        for (auto& row : blobsOf(hashes)) rows.emplace(row.hash, std::move(row));
        std::vector<BlobRecord> replaced;
        for (const auto& r : records) {
            auto key = keys.find({r.provider, r.key});
            if (key == keys.end()) key = keys.emplace(std::pair(r.provider, r.key), text::fold(r.key)).first;
            // Only a changed provider or key leaves an object behind. The old record is noted here
            // and judged after the loop, when the rows of the whole batch are in place.
            if (const auto old = rows.find(r.hash);
                old != rows.end() && (old->second.provider != r.provider || old->second.key != r.key))
                replaced.push_back(old->second);
            // Keeps `rows` equal to the table within the loop. With h at key a and the records
            // h→b, h→c, `replaced` gets a and then b. The garbage rows of b and c are dropped
            // first and the orphans a and b added afterwards; the other way round, b would lose
            // its entry and never be deleted.
            rows.insert_or_assign(r.hash, r);
            // The update branch leaves `unused_since` out on purpose: a content in use stays NULL
            // and one counting down keeps its earlier start. Only a new row takes `now` for it,
            // until a file is pointed at the content.
            db_->run("INSERT INTO blobs (hash, size, provider, key, ref, offset, pack, stored, unused_since, fold) VALUES "
                     "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?)\n"
                     "ON CONFLICT(hash) DO UPDATE SET size = excluded.size, provider = excluded.provider, key = "
                     "excluded.key, ref = excluded.ref,\n"
                     "    offset = excluded.offset, pack = excluded.pack, stored = excluded.stored, fold = excluded.fold",
                     sqlArguments(r.hash, r.size, r.provider, r.key, r.ref, r.offset, r.pack, now, now, key->second));
        }
        // The objects under these keys are in use again: they must not be deleted.
        for (const auto& [key, fold] : keys)
            db_->run("DELETE FROM garbage WHERE provider = ? AND key = ?", key.first, key.second);
        // A previous object no row holds any more is deleted in its turn.
        for (const auto& old : replaced)
            if (db_->scalar("SELECT COUNT(*) FROM blobs WHERE provider = ? AND key = ?", old.provider, old.key) == 0)
                addGarbage(old.provider, old.key, old.ref);
    });
}

void RoomStore::keepStored(std::uint64_t id, const std::string& hash, std::int64_t now) {
    db_->transaction([&] {
        const auto rows = db_->query("SELECT blob FROM files WHERE id = ? AND state = 0", id);
        if (rows.empty()) return; // gone, or no longer local
        const auto previous = rows.front().empty() ? std::nullopt : rows.front().front().text();
        // `behind` is set along with `uploaded` because the file changed during the upload, so the
        // stored content is already out of date.
        db_->run("UPDATE files SET blob = ?, uploaded = ?, behind = ? WHERE id = ?", hash, now, now, id);
        // No row changed means the content is unknown. The throw comes after the files row was
        // updated and relies on the transaction to undo that.
        if (db_->run("UPDATE blobs SET unused_since = NULL WHERE hash = ?", hash) == 0) throw ContentGone();
        // Has to follow the update of the files row: `markBlobUnused` skips a content that a file
        // still points at.
        if (previous && *previous != hash) markBlobUnused(*previous, now);
    });
}

void RoomStore::markBlobUnused(const std::string& hash, std::int64_t now) {
    // A mark already set is not renewed, so repeated calls cannot postpone deletion: marked at 100
    // and called again at 500, the row still goes with `collectGarbage(200)`.
    db_->run("UPDATE blobs SET unused_since = ? WHERE hash = ? AND unused_since IS NULL\n"
             "    AND NOT EXISTS (SELECT 1 FROM files WHERE blob = ?)",
             now, hash, hash);
}

// Each row is deleted before the remaining holders are counted, so it never counts itself. For a
// pack of three members that are all due, the counts are 2, 1, 0 and only the third hands over the
// archive; with one member still in use, the archive stays. The result counts rows, not objects.
std::int64_t RoomStore::collectGarbage(std::int64_t unusedBefore) {
    return db_->transaction([&] {
        const auto rows = db_->query(selectBlobs + " FROM blobs WHERE unused_since IS NOT NULL AND unused_since <= ?\n"
                                                   "    AND NOT EXISTS (SELECT 1 FROM files WHERE blob = blobs.hash)",
                                     unusedBefore);
        for (const auto& row : rows) {
            const auto candidate = BlobRecord::fromRow(row);
            db_->run("DELETE FROM blobs WHERE hash = ?", candidate.hash);
            // A pack archive goes only with its last member; and no object goes while another
            // row still records content under its key.
            if (candidate.pack && db_->scalar("SELECT COUNT(*) FROM blobs WHERE pack = ?", *candidate.pack) != 0)
                continue;
            if (db_->scalar("SELECT COUNT(*) FROM blobs WHERE provider = ? AND key = ?", candidate.provider,
                            candidate.key) != 0)
                continue;
            addGarbage(candidate.provider, candidate.key, candidate.ref);
        }
        return static_cast<std::int64_t>(rows.size());
    });
}

// The folded key is stored as well because `keyStatus` finds waiting objects by it, not by the
// exact key.
void RoomStore::addGarbage(const std::string& provider, const std::string& key, const std::optional<std::string>& ref) {
    db_->run("INSERT OR IGNORE INTO garbage (provider, key, ref, fold) VALUES (?, ?, ?, ?)", provider, key, ref,
             text::fold(key));
}

// The query sets no order, so SQLite chooses which entries fall within `limit`. An entry keeps
// coming back until it is removed.
std::vector<RoomStore::StoredObject> RoomStore::garbage(std::int64_t limit) {
    std::vector<StoredObject> entries;
    for (const auto& row : db_->query("SELECT provider, key, ref FROM garbage LIMIT ?", limit))
        entries.push_back(objectOf(row));
    return entries;
}

void RoomStore::removeGarbage(const std::string& provider, const std::string& key) {
    db_->run("DELETE FROM garbage WHERE provider = ? AND key = ?", provider, key);
}

std::vector<RoomStore::StoredObject> RoomStore::storedObjects() {
    // A reader may hold a database from before the copies table.
    const bool hasCopies =
        db_->scalar("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'copies'") >= 1;
    // GROUP BY folds the members of a pack, or an object listed in several tables, into one entry.
    // MAX passes over NULL, so a known ref wins over a missing one.
    std::string sql = "SELECT provider, key, MAX(ref) FROM (\n"
                      "    SELECT provider, key, ref FROM blobs UNION ALL SELECT provider, key, ref FROM garbage\n    ";
    if (hasCopies) sql += "UNION ALL SELECT provider, key, ref FROM copies";
    sql += "\n) GROUP BY provider, key";
    std::vector<StoredObject> objects;
    for (const auto& row : db_->query(sql)) objects.push_back(objectOf(row));
    return objects;
}

RoomStore::KeyStatus RoomStore::keyStatus(const std::string& provider, const std::string& key,
                                          std::optional<std::uint64_t> file) {
    const auto fold = text::fold(key);
    // `?1` is the file, and each plain `?` takes the next number, hence the argument order. The
    // second column tells whether the object is needed: a content is, unless its only user is the
    // given file while still local. Without a file, `id IS NOT NULL` holds for each user, so any
    // of them counts. Garbage is never needed, a record copy always. A waiting object "a.txt"
    // makes "A.txt" taken, as the spelling differs, but "a.txt" itself reusable.
    const auto rows = db_->query("SELECT key, EXISTS (SELECT 1 FROM files WHERE blob = blobs.hash AND (id IS NOT ?1 "
                                 "OR state != 0)) FROM blobs WHERE provider = ? AND fold = ?\n"
                                 "UNION ALL SELECT key, 0 FROM garbage WHERE provider = ? AND fold = ?\n"
                                 "UNION ALL SELECT key, 1 FROM copies WHERE provider = ? AND fold = ?",
                                 sqlArguments(file, provider, fold, provider, fold, provider, fold));
    if (rows.empty()) return KeyStatus::free;
    for (const auto& row : rows) {
        // Only objects under exactly this key that nothing needs may be overwritten.
        if (row.size() < 2 || row[0].text() != key || row[1].integer() != 0) return KeyStatus::taken;
    }
    return KeyStatus::reusable;
}

bool RoomStore::takeOverKey(const std::string& provider, const std::string& key, std::optional<std::uint64_t> file) {
    // The folded key, always that of the key, finds the rows through the storage's index; a
    // row whose fold was never recorded is found all the same, so that no claim misses it.
    const auto fold = text::fold(key);
    static constexpr const char* rowsOfKey = "SELECT rowid, ref, EXISTS (SELECT 1 FROM files WHERE blob = blobs.hash AND "
                                             "(id IS NOT ?1 OR state != 0)), hash FROM blobs WHERE provider = ?2 AND ";
    return db_->transaction([&] {
        // The two halves cannot return the same row, since one needs a recorded fold and the other
        // a NULL one.
        const auto rows = db_->query(std::string(rowsOfKey) + "fold = ?3 AND key = ?4 UNION ALL " + rowsOfKey +
                                         "fold IS NULL AND key = ?4",
                                     sqlArguments(file, provider, fold, key));
        if (rows.empty()) return false;
        // Every row is checked before any is changed, so a refusal leaves the record as it was.
        for (const auto& row : rows)
            if (row.size() < 4 || row[2].integer() != 0) throw KeyInUse();
        for (const auto& row : rows) {
            // The local file no longer claims the content it is about to replace.
            if (file)
                db_->run("UPDATE files SET blob = NULL WHERE id = ? AND blob = ? AND state = 0", *file, row[3].text());
            db_->run("DELETE FROM blobs WHERE rowid = ?", row[0].integer());
        }
        // The rows share one object, so one entry is enough. It stays listed until `saveAll`
        // records new content under the key, so an upload that is never recorded still gets
        // cleaned up.
        addGarbage(provider, key, rows.front()[1].text());
        return true;
    });
}

} // namespace vornhale
