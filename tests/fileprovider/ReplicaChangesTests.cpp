// The item changes the system asks of the replica, with a real engine (not running) hearing
// of them, on a real state database read back with the sqlite3 tool.
#include "fileprovider/Replica.hpp"

#include <sys/stat.h>
#include <fcntl.h>

#include <cerrno>
#include <limits>

#include <gtest/gtest.h>

#include "ReplicaFolder.hpp"
#include "storage/MemorySecretStore.hpp"

using namespace vornhale;
using vornhale::testing::errnoOf;
using vornhale::testing::ReplicaFolder;
using vornhale::testing::readText;
using vornhale::testing::writeText;

namespace {

// Puts a replica, its item store and a room engine on one state database, then checks each change
// in three places: the item rows, the stash files and the engine's own file rows. The base SetUp
// has to run first, because it opens the store and replica the engine is built on. The engine is
// never started, so nothing uploads and a test that needs a synced file saves that state itself.
// itemsChanged counts the calls of the replica's itemsDidChange hook, and refuse makes a chosen
// kind of statement fail so that rollbacks can be seen.
class ReplicaChangesTest : public ReplicaFolder {
protected:
    std::shared_ptr<RoomEngine> engine;
    int itemsChanged = 0;

    void SetUp() override {
        ReplicaFolder::SetUp();
        RoomConfig room{"R1", "Docs", MountKind::fileProvider, "", {}};
        engine = RoomEngine::create(layout, room, {}, false, replica, std::make_shared<MemorySecretStore>(),
                                    RoomEngine::Options(), store);
        // The link goes both ways: create was handed the replica, and this hands the replica the
        // engine that is to hear of its changes. The tests that look at row() depend on it.
        replica->setEngine(engine);
        replica->itemsDidChange = [this] { ++itemsChanged; };
    }
    void TearDown() override {
        // The check covers a SetUp that ended before the engine was made.
        if (engine) engine->stop();
    }
    // The engine's file row has the same number as the item, only unsigned. The result is empty
    // when the engine has no row, which is how the tests see that links and deleted files are not
    // recorded.
    std::optional<FileRecord> row(std::int64_t id) { return store->file(static_cast<std::uint64_t>(id)); }
    // Makes the database refuse a statement from now on, as a failing step would.
    void refuse(const std::string& event) {
        // "UPDATE ON items" becomes CREATE TRIGGER refuse BEFORE UPDATE ON items. The trigger is
        // part of the database's schema, so it also binds the store's open connection and stays
        // until dropped; a second call before that fails, as the name is taken. ABORT undoes just
        // the refused statement, so undoing earlier steps of the same change is left to the
        // replica's own transaction. A failing ASSERT here leaves this helper, not the test.
        ASSERT_EQ(vornhale::testing::run("sqlite3 " + vornhale::testing::shellQuote(layout.database().string()) + " " +
                                         vornhale::testing::shellQuote("CREATE TRIGGER refuse BEFORE " + event +
                                                                       " BEGIN SELECT RAISE(ABORT, 'refused'); END;"))
                      .exitCode,
                  0);
    }
    // Gives the case of the ReplicaError a call throws, so that it can be compared with its
    // payload. Other exceptions pass through to the test. When nothing is thrown the returned
    // UnknownContent is a mere filler: the test has already been marked as failed, even if it
    // expected that very case.
    static ReplicaError::Case caseOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const ReplicaError& e) {
            return e.which();
        }
        ADD_FAILURE() << "no ReplicaError";
        return ReplicaError::UnknownContent{};
    }
};

} // namespace

TEST_F(ReplicaChangesTest, ACreatedItemKeepsTheCurrentSequence) {
    items().nextSequence();
    items().nextSequence();
    const auto item = createFile("a.txt", "hello");
    // The two calls above brought the counter to 2; creation stamps the item with that value and
    // does not advance it.
    EXPECT_EQ(item.sequence, 2);
    EXPECT_EQ(items().sequence(), 2);
    // Asking from the current sequence with the highest id finds nothing, although the new item
    // carries that same sequence 2.
    EXPECT_TRUE(items().changes({items().sequence(), std::numeric_limits<std::int64_t>::max()}, 10).empty());
    EXPECT_EQ(items().item(item.id), item);
    // The engine recorded it at once, under the item's id, path and content version.
    const auto recorded = row(item.id);
    ASSERT_TRUE(recorded);
    EXPECT_EQ(recorded->path, "a.txt");
    EXPECT_EQ(recorded->size, 5);
    EXPECT_EQ(recorded->mtime, item.contentVersion);
    EXPECT_EQ(recorded->state, FileState::local);
    EXPECT_EQ(sql("SELECT name, size, sequence FROM items WHERE id = " + std::to_string(item.id)), "a.txt|5|2");
}

TEST_F(ReplicaChangesTest, FilesOfSomeSizeNeedTheirContent) {
    auto t = file("big.bin", ItemRecord::root, 100);
    // The template claims 100 bytes but no content comes with it. The last argument picks the
    // error: a plain creation gives EAGAIN, one that may already exist gives UnknownContent, here
    // with no big.bin in place to take over.
    EXPECT_EQ(errnoOf([&] { replica->create(t, std::nullopt, false); }), EAGAIN);
    EXPECT_EQ(caseOf([&] { replica->create(t, std::nullopt, true); }), ReplicaError::Case(ReplicaError::UnknownContent{}));
    EXPECT_EQ(sql("SELECT count(*) FROM items"), "0");
    // Folders and links need none.
    EXPECT_NO_THROW(replica->create(folder("dir"), std::nullopt, false));
    const auto link = replica->create(symlink("l", "dir"), std::nullopt, false);
    EXPECT_EQ(items().item(link.id)->target, "dir");
    // The link's target lives in its item; the engine gets no row for it.
    EXPECT_EQ(row(link.id), std::nullopt);
}

TEST_F(ReplicaChangesTest, PlacesAndTheirOccupants) {
    const auto docs = replica->create(folder("docs"), std::nullopt, false);
    auto existing = createFile("a.txt", "first", docs.id);
    const auto aFile = createFile("plain.txt", "p");

    // A parent that is a file, or none, is no place.
    EXPECT_EQ(caseOf([&] { replica->create(folder("sub", aFile.id), std::nullopt, false); }),
              ReplicaError::Case(ReplicaError::NoSuchItem{aFile.id}));
    EXPECT_EQ(caseOf([&] { replica->create(folder("sub", 777), std::nullopt, false); }),
              ReplicaError::Case(ReplicaError::NoSuchItem{777}));
    // The trash is never looked at.
    createFile("same.txt", "1", ItemRecord::trash);
    EXPECT_NO_THROW(createFile("same.txt", "2", ItemRecord::trash));

    // A creation takes over the occupant of its name when the kinds match and either the item may
    // already exist or both carry the same origin. Otherwise it is a Collision that carries the
    // occupant's record. "system-8" against "system-7" therefore collides, and so does a folder
    // over a file even with mayAlreadyExist set.
    struct Case {
        ItemRecord::Kind kind;
        bool mayAlreadyExist;
        std::optional<std::string> origin;
        bool takesOver;
    };
    // Written straight to the item store, to give the occupant an origin for the templates to
    // match or miss.
    existing.origin = "system-7";
    items().update(existing);
    const std::vector<Case> cases = {
        {ItemRecord::Kind::file, false, std::nullopt, false},
        {ItemRecord::Kind::file, false, "system-8", false},
        {ItemRecord::Kind::folder, true, std::nullopt, false}, // another kind never takes over
        {ItemRecord::Kind::file, false, "system-7", true},     // the same origin
        {ItemRecord::Kind::file, true, std::nullopt, true},
    };
    for (const auto& c : cases) {
        // Read afresh each round, since a takeover raises metadataVersion: the last case starts
        // one higher than the case before it.
        const auto before = *items().item(existing.id);
        ItemRecord t(0, docs.id, "a.txt", c.kind, "public.plain-text", 0x10);
        t.origin = c.origin;
        t.tags = Bytes{9};
        if (!c.takesOver) {
            EXPECT_EQ(caseOf([&] { replica->create(t, std::nullopt, c.mayAlreadyExist); }),
                      ReplicaError::Case(ReplicaError::Collision{before}));
            EXPECT_EQ(items().item(existing.id), before);
            continue;
        }
        // No content is handed over, so this takeover concerns metadata alone: size, content
        // version and the stashed "first" have to survive a template that brings none of them.
        const auto taken = replica->create(t, std::nullopt, c.mayAlreadyExist);
        EXPECT_EQ(taken.id, existing.id);
        EXPECT_EQ(taken.metadataVersion, before.metadataVersion + 1);
        EXPECT_EQ(taken.size, before.size);
        EXPECT_EQ(taken.contentVersion, before.contentVersion);
        EXPECT_EQ(taken.sequence, before.sequence);
        EXPECT_EQ(taken.tags, Bytes{9}); // the template's metadata
        EXPECT_EQ(taken.type, "public.plain-text");
        EXPECT_EQ(items().item(existing.id), taken);
        EXPECT_EQ(stashed(existing.id), "first");
    }
    // Five attempts on the same name still leave one row in the folder.
    EXPECT_EQ(sql("SELECT count(*) FROM items WHERE parent = " + std::to_string(docs.id)), "1");
}

// Taking over with content: only the same bytes count as unchanged, whatever size and date say.
TEST_F(ReplicaChangesTest, TakingOverComparesTheBytes) {
    // Nanoseconds since 1970. dated splits the value into 1'650'000'000 seconds and 123'456'789
    // nanoseconds, so the file really carries this time down to the last digit.
    const std::int64_t date = 1'650'000'000'123'456'789;
    // Content counts as unchanged only when both the bytes and the date agree. "later" has
    // identical bytes and a date one nanosecond on, and still gets a higher content version. "THE
    // CONTENT" has the same 11 bytes in length and the same date, so just a comparison of the
    // bytes can tell it apart.
    struct Case {
        std::string name;
        std::string bytes;
        std::int64_t modified;
        bool unchanged;
    };
    const std::vector<Case> cases = {
        {"identical", "the content", date, true},
        {"longer", "the content, longer", date, false},
        {"later", "the content", date + 1, false},
        // An edit that kept both (cp -p, rsync -t, an import resumed after a crash).
        {"same size and date", "THE CONTENT", date, false},
    };
    // Each case has a file name of its own, so no case finds the item of another. The endings -1
    // and -2 keep the two handed-over files apart.
    for (const auto& c : cases) {
        auto t = file(c.name + ".txt", ItemRecord::root, 11);
        t.modified = date;
        const auto first = replica->create(t, dated(c.name + "-1", "the content", date), false);
        auto again = file(c.name + ".txt", ItemRecord::root, static_cast<std::int64_t>(c.bytes.size()));
        again.modified = c.modified;
        // Neither template has an origin, so it is the true here that allows the takeover.
        const auto taken = replica->create(again, dated(c.name + "-2", c.bytes, c.modified), true);
        EXPECT_EQ(taken.id, first.id) << c.name;
        EXPECT_EQ(stashed(first.id), c.bytes) << c.name;
        EXPECT_EQ(items().item(first.id)->size, static_cast<std::int64_t>(c.bytes.size())) << c.name;
        if (c.unchanged)
            EXPECT_EQ(taken.contentVersion, first.contentVersion) << c.name;
        else
            EXPECT_GT(taken.contentVersion, first.contentVersion) << c.name;
        // The engine holds what the item holds.
        EXPECT_EQ(row(first.id)->mtime, taken.contentVersion) << c.name;
        EXPECT_EQ(vornhale::testing::text(replica->read(static_cast<std::uint64_t>(first.id)).first), c.bytes)
            << c.name;
    }
}

TEST_F(ReplicaChangesTest, ModifyingAndMoving) {
    const auto docs = replica->create(folder("docs"), std::nullopt, false);
    const auto other = replica->create(folder("other"), std::nullopt, false);
    const auto a = createFile("a.txt", "aaa", docs.id);
    const auto b = createFile("b.txt", "bbb", docs.id);
    const auto link = replica->create(symlink("l", "a.txt", docs.id), std::nullopt, false);

    // Onto another item's name: a collision, and nothing changes.
    EXPECT_EQ(caseOf([&] { replica->modify(a.id, std::nullopt, [](ItemRecord& r) { r.name = "b.txt"; }); }),
              ReplicaError::Case(ReplicaError::Collision{*items().item(b.id)}));
    // b is a file and cannot be a parent; the error names the refused parent, not the item being
    // moved.
    EXPECT_EQ(caseOf([&] { replica->modify(a.id, std::nullopt, [&](ItemRecord& r) { r.parent = b.id; }); }),
              ReplicaError::Case(ReplicaError::NoSuchItem{b.id}));
    EXPECT_EQ(caseOf([&] { replica->modify(999, std::nullopt, [](ItemRecord&) {}); }),
              ReplicaError::Case(ReplicaError::NoSuchItem{999}));
    // A change that fails is rolled back.
    EXPECT_THROW(replica->modify(a.id, std::nullopt,
                                 [](ItemRecord& r) {
                                     // The new name is set before the throw, so the whole-record
                                     // comparison below would show it if any of the edit had been
                                     // stored. The exception reaches the caller with its own type.
                                     r.name = "x";
                                     throw std::runtime_error("no");
                                 }),
                 std::runtime_error);
    EXPECT_EQ(items().item(a.id), a);

    // Its own name is no move; id and kind cannot change; the sequence stays.
    const auto same = replica->modify(a.id, std::nullopt, [](ItemRecord& r) {
        // The edit may write to any field, but id, kind and sequence are put back afterwards. Of
        // these four assignments only flags lasts, and the metadata version goes up by one.
        r.id = 42;
        r.kind = ItemRecord::Kind::folder;
        r.sequence = 99;
        r.flags = 7;
    });
    EXPECT_EQ(same.id, a.id);
    EXPECT_EQ(same.kind, ItemRecord::Kind::file);
    EXPECT_EQ(same.sequence, a.sequence);
    EXPECT_EQ(same.metadataVersion, a.metadataVersion + 1);
    EXPECT_EQ(same.flags, 7);
    EXPECT_EQ(same.contentVersion, a.contentVersion);

    // Moving the folder reports both files as moved: the engine has them under the new path.
    replica->modify(docs.id, std::nullopt, [&](ItemRecord& r) {
        // An item holds its name and parent, while the engine's rows hold whole paths. One edit of
        // the folder must therefore be passed on for each file below it: docs/a.txt becomes
        // other/moved/a.txt.
        r.parent = other.id;
        r.name = "moved";
    });
    EXPECT_EQ(row(a.id)->path, "other/moved/a.txt");
    EXPECT_EQ(row(b.id)->path, "other/moved/b.txt");
    EXPECT_EQ(row(link.id), std::nullopt);
    // A renamed link reports nothing the engine records.
    replica->modify(link.id, std::nullopt, [](ItemRecord& r) { r.name = "l2"; });
    EXPECT_EQ(row(link.id), std::nullopt);
    // Still one row per file, so the move changed the existing rows and left none behind under the
    // old paths.
    EXPECT_EQ(store->files(FileState::local).size(), 2u);

    // New content: a higher version the engine records.
    const auto changed = replica->modify(b.id, content("b2", "bbbb"), [](ItemRecord&) {});
    EXPECT_GT(changed.contentVersion, b.contentVersion);
    // The size comes from the handed-over file, since the edit itself sets nothing.
    EXPECT_EQ(changed.size, 4);
    EXPECT_EQ(stashed(b.id), "bbbb");
    EXPECT_EQ(row(b.id)->mtime, changed.contentVersion);
    EXPECT_EQ(row(b.id)->size, 4);
}

TEST_F(ReplicaChangesTest, DeletingAFolderReportsWhatWentWithIt) {
    const auto top = replica->create(folder("top"), std::nullopt, false);
    const auto sub = replica->create(folder("sub", top.id), std::nullopt, false);
    const auto f1 = createFile("f1", "one", top.id);
    const auto f2 = createFile("f2", "two", sub.id);
    const auto keep = createFile("keep", "kept");
    const auto before = items().sequence();

    // Without the second argument set, a folder that has children is refused.
    EXPECT_EQ(caseOf([&] { replica->deleteItem(top.id, false); }), ReplicaError::Case(ReplicaError::NotEmpty{top.id}));
    EXPECT_EQ(sql("SELECT count(*) FROM items"), "5");

    // A step that fails leaves every row and stash file as it was.
    refuse("INSERT ON removed_items");
    EXPECT_THROW(replica->deleteItem(top.id, true), SQLiteError);
    EXPECT_EQ(sql("SELECT count(*) FROM items"), "5");
    EXPECT_EQ(sql("SELECT count(*) FROM removed_items"), "0");
    // A removed file cannot be rolled back as a row can, so the stash copies may go only once the
    // database part has held.
    EXPECT_EQ(stashed(f1.id), "one");
    EXPECT_EQ(stashed(f2.id), "two");
    EXPECT_TRUE(row(f1.id).has_value());
    EXPECT_EQ(itemsChanged, 0);
    // The trigger would otherwise refuse the next deletion as well.
    ASSERT_EQ(vornhale::testing::run("sqlite3 " + vornhale::testing::shellQuote(layout.database().string()) +
                                     " 'DROP TRIGGER refuse'")
                  .exitCode,
              0);

    replica->deleteItem(top.id, true);
    EXPECT_EQ(sql("SELECT group_concat(id, ',') FROM items"), std::to_string(keep.id));
    // One removal per descendant, each with a sequence of its own, none for the folder.
    const auto removals = sql("SELECT group_concat(id || ':' || sequence, ',') FROM (SELECT * FROM removed_items "
                              "ORDER BY sequence)");
    std::set<std::int64_t> removedIDs;
    std::int64_t last = before;
    // The order in which descendants are removed is left open; only the highest stamp is kept for
    // the check below.
    for (const auto& d : {sub.id, f1.id, f2.id}) {
        const auto stamp = sql("SELECT sequence FROM removed_items WHERE id = " + std::to_string(d));
        ASSERT_FALSE(stamp.empty()) << removals;
        removedIDs.insert(d);
        last = std::max<std::int64_t>(last, std::stoll(stamp));
    }
    // Three distinct values with before + 1 as the lowest and before + 3 as the highest leave no
    // gaps: with before at 0 they are 1, 2 and 3, in some order.
    EXPECT_EQ(sql("SELECT count(DISTINCT sequence) FROM removed_items"), "3") << removals;
    EXPECT_EQ(sql("SELECT min(sequence) FROM removed_items"), std::to_string(before + 1));
    EXPECT_EQ(last, before + 3);
    EXPECT_EQ(sql("SELECT count(*) FROM removed_items WHERE id = " + std::to_string(top.id)), "0");
    EXPECT_FALSE(replica->hasStash(f1.id));
    EXPECT_FALSE(replica->hasStash(f2.id));
    EXPECT_EQ(stashed(keep.id), "kept");
    EXPECT_EQ(row(f1.id), std::nullopt);
    EXPECT_EQ(row(f2.id), std::nullopt);
    // One call for the whole deletion, not one per removed item.
    EXPECT_EQ(itemsChanged, 1);

    // A single file: no removal record, no hook; a missing id: nothing at all.
    replica->deleteItem(keep.id, false);
    EXPECT_FALSE(replica->hasStash(keep.id));
    EXPECT_EQ(sql("SELECT count(*) FROM removed_items"), "3");
    EXPECT_EQ(itemsChanged, 1);
    // Deleting an unknown id is accepted, whereas modify throws NoSuchItem for one.
    EXPECT_NO_THROW(replica->deleteItem(12345, false));
}

TEST_F(ReplicaChangesTest, AFailingStepRollsACreationBack) {
    // Inserts still work, so the item's row goes in and a later update of it is what fails. The
    // empty table below shows that the insert was undone with it.
    refuse("UPDATE ON items");
    const auto sequence = items().sequence();
    EXPECT_THROW(createFile("a.txt", "content"), SQLiteError);
    EXPECT_EQ(sql("SELECT count(*) FROM items"), "0");
    EXPECT_EQ(items().sequence(), sequence);
    EXPECT_EQ(store->files(FileState::local).size(), 0u);
}

TEST_F(ReplicaChangesTest, SettlingAnUpload) {
    const auto local = createFile("local.txt", "l");
    const auto synced = createFile("synced.txt", "s");
    auto forked = createFile("forked.txt", "f");
    // Marks an item whose stash copy has to outlast its upload.
    forked.keepsStash = true;
    items().update(forked);
    // Inserted past the replica, so the engine has no row for this item.
    const auto unrecorded = items().insert(file("elsewhere.txt"));
    // Stands in for the uploads that an engine at rest does not make. local stays in the local
    // state on purpose.
    for (const auto id : {synced.id, forked.id}) {
        auto r = *row(id);
        r.state = FileState::synced;
        store->save(r);
    }
    const auto stamp = [&](std::int64_t id) { return std::make_pair(items().item(id)->sequence, items().item(id)->metadataVersion); };

    const auto before = stamp(local.id);
    replica->uploadSettled(local.id);
    // Settling takes a new sequence, which is then the store's current one, and raises the
    // metadata version, even while the file's row is still local.
    EXPECT_EQ(stamp(local.id), std::make_pair(items().sequence(), before.second + 1));
    EXPECT_EQ(stashed(local.id), "l"); // not uploaded yet
    EXPECT_EQ(itemsChanged, 1);

    replica->uploadSettled(synced.id);
    // The row is synced and the item does not keep its stash, so the copy goes. The forked item
    // below is synced too, but keepsStash holds on to its copy.
    EXPECT_FALSE(replica->hasStash(synced.id));
    EXPECT_EQ(items().item(synced.id)->sequence, items().sequence());
    EXPECT_EQ(itemsChanged, 2);

    replica->uploadSettled(forked.id);
    EXPECT_EQ(stashed(forked.id), "f");
    EXPECT_EQ(itemsChanged, 3);

    const auto sequence = items().sequence();
    replica->uploadSettled(unrecorded);
    replica->uploadSettled(9999);
    // An item the engine has no row for and an id that does not exist both use up no sequence and
    // call no hook.
    EXPECT_EQ(items().sequence(), sequence);
    EXPECT_EQ(itemsChanged, 3);

    // A failure is logged and calls no hook.
    refuse("UPDATE ON items");
    replica->uploadSettled(local.id);
    EXPECT_EQ(itemsChanged, 3);
}

TEST_F(ReplicaChangesTest, ChangedRulesTouchEveryFile) {
    const auto a = createFile("a", "1");
    const auto b = createFile("b", "2");
    const auto d = replica->create(folder("d"), std::nullopt, false);
    replica->rulesChanged();
    // Both files end on the current sequence: the change of rules stamps them with one shared
    // value, unlike removals, which get one each.
    EXPECT_EQ(items().item(a.id)->sequence, items().sequence());
    EXPECT_EQ(items().item(b.id)->sequence, items().sequence());
    EXPECT_EQ(items().item(a.id)->metadataVersion, a.metadataVersion + 1);
    // Folders are passed over and keep their old sequence.
    EXPECT_EQ(items().item(d.id)->sequence, d.sequence);
    EXPECT_EQ(itemsChanged, 1);
    refuse("UPDATE ON items");
    EXPECT_NO_THROW(replica->rulesChanged());
    // The hook is called even though the update was refused, taking the count from 1 to 2;
    // uploadSettled stays silent in the same situation.
    EXPECT_EQ(itemsChanged, 2);
}
