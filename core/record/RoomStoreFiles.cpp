/*
 * Reads and writes the files and links tables through db_. Most reads select the columns of
 * FileRecord and decode rows with FileRecord::fromRow, while the folder listings also give a
 * file's further link names as rows of their own. States are written as numbers in the SQL: 0 is
 * local, 1 synced and 2 freed. Steps that touch files together with blobs or links, such as
 * attachAll and removeFile, run in one transaction so that the tables change together.
 */
#include <algorithm>
#include <unordered_map>

#include "core/record/RoomStore.hpp"

namespace vornhale {

namespace {

const std::string selectFiles = std::string("SELECT ") + FileRecord::columns;

// The record columns without `behind`, for the listing that joins link names in.
constexpr const char* listedColumns =
    "id, path, size, mtime, state, blob, used, changed, class, due, present, ctime, uploaded";

// The listing's query over `columns` of files (a path among them): each file's row, and one row
// per further name of a file with that name as its path and the file's other values, inside the
// range of two bound paths when `inside`, in path order, up to a bound limit.
std::string listingQuery(std::string_view columns, bool inside) {
    // The same columns again for the links half of the union, where only the path comes from the
    // link: "path, size, state, due" becomes "l.path, f.size, f.state, f.due". Both halves must
    // keep the same columns in the same order, since UNION ALL matches them by position.
    std::string ofLinks;
    for (std::size_t at = 0; at < columns.size();) {
        // After the last name find gives npos, which min turns into the end of the text; adding 2
        // then moves past the end and stops the loop. The names must therefore be separated by
        // exactly a comma and one space.
        const std::size_t end = std::min(columns.find(", ", at), columns.size());
        const std::string_view name = columns.substr(at, end - at);
        if (!ofLinks.empty()) ofLinks += ", ";
        ofLinks += name == "path" ? std::string("l.path") : "f." + std::string(name);
        at = end + 2;
    }
    const char* range = inside ? " WHERE path >= ? AND path < ?" : "";
    // A link row that repeats the file's own path is left out, or that path would be listed twice.
    // The order and the limit apply to the whole union, not to its second half.
    return "SELECT " + std::string(columns) + " FROM files" + range + " UNION ALL SELECT " + ofLinks +
           " FROM links l JOIN files f ON f.id = l.id WHERE l.path != f.path" +
           (inside ? " AND l.path >= ? AND l.path < ?" : "") + " ORDER BY path LIMIT ?";
}

// The listing's arguments: from "<folder>/" up to "<folder>0" ("0" follows "/"), the paths
// inside the folder at any depth, for each part; then the limit.
SQLArguments listingArguments(const std::string& under, std::int64_t limit) {
    // Must bind as many values as listingQuery has placeholders: one without a folder, five with
    // one.
    if (under.empty()) return sqlArguments(limit);
    // For "a" the range runs from "a/" to just before "a0": "a/b/c" falls inside, while "a-b"
    // sorts before it and "ab" after it.
    const std::string low = under + "/", high = under + "0";
    return sqlArguments(low, high, low, high, limit);
}

std::vector<FileRecord> decodeAll(const std::vector<SQLRow>& rows) {
    std::vector<FileRecord> records;
    records.reserve(rows.size());
    for (const auto& row : rows) records.push_back(FileRecord::fromRow(row));
    return records;
}

std::optional<FileRecord> decodeFirst(const std::vector<SQLRow>& rows) {
    if (rows.empty()) return std::nullopt;
    return FileRecord::fromRow(rows.front());
}

} // namespace

// Thrown by attachAll when the hash to attach has no row in blobs.
RoomStore::ContentGone::ContentGone() : Error("The stored content is no longer recorded.") {}

std::optional<FileRecord> RoomStore::file(std::uint64_t id) {
    return decodeFirst(db_->query(selectFiles + " FROM files WHERE id = ?", id));
}

// An id without a row adds nothing to the result, so match the records by their id and not by
// position, as attachAll does.
std::vector<FileRecord> RoomStore::files(const std::vector<std::uint64_t>& ids) {
    SQLArguments values;
    values.reserve(ids.size());
    for (const auto id : ids) values.push_back(sqlValue(id));
    std::vector<FileRecord> found;
    selectIn(selectFiles + " FROM files WHERE id", values, [&](const SQLRow& row) { found.push_back(FileRecord::fromRow(row)); });
    return found;
}

// Searches the files table alone: a further name that is held only in links finds nothing here.
std::optional<FileRecord> RoomStore::file(std::string_view path) {
    return decodeFirst(db_->query(selectFiles + " FROM files WHERE path = ? LIMIT 1", path));
}

std::vector<FileRecord> RoomStore::files(FileState state) {
    return decodeAll(db_->query(selectFiles + " FROM files WHERE state = ?", rawValue(state)));
}

std::vector<FileRecord> RoomStore::filesWithBlobIn(const std::string& pack) {
    return decodeAll(
        db_->query(selectFiles + " FROM files WHERE blob IN (SELECT hash FROM blobs WHERE pack = ?)", pack));
}

// The earliest due comes first, so the -1 that bringDueForward writes goes ahead of the 0 of files
// that are simply due; equal times follow the path.
std::vector<FileRecord> RoomStore::uploadCandidates(std::int64_t now, std::int64_t limit) {
    return decodeAll(
        db_->query(selectFiles + " FROM files WHERE state = 0 AND due <= ? ORDER BY due, path LIMIT ?", now, limit));
}

// Synced files, the longest unused first. Empty files are left out, as freeing them would gain no
// space.
std::vector<FileRecord> RoomStore::freeCandidates(std::int64_t usedBefore, std::int64_t limit) {
    return decodeAll(
        db_->query(selectFiles + " FROM files WHERE state = 1 AND used <= ? AND size > 0 ORDER BY used LIMIT ?",
                   usedBefore, limit));
}

// A file with further names appears once per name, each record with the same id but its own path.
// The records come from listedColumns and so are read without `behind`.
std::vector<FileRecord> RoomStore::files(const std::string& under, std::int64_t limit) {
    // Decoded as they are stepped to: a listing may hold a hundred thousand rows.
    std::vector<FileRecord> records;
    db_->eachRow(listingQuery(listedColumns, !under.empty()), listingArguments(under, limit),
                 [&](const SQLRowView& row) {
                     records.push_back(FileRecord::fromRow(row));
                     return true;
                 });
    return records;
}

void RoomStore::eachListedFile(const std::string& under, std::int64_t limit,
                               const std::function<void(const ListedFile&)>& visit) {
    db_->eachRow(listingQuery("path, size, state, due", !under.empty()), listingArguments(under, limit),
                 [&](const SQLRowView& row) {
                     // A state number that names no known state is shown as local. The visit runs
                     // while the query is still being stepped, one row at a time.
                     visit({row.text(0), row.integer(1), fileStateFromRaw(row.integer(2)).value_or(FileState::local),
                            row.integer(3)});
                     return true;
                 });
}

std::optional<std::int64_t> RoomStore::nextDue() {
    // MIN over no rows still gives one row, holding NULL, so the emptiness test below does not by
    // itself cover the case of nothing waiting. Files at neverDue are kept out by the strict
    // comparison.
    const auto rows = db_->query("SELECT MIN(due) FROM files WHERE state = 0 AND due < ?", neverDue);
    if (rows.empty() || rows.front().empty()) return std::nullopt;
    return rows.front().front().integer();
}

std::set<std::uint64_t> RoomStore::allFileIDs() {
    std::set<std::uint64_t> ids;
    for (const auto& row : db_->query("SELECT id FROM files"))
        ids.insert(static_cast<std::uint64_t>(row.empty() ? 0 : row.front().integer().value_or(0)));
    return ids;
}

std::set<std::uint64_t> RoomStore::linkedFileIDs() {
    std::set<std::uint64_t> ids;
    for (const auto& row : db_->query("SELECT DISTINCT id FROM links"))
        ids.insert(static_cast<std::uint64_t>(row.empty() ? 0 : row.front().integer().value_or(0)));
    return ids;
}

std::vector<std::string> RoomStore::links(std::uint64_t id) {
    std::vector<std::string> paths;
    for (const auto& row : db_->query("SELECT path FROM links WHERE id = ? ORDER BY path", id))
        paths.push_back(row.empty() ? std::string() : row.front().text().value_or(""));
    return paths;
}

// Inserts the record or, when its id is already there, updates that row. `uploaded` is taken on
// insert only, so saving an existing file again keeps the time that attachAll wrote.
void RoomStore::save(const FileRecord& r) {
    // A local row that has no `behind` of its own is behind since its last change; other
    // states are never behind.
    const std::optional<std::int64_t> behind =
        r.state == FileState::local ? std::optional<std::int64_t>(r.behind.value_or(r.changed)) : std::nullopt;
    // The column names come from FileRecord::columns, so the fourteen values below must stay in
    // that order; a column added there needs a placeholder and a value here.
    db_->run(std::string("INSERT INTO files (") + FileRecord::columns +
                 ") VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET "
                 "path = excluded.path, size = excluded.size, mtime = excluded.mtime, state = excluded.state, "
                 "blob = excluded.blob, used = excluded.used, changed = excluded.changed, class = excluded.class, "
                 "due = excluded.due, present = excluded.present, ctime = excluded.ctime",
             sqlArguments(r.id, r.path, r.size, r.mtime, rawValue(r.state), r.blob, r.used, r.changed,
                          rawValue(r.fileClass), r.due, r.present, r.ctime, r.uploaded, behind));
}

void RoomStore::setDue(std::uint64_t id, std::int64_t due) {
    db_->run("UPDATE files SET due = ? WHERE id = ?", due, id);
}

void RoomStore::setPath(std::uint64_t id, const std::string& path, FileClass fileClass) {
    db_->run("UPDATE files SET path = ?, class = ? WHERE id = ?", path, rawValue(fileClass), id);
}

void RoomStore::setPresent(std::uint64_t id, const std::optional<Bytes>& present) {
    db_->run("UPDATE files SET present = ? WHERE id = ?", present, id);
}

// The time of use never moves backwards: with 200 stored, a call with 150 leaves 200. The row
// still counts as written in usedWrites_.
void RoomStore::setUsed(std::uint64_t id, std::int64_t used) {
    // The update and the count go together, so pendingWrites never sees one without the other.
    db_->perform([&] { usedWrites_ += db_->run("UPDATE files SET used = MAX(used, ?) WHERE id = ?", used, id); });
}

void RoomStore::attach(std::uint64_t id, const std::string& blob, std::int64_t size, std::int64_t mtime,
                       std::int64_t now) {
    attachAll({Attachment{.id = id, .blob = blob, .size = size, .mtime = mtime}}, now);
}

// Points files at stored content and makes them synced, in one transaction. A missing blob ends it
// with ContentGone, and the files after it are not reached.
void RoomStore::attachAll(const std::vector<Attachment>& files, std::int64_t now) {
    db_->transaction([&] {
        // What each file pointed at before, read in one look.
        std::vector<std::uint64_t> ids;
        ids.reserve(files.size());
        for (const auto& file : files) ids.push_back(file.id);
        // Ids without a row get no entry; a row without content gets an empty one. Both mean below
        // that there is no old blob to give up.
        std::unordered_map<std::uint64_t, std::optional<std::string>> before;
        for (const auto& row : this->files(ids)) before.emplace(row.id, row.blob);
        for (const auto& file : files) {
            const auto found = before.find(file.id);
            const auto old = found != before.end() ? found->second : std::nullopt;
            db_->run("UPDATE files SET state = 1, blob = ?, size = ?, mtime = ?, due = 0, present = NULL, uploaded = ?, "
                     "behind = NULL WHERE id = ?",
                     file.blob, file.size, file.mtime, now, file.id);
            // The count of changed rows doubles as the check that the blob is still recorded.
            if (db_->run("UPDATE blobs SET unused_since = NULL WHERE hash = ?", file.blob) == 0) throw ContentGone();
            // With the same hash as before, this would mark as unused the very blob that the line
            // above has just put back in use.
            if (old && *old != file.blob) markBlobUnused(*old, now);
            // A file given twice replaces what its first attachment wrote.
            before.insert_or_assign(file.id, file.blob);
        }
    });
}

// Makes a file local again but leaves its blob set, so a later attachAll still finds the old
// content to give up. `behind` keeps its earliest time: if it is 100, a detach at 500 leaves 100.
void RoomStore::detach(std::uint64_t id, std::int64_t now) {
    db_->run("UPDATE files SET state = 0, present = NULL, ctime = NULL, behind = COALESCE(behind, ?) WHERE id = ?", now,
             id);
}

// Only a due time that equals the spacing exactly is changed, so one set for another reason stays.
// A 1 GiB file uploaded at 1000 gets 7200 s and matches at 8200; a 100 MiB file would get 703 s,
// so the minimum of 1800 applies. The -1 puts the file first in uploadCandidates and exempts it
// from putOffDueFiles.
int RoomStore::bringDueForward(std::int64_t now) {
    // The re-upload spacing: at least 1800 s, and 3600 s per 512 MiB of size.
    return db_->run("UPDATE files SET due = ? WHERE state = 0 AND due > ? AND due = uploaded + "
                    "MAX(1800, CAST(size * 3600.0 / 536870912 AS INTEGER))",
                    std::int64_t{-1}, now);
}

void RoomStore::removeFile(std::uint64_t id, std::int64_t now) {
    db_->transaction([&] {
        // The hash has to be read before the delete, which takes away the only place this method
        // can learn it from.
        const auto rows = db_->query("SELECT blob FROM files WHERE id = ?", id);
        const auto old = rows.empty() || rows.front().empty() ? std::nullopt : rows.front().front().text();
        db_->run("DELETE FROM files WHERE id = ?", id);
        db_->run("DELETE FROM links WHERE id = ?", id);
        if (old) markBlobUnused(*old, now);
    });
}

// Replaces the whole set of names; an empty list just clears it. The early return leaves only the
// lambda, so the delete before it still stands.
void RoomStore::setLinks(std::uint64_t id, const std::vector<std::string>& paths) {
    std::set<std::string> distinct(paths.begin(), paths.end());
    db_->transaction([&] {
        db_->run("DELETE FROM links WHERE id = ?", id);
        // One name given twice is still one name: such a file keeps no link rows.
        if (distinct.size() < 2) return;
        for (const auto& path : distinct) db_->run("INSERT INTO links (id, path) VALUES (?, ?)", id, path);
    });
}

} // namespace vornhale
