/*
 * Opens the SQLite file behind a folder's record and, for a writer, checks it for damage and
 * brings its schema up to date before the constructor returns. The order matters: the parent
 * directory must exist before the database is opened, and the check comes before migration writes
 * to the file. The same connection then serves lookups of many values, split over several queries,
 * and single values kept by key in the `meta` table.
 */
#include "core/record/RoomStore.hpp"

#include <algorithm>

#include "platform/Files.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

// The current schema, bar the columns only migration adds to `files` (uploaded, behind):
// every statement is idempotent, so a current database passes through unchanged.
constexpr const char* schemaScript = R"(CREATE TABLE IF NOT EXISTS files (
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL,
    size INTEGER NOT NULL,
    mtime INTEGER NOT NULL,
    state INTEGER NOT NULL DEFAULT 0,
    blob TEXT,
    used INTEGER NOT NULL,
    changed INTEGER NOT NULL,
    class INTEGER NOT NULL,
    due INTEGER NOT NULL DEFAULT 0,
    present BLOB,
    ctime INTEGER
);
CREATE INDEX IF NOT EXISTS files_due ON files(due) WHERE state = 0;
CREATE INDEX IF NOT EXISTS files_used ON files(used) WHERE state = 1;
CREATE INDEX IF NOT EXISTS files_blob ON files(blob) WHERE blob IS NOT NULL;
CREATE INDEX IF NOT EXISTS files_path ON files(path);
CREATE TABLE IF NOT EXISTS blobs (
    hash TEXT PRIMARY KEY,
    size INTEGER NOT NULL,
    provider TEXT NOT NULL,
    key TEXT NOT NULL,
    ref TEXT,
    offset INTEGER NOT NULL DEFAULT 0,
    pack TEXT,
    stored INTEGER NOT NULL,
    unused_since INTEGER,
    fold TEXT
);
CREATE INDEX IF NOT EXISTS blobs_pack ON blobs(pack) WHERE pack IS NOT NULL;
CREATE INDEX IF NOT EXISTS blobs_unused ON blobs(unused_since) WHERE unused_since IS NOT NULL;
CREATE TABLE IF NOT EXISTS garbage (
    provider TEXT NOT NULL,
    key TEXT NOT NULL,
    ref TEXT,
    fold TEXT,
    PRIMARY KEY (provider, key)
);
CREATE TABLE IF NOT EXISTS events (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time INTEGER NOT NULL,
    kind TEXT NOT NULL,
    path TEXT NOT NULL,
    detail TEXT NOT NULL,
    bytes INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value);
CREATE TABLE IF NOT EXISTS links (
    id INTEGER NOT NULL,
    path TEXT NOT NULL,
    PRIMARY KEY (id, path)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS links_path ON links(path);
CREATE TABLE IF NOT EXISTS providers (
    id TEXT PRIMARY KEY,
    kind TEXT NOT NULL,
    name TEXT NOT NULL,
    detail TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS copies (
    provider TEXT PRIMARY KEY,
    key TEXT NOT NULL,
    ref TEXT,
    hash TEXT NOT NULL,
    stored INTEGER NOT NULL,
    fold TEXT NOT NULL
);
)";

} // namespace

// The base class is built first, so the message still reads `detail` before it is moved into the
// member.
RoomStore::RecordDamaged::RecordDamaged(std::string detail)
    : Error("The folder's record is damaged (" + detail + ")."), detail_(std::move(detail)) {}

RoomStore::RoomStore(std::filesystem::path url, bool readOnly) : url_(std::move(url)), readOnly_(readOnly) {
    if (!readOnly_ && url_.has_parent_path()) files::makeDirectories(url_.parent_path(), 0777);
    db_ = std::make_shared<SQLiteDatabase>(url_, readOnly_);
    // Readers take the file as it is and cope with an older schema; only the writer
    // checks and migrates.
    if (readOnly_) return;
    checkForDamage();
    migrate();
}

// Appends the value list to `select`, which must therefore end with the expression to match; only
// the values are bound. Rows arrive query by query, so a value repeated in two batches delivers
// its rows twice. With no values, no query runs and `each` is not called.
void RoomStore::selectIn(const std::string& select, const SQLArguments& values,
                         const std::function<void(const SQLRow&)>& each) {
    // Well below any limit on bound values SQLite is built with.
    constexpr std::size_t perQuery = 500;
    // 1200 values give three queries, of 500, 500 and 200 placeholders.
    for (std::size_t from = 0; from < values.size(); from += perQuery) {
        const std::size_t count = std::min(perQuery, values.size() - from);
        std::string sql = select + " IN (?";
        // Starts at 1 because the text above already holds the first placeholder; `count` is at
        // least 1 inside this loop.
        for (std::size_t i = 1; i < count; ++i) sql += ", ?";
        sql += ")";
        const SQLArguments part(values.begin() + static_cast<std::ptrdiff_t>(from),
                                values.begin() + static_cast<std::ptrdiff_t>(from + count));
        for (const auto& row : db_->query(sql, part)) each(row);
    }
}

void RoomStore::checkForDamage() {
    // The argument 1 ends the check at the first problem, enough here since only the first row is
    // read. A sound database answers with the single row "ok".
    const auto rows = db_->query("PRAGMA quick_check(1)");
    if (rows.empty() || rows.front().empty()) throw RecordDamaged("no answer");
    const auto answer = rows.front().front().text();
    if (!answer) throw RecordDamaged("no answer");
    if (*answer != "ok") throw RecordDamaged(*answer);
}

// Runs at every writable opening, so each step must leave a current database alone. SQLite has no
// ADD COLUMN IF NOT EXISTS, hence the column lists read first. One transaction keeps a new column
// and the values filled into it together.
void RoomStore::migrate() {
    db_->transaction([&] {
        db_->execute(schemaScript);
        const auto columnsOf = [&](const std::string& table) {
            std::vector<std::string> names;
            for (const auto& row : db_->query("PRAGMA table_info(" + table + ")"))
                names.push_back(row.size() > 1 ? row[1].text().value_or("") : "");
            return names;
        };
        const auto has = [](const std::vector<std::string>& names, const std::string& name) {
            return std::find(names.begin(), names.end(), name) != names.end();
        };
        const auto fileColumns = columnsOf("files");
        if (!has(fileColumns, "uploaded")) db_->execute("ALTER TABLE files ADD COLUMN uploaded INTEGER");
        if (!has(fileColumns, "behind")) {
            db_->execute("ALTER TABLE files ADD COLUMN behind INTEGER");
            // Files already local get their last change as the start of being behind. This stays
            // inside the branch, since a later run would overwrite the recorded times.
            db_->execute("UPDATE files SET behind = changed WHERE state = 0");
        }
        for (const std::string table : {"blobs", "garbage"}) {
            if (has(columnsOf(table), "fold")) continue;
            db_->execute("ALTER TABLE " + table + " ADD COLUMN fold TEXT");
            // A first pass in SQL: `Docs/A.BIN` becomes `docs/a.bin`, and the loop below writes
            // only rows where `text::fold` gives another result.
            db_->execute("UPDATE " + table + " SET fold = lower(key)");
            // SQLite's lower() folds only A to Z. A key whose stored fold differs from the one
            // every lookup computes would look free and could be planned over a live object on
            // a storage that ignores case, so fold every key again the way lookups do.
            for (const auto& row : db_->query("SELECT rowid, key, fold FROM " + table)) {
                // Neither table is declared WITHOUT ROWID, so the rowid addresses a row in both,
                // even though `garbage` has a primary key of two columns.
                const auto rowid = row.at(0).integer();
                const auto key = row.at(1).text();
                if (!rowid || !key) continue;
                const std::string folded = text::fold(*key);
                if (row.at(2).text() != folded)
                    db_->run("UPDATE " + table + " SET fold = ? WHERE rowid = ?", folded, *rowid);
            }
        }
        // These indexes cannot stand in `schemaScript`: it runs before an older table has its
        // `fold` column, and creating them there would fail.
        db_->execute("CREATE INDEX IF NOT EXISTS blobs_fold ON blobs(provider, fold);\n"
                     "CREATE INDEX IF NOT EXISTS garbage_fold ON garbage(provider, fold);");
    });
}

// An absent key, a null value and a failing query all give nullopt, so a reader of an older file
// without the `meta` table sees no value instead of an error.
std::optional<std::string> RoomStore::meta(const std::string& key) {
    try {
        const auto rows = db_->query("SELECT value FROM meta WHERE key = ?", key);
        if (rows.empty() || rows.front().empty()) return std::nullopt;
        return rows.front().front().text();
    } catch (const SQLiteError&) {
        return std::nullopt;
    }
}

// Without a value the row is deleted, and `meta` then gives nullopt for the key. Unlike there, a
// database error reaches the caller, so a lost write is noticed.
void RoomStore::setMeta(const std::string& key, const std::optional<std::string>& value) {
    if (value)
        db_->run("INSERT INTO meta (key, value) VALUES (?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 key, *value);
    else
        db_->run("DELETE FROM meta WHERE key = ?", key);
}

} // namespace vornhale
