// Recording what the presenting layer reported, over a real tree and a real state database.
#include <gtest/gtest.h>

#include "core/config/Classifier.hpp"
#include "FailingTree.hpp"
#include "LocalFolderStorages.hpp"
#include "TreeRoom.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::readText;
using vornhale::testing::TreeRoom;
using vornhale::testing::writeText;

namespace {

// Works over a real tree with a clock, *now, that the tests move by hand. A note just marks a
// file; its row changes when recordChanges() looks at the tree. Calling make() again gives a fresh
// engine over the same tree and database, which is how a test sees what is loaded from the rows.
class ChangeRecordingTest : public ::testing::Test, public TreeRoom {
protected:
    void SetUp() override { make(); }

    // Records a file as the engine does after a change note.
    std::uint64_t recorded(const std::string& path, const std::string& content) {
        const auto id = write(path, content);
        engine->noteChange(id);
        engine->recordChanges();
        return id;
    }
    // A row that has been uploaded: synced with a stored content.
    void markSynced(std::uint64_t id, const std::string& hash) {
        // The file must have a row already, as its size is read here. The record of the content is
        // saved before attach() lets the row refer to it.
        store().save(BlobRecord{.hash = hash,
                                .size = row(id)->size,
                                .provider = "disk",
                                .key = "k/" + hash,
                                .ref = std::nullopt,
                                .offset = 0,
                                .pack = std::nullopt},
                     *now);
        // The row's own size and mtime are handed back, so the row counts as synced for the very
        // version that was recorded.
        const auto r = *row(id);
        store().attach(id, hash, r.size, r.mtime, *now - 100);
    }
};

const std::string hash1(64, '1');

} // namespace

TEST_F(ChangeRecordingTest, ANewFileGetsALocalRowWithItsNoteTimeAndAPolicyDueTime) {
    const auto id = write("notes/a.txt", "hello");
    engine->noteChange(id);
    // Kept because the clock moves on before the recording: the row has to carry the time of the
    // note, not the one five seconds later.
    const std::int64_t noted = *now;
    *now += 5;
    engine->recordChanges();
    const auto r = row(id);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->path, "notes/a.txt");
    EXPECT_EQ(r->size, 5);
    EXPECT_EQ(r->mtime, facts(id).mtime);
    EXPECT_EQ(r->state, FileState::local);
    EXPECT_EQ(r->used, noted);
    EXPECT_EQ(r->changed, noted);
    EXPECT_EQ(r->fileClass, Classifier::classify("notes/a.txt", 5));
    // The wait counts from the note as well: the file is due 60 seconds after it, which is 55
    // seconds after the recording.
    EXPECT_EQ(r->due, noted + 60);
    EXPECT_FALSE(r->blob);
}

TEST_F(ChangeRecordingTest, AFileOnlyMovedIsRecordedAtTheRecordingTime) {
    const auto id = write("m.txt", "x");
    engine->noteMoved(id);
    *now += 7;
    engine->recordChanges();
    // A move note brings no time of a change with it, so the moment of recording, seven seconds
    // later, is used.
    EXPECT_EQ(row(id)->used, *now);
    EXPECT_EQ(row(id)->changed, *now);
}

TEST_F(ChangeRecordingTest, ContentDiscardedIsRecordedAtTheRecordingTime) {
    const auto id = write("z.txt", "x");
    engine->discardContent(id); // notes a change at time 0
    *now += 3;
    engine->recordChanges();
    ASSERT_TRUE(row(id));
    // The noted 0 must not reach the row, where it would make the change look older than any
    // other.
    EXPECT_EQ(row(id)->changed, *now);
}

TEST_F(ChangeRecordingTest, RenamedFilesTakeTheirNewPathAndKind) {
    const auto id = recorded("draft.txt", "not really a picture");
    fs::rename(tree() / "draft.txt", tree() / "photo.jpg");
    engine->noteMoved(id);
    engine->recordChanges();
    EXPECT_EQ(row(id)->path, "photo.jpg");
    // The content is the same 20 bytes as before, so the new class can come only from the new
    // name.
    EXPECT_EQ(row(id)->fileClass, Classifier::classify("photo.jpg", 20));
    EXPECT_NE(row(id)->fileClass, Classifier::classify("draft.txt", 20));
}

TEST_F(ChangeRecordingTest, RemovedFilesLoseTheirRowAndTheirContentIsMarkedUnused) {
    const auto id = recorded("gone.bin", "content");
    markSynced(id, hash1);
    fs::remove(tree() / "gone.bin");
    engine->noteRemoved(id);
    *now += 1;
    engine->recordChanges();
    EXPECT_FALSE(row(id));
    // The record of the stored content outlives the row and gets the time since when nothing uses
    // it.
    EXPECT_EQ(store().db()->scalar("SELECT unused_since FROM blobs WHERE hash = ?", hash1), *now);
}

TEST_F(ChangeRecordingTest, ASecondNameIsRecordedAndTheLastOneLeftBecomesThePath) {
    const auto id = recorded("a/first", "linked");
    fs::create_directories(tree() / "b");
    fs::create_hard_link(tree() / "a/first", tree() / "b/second");
    // The note names the folder by its inode number and the new entry by its name. The engine has
    // to work out the path "b/second" from these.
    engine->noteLinked(id, ino("b"), "second");
    engine->recordChanges();
    EXPECT_TRUE(engine->hasSeveralNames(id));
    EXPECT_EQ(store().links(id), (std::vector<std::string>{"a/first", "b/second"}));
    // A further name does not replace the path: the row keeps the one it had.
    EXPECT_EQ(row(id)->path, "a/first");

    fs::remove(tree() / "a/first");
    // A removal note means that one name has gone, not that the file has. The inode still exists
    // as b/second, so the row has to survive.
    engine->noteRemoved(id);
    engine->recordChanges();
    EXPECT_FALSE(engine->hasSeveralNames(id));
    // Names are listed only for files with more than one. With a single name left, the row's path
    // is enough.
    EXPECT_TRUE(store().links(id).empty());
    EXPECT_EQ(row(id)->path, "b/second");
}

TEST_F(ChangeRecordingTest, ALinkNoteThatNoLongerLeadsToTheFileChangesOnlyTheRow) {
    const auto id = recorded("one", "1");
    // An empty path stands for the root of the tree. The entry does not exist there, so the note
    // must be checked against the tree and not taken at its word.
    engine->noteLinked(id, ino(""), "not-there");
    engine->recordChanges();
    EXPECT_FALSE(engine->hasSeveralNames(id));
    EXPECT_TRUE(store().links(id).empty());
    EXPECT_TRUE(row(id));
}

TEST_F(ChangeRecordingTest, AnUnknownNameAsksForAReconcile) {
    const auto id = recorded("x/one", "1");
    fs::create_hard_link(tree() / "x/one", tree() / "x/two");
    engine->noteLinked(id, ino("x"), "two");
    engine->recordChanges();
    EXPECT_EQ(store().links(id), (std::vector<std::string>{"x/one", "x/two"}));
    EXPECT_FALSE(engine->runtimeState().wantsReconcile);
    // A third name made past the engine: the host counts more links than names are known.
    fs::create_hard_link(tree() / "x/one", tree() / "x/three");
    engine->noteLinked(id, ino("x"), "two");
    engine->recordChanges();
    // An inode does not tell its own names. The engine knows two and the host counts three, so a
    // walk of the tree has to find the missing one.
    EXPECT_TRUE(engine->runtimeState().wantsReconcile);
}

TEST_F(ChangeRecordingTest, ASyncedFileChangedWithoutAChangeNoteGoesBackToWaiting) {
    const auto id = recorded("s.txt", "first");
    markSynced(id, hash1);
    // Written past the engine and followed by just a move note. The recording has to notice by
    // itself that the file no longer matches its synced row: 14 bytes against 5.
    writeText(tree() / "s.txt", "second version");
    engine->noteMoved(id);
    *now += 10;
    engine->recordChanges();
    const auto r = *row(id);
    EXPECT_EQ(r.state, FileState::local);
    EXPECT_EQ(r.size, 14);
    // With no change note to give an earlier time, the stored version counts as behind from the
    // moment of recording.
    EXPECT_EQ(r.behind, *now);
    EXPECT_EQ(r.blob, hash1); // still names the version last stored
    EXPECT_EQ(r.changed, *now);
    EXPECT_GT(r.due, 0);
}

TEST_F(ChangeRecordingTest, AFreedFileStaysFreedUnlessTheEngineNoLongerHoldsItSo) {
    const auto id = recorded("f.bin", std::string(600000, 'f'));
    markSynced(id, hash1);
    const auto version = facts(id);
    // Sets the row to freed by hand, since nothing was really uploaded under this hash. The number
    // 2 is how FileState::evicted is stored.
    store().db()->run("UPDATE files SET state = 2, ctime = ? WHERE id = ?", version.ctime, id);
    // The host is given the version it should find, and the hash as the mark to leave on the stub.
    ASSERT_TRUE(host->free(id, version, hash1));
    make(); // the freed row is loaded as freed
    ASSERT_TRUE(engine->isFreed(id));

    engine->noteMoved(id);
    engine->recordChanges();
    // What lies on disk is a stub. Recording it as local content would put the stub in place of
    // the stored version, so neither a move nor a change note may alter the state.
    EXPECT_EQ(row(id)->state, FileState::evicted);
    engine->noteChange(id);
    engine->recordChanges();
    EXPECT_EQ(row(id)->state, FileState::evicted);

    store().db()->run("UPDATE files SET blob = NULL WHERE id = ?", id); // no longer held as freed
    make();
    // Without a blob the row names no content to fetch, so the new engine does not hold the file
    // as freed although the state in its row still says so.
    ASSERT_FALSE(engine->isFreed(id));
    engine->noteChange(id);
    engine->recordChanges();
    EXPECT_EQ(row(id)->state, FileState::local);
}

TEST_F(ChangeRecordingTest, ANewFileUnderAFreedFilesNumberIsANewFileNotTheFreedOne) {
    const std::string oldContent(700000, 'o');
    const auto id = recorded("old.bin", oldContent);
    markSynced(id, hash1);
    const auto version = facts(id);
    store().db()->run("UPDATE files SET state = 2, ctime = ? WHERE id = ?", version.ctime, id);
    ASSERT_TRUE(host->free(id, version, hash1));
    make();
    ASSERT_TRUE(engine->isFreed(id));

    fs::remove(tree() / "old.bin");
    // Gives the path of a new file that received the deleted file's inode number, or nothing if
    // none did. Rows are keyed by that number, so the old row now seems to belong to the new file.
    const auto reused = reuseNumber(id, version.ctime, "fresh content");
    VORNHALE_REQUIRE_PEER(reused, "a file system that hands deleted inode numbers out again");
    // Both notes carry the same number and are recorded together, so the engine has to tell from
    // the file itself that this is another one.
    engine->noteRemoved(id);
    engine->noteChange(id);
    engine->recordChanges();

    const auto r = *row(id);
    EXPECT_EQ(r.state, FileState::local);
    EXPECT_EQ(r.path, *reused);
    // The 13 bytes of "fresh content" replace the old 700000, and the blob is dropped so that the
    // new file is not linked to the old file's content.
    EXPECT_EQ(r.size, 13);
    EXPECT_FALSE(r.blob);
    EXPECT_FALSE(engine->isFreed(id));
    // The file on disk must be left alone too: treating it as the freed one would put the old
    // content over it.
    EXPECT_EQ(readText(tree() / *reused), "fresh content");
}

TEST_F(ChangeRecordingTest, UseNotesRaiseUseTimesAndCountApart) {
    const auto id = recorded("u.txt", "u");
    // Writes of use times have a counter of their own, so reading a file does not look like a
    // change to the rows that still has to be dealt with.
    const auto before = store().usedWrites();
    const auto stamp = store().pendingWrites();
    *now += 100;
    engine->noteUse(id);
    engine->noteUse(999999999); // no row: nothing changes
    engine->recordChanges();
    EXPECT_EQ(row(id)->used, *now);
    // Two notes add just one write, because the second number has no row.
    EXPECT_EQ(store().usedWrites(), before + 1);
    EXPECT_EQ(store().pendingWrites(), stamp);
}

TEST_F(ChangeRecordingTest, ANewFileWithoutAPathGetsNoRowAndAMarkerChangeIsNoted) {
    // A number that leads to no file is passed over. It gives no row and does not make the
    // recording fail.
    engine->noteChange(123456789); // no such file
    engine->recordChanges();
    EXPECT_FALSE(row(123456789));
    const auto id = write("proj/package.json", "{}");
    engine->noteChange(id);
    engine->recordChanges();
    EXPECT_TRUE(engine->runtimeState().cleanupMarkersChanged);
}

TEST_F(ChangeRecordingTest, AMarkerThatGoesOrMovesIsNotedAsMuchAsOneThatComes) {
    enum class Step { remove, renameAway, renameOnto };
    const struct {
        const char* what;
        std::string recordedAt;
        Step step;
        std::string to;
        // Expected when the name before or the name after the step is a marker. Moving
        // package.json to package.json.old ends at a plain name, yet it counts, because the path
        // in the old row was a marker.
        bool noted;
    } cases[] = {
        {"marker removed", "web/package.json", Step::remove, "", true},
        {"marker renamed away", "web/package.json", Step::renameAway, "web/package.json.old", true},
        {"file renamed onto a marker", "web/package.json.new", Step::renameOnto, "web/package.json", true},
        {"plain file removed", "web/notes.txt", Step::remove, "", false},
        {"plain file renamed", "web/notes.txt", Step::renameAway, "web/notes2.txt", false},
    };
    for (const auto& c : cases) {
        // Clears what the last case left, so that a file renamed there cannot stand in the way of
        // this one.
        fs::remove_all(tree() / "web");
        // Recording a marker raises the flag by itself, which is why a fresh engine is made before
        // the step under test.
        const auto id = recorded(c.recordedAt, "{}");
        make(); // a fresh engine, whose flag is down
        ASSERT_FALSE(engine->runtimeState().cleanupMarkersChanged) << c.what;
        if (c.step == Step::remove) {
            fs::remove(tree() / c.recordedAt);
            engine->noteRemoved(id);
        } else {
            fs::rename(tree() / c.recordedAt, tree() / c.to);
            engine->noteMoved(id);
        }
        engine->recordChanges();
        EXPECT_EQ(engine->runtimeState().cleanupMarkersChanged, c.noted) << c.what;
        EXPECT_EQ(row(id).has_value(), c.step != Step::remove) << c.what;
    }
}

TEST_F(ChangeRecordingTest, AFailedRecordingLeavesNoRowsAndAsksForAReconcile) {
    // Set by hand so that the test can see the failed recording take it away.
    store().setMeta("reconciled", "1");
    // Makes the database refuse one row, as a failing write would, while the insert of good.txt is
    // accepted.
    store().db()->execute("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path = 'bad.txt' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto good = write("good.txt", "g");
    const auto bad = write("bad.txt", "b");
    engine->noteChange(good);
    engine->noteChange(bad);
    engine->recordChanges();
    // The rows of one recording are written together or not at all, so the refusal of bad.txt
    // undoes good.txt as well.
    EXPECT_FALSE(row(good));
    EXPECT_FALSE(row(bad));
    EXPECT_FALSE(store().meta("reconciled"));
    EXPECT_TRUE(engine->runtimeState().wantsReconcile);
    // The notes are gone: a second recording has nothing to do.
    store().db()->execute("DROP TRIGGER refuse");
    engine->recordChanges();
    EXPECT_FALSE(row(good));
}

TEST_F(ChangeRecordingTest, ARunningFolderFindsWhatALostNoteSaidWithinAMinute) {
    engine->start();
    // The first walk after the start sets this mark. Waiting for it keeps that walk from finding
    // lost.txt later and hiding what is tested.
    ASSERT_TRUE(eventually([&] { return store().meta("reconciled").has_value(); }));
    store().db()->execute("CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.path = 'lost.txt' "
                          "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    const auto id = write("lost.txt", "lost");
    engine->noteChange(id);
    // No recordChanges() is called here: the running loop takes the note itself and fails on the
    // trigger.
    ASSERT_TRUE(eventually([&] { return engine->runtimeState().wantsReconcile; }));
    EXPECT_FALSE(store().meta("reconciled"));
    store().db()->execute("DROP TRIGGER refuse");
    // Once the loop waits again, a minute passes on both clocks.
    ASSERT_TRUE(eventually([&] { return !engine->runtimeState().working; }));
    *now += 61;
    waits->advance(61);
    // The trigger is gone, so this time the walk can insert the row. No new note was given, so the
    // file is found from the tree alone.
    EXPECT_TRUE(eventually([&] { return row(id).has_value(); }));
    EXPECT_TRUE(eventually([&] { return store().meta("reconciled").has_value(); }));
    engine->stop();
}

TEST_F(ChangeRecordingTest, SpeedsAreSavedAsJson) {
    ProviderConfig config;
    config.id = "disk";
    config.kind = ProviderKind::localFolder;
    config.name = "Disk";
    ProviderProbe probe;
    probe.uploadSpeed = 1500;
    probe.downloadSpeed = 2500.5;
    providers = {ProviderEntry(config, ProviderBilling::included, probe)};
    room.providerIDs = {"disk"};
    // A new engine is needed, since the one from SetUp was made before these providers were set.
    make();
    engine->saveSpeeds();
    // Each provider id leads to its upload speed and then its download speed. Both are written as
    // decimal numbers, so 1500 appears as 1500.0.
    EXPECT_EQ(store().meta("speeds"), R"({"disk":[1500.0,2500.5]})");
}

// A file due for upload that the disk cannot look at waits; the other due files upload.
TEST(ChangeRecordingFailingDiskTest, AFileDueForUploadBelowAnUnreadableFolderWaitsAndTheOthersGo) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::FailingTree room;
    fs::create_directories(room.dir / "disk");
    room.make({vornhale::testing::localFolderEntry("disk", room.dir / "disk")});
    const auto sealed = room.write("sealed/a.bin", std::string(1 << 20, 'a'));
    const auto open = room.write("b.bin", std::string(1 << 20, 'b'));
    room.engine->noteChange(sealed);
    room.engine->noteChange(open);
    // Recorded while the disk still works, so both files have rows and due times before one of
    // them becomes unreadable.
    room.engine->recordChanges();
    *room.now += 3600;

    room.fail("sealed", EIO);
    room.engine->uploadDue();
    ASSERT_TRUE(room.row(open));
    // The upload of b.bin must go through although sealed/a.bin, due in the same pass, could not
    // be looked at.
    EXPECT_EQ(room.row(open)->state, FileState::synced);
    const auto waiting = room.row(sealed);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->state, FileState::local);
    // The due time is moved past the present, so the file is tried again later and not over and
    // over in the meantime.
    EXPECT_GT(waiting->due, *room.now);

    room.heal();
    *room.now += 3600;
    // Another hour has passed the new due time, and the folder can be read again, so the waiting
    // file now uploads without any further note.
    room.engine->uploadDue();
    EXPECT_EQ(room.row(sealed)->state, FileState::synced);
}

// A folder the disk cannot read is not a folder whose files were deleted.
TEST(ChangeRecordingFailingDiskTest, AFreedFileBelowAnUnreadableFolderKeepsItsRowAndItsStoredContent) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::FailingTree room;
    room.make();
    const auto id = room.freed("photos/trip.jpg", std::string(100000, 'p'), hash1);
    // Compared as a whole further down, so that any altered field shows and not just the state.
    const auto before = *room.row(id);
    ASSERT_EQ(before.state, FileState::evicted);
    const auto other = room.write("notes.txt", "n");
    room.store().setMeta("reconciled", "1");

    // EIO is a failing disk and EACCES a missing permission. Neither says that the file does not
    // exist, as ENOENT would.
    for (const int error : {EIO, EACCES}) {
        SCOPED_TRACE(errnoName(error));
        room.fail("photos", error);
        room.engine->noteMoved(id);
        // Even a note that says the file was removed must not delete the row while the folder
        // cannot be read to confirm it.
        room.engine->noteRemoved(id);
        *room.now += 1;
        room.engine->recordChanges();
        EXPECT_EQ(room.row(id), before);
        // Were the content marked unused, the only full copy of a freed file could be given up, as
        // the local disk holds just a stub.
        EXPECT_TRUE(room.inUse(hash1));
        EXPECT_TRUE(room.engine->isFreed(id));
        // The recording failed and asks for the walk that finds what its notes said.
        EXPECT_TRUE(room.engine->runtimeState().wantsReconcile);
        EXPECT_FALSE(room.store().meta("reconciled"));
        room.heal();
        // Puts the mark back so that the next error has to clear it again.
        room.store().setMeta("reconciled", "1");
    }

    // Readable again, the same notes record the file as it is: still freed, under its name.
    room.engine->noteMoved(id);
    room.engine->noteChange(other);
    room.engine->recordChanges();
    EXPECT_EQ(room.row(id), before);
    // The second file shows that the recording really ran: an unchanged row for the freed file
    // alone would not prove it.
    EXPECT_TRUE(room.row(other));
    EXPECT_TRUE(room.inUse(hash1));
    EXPECT_TRUE(room.store().meta("reconciled"));

    // And a file really removed there still loses its row.
    fs::remove(room.tree() / "photos" / "trip.jpg");
    // The same note as in the loop, but now the folder can be read and the name is missing, so the
    // removal is accepted and the stored content is no longer in use.
    room.engine->noteRemoved(id);
    *room.now += 1;
    room.engine->recordChanges();
    EXPECT_FALSE(room.row(id));
    EXPECT_FALSE(room.inUse(hash1));
}
