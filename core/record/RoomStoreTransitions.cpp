// Named transitions of the record, so that the engine never spells out states in SQL.
#include "core/record/RoomStore.hpp"

namespace vornhale {

// One record per file in no set order, without further link names.
std::vector<FileRecord> RoomStore::allFiles() {
    const auto rows = db_->query(std::string("SELECT ") + FileRecord::columns + " FROM files", SQLArguments{});
    std::vector<FileRecord> records;
    records.reserve(rows.size());
    for (const auto& row : rows) records.push_back(FileRecord::fromRow(row));
    return records;
}

// The condition keeps rows that hold nothing from being rewritten, so the returned count is of
// files that really lost something.
int RoomStore::forgetPresentChunks() {
    return db_->run("UPDATE files SET present = NULL WHERE present IS NOT NULL", SQLArguments{});
}

// A change time already recorded wins over the one passed in: with 50 stored, passing 70 keeps 50.
// The blob is marked in use in the same transaction, so the freed state is not recorded without
// it.
void RoomStore::markFreed(std::uint64_t id, const std::string& blob, std::int64_t size, std::int64_t mtime,
                          std::int64_t ctime) {
    db_->transaction([&] {
        db_->run("UPDATE files SET state = 2, blob = ?, size = ?, mtime = ?, present = NULL, due = 0, "
                 "ctime = COALESCE(ctime, ?) WHERE id = ?",
                 blob, size, mtime, ctime, id);
        markBlobInUse(blob);
    });
}

// The state is taken from the record as given; nothing here sets it to freed.
void RoomStore::markFoundFreed(const FileRecord& record) {
    db_->transaction([&] {
        save(record);
        if (record.blob) markBlobInUse(*record.blob);
    });
}

// A hash with no row changes nothing and raises no error, unlike in attachAll, which throws
// ContentGone.
void RoomStore::markBlobInUse(const std::string& hash) {
    db_->run("UPDATE blobs SET unused_since = NULL WHERE hash = ?", hash);
}

// The caller passes the exact due value that stands for "never"; the files holding it become due
// at once.
int RoomStore::reviewRuledOut(std::int64_t never) {
    return db_->run("UPDATE files SET due = 0 WHERE state = 0 AND due = ?", never);
}

// EXISTS stops at the first row, where COUNT(*) reads every page of the table.
bool RoomStore::hasStoredContent() { return db_->scalar("SELECT EXISTS (SELECT 1 FROM blobs)", SQLArguments{}) != 0; }

// The key must already be folded the way the stored fold column is, since it is compared as it
// stands. Content in use, garbage and copies all count as holding the object.
bool RoomStore::holdsObjectAt(const std::string& provider, const std::string& folded) {
    return db_->scalar("SELECT EXISTS (SELECT 1 FROM blobs WHERE provider = ?1 AND fold = ?2)\n"
                       "    OR EXISTS (SELECT 1 FROM garbage WHERE provider = ?1 AND fold = ?2)\n"
                       "    OR EXISTS (SELECT 1 FROM copies WHERE provider = ?1 AND fold = ?2)",
                       provider, folded) != 0;
}

// The range includes `from` and excludes `to`, so "a/" and "a0" cover all that lies below "a".
bool RoomStore::holdsObjectBelow(const std::string& provider, const std::string& from, const std::string& to) {
    return db_->scalar("SELECT EXISTS (SELECT 1 FROM blobs WHERE provider = ?1 AND fold >= ?2 AND fold < ?3)\n"
                       "    OR EXISTS (SELECT 1 FROM garbage WHERE provider = ?1 AND fold >= ?2 AND fold < ?3)\n"
                       "    OR EXISTS (SELECT 1 FROM copies WHERE provider = ?1 AND fold >= ?2 AND fold < ?3)",
                       provider, from, to) != 0;
}

} // namespace vornhale
