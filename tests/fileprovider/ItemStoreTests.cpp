// The item tables on a real state database made by RoomStore, read back with the sqlite3 tool.
#include "fileprovider/ItemStore.hpp"

#include <limits>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>

#include "ReplicaFolder.hpp"

using namespace vornhale;
using vornhale::testing::bytesOf;
using vornhale::testing::ReplicaFolder;

namespace {

// Rows go in by two routes: add uses ItemStore::insert and lets the store pick the id, while
// putRow writes SQL directly to fix both id and sequence. Checks made through sql() read the
// tables without ItemStore, so a fault shared by its reading and writing cannot hide.
class ItemStoreTest : public ReplicaFolder {
protected:
    // A row with a chosen id and sequence, as an older run could have left it.
    void putRow(std::int64_t id, std::int64_t sequence, ItemRecord::Kind kind = ItemRecord::Kind::file,
                std::int64_t parent = ItemRecord::root) {
        // The name follows from the id, so row 10 is "row10". Columns not listed take the table's
        // defaults, and mode is among them, which lets this insert work on a table without that
        // column.
        store->db()->run("INSERT INTO items (id, parent, name, kind, type, flags, sequence) VALUES (?, ?, ?, ?, "
                         "'public.data', 0, ?)",
                         id, parent, "row" + std::to_string(id), static_cast<std::int64_t>(kind), sequence);
    }
    // The sequence in the record is stored as it stands; inserting draws no number, so a record
    // left at 0 stays there until it is touched.
    std::int64_t add(ItemRecord record) { return items().insert(record); }
    // Keeps the order of the records, so comparisons check the order as well as the contents.
    static std::vector<std::int64_t> ids(const std::vector<ItemRecord>& records) {
        std::vector<std::int64_t> out;
        for (const auto& r : records) out.push_back(r.id);
        return out;
    }
    std::map<std::string, std::int64_t> visited() {
        std::map<std::string, std::int64_t> paths;
        // Keyed by path: if two rows show the same path, only the one visited last remains.
        items().eachItem([&](const ItemRecord& r, const std::string& path) { paths[path] = r.id; });
        return paths;
    }
};

} // namespace

TEST_F(ItemStoreTest, ANewDatabaseStartsTheSequenceAtZero) {
    EXPECT_EQ(items().sequence(), 0);
    const ItemAnchor current{items().sequence(), std::numeric_limits<std::int64_t>::max()};
    EXPECT_EQ(vornhale::testing::text(current.data()), "0.9223372036854775807");
    // Reading the sequence writes nothing. A missing meta row stands for 0, and the first
    // nextSequence creates it.
    EXPECT_EQ(sql("SELECT count(*) FROM meta WHERE key = 'item-sequence'"), "0");
    EXPECT_EQ(items().nextSequence(), 1);
    EXPECT_EQ(items().nextSequence(), 2);
    EXPECT_EQ(items().sequence(), 2);
    EXPECT_EQ(sql("SELECT value FROM meta WHERE key = 'item-sequence'"), "2");
    // Pins the columns and their order, so any change to the table has to be made here too.
    EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM pragma_table_info('items')"),
              "id,parent,name,kind,type,size,created,modified,last_used,flags,target,attributes,tags,type_creator,"
              "content_version,metadata_version,sequence,origin,keeps_stash,package,mode");
    EXPECT_EQ(sql("SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'index' AND "
                  "tbl_name = 'items' ORDER BY name)"),
              "items_parent,items_sequence");
    // Opening again changes nothing.
    open();
    // A second opening must neither reset the counter nor draw from it.
    EXPECT_EQ(items().sequence(), 2);
}

TEST_F(ItemStoreTest, EveryFieldSurvivesAWriteAndARead) {
    ItemRecord r(0, ItemRecord::root, "Letter.txt", ItemRecord::Kind::file, "public.plain-text", 0x24);
    r.size = 1234;
    // This and the next time differ by 1 and lie far above 2^53, so both would become the same
    // number if they ever passed through a double.
    r.created = 1'600'000'000'000'000'001;
    r.modified = 1'600'000'000'000'000'002;
    r.lastUsed = -5;
    r.target = "unused";
    r.attributes = bytesOf("plist");
    // Includes a zero byte and 255, which would be cut short or rejected if the tags were handled
    // as text.
    r.tags = Bytes{0, 1, 2, 255};
    // 'TEXT' and 'ttxt': the type in the high half, the creator in the low half.
    r.typeAndCreator = (std::int64_t{0x54455854} << 32) | 0x74747874;
    r.contentVersion = 77;
    r.metadataVersion = 9;
    r.sequence = 3;
    r.origin = "proposed-1";
    r.keepsStash = true;
    r.isPackage = true;
    // Octal, with the set-user-ID bit above the usual nine, so the mode must be kept beyond its
    // permission bits.
    r.mode = 04751;
    // The record goes in with id 0; the store assigns the real one, 1 for the first row.
    r.id = add(r);
    EXPECT_EQ(r.id, 1);
    EXPECT_EQ(items().item(r.id), r);
    // Shifting right by 32 leaves the high half, 0x54455854 or 1413830740; masking with 4294967295
    // leaves the low half, 0x74747874 or 1953790068.
    EXPECT_EQ(sql("SELECT type_creator >> 32, type_creator & 4294967295, keeps_stash, package, hex(tags) FROM items"),
              "1413830740|1953790068|1|1|000102FF");

    // An update writes every field back; a missing id changes nothing.
    r.name = "Renamed.txt";
    // Fields that are now empty must overwrite the stored values; an update that skipped them
    // would leave the old ones in place.
    r.created.reset();
    r.tags.reset();
    r.keepsStash = false;
    r.mode.reset();
    items().update(r);
    EXPECT_EQ(items().item(r.id), r);
    ItemRecord ghost = r;
    ghost.id = 99;
    items().update(ghost);
    // An update never inserts, so the unknown id 99 leaves the table at one row.
    EXPECT_EQ(items().item(99), std::nullopt);
    EXPECT_EQ(sql("SELECT count(*) FROM items"), "1");
}

TEST_F(ItemStoreTest, ATableMadeBeforeModesWereKeptGainsTheirColumnAndItsRowsHaveNone) {
    putRow(1, 1);
    // Gives the table its older shape. One row is written before the drop and one after it, and
    // opening the store must add the column for both.
    store->db()->execute("ALTER TABLE items DROP COLUMN mode");
    putRow(2, 2);
    open();
    EXPECT_EQ(sql("SELECT count(*) FROM pragma_table_info('items') WHERE name = 'mode'"), "1");
    for (const std::int64_t id : {1, 2}) {
        const auto row = items().item(id);
        ASSERT_TRUE(row) << id;
        EXPECT_EQ(row->mode, std::nullopt) << id;
    }
    auto row = *items().item(2);
    row.mode = 0600;
    items().update(row);
    // Opening once more, now with the column present, must not add it again or lose the value just
    // written.
    open();
    EXPECT_EQ(items().item(2)->mode, std::optional<std::int64_t>(0600));
    // Octal 0600 is 384 in decimal. quote() prints NULL as a word, which tells a missing mode from
    // an empty text.
    EXPECT_EQ(sql("SELECT id, quote(mode) FROM items ORDER BY id"), "1|NULL\n2|384");
}

TEST_F(ItemStoreTest, RowsOfUnexpectedTypesReadAsDefaults) {
    // SQLite keeps a value that does not convert to its column's type, so text and blobs can sit
    // in integer columns. Reading such a row must give defaults and not fail.
    store->db()->run("INSERT INTO items (id, parent, name, kind, type, size, flags, metadata_version, keeps_stash, "
                     "package, created) VALUES (5, 'x', X'07', 'odd', X'03', 'big', 0, 'one', 2, 'yes', 'soon')");
    const auto r = items().item(5);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->parent, 0);
    EXPECT_EQ(r->name, "");
    EXPECT_EQ(r->kind, ItemRecord::Kind::folder);
    EXPECT_EQ(r->type, "");
    EXPECT_EQ(r->size, 0);
    // The default here is 1, not 0, the same version a freshly added row has.
    EXPECT_EQ(r->metadataVersion, 1);
    // The stored 2 is an integer, but it does not count as true.
    EXPECT_FALSE(r->keepsStash);
    EXPECT_FALSE(r->isPackage);
    EXPECT_EQ(r->created, std::nullopt);
    store->db()->run("UPDATE items SET kind = 9 WHERE id = 5");
    // The number 9 reads as a file while the text 'odd' read as a folder, so the two fallbacks
    // differ.
    EXPECT_EQ(items().item(5)->kind, ItemRecord::Kind::file);
}

TEST_F(ItemStoreTest, IdsAreNeverHandedOutAgain) {
    const auto first = add(file("a"));
    items().remove(first, false);
    // The removed row had the highest id, which a plain SQLite rowid would hand out again. Here
    // the next id is one higher, so an identifier never comes to mean another item.
    EXPECT_EQ(add(file("b")), first + 1);
    // Removed with false, so no trace is kept for the change feed.
    EXPECT_EQ(sql("SELECT count(*) FROM removed_items"), "0");
}

// Sorted by sequence and then id, the rows stand as (0,20), (4,4), (5,10), (5,11), (6,1).
TEST_F(ItemStoreTest, ChangesFollowSequenceThenId) {
    putRow(10, 5);
    putRow(11, 5);
    putRow(1, 6);
    putRow(4, 4);
    putRow(20, 0);
    // Row 11 shares the anchor's sequence and has a larger id; row 1 follows despite its small id
    // because its sequence is higher.
    EXPECT_EQ(ids(items().changes({5, 10}, 100)), (std::vector<std::int64_t>{11, 1}));
    // A batch cut anywhere goes on from its last row.
    // Rows never stamped stay out of the feed from the start.
    const auto first = items().changes({0, std::numeric_limits<std::int64_t>::max()}, 2);
    // Starting at (0, largest id) skips row 20, whose sequence is 0, and the limit of two cuts the
    // batch at (5,10).
    EXPECT_EQ(ids(first), (std::vector<std::int64_t>{4, 10}));
    EXPECT_EQ(ids(items().changes({first.back().sequence, first.back().id}, 2)), (std::vector<std::int64_t>{11, 1}));
    // An anchor that names the last row has nothing after it.
    EXPECT_TRUE(items().changes({6, 1}, 10).empty());
}

TEST_F(ItemStoreTest, RemovalsAreReportedFromTheAnchorsSequenceOn) {
    store->db()->run("INSERT INTO removed_items (id, sequence) VALUES (1, 4), (2, 5), (3, 6)");
    // The id half, 123, has no effect on removals; only the sequence counts.
    const ItemAnchor anchor{5, 123};
    EXPECT_EQ(items().removals(anchor), (std::vector<std::int64_t>{2, 3}));
    // Drops only removals before sequence 5. Those at 5 stay, because a later call with the same
    // anchor must still report them.
    items().forgetRemovals(anchor);
    EXPECT_EQ(sql("SELECT group_concat(id || ':' || sequence, ',') FROM removed_items ORDER BY id"), "2:5,3:6");

    // A reported removal takes a sequence of its own.
    const auto id = add(file("gone"));
    items().remove(id, true);
    // The counter was still at 0, since the removals above were written by SQL, so this removal
    // draws 1.
    EXPECT_EQ(sql("SELECT sequence FROM removed_items WHERE id = " + std::to_string(id)), "1");
    EXPECT_EQ(items().item(id), std::nullopt);
}

TEST_F(ItemStoreTest, TouchingFilesStampsThemAllWithOneSequence) {
    const auto a = add(file("a")), b = add(file("b")), c = add(file("c"));
    const auto dir = add(folder("dir"));
    const auto link = add(symlink("link", "a"));
    items().touchFiles();
    // Each entry is id, sequence and metadata version. The three files share sequence 1 and go
    // from version 1 to 2, while the folder and the link keep 0 and 1.
    EXPECT_EQ(sql("SELECT group_concat(id || ':' || sequence || ':' || metadata_version, ',') FROM items ORDER BY id"),
              std::to_string(a) + ":1:2," + std::to_string(b) + ":1:2," + std::to_string(c) + ":1:2," +
                  std::to_string(dir) + ":0:1," + std::to_string(link) + ":0:1");
    // Two touches never share a number.
    items().touch(a);
    items().touch(dir);
    EXPECT_EQ(items().item(a)->sequence, 2);
    EXPECT_EQ(items().item(a)->metadataVersion, 3);
    EXPECT_EQ(items().item(dir)->sequence, 3);
    items().touch(4242); // no row: nothing but a used number
    // The touch of the unknown id drew a number, but no row holds it, so the highest stored
    // sequence is still 3.
    EXPECT_EQ(sql("SELECT max(sequence) FROM items"), "3");
}

TEST_F(ItemStoreTest, PathsOfTheContainersTheTrashAndPackages) {
    const auto docs = add(folder("Docs"));
    // A package is stored with ".pkgf" after its name, and paths and visibleName leave that ending
    // out, so "Report.key.pkgf" is seen as "Report.key".
    auto package = folder("Report.key.pkgf", docs);
    package.isPackage = true;
    const auto pkg = add(package);
    const auto inside = add(file("index.xml", pkg));
    const auto trashed = add(file("old.txt", ItemRecord::trash));
    const auto orphan = add(file("lost.txt", 999));
    // The root has the empty path, which is not the same as no path: rows with a missing parent
    // and unknown ids give nullopt.
    EXPECT_EQ(items().path(ItemRecord::root), "");
    EXPECT_EQ(items().path(ItemRecord::trash), ".Trash");
    EXPECT_EQ(items().path(trashed), ".Trash/old.txt");
    EXPECT_EQ(items().path(orphan), std::nullopt);
    EXPECT_EQ(items().path(555), std::nullopt);
    EXPECT_EQ(items().path(pkg), "Docs/Report.key");
    EXPECT_EQ(items().path(inside), "Docs/Report.key/index.xml");
    EXPECT_EQ(items().item(pkg)->visibleName(), "Report.key");

    EXPECT_EQ(items().itemAtPath("Docs/Report.key")->id, pkg);
    // Empty components are dropped, so leading, doubled and trailing slashes make no difference.
    EXPECT_EQ(items().itemAtPath("/Docs//Report.key/index.xml/")->id, inside);
    EXPECT_EQ(items().itemAtPath(".Trash/old.txt")->id, trashed);
    // The root and the trash have paths but no rows, so looking them up gives no item.
    EXPECT_EQ(items().itemAtPath(""), std::nullopt);
    EXPECT_EQ(items().itemAtPath("/"), std::nullopt);
    EXPECT_EQ(items().itemAtPath(".Trash"), std::nullopt);
    // ".Trash" is the trash only as the first component.
    EXPECT_EQ(items().itemAtPath("Docs/.Trash"), std::nullopt);
    const auto innerTrash = add(folder(".Trash", docs));
    EXPECT_EQ(items().itemAtPath("Docs/.Trash")->id, innerTrash);
    // The marked name of a row that is no package does not stand for the plain one.
    add(folder("Plain.pkgf", docs));
    EXPECT_EQ(items().itemAtPath("Docs/Plain"), std::nullopt);
    // A row named exactly wins over the package.
    const auto exact = add(file("Report.key", docs));
    // Two rows now show the path "Docs/Report.key". The file that carries the name exactly is
    // found, and the package is hidden from this lookup.
    EXPECT_EQ(items().itemAtPath("Docs/Report.key")->id, exact);

    // The visits show the same paths.
    const auto paths = visited();
    // Only the path inside the package is checked, since "Docs/Report.key" itself now belongs to
    // two rows and the map keeps one.
    EXPECT_EQ(paths.at("Docs/Report.key/index.xml"), inside);
    EXPECT_EQ(paths.at(".Trash/old.txt"), trashed);
    // A row without a path is left out of the visits and does not end them.
    EXPECT_EQ(paths.count("lost.txt"), 0u);
}

TEST_F(ItemStoreTest, BrokenAndEndlessChainsAreLeftOut) {
    const auto a = add(folder("a"));
    const auto b = add(folder("b", a));
    const auto inB = add(file("x", b));
    // a and b point at each other: no chain reaches the root.
    auto top = *items().item(a);
    // The update stores the loop without complaint, so it is the path lookup that has to stop by
    // itself.
    top.parent = b;
    items().update(top);
    EXPECT_EQ(items().path(inB), std::nullopt);
    EXPECT_EQ(items().path(a), std::nullopt);
    // A chain of 1024 folders is too deep; one of 1023 is not.
    std::int64_t parent = ItemRecord::root;
    std::vector<std::int64_t> chain;
    // One transaction for the whole chain avoids a commit for each of the 1024 rows.
    store->db()->transaction([&] {
        // Each new folder becomes the parent of the next, so chain[i] lies i + 1 levels below the
        // root.
        for (int i = 0; i < 1024; ++i) chain.push_back(parent = add(folder("d", parent)));
    });
    EXPECT_TRUE(items().path(chain[1022]).has_value());
    // 1023 names of one letter and the 1022 slashes between them make 2045 characters.
    EXPECT_EQ(items().path(chain[1022])->size(), 1023u * 2 - 1);
    EXPECT_EQ(items().path(chain[1023]), std::nullopt);
    // For files the limit counts the folders above them: "deep" has 1023 and is visited, "deeper"
    // has 1024 and is not.
    const auto deep = add(file("deep", chain[1022]));
    const auto deeper = add(file("deeper", chain[1023]));
    std::set<std::int64_t> files;
    items().eachFile([&](std::int64_t id, const std::string&, std::int64_t, std::int64_t) { files.insert(id); });
    EXPECT_TRUE(files.contains(deep));
    EXPECT_FALSE(files.contains(deeper));
    EXPECT_FALSE(files.contains(inB));
}

TEST_F(ItemStoreTest, DescendantsGoThroughFoldersOnly) {
    const auto top = add(folder("top"));
    const auto sub = add(folder("sub", top));
    const auto f1 = add(file("f1", top));
    const auto f2 = add(file("f2", sub));
    const auto link = add(symlink("l", "f1", sub));
    add(file("under-a-file", f1)); // a file has no contents to visit
    std::map<std::int64_t, ItemRecord::Kind> below;
    for (const auto& d : items().descendants(top)) below[d.id] = d.kind;
    // The starting folder is not among its own descendants, and neither is the row whose parent is
    // a file.
    EXPECT_EQ(below, (std::map<std::int64_t, ItemRecord::Kind>{{sub, ItemRecord::Kind::folder},
                                                               {f1, ItemRecord::Kind::file},
                                                               {f2, ItemRecord::Kind::file},
                                                               {link, ItemRecord::Kind::symlink}}));
    EXPECT_TRUE(items().hasChildren(top));
    EXPECT_FALSE(items().hasChildren(f2));
    EXPECT_EQ(ids(items().children(top, 0, 10)), (std::vector<std::int64_t>{sub, f1}));
    // The second argument is the id to continue after and is itself left out, which is how pages
    // of children follow one another.
    EXPECT_EQ(ids(items().children(top, sub, 10)), (std::vector<std::int64_t>{f1}));
    EXPECT_EQ(items().child(sub, "f2")->id, f2);
    // Names are matched by exact case.
    EXPECT_EQ(items().child(sub, "F2"), std::nullopt);
}

TEST_F(ItemStoreTest, VisitsPageThroughEveryRow) {
    std::vector<std::int64_t> folders;
    store->db()->transaction([&] {
        for (int i = 0; i < 3; ++i) folders.push_back(add(folder("f" + std::to_string(i))));
        for (int i = 0; i < 4200; ++i) {
            // The number i is stored as the size and repeated in the name and parent, so the visit
            // can work out the expected path from the size alone.
            auto r = file("n" + std::to_string(i), folders[i % 3], i);
            r.contentVersion = 1000 + i;
            add(r);
        }
    });
    std::int64_t count = 0, last = 0;
    bool ordered = true;
    items().eachHostFile([&](std::int64_t id, const std::string& path, const HostFile& facts) {
        // Ids that only rise prove that no row is visited twice, and together with the final count
        // that none is skipped.
        ordered = ordered && id > last;
        last = id;
        const int i = static_cast<int>(facts.size);
        // Size 7, for example, belongs to folder 7 % 3 = 1, so the path is "f1/n7" and both times
        // are 1007.
        EXPECT_EQ(path, "f" + std::to_string(i % 3) + "/n" + std::to_string(i));
        EXPECT_EQ(facts.mtime, 1000 + i);
        // The content version stands in for both times, and the link count is 1.
        EXPECT_EQ(facts.ctime, 1000 + i);
        EXPECT_EQ(facts.links, 1);
        EXPECT_EQ(facts.allocated, std::nullopt);
        ++count;
    });
    EXPECT_EQ(count, 4200);
    EXPECT_TRUE(ordered);
    // The 4200 files and the three folders; eachItem visits folders as well.
    EXPECT_EQ(visited().size(), 4203u);

    // The body's error ends the walk and passes on.
    int seen = 0;
    EXPECT_THROW(items().eachItem([&](const ItemRecord&, const std::string&) {
        if (++seen == 1500) throw std::runtime_error("enough");
    }),
                 std::runtime_error);
    // The count stops exactly at the throwing call, so no further row was handed out after the
    // error.
    EXPECT_EQ(seen, 1500);
}

TEST_F(ItemStoreTest, TheSchemaJoinsATransactionAlreadyOpen) {
    const auto other = dir / "other.sqlite";
    auto db = std::make_shared<SQLiteDatabase>(other, false);
    // SQLite refuses to begin a transaction inside another, so building the store here works only
    // if its table setup joins the one that is open.
    db->transaction([&] {
        ItemStore inner(db);
        inner.insert(file("x"));
        EXPECT_EQ(inner.nextSequence(), 1);
    });
    // Read from outside the connection after the commit, which shows that the tables and the row
    // were both saved.
    EXPECT_EQ(vornhale::testing::sqliteReadOnly(other, "SELECT count(*) FROM items").output, "1");
}

TEST(ItemAnchorTest, TheByteFormReadsBack) {
    struct Case {
        std::string text;
        std::optional<ItemAnchor> anchor;
    };
    const std::vector<Case> cases = {
        {"12.34", ItemAnchor{12, 34}},
        {"0.9223372036854775807", ItemAnchor{0, std::numeric_limits<std::int64_t>::max()}},
        {"+5.-7", ItemAnchor{5, -7}},
        {"..12..34.", ItemAnchor{12, 34}}, // empty parts are dropped
        {"-9223372036854775808.0", ItemAnchor{std::numeric_limits<std::int64_t>::min(), 0}},
        {"12", std::nullopt},
        {"12.34.56", std::nullopt},
        {"a.b", std::nullopt},
        {"", std::nullopt},
        {"1 .2", std::nullopt},
        {"+.2", std::nullopt},
        {"9223372036854775808.1", std::nullopt},
        {"1.99999999999999999999", std::nullopt},
        {"\xff.1", std::nullopt}, // not UTF-8
        {"\xd9\xa1.2", std::nullopt}, // another script's digit
    };
    // A form is accepted only with exactly two non-empty parts that each fit in a signed 64-bit
    // integer. A sign may lead the digits but cannot stand alone, and the refused texts give no
    // anchor instead of a partly read one.
    for (const auto& c : cases)
        EXPECT_EQ(ItemAnchor::from(bytesOf(c.text)), c.anchor) << c.text;
    EXPECT_EQ(vornhale::testing::text(ItemAnchor{42, 7}.data()), "42.7");
    EXPECT_EQ(ItemAnchor::from(ItemAnchor{-3, 9}.data()), (ItemAnchor{-3, 9}));
    EXPECT_LT((ItemAnchor{5, 10}), (ItemAnchor{5, 11}));
    // The sequence decides first, so (5,99) comes before (6,1); the id counts only between equal
    // sequences.
    EXPECT_LT((ItemAnchor{5, 99}), (ItemAnchor{6, 1}));
}
