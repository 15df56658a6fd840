#include <cerrno>
#include <unistd.h>

#include "core/record/RoomStore.hpp"
#include "platform/Text.hpp"

namespace vornhale {

namespace {

constexpr int sqliteCorrupt = 11; // SQLITE_CORRUPT

// Removes a file that may not be there.
void removeIfPresent(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throwErrno("remove " + file.string());
}

std::filesystem::path beside(const std::filesystem::path& file, const char* suffix) {
    return std::filesystem::path(file.string() + suffix);
}

// Switches the copy's journal to `mode`, which SQLite answers with when it took it.
void setJournal(SQLiteDatabase& copy, const std::string& mode) {
    const auto rows = copy.query("PRAGMA journal_mode=" + mode);
    if (rows.empty() || rows.front().empty() || rows.front().front().text() != mode)
        throw SQLiteError(sqliteCorrupt, "the record copy stayed in write-ahead mode");
}

} // namespace

const std::set<std::string>& RoomStore::copyTables() {
    static const std::set<std::string> tables = {"files", "links", "blobs", "providers", "meta"};
    return tables;
}

void RoomStore::makeCopy(const std::filesystem::path& destination, const PathTest& test) {
    // An earlier copy cut short may have left its journal files here; SQLite would replay
    // them into the new copy, which then goes to every storage.
    ::unlink(destination.c_str());
    for (const char* suffix : {"-wal", "-shm", "-journal"}) removeIfPresent(beside(destination, suffix));
    {
        // A connection of its own: the copy is of the committed state, and the store's lock
        // stays free for the engine meanwhile.
        SQLiteDatabase source(url_, true);
        source.run("VACUUM INTO ?", destination.string());
    }
    {
        SQLiteDatabase copy(destination, false);
        // No journal while the copy is trimmed and compacted: through the write-ahead log the
        // compaction would write the whole file twice more, and a copy that fails halfway is
        // thrown away, never stored.
        setJournal(copy, "off");
        copy.transaction([&] { trimCopy(copy, test); });
        copy.execute("VACUUM");
        setJournal(copy, "delete");
    }
    // What is hashed and stored must be a sound database on its own.
    SQLiteDatabase finished(destination, true);
    const auto rows = finished.query("PRAGMA quick_check");
    const auto answer = rows.empty() || rows.front().empty() ? std::nullopt : rows.front().front().text();
    if (answer != "ok")
        throw SQLiteError(sqliteCorrupt, "the record copy is damaged (" + answer.value_or("no answer") + ")");
}

void RoomStore::trimCopy(SQLiteDatabase& copy, const PathTest& test) {
    for (const auto& row :
         copy.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'")) {
        const auto name = row.empty() ? std::nullopt : row.front().text();
        if (!name || copyTables().count(*name) != 0) continue;
        std::string quoted;
        for (const char c : *name) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        copy.execute("DROP TABLE \"" + quoted + "\"");
    }
    if (!test) return;
    // A file leaves the copy with all its names when any one of them passes.
    std::set<std::int64_t> leaving;
    for (const auto& row : copy.query("SELECT id, path FROM files UNION ALL SELECT id, path FROM links")) {
        const auto path = row.size() > 1 ? row[1].text().value_or("") : std::string();
        if (test(path)) leaving.insert(row.empty() ? 0 : row[0].integer().value_or(0));
    }
    for (const auto id : leaving) {
        copy.run("DELETE FROM files WHERE id = ?", id);
        copy.run("DELETE FROM links WHERE id = ?", id);
    }
}

std::vector<RoomStore::RecordCopy> RoomStore::recordCopies() {
    std::vector<RecordCopy> copies;
    for (const auto& row : db_->query("SELECT provider, key, ref, hash, stored FROM copies")) {
        const auto value = [&](std::size_t column) { return column < row.size() ? row[column] : SQLValue(); };
        copies.push_back({value(0).text().value_or(""), value(1).text().value_or(""), value(2).text(),
                          value(3).text().value_or(""), value(4).integer().value_or(0)});
    }
    return copies;
}

void RoomStore::saveRecordCopy(const RecordCopy& c) {
    db_->transaction([&] {
        db_->run("INSERT INTO copies (provider, key, ref, hash, stored, fold) VALUES (?, ?, ?, ?, ?, ?) "
                 "ON CONFLICT(provider) DO UPDATE SET key = excluded.key, ref = excluded.ref, hash = excluded.hash, "
                 "stored = excluded.stored, fold = excluded.fold",
                 c.provider, c.key, c.ref, c.hash, c.stored, text::fold(c.key));
        // Now in use as the record copy: not to be deleted.
        db_->run("DELETE FROM garbage WHERE provider = ? AND key = ?", c.provider, c.key);
    });
}

void RoomStore::dropRecordCopy(const std::string& provider) {
    db_->transaction([&] {
        const auto rows = db_->query("SELECT key, ref FROM copies WHERE provider = ?", provider);
        if (rows.empty()) return;
        const auto& row = rows.front();
        db_->run("DELETE FROM copies WHERE provider = ?", provider);
        addGarbage(provider, row.empty() ? std::string() : row[0].text().value_or(""),
                   row.size() > 1 ? row[1].text() : std::nullopt);
    });
}

SQLiteDatabase::ChangeStamp RoomStore::pendingWrites() {
    return db_->perform([&] {
        auto stamp = db_->changeStamp();
        stamp.own -= usedWrites_;
        return stamp;
    });
}

} // namespace vornhale
