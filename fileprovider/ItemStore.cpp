/*
 * Maps items rows to ItemRecord and back, and builds paths, tree walks and the change feed on
 * them. Reads of whole rows go through one column list and recordOf, writes of whole rows through
 * fieldsOf, so these must agree on the order of columns. A row knows only its parent: path()
 * climbs the chain for a single item, while a walk over many loads the folders once into Prefixes.
 * Walks go page by page, each page starting after the last id seen. The feed rests on a counter in
 * meta, whose numbers stamp touched rows and reported removals and are compared with an anchor.
 */
#include "fileprovider/ItemStore.hpp"

#include <algorithm>
#include <unordered_map>

namespace vornhale {

namespace {

// AUTOINCREMENT keeps SQLite from giving a deleted row's id to a new one, so an id in
// removed_items cannot come to mean a later item. The index on (parent, name) is not unique: the
// table itself does not stop two siblings from sharing a name.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS items (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    parent INTEGER NOT NULL,
    name TEXT NOT NULL,
    kind INTEGER NOT NULL,
    type TEXT NOT NULL,
    size INTEGER NOT NULL DEFAULT 0,
    created INTEGER,
    modified INTEGER,
    last_used INTEGER,
    flags INTEGER NOT NULL,
    target TEXT,
    attributes BLOB,
    tags BLOB,
    type_creator INTEGER,
    content_version INTEGER NOT NULL DEFAULT 0,
    metadata_version INTEGER NOT NULL DEFAULT 1,
    sequence INTEGER NOT NULL DEFAULT 0,
    origin TEXT,
    keeps_stash INTEGER NOT NULL DEFAULT 0,
    package INTEGER NOT NULL DEFAULT 0,
    mode INTEGER
);
CREATE INDEX IF NOT EXISTS items_parent ON items(parent, name);
CREATE INDEX IF NOT EXISTS items_sequence ON items(sequence, id);
CREATE TABLE IF NOT EXISTS removed_items (id INTEGER PRIMARY KEY, sequence INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value);
)";

// recordOf reads these by position, from 0 for id to 20 for mode. A new column has to go in here,
// in insertSQL, updateSQL and fieldsOf at the same place; a change in one of them alone puts
// values into the wrong fields. Being a macro, it joins the neighbouring string literals at
// compile time.
#define ITEM_COLUMNS                                                                                                   \
    "id, parent, name, kind, type, size, created, modified, last_used, flags, target, attributes, tags, "             \
    "type_creator, content_version, metadata_version, sequence, origin, keeps_stash, package, mode"

constexpr const char* insertSQL =
    "INSERT INTO items (parent, name, kind, type, size, created, modified, last_used, flags, target, attributes, tags,\n"
    "    type_creator, content_version, metadata_version, sequence, origin, keeps_stash, package, mode)\n"
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The id is the 21st argument, after the 20 that fieldsOf gives.
constexpr const char* updateSQL =
    "UPDATE items SET parent = ?, name = ?, kind = ?, type = ?, size = ?, created = ?, modified = ?, last_used = ?, flags = ?, target = ?,\n"
    "    attributes = ?, tags = ?, type_creator = ?, content_version = ?, metadata_version = ?, sequence = ?,\n"
    "    origin = ?, keeps_stash = ?, package = ?, mode = ?\n"
    "WHERE id = ?";
// Starts from the direct children of ?1, so it works for the root and the trash, which have no
// row, and leaves the starting folder out of the result. Only rows of kind 0 are searched for
// children of their own.
constexpr const char* descendantsSQL = "WITH RECURSIVE below(id, kind) AS (\n"
                                       "    SELECT id, kind FROM items WHERE parent = ?1\n"
                                       "    UNION ALL\n"
                                       "    SELECT items.id, items.kind FROM items JOIN below ON items.parent = below.id "
                                       "WHERE below.kind = 0\n"
                                       ") SELECT id, kind FROM below";

// The most rows a walk holds from one query; a page shorter than this is taken as the last.
constexpr std::int64_t filePage = 4096;
constexpr std::int64_t itemPage = 1024;
constexpr const char* trashName = ".Trash";

std::int64_t integerOr(const SQLValue& value, std::int64_t fallback) { return value.integer().value_or(fallback); }
std::string textOr(const SQLValue& value) { return value.text().value_or(std::string()); }
bool isOne(const SQLValue& value) { return value.integer() == std::optional<std::int64_t>(1); }

// Integers other than 0 and 2 read as a file, 7 as well as 1. A value that gives no integer takes
// the caller's choice: folder in recordOf, file in descendants().
ItemRecord::Kind kindOf(const SQLValue& value, ItemRecord::Kind notInteger) {
    const auto raw = value.integer();
    if (!raw) return notInteger;
    if (*raw == 0) return ItemRecord::Kind::folder;
    if (*raw == 2) return ItemRecord::Kind::symlink;
    return ItemRecord::Kind::file;
}

ItemRecord recordOf(const SQLRow& row) {
    ItemRecord r;
    r.id = integerOr(row[0], 0);
    r.parent = integerOr(row[1], 0);
    r.name = textOr(row[2]);
    r.kind = kindOf(row[3], ItemRecord::Kind::folder);
    r.type = textOr(row[4]);
    r.size = integerOr(row[5], 0);
    // Nullable columns stay optional, so an absent date is not confused with 0 or an absent target
    // with an empty text.
    r.created = row[6].integer();
    r.modified = row[7].integer();
    r.lastUsed = row[8].integer();
    r.flags = integerOr(row[9], 0);
    r.target = row[10].text();
    r.attributes = row[11].blob();
    r.tags = row[12].blob();
    r.typeAndCreator = row[13].integer();
    r.contentVersion = integerOr(row[14], 0);
    r.metadataVersion = integerOr(row[15], 1);
    r.sequence = integerOr(row[16], 0);
    r.origin = row[17].text();
    r.keepsStash = isOne(row[18]);
    r.isPackage = isOne(row[19]);
    r.mode = row[20].integer();
    return r;
}

std::vector<ItemRecord> recordsOf(const std::vector<SQLRow>& rows) {
    std::vector<ItemRecord> records;
    records.reserve(rows.size());
    for (const auto& row : rows) records.push_back(recordOf(row));
    return records;
}

// The 20 values of parent through mode, in table order.
SQLArguments fieldsOf(const ItemRecord& r) {
    return sqlArguments(r.parent, r.name, static_cast<std::int64_t>(r.kind), r.type, r.size, r.created, r.modified,
                        r.lastUsed, r.flags, r.target, r.attributes, r.tags, r.typeAndCreator, r.contentVersion,
                        r.metadataVersion, r.sequence, r.origin, r.keepsStash, r.isPackage, r.mode);
}

} // namespace

// Every folder row of the moment, and the prefixes worked out from them on demand.
class ItemStore::Prefixes {
public:
    // The folders are read once, so one that is renamed or moved during the walk keeps its old
    // prefix until the walk ends.
    explicit Prefixes(SQLiteDatabase& db) {
        for (const auto& row : db.query("SELECT id, parent, name, package FROM items WHERE kind = 0"))
            folders_.emplace(integerOr(row[0], 0),
                             Folder{integerOr(row[1], 0), ItemRecord::visibleName(textOr(row[2]), isOne(row[3]))});
    }

    // "a/b/" for a folder, "" for the root, ".Trash/" for the trash; nothing for a broken
    // chain or one deeper than path() follows.
    const std::optional<std::string>& of(std::int64_t id) {
        if (const auto known = known_.find(id); known != known_.end()) return known->second.prefix;
        // Walk up to a folder whose prefix is known (or to the end of the chain), then fill in
        // every folder passed on the way down.
        std::vector<std::int64_t> chain;
        // Starts without a prefix, so leaving the loop at a missing folder or at the depth limit
        // means there is no path.
        Known end;
        std::int64_t at = id;
        for (;;) {
            // Failures are remembered as well: a known folder without a prefix ends the climb and
            // passes its failure down.
            if (const auto known = known_.find(at); known != known_.end()) {
                end = known->second;
                break;
            }
            if (at == ItemRecord::root) {
                end = Known{std::string(), 0};
                break;
            }
            if (at == ItemRecord::trash) {
                end = Known{std::string(trashName) + "/", 0};
                break;
            }
            const auto folder = folders_.find(at);
            // The limit also ends a chain that runs in a circle, such as 5 inside 7 and 7 inside
            // 5.
            if (folder == folders_.end() || chain.size() >= static_cast<std::size_t>(maxDepth)) break;
            chain.push_back(at);
            at = folder->second.parent;
        }
        // Nothing was climbed, so the id is the root, the trash or a folder that has no row.
        if (chain.empty()) return (known_[at] = end).prefix;
        // Goes from the top down, each folder extending the one above. For folder 7 "b" in folder
        // 5 "a" under the root, the chain is 7, 5 and `end` starts as "" at depth 0; 5 becomes
        // "a/" at depth 1, then 7 becomes "a/b/" at depth 2.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            // A folder n levels down takes n + 1 steps of path() to reach the top.
            if (end.prefix && end.depth + 1 < maxDepth) {
                end.prefix = *end.prefix + folders_.at(*it).name + "/";
                ++end.depth;
            } else {
                // The folders still to come build on this one, so they get no prefix either.
                end.prefix.reset();
            }
            known_[*it] = end;
        }
        return known_[id].prefix;
    }

private:
    struct Folder {
        std::int64_t parent = 0;
        std::string name;
    };
    std::unordered_map<std::int64_t, Folder> folders_;
    struct Known {
        std::optional<std::string> prefix;
        int depth = 0; // folders between it and the top
    };
    // References into an unordered_map survive later insertions, so a prefix returned by of()
    // stays valid as more are added.
    std::unordered_map<std::int64_t, Known> known_;
};

ItemStore::ItemStore(std::shared_ptr<SQLiteDatabase> db) : db_(std::move(db)) {
    db_->transaction([&] {
        db_->execute(schema);
        // A table made before modes were kept gains their column; its rows keep none.
        bool hasMode = false;
        // Each table_info row describes one column and has its name in field 1. The check is
        // needed because CREATE TABLE IF NOT EXISTS leaves an existing table as it is.
        for (const auto& row : db_->query("PRAGMA table_info(items)"))
            if (row.size() > 1 && row[1].text() == std::optional<std::string>("mode")) hasMode = true;
        if (!hasMode) db_->execute("ALTER TABLE items ADD COLUMN mode INTEGER");
    });
}

std::optional<ItemRecord> ItemStore::item(std::int64_t id) {
    const auto rows = db_->query("SELECT " ITEM_COLUMNS " FROM items WHERE id = ?", id);
    if (rows.empty()) return std::nullopt;
    return recordOf(rows.front());
}

// SQLite compares the text byte by byte here, so "a.txt" does not find "A.txt". The package mark
// counts as part of the name; itemAtPath is the one that tries both forms.
std::optional<ItemRecord> ItemStore::child(std::int64_t parent, const std::string& name) {
    const auto rows = db_->query("SELECT " ITEM_COLUMNS " FROM items WHERE parent = ? AND name = ? LIMIT 1", parent, name);
    if (rows.empty()) return std::nullopt;
    return recordOf(rows.front());
}

// To read on, pass the last id received as `after`; 0 starts at the beginning. Since the position
// is an id and not an offset, rows deleted between two pages do not make the next page skip
// others.
std::vector<ItemRecord> ItemStore::children(std::int64_t parent, std::int64_t after, std::int64_t limit) {
    return recordsOf(db_->query("SELECT " ITEM_COLUMNS " FROM items WHERE parent = ? AND id > ? ORDER BY id LIMIT ?",
                                parent, after, limit));
}

bool ItemStore::hasChildren(std::int64_t id) {
    return !db_->query("SELECT 1 FROM items WHERE parent = ? LIMIT 1", id).empty();
}

std::vector<ItemRecord> ItemStore::all(std::int64_t after, std::int64_t limit) {
    return recordsOf(db_->query("SELECT " ITEM_COLUMNS " FROM items WHERE id > ? ORDER BY id LIMIT ?", after, limit));
}

// The query sets no order, so callers must not count on parents coming before their children.
std::vector<ItemStore::Descendant> ItemStore::descendants(std::int64_t id) {
    std::vector<Descendant> below;
    for (const auto& row : db_->query(descendantsSQL, id))
        below.push_back(Descendant{integerOr(row[0], 0), kindOf(row[1], ItemRecord::Kind::file)});
    return below;
}

// Collects the names from the item upwards and joins them in reverse: file 7 "c.txt" in folder 5
// "a" gives "c.txt", "a" and then "a/c.txt". The root gives an empty text, which is not the same
// as nothing.
std::optional<std::string> ItemStore::path(std::int64_t id) {
    std::vector<std::string> names;
    std::int64_t at = id;
    for (int level = 0;; ++level) {
        // Reaching the top takes a step of its own, so at most 1023 rows can lie on the chain.
        // This also ends a chain that runs in a circle.
        if (level >= maxDepth) return std::nullopt;
        if (at == ItemRecord::trash) {
            names.emplace_back(trashName);
            break;
        }
        if (at == ItemRecord::root) break;
        const auto rows = db_->query("SELECT parent, name, package FROM items WHERE id = ?", at);
        if (rows.empty()) return std::nullopt;
        const auto& row = rows.front();
        names.push_back(ItemRecord::visibleName(textOr(row[1]), isOne(row[2])));
        at = integerOr(row[0], 0);
    }
    std::string joined;
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!joined.empty()) joined += '/';
        joined += *it;
    }
    return joined;
}

// Goes down from the root one component at a time, each found item being the parent for the next.
// An empty path or "/" has no components and finds nothing, as the root has no row.
std::optional<ItemRecord> ItemStore::itemAtPath(const std::string& path) {
    std::vector<std::string> components;
    for (std::size_t start = 0; start <= path.size();) {
        // Without a further slash, find gives npos and min turns that into the end of the path.
        // Empty pieces are dropped, which is how "/a//b/" comes down to "a" and "b".
        const auto slash = std::min(path.find('/', start), path.size());
        if (slash > start) components.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    std::int64_t parent = ItemRecord::root;
    std::optional<ItemRecord> found;
    for (const auto& component : components) {
        // Holds for the first component only, so a folder called ".Trash" deeper down is looked up
        // like any other.
        if (parent == ItemRecord::root && !found && component == trashName) {
            parent = ItemRecord::trash; // the trash itself has no row
            continue;
        }
        auto match = child(parent, component);
        if (!match) {
            // The exact name goes first, so "Foo" prefers a row "Foo" to a package stored as
            // "Foo.pkgf". A row with the mark that is not a package is refused, since path() would
            // show its full name.
            match = child(parent, component + ItemRecord::packageMark);
            if (match && !match->isPackage) match.reset();
        }
        if (!match) return std::nullopt;
        found = std::move(match);
        parent = found->id;
    }
    if (parent == ItemRecord::trash) return std::nullopt; // ".Trash" alone names no item
    return found;
}

// Rows are loaded a page at a time and handed on from memory. The lock is not held from one page
// to the next unless the caller holds it, as Replica::enumerate does.
template <typename Row> void ItemStore::eachFileRow(const Row& body) {
    Prefixes prefixes(*db_);
    std::int64_t after = 0;
    for (;;) {
        const auto rows = db_->query("SELECT id, parent, name, size, content_version, package FROM items "
                                     "WHERE kind = 1 AND id > ? ORDER BY id LIMIT ?",
                                     after, filePage);
        if (rows.empty()) return;
        for (const auto& row : rows) {
            const std::int64_t id = integerOr(row[0], 0);
            // Moves on before the prefix is looked at, so rows that are left out still count as
            // passed and are not read again.
            after = std::max(after, id);
            const auto& prefix = prefixes.of(integerOr(row[1], 0));
            if (!prefix) continue;
            body(id, *prefix + ItemRecord::visibleName(textOr(row[2]), isOne(row[5])), integerOr(row[3], 0),
                 integerOr(row[4], 0));
        }
        // Saves a last empty query in the usual case. With exactly 8192 files both pages are full,
        // and the empty third one ends the walk.
        if (rows.size() < static_cast<std::size_t>(filePage)) return;
    }
}

void ItemStore::eachFile(const FileVisitor& body) { eachFileRow(body); }

// These facts must stay the same as those of Replica::hostFile, because Replica::free compares the
// engine's mtime with the row's content version.
void ItemStore::eachHostFile(const HostFileVisitor& body) {
    eachFileRow([&](std::int64_t id, const std::string& path, std::int64_t size, std::int64_t contentVersion) {
        HostFile file;
        file.size = size;
        file.mtime = contentVersion;
        file.ctime = contentVersion;
        file.links = 1;
        body(id, path, file);
    });
}

// Works like eachFileRow, but with whole records of every kind, folders included.
void ItemStore::eachItem(const ItemVisitor& body) {
    Prefixes prefixes(*db_);
    std::int64_t after = 0;
    for (;;) {
        const auto page = all(after, itemPage);
        if (page.empty()) return;
        for (const auto& record : page) {
            after = std::max(after, record.id);
            const auto& prefix = prefixes.of(record.parent);
            if (prefix) body(record, *prefix + record.visibleName());
        }
        if (page.size() < static_cast<std::size_t>(itemPage)) return;
    }
}

std::int64_t ItemStore::insert(const ItemRecord& record) {
    // One hold of the lock covers both calls; otherwise an insert from another thread could come
    // between them and its id would be returned.
    return db_->perform([&] {
        db_->run(insertSQL, fieldsOf(record));
        return db_->lastInsertRowID();
    });
}

// Writes the record's sequence and metadata version as they are. A change the feed should show
// therefore needs a new sequence put into the record first.
void ItemStore::update(const ItemRecord& record) {
    auto arguments = fieldsOf(record);
    arguments.push_back(sqlValue(record.id));
    db_->run(updateSQL, arguments);
}

// Deletes this one row only; rows below a folder stay and lose their path, so a caller removing a
// folder has to deal with its descendants too.
void ItemStore::remove(std::int64_t id, bool reported) {
    db_->perform([&] {
        db_->run("DELETE FROM items WHERE id = ?", id);
        if (reported)
            db_->run("INSERT OR REPLACE INTO removed_items (id, sequence) VALUES (?, ?)", id, nextSequence());
    });
}

std::int64_t ItemStore::sequence() {
    try {
        return db_->scalar("SELECT value FROM meta WHERE key = 'item-sequence'");
    } catch (const SQLiteError&) {
        return 0; // a feed that cannot be read starts from nothing
    }
}

// The first call stores 1 and each later one adds 1. Raising and reading back happen under one
// hold of the lock, so two threads cannot be given the same number.
std::int64_t ItemStore::nextSequence() {
    return db_->perform([&] {
        db_->run("INSERT INTO meta (key, value) VALUES ('item-sequence', 1) "
                 "ON CONFLICT(key) DO UPDATE SET value = value + 1");
        return sequence();
    });
}

void ItemStore::touch(std::int64_t id) {
    db_->perform([&] {
        db_->run("UPDATE items SET sequence = ?, metadata_version = metadata_version + 1 WHERE id = ?", nextSequence(),
                 id);
    });
}

// All files share one sequence, which is why an anchor needs an id besides its sequence: a page
// may end in the middle of them.
void ItemStore::touchFiles() {
    db_->perform([&] {
        db_->run("UPDATE items SET sequence = ?, metadata_version = metadata_version + 1 WHERE kind = 1",
                 nextSequence());
    });
}

// The last row of a page is the anchor for the next. With files 3, 5 and 8 all at sequence 9 and a
// limit of 2, the first page ends at (9, 5), and asking after that gives 8.
std::vector<ItemRecord> ItemStore::changes(const ItemAnchor& after, std::int64_t limit) {
    return recordsOf(db_->query("SELECT " ITEM_COLUMNS " FROM items WHERE sequence > ?1 OR (sequence = ?1 AND id > ?2) "
                                "ORDER BY sequence, id LIMIT ?3",
                                after.sequence, after.id, limit));
}

// Takes in the anchor's own sequence, so a removal at the border is told twice rather than missed.
// forgetRemovals keeps that sequence for the same reason.
std::vector<std::int64_t> ItemStore::removals(const ItemAnchor& since) {
    std::vector<std::int64_t> ids;
    for (const auto& row : db_->query("SELECT id FROM removed_items WHERE sequence >= ?", since.sequence))
        ids.push_back(integerOr(row[0], 0));
    return ids;
}

void ItemStore::forgetRemovals(const ItemAnchor& before) {
    db_->run("DELETE FROM removed_items WHERE sequence < ?", before.sequence);
}

} // namespace vornhale
