/*
 * Checks how a room store writes a copy of its record to a separate SQLite file, and how it keeps
 * the rows that track such copies. A shared fixture fills a store with known files, links, a blob,
 * a provider and rows that a copy must leave out. Tests then call makeCopy on a staging folder and
 * read the result with the sqlite3 command line tool, so the copy is judged by what another
 * program finds on disk. The last tests stay inside the store, covering garbage bookkeeping and
 * the pending write counters.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <sqlite3.h>

#include "core/record/RoomStore.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;
namespace fs = std::filesystem;

namespace {

constexpr std::int64_t T = 1'700'000'000;

// Runs the sqlite3 tool on a file, as someone reading a copy from a storage would.
std::string tool(const fs::path& file, const std::string& sql) {
    // Both arguments are quoted because the SQL holds spaces and single quotes that the shell
    // would otherwise split or strip.
    const auto result = vornhale::testing::run("sqlite3 -batch " + vornhale::testing::shellQuote(file.string()) + " " +
                                               vornhale::testing::shellQuote(sql));
    // An EXPECT only records the failure, and the output is still returned, so the caller's
    // comparison also shows what the tool said.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

// Directory order is unspecified, hence the sort. Dot files and side files such as a -wal are
// listed too, which lets a test prove that nothing lies beside the copy.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Collapses the tool's column layout to single spaces.
std::string words(const std::string& text) {
    std::string out;
    bool gap = false;
    for (const char c : text) {
        if (c == ' ' || c == '\n' || c == '\t') {
            // A gap counts only once something has been written, so leading blanks vanish. A
            // trailing gap is never written out, since no character follows it: "  blobs
            // files\n" becomes "blobs files".
            gap = !out.empty();
            continue;
        }
        if (gap) out += ' ';
        gap = false;
        out += c;
    }
    return out;
}

class RecordCopyTest : public ::testing::Test {
protected:
    // Declared first because the store and both paths below are built from it, and members are
    // initialised in declaration order.
    TempDir dir{"vornhale-copy"};
    RoomStore store{dir / "Room" / "state.sqlite", false};
    fs::path staging = dir / "staging";
    fs::path destination = staging / ".vornhale-state.sqlite";

    void SetUp() override {
        // The folder has to exist beforehand, as makeCopy fails when its target folder is missing.
        fs::create_directories(staging);
        // Ids follow the order of the list, so shared/main.bin gets 4, the id that the links and
        // the attached blob below refer to.
        std::uint64_t id = 1;
        for (const char* path : {"docs/a.txt", "docs/b.txt", "private/key.pem", "shared/main.bin"}) {
            FileRecord r;
            r.id = id++;
            r.path = path;
            r.size = 10;
            r.used = T;
            r.changed = T;
            store.save(r);
        }
        // File 4 has a second name inside the private folder.
        store.setLinks(4, {"shared/main.bin", "private/also.bin"});
        BlobRecord b;
        b.hash = "h4";
        b.size = 10;
        b.provider = "s3";
        b.key = "shared/main~h4.bin";
        store.save(b, T);
        store.attach(4, "h4", 10, 1, T);
        store.saveProviders({ProviderConfig{"s3", ProviderKind::s3, "Main", {{"bucket", "b"}}}});
        store.setMeta("folder.name", "Work");
        // This event, the garbage entry and the copy row after it belong to the store alone. They
        // give the tests something that must stay out of a copy and yet survive in the store.
        store.log(RoomEvent{
            .id = 0, .time = dateNow(), .kind = RoomEvent::Kind::uploaded, .path = "x", .detail = "", .bytes = 1});
        store.addGarbage("s3", "old", std::nullopt);
        store.saveRecordCopy({"s3", ".vornhale-state.sqlite", std::nullopt, "abc", T});
        // The File Provider item store's own tables in the same file.
        store.db()->execute("CREATE TABLE items (id TEXT PRIMARY KEY, parent TEXT, sequence INTEGER);"
                            "CREATE INDEX items_parent ON items(parent);"
                            "CREATE INDEX items_sequence ON items(sequence);"
                            "CREATE TABLE removed_items (id TEXT PRIMARY KEY, sequence INTEGER);"
                            "INSERT INTO items VALUES ('i1', NULL, 1);");
    }
};

TEST_F(RecordCopyTest, CopyHoldsOnlyTheRecordTablesAndIsOneSoundFile) {
    store.makeCopy(destination);

    EXPECT_EQ(namesIn(staging), std::vector<std::string>{".vornhale-state.sqlite"});
    EXPECT_EQ(words(tool(destination, ".tables")), "blobs files links meta providers");
    // Write-ahead mode is stored in the database file itself, so a copy still in that mode would
    // make its reader create side files. In delete mode the single file is enough.
    EXPECT_EQ(words(tool(destination, "PRAGMA journal_mode;")), "delete");
    EXPECT_EQ(words(tool(destination, "PRAGMA integrity_check;")), "ok");
    // Dropping a table takes its indexes along, so neither items_parent nor items_sequence may
    // remain.
    EXPECT_EQ(words(tool(destination, "SELECT name FROM sqlite_master WHERE type = 'index' AND name LIKE 'items%';")),
              "");
    EXPECT_EQ(words(tool(destination, "SELECT id || ':' || path FROM files ORDER BY id;")),
              "1:docs/a.txt 2:docs/b.txt 3:private/key.pem 4:shared/main.bin");
    EXPECT_EQ(words(tool(destination, "SELECT id || ':' || path FROM links ORDER BY path;")),
              "4:private/also.bin 4:shared/main.bin");
    EXPECT_EQ(words(tool(destination, "SELECT value FROM meta WHERE key = 'folder.name';")), "Work");
    EXPECT_EQ(words(tool(destination, "SELECT detail FROM providers;")), R"({"bucket":"b"})");
    // Reading it left nothing beside it either.
    EXPECT_EQ(namesIn(staging), std::vector<std::string>{".vornhale-state.sqlite"});

    // The store's own record is untouched.
    EXPECT_EQ(store.events(10).size(), 1u);
    EXPECT_EQ(store.garbage(10).size(), 1u);
    EXPECT_EQ(store.recordCopies().size(), 1u);
}

// File 4 is the case that matters: its main path is under shared/, but its second name
// private/also.bin matches, so the file row and both link rows go.
TEST_F(RecordCopyTest, AFileLeavesTheCopyWithAllItsNamesWhenAnyNamePassesTheTest) {
    std::vector<std::string> asked;
    store.makeCopy(destination, [&](const std::string& path) {
        asked.push_back(path);
        // With position 0, rfind can match only at the very start, which makes this a prefix test.
        return path.rfind("private/", 0) == 0;
    });
    EXPECT_EQ(words(tool(destination, "SELECT id || ':' || path FROM files ORDER BY id;")),
              "1:docs/a.txt 2:docs/b.txt");
    EXPECT_EQ(words(tool(destination, "SELECT count(*) FROM links;")), "0");
    EXPECT_EQ(words(tool(destination, "SELECT hash FROM blobs;")), "h4") << "its content row stays";
    EXPECT_EQ(words(tool(destination, "PRAGMA integrity_check;")), "ok");
    std::sort(asked.begin(), asked.end());
    // Four questions come from the file rows and two from the link rows, so shared/main.bin,
    // present in both, is asked about twice.
    EXPECT_EQ(asked, (std::vector<std::string>{"docs/a.txt", "docs/b.txt", "private/also.bin", "private/key.pem",
                                               "shared/main.bin", "shared/main.bin"}));
}

TEST_F(RecordCopyTest, LeftoversOfAnInterruptedCopyAreNotReplayedIntoTheNewOne) {
    // An earlier copy cut short: its pages still only in its write-ahead log, which SQLite
    // would apply to whatever database file it next finds under that name.
    {
        SQLiteDatabase earlier(destination, false);
        // Closing the last connection normally moves the log into the database and deletes it.
        // Switching that off leaves the -wal file behind, as a killed process would.
        ASSERT_EQ(sqlite3_db_config(earlier.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr), SQLITE_OK);
        // Without automatic checkpoints the pages stay in the log however many rows are inserted.
        earlier.execute("PRAGMA wal_autocheckpoint=0; CREATE TABLE files (id INTEGER PRIMARY KEY, path TEXT);"
                        "CREATE TABLE stale (x);");
        // Ids 1000 to 1199 stay clear of the fixture's 1 to 4, so stale rows would add to the
        // final count of 4 instead of colliding.
        for (int i = 0; i < 200; ++i) earlier.run("INSERT INTO files (id, path) VALUES (?, ?)", 1000 + i, "stale");
    }
    ASSERT_TRUE(fs::exists(destination.string() + "-wal"));
    ASSERT_GT(fs::file_size(destination.string() + "-wal"), 0u);
    vornhale::testing::writeText(destination.string() + "-journal", std::string(4096, '\x5a'));

    store.makeCopy(destination);

    EXPECT_EQ(namesIn(staging), std::vector<std::string>{".vornhale-state.sqlite"});
    EXPECT_EQ(words(tool(destination, "PRAGMA integrity_check;")), "ok");
    EXPECT_EQ(words(tool(destination, ".tables")), "blobs files links meta providers");
    EXPECT_EQ(words(tool(destination, "SELECT count(*) FROM files WHERE path = 'stale';")), "0");
    EXPECT_EQ(words(tool(destination, "SELECT count(*) FROM files;")), "4");
}

TEST_F(RecordCopyTest, CopyTakesTheCommittedStateWhileTheStoreWrites) {
    // The copy is made while this transaction is open. It must show the last committed value,
    // "Work", and the store shows the new one once the transaction has ended.
    store.db()->transaction([&] {
        store.setMeta("folder.name", "Uncommitted");
        store.makeCopy(destination);
    });
    EXPECT_EQ(words(tool(destination, "SELECT value FROM meta WHERE key = 'folder.name';")), "Work");
    EXPECT_EQ(store.meta("folder.name"), "Uncommitted");
}

// The filter callback serves as a hook here: it runs when the copy is already on disk but makeCopy
// has not yet finished.
TEST_F(RecordCopyTest, ACopyDamagedWhileItIsMadeFails) {
    bool damaged = false;
    EXPECT_THROW(store.makeCopy(destination,
                                [&](const std::string&) -> bool {
                                    if (!damaged) {
                                        // Everything after the file header overwritten on disk.
                                        const auto size = fs::file_size(destination);
                                        auto bytes = vornhale::testing::readText(destination);
                                        // An SQLite header is 100 bytes long. Keeping it leaves
                                        // the file recognisable as a database while its contents
                                        // are ruined.
                                        std::fill(bytes.begin() + 100, bytes.end(), '\x5a');
                                        EXPECT_EQ(bytes.size(), size);
                                        vornhale::testing::writeText(destination, bytes);
                                        damaged = true;
                                    }
                                    // No path is filtered out, so the expected error stems from
                                    // the damage alone.
                                    return false;
                                }),
                 SQLiteError);
    // Proves the callback ran; otherwise an unrelated SQLiteError could satisfy the check above.
    EXPECT_TRUE(damaged);
}

TEST_F(RecordCopyTest, CopyIntoAMissingFolderFails) {
    EXPECT_THROW(store.makeCopy(dir / "missing" / "copy.sqlite"), SQLiteError);
}

TEST_F(RecordCopyTest, TrimmingDropsTablesWhateverTheirName) {
    // The table is really named odd "name", with a space and quotes, so removing it works only if
    // the name is escaped properly.
    store.db()->execute("CREATE TABLE \"odd \"\"name\" (x)");
    store.makeCopy(destination);
    EXPECT_EQ(words(tool(destination, ".tables")), "blobs files links meta providers");
    EXPECT_EQ(RoomStore::copyTables(), (std::set<std::string>{"blobs", "files", "links", "meta", "providers"}));
}

TEST_F(RecordCopyTest, CopyRowsAreReplacedPerStorageAndDroppedIntoGarbage) {
    // Same storage and key as the copy saved below, though with another reference. Saving that
    // copy takes this entry out of the garbage, while the dav entry stays because it belongs to a
    // different storage.
    store.addGarbage("s3", "copy-v2", "g-ref");
    store.addGarbage("dav", "copy-v2", "other");
    const RoomStore::RecordCopy second{"s3", "copy-v2", "ref-2", "def", T + 10};
    // Replaces the s3 row from the fixture. The replaced copy's key does not turn up in the
    // garbage, unlike that of a dropped copy.
    store.saveRecordCopy(second);
    EXPECT_EQ(store.recordCopies(), std::vector<RoomStore::RecordCopy>{second});
    EXPECT_EQ(store.db()->query("SELECT fold FROM copies")[0][0].text(), "copy-v2");

    auto garbage = store.garbage(10);
    std::sort(garbage.begin(), garbage.end(), [](const auto& a, const auto& b) { return a.key < b.key; });
    EXPECT_EQ(garbage,
              (std::vector<RoomStore::StoredObject>{{"dav", "copy-v2", "other"}, {"s3", "old", std::nullopt}}));

    // Dropping a storage that has no copy row changes nothing.
    store.dropRecordCopy("nobody");
    EXPECT_EQ(store.recordCopies().size(), 1u);
    store.dropRecordCopy("s3");
    EXPECT_TRUE(store.recordCopies().empty());
    // The two entries left from before plus the copy just dropped.
    EXPECT_EQ(store.garbage(10).size(), 3u);
    EXPECT_EQ(store.keyStatus("s3", "copy-v2", std::nullopt), RoomStore::KeyStatus::reusable);
}

TEST_F(RecordCopyTest, PendingWritesLeaveUsedTimesOut) {
    const auto before = store.pendingWrites();
    // Changing only the used time must leave both counters as they were, whereas the later setDue
    // raises own by exactly one.
    store.setUsed(1, T + 100);
    store.setUsed(2, T + 100);
    EXPECT_EQ(store.pendingWrites(), before);
    store.setDue(1, 5);
    const auto after = store.pendingWrites();
    EXPECT_EQ(after.own, before.own + 1);
    EXPECT_EQ(after.others, before.others);
}

} // namespace
