#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "core/record/RoomStore.hpp"
#include "platform/Error.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;

namespace {

std::string sqlite3Cli(const fs::path& file, const std::string& sqlOrCommand) {
    const auto result = vornhale::testing::run("sqlite3 " + vornhale::testing::shellQuote(file.string()) + " " +
                                               vornhale::testing::shellQuote(sqlOrCommand));
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

std::string fileBytes(const fs::path& file) { return vornhale::testing::readText(file); }

// One column as PRAGMA table_info gives it: name, declared type, NOT NULL, default, primary key position.
struct Column {
    std::string name, type;
    bool notNull;
    std::optional<std::string> defaultValue;
    int primaryKey;
    bool operator==(const Column&) const = default;
};

std::vector<Column> columnsOf(SQLiteDatabase& db, const std::string& table) {
    std::vector<Column> columns;
    for (const auto& row : db.query("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", table))
        columns.push_back({*row[0].text(), *row[1].text(), row[2].integer() == 1, row[3].text(),
                           static_cast<int>(*row[4].integer())});
    return columns;
}

std::vector<std::string> namesOf(SQLiteDatabase& db, const std::string& type) {
    std::vector<std::string> names;
    for (const auto& row :
         db.query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_autoindex%' "
                  "ORDER BY name",
                  type))
        names.push_back(*row[0].text());
    return names;
}

const std::map<std::string, std::vector<Column>>& expectedTables() {
    static const std::map<std::string, std::vector<Column>> tables = {
        {"files",
         {{"id", "INTEGER", false, {}, 1},
          {"path", "TEXT", true, {}, 0},
          {"size", "INTEGER", true, {}, 0},
          {"mtime", "INTEGER", true, {}, 0},
          {"state", "INTEGER", true, "0", 0},
          {"blob", "TEXT", false, {}, 0},
          {"used", "INTEGER", true, {}, 0},
          {"changed", "INTEGER", true, {}, 0},
          {"class", "INTEGER", true, {}, 0},
          {"due", "INTEGER", true, "0", 0},
          {"present", "BLOB", false, {}, 0},
          {"ctime", "INTEGER", false, {}, 0},
          {"uploaded", "INTEGER", false, {}, 0},
          {"behind", "INTEGER", false, {}, 0}}},
        {"blobs",
         {{"hash", "TEXT", false, {}, 1},
          {"size", "INTEGER", true, {}, 0},
          {"provider", "TEXT", true, {}, 0},
          {"key", "TEXT", true, {}, 0},
          {"ref", "TEXT", false, {}, 0},
          {"offset", "INTEGER", true, "0", 0},
          {"pack", "TEXT", false, {}, 0},
          {"stored", "INTEGER", true, {}, 0},
          {"unused_since", "INTEGER", false, {}, 0},
          {"fold", "TEXT", false, {}, 0}}},
        {"garbage",
         {{"provider", "TEXT", true, {}, 1},
          {"key", "TEXT", true, {}, 2},
          {"ref", "TEXT", false, {}, 0},
          {"fold", "TEXT", false, {}, 0}}},
        {"events",
         {{"id", "INTEGER", false, {}, 1},
          {"time", "INTEGER", true, {}, 0},
          {"kind", "TEXT", true, {}, 0},
          {"path", "TEXT", true, {}, 0},
          {"detail", "TEXT", true, {}, 0},
          {"bytes", "INTEGER", true, {}, 0}}},
        {"meta", {{"key", "TEXT", false, {}, 1}, {"value", "", false, {}, 0}}},
        {"links", {{"id", "INTEGER", true, {}, 1}, {"path", "TEXT", true, {}, 2}}},
        {"providers",
         {{"id", "TEXT", false, {}, 1},
          {"kind", "TEXT", true, {}, 0},
          {"name", "TEXT", true, {}, 0},
          {"detail", "TEXT", true, {}, 0}}},
        {"copies",
         {{"provider", "TEXT", false, {}, 1},
          {"key", "TEXT", true, {}, 0},
          {"ref", "TEXT", false, {}, 0},
          {"hash", "TEXT", true, {}, 0},
          {"stored", "INTEGER", true, {}, 0},
          {"fold", "TEXT", true, {}, 0}}},
    };
    return tables;
}

const std::map<std::string, std::string>& expectedIndexes() {
    static const std::map<std::string, std::string> indexes = {
        {"files_due", "CREATE INDEX files_due ON files(due) WHERE state = 0"},
        {"files_used", "CREATE INDEX files_used ON files(used) WHERE state = 1"},
        {"files_blob", "CREATE INDEX files_blob ON files(blob) WHERE blob IS NOT NULL"},
        {"files_path", "CREATE INDEX files_path ON files(path)"},
        {"blobs_pack", "CREATE INDEX blobs_pack ON blobs(pack) WHERE pack IS NOT NULL"},
        {"blobs_unused", "CREATE INDEX blobs_unused ON blobs(unused_since) WHERE unused_since IS NOT NULL"},
        {"blobs_fold", "CREATE INDEX blobs_fold ON blobs(provider, fold)"},
        {"garbage_fold", "CREATE INDEX garbage_fold ON garbage(provider, fold)"},
        {"links_path", "CREATE INDEX links_path ON links(path)"},
    };
    return indexes;
}

// The schema as an older release left it: no upload columns on files, no folds, no copies.
const char* olderSchema = R"(
CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT NOT NULL, size INTEGER NOT NULL, mtime INTEGER NOT NULL,
    state INTEGER NOT NULL DEFAULT 0, blob TEXT, used INTEGER NOT NULL, changed INTEGER NOT NULL,
    class INTEGER NOT NULL, due INTEGER NOT NULL DEFAULT 0, present BLOB, ctime INTEGER);
CREATE INDEX files_due ON files(due) WHERE state = 0;
CREATE INDEX files_used ON files(used) WHERE state = 1;
CREATE INDEX files_blob ON files(blob) WHERE blob IS NOT NULL;
CREATE INDEX files_path ON files(path);
CREATE TABLE blobs (hash TEXT PRIMARY KEY, size INTEGER NOT NULL, provider TEXT NOT NULL, key TEXT NOT NULL,
    ref TEXT, offset INTEGER NOT NULL DEFAULT 0, pack TEXT, stored INTEGER NOT NULL, unused_since INTEGER);
CREATE INDEX blobs_pack ON blobs(pack) WHERE pack IS NOT NULL;
CREATE INDEX blobs_unused ON blobs(unused_since) WHERE unused_since IS NOT NULL;
CREATE TABLE garbage (provider TEXT NOT NULL, key TEXT NOT NULL, ref TEXT, PRIMARY KEY (provider, key));
CREATE TABLE events (id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER NOT NULL, kind TEXT NOT NULL,
    path TEXT NOT NULL, detail TEXT NOT NULL, bytes INTEGER NOT NULL);
CREATE TABLE meta (key TEXT PRIMARY KEY, value);
CREATE TABLE links (id INTEGER NOT NULL, path TEXT NOT NULL, PRIMARY KEY (id, path)) WITHOUT ROWID;
CREATE INDEX links_path ON links(path);
CREATE TABLE providers (id TEXT PRIMARY KEY, kind TEXT NOT NULL, name TEXT NOT NULL, detail TEXT NOT NULL);
INSERT INTO files (id, path, size, mtime, state, used, changed, class) VALUES
    (1, 'a.txt', 10, 5, 0, 100, 111, 0), (2, 'b.txt', 20, 6, 1, 200, 222, 0), (3, 'c.txt', 30, 7, 2, 300, 333, 0);
INSERT INTO blobs (hash, size, provider, key, stored) VALUES
    ('h1', 1, 'p', 'Docs/ABC.TXT', 1), ('h2', 2, 'p', 'Äpfel/Ärger.Pdf', 1);
INSERT INTO garbage (provider, key) VALUES ('p', 'Old/ZIP.Zip');
INSERT INTO meta (key, value) VALUES ('clean', '1');
)";

std::string schemaDump(const fs::path& file) { return sqlite3Cli(file, ".schema"); }

class RoomStoreTest : public ::testing::Test {
protected:
    void SetUp() override { VORNHALE_REQUIRE_PEER(std::system("command -v sqlite3 >/dev/null") == 0, "sqlite3 tool"); }
    TempDir dir;
    fs::path file = dir / "Rooms" / "room-1" / "state.sqlite";

    void makeOlderDatabase(const std::string& extra = "") {
        fs::create_directories(file.parent_path());
        sqlite3Cli(file, std::string(olderSchema) + extra);
    }
};

} // namespace

TEST_F(RoomStoreTest, FreshDatabaseHasExactlyTheSchema) {
    ASSERT_FALSE(fs::exists(file.parent_path()));
    RoomStore store(file, false);
    auto& db = *store.db();
    EXPECT_TRUE(fs::is_directory(file.parent_path()));
    EXPECT_EQ(store.url(), file);
    EXPECT_EQ(store.usedWrites(), 0);

    EXPECT_EQ(db.query("PRAGMA journal_mode"), std::vector<SQLRow>{{SQLValue(std::string("wal"))}});
    EXPECT_EQ(db.scalar("PRAGMA synchronous"), 1);
    EXPECT_EQ(db.scalar("PRAGMA checkpoint_fullfsync"), 1);

    std::vector<std::string> tables;
    for (const auto& [name, columns] : expectedTables()) {
        tables.push_back(name);
        EXPECT_EQ(columnsOf(db, name), columns) << name;
    }
    tables.push_back("sqlite_sequence"); // kept by SQLite for the events' AUTOINCREMENT
    std::sort(tables.begin(), tables.end());
    EXPECT_EQ(namesOf(db, "table"), tables);

    std::vector<std::string> indexNames;
    for (const auto& [name, sql] : expectedIndexes()) {
        indexNames.push_back(name);
        EXPECT_EQ(db.query("SELECT sql FROM sqlite_master WHERE name = ?", name), std::vector<SQLRow>{{SQLValue(sql)}});
    }
    EXPECT_EQ(namesOf(db, "index"), indexNames);
    EXPECT_TRUE(namesOf(db, "view").empty());
    EXPECT_TRUE(namesOf(db, "trigger").empty());

    // Only links goes without row ids.
    EXPECT_EQ(db.query("SELECT name FROM pragma_table_list WHERE wr = 1 AND schema = 'main'"),
              std::vector<SQLRow>{{SQLValue(std::string("links"))}});
}

TEST_F(RoomStoreTest, ToolSeesTheSameSchemaAndReopeningChangesNothing) {
    std::set<std::string> statements;
    {
        RoomStore store(file, false);
        for (const auto& row : store.db()->query("SELECT sql FROM sqlite_master WHERE sql IS NOT NULL"))
            statements.insert(*row[0].text() + ";");
    }
    const std::string dump = schemaDump(file);
    std::set<std::string> dumped;
    std::string statement;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        statement += (statement.empty() ? "" : "\n") + line;
        if (!line.empty() && line.back() == ';') dumped.insert(std::exchange(statement, ""));
    }
    EXPECT_EQ(dumped, statements);
    for (const auto& [name, sql] : expectedIndexes()) EXPECT_NE(dump.find(sql + ";\n"), std::string::npos) << name;
    EXPECT_NE(dump.find(") WITHOUT ROWID;"), std::string::npos);

    const auto version = sqlite3Cli(file, "PRAGMA schema_version;");
    for (int i = 0; i < 2; ++i) {
        RoomStore again(file, false);
        EXPECT_EQ(again.db()->changeStamp().own, 0);
    }
    EXPECT_EQ(schemaDump(file), dump);
    EXPECT_EQ(sqlite3Cli(file, "PRAGMA schema_version;"), version);
}

TEST_F(RoomStoreTest, OlderDatabaseIsBroughtUpOnceKeepingItsRows) {
    makeOlderDatabase();
    {
        RoomStore store(file, false);
        auto& db = *store.db();
        for (const auto& [name, columns] : expectedTables()) EXPECT_EQ(columnsOf(db, name), columns) << name;
        for (const auto& [name, sql] : expectedIndexes())
            EXPECT_EQ(db.scalar("SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name = ?", name), 1)
                << name;
        // Local rows are behind since their last change; others are not behind.
        EXPECT_EQ(db.query("SELECT id, behind, uploaded FROM files ORDER BY id"),
                  (std::vector<SQLRow>{{SQLValue(std::int64_t{1}), SQLValue(std::int64_t{111}), SQLValue()},
                                       {SQLValue(std::int64_t{2}), SQLValue(), SQLValue()},
                                       {SQLValue(std::int64_t{3}), SQLValue(), SQLValue()}}));
        // Folds are the full folded form lookups compute, not SQLite's A-to-Z lower(): a
        // non-ASCII key folded short would look free to the key planner.
        EXPECT_EQ(
            db.query("SELECT fold FROM blobs ORDER BY hash"),
            (std::vector<SQLRow>{{SQLValue(std::string("docs/abc.txt"))}, {SQLValue(std::string("äpfel/ärger.pdf"))}}));
        EXPECT_EQ(db.query("SELECT fold FROM garbage"), std::vector<SQLRow>{{SQLValue(std::string("old/zip.zip"))}});
        EXPECT_EQ(store.meta("clean"), "1");
        EXPECT_EQ(db.scalar("SELECT count(*) FROM files"), 3);
    }
    const auto dump = schemaDump(file);
    const auto version = sqlite3Cli(file, "PRAGMA schema_version;");
    { RoomStore again(file, false); }
    EXPECT_EQ(schemaDump(file), dump);
    EXPECT_EQ(sqlite3Cli(file, "PRAGMA schema_version;"), version);
}

TEST_F(RoomStoreTest, FailedMigrationLeavesTheFileAsItWas) {
    // A trigger that refuses the update of local rows makes the migration fail half-way.
    makeOlderDatabase("CREATE TRIGGER refuse BEFORE UPDATE ON files BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto before = schemaDump(file);
    const auto rows = sqlite3Cli(file, "SELECT * FROM files; SELECT * FROM blobs;");
    try {
        RoomStore store(file, false);
        FAIL() << "opened";
    } catch (const SQLiteError& e) {
        EXPECT_STREQ(e.what(), "SQLite 19: refused");
    }
    EXPECT_EQ(schemaDump(file), before);
    EXPECT_EQ(sqlite3Cli(file, "SELECT * FROM files; SELECT * FROM blobs;"), rows);
}

TEST_F(RoomStoreTest, FileThatIsNotADatabaseFailsAndIsLeftByteIdentical) {
    fs::create_directories(file.parent_path());
    std::string content = "PK\x03\x04 this is a zip, or pretends to be";
    content.append(5000, 'x');
    vornhale::testing::writeText(file, content);
    for (bool readOnly : {false, true}) {
        try {
            RoomStore store(file, readOnly);
            if (readOnly) store.events(1); // a reader only notices on its first read
            FAIL() << "opened";
        } catch (const SQLiteError& e) {
            EXPECT_STREQ(e.what(), "SQLite 26: file is not a database");
        }
        EXPECT_EQ(fileBytes(file), content);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()), 1);
}

TEST_F(RoomStoreTest, DamagedFileFailsTheCheckAndIsNotMigrated) {
    fs::create_directories(file.parent_path());
    sqlite3Cli(file,
               "CREATE TABLE t(x); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
               "INSERT INTO t SELECT printf('%0100d', i) FROM n;");
    {
        // Scribble over the cell pointers of a page in the middle of the table's tree.
        std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(4096 * 5 + 8);
        f.write(std::string(64, '\xff').data(), 64);
    }
    try {
        RoomStore store(file, false);
        FAIL() << "opened";
    } catch (const RoomStore::RecordDamaged& e) {
        const std::string message = e.what();
        EXPECT_EQ(message, "The folder's record is damaged (" + e.detail() + ").");
        EXPECT_EQ(e.detail().rfind("*** in database main ***\n", 0), 0u) << e.detail();
    }
    EXPECT_EQ(sqlite3Cli(file, "SELECT name FROM sqlite_master;"), "t\n");
    // A reader makes no check: it opens and reads what it can.
    RoomStore reader(file, true);
    EXPECT_EQ(reader.meta("clean"), std::nullopt);
}

TEST_F(RoomStoreTest, DamageMessages) {
    EXPECT_STREQ(RoomStore::RecordDamaged("no answer").what(), "The folder's record is damaged (no answer).");
    EXPECT_EQ(RoomStore::RecordDamaged("x").detail(), "x");
}

TEST_F(RoomStoreTest, ReadOnlyOpenMigratesNothingAndChangesNothingOnDisk) {
    makeOlderDatabase();
    sqlite3Cli(file, "PRAGMA journal_mode=WAL;");
    const auto bytes = fileBytes(file);
    const auto dump = schemaDump(file);
    {
        RoomStore reader(file, true);
        EXPECT_TRUE(reader.readOnly());
        EXPECT_EQ(columnsOf(*reader.db(), "files").size(), 12u);
        EXPECT_EQ(reader.db()->scalar("SELECT count(*) FROM sqlite_master WHERE name = 'copies'"), 0);
        EXPECT_EQ(reader.meta("clean"), "1");
        EXPECT_THROW(reader.setMeta("clean", "0"), SQLiteError);
        reader.log({.kind = RoomEvent::Kind::notice, .path = "p", .detail = "d"});
    }
    EXPECT_EQ(fileBytes(file), bytes);
    EXPECT_EQ(schemaDump(file), dump);
    // WAL readers need the shared-memory index beside the file; any log left is empty.
    const fs::path wal = file.string() + "-wal";
    if (fs::exists(wal)) {
        EXPECT_EQ(fs::file_size(wal), 0u);
    }
}

TEST_F(RoomStoreTest, ReadOnlyOpenOfMissingFileFailsAndMakesNoFolder) {
    try {
        RoomStore reader(file, true);
        FAIL() << "opened";
    } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), 14);
    }
    EXPECT_FALSE(fs::exists(file.parent_path()));
}

TEST_F(RoomStoreTest, FolderThatCannotBeMadeFailsBeforeOpening) {
    vornhale::testing::writeText(dir / "Rooms", "a file where the folder should be");
    EXPECT_THROW(RoomStore(file, false), PosixError);
}

TEST_F(RoomStoreTest, MetaKeysReadWriteAndDelete) {
    RoomStore store(file, false);
    EXPECT_EQ(store.meta("clean"), std::nullopt);
    store.setMeta("clean", "0");
    store.setMeta("clean", "1");
    store.setMeta("swept.s3-main", "1700000000");
    EXPECT_EQ(store.meta("clean"), "1");
    EXPECT_EQ(store.meta("swept.s3-main"), "1700000000");
    store.setMeta("swept.s3-main", std::nullopt);
    EXPECT_EQ(store.meta("swept.s3-main"), std::nullopt);
    EXPECT_NO_THROW(store.setMeta("never-there", std::nullopt));
    EXPECT_EQ(store.db()->scalar("SELECT count(*) FROM meta"), 1);
    // The item store's counter is an integer, so it reads as absent here.
    store.db()->run("INSERT INTO meta (key, value) VALUES ('item-sequence', 1) ON CONFLICT(key) DO UPDATE SET value = "
                    "value + 1");
    EXPECT_EQ(store.db()->scalar("SELECT value FROM meta WHERE key = 'item-sequence'"), 1);
    EXPECT_EQ(store.meta("item-sequence"), std::nullopt);
    // Values are bound, never spliced: quotes stay text.
    store.setMeta("folder.name", "Bob's \"files\"; DROP TABLE meta;--");
    EXPECT_EQ(store.meta("folder.name"), "Bob's \"files\"; DROP TABLE meta;--");
}

TEST_F(RoomStoreTest, ReaderWithoutMetaTableReadsAbsent) {
    fs::create_directories(file.parent_path());
    sqlite3Cli(file, "CREATE TABLE files (id INTEGER PRIMARY KEY);");
    RoomStore reader(file, true);
    EXPECT_EQ(reader.meta("clean"), std::nullopt);
}

TEST_F(RoomStoreTest, ReadersSeeTheWritersCommitsThroughChangeStamps) {
    RoomStore writer(file, false);
    RoomStore reader(file, true);
    const auto before = reader.db()->changeStamp();
    writer.setMeta("clean", "0");
    const auto after = reader.db()->changeStamp();
    EXPECT_NE(after.others, before.others);
    EXPECT_EQ(after.own, before.own);
    EXPECT_EQ(reader.meta("clean"), "0");
    // And the writer sees a commit made by another process.
    const auto writerBefore = writer.db()->changeStamp();
    sqlite3Cli(file, "INSERT INTO meta (key, value) VALUES ('stubs', '1');");
    EXPECT_NE(writer.db()->changeStamp().others, writerBefore.others);
    EXPECT_EQ(writer.meta("stubs"), "1");
}
