/*
 * Plans packs from lists of files and sends packs through an engine, then checks the storage, the
 * store's rows, the log and the staging folder. The grouping tests work on bare records without an
 * engine. The upload tests take one of two roads: `runPack` hands over a ready group, while
 * `uploadDue` lets the engine pick and group the due files itself. Fixtures are set up in a fixed
 * order: the base, then a change of host if there is one, then `make()`. Hosts that act inside
 * `read` let the later tests stop or change things at a known moment.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <stop_token>

#include <gtest/gtest.h>

#include "UploadFolder.hpp"
#include "platform/Files.hpp"
#include "storage/PackZip.hpp"
#include "support/FaultyFileSystem.hpp"

using namespace vornhale;
using vornhale::testing::UploadFolder;

namespace {

using Groups = std::vector<std::vector<std::string>>;

// The counter is static, so ids stay distinct across all tests of the process. Only id, path and
// size are set; the rest keeps its defaults.
FileRecord named(const std::string& path, std::int64_t size = 100) {
    static std::uint64_t next = 1;
    FileRecord r;
    r.id = next++;
    r.path = path;
    r.size = size;
    return r;
}

std::vector<FileRecord> named(const std::vector<std::string>& paths) {
    std::vector<FileRecord> records;
    for (const auto& p : paths) records.push_back(named(p));
    return records;
}

// Keeps the order of the groups and of the files within them, so a comparison checks both and not
// just who shares a pack.
Groups paths(const std::vector<std::vector<FileRecord>>& groups) {
    Groups out;
    for (const auto& g : groups) {
        out.emplace_back();
        for (const auto& r : g) out.back().push_back(r.path);
    }
    return out;
}

const RoomEngine::PackWeight bySize = [](const FileRecord& r) { return r.size; };
constexpr std::int64_t target = 8 * 1024 * 1024;

} // namespace

// ---- Grouping

TEST(PlanPacks, KeepsEachTopLevelFolderTogetherInFolderOrder) {
    // The files are given out of order and weigh 100 bytes each, far from the target. So `b/4`
    // gets a pack of its own only because it lies in another top-level folder.
    const auto groups = RoomEngine::planPacks(named({"b/4", "a/y/3", "a/x/2", "a/x/1"}), target, bySize);
    EXPECT_EQ(paths(groups), (Groups{{"a/x/1", "a/x/2", "a/y/3"}, {"b/4"}}));
}

TEST(PlanPacks, AFolderOwnFilesComeBeforeItsSubfolders) {
    const auto groups = RoomEngine::planPacks(named({"a/z/1", "a/b", "a/c", "a/y/2"}), target, bySize);
    EXPECT_EQ(paths(groups), (Groups{{"a/b", "a/c", "a/y/2", "a/z/1"}}));
}

TEST(PlanPacks, TenRootFilesGoAloneElevenArePacked) {
    std::vector<std::string> ten;
    for (int i = 0; i < 10; ++i) ten.push_back("f" + std::to_string(i));
    EXPECT_EQ(RoomEngine::planPacks(named(ten), target, bySize).size(), 10u);

    // The eleventh file tips the rule: up to ten files in the root each go alone, from eleven on
    // they are packed like a folder.
    auto eleven = ten;
    eleven.push_back("f10");
    const auto groups = RoomEngine::planPacks(named(eleven), target, bySize);
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_EQ(groups[0].size(), 11u);
}

TEST(PlanPacks, RootFilesFollowTheFolders) {
    // By its name `top.txt` would sort before `z/1`; it comes last because files of the root are
    // taken after the folders.
    const auto groups = RoomEngine::planPacks(named({"top.txt", "z/1", "z/2"}), target, bySize);
    EXPECT_EQ(paths(groups), (Groups{{"z/1", "z/2"}, {"top.txt"}}));
}

TEST(PlanPacks, MoreThanAHundredTopLevelFoldersAreGatheredTogether) {
    std::vector<std::string> many;
    // Counting from 1000 gives every name four digits, so the order of the text is that of the
    // numbers. The folders are added from d1100 down to d1000, so the expected order has to come
    // from the planner.
    for (int i = 100; i >= 0; --i) many.push_back("d" + std::to_string(1000 + i) + "/f");
    const auto groups = RoomEngine::planPacks(named(many), target, bySize);
    ASSERT_EQ(groups.size(), 1u);
    ASSERT_EQ(groups[0].size(), 101u);
    EXPECT_EQ(groups[0].front().path, "d1000/f");
    EXPECT_EQ(groups[0].back().path, "d1100/f");

    // A hundred still get a group each.
    many.pop_back();
    // Dropping the last entry, d1000, leaves d1001 to d1100: exactly a hundred folders, the most
    // that are still kept apart.
    EXPECT_EQ(RoomEngine::planPacks(named(many), target, bySize).size(), 100u);
}

TEST(PlanPacks, AGroupClosesAtTheTargetPassingItByTheLastFile) {
    std::vector<FileRecord> records;
    // After two files a group weighs 6 MiB, still under the target of 8, so it takes the third and
    // closes at 9. A file is never split or held back to stay below the target.
    for (int i = 0; i < 5; ++i) records.push_back(named("a/f" + std::to_string(i), 3 * 1024 * 1024));
    const auto groups = RoomEngine::planPacks(records, target, bySize);
    // 3 + 3 + 3 MiB passes 8 MiB with its third file; the rest start the next group.
    EXPECT_EQ(paths(groups), (Groups{{"a/f0", "a/f1", "a/f2"}, {"a/f3", "a/f4"}}));
}

TEST(PlanPacks, AGroupOfAQuarterOfTheTargetEndsRatherThanLeaveItsFolder) {
    struct Case {
        std::int64_t groupWeight;
        Groups expected;
    };
    // A quarter of the 8 MiB target is 2 MiB. A first file of 3 MiB is past that, so the group
    // ends before leaving photos/2020; one of 1 MiB is not, so the group goes on into photos/2021.
    const std::vector<Case> cases = {
        {3 * 1024 * 1024, {{"photos/2020/a"}, {"photos/2021/b"}}},
        {1 * 1024 * 1024, {{"photos/2020/a", "photos/2021/b"}}},
    };
    for (const auto& c : cases) {
        std::vector<FileRecord> records{named("photos/2020/a", c.groupWeight), named("photos/2021/b", 1000)};
        EXPECT_EQ(paths(RoomEngine::planPacks(records, target, bySize)), c.expected) << c.groupWeight;
    }
    // Once joined, the common folder is photos: a file in photos/2022 still joins below a quarter,
    // and a file outside photos ends a group of a quarter.
    const auto joined =
        RoomEngine::packGroups({named("photos/2020/a", 1024 * 1024), named("photos/2021/b", 1024 * 1024),
                                named("photos/2022/c", 1024), named("photosz/d", 1024)},
                               target, bySize);
    // Two files of 1 MiB bring the group to exactly 2 MiB, the quarter. The third lies within
    // photos and stays. `photosz` only begins with the same letters, so folders have to be
    // compared by whole names. `packGroups` is called directly because `planPacks` would already
    // part the two top-level folders.
    EXPECT_EQ(paths(joined), (Groups{{"photos/2020/a", "photos/2021/b", "photos/2022/c"}, {"photosz/d"}}));
}

TEST(PlanPacks, AGroupClosesBeforeItsMemberCountOverflows) {
    std::vector<FileRecord> records;
    records.reserve(65536);
    for (int i = 0; i < 65536; ++i) records.push_back(named("a/" + std::to_string(100000 + i), 0));
    // With no weight at all the target is never reached, so only the count can close the group. It
    // does so at 65535 members, the largest number a 16-bit count holds, and file 65536 starts the
    // next pack.
    const auto groups = RoomEngine::planPacks(records, target, [](const FileRecord&) { return 0; });
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].size(), 65535u);
    EXPECT_EQ(groups[1].size(), 1u);
}

TEST(PlanPacks, WeighsByTheGivenFunction) {
    std::vector<FileRecord> records{named("a/1", 10), named("a/2", 10), named("a/3", 10)};
    // Weighed at the target each, every file fills a pack of its own.
    const auto groups = RoomEngine::planPacks(records, target, [](const FileRecord&) { return target; });
    // The recorded sizes add up to 30 bytes, so three groups show that the given weight decides.
    // They also show that reaching the target exactly is enough to close a group.
    EXPECT_EQ(groups.size(), 3u);
}

// ---- Uploading packs

namespace {

class PackUpload : public UploadFolder {
protected:
    void SetUp() override {
        UploadFolder::SetUp();
        make();
    }

    // Reads the table itself, so only committed or own rows count and not what the engine
    // remembers. Blobs stored on their own have no pack and are left out; the order by offset is
    // that of the members in the archive.
    std::vector<BlobRecord> packBlobs() {
        std::vector<BlobRecord> out;
        for (const auto& row : engine->store().db()->query(std::string("SELECT ") + BlobRecord::columns +
                                                           " FROM blobs WHERE pack IS NOT NULL ORDER BY offset"))
            out.push_back(BlobRecord::fromRow(row));
        return out;
    }

    std::vector<std::string> packKeys() {
        std::vector<std::string> keys;
        for (const auto& k : storedKeys())
            if (k.ends_with(".pack.zip")) keys.push_back(k);
        return keys;
    }

    // The script finds the archive's path in `sys.argv[1]`. Errors are merged into the output, so
    // a failed `assert` in the script shows up both as an exit code and as text in the test's
    // message.
    std::string python(const std::string& script, const fs::path& archive) {
        const auto result = vornhale::testing::run("python3 -c " + vornhale::testing::shellQuote(script) + " " +
                                                   vornhale::testing::shellQuote(archive.string()) + " 2>&1");
        EXPECT_EQ(result.exitCode, 0) << result.output;
        return result.output;
    }

    // Skips the choice and grouping of due files: the ids become one pack job as they stand. The
    // rows are read at the time of the call, so the job carries whatever the store records then,
    // even if the host's file has changed since.
    void runPack(const std::vector<std::uint64_t>& ids) {
        std::vector<FileRecord> records;
        for (auto id : ids) records.push_back(row(id));
        engine->runUploadJobs({RoomEngine::PackUpload{records}});
    }
};

} // namespace

TEST_F(PackUpload, SmallFilesOfAFolderBecomeOneArchiveThatZipToolsRead) {
    const std::string a(3000, 'a');
    const std::string b = "some text\n";
    std::string c;
    for (int i = 0; i < 5000; ++i) c += static_cast<char>((i * 7919) % 251);
    const auto ia = add("photos/2020/a.jpg", a);
    const auto ib = add("photos/2020/b.txt", b);
    const auto ic = add("photos/2020/deep/c.bin", c);

    // Takes the whole road, from picking the due files through grouping to the upload; most other
    // tests of this fixture enter later, through `runPack`.
    engine->uploadDue();

    const auto keys = packKeys();
    ASSERT_EQ(keys.size(), 1u) << ::testing::PrintToString(storedKeys());
    EXPECT_EQ(storedKeys().size(), 1u);
    const std::string root = room.storageRootName();
    // The key is built from the folder the three files have in common, photos/2020, and not from
    // the deeper one that holds only `c.bin`.
    EXPECT_TRUE(keys[0].starts_with(root + "/photos/2020~")) << keys[0];
    const fs::path archive = object(keys[0]);

    // The names keep the pack's last common folder.
    EXPECT_EQ(python("import sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "assert z.testzip() is None\n"
                     "print(sorted(z.namelist()))",
                     archive),
              "['2020/a.jpg', '2020/b.txt', '2020/deep/c.bin']\n");
    // Compares the content by its hash, so the binary member need not pass through the shell as
    // text.
    EXPECT_EQ(python("import sys, zipfile, hashlib\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "print(hashlib.sha256(z.read('2020/deep/c.bin')).hexdigest())",
                     archive),
              sha(c) + "\n");
    // A second, independent tool has to accept the same archive.
    const auto unzip = vornhale::testing::run("unzip -t " + vornhale::testing::shellQuote(archive.string()) + " 2>&1");
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;

    // Every member's row points at its data inside the one archive.
    const auto blobs = packBlobs();
    ASSERT_EQ(blobs.size(), 3u);
    auto reader = PackZip::Reader::open(files::readFile(archive));
    ASSERT_TRUE(reader);
    std::map<std::string, std::string> byHash{{sha(a), a}, {sha(b), b}, {sha(c), c}};
    for (const auto& blob : blobs) {
        EXPECT_EQ(blob.key, keys[0]);
        EXPECT_EQ(blob.pack, blobs[0].pack);
        ASSERT_TRUE(byHash.contains(blob.hash));
        // Uses nothing but the row's offset and size, which is all a later download has to find a
        // member by. The size is that of the content before deflating.
        const auto member =
            reader->inflate(static_cast<std::uint64_t>(blob.offset), static_cast<std::uint64_t>(blob.size));
        ASSERT_TRUE(member) << blob.hash;
        EXPECT_EQ(std::string(member->begin(), member->end()), byHash[blob.hash]);
    }
    for (auto id : {ia, ib, ic}) {
        EXPECT_EQ(row(id).state, FileState::synced);
        EXPECT_TRUE(row(id).blob);
    }
    EXPECT_EQ(row(ia).blob, sha(a));

    const auto log = events();
    // One entry stands for the whole pack. Its bytes are those of the contents, 3000 + 10 + 5000 =
    // 8010, and not the smaller size of the archive.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, RoomEvent::Kind::uploaded);
    EXPECT_EQ(log[0].path, "3 small files");
    EXPECT_EQ(log[0].detail, "disk");
    EXPECT_EQ(log[0].bytes, static_cast<std::int64_t>(a.size() + b.size() + c.size()));
    EXPECT_TRUE(fs::is_empty(layout.staging()));
}

TEST_F(PackUpload, IdenticalContentIsArchivedOnceAndBothFilesShareIt) {
    const auto first = add("notes/a.txt", "same words");
    const auto second = add("notes/b.txt", "same words");
    const auto third = add("notes/c.txt", "other words");
    runPack({first, second, third});

    ASSERT_EQ(packKeys().size(), 1u);
    EXPECT_EQ(
        python("import sys, zipfile\nprint(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))", object(packKeys()[0])),
        "['notes/a.txt', 'notes/c.txt']\n");
    // Two contents make two rows for three files. The log still says 3, because it counts files
    // and not members.
    EXPECT_EQ(packBlobs().size(), 2u);
    EXPECT_EQ(row(first).blob, sha(std::string("same words")));
    EXPECT_EQ(row(second).blob, row(first).blob);
    EXPECT_EQ(row(second).state, FileState::synced);
    ASSERT_EQ(events().size(), 1u);
    EXPECT_EQ(events()[0].path, "3 small files");
}

TEST_F(PackUpload, MembersAllStoredAlreadySendNothingAndLogNothing) {
    const auto a = add("x/a.txt", "alpha");
    const auto b = add("x/b.txt", "beta");
    runPack({a, b});
    ASSERT_EQ(storage->started(), 1);
    const auto loggedBefore = events().size();

    const auto c = add("y/c.txt", "alpha");
    const auto d = add("y/d.txt", "beta");
    // Both contents are already stored, so the new files are only linked to the existing blobs:
    // they become synced while the count of started uploads stays at 1.
    runPack({c, d});
    EXPECT_EQ(storage->started(), 1);
    EXPECT_EQ(events().size(), loggedBefore);
    EXPECT_EQ(row(c).state, FileState::synced);
    EXPECT_EQ(row(d).blob, row(b).blob);
}

TEST_F(PackUpload, APackLeftWithOneMemberSendsItAlone) {
    const auto stored = add("x/a.txt", "alpha");
    engine->runUploadJobs({RoomEngine::SingleUpload{row(stored)}});
    const auto again = add("y/b.txt", "alpha");
    const auto fresh = add("y/c.txt", "gamma");
    // `alpha` is already stored, which leaves `gamma` as the only content to send. An archive of
    // one member is not made: the blob has no pack, and its key is the file's own path below the
    // room's root.
    runPack({again, fresh});

    EXPECT_TRUE(packKeys().empty());
    const auto blob = engine->store().blob(sha(std::string("gamma")));
    ASSERT_TRUE(blob);
    EXPECT_FALSE(blob->pack);
    EXPECT_EQ(blob->key, room.storageRootName() + "/y/c.txt");
    EXPECT_EQ(vornhale::testing::readText(object(blob->key)), "gamma");
    EXPECT_EQ(row(fresh).state, FileState::synced);
    EXPECT_EQ(events().front().path, "y/c.txt");
}

TEST_F(PackUpload, AnUnreadableMemberIsLeftOutAndTriedAgainLater) {
    const auto a = add("x/a.txt", "alpha");
    const auto b = add("x/b.txt", "beta");
    const auto gone = add("x/c.txt", "gamma");
    // The host no longer has the content while the row still calls the file local, so the read
    // fails in the middle of the pack.
    host->markFreed(gone, std::nullopt);
    runPack({a, b, gone});

    EXPECT_EQ(packBlobs().size(), 2u);
    EXPECT_EQ(row(gone).state, FileState::local);
    // Only the unreadable file is put off, by two minutes; the other two go on as a pack of their
    // own.
    EXPECT_EQ(row(gone).due, now() + 120);
    EXPECT_EQ(events()[0].path, "2 small files");
}

// What is sent is the staged file, not the archive in memory: a disk that damaged it would
// have every member's only stored copy damaged with it.
TEST_F(PackUpload, AStagedArchiveThatDoesNotReadBackAsWrittenSendsNothing) {
    VORNHALE_REQUIRE_PEER(vornhale::testing::FaultyFileSystem::possible(), "root and /dev/fuse, for a failing disk");
    vornhale::testing::FaultyFileSystem volume(dir / "backing", dir / "volume");
    // The old engine has to be gone before the layout moves to the failing volume; `make()` then
    // builds a new one with its database and staging folder there.
    engine->stop();
    engine.reset();
    layout = RoomLayout(volume.path() / "Rooms" / "R1");
    make();
    const auto a = add("x/a.txt", std::string(3000, 'a'));
    const auto b = add("x/b.txt", "beta");
    const auto c = add("x/c.txt", vornhale::testing::noise(20000));
    // Switched on only now, so the files and the database are written intact and just the staged
    // archive is damaged.
    volume.alterWritesBelow("Rooms/R1/staging");
    runPack({a, b, c});

    EXPECT_TRUE(packKeys().empty());
    // The archive is checked before the storage is used, so the storage may not even have been
    // made.
    EXPECT_TRUE(!storage || storage->started() == 0);
    EXPECT_TRUE(packBlobs().empty());
    for (auto id : {a, b, c}) {
        EXPECT_EQ(row(id).state, FileState::local);
        EXPECT_EQ(row(id).due, now() + 600);
    }
    EXPECT_TRUE(fs::is_empty(layout.staging()));
    for (const auto& e : events()) EXPECT_NE(e.kind, RoomEvent::Kind::uploaded);

    // The disk that keeps what it is given lets the same files go as one pack.
    volume.alterWritesBelow("");
    runPack({a, b, c});
    ASSERT_EQ(packKeys().size(), 1u);
    EXPECT_EQ(packBlobs().size(), 3u);
    for (auto id : {a, b, c}) EXPECT_EQ(row(id).state, FileState::synced);
    // The volume is local to this test and goes away before the fixture does, so the engine must
    // let go of its files there first.
    engine->stop();
    engine.reset();
}

// The grouping weighed a member by its record; one that grew since is not read whole into a
// pack but sent on its own, as a file of its size is.
TEST_F(PackUpload, AMemberThatGrewPastThePackSizeIsSentAlone) {
    const auto a = add("x/a.txt", "alpha");
    const auto b = add("x/b.txt", "beta");
    const auto grown = add("x/c.bin", "small at first");
    const std::string big = vornhale::testing::noise(600'000, 3);
    // Only the host learns of the new content: the row still has the old size when `runPack` reads
    // it. The time is in nanoseconds, here half an hour back.
    host->write(grown, big, (now() - 1800) * 1'000'000'000);
    runPack({a, b, grown});

    const auto blob = engine->store().blob(sha(big));
    ASSERT_TRUE(blob);
    EXPECT_FALSE(blob->pack);
    EXPECT_EQ(vornhale::testing::readText(object(blob->key)), big);
    EXPECT_EQ(row(grown).state, FileState::synced);
    // The row takes over the size that was really read, in place of the one the grouping had
    // weighed.
    EXPECT_EQ(row(grown).size, 600'000);
    ASSERT_EQ(packBlobs().size(), 2u);
    for (const auto& member : packBlobs()) EXPECT_LT(member.size, 100);
}

TEST_F(PackUpload, ASQLiteMemberIsReclassedAndNotSent) {
    // The length is given because the text holds a zero byte, at which a plain literal would end:
    // 15 characters, the zero and `rest` make 20. The name has no extension, so only the content
    // can tell that this is a database.
    const auto db = add("x/data", std::string("SQLite format 3\0rest", 20));
    const auto a = add("x/a.txt", "alpha");
    const auto b = add("x/b.txt", "beta");
    runPack({db, a, b});
    EXPECT_EQ(row(db).fileClass, FileClass::database);
    EXPECT_EQ(row(db).state, FileState::local);
    EXPECT_EQ(packBlobs().size(), 2u);
}

TEST_F(PackUpload, AFailedStorageIsBlamedOnceForTheWholePack) {
    const auto a = add("x/a.txt", "alpha");
    const auto b = add("x/b.txt", "beta");
    // Asking for the provider first makes the storage, which exists only once the engine needs it;
    // without it there would be nothing to set the failure on.
    ASSERT_NO_THROW(engine->provider("disk"));
    storage->fail(vornhale::testing::FaultyStorage::Operation::upload,
                  ProviderError::unavailable("The share went away."), 1, room.storageRootName());
    runPack({a, b});

    const auto log = events();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, RoomEvent::Kind::failed);
    EXPECT_EQ(log[0].path, "2 small files");
    EXPECT_NE(log[0].detail.find("The share went away."), std::string::npos) << log[0].detail;
    // Two files failed, yet the storage counts one failure, since only one upload was tried.
    EXPECT_EQ(engine->runtimeState().providers.at("disk").failures, 1);
    for (auto id : {a, b}) {
        EXPECT_EQ(row(id).state, FileState::local);
        EXPECT_EQ(row(id).due, now() + 60);
    }
    // After a failure nothing may stay behind: a file still marked as uploading could not be taken
    // again, and the staged archive would only use up space.
    EXPECT_TRUE(engine->hotState().uploading.empty());
    EXPECT_TRUE(fs::is_empty(layout.staging()));
    EXPECT_TRUE(engine->runtimeState().transfers.empty());
}

TEST_F(PackUpload, AMemberRecordThatCannotBeWrittenLeavesNoRowAndTheArchiveToGarbage) {
    const auto a = add("x/a.txt", "alpha");
    const auto b = add("x/b.txt", "beta");
    // The trigger makes each insert into `blobs` fail, which happens only after the archive has
    // reached the storage. The object is then there with no row pointing at it.
    engine->store().db()->run("CREATE TRIGGER refuse BEFORE INSERT ON blobs BEGIN SELECT RAISE(ABORT, 'refused'); END");
    runPack({a, b});

    EXPECT_TRUE(packBlobs().empty());
    ASSERT_EQ(packKeys().size(), 1u);
    const auto log = events();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].kind, RoomEvent::Kind::failed);
    EXPECT_EQ(log[0].path, "2 small files");
    for (auto id : {a, b}) EXPECT_EQ(row(id).due, now() + 60);
    // The storage did its part: it is not held back, and the stray archive is deleted by the sweep.
    EXPECT_EQ(engine->runtimeState().providers.at("disk").failures, 0);
    // The key has to be written down as garbage, since no blob row is left through which the
    // archive could be found again.
    const auto garbage = engine->store().garbage(10);
    ASSERT_EQ(garbage.size(), 1u);
    EXPECT_EQ(garbage[0].key, packKeys()[0]);
    EXPECT_TRUE(engine->reservedKeys().empty());
}

TEST_F(PackUpload, NoStorageThatFitsPutsEveryMemberOffByTenMinutes) {
    engine->stop();
    // 1000 less 995 leaves 5 bytes, too few for the archive. The figures are set while no engine
    // runs, and `make()` builds the next one on them.
    providers[0].probe = ProviderProbe(ProviderQuota(1000, 995, 5), {}, 0, 0, 0, dateNow());
    make();
    const auto a = add("x/a.txt", "alpha");
    const auto b = add("x/b.txt", "beta");
    runPack({a, b});
    for (auto id : {a, b}) EXPECT_EQ(row(id).due, now() + 600);
    // Lack of room is no failure: the files wait ten minutes without an entry in the log.
    EXPECT_TRUE(events().empty());
    EXPECT_TRUE(storedKeys().empty());
    EXPECT_TRUE(fs::is_empty(layout.staging()));
}

namespace {

// A host that asks the engine's upload to stop once it has read a given number of files.
class StopAfterReads : public vornhale::testing::MemoryHost {
public:
    std::stop_source stop;
    int after = 2;

    std::pair<Bytes, HostFile> read(std::uint64_t id) override {
        auto result = MemoryHost::read(id);
        // The count is compared for equality after the read has succeeded, so the stop comes once,
        // with that file's content already in hand. With `after` at 0 it never comes, because the
        // first read already counts as 1.
        if (++reads == after) stop.request_stop();
        return result;
    }
    int reads = 0;
};

// An engine over a host of the test's own kind, `watched`.
template <typename Host> class UploadOver : public UploadFolder {
protected:
    std::shared_ptr<Host> watched = std::make_shared<Host>();
    void SetUp() override {
        UploadFolder::SetUp();
        // Both pointers have to be changed before `make()`, so that the engine and the helpers of
        // the base work on the same host as the test.
        host = watched;
        served = watched;
        make();
    }
};

using StoppedPack = UploadOver<StopAfterReads>;

} // namespace

// A stop while a pack's members are read (an unmount, the application quitting) ends the
// pack there: the files read so far are not sent, and every member waits as it was, for the
// next run to take.
TEST_F(StoppedPack, AStopWhileMembersAreReadSendsNothingAndLeavesEveryMemberAsItWas) {
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(add("notes/" + std::to_string(i) + ".txt", "words " + std::to_string(i)));
    std::vector<FileRecord> before;
    for (auto id : ids) before.push_back(row(id));
    // The token belongs to the host, so the stop arrives between two reads: after 2 of the 40
    // files.
    engine->runUploadJobs({RoomEngine::PackUpload{before}}, watched->stop.get_token());

    EXPECT_EQ(watched->reads, watched->after) << "reading ends at the stop";
    EXPECT_TRUE(storedKeys().empty());
    EXPECT_TRUE(events().empty());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(row(ids[i]).state, FileState::local) << i;
        // A stop is not a failure, so no delay is added: the due time is the one from before the
        // run.
        EXPECT_EQ(row(ids[i]).due, before[i].due) << i;
    }
    EXPECT_TRUE(fs::is_empty(layout.staging()));

    // Nothing was left marked as under way: the next run sends them all in one archive.
    watched->after = 0;
    engine->runUploadJobs({RoomEngine::PackUpload{before}});
    std::size_t packs = 0;
    for (const auto& key : storedKeys()) packs += key.ends_with(".pack.zip");
    EXPECT_EQ(packs, 1u);
    for (auto id : ids) EXPECT_EQ(row(id).state, FileState::synced);
}

// ---- Small files read once, while their batch is weighed

namespace {

// A host that lets the test act right after a file's content was read.
class ReadWatchingHost : public vornhale::testing::MemoryHost {
public:
    std::function<void(std::uint64_t)> afterRead;

    std::pair<Bytes, HostFile> read(std::uint64_t id) override {
        auto out = MemoryHost::read(id);
        // Runs once the content is in `out`, so a change made by the callback does not reach the
        // bytes being returned. An empty callback is skipped, as calling it would throw.
        if (afterRead) afterRead(id);
        return out;
    }
};

class PackedBatch : public UploadOver<ReadWatchingHost> {
protected:
    // Files of one folder that deflate, each its own text.
    std::vector<std::uint64_t> addTexts(int count) {
        std::vector<std::uint64_t> ids;
        for (int i = 0; i < count; ++i) ids.push_back(add("notes/" + std::to_string(i) + ".txt", text(i)));
        return ids;
    }
    // The leading number makes each content, and so each hash, different; equal texts would share
    // one member. The long run of one letter deflates well.
    static std::string text(int i, char fill = 'w') { return std::to_string(i) + std::string(3000, fill); }
};

} // namespace

TEST_F(PackedBatch, EachSmallFileIsReadOnceForItsWeightAndItsPack) {
    const auto ids = addTexts(4);
    engine->uploadDue();

    ASSERT_EQ(storedKeys().size(), 1u) << ::testing::PrintToString(storedKeys());
    EXPECT_TRUE(storedKeys().begin()->ends_with(".pack.zip"));
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(row(ids[i]).state, FileState::synced) << i;
        EXPECT_EQ(row(ids[i]).blob, sha(text(i))) << i;
    }
    // Four files, four reads: the content read for weighing is kept for the pack. A second read
    // would also open a gap in which the file could change between the two.
    EXPECT_EQ(host->calls("read"), 4);
    EXPECT_TRUE(engine->hotState().uploading.empty());
    EXPECT_TRUE(fs::is_empty(layout.staging()));
}

TEST_F(PackedBatch, AChangeReportedAfterAMemberWasReadKeepsItWaiting) {
    const auto ids = addTexts(3);
    const std::uint64_t changing = ids[1];
    const std::int64_t mtime = host->stat(changing)->mtime;
    std::atomic<bool> changed{false};
    // Same size and time: only the report tells the change apart.
    watched->afterRead = [&](std::uint64_t id) {
        // The id is tested first, so the flag is set only by the file in question, and the change
        // is made just once even if that file is read again.
        if (id != changing || changed.exchange(true)) return;
        host->write(changing, text(1, 'x'), mtime);
        engine->noteChange(changing);
    };
    engine->uploadDue();

    ASSERT_TRUE(changed);
    EXPECT_EQ(row(ids[0]).state, FileState::synced);
    EXPECT_EQ(row(ids[2]).state, FileState::synced);
    const auto waiting = row(changing);
    EXPECT_NE(waiting.state, FileState::synced);
    // What was sent stays its stored version; the new content is uploaded later.
    EXPECT_EQ(waiting.blob, sha(text(1)));
    EXPECT_GE(waiting.due, now() + 60);
    EXPECT_TRUE(engine->hotState().uploading.empty());
}

// The due rows are read ahead for several batches; a row put off after that reading, while
// an earlier batch runs, is judged by what it is now and waits.
TEST_F(PackedBatch, ARowPutOffAfterItWasReadAheadWaits) {
    const auto ids = addTexts(600);
    // Its path sorts last: the second batch's.
    const std::uint64_t later = ids[99];
    std::atomic<bool> putOff{false};
    // The first read of another file puts `later` off by an hour. By then its row has been read
    // ahead as due, so only a second look at the row before its own batch can keep it back.
    watched->afterRead = [&](std::uint64_t id) {
        if (id != later && !putOff.exchange(true)) engine->store().setDue(later, now() + 3600);
    };
    engine->uploadDue();

    ASSERT_TRUE(putOff);
    EXPECT_EQ(row(later).state, FileState::local);
    EXPECT_EQ(row(later).due, now() + 3600);
    for (const auto id : ids) {
        if (id == later) continue;
        EXPECT_EQ(row(id).state, FileState::synced) << id;
    }
}

TEST_F(PackedBatch, APackThatDoesNotStartLetsGoOfTheMembersItRead) {
    const auto ids = addTexts(3);
    std::stop_source stopping;
    // The first read, made for weighing, already asks for the stop, so the pack is given up before
    // it starts. Here the members' marks have to be cleared by the road that never reached an
    // upload.
    watched->afterRead = [&](std::uint64_t) { stopping.request_stop(); };
    engine->uploadDue(stopping.get_token());

    EXPECT_TRUE(storedKeys().empty());
    EXPECT_EQ(storage ? storage->started() : 0, 0); // not even made
    EXPECT_TRUE(engine->hotState().uploading.empty());
    for (auto id : ids) {
        EXPECT_EQ(row(id).state, FileState::local);
        EXPECT_EQ(row(id).due, 0); // picked up again by the next run
    }
}

TEST_F(PackedBatch, EveryMemberIsToldOfOnceItsPackIsRecorded) {
    const auto ids = addTexts(3);
    std::vector<std::uint64_t> told;
    std::vector<FileState> seen;
    // The callback must come after the commit: whoever is told may look the file up at once and
    // has to find it synced. A row not found is noted as local, which makes the comparison below
    // fail.
    engine->setUploadDidSettle([&](std::uint64_t id) {
        told.push_back(id);
        // Read through a connection of its own: only what is committed shows.
        RoomStore reader(layout.database(), true);
        const auto found = reader.file(id);
        seen.push_back(found ? found->state : FileState::local);
    });
    engine->uploadDue();

    // The order of the calls is left open, so the list is sorted; an id told twice or not at all
    // still breaks the comparison with `ids`.
    std::sort(told.begin(), told.end());
    EXPECT_EQ(told, ids);
    EXPECT_EQ(seen, std::vector<FileState>(ids.size(), FileState::synced));
}
