// Reconciling the record with a real tree, and sorting rows into kinds again.
#include <fcntl.h>

#include <functional>
#include <stop_token>

#include <gtest/gtest.h>

#include "core/config/Classifier.hpp"
#include "FailingTree.hpp"
#include "TreeRoom.hpp"

using namespace vornhale;
using vornhale::testing::readText;
using vornhale::testing::TreeRoom;
using vornhale::testing::writeText;

namespace {

const std::string hashK(64, 'b'); // a content the record knows, of 1000 bytes
const std::string hashU(64, 'c'); // one it does not know

class ReconcileTest : public ::testing::Test, public TreeRoom {
protected:
    void SetUp() override {
        make();
        store().save(BlobRecord{.hash = hashK,
                                .size = 1000,
                                .provider = "disk",
                                .key = "k",
                                .ref = std::nullopt,
                                .offset = 0,
                                .pack = std::nullopt},
                     *now - 5000);
    }

    // A row as an earlier run left it, matching the file on disk unless changed after.
    FileRecord recordAs(std::uint64_t id, const std::string& path, FileState state) {
        const HostFile f = facts(id);
        FileRecord r;
        r.id = id;
        r.path = path;
        r.size = f.size;
        r.mtime = f.mtime;
        r.state = state;
        r.used = r.changed = *now - 1000;
        r.fileClass = Classifier::classify(path, f.size);
        r.due = state == FileState::local ? *now - 900 : 0;
        if (state != FileState::local) r.blob = hashK;
        if (state == FileState::evicted) r.ctime = f.ctime;
        store().save(r);
        return *row(id);
    }
    // A stub as freeing leaves it: the content's length in holes, and the mark.
    std::uint64_t stub(const std::string& path, std::int64_t size, const std::string& mark) {
        const auto id = write(path, "");
        fs::resize_file(tree() / path, static_cast<std::uintmax_t>(size));
        ::lsetxattr((tree() / path).c_str(), TreeHost::stubAttribute, mark.data(), mark.size(), 0);
        return id;
    }
};

// The tree host with a hook that runs whenever the engine looks at a file, so that a test
// can act while the engine is looking.
class WatchedHost : public RoomHost {
public:
    explicit WatchedHost(std::shared_ptr<TreeHost> inner) : inner_(std::move(inner)) {}
    std::function<void()> looking;

    std::optional<HostFile> stat(std::uint64_t id) override {
        look();
        return inner_->stat(id);
    }
    void enumerate(const Visitor& visitor) override {
        inner_->enumerate([&](std::uint64_t id, const std::string& path, const HostFile& file) {
            look();
            visitor(id, path, file);
        });
    }
    std::optional<std::string> path(std::uint64_t id) override { return inner_->path(id); }
    HostFile snapshot(std::uint64_t id, const fs::path& to) override { return inner_->snapshot(id, to); }
    std::pair<Bytes, HostFile> read(std::uint64_t id) override { return inner_->read(id); }
    Bytes header(std::uint64_t id, std::size_t count) override { return inner_->header(id, count); }
    bool free(std::uint64_t id, const HostFile& expecting, const std::string& mark) override {
        return inner_->free(id, expecting, mark);
    }
    void restore(std::uint64_t id, const Bytes& data, std::int64_t offset) override {
        inner_->restore(id, data, offset);
    }
    void finishRestoring(std::uint64_t id, std::int64_t mtime) override { inner_->finishRestoring(id, mtime); }
    bool marksStubs() const override { return inner_->marksStubs(); }
    std::optional<std::string> stubMark(std::uint64_t id) override { return inner_->stubMark(id); }
    void setStubMark(std::uint64_t id, const std::optional<std::string>& mark) override {
        inner_->setStubMark(id, mark);
    }
    void repairStub(std::uint64_t id, std::int64_t size, std::int64_t mtime) override {
        inner_->repairStub(id, size, mtime);
    }
    std::optional<std::uint64_t> fileAtPath(const std::string& path) override { return inner_->fileAtPath(path); }
    std::optional<std::string> directoryPath(std::uint64_t id) override { return inner_->directoryPath(id); }
    DiskSpace diskSpace() override { return inner_->diskSpace(); }

private:
    void look() {
        if (looking) looking();
    }
    std::shared_ptr<TreeHost> inner_;
};

} // namespace

TEST_F(ReconcileTest, FilesWithoutRowsBecomeLocalRowsOrFreedOnes) {
    const auto plain = write("docs/new.txt", "brand new");
    const auto known = stub("old/known.bin", 999, hashK);
    const auto unknown = stub("old/unknown.bin", 4096, hashU);
    store().db()->run("UPDATE blobs SET unused_since = 5 WHERE hash = ?", hashK);
    engine->reconcile();

    const auto p = *row(plain);
    EXPECT_EQ(p.state, FileState::local);
    EXPECT_EQ(p.path, "docs/new.txt");
    EXPECT_EQ(p.used, facts(plain).mtime / 1'000'000'000);
    EXPECT_EQ(p.changed, p.used);
    EXPECT_EQ(p.due, 0); // quiet for longer than a minute

    const auto k = *row(known);
    EXPECT_EQ(k.state, FileState::evicted);
    EXPECT_EQ(k.size, 1000);
    EXPECT_EQ(k.blob, hashK);
    EXPECT_EQ(k.due, 0);
    EXPECT_EQ(k.ctime, facts(known).ctime);
    EXPECT_EQ(store().db()->scalar("SELECT unused_since IS NULL FROM blobs WHERE hash = ?", hashK), 1);
    EXPECT_TRUE(engine->isFreed(known));
    EXPECT_EQ(engine->hotState().freed.at(known).size, 1000);

    EXPECT_EQ(row(unknown)->state, FileState::evicted);
    EXPECT_EQ(row(unknown)->size, 4096);
    EXPECT_TRUE(engine->isFreed(unknown));
    EXPECT_EQ(store().meta("reconciled"), std::to_string(*now));
    EXPECT_EQ(engine->runtimeState().lastReconcile, *now);
}

TEST_F(ReconcileTest, AFileInTheFutureIsUsedNow) {
    const auto id = write("future.txt", "f");
    const std::int64_t later = (*now + 86400) * 1'000'000'000;
    const timespec times[2] = {{.tv_sec = later / 1'000'000'000, .tv_nsec = 0},
                               {.tv_sec = later / 1'000'000'000, .tv_nsec = 0}};
    ::utimensat(AT_FDCWD, (tree() / "future.txt").c_str(), times, 0);
    engine->reconcile();
    EXPECT_EQ(row(id)->used, *now);
}

TEST_F(ReconcileTest, AStaleMarkOnRealContentIsTakenOffAndTheFileRecordedAsItIs) {
    const std::string content(200000, 'r');
    const auto id = write("real.bin", content);
    ::lsetxattr((tree() / "real.bin").c_str(), TreeHost::stubAttribute, hashK.data(), hashK.size(), 0);
    const auto garbled = stub("garbled.bin", 1 << 20, "not a hash");
    engine->reconcile();
    EXPECT_EQ(row(id)->state, FileState::local);
    EXPECT_EQ(row(id)->size, 200000);
    EXPECT_FALSE(mark("real.bin"));
    EXPECT_FALSE(engine->isFreed(id));
    EXPECT_EQ(readText(tree() / "real.bin"), content);
    EXPECT_EQ(row(garbled)->state, FileState::local);
    EXPECT_FALSE(mark("garbled.bin"));
}

TEST_F(ReconcileTest, RowsFollowWhatHappenedToTheirFiles) {
    const auto gone = write("gone.txt", "g");
    const auto same = write("same.txt", "s");
    const auto changedLocal = write("local.txt", "l");
    const auto changedSynced = write("synced.txt", "y");
    const auto freedInPlace = stub("freed.bin", 1000, hashK);
    const auto freedMoved = stub("freed2.bin", 1000, hashK);
    const auto movedSynced = write("a.txt", "m");
    recordAs(gone, "gone.txt", FileState::synced);
    const auto sameBefore = recordAs(same, "same.txt", FileState::synced);
    const auto localBefore = recordAs(changedLocal, "local.txt", FileState::local);
    recordAs(changedSynced, "synced.txt", FileState::synced);
    const auto freedBefore = recordAs(freedInPlace, "freed.bin", FileState::evicted);
    recordAs(freedMoved, "freed2.bin", FileState::evicted);
    recordAs(movedSynced, "a.txt", FileState::synced);
    make(); // the freed rows are held as freed

    fs::remove(tree() / "gone.txt");
    writeText(tree() / "local.txt", "longer now");
    writeText(tree() / "synced.txt", "longer too");
    fs::resize_file(tree() / "freed.bin", 5000);
    fs::create_directories(tree() / "pics");
    fs::rename(tree() / "freed2.bin", tree() / "pics/photo.jpg");
    fs::rename(tree() / "a.txt", tree() / "b.jpg");
    *now += 100;
    engine->reconcile();

    EXPECT_FALSE(row(gone));
    EXPECT_EQ(*row(same), sameBefore);
    const auto l = *row(changedLocal);
    EXPECT_EQ(l.size, 10);
    EXPECT_EQ(l.changed, *now);
    EXPECT_EQ(l.used, localBefore.used);
    EXPECT_FALSE(l.ctime);
    EXPECT_EQ(l.due, *now + 60);
    const auto y = *row(changedSynced);
    EXPECT_EQ(y.state, FileState::local);
    EXPECT_EQ(y.behind, *now);
    EXPECT_EQ(y.blob, hashK);
    EXPECT_EQ(*row(freedInPlace), freedBefore);
    EXPECT_TRUE(engine->isFreed(freedInPlace));
    EXPECT_EQ(row(freedMoved)->path, "pics/photo.jpg");
    EXPECT_EQ(row(freedMoved)->state, FileState::evicted);
    EXPECT_EQ(row(freedMoved)->fileClass, Classifier::classify("pics/photo.jpg", 1000));
    EXPECT_EQ(row(movedSynced)->path, "b.jpg");
    EXPECT_EQ(row(movedSynced)->state, FileState::synced);
    EXPECT_EQ(row(movedSynced)->fileClass, Classifier::classify("b.jpg", 1));
}

TEST_F(ReconcileTest, AGoneFreedFileLeavesTheFreedTable) {
    const auto id = stub("f.bin", 1000, hashK);
    recordAs(id, "f.bin", FileState::evicted);
    make();
    ASSERT_TRUE(engine->isFreed(id));
    fs::remove(tree() / "f.bin");
    engine->reconcile();
    EXPECT_FALSE(row(id));
    EXPECT_FALSE(engine->isFreed(id));
}

TEST_F(ReconcileTest, HardLinkedNamesAreSettledOncePerFile) {
    const auto id = write("a/one", "linked");
    fs::create_directories(tree() / "b");
    fs::create_hard_link(tree() / "a/one", tree() / "b/two");
    engine->reconcile();
    EXPECT_EQ(store().links(id), (std::vector<std::string>{"a/one", "b/two"}));
    EXPECT_TRUE(engine->hasSeveralNames(id));
    EXPECT_TRUE(row(id)->path == "a/one" || row(id)->path == "b/two") << row(id)->path;
    EXPECT_EQ(store().db()->scalar("SELECT COUNT(*) FROM files"), 1);

    fs::remove(tree() / "a/one");
    engine->reconcile();
    EXPECT_TRUE(store().links(id).empty());
    EXPECT_FALSE(engine->hasSeveralNames(id));
    EXPECT_EQ(row(id)->path, "b/two");
}

TEST_F(ReconcileTest, ASecondNameOutsideTheFolderGivesNoLinks) {
    const auto id = write("inside.txt", "shared");
    fs::create_hard_link(tree() / "inside.txt", dir / "outside.txt");
    recordAs(id, "old-name.txt", FileState::local);
    engine->reconcile();
    EXPECT_TRUE(store().links(id).empty());
    EXPECT_FALSE(engine->hasSeveralNames(id));
    EXPECT_EQ(row(id)->path, "inside.txt");
}

TEST_F(ReconcileTest, AnUnchangedFolderWritesOnlyTheMarker) {
    write("x.txt", "x");
    write("d/y.txt", "y");
    engine->reconcile();
    const auto before = store().db()->changeStamp();
    *now += 10;
    engine->reconcile();
    EXPECT_EQ(store().db()->changeStamp().own, before.own + 1);
    EXPECT_EQ(store().meta("reconciled"), std::to_string(*now));
}

TEST_F(ReconcileTest, ANewFileUnderAFreedFilesNumberReplacesTheFreedRow) {
    const auto id = write("old.bin", std::string(600000, 'o'));
    const HostFile version = facts(id);
    ASSERT_TRUE(host->free(id, version, hashK));
    recordAs(id, "old.bin", FileState::evicted);
    make();
    ASSERT_TRUE(engine->isFreed(id));

    fs::remove(tree() / "old.bin");
    const auto reused = reuseNumber(id, *row(id)->ctime, "new words");
    VORNHALE_REQUIRE_PEER(reused, "a file system that hands deleted inode numbers out again");
    engine->reconcile();
    const auto r = *row(id);
    EXPECT_EQ(r.state, FileState::local);
    EXPECT_EQ(r.path, *reused);
    EXPECT_EQ(r.size, 9);
    EXPECT_FALSE(r.blob);
    EXPECT_FALSE(engine->isFreed(id));
    EXPECT_EQ(readText(tree() / *reused), "new words");
}

TEST_F(ReconcileTest, AFailedReconcileRollsBackAndAsksAgain) {
    const auto kept = write("kept.txt", "k");
    recordAs(kept, "kept.txt", FileState::synced);
    write("other.txt", "o"); // before the removal, so it cannot take the number that frees
    fs::remove(tree() / "kept.txt");
    store().setMeta("reconciled", "1");
    store().db()->execute("CREATE TRIGGER refuse BEFORE DELETE ON files BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    engine->reconcile();
    EXPECT_TRUE(row(kept));
    EXPECT_EQ(store().db()->scalar("SELECT COUNT(*) FROM files"), 1); // other.txt went with the rollback
    EXPECT_FALSE(store().meta("reconciled"));
    EXPECT_TRUE(engine->runtimeState().wantsReconcile);

    store().db()->execute("DROP TRIGGER refuse");
    engine->reconcile();
    EXPECT_FALSE(row(kept));
    EXPECT_TRUE(store().meta("reconciled"));
    EXPECT_FALSE(engine->runtimeState().wantsReconcile);
}

TEST_F(ReconcileTest, SortingAgainMakesWaitingFilesDueAndLeavesOthersUnlessTheirKindChanged) {
    const auto local = write("l.txt", "l");
    const auto synced = write("s.txt", "s");
    const auto wrong = write("p.jpg", "p");
    recordAs(local, "l.txt", FileState::local);
    const auto syncedBefore = recordAs(synced, "s.txt", FileState::synced);
    recordAs(wrong, "p.jpg", FileState::synced);
    store().db()->run("UPDATE files SET class = ? WHERE id = ?", rawValue(FileClass::build), wrong);
    store().db()->run("DELETE FROM meta WHERE key = 'kinds'", SQLArguments{});

    engine->sortFilesAgain();
    EXPECT_EQ(row(local)->due, 0);
    EXPECT_EQ(*row(synced), syncedBefore);
    EXPECT_EQ(row(wrong)->fileClass, Classifier::classify("p.jpg", 1));
    EXPECT_EQ(store().meta("kinds"), "10");

    store().db()->run("UPDATE files SET due = 5 WHERE id = ?", local);
    engine->sortFilesAgain();
    EXPECT_EQ(row(local)->due, 5);
}

TEST(ReconcileFailingDiskTest, AWalkThatCannotReadAFolderKeepsEveryRowAndTriesAgain) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::FailingTree room;
    room.make();
    const auto id = room.freed("photos/2024/trip.jpg", std::string(100000, 'p'), hashK);
    const auto before = *room.row(id);
    const auto local = room.write("photos/list.txt", "l");
    room.engine->noteChange(local);
    room.engine->recordChanges();
    const auto localBefore = *room.row(local);
    const auto fresh = room.write("new.txt", "n");

    // The folder itself, or only what lies inside it, cannot be read.
    for (const char* failing : {"photos", "photos/2024"}) {
        SCOPED_TRACE(failing);
        room.fail(failing, EIO);
        room.store().setMeta("reconciled", "1");
        const auto last = room.engine->runtimeState().lastReconcile;
        *room.now += 10;
        room.engine->reconcile();
        EXPECT_EQ(room.row(id), before);
        EXPECT_EQ(room.row(local), localBefore);
        EXPECT_TRUE(room.inUse(hashK));
        EXPECT_TRUE(room.engine->isFreed(id));
        EXPECT_FALSE(room.row(fresh)); // the whole walk is rolled back
        EXPECT_FALSE(room.store().meta("reconciled"));
        const auto runtime = room.engine->runtimeState();
        EXPECT_TRUE(runtime.wantsReconcile);
        EXPECT_NE(runtime.lastReconcile, last);
        room.heal();
    }

    *room.now += 61;
    room.engine->reconcile();
    EXPECT_EQ(room.row(id), before);
    EXPECT_EQ(room.row(local), localBefore);
    EXPECT_TRUE(room.row(fresh));
    EXPECT_TRUE(room.store().meta("reconciled"));
    EXPECT_FALSE(room.engine->runtimeState().wantsReconcile);
}

TEST_F(ReconcileTest, AMarkerRowThatComesGoesMovesOrChangesIsNotedForCleanup) {
    const auto kept = write("web/package.json", "{}");
    recordAs(kept, "web/package.json", FileState::local);
    const struct {
        const char* what;
        std::function<void()> step;
        bool noted;
    } cases[] = {
        {"nothing changed", [] {}, false},
        {"plain file added", [&] { write("web/notes.txt", "n"); }, false},
        {"marker changed", [&] { writeText(tree() / "web" / "package.json", "{\"a\": 1}"); }, true},
        {"marker renamed away", [&] { fs::rename(tree() / "web" / "package.json", tree() / "web" / "p.old"); }, true},
        {"file renamed onto a marker", [&] { fs::rename(tree() / "web" / "p.old", tree() / "web" / "package.json"); },
         true},
        {"marker removed", [&] { fs::remove(tree() / "web" / "package.json"); }, true},
        {"marker added", [&] { write("app/package.json", "{}"); }, true},
    };
    engine->reconcile();
    for (const auto& c : cases) {
        make(); // a fresh engine, whose flag is down
        ASSERT_FALSE(engine->runtimeState().cleanupMarkersChanged) << c.what;
        c.step();
        engine->reconcile();
        EXPECT_EQ(engine->runtimeState().cleanupMarkersChanged, c.noted) << c.what;
    }
}

// A stop (an unmount) ends a reconcile at once: nothing half judged is written, and the next
// start is asked to reconcile again, which then records every file.
TEST_F(ReconcileTest, AStoppedReconcileWritesNothingAndLeavesTheNextOneToDoItAll) {
    struct Case {
        const char* name;
        int stopAtLook; // 0: stopped before it began
    };
    for (const Case c : {Case{"stopped before", 0}, Case{"stopped in the walk", 2}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint64_t> files;
        for (int i = 0; i < 5; ++i)
            files.push_back(write(std::string(c.name) + "/file-" + std::to_string(i) + ".txt", "content"));
        store().setMeta("reconciled", "1");
        engine.reset();
        auto watched = std::make_shared<WatchedHost>(host);
        auto e = RoomEngine::create(layout, room, providers, false, watched, std::make_shared<MemorySecretStore>(),
                                    options());
        std::stop_source stopping;
        if (c.stopAtLook == 0) stopping.request_stop();
        int looks = 0;
        watched->looking = [&] {
            if (++looks == c.stopAtLook) stopping.request_stop();
        };

        e->reconcile(stopping.get_token());
        for (const auto id : files) EXPECT_FALSE(e->store().file(id));
        EXPECT_EQ(e->store().meta("reconciled"), std::nullopt);

        watched->looking = nullptr;
        e->reconcile();
        for (const auto id : files) EXPECT_TRUE(e->store().file(id));
        EXPECT_TRUE(e->store().meta("reconciled"));
        e.reset();
        make();
    }
}

// Looking at the host holds no transaction: another writer of the record gets through at every
// file the walk and change recording look at, where it waited for the whole walk before.
TEST_F(ReconcileTest, AnotherWriterGetsThroughWhileTheHostIsLookedAt) {
    const auto kept = write("a/kept.txt", "k");
    recordAs(kept, "a/kept.txt", FileState::synced);
    const auto edited = write("a/edited.txt", "e");
    recordAs(edited, "a/edited.txt", FileState::synced);
    writeText(tree() / "a" / "edited.txt", "edited since");
    const auto fresh = write("b/new.txt", "n");
    engine.reset();
    auto watched = std::make_shared<WatchedHost>(host);
    auto e = RoomEngine::create(layout, room, providers, false, watched, std::make_shared<MemorySecretStore>(),
                                options());

    SQLiteDatabase other(layout.database(), false);
    other.execute("PRAGMA busy_timeout = 0");
    int looks = 0;
    std::vector<std::string> refused;
    watched->looking = [&] {
        ++looks;
        try {
            other.execute("BEGIN IMMEDIATE");
            other.run("INSERT INTO meta (key, value) VALUES ('writer', ?) "
                      "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                      std::to_string(looks));
            other.execute("COMMIT");
        } catch (const SQLiteError& error) {
            refused.push_back(error.what());
            other.execute("ROLLBACK");
        }
    };

    e->reconcile();
    EXPECT_GE(looks, 3);
    EXPECT_EQ(refused, std::vector<std::string>{});
    EXPECT_TRUE(e->store().file(fresh));
    EXPECT_EQ(e->store().file(edited)->state, FileState::local);
    EXPECT_EQ(e->store().file(kept)->state, FileState::synced);
    EXPECT_TRUE(e->store().meta("reconciled"));
    EXPECT_EQ(e->store().meta("writer"), std::to_string(looks));

    looks = 0;
    const auto noted = write("b/noted.txt", "n");
    e->noteChange(noted);
    e->noteRemoved(kept);
    fs::remove(tree() / "a" / "kept.txt");
    e->recordChanges();
    EXPECT_GE(looks, 2);
    EXPECT_EQ(refused, std::vector<std::string>{});
    EXPECT_TRUE(e->store().file(noted));
    EXPECT_FALSE(e->store().file(kept));
}
