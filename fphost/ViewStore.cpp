/*
 * Keeps a view in one SQLite database, with file contents beside it under the node's id. Changes
 * go through the single writing connection, database_. committed() sends a read to that connection
 * when the thread is inside this store's transaction, and to a pooled read-only one otherwise.
 * Whole rows travel as ViewNode values, written by rowArguments and read back by fromRow, both
 * tied to the order of rowColumns. Node changes and deletions draw their numbers from one series,
 * nextSequence, so the two can be put in one order.
 */
#include "fphost/ViewStore.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/Files.hpp"

namespace vornhale::fp {

namespace {

// Every statement is conditional, so this runs on each opening. AUTOINCREMENT keeps SQLite from
// reusing the id of a deleted row, on which the names under files/ rely. UNIQUE on identifier
// still admits many rows with NULL, so several creations can wait for their identifier at once.
constexpr const char* schema = R"(
CREATE TABLE IF NOT EXISTS nodes(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  identifier TEXT UNIQUE,
  parent INTEGER NOT NULL,
  name TEXT NOT NULL,
  kind INTEGER NOT NULL,
  mode INTEGER NOT NULL,
  size INTEGER NOT NULL,
  accessed INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  changed INTEGER NOT NULL,
  created INTEGER NOT NULL,
  target TEXT NOT NULL,
  content_version BLOB NOT NULL,
  metadata_version BLOB NOT NULL,
  content_policy INTEGER NOT NULL,
  materialized INTEGER NOT NULL,
  listed INTEGER NOT NULL,
  pending INTEGER NOT NULL,
  proposed TEXT NOT NULL DEFAULT '',
  sequence INTEGER NOT NULL DEFAULT 0,
  changes INTEGER NOT NULL DEFAULT 0,
  imported INTEGER NOT NULL DEFAULT 0,
  UNIQUE(parent, name));
CREATE TABLE IF NOT EXISTS import_moves(node INTEGER PRIMARY KEY, source TEXT NOT NULL, copy INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS nodes_sequence ON nodes(sequence);
-- Each round of the delivery looks for what is still to go: the few, not every item.
CREATE INDEX IF NOT EXISTS nodes_pending ON nodes(sequence) WHERE pending != 0 OR identifier IS NULL;
CREATE TABLE IF NOT EXISTS deletions(
  sequence INTEGER PRIMARY KEY,
  identifier TEXT NOT NULL,
  content_version BLOB NOT NULL,
  metadata_version BLOB NOT NULL);
CREATE TABLE IF NOT EXISTS attributes(
  node INTEGER NOT NULL,
  name TEXT NOT NULL,
  value BLOB NOT NULL,
  PRIMARY KEY(node, name));
CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);
)";

// A node's columns after its id, in the order of rowArguments; every statement on whole rows
// names them from here.
constexpr std::array<const char*, 21> rowColumns = {
    "identifier", "parent",          "name",         "kind",        "mode",     "size",    "accessed",
    "modified",   "changed",         "created",      "target",      "content_version", "metadata_version",
    "content_policy", "materialized", "listed",      "pending",     "proposed", "sequence", "changes", "imported"};

// The row columns, each followed by `suffix`, joined by ", ".
std::string rowColumnList(std::string_view suffix = {}) {
    // With the suffix " = ?" the text begins "identifier = ?, parent = ?"; without one it is the
    // plain list for SELECT and INSERT.
    std::string text;
    for (const char* column : rowColumns) {
        if (!text.empty()) text += ", ";
        text += column;
        text += suffix;
    }
    return text;
}

// The node columns' query with the text after them. Callers keep the text made once: the
// statement cache is looked up by it.
std::string selectNodes(const char* rest) { return "SELECT id, " + rowColumnList() + rest; }

// A value that yields no integer reads as 0.
std::int64_t integer(const SQLValue& value) { return value.integer().value_or(0); }

// Expects a row of selectNodes: the id comes first, so the column at index i of rowColumns is at
// row[i + 1]. "pending", at index 16, is read from row[17].
ViewNode fromRow(const SQLRow& row) {
    ViewNode node;
    node.id = static_cast<std::uint64_t>(integer(row[0]));
    // Stays optional where the other texts fall back to "", since none means the extension has not
    // taken the item yet.
    node.identifier = row[1].text();
    node.parent = static_cast<std::uint64_t>(integer(row[2]));
    node.name = row[3].text().value_or("");
    node.kind = static_cast<NodeKind>(integer(row[4]));
    node.mode = static_cast<std::uint32_t>(integer(row[5]));
    node.size = integer(row[6]);
    node.accessed = integer(row[7]);
    node.modified = integer(row[8]);
    node.changed = integer(row[9]);
    node.created = integer(row[10]);
    node.target = row[11].text().value_or("");
    node.contentVersion = row[12].blob().value_or(Bytes{});
    node.metadataVersion = row[13].blob().value_or(Bytes{});
    node.contentPolicy = static_cast<int>(integer(row[14]));
    node.materialized = integer(row[15]) != 0;
    node.listed = integer(row[16]) != 0;
    node.pending = static_cast<std::uint32_t>(integer(row[17]));
    node.proposed = row[18].text().value_or("");
    node.sequence = integer(row[19]);
    node.changes = integer(row[20]);
    node.imported = integer(row[21]) != 0;
    return node;
}

// Serves the lookups by a unique key, where a second row cannot occur; no row gives none.
std::optional<ViewNode> first(const std::vector<SQLRow>& rows) {
    if (rows.empty()) return std::nullopt;
    return fromRow(rows.front());
}

// The row's values after its id, in the order of the columns.
SQLArguments rowArguments(const ViewNode& node) {
    // Values are bound by position, so a new column has to be added at the same place here and in
    // rowColumns, and also in fromRow and the schema.
    return sqlArguments(node.identifier, static_cast<std::int64_t>(node.parent), node.name, static_cast<int>(node.kind),
                        node.mode, node.size, node.accessed, node.modified, node.changed, node.created, node.target,
                        node.contentVersion, node.metadataVersion, node.contentPolicy, node.materialized, node.listed,
                        node.pending, node.proposed, node.sequence, node.changes, node.imported);
}

std::int64_t nowNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

} // namespace

// The comma expression makes the folder before SQLite opens its file there. It can use folder_
// because that member is declared, and so initialized, before database_.
ViewStore::ViewStore(fs::path folder)
    : folder_(std::move(folder)),
      database_((files::makeDirectories(folder_, 0700), folder_ / "system.sqlite"), false) {
    files::makeDirectories(folder_ / "files", 0700);
    files::makeDirectories(folder_ / "tmp", 0700);
    // What lies in tmp belonged to calls of a host that is gone: fetched copies, snapshots.
    for (const auto& entry : fs::directory_iterator(folder_ / "tmp")) fs::remove_all(entry.path());
    database_.execute(schema);
    WalCheckpointer::turnOffAutomatic(database_);
    // Started only now, when the file and its tables exist for a second connection to open. As the
    // last member it is also destroyed first, while database_ is still there.
    checkpointer_.emplace(folder_ / "system.sqlite", checkpointEvery, log_);
    database_.transaction([&] {
        // This transaction is opened on database_ directly and sets no Writing mark, so node()
        // looks through a reading connection at committed rows. It finds the root on every opening
        // after the first.
        if (node(ViewNode::rootID)) return;
        const auto now = nowNanoseconds();
        // The root gets the fixed id 1, an empty name and itself as parent. That is why the
        // queries for children exclude id 1: the root would otherwise be listed inside itself.
        // Columns not named here take their defaults.
        database_.run("INSERT INTO nodes(id, identifier, parent, name, kind, mode, size, accessed, modified, changed, "
                      "created, target, content_version, metadata_version, content_policy, materialized, listed, "
                      "pending) VALUES(?, ?, ?, '', ?, ?, 0, ?, ?, ?, ?, '', x'', x'', 0, 0, 0, 0)",
                      static_cast<std::int64_t>(ViewNode::rootID), rootContainerItemIdentifier,
                      static_cast<std::int64_t>(ViewNode::rootID), static_cast<int>(NodeKind::folder), 0755, now, now,
                      now, now);
    });
}

// The name depends on the id alone, so renaming or moving an item leaves its content where it is:
// node 42 stays at files/42.
fs::path ViewStore::contentPath(std::uint64_t id) const { return folder_ / "files" / std::to_string(id); }

std::optional<ViewNode> ViewStore::node(std::uint64_t id) {
    static const auto byID = selectNodes(" FROM nodes WHERE id = ?");
    return first(committed(byID, static_cast<std::int64_t>(id)));
}

// Goes to a Reader without asking writingStores(), unlike node(). Even inside a transaction on
// this thread it therefore answers from the committed row, not from a change the body has just
// made.
std::optional<bool> ViewStore::isDataless(std::uint64_t id) {
    std::optional<bool> dataless;
    Reader reader(*this);
    reader->eachRow("SELECT kind, materialized, listed FROM nodes WHERE id = ?",
                    sqlArguments(static_cast<std::int64_t>(id)), [&](const SQLRowView& row) {
                        // Only the three fields that ViewNode::isDataless looks at are filled, so
                        // the rule itself stays in one place.
                        ViewNode node;
                        node.kind = static_cast<NodeKind>(row.integer(0));
                        node.materialized = row.integer(1) != 0;
                        node.listed = row.integer(2) != 0;
                        dataless = node.isDataless();
                        // The id is the primary key, so there is no second row to ask for.
                        return false;
                    });
    return dataless;
}

namespace {

// The stores whose transaction the thread is inside, innermost last.
std::vector<const ViewStore*>& writingStores() {
    // One list per thread: a transaction on one thread must not send another thread's reads to the
    // writing connection, where they would see uncommitted rows.
    thread_local std::vector<const ViewStore*> stores;
    return stores;
}

} // namespace

ViewStore::Writing::Writing(const ViewStore& store) { writingStores().push_back(&store); }
// Marks are scoped objects and end in reverse order, also when the body throws, so the last entry
// is this one's own.
ViewStore::Writing::~Writing() { writingStores().pop_back(); }

ViewStore::Reader::Reader(ViewStore& store) : store_(store) {
    {
        // The lock covers only the list. A new connection is opened after it is released, so a
        // slow open holds up no other reader.
        std::lock_guard guard(store_.readersLock_);
        if (!store_.idleReaders_.empty()) {
            connection_ = std::move(store_.idleReaders_.back());
            store_.idleReaders_.pop_back();
        }
    }
    if (!connection_) connection_ = std::make_unique<SQLiteDatabase>(store_.folder_ / "system.sqlite", true);
}

ViewStore::Reader::~Reader() {
    std::lock_guard guard(store_.readersLock_);
    // Connections are kept for reuse, not closed. The list grows to the largest number of readers
    // alive at once: three overlapping reads leave three connections, and later single reads take
    // the last one again.
    store_.idleReaders_.push_back(std::move(connection_));
}

std::vector<SQLRow> ViewStore::committed(std::string_view sql, const SQLArguments& arguments) {
    const auto& writing = writingStores();
    // A reading connection would miss the transaction's own uncommitted rows. Stores are compared
    // by address, so being inside another store's transaction does not count.
    if (std::find(writing.begin(), writing.end(), this) != writing.end()) return database_.query(sql, arguments);
    Reader reader(*this);
    return reader->query(sql, arguments);
}

std::optional<ViewNode> ViewStore::child(std::uint64_t parent, const std::string& name) {
    // Without the last condition, an empty name under the root would find the root itself.
    static const auto byName = selectNodes(" FROM nodes WHERE parent = ? AND name = ? AND id != 1");
    return first(committed(byName, static_cast<std::int64_t>(parent), name));
}

std::optional<ViewNode> ViewStore::byIdentifier(const ItemIdentifier& identifier) {
    // NULL equals nothing in SQL, so items still without an identifier are never found here.
    static const auto byItem = selectNodes(" FROM nodes WHERE identifier = ?");
    return first(committed(byItem, identifier));
}

std::vector<ViewNode> ViewStore::children(std::uint64_t parent) {
    // SQLite's default collation compares bytes, so "B" comes before "a".
    static const auto inFolder = selectNodes(" FROM nodes WHERE parent = ? AND id != 1 ORDER BY name");
    std::vector<ViewNode> nodes;
    for (const auto& row : committed(inFolder, static_cast<std::int64_t>(parent)))
        nodes.push_back(fromRow(row));
    return nodes;
}

// The id passed in is ignored: the statement leaves that column out and SQLite picks the number.
// Callers go on with the returned copy.
ViewNode ViewStore::insert(ViewNode node) {
    // One statement commits on its own: the id is read under the same lock.
    return database_.perform([&] {
        static const std::string inserting = [] {
            std::string places = "?";
            // One placeholder per column; the first stands before the loop so that no comma leads
            // the list.
            for (std::size_t i = 1; i < rowColumns.size(); ++i) places += ", ?";
            return "INSERT INTO nodes(" + rowColumnList() + ") VALUES(" + places + ")";
        }();
        database_.run(inserting, rowArguments(node));
        node.id = static_cast<std::uint64_t>(database_.lastInsertRowID());
        return node;
    });
}

// Writes all the columns, changed or not, with the id bound last for the WHERE. An id that matches
// no row changes nothing and raises no error.
void ViewStore::update(const ViewNode& node) {
    static const std::string updating = "UPDATE nodes SET " + rowColumnList(" = ?") + " WHERE id = ?";
    database_.run(updating,
                  [&] {
                      auto arguments = rowArguments(node);
                      arguments.push_back(sqlValue(static_cast<std::int64_t>(node.id)));
                      return arguments;
                  }());
}

void ViewStore::update(const ViewNode& node, const ViewNode& stored) {
    auto values = rowArguments(node);
    const auto was = rowArguments(stored);
    std::string sql = "UPDATE nodes SET ";
    SQLArguments arguments;
    for (std::size_t i = 0; i < values.size(); ++i) {
        // If only size and modified differ, the statement becomes "UPDATE nodes SET size = ?,
        // modified = ? WHERE id = ?" with three arguments.
        if (values[i] == was[i]) continue;
        if (!arguments.empty()) sql += ", ";
        sql += rowColumns[i];
        sql += " = ?";
        arguments.push_back(std::move(values[i]));
    }
    // Equal rows need no write, and a SET without columns would not be valid SQL.
    if (arguments.empty()) return;
    sql += " WHERE id = ?";
    arguments.push_back(sqlValue(static_cast<std::int64_t>(node.id)));
    database_.run(sql, arguments);
}

void ViewStore::remove(std::uint64_t id) {
    database_.transaction([&] {
        database_.run("DELETE FROM attributes WHERE node = ?", static_cast<std::int64_t>(id));
        database_.run("DELETE FROM nodes WHERE id = ?", static_cast<std::int64_t>(id));
    });
    // The file goes after the rows: an interruption in between leaves a stray file under an id
    // that is not given out again, where the reverse order could leave a row that claims content
    // it no longer has. ENOENT is normal, as folders, links and dataless files have none. No
    // rollback brings the file back.
    if (::unlink(contentPath(id).c_str()) != 0 && errno != ENOENT) throwErrno("unlink " + contentPath(id).string());
}

std::map<std::string, Bytes> ViewStore::attributes(std::uint64_t id) {
    std::map<std::string, Bytes> found;
    for (const auto& row : committed("SELECT name, value FROM attributes WHERE node = ?",
                                           static_cast<std::int64_t>(id)))
        found[row[0].text().value_or("")] = row[1].blob().value_or(Bytes{});
    return found;
}

// Replaces the whole set, so an empty map just clears it. The old rows go first because a name
// that stays would collide with the primary key, and the transaction keeps readers from seeing the
// gap.
void ViewStore::setAttributes(std::uint64_t id, const std::map<std::string, Bytes>& attributes) {
    database_.transaction([&] {
        database_.run("DELETE FROM attributes WHERE node = ?", static_cast<std::int64_t>(id));
        for (const auto& [name, value] : attributes)
            database_.run("INSERT INTO attributes(node, name, value) VALUES(?, ?, ?)", static_cast<std::int64_t>(id),
                          name, value);
    });
}

// The new number is above those of all stored nodes and deletions, so this deletion sorts after
// them. Identifier and versions are copied in, as the node's own row may be removed.
void ViewStore::addDeletion(const ItemIdentifier& identifier, const ItemVersion& baseVersion) {
    database_.run("INSERT INTO deletions(sequence, identifier, content_version, metadata_version) VALUES(?, ?, ?, ?)",
                  nextSequence(), identifier, baseVersion.contentVersion, baseVersion.metadataVersion);
}

std::vector<ViewStore::Deletion> ViewStore::deletions() {
    std::vector<Deletion> found;
    for (const auto& row : committed(
             "SELECT sequence, identifier, content_version, metadata_version FROM deletions ORDER BY sequence"))
        found.push_back(Deletion{integer(row[0]), row[1].text().value_or(""),
                                 ItemVersion{row[2].blob().value_or(Bytes{}), row[3].blob().value_or(Bytes{})}});
    return found;
}

bool ViewStore::hasDeletion(const ItemIdentifier& identifier) {
    return !committed("SELECT 1 FROM deletions WHERE identifier = ? LIMIT 1", identifier).empty();
}

// Goes by number because the table does not forbid several deletions of one identifier.
void ViewStore::removeDeletion(std::int64_t sequence) {
    database_.run("DELETE FROM deletions WHERE sequence = ?", sequence);
}

std::vector<ViewNode> ViewStore::pendingNodes() {
    // The condition in brackets repeats the WHERE of the index nodes_pending, which lets SQLite
    // use that partial index and read the rows already in sequence order.
    static const auto pending =
        selectNodes(" FROM nodes WHERE (pending != 0 OR identifier IS NULL) AND id != 1 ORDER BY sequence");
    std::vector<ViewNode> nodes;
    for (const auto& row : committed(pending))
        nodes.push_back(fromRow(row));
    return nodes;
}

void ViewStore::addImportMove(const ImportMove& move) {
    // The node is the primary key, so a second move recorded for the same node is an error.
    database_.run("INSERT INTO import_moves(node, source, copy) VALUES(?, ?, ?)", static_cast<std::int64_t>(move.node),
                  move.source.string(), move.copy);
}

std::vector<ViewStore::ImportMove> ViewStore::importMoves() {
    std::vector<ImportMove> moves;
    for (const auto& row : committed("SELECT node, source, copy FROM import_moves ORDER BY node"))
        moves.push_back(ImportMove{static_cast<std::uint64_t>(integer(row[0])), fs::path(row[1].text().value_or("")),
                                   integer(row[2]) != 0});
    return moves;
}

void ViewStore::removeImportMove(std::uint64_t node) {
    database_.run("DELETE FROM import_moves WHERE node = ?", static_cast<std::int64_t>(node));
}

// Pages by id: start with 0, then pass the last id received, until the result is empty. Rows added
// or removed between calls do not shift the pages, as they would with an offset. Kind 1 is a file
// and 0 a folder; links never appear.
std::vector<ViewNode> ViewStore::materializedAfter(std::uint64_t after, std::size_t limit) {
    static const auto materialized = selectNodes(
        " FROM nodes WHERE id > ? AND id != 1 AND ((kind = 1 AND materialized != 0) OR (kind = 0 AND listed != 0)) "
        "ORDER BY id LIMIT ?");
    std::vector<ViewNode> nodes;
    for (const auto& row :
         committed(materialized, static_cast<std::int64_t>(after), static_cast<std::int64_t>(limit)))
        nodes.push_back(fromRow(row));
    return nodes;
}

std::int64_t ViewStore::nextSequence() {
    // Only this connection writes, and not between the two reads while its lock is held.
    return database_.perform([&] {
        // Both tables count, since the latest change may be a deletion: 7 among the nodes and 9
        // among the deletions give 10, and two empty tables give 1. The reads use the writing
        // connection and so see the current transaction's rows. Nothing is reserved: until a row
        // with the number is stored, the next call returns it again.
        const auto last = std::max(database_.scalar("SELECT COALESCE(MAX(sequence), 0) FROM nodes"),
                                   database_.scalar("SELECT COALESCE(MAX(sequence), 0) FROM deletions"));
        return last + 1;
    });
}

void ViewStore::removeMeta(const std::string& key) { database_.run("DELETE FROM meta WHERE key = ?", key); }

// A missing key gives none, while a key stored with an empty value gives empty Bytes; callers can
// tell the two apart.
std::optional<Bytes> ViewStore::meta(const std::string& key) {
    const auto rows = committed("SELECT value FROM meta WHERE key = ?", key);
    if (rows.empty()) return std::nullopt;
    return rows.front()[0].blob().value_or(Bytes{});
}

void ViewStore::setMeta(const std::string& key, const Bytes& value) {
    // excluded.value is the value the refused insert carried, so an existing key is overwritten in
    // one statement.
    database_.run("INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                  key, value);
}

} // namespace vornhale::fp
