// The replica as a room host and its stash, over real files and a real state database.
#include "fileprovider/Replica.hpp"

#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <gtest/gtest.h>

#include "ReplicaFolder.hpp"
#include "support/FaultyFileSystem.hpp"

using namespace vornhale;
using vornhale::testing::errnoOf;
using vornhale::testing::ReplicaFolder;
using vornhale::testing::readText;
using vornhale::testing::text;
using vornhale::testing::writeText;

namespace {

// The replica's log lines reach standard error, where a test can read them.
const bool logsToStderr = ::setenv("VORNHALE_LOG_STDERR", "1", 1) == 0;

// Adds what the freeing tests need: a way to plant the engine's row for an item, and an evict hook
// that notes the ids it is handed.
class ReplicaTest : public ReplicaFolder {
protected:
    // The engine's files row of an item, in a state.
    void fileRow(std::int64_t id, FileState state) {
        // Size and modification time come from the item itself, so the row agrees with what the
        // replica reports for the file and only the state differs between cases. The path and the
        // item are dereferenced unchecked, so the item has to exist already.
        FileRecord r;
        r.id = static_cast<std::uint64_t>(id);
        r.path = *items().path(id);
        r.size = items().item(id)->size;
        r.mtime = items().item(id)->contentVersion;
        r.state = state;
        store->save(r);
    }
    std::vector<std::int64_t> evicted;
    // The hook returns normally, which free() takes as an eviction that worked. It captures the
    // fixture and replaces whatever hook was set; ids noted earlier stay in the list until a test
    // clears it.
    void hookEvict() {
        replica->evict = [this](std::int64_t id) { evicted.push_back(id); };
    }
};

} // namespace

TEST_F(ReplicaTest, StashFilesLieUnderTheIdsLowByte) {
    // 300 is 0x12c, so its low byte names the folder 2c while the file keeps the whole id in
    // decimal. 5 shows the padding to two hex digits, and 256 is 0x100, whose low byte is 00.
    EXPECT_EQ(replica->stashURL(300), layout.stash() / "2c" / "300");
    EXPECT_EQ(replica->stashURL(5), layout.stash() / "05" / "5");
    EXPECT_EQ(replica->stashURL(256), layout.stash() / "00" / "256");
    const auto item = createFile("a.txt", "hello");
    EXPECT_EQ(stashed(item.id), "hello");
    EXPECT_EQ(incomingCount(), 0u);
}

TEST_F(ReplicaTest, AnEmptyFileHasNoStashFile) {
    // The item's content version is drawn from this clock during create(), so it must lie between
    // two readings taken around the call. The bounds are inclusive because neighbouring readings
    // may be equal.
    const auto before = Replica::nowNanoseconds();
    const auto item = replica->create(file("empty.txt"), std::nullopt, false);
    EXPECT_GE(item.contentVersion, before);
    EXPECT_LE(item.contentVersion, Replica::nowNanoseconds());
    // A missing stash file normally means content that is not held. For a size of zero the calls
    // below must succeed from the record alone instead of failing with ENOENT.
    EXPECT_FALSE(replica->hasStash(item.id));
    const auto id = static_cast<std::uint64_t>(item.id);
    const auto [bytes, facts] = replica->read(id);
    EXPECT_TRUE(bytes.empty());
    EXPECT_EQ(facts, Replica::hostFile(item));
    // Nothing in the test makes snap/deep, so snapshot() has to create the parent folders of its
    // target.
    const auto snap = dir / "snap" / "deep" / "empty";
    EXPECT_EQ(replica->snapshot(id, snap), Replica::hostFile(item));
    EXPECT_EQ(readText(snap), "");
    const auto copy = dir / "copy";
    EXPECT_TRUE(replica->copyContent(item.id, copy));
    EXPECT_EQ(readText(copy), "");

    // Content that becomes empty takes its stash file away.
    const auto full = createFile("full.txt", "something");
    ASSERT_TRUE(replica->hasStash(full.id));
    // The callback may edit the record along with the content; left empty, it shows that the new
    // size comes from the content handed in.
    replica->modify(full.id, content("nothing", ""), [](ItemRecord&) {});
    EXPECT_FALSE(replica->hasStash(full.id));
    EXPECT_EQ(items().item(full.id)->size, 0);
}

TEST_F(ReplicaTest, HeldContentIsReadAndCopiedWhole) {
    const auto item = createFile("a.txt", "some content");
    const auto id = static_cast<std::uint64_t>(item.id);
    EXPECT_EQ(replica->stat(id), Replica::hostFile(item));
    EXPECT_EQ(replica->stat(id)->mtime, item.contentVersion);
    EXPECT_EQ(replica->path(id), "a.txt");
    const auto [bytes, facts] = replica->read(id);
    EXPECT_EQ(text(bytes), "some content");
    EXPECT_EQ(facts, Replica::hostFile(item));
    // The count is an upper limit: 4 of the 12 bytes come back cut, and 100 gives the 12 there are
    // without an error.
    EXPECT_EQ(text(replica->header(id, 4)), "some");
    EXPECT_EQ(text(replica->header(id, 100)), "some content");
    std::string blocks;
    // Twelve bytes in blocks of at most 5 need three pieces or more. The test fixes only the limit
    // and the order, as the pieces joined must give the content again.
    replica->readBlocks(id, 5, [&](std::span<const std::uint8_t> piece) {
        EXPECT_LE(piece.size(), 5u);
        blocks.append(piece.begin(), piece.end());
    });
    EXPECT_EQ(blocks, "some content");
    // One byte below the 12 held: the call refuses with EFBIG rather than hand back a shortened
    // content.
    EXPECT_EQ(errnoOf([&] { replica->readAtMost(id, 11); }), EFBIG);
    EXPECT_EQ(replica->snapshot(id, dir / "out" / "snap"), Replica::hostFile(item));
    EXPECT_EQ(readText(dir / "out" / "snap"), "some content");
    EXPECT_TRUE(replica->copyContent(item.id, dir / "copy"));
    EXPECT_EQ(readText(dir / "copy"), "some content");
}

TEST_F(ReplicaTest, ContentNotHeldWhole) {
    const auto item = createFile("a.txt", "twelve bytes");
    const auto id = static_cast<std::uint64_t>(item.id);
    // A stash file shorter than the item.
    writeText(replica->stashURL(item.id), "short");
    // Five bytes lie on disk where the record says twelve. That answers EAGAIN, distinct from the
    // ENOENT of a stash file that is missing, so a caller can tell the two apart.
    EXPECT_EQ(errnoOf([&] { replica->read(id); }), EAGAIN);
    EXPECT_EQ(errnoOf([&] { replica->snapshot(id, dir / "s1"); }), EAGAIN);
    // The length is found wrong without leaving a partial target behind.
    EXPECT_FALSE(std::filesystem::exists(dir / "s1"));

    // No stash file at all: ENOENT, and the log says why each time.
    std::filesystem::remove(replica->stashURL(item.id));
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(errnoOf([&] { replica->read(id); }), ENOENT);
    EXPECT_EQ(errnoOf([&] { replica->snapshot(id, dir / "s2"); }), ENOENT);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // The wording fits an item for which this test plants no engine row as uploaded.
    const std::string line = "[app.kelvo.vornhale:replica] no content held for " + std::to_string(item.id) +
                             ", which is not stored yet";
    const auto first = log.find(line);
    ASSERT_NE(first, std::string::npos) << log;
    // Searching again from one past the first match proves a second copy of the line, so both the
    // read and the snapshot logged it.
    EXPECT_NE(log.find(line, first + 1), std::string::npos) << log;
    // Absent content is an ordinary answer here, false from copyContent() and an empty header,
    // where read() and snapshot() throw.
    EXPECT_FALSE(replica->copyContent(item.id, dir / "c"));
    EXPECT_FALSE(std::filesystem::exists(dir / "c"));
    EXPECT_TRUE(replica->header(id, 4).empty());

    // Folders, links and unknown ids are no files.
    const auto folderID = replica->create(folder("dir"), std::nullopt, false).id;
    EXPECT_EQ(replica->stat(static_cast<std::uint64_t>(folderID)), std::nullopt);
    EXPECT_EQ(replica->stat(999), std::nullopt);
    // All bits set does not fit a signed item id; converted, it would be -1. The answer must be
    // that there is no such file, not an error.
    EXPECT_EQ(replica->stat(~std::uint64_t{0}), std::nullopt);
    EXPECT_EQ(errnoOf([&] { replica->read(static_cast<std::uint64_t>(folderID)); }), ENOENT);
    // Asking for the content of a folder is an error of the caller, so it throws, unlike a file
    // whose stash is merely missing.
    EXPECT_THROW(replica->copyContent(folderID, dir / "d"), ReplicaError);
    try {
        replica->copyContent(999, dir / "d");
    } catch (const ReplicaError& e) {
        EXPECT_EQ(e, ReplicaError::noSuchItem(999));
    }
}

TEST_F(ReplicaTest, AnUnreadableDatabaseIsNoAnswerOfGone) {
    const auto item = createFile("a.txt", "kept");
    // Renaming the table from outside makes queries on items fail while the database file stays in
    // place. That separates "cannot be read" from "has no such row", which stat() answers with
    // nullopt.
    ASSERT_EQ(vornhale::testing::run("sqlite3 " + vornhale::testing::shellQuote(layout.database().string()) +
                                     " 'ALTER TABLE items RENAME TO items_away'")
                  .exitCode,
              0);
    // Taken for gone, the file's record and stored content would go.
    EXPECT_THROW(replica->stat(static_cast<std::uint64_t>(item.id)), SQLiteError);
    EXPECT_THROW(replica->path(static_cast<std::uint64_t>(item.id)), SQLiteError);
    // When the record cannot be read the answer is yes, the side on which no content is given up.
    EXPECT_TRUE(replica->keepsContent(static_cast<std::uint64_t>(item.id)));
    hookEvict();
    // free() turns the failed lookup into a refusal instead of letting the exception out, and must
    // do so before the hook is called.
    EXPECT_FALSE(replica->free(static_cast<std::uint64_t>(item.id), Replica::hostFile(item), ""));
    EXPECT_TRUE(evicted.empty());
}

TEST_F(ReplicaTest, FreeingAsksTheSystemToEvict) {
    hookEvict();
    // Three of the four get an engine row below and one stays without. The file "changed" is
    // refused each time it is tried, so its stash lasts through the test and serves the later
    // cases.
    const auto changed = createFile("changed.txt", "one");
    const auto local = createFile("local.txt", "two");
    const auto synced = createFile("synced.txt", "three");
    const auto unrecorded = createFile("unrecorded.txt", "four");
    fileRow(local.id, FileState::local);
    fileRow(synced.id, FileState::synced);
    fileRow(changed.id, FileState::synced);
    const auto host = [](const ItemRecord& r) { return static_cast<std::uint64_t>(r.id); };

    // The content version moved since the engine looked: nothing happens.
    auto older = Replica::hostFile(changed);
    // One unit off in the modification time, or below in the size alone, is enough: free()
    // compares the facts the caller saw with those the item has now.
    older.mtime -= 1;
    EXPECT_FALSE(replica->free(host(changed), older, "mark"));
    auto shorter = Replica::hostFile(changed);
    shorter.size -= 1;
    EXPECT_FALSE(replica->free(host(changed), shorter, "mark"));
    EXPECT_TRUE(replica->hasStash(changed.id));

    // Not uploaded yet: the stash stays, the system still evicts.
    EXPECT_TRUE(replica->free(host(local), Replica::hostFile(local), ""));
    EXPECT_TRUE(replica->hasStash(local.id));
    EXPECT_TRUE(replica->free(host(synced), Replica::hostFile(synced), ""));
    EXPECT_FALSE(replica->hasStash(synced.id));
    // Having no engine row does not hold the stash back; of these three files only the one in
    // state local keeps it.
    EXPECT_TRUE(replica->free(host(unrecorded), Replica::hostFile(unrecorded), ""));
    EXPECT_FALSE(replica->hasStash(unrecorded.id));
    // The list also shows that the two refused calls for "changed" never reached the hook.
    EXPECT_EQ(evicted, (std::vector<std::int64_t>{local.id, synced.id, unrecorded.id}));
    evicted.clear();
    EXPECT_FALSE(replica->free(999, Replica::hostFile(local), ""));

    // A hook that fails fails the free.
    replica->evict = [](std::int64_t) { throw PosixError("evict", EBUSY); };
    // The facts match this time, so the refusal can come only from the hook, whose error reaches
    // the caller unchanged.
    EXPECT_EQ(errnoOf([&] { replica->free(host(changed), Replica::hostFile(changed), ""); }), EBUSY);

    // Without a hook, or for a file that keeps its stash, freeing is refused.
    replica->evict = nullptr;
    EXPECT_EQ(errnoOf([&] { replica->free(host(changed), Replica::hostFile(changed), ""); }), ENOTSUP);
    hookEvict();
    // The flag is written straight into the items table, so no file with a resource fork is needed
    // to reach this case.
    auto kept = *items().item(changed.id);
    kept.keepsStash = true;
    items().update(kept);
    EXPECT_EQ(errnoOf([&] { replica->free(host(kept), Replica::hostFile(kept), ""); }), ENOTSUP);
    // The list was cleared before the unknown id 999 was tried, so this covers that call as well
    // as the refusal of the kept file.
    EXPECT_TRUE(evicted.empty());
}

TEST_F(ReplicaTest, WhatKeepsItsContent) {
    const auto plain = createFile("plain.txt", "x");
    const auto dirID = replica->create(folder("dir"), std::nullopt, false).id;
    const auto linkID = replica->create(symlink("link", "plain.txt"), std::nullopt, false).id;
    auto kept = createFile("forked.txt", "y");
    kept.keepsStash = true;
    items().update(kept);
    EXPECT_FALSE(replica->keepsContent(static_cast<std::uint64_t>(plain.id)));
    EXPECT_TRUE(replica->keepsContent(static_cast<std::uint64_t>(kept.id)));
    EXPECT_TRUE(replica->keepsContent(static_cast<std::uint64_t>(dirID)));
    EXPECT_TRUE(replica->keepsContent(static_cast<std::uint64_t>(linkID)));
    // An id without an item counts as keeping its content, the same cautious answer as for a
    // database that cannot be read.
    EXPECT_TRUE(replica->keepsContent(4242));
    EXPECT_EQ(replica->freeConcurrency(), 64);
    // Both calls refuse outright, with ENOTSUP.
    EXPECT_EQ(errnoOf([&] { replica->restore(1, {}, 0); }), ENOTSUP);
    EXPECT_EQ(errnoOf([&] { replica->finishRestoring(1, 0); }), ENOTSUP);
}

TEST_F(ReplicaTest, RecallGoesThroughTheDownloadHook) {
    // No hook is set yet at this point, so recall() has nowhere to pass the request.
    EXPECT_EQ(errnoOf([&] { replica->recall(7, {}); }), ENOTSUP);
    std::vector<std::int64_t> asked;
    std::stop_source stop;
    bool sawStop = false;
    replica->download = [&](std::int64_t id, std::stop_token token) {
        asked.push_back(id);
        // A default-made token has no stop source and says stop_possible() is false. Seeing true
        // here proves the hook got the caller's token and not an empty one. No item has id 7
        // either: recall() passes the id on without needing one.
        sawStop = token.stop_possible() && !token.stop_requested();
    };
    EXPECT_TRUE(replica->recall(7, stop.get_token()));
    EXPECT_EQ(asked, (std::vector<std::int64_t>{7}));
    EXPECT_TRUE(sawStop);
    replica->download = [](std::int64_t, std::stop_token) { throw PosixError("download", ETIMEDOUT); };
    EXPECT_EQ(errnoOf([&] { replica->recall(7, {}); }), ETIMEDOUT);
}

TEST_F(ReplicaTest, AResourceForkKeepsTheStash) {
    const auto source = content("forked", "data with a fork");
    // The 0s prefix tells setfattr that the value is base64, so the attribute holds bytes and
    // counts as a fork.
    ASSERT_EQ(vornhale::testing::run("setfattr -n user.com.apple.ResourceFork -v 0sAAEC " +
                                     vornhale::testing::shellQuote(source.string()))
                  .exitCode,
              0);
    // 16 is the length of "data with a fork", the content handed in.
    auto t = file("forked.txt", ItemRecord::root, 16);
    const auto item = replica->create(t, source, false);
    EXPECT_TRUE(item.keepsStash);
    // Checked in the returned record and again in the table, as a flag set only on the copy would
    // be lost for keepsContent() and free().
    EXPECT_TRUE(items().item(item.id)->keepsStash);
    // An empty fork is no fork.
    const auto emptyFork = content("empty-fork", "other data");
    // The attribute exists here but has no bytes, so testing for its presence alone would give the
    // wrong answer.
    ASSERT_EQ(vornhale::testing::run("setfattr -n user.com.apple.ResourceFork -v '' " +
                                     vornhale::testing::shellQuote(emptyFork.string()))
                  .exitCode,
              0);
    EXPECT_FALSE(replica->modify(item.id, emptyFork, [](ItemRecord&) {}).keepsStash);
    // Sets the flag again, so that the last part starts from true and shows a real change to
    // false.
    EXPECT_TRUE(replica->modify(item.id, source, [](ItemRecord&) {}).keepsStash);
    // The same content without the attribute clears it at the next change.
    const auto plain = content("plain", "data with a fork");
    const auto after = replica->modify(item.id, plain, [](ItemRecord&) {});
    EXPECT_FALSE(after.keepsStash);
    EXPECT_FALSE(items().item(item.id)->keepsStash);
    EXPECT_EQ(stashed(item.id), "data with a fork");
}

TEST_F(ReplicaTest, ContentThatIsNoRegularFileIsRefused) {
    std::filesystem::create_directories(dir / "handed" / "folder");
    auto t = file("x", ItemRecord::root, 3);
    EXPECT_EQ(errnoOf([&] { replica->create(t, dir / "handed" / "folder", false); }), EINVAL);
    // A plain open of a pipe for reading waits for a writer, and there is none here. The refusal
    // has to come without such a wait or the test would hang.
    ASSERT_EQ(::mkfifo((dir / "handed" / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(errnoOf([&] { replica->create(t, dir / "handed" / "pipe", false); }), EINVAL);
    EXPECT_EQ(errnoOf([&] { replica->create(t, dir / "handed" / "missing", false); }), ENOENT);
    // None of the three refusals may leave a row or a partial copy behind.
    EXPECT_EQ(sql("SELECT count(*) FROM items"), "0");
    EXPECT_EQ(incomingCount(), 0u);
}

TEST_F(ReplicaTest, EnumerateShowsEveryFileTheTrashIncluded) {
    const auto docs = replica->create(folder("docs"), std::nullopt, false).id;
    const auto a = createFile("a.txt", "a", docs);
    const auto b = createFile("b.txt", "bb", ItemRecord::trash);
    replica->create(symlink("l", "a"), std::nullopt, false);
    std::map<std::string, std::pair<std::uint64_t, HostFile>> seen;
    replica->enumerate([&](std::uint64_t id, const std::string& path, const HostFile& f) { seen[path] = {id, f}; });
    // Four items were made, and the count of two leaves out the folder and the link, while the
    // path of the trashed file begins with .Trash.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen.at("docs/a.txt"), std::make_pair(static_cast<std::uint64_t>(a.id), Replica::hostFile(a)));
    EXPECT_EQ(seen.at(".Trash/b.txt"), std::make_pair(static_cast<std::uint64_t>(b.id), Replica::hostFile(b)));
}

TEST_F(ReplicaTest, DiskSpaceIsTheFolderVolumes) {
    struct statvfs st {};
    ASSERT_EQ(::statvfs(layout.root.c_str(), &st), 0);
    const auto space = replica->diskSpace();
    // statvfs counts blocks in units of f_frsize, so that is the factor to use. The total is
    // compared exactly; free space can change between two calls, so it is only held within its
    // range.
    EXPECT_EQ(space.total, static_cast<std::int64_t>(st.f_blocks * st.f_frsize));
    EXPECT_GT(space.free, 0);
    EXPECT_LE(space.free, space.total);
}

TEST_F(ReplicaTest, OpeningEmptiesIncoming) {
    writeText(layout.stashIncoming() / "A-LEFT-OVER", "half an intake");
    // A folder with another inside it needs a recursive removal; deleting plain files only would
    // leave it there.
    std::filesystem::create_directories(layout.stashIncoming() / "odd" / "deeper");
    const auto item = createFile("kept.txt", "whole");
    // Opens the replica once more over the same folder. Stored content lies beside the incoming
    // folder and must survive the emptying.
    open();
    EXPECT_EQ(incomingCount(), 0u);
    EXPECT_EQ(stashed(item.id), "whole");
}

// Intakes and renames that fail on a disk that fails calls on cue.
TEST(ReplicaFaultyDiskTest, AFailingIntakeLeavesTheTablesAsTheyWere) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::TempDir dir;
    vornhale::testing::FaultyFileSystem disk(dir / "backing", dir / "disk");
    const RoomLayout layout(disk.path() / "Rooms" / "R1");
    auto store = std::make_shared<RoomStore>(layout.database(), false);
    Replica replica(layout, store);
    // The new content lies on the faulty disk, so that reading it can be made to fail, while the
    // first item's content comes from outside it.
    const auto source = disk.path() / "handed" / "new.txt";
    writeText(source, "new content");
    const auto other = dir / "other.txt";
    writeText(other, "other content");
    auto t = ReplicaFolder::file("a.txt", ItemRecord::root, 11);
    const auto item = replica.create(t, other, false);
    const auto before = replica.items().item(item.id);
    const auto count = [&] { return replica.items().all(0, 100).size(); };

    // Where a stash file goes, relative to the disk.
    const auto stashPlace = [&](std::int64_t id) {
        return std::filesystem::relative(replica.stashURL(id), disk.path()).string();
    };
    // The failing path is relative to the disk. The two flags say which calls the failure can
    // reach: a stash path belongs to one item, so breaking it hits either the change or the
    // creation.
    struct Case {
        std::string failing;
        bool modifies;
        bool creates;
    };
    // The last row counts on the next id being the present one plus one. It names the right path
    // only because failed creations before it gave their id back.
    const std::vector<Case> cases = {
        {"handed/new.txt", true, true},          // the source cannot be read
        {"Rooms/R1/stash/incoming", true, true}, // the copy cannot be made
        {stashPlace(item.id), true, false},      // the rename onto the stash file fails
        {stashPlace(item.id + 1), false, true},  // the same for the item a creation makes
    };
    for (const auto& c : cases) {
        disk.failBelow(c.failing, EIO);
        if (c.modifies) {
            // The callback also renames the item, so comparing the whole record below shows that
            // neither the name nor the content facts were saved.
            EXPECT_EQ(errnoOf([&] { replica.modify(item.id, source, [](ItemRecord& r) { r.name = "b.txt"; }); }), EIO)
                << c.failing;
        }
        if (c.creates) {
            EXPECT_EQ(errnoOf([&] { replica.create(ReplicaFolder::file("new.txt", 0, 11), source, false); }), EIO)
                << c.failing;
        }
        // An error of 0 switches the failure off. This must come before the checks, which read the
        // stash through the same disk.
        disk.failBelow(c.failing, 0);
        EXPECT_EQ(replica.items().item(item.id), before) << c.failing;
        EXPECT_EQ(count(), 1u) << c.failing;
        EXPECT_EQ(readText(replica.stashURL(item.id)), "other content") << c.failing;
        std::size_t incoming = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(layout.stashIncoming())) ++incoming;
        EXPECT_EQ(incoming, 0u) << c.failing;
    }
    // A creation that failed used no id.
    EXPECT_EQ(replica.create(ReplicaFolder::file("new.txt", 0, 11), source, false).id, item.id + 1);
    // And once the disk works again, the change goes through.
    EXPECT_EQ(replica.modify(item.id, source, [](ItemRecord& r) { r.name = "b.txt"; }).name, "b.txt");
    EXPECT_EQ(readText(replica.stashURL(item.id)), "new content");
}
