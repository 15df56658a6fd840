/*
 * Exercises how a RoomStore keeps content rows, the garbage list and the files using content in
 * step. A typical test saves content, which starts out unused, lets a file take it through attach
 * or keepStored, then releases or collects it and reads back what is left. Collection deletes the
 * row and lists its object as garbage, unless another row still has the same provider and key.
 * Times are plain arguments, so the limits of the grace time are compared exactly and without
 * waiting.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "core/record/RoomStore.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::TempDir;
using Object = RoomStore::StoredObject;
using KeyStatus = RoomStore::KeyStatus;

namespace {

constexpr std::int64_t T = 1'700'000'000;

// Content that is an object of its own, with offset and pack left at their defaults. Tests that
// name no ref expect r1 in the garbage list; pass std::nullopt for an object without a ref.
BlobRecord content(const std::string& hash, const std::string& key, std::optional<std::string> ref = "r1") {
    BlobRecord b;
    b.hash = hash;
    b.size = 1000;
    b.provider = "s3";
    b.key = key;
    b.ref = std::move(ref);
    return b;
}

// Members made with the same key share provider, key and ref and differ in hash and offset, so
// several rows lie in one object. The pack name is pack-1 whatever key is given; a test that needs
// a second pack has to change the column itself.
BlobRecord member(const std::string& hash, std::int64_t offset, const std::string& key = "p.pack.zip") {
    auto b = content(hash, key, "pack-ref");
    b.offset = offset;
    b.pack = "pack-1";
    b.size = 10;
    return b;
}

FileRecord localFile(std::uint64_t id) {
    FileRecord r;
    r.id = id;
    r.path = "file-" + std::to_string(id);
    r.size = 1000;
    r.used = T;
    r.changed = T;
    return r;
}

class RoomStoreBlobsTest : public ::testing::Test {
protected:
    // Must stay declared before store: members are built in order and destroyed in reverse, so the
    // directory outlives the open database.
    TempDir dir{"vornhale-blobs"};
    RoomStore store{dir / "state.sqlite", false};

    // Gives std::nullopt both for a NULL value and for a row that does not exist, so a test
    // expecting it has to know that the row is there. The column name is pasted into the SQL
    // because a name cannot be bound as a parameter; the hash is bound.
    std::optional<std::int64_t> column(const char* name, const std::string& hash) {
        const auto rows = store.db()->query(std::string("SELECT ") + name + " FROM blobs WHERE hash = ?", hash);
        return rows.empty() ? std::nullopt : rows.front().front().integer();
    }
    // The limit of 1000 is far above what these tests add, so the list is complete. Provider and
    // key give a definite order, as a second entry for the same pair is not kept.
    std::vector<Object> allGarbage() {
        auto entries = store.garbage(1000);
        std::sort(entries.begin(), entries.end(), [](const Object& a, const Object& b) {
            return std::tie(a.provider, a.key) < std::tie(b.provider, b.key);
        });
        return entries;
    }
    // A file that uses the content, as after its upload.
    void fileUsing(std::uint64_t id, const std::string& hash) {
        // The content must have been saved before, since attach throws ContentGone for a hash
        // without a row. Afterwards the file is synced and the content's unused_since is NULL.
        store.save(localFile(id));
        store.attach(id, hash, 1000, 1, T);
    }
};

TEST_F(RoomStoreBlobsTest, NewContentStartsUnusedAndReadsBack) {
    const auto b = member("h1", 512);
    store.save(b, T);
    EXPECT_EQ(store.blob("h1"), b);
    EXPECT_EQ(store.blob("nope"), std::nullopt);
    EXPECT_EQ(column("stored", "h1"), T);
    EXPECT_EQ(column("unused_since", "h1"), T);
    EXPECT_EQ(store.storedBytes(), (std::map<std::string, std::int64_t>{{"s3", 10}}));
}

TEST_F(RoomStoreBlobsTest, SavingUnderAnotherKeyMovesTheOldObjectToGarbageAndRevivesTheNewKey) {
    store.save(content("h", "old-key", "old-ref"), T);
    // Both entries name the key that the content is about to move to, but only the s3 one is the
    // same object. Saving has to drop that one, or its deletion would later remove content in use;
    // the entry of the other provider stays.
    store.addGarbage("s3", "new-key", "stale");
    store.addGarbage("other", "new-key", "elsewhere");
    store.save(content("h", "new-key", "new-ref"), T + 50);

    // If saving again reset this time, the grace time would start anew: h counts as unused since T
    // although stored moves on to T + 50.
    EXPECT_EQ(column("unused_since", "h"), T) << "an existing row keeps its unused time";
    EXPECT_EQ(column("stored", "h"), T + 50);
    EXPECT_EQ(store.blob("h")->key, "new-key");
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"other", "new-key", "elsewhere"}, {"s3", "old-key", "old-ref"}}));
}

TEST_F(RoomStoreBlobsTest, MovingOneMemberOutOfAPackKeepsTheArchiveWhileOthersHoldIt) {
    store.save(member("m1", 0), T);
    store.save(member("m2", 100), T);
    store.save(member("m3", 200), T);
    EXPECT_EQ(store.blobs("pack-1").size(), 3u);

    // The new record has a key of its own and no pack, so m2 leaves the archive. Its old key does
    // not become garbage, because deleting p.pack.zip would take the bytes of m1 and m3 with it.
    store.save(content("m2", "m2-alone"), T + 1);
    EXPECT_TRUE(allGarbage().empty());
    std::vector<std::int64_t> offsets;
    for (const auto& b : store.blobs("pack-1")) offsets.push_back(b.offset);
    // The offsets are compared unsorted, so the order in which blobs returns the members is
    // checked too.
    EXPECT_EQ(offsets, (std::vector<std::int64_t>{0, 200}));
}

TEST_F(RoomStoreBlobsTest, KeepStoredPointsALocalFileAtTheContentAndReleasesItsPrevious) {
    store.save(content("first", "k1"), T);
    store.save(content("second", "k2"), T);
    store.save(localFile(1));
    store.keepStored(1, "first", T + 1);
    // The file had first since T + 1. Replacing it clears the unused time of second and marks
    // first unused at T + 2, the moment of release. The file stays local, and its behind moves
    // from T, the changed time of the new row, to T + 2.
    store.keepStored(1, "second", T + 2);

    const auto f = store.file(1);
    EXPECT_EQ(f->state, FileState::local);
    EXPECT_EQ(f->blob, "second");
    EXPECT_EQ(f->uploaded, T + 2);
    EXPECT_EQ(f->behind, T + 2);
    EXPECT_EQ(column("unused_since", "second"), std::nullopt);
    EXPECT_EQ(column("unused_since", "first"), T + 2);
}

TEST_F(RoomStoreBlobsTest, KeepStoredDoesNothingForAFileNoLongerLocalAndFailsForUnrecordedContent) {
    store.save(content("h", "k"), T);
    store.save(content("other", "k2"), T);
    fileUsing(1, "h");
    const auto synced = store.file(1);
    // File 1 is synced here, so nothing may change. That includes the unused time of other: were
    // it cleared, no file would hold the content and yet it would not be collected.
    store.keepStored(1, "other", T + 5);
    EXPECT_EQ(store.file(1), synced);
    EXPECT_EQ(column("unused_since", "other"), T);
    // An id without a row is no error.
    store.keepStored(99, "other", T + 5);

    // Being local again, the file gets past the state check, and the call fails on the missing
    // content instead. The row is compared whole, and h must still be in use, so the failure
    // leaves nothing half done.
    store.detach(1, T + 6);
    const auto local = store.file(1);
    EXPECT_THROW(store.keepStored(1, "missing", T + 7), RoomStore::ContentGone);
    EXPECT_EQ(store.file(1), local);
    EXPECT_EQ(column("unused_since", "h"), std::nullopt);
}

TEST_F(RoomStoreBlobsTest, MarkingUnusedWaitsForTheLastFileAndKeepsTheEarliestTime) {
    store.save(content("h", "k"), T);
    fileUsing(1, "h");
    store.markBlobUnused("h", T + 10);
    EXPECT_EQ(column("unused_since", "h"), std::nullopt);

    // Removing the last file marks the content by itself, at T + 20. The later mark at T + 30 does
    // not replace that time, so repeated marks cannot put off collection.
    store.removeFile(1, T + 20);
    EXPECT_EQ(column("unused_since", "h"), T + 20);
    store.markBlobUnused("h", T + 30);
    EXPECT_EQ(column("unused_since", "h"), T + 20);
}

TEST_F(RoomStoreBlobsTest, CollectingHonoursTheGraceTimeAndTheFilesStillUsingContent) {
    store.save(content("a", "ka", "ra"), T);
    // Unused 100 later than a, which brackets the limit: T + 99 collects a alone, and T + 100
    // collects b as well, since the limit is inclusive.
    store.save(content("b", "kb", std::nullopt), T + 100);
    store.save(content("used", "ku"), T);
    fileUsing(1, "used");
    // A row marked unused that a file points at again is not collected.
    store.db()->run("UPDATE blobs SET unused_since = ? WHERE hash = 'used'", T);

    EXPECT_EQ(store.collectGarbage(T - 1), 0);
    EXPECT_TRUE(allGarbage().empty());
    EXPECT_EQ(store.collectGarbage(T + 99), 1);
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"s3", "ka", "ra"}}));
    EXPECT_EQ(store.collectGarbage(T + 100), 1);
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"s3", "ka", "ra"}, {"s3", "kb", std::nullopt}}));
    // Its unused_since is T, within the last two limits, yet the row survives because file 1
    // points at it.
    EXPECT_TRUE(store.blob("used"));
    EXPECT_FALSE(store.blob("a"));
}

TEST_F(RoomStoreBlobsTest, APackArchiveBecomesGarbageOnlyWithItsLastMember) {
    store.save(member("m1", 0), T);
    store.save(member("m2", 100), T);
    // Unused 50 later than the other two, so the first collection removes two rows of the archive
    // and leaves one.
    store.save(member("m3", 200), T + 50);
    EXPECT_EQ(store.collectGarbage(T), 2);
    EXPECT_TRUE(allGarbage().empty()) << "m3 still lies in the archive";
    EXPECT_EQ(store.collectGarbage(T + 50), 1);
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"s3", "p.pack.zip", "pack-ref"}}));

    store.save(member("n1", 0, "q.pack.zip"), T);
    store.save(member("n2", 100, "q.pack.zip"), T);
    // Gives the second archive a pack name of its own, because member() wrote pack-1. Its two rows
    // then go in the same call, and the expected total of two entries is this archive plus
    // p.pack.zip from above.
    store.db()->run("UPDATE blobs SET pack = 'pack-2' WHERE key = 'q.pack.zip'");
    EXPECT_EQ(store.collectGarbage(T), 2);
    EXPECT_EQ(allGarbage().size(), 2u) << "both last members in one call give one entry";
}

TEST_F(RoomStoreBlobsTest, AnObjectStillHeldByAnotherRowIsNotHandedToGarbage) {
    // Two contents recorded under one key: collecting the first must not delete the
    // object the second still lies in.
    store.save(content("one", "shared-key"), T);
    // Neither content has a pack, so the shared provider and key alone must show that the object
    // is still needed.
    store.save(content("two", "shared-key"), T);
    fileUsing(1, "two");
    EXPECT_EQ(store.collectGarbage(T), 1);
    EXPECT_TRUE(allGarbage().empty());
    store.removeFile(1, T + 1);
    // The row of two is unused since T + 1 and goes now. With no row left at shared-key, the
    // object is listed with the default ref of content().
    EXPECT_EQ(store.collectGarbage(T + 1), 1);
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"s3", "shared-key", "r1"}}));
}

TEST_F(RoomStoreBlobsTest, GarbageKeepsItsFirstRefAndIsRemovedByKey) {
    store.addGarbage("s3", "k", "first");
    store.addGarbage("s3", "k", "second");
    store.addGarbage("s3", "k2", std::nullopt);
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"s3", "k", "first"}, {"s3", "k2", std::nullopt}}));
    EXPECT_EQ(store.garbage(1).size(), 1u);
    store.removeGarbage("s3", "k");
    // Removing an entry that does not exist is no error and leaves the others alone.
    store.removeGarbage("s3", "absent");
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"s3", "k2", std::nullopt}}));
}

TEST_F(RoomStoreBlobsTest, APendingUploadIsGarbageUntilItsContentIsSaved) {
    // A key taken over from an older object: the note forgets that object's ref, so that the
    // deletion finds by its key whatever the upload left there.
    store.addGarbage("s3", "taken.bin", "old-ref");
    store.notePendingUpload("s3", "taken.bin");
    // The note is made before any content is recorded, so an upload that never gets that far still
    // leaves an entry by which its object can be deleted.
    store.notePendingUpload("s3", "Docs/n.pack.zip");
    EXPECT_EQ(allGarbage(),
              (std::vector<Object>{{"s3", "Docs/n.pack.zip", std::nullopt}, {"s3", "taken.bin", std::nullopt}}));
    EXPECT_EQ(store.keyStatus("s3", "docs/N.pack.zip", std::nullopt), KeyStatus::taken); // its fold is kept
    // The first member already takes the archive out of garbage, and the second finds nothing to
    // remove. No content is saved under taken.bin, so that entry stays.
    store.save(member("h1", 30, "Docs/n.pack.zip"), T);
    store.save(member("h2", 90, "Docs/n.pack.zip"), T);
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"s3", "taken.bin", std::nullopt}}));
}

TEST_F(RoomStoreBlobsTest, SavingManyRecordsEndsAsSavingEachInTurn) {
    // A content moved from an older object, another given twice (the second under a new key),
    // and members of one archive: the archive's waiting deletion is dropped, an older object
    // goes to garbage only once no row holds it.
    store.save(content("moved", "old.bin"), T - 10);
    store.addGarbage("s3", "p.pack.zip", std::nullopt);
    // Taken in turn: moved leaves old.bin for the archive, m2 joins it, and twice starts at
    // first.bin and moves to second.bin. No row is left at old.bin or first.bin, so both become
    // garbage.
    store.saveAll({member("moved", 10), member("m2", 40), content("twice", "first.bin"), content("twice", "second.bin")}, T);
    EXPECT_EQ(store.blob("moved")->key, "p.pack.zip");
    EXPECT_EQ(store.blob("twice")->key, "second.bin");
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"s3", "first.bin", "r1"}, {"s3", "old.bin", "r1"}}));
    EXPECT_EQ(column("unused_since", "m2"), T);
    EXPECT_EQ(column("unused_since", "moved"), T - 10) << "an existing row keeps its time";
    std::vector<std::string> found;
    // A hash without a row is left out of the result rather than reported.
    for (const auto& b : store.blobsOf({"m2", "absent", "moved"})) found.push_back(b.hash);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{"m2", "moved"}));
}

TEST_F(RoomStoreBlobsTest, StoredObjectsListEachObjectOnceWithItsGreatestRef) {
    store.save(member("m1", 0), T);
    store.save(member("m2", 100), T);
    store.save(content("solo", "solo-key", "v1"), T);
    // The same object is now known twice, from its row with v1 and from garbage with v2. It is
    // listed once, with the greater ref.
    store.addGarbage("s3", "solo-key", "v2");
    store.addGarbage("s3", "gone", std::nullopt);
    store.saveRecordCopy({"s3", ".vornhale-state.sqlite", "c1", "abc", T});
    auto objects = store.storedObjects();
    std::sort(objects.begin(), objects.end(), [](const Object& a, const Object& b) { return a.key < b.key; });
    EXPECT_EQ(objects, (std::vector<Object>{{"s3", ".vornhale-state.sqlite", "c1"},
                                            {"s3", "gone", std::nullopt},
                                            {"s3", "p.pack.zip", "pack-ref"},
                                            {"s3", "solo-key", "v2"}}));
}

TEST_F(RoomStoreBlobsTest, StoredObjectsOfADatabaseWithoutCopiesTableListBlobsAndGarbage) {
    store.save(content("h", "k"), T);
    store.addGarbage("s3", "g", std::nullopt);
    // Dropped before the reader opens, so the reader meets a database without the table and has to
    // leave that source out instead of failing.
    store.db()->execute("DROP TABLE copies");
    RoomStore reader(store.url(), true);
    auto objects = reader.storedObjects();
    std::sort(objects.begin(), objects.end(), [](const Object& a, const Object& b) { return a.key < b.key; });
    EXPECT_EQ(objects, (std::vector<Object>{{"s3", "g", std::nullopt}, {"s3", "k", "r1"}}));
}

TEST_F(RoomStoreBlobsTest, KeyStatusFoldsLetterCaseAndComposition) {
    // "Café" with a precomposed é, and the same name with e and a combining accent.
    const std::string composed = "docs/Caf\xC3\xA9.txt";
    const std::string decomposed = "docs/Cafe\xCC\x81.txt";
    store.save(content("h1", "Docs/Report.PDF"), T);
    store.save(content("h2", decomposed), T);
    // A hex escape takes in all hex digits that follow it. The R ends this one; a name going on
    // with a letter from A to F would need a split literal.
    store.save(content("h3", "\xC3\x84RGER.txt"), T); // "ÄRGER.txt"

    // The contents have no file, so an exact key is reusable. A key that matches only after
    // folding is taken, and one without any match is free.
    const struct {
        std::string key;
        KeyStatus expected;
    } cases[] = {
        {"docs/report.pdf", KeyStatus::taken},    // letter case only
        {"Docs/Report.PDF", KeyStatus::reusable}, // exactly the unused row's key
        {composed, KeyStatus::taken},             // canonically equal, not the same text
        {"docs/caf\xC3\xA9.TXT", KeyStatus::taken},
        {"\xC3\xA4rger.txt", KeyStatus::taken}, // "ärger.txt": a non-ASCII capital folds too
        {"docs/other.pdf", KeyStatus::free},
    };
    for (const auto& c : cases) EXPECT_EQ(store.keyStatus("s3", c.key, std::nullopt), c.expected) << c.key;
    // Folds are compared within one provider, so a key taken in s3 is free here.
    EXPECT_EQ(store.keyStatus("elsewhere", "docs/report.pdf", std::nullopt), KeyStatus::free);
}

TEST_F(RoomStoreBlobsTest, KeyStatusTellsWhoNeedsTheObject) {
    store.save(content("mine", "mine-key"), T);
    store.save(content("theirs", "their-key"), T);
    store.save(localFile(1));
    store.keepStored(1, "mine", T);
    fileUsing(2, "theirs");
    store.addGarbage("s3", "garbage-key", std::nullopt);
    store.saveRecordCopy({"s3", "copy-key", std::nullopt, "abc", T});

    // Only file 1 holds this content, and it is local, so its own next upload may use the key
    // again. For file 3, or with no file named, the same key is taken.
    EXPECT_EQ(store.keyStatus("s3", "mine-key", 1), KeyStatus::reusable) << "the planned file's own local content";
    EXPECT_EQ(store.keyStatus("s3", "mine-key", 3), KeyStatus::taken);
    EXPECT_EQ(store.keyStatus("s3", "mine-key", std::nullopt), KeyStatus::taken);
    EXPECT_EQ(store.keyStatus("s3", "their-key", 1), KeyStatus::taken);
    EXPECT_EQ(store.keyStatus("s3", "their-key", 2), KeyStatus::taken) << "a synced file still needs it";
    EXPECT_EQ(store.keyStatus("s3", "garbage-key", std::nullopt), KeyStatus::reusable);
    EXPECT_EQ(store.keyStatus("s3", "Garbage-Key", std::nullopt), KeyStatus::taken);
    // Unlike a garbage entry, a recorded copy blocks its key even on an exact match.
    EXPECT_EQ(store.keyStatus("s3", "copy-key", std::nullopt), KeyStatus::taken);
}

TEST_F(RoomStoreBlobsTest, TakingOverAKeyOfTheFilesOwnContent) {
    store.save(content("mine", "mine-key", "mine-ref"), T);
    store.save(localFile(1));
    store.keepStored(1, "mine", T);

    // The takeover clears the file's content, deletes the row and lists the object as garbage with
    // its ref. Should the new upload never be recorded, the object is still listed for deletion.
    EXPECT_TRUE(store.takeOverKey("s3", "mine-key", 1));
    EXPECT_EQ(store.file(1)->blob, std::nullopt);
    EXPECT_FALSE(store.blob("mine"));
    EXPECT_EQ(allGarbage(), (std::vector<Object>{{"s3", "mine-key", "mine-ref"}}));
    EXPECT_EQ(store.keyStatus("s3", "mine-key", 1), KeyStatus::reusable);

    // The new content under the same key takes the object out of garbage again.
    store.save(content("fresh", "mine-key", "fresh-ref"), T + 1);
    EXPECT_TRUE(allGarbage().empty());
    // False means that nothing was there to take over; a key needed by another file throws
    // KeyInUse instead.
    EXPECT_FALSE(store.takeOverKey("s3", "nobody-key", 1));
}

TEST_F(RoomStoreBlobsTest, TakingOverAKeyAnotherFileNeedsChangesNothing) {
    store.save(content("theirs", "their-key"), T);
    fileUsing(2, "theirs");
    store.save(localFile(1));
    const auto before = store.file(2);
    EXPECT_THROW(store.takeOverKey("s3", "their-key", 1), RoomStore::KeyInUse);
    EXPECT_TRUE(store.blob("theirs"));
    EXPECT_EQ(store.file(2), before);
    EXPECT_TRUE(allGarbage().empty());
    // With no planned file there is no own content to give up, so use by any file is a conflict.
    EXPECT_THROW(store.takeOverKey("s3", "their-key", std::nullopt), RoomStore::KeyInUse);
}

} // namespace
