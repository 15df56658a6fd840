// Setting the record and the stubs right after an unclean stop, over a real tree and a
// state database prepared with the sqlite3 tool.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include <gtest/gtest.h>

#include "core/config/ConfigStore.hpp"
#include "core/config/VornhalePaths.hpp"
#include "storage/Hashing.hpp"
#include "FailingTree.hpp"
#include "support/MemoryHost.hpp"
#include "support/RoomRunnerProcess.hpp"
#include "TreeRoom.hpp"

using namespace vornhale;
using vornhale::testing::eventually;
using vornhale::testing::readText;
using vornhale::testing::RoomRunnerProcess;
using vornhale::testing::TempDir;
using vornhale::testing::TreeRoom;
using vornhale::testing::writeText;

namespace {

const std::string hashK(64, 'b'); // recorded content of 1000 bytes
const std::string hashU(64, 'c'); // content the record does not know
const std::string hashOld(64, 'd');

std::string n(std::int64_t v) { return std::to_string(v); }

class RecoveryTest : public ::testing::Test, public TreeRoom {
protected:
    void SetUp() override {
        make(); // lays the schema down
        engine.reset();
    }

    // A stub as freeing leaves it: length in holes, and the mark when given.
    std::uint64_t stub(const std::string& path, std::int64_t size, const std::optional<std::string>& mark) {
        const auto id = write(path, "");
        fs::resize_file(tree() / path, static_cast<std::uintmax_t>(size));
        if (mark) ::lsetxattr((tree() / path).c_str(), TreeHost::stubAttribute, mark->data(), mark->size(), 0);
        return id;
    }
    std::string rowSql(std::uint64_t id, const std::string& path, int state, const std::string& blob, std::int64_t size,
                       std::int64_t mtime, const std::string& extra = "NULL, NULL") {
        return "INSERT INTO files (id, path, size, mtime, state, blob, used, changed, class, due, present, ctime) "
               "VALUES (" +
               n(static_cast<std::int64_t>(id)) + ", '" + path + "', " + n(size) + ", " + n(mtime) + ", " + n(state) +
               ", " + (blob.empty() ? "NULL" : "'" + blob + "'") + ", 100, 100, 0, 77, " + extra + ");";
    }
    std::string common() const {
        return "INSERT INTO blobs (hash, size, provider, key, stored, unused_since) VALUES ('" + hashK +
               "', 1000, 'disk', 'k', 1, 12345);"
               "INSERT INTO blobs (hash, size, provider, key, stored) VALUES ('" +
               hashOld +
               "', 999, 'disk', 'o', 1);"
               "INSERT OR REPLACE INTO meta (key, value) VALUES ('clean', '0'), ('stubs', '1'), ('kinds', '10'), "
               "('reconciled', '1');";
    }
    std::int64_t mtimeOf(const std::string& path) { return facts(ino(path)).mtime; }
    // The present map and change time of a freed row, as freeing the file there left them.
    std::string freedAs(const std::string& path, const std::string& present = "NULL") {
        return present + ", " + n(facts(ino(path)).ctime);
    }
};

} // namespace

TEST_F(RecoveryTest, EveryKindOfLeftoverIsSetRight) {
    const auto intact = stub("intact.bin", 5000, hashK);
    const auto lostMark = stub("lost-mark.bin", 4000, std::nullopt);
    const auto back = write("back.txt", "abcdef");
    const auto unknownStub = stub("unrecorded.bin", 999, hashK);
    const auto strange = stub("strange.bin", 4096, hashU);
    const auto stale = write("stale.txt", std::string(3000, 's'));
    ::lsetxattr((tree() / "stale.txt").c_str(), TreeHost::stubAttribute, hashK.data(), hashK.size(), 0);
    const auto staleFreed = write("stale-freed.txt", "content");
    ::lsetxattr((tree() / "stale-freed.txt").c_str(), TreeHost::stubAttribute, hashK.data(), hashK.size(), 0);
    const auto reused = write("reused.txt", "new stuff!");
    const auto cutShort = stub("cut-short.bin", 0, hashK);
    const std::uint64_t gone = 987654321;

    sql(common() + rowSql(intact, "intact.bin", 2, hashK, 5000, mtimeOf("intact.bin"), freedAs("intact.bin", "X'01'")) +
        rowSql(lostMark, "lost-mark.bin", 2, hashK, 5000, 4242, freedAs("lost-mark.bin")) +
        rowSql(back, "back.txt", 2, hashK, 6, mtimeOf("back.txt"), freedAs("back.txt")) +
        rowSql(unknownStub, "unrecorded.bin", 1, hashOld, 999, mtimeOf("unrecorded.bin")) +
        rowSql(strange, "strange.bin", 0, "", 10, 1) + rowSql(stale, "stale.txt", 1, hashK, 1000, 1) +
        rowSql(staleFreed, "stale-freed.txt", 2, hashK, 7, mtimeOf("stale-freed.txt"), freedAs("stale-freed.txt")) +
        // Recorded as changed long before the file now under its number was born.
        rowSql(reused, "reused.txt", 2, hashK, 50000, 1, "NULL, 1000") +
        rowSql(cutShort, "cut-short.bin", 2, hashK, 5000, 4343, freedAs("cut-short.bin")) +
        rowSql(gone, "gone.bin", 2, hashK, 5000, 1));

    make();
    engine->recoverAfterUncleanStop();
    const auto hot = engine->hotState();

    EXPECT_EQ(query("SELECT state, present IS NULL FROM files WHERE id = " + n(intact)), "2|1");
    EXPECT_EQ(hot.freed.at(intact).chunks, ChunkMap(1));

    EXPECT_EQ(mark("lost-mark.bin"), hashK);
    EXPECT_EQ(fs::file_size(tree() / "lost-mark.bin"), 5000u);
    EXPECT_EQ(facts(lostMark).mtime, 4242);
    EXPECT_EQ(row(lostMark)->state, FileState::evicted);

    EXPECT_EQ(row(back)->state, FileState::local);
    EXPECT_FALSE(hot.freed.contains(back));
    EXPECT_EQ(readText(tree() / "back.txt"), "abcdef");

    const auto u = *row(unknownStub);
    EXPECT_EQ(u.state, FileState::evicted);
    EXPECT_EQ(u.blob, hashK);
    EXPECT_EQ(u.size, 1000);
    EXPECT_EQ(fs::file_size(tree() / "unrecorded.bin"), 1000u);
    EXPECT_EQ(u.mtime, facts(unknownStub).mtime);
    EXPECT_EQ(u.due, 0);
    ASSERT_TRUE(u.ctime); // the stub's, before its repair
    EXPECT_LE(*u.ctime, facts(unknownStub).ctime);
    EXPECT_EQ(query("SELECT unused_since IS NULL FROM blobs WHERE hash = '" + hashK + "'"), "1");
    EXPECT_EQ(hot.freed.at(unknownStub).size, 1000);
    EXPECT_EQ(hot.freed.at(unknownStub).blob, hashK);

    EXPECT_EQ(row(strange)->state, FileState::evicted);
    EXPECT_EQ(row(strange)->size, 4096);
    EXPECT_EQ(query("SELECT COUNT(*) FROM blobs WHERE hash = '" + hashU + "'"), "0");

    // A mark on real content is taken off; nothing is truncated.
    EXPECT_EQ(readText(tree() / "stale.txt"), std::string(3000, 's'));
    EXPECT_FALSE(mark("stale.txt"));
    EXPECT_EQ(row(stale)->state, FileState::local);
    EXPECT_EQ(row(stale)->size, 3000);
    // A freed file holding bytes a fetch wrote is still a stub: those bytes were never checked.
    EXPECT_EQ(mark("stale-freed.txt"), hashK);
    EXPECT_EQ(row(staleFreed)->state, FileState::evicted);
    EXPECT_EQ(hot.freed.at(staleFreed).chunks, ChunkMap(1));
    EXPECT_FALSE(hot.changed.contains(staleFreed));

    // Another file under a freed file's number is neither truncated nor marked, nor shown or
    // fetched into as the freed file.
    EXPECT_EQ(readText(tree() / "reused.txt"), "new stuff!");
    EXPECT_FALSE(mark("reused.txt"));
    EXPECT_EQ(row(reused)->state, FileState::evicted); // left to the reconcile that follows
    EXPECT_FALSE(hot.freed.contains(reused));
    EXPECT_EQ(engine->attributeOverrides(reused), RoomEngine::AttributeOverrides{});

    // A free cut short after the content went gets its length back and stays freed.
    EXPECT_EQ(fs::file_size(tree() / "cut-short.bin"), 5000u);
    EXPECT_EQ(row(cutShort)->state, FileState::evicted);
    EXPECT_EQ(mark("cut-short.bin"), hashK);

    EXPECT_EQ(query("SELECT state FROM files WHERE id = " + n(gone)), "2");
    EXPECT_FALSE(store().meta("reconciled"));
    const auto events = store().events(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, RoomEvent::Kind::notice);
    EXPECT_EQ(events[0].path, "");
    EXPECT_EQ(events[0].detail, "Checked 10 files after an unexpected stop; 4 were set right.");
}

TEST_F(RecoveryTest, NothingToSetRightWritesNoEvent) {
    const auto intact = stub("intact.bin", 5000, hashK);
    sql(common() + rowSql(intact, "intact.bin", 2, hashK, 5000, mtimeOf("intact.bin"), freedAs("intact.bin", "X'01'")));
    make();
    engine->recoverAfterUncleanStop();
    EXPECT_EQ(query("SELECT present IS NULL FROM files"), "1");
    EXPECT_TRUE(store().events(10).empty());
}

TEST_F(RecoveryTest, AStatementFailingForOneRowLeavesTheOthersSetRight) {
    const auto first = stub("a.bin", 999, hashK);
    const auto second = stub("b.bin", 999, hashK);
    sql(common() + rowSql(first, "a.bin", 1, hashOld, 999, 1) + rowSql(second, "b.bin", 1, hashOld, 999, 1) +
        "CREATE TRIGGER refuse BEFORE UPDATE OF state ON files WHEN NEW.path = 'b.bin' "
        "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    make();
    engine->recoverAfterUncleanStop();
    EXPECT_EQ(query("SELECT state FROM files ORDER BY path"), "2\n1");
    EXPECT_TRUE(engine->isFreed(first));
    EXPECT_FALSE(engine->isFreed(second)); // memory follows the record
    EXPECT_FALSE(store().meta("reconciled"));
    const auto events = store().events(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, "Checked 2 files after an unexpected stop; 1 were set right.");

    // The row left behind is tried again before the next reconcile.
    sql("DROP TRIGGER refuse;");
    engine->reconcile();
    EXPECT_EQ(row(second)->state, FileState::evicted);
    EXPECT_TRUE(engine->isFreed(second));
}

TEST_F(RecoveryTest, AFreedFileWhoseFetchFilledItButWasNeverCheckedStaysFreed) {
    // Every byte written back by a fetch cut short before the check: no holes, the mark kept.
    const auto id = write("fetched.bin", std::string(6000, 'x'));
    ::lsetxattr((tree() / "fetched.bin").c_str(), TreeHost::stubAttribute, hashK.data(), hashK.size(), 0);
    ASSERT_FALSE(facts(id).hasHoles());
    sql(common() + rowSql(id, "fetched.bin", 2, hashK, 6000, mtimeOf("fetched.bin"), freedAs("fetched.bin", "X'01'")));
    make();
    ASSERT_EQ(engine->hotState().freed.at(id).chunks, ChunkMap(1, Bytes{0x01}));
    engine->recoverAfterUncleanStop();
    EXPECT_EQ(row(id)->state, FileState::evicted);
    EXPECT_FALSE(row(id)->present);
    EXPECT_EQ(mark("fetched.bin"), hashK);
    const auto hot = engine->hotState();
    EXPECT_EQ(hot.freed.at(id).chunks, ChunkMap(1));
    EXPECT_FALSE(hot.changed.contains(id));
    EXPECT_TRUE(store().events(10).empty());
}

TEST_F(RecoveryTest, AFetchWhoseRecordDidNotFollowItsMarkIsRecordedFetchedOnlyWhileTheContentIsTheStoredOne) {
    // The stop came after a fetch took the mark off and before it recorded the file: whole, no
    // mark, recorded freed. The same size and time over other bytes is a change all the same.
    const std::string content(6000, 'w');
    const auto fetched = write("fetched.bin", content);
    const auto rewritten = write("rewritten.bin", std::string(6000, 'v'));
    const auto retimed = write("retimed.bin", content);
    const std::string stored = hashing::sha256(content);
    sql(common() + "INSERT INTO blobs (hash, size, provider, key, stored) VALUES ('" + stored + "', 6000, 'disk', 'w', 1);" +
        rowSql(fetched, "fetched.bin", 2, stored, 6000, mtimeOf("fetched.bin"), freedAs("fetched.bin")) +
        rowSql(rewritten, "rewritten.bin", 2, stored, 6000, mtimeOf("rewritten.bin"), freedAs("rewritten.bin")) +
        rowSql(retimed, "retimed.bin", 2, stored, 6000, mtimeOf("retimed.bin") - 1, freedAs("retimed.bin")));
    const std::int64_t shown = facts(fetched).ctime;
    ::lsetxattr((tree() / "fetched.bin").c_str(), "user.other", "x", 1, 0); // the change time moves on
    make();
    engine->recoverAfterUncleanStop();
    const auto hot = engine->hotState();

    const auto f = *row(fetched);
    EXPECT_EQ(f.state, FileState::synced);
    EXPECT_EQ(f.blob, stored);
    EXPECT_FALSE(f.present);
    EXPECT_EQ(f.ctime, shown); // the change time the file kept showing while freed
    EXPECT_FALSE(hot.freed.contains(fetched));
    EXPECT_FALSE(hot.changed.contains(fetched));
    EXPECT_EQ(f.changed, 100); // not a change: no quiet time starts
    ASSERT_NE(facts(fetched).ctime, shown);
    EXPECT_EQ(engine->attributeOverrides(fetched).ctime, shown);
    EXPECT_EQ(readText(tree() / "fetched.bin"), content);

    for (const auto id : {rewritten, retimed}) {
        EXPECT_EQ(row(id)->state, FileState::local) << id;
        EXPECT_FALSE(hot.freed.contains(id)) << id;
        EXPECT_GT(row(id)->changed, 100) << id;
    }
    EXPECT_EQ(readText(tree() / "rewritten.bin"), std::string(6000, 'v'));
    const auto events = store().events(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, "Checked 3 files after an unexpected stop; 3 were set right.");
}

TEST_F(RecoveryTest, AMarkedFileHoldingItsWholeContentIsRecordedFetchedOrGivesItsBytesUp) {
    // The stop came after a batch's content was written out and before its marks went: every
    // block held, the mark kept, the time that of the write. Bytes that are the stored content
    // are the file's; any others hold space that the record calls freed.
    const std::string content(9000, 'w');
    const std::string stored = hashing::sha256(content);
    const auto whole = write("whole.bin", content);
    const auto other = write("other.bin", std::string(9000, 'v'));
    for (const std::string path : {"whole.bin", "other.bin"})
        ::lsetxattr((tree() / path).c_str(), TreeHost::stubAttribute, stored.data(), stored.size(), 0);
    const std::int64_t freedAt = mtimeOf("whole.bin") - 5'000'000'000; // before the write-out
    sql(common() + "INSERT INTO blobs (hash, size, provider, key, stored) VALUES ('" + stored + "', 9000, 'disk', 'w', 1);" +
        rowSql(whole, "whole.bin", 2, stored, 9000, freedAt, freedAs("whole.bin", "X'01'")) +
        rowSql(other, "other.bin", 2, stored, 9000, freedAt, freedAs("other.bin", "X'01'")));
    // Whether any of the file's bytes takes a block (a file system may keep its attributes in one).
    const auto holdsData = [&](const std::string& path) {
        const int fd = ::open((tree() / path).c_str(), O_RDONLY | O_CLOEXEC);
        const bool data = fd >= 0 && ::lseek(fd, 0, SEEK_DATA) >= 0;
        if (fd >= 0) ::close(fd);
        return data;
    };
    ASSERT_TRUE(holdsData("whole.bin"));
    ASSERT_TRUE(holdsData("other.bin"));

    make();
    engine->start(); // after an unclean stop
    engine->stop();

    const auto w = *row(whole);
    EXPECT_EQ(w.state, FileState::synced);
    EXPECT_EQ(w.blob, stored);
    EXPECT_FALSE(w.present);
    EXPECT_EQ(w.changed, 100); // not a change: it waits out no quiet time and uploads nothing
    EXPECT_FALSE(mark("whole.bin"));
    EXPECT_EQ(facts(whole).mtime, freedAt);
    EXPECT_EQ(readText(tree() / "whole.bin"), content);
    EXPECT_TRUE(holdsData("whole.bin"));
    EXPECT_FALSE(engine->isFreed(whole));

    const auto o = *row(other);
    EXPECT_EQ(o.state, FileState::evicted);
    EXPECT_EQ(mark("other.bin"), stored);
    EXPECT_FALSE(holdsData("other.bin")); // its space given up, as the record says
    EXPECT_EQ(fs::file_size(tree() / "other.bin"), 9000u);
    EXPECT_EQ(facts(other).mtime, freedAt);
    EXPECT_TRUE(engine->isFreed(other));

    const auto events = store().events(10);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].detail, "Checked 2 files after an unexpected stop; 1 were set right.");
}

TEST_F(RecoveryTest, AHostWithoutMarksIsLeftAlone) {
    auto memory = std::make_shared<vornhale::testing::MemoryHost>();
    sql(common() + rowSql(42, "x.bin", 1, hashOld, 999, 1));
    auto e = RoomEngine::create(layout, room, {}, false, memory, std::make_shared<MemorySecretStore>(), options());
    e->recoverAfterUncleanStop();
    EXPECT_EQ(e->store().meta("reconciled"), "1");
    EXPECT_TRUE(e->store().events(10).empty());
}

TEST_F(RecoveryTest, TheNextStartRecoversAndReconcilesOnlyAfterAnUncleanStop) {
    const auto id = stub("unrecorded.bin", 999, hashK);
    sql(common() + rowSql(id, "unrecorded.bin", 1, hashOld, 999, 1));
    make();
    engine->start();
    EXPECT_EQ(row(id)->state, FileState::evicted); // recovery runs before start() returns
    ASSERT_TRUE(eventually([&] { return store().meta("reconciled").has_value(); }));
    engine->stop();
    EXPECT_EQ(store().meta("clean"), "1");

    // A clean stop: nothing is looked at again.
    engine.reset();
    sql("UPDATE files SET state = 1 WHERE id = " + n(id));
    make();
    engine->start();
    engine->stop();
    EXPECT_EQ(row(id)->state, FileState::synced);
}

// A disk that cannot look at one folder: that folder's files wait, the others are set right,
// and no chunk a fetch wrote before the stop is believed, wherever it lies.
TEST(RecoveryFailingDiskTest, AFileThatCannotBeLookedAtWaitsAndNoFetchedChunkIsBelieved) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::FailingTree room;
    room.make();
    const std::string hashA(64, 'a'), hashB(64, 'b'), hashC(64, 'c');
    const auto sealed = room.freed("sealed/a.bin", std::string(100000, 'a'), hashA);
    const auto open = room.freed("c.bin", std::string(100000, 'c'), hashC);
    // Freed at the host while the record still holds it stored.
    const auto unknown = room.write("b.bin", std::string(100000, 'b'));
    room.engine->noteChange(unknown);
    room.engine->recordChanges();
    const auto version = *room.host->stat(unknown);
    room.store().save(BlobRecord{.hash = hashB,
                                 .size = version.size,
                                 .provider = "disk",
                                 .key = "k/b",
                                 .ref = std::nullopt,
                                 .offset = 0,
                                 .pack = std::nullopt},
                      *room.now - 100);
    room.store().attach(unknown, hashB, version.size, version.mtime, *room.now - 100);
    ASSERT_TRUE(room.host->free(unknown, version, hashB));
    // Chunks written back before the stop, whose bytes may never have reached the disk.
    for (const auto id : {sealed, open}) room.store().setPresent(id, Bytes{0x01});
    room.store().setMeta("clean", "0");
    room.make();
    ASSERT_TRUE(room.engine->hotState().freed.at(sealed).chunks.contains(0));

    room.fail("sealed", EIO);
    room.engine->recoverAfterUncleanStop();
    EXPECT_EQ(room.row(unknown)->state, FileState::evicted);
    EXPECT_TRUE(room.engine->isFreed(unknown));
    EXPECT_TRUE(room.inUse(hashB));
    const auto hot = room.engine->hotState();
    for (const auto id : {sealed, open}) {
        EXPECT_FALSE(room.row(id)->present);
        EXPECT_EQ(hot.freed.at(id).chunks, ChunkMap(1));
    }
    EXPECT_EQ(room.row(sealed)->state, FileState::evicted);

    room.heal();
    room.engine->reconcile();
    EXPECT_EQ(room.row(sealed)->state, FileState::evicted);
    EXPECT_TRUE(room.engine->isFreed(sealed));
    EXPECT_TRUE(room.store().meta("reconciled"));
}

// ---- The room runner killed in the middle of its work.

TEST(RoomRunnerRecovery, ARunnerKilledOutrightRecoversAtItsNextStart) {
    TempDir container;
    VornhalePaths::setContainerOverride(container.path());
    AppConfig config;
    config.rooms.push_back(RoomConfig("R1", "Docs", MountKind::fskit, (container / "Docs").string(), {}));
    ConfigStore::save(config, container / "config.json");
    const RoomLayout layout(container / "Rooms" / "R1");
    const fs::path log = container / "runner.log";
    const RoomRunnerProcess::Options runnerOptions{
        .container = container.path(), .room = "R1", .log = log, .program = VORNHALE_ROOM_RUNNER};
    auto meta = [&](const std::string& key) { return RoomStore(layout.database(), true).meta(key); };
    // Read-only while a runner has the database open, so the tool never ends its log.
    auto sqlite = [&](const std::string& sql, bool write = false) {
        return vornhale::testing::run(std::string("sqlite3 ") + (write ? "" : "-readonly ") +
                                      vornhale::testing::shellQuote(layout.database().string()) + " " +
                                      vornhale::testing::shellQuote(sql));
    };

    {
        RoomRunnerProcess runner(runnerOptions);
        ASSERT_TRUE(eventually([&] { return fs::exists(layout.database()) && meta("reconciled").has_value(); }))
            << readText(log);
        writeText(layout.tree() / "kept.txt", "kept while running");
        EXPECT_EQ(meta("clean"), "0");
        EXPECT_EQ(runner.stop(SIGKILL), -1);
    }
    EXPECT_EQ(meta("clean"), "0");

    // While nothing ran: a file was freed at the host but the record never learned of it.
    writeText(layout.tree() / "freed.bin", "");
    fs::resize_file(layout.tree() / "freed.bin", 1 << 20);
    const std::string hash(64, 'e');
    ::lsetxattr((layout.tree() / "freed.bin").c_str(), TreeHost::stubAttribute, hash.data(), hash.size(), 0);
    struct stat st {};
    ::lstat((layout.tree() / "freed.bin").c_str(), &st);
    ASSERT_EQ(sqlite("INSERT INTO blobs (hash, size, provider, key, stored) VALUES ('" + hash +
                         "', 1048576, 'disk', 'f', 1);"
                         "INSERT INTO files (id, path, size, mtime, state, blob, used, changed, class, due) VALUES (" +
                         std::to_string(st.st_ino) + ", 'freed.bin', 1048576, 1, 1, '" + hash + "', 1, 1, 0, 0);",
                     true)
                  .exitCode,
              0);

    {
        RoomRunnerProcess runner(runnerOptions);
        ASSERT_TRUE(eventually([&] {
            return sqlite("SELECT detail FROM events").output ==
                   "Checked 1 files after an unexpected stop; 1 were set right.\n";
        })) << readText(log);
        ASSERT_TRUE(eventually([&] {
            return sqlite("SELECT path || ':' || state FROM files ORDER BY path").output == "freed.bin:2\nkept.txt:0\n";
        })) << sqlite("SELECT path || ':' || state FROM files ORDER BY path").output;
        EXPECT_EQ(runner.stop(SIGTERM), 0);
    }
    EXPECT_EQ(meta("clean"), "1");
    VornhalePaths::setContainerOverride(std::nullopt);
}
