/*
 * Runs a RoomEngine on the command files in a room's inbox folder. A RoomCommand is sent as a
 * file, processInbox carries it out and removes the file, and the tests read the effect from the
 * store's records and events, the host and the emptied folder. The cleaned operation often serves
 * as a probe, because a carried out command leaves an event with its path. InboxTest writes its
 * stored files as mere records, while InboxFetchTest needs a storage that holds real content,
 * since fetching has to download it.
 */
#include "core/engine/RoomEngine.hpp"

#include <algorithm>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/Notifications.hpp"
#include "storage/Hashing.hpp"
#include "storage/MemorySecretStore.hpp"
#include "FetchFolder.hpp"
#include "support/ManualClock.hpp"
#include "support/MemoryHost.hpp"
#include "support/TestSupport.hpp"

using namespace vornhale;
using vornhale::testing::localFolderEntry;
using vornhale::testing::ManualClock;
using vornhale::testing::MemoryHost;
using vornhale::testing::readText;
using vornhale::testing::TempDir;
using vornhale::testing::writeText;
using Op = RoomCommand::Operation;

namespace {

// Sorted, because a directory_iterator gives the entries in no defined order.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Holds a room in a temporary folder, with a host and secrets in memory and a clock set by hand. A
// test that needs another policy or a paused network changes room or paused and calls makeEngine
// again, since the engine gets both when it is created. The folder is declared first, so it is
// destroyed last, after the engine that works in it.
class InboxTest : public ::testing::Test {
protected:
    TempDir dir;
    RoomLayout layout{dir / "Rooms" / "R1"};
    RoomConfig room{"R1", "Docs", MountKind::fskit, "/home/u/Docs", {"disk"}};
    std::shared_ptr<MemoryHost> host = std::make_shared<MemoryHost>();
    // No test of this fixture moves the clock, so a due time computed from wallNow can be compared
    // exactly.
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1000.0);
    Notifications notifications{dir / "Notify"};
    bool paused = false;
    std::shared_ptr<RoomEngine> engine;

    void SetUp() override { makeEngine(); }

    void makeEngine() {
        RoomEngine::Options o;
        // Wall time and waiting come from the same manual clock, so the two cannot drift apart.
        o.clock = clock->wallClock();
        o.waitClock = clock;
        engine = RoomEngine::create(layout, room, {localFolderEntry("disk", dir / "storage")}, paused, host,
                                    std::make_shared<MemorySecretStore>(), o);
    }

    // Returns the path of the file written, which lets a test compare its name or tamper with it
    // before the run.
    fs::path send(const RoomCommand& command) { return command.send(layout, "R1", notifications); }

    // A file whose content is stored: present on the host, synced in the record.
    std::uint64_t synced(const std::string& path, std::int64_t size, FileClass kind = FileClass::document) {
        const std::string content(static_cast<std::size_t>(size), 'c');
        // Host and record get the same size and mtime, so the two agree on the file. The path's
        // length is added, as in 9 nanoseconds for "video.mov".
        const std::int64_t mtime = 1'600'000'000'000'000'000 + static_cast<std::int64_t>(path.size());
        const auto id = host->add(path, content, mtime);
        // The content is a run of the same letter, so files of equal size would share a hash.
        // Putting the path in front gives each file a blob of its own.
        const std::string hash = hashing::sha256(path + ":" + content);
        // Only the blob's record is written; nothing is placed in the storage folder. That is
        // enough for freeing, but a fetch would find no content there.
        engine->store().save(BlobRecord{hash, size, "disk", "R1/" + path, std::nullopt, 0, std::nullopt}, 1);
        FileRecord r;
        r.id = id;
        r.path = path;
        r.size = size;
        r.mtime = mtime;
        r.state = FileState::synced;
        r.blob = hash;
        r.used = clock->wallNow(); // just used: the aged freeing would keep it
        r.changed = 1;
        r.fileClass = kind;
        engine->store().save(r);
        return id;
    }

    // value throws when there is no record, so a missing file fails the test instead of yielding
    // some state.
    FileState stateOf(std::uint64_t id) { return engine->store().file(id).value().state; }

    std::vector<RoomEvent> cleanedEvents() {
        std::vector<RoomEvent> found;
        // The limit of 1000 is far above what a test here produces, so no event is cut off.
        auto events = engine->store().events(1000);
        std::reverse(events.begin(), events.end()); // oldest first
        for (auto& e : events)
            if (e.kind == RoomEvent::Kind::cleaned) found.push_back(std::move(e));
        return found;
    }
    std::vector<std::string> cleanedPaths() {
        std::vector<std::string> paths;
        for (const auto& e : cleanedEvents()) paths.push_back(e.path);
        return paths;
    }
};

} // namespace

// ---- Running the inbox.

TEST_F(InboxTest, CommandsRunInTheOrderOfTheirNamesAndTheirFilesGo) {
    const auto a = send(RoomCommand(Op::cleaned, "web/node_modules", "npm", 4096));
    const auto b = send(RoomCommand(Op::cleaned, "app/target"));
    // The run goes by file name, so the order checked below holds only if the earlier command also
    // has the smaller name.
    ASSERT_LT(a.filename(), b.filename());
    // Cut to the whole second, since the event's time may carry no fraction: a command run at 20.4
    // and recorded as 20 would lie before an uncut 20.3.
    const Date before = iso8601::wholeSeconds(dateNow());
    engine->processInbox();
    const Date after = dateNow();

    const auto events = cleanedEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].path, "web/node_modules");
    EXPECT_EQ(events[0].detail, "npm");
    EXPECT_EQ(events[0].bytes, 4096);
    EXPECT_GE(events[0].time, before);
    EXPECT_LE(events[0].time, after);
    // Without detail and bytes: the empty text and 0.
    EXPECT_EQ(events[1].path, "app/target");
    EXPECT_EQ(events[1].detail, "");
    EXPECT_EQ(events[1].bytes, 0);
    EXPECT_TRUE(fs::is_empty(layout.inbox()));
}

TEST_F(InboxTest, CommandsOfOneMillisecondRunInTheOrderOfTheirUuids) {
    fs::create_directories(layout.inbox());
    // Both names share the milliseconds, so the UUID decides: 0A sorts before F0, although the F0
    // file is written first.
    const std::string stem = "1700000000000-";
    writeText(layout.inbox() / (stem + "F0000000-0000-4000-8000-000000000000.json"),
              RoomCommand(Op::cleaned, "second").encoded());
    writeText(layout.inbox() / (stem + "0A000000-0000-4000-8000-000000000000.json"),
              RoomCommand(Op::cleaned, "first").encoded());
    engine->processInbox();
    EXPECT_EQ(cleanedPaths(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(InboxTest, AnyNameIsReadHiddenOrWithoutTheEnding) {
    fs::create_directories(layout.inbox());
    // The dot sorts before the letter n, so the hidden file runs first.
    writeText(layout.inbox() / ".hidden", RoomCommand(Op::cleaned, "one").encoded());
    writeText(layout.inbox() / "no-ending", RoomCommand(Op::cleaned, "two").encoded());
    engine->processInbox();
    EXPECT_EQ(cleanedPaths(), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(fs::is_empty(layout.inbox()));
}

TEST_F(InboxTest, SkippedOperationsWaitUntouchedWhileTheOthersRun) {
    send(RoomCommand(Op::cleaned, "before"));
    const auto waiting = send(RoomCommand(Op::reconcile, ""));
    send(RoomCommand(Op::cleaned, "after"));
    const auto before = fs::last_write_time(waiting);
    const std::string content = readText(waiting);

    // The operations passed here are left out of this run; their files must stay as they are for a
    // later one.
    engine->processInbox({Op::reconcile});
    EXPECT_EQ(cleanedPaths(), (std::vector<std::string>{"before", "after"}));
    EXPECT_EQ(namesIn(layout.inbox()), std::vector<std::string>{waiting.filename().string()});
    EXPECT_EQ(readText(waiting), content);
    // An unchanged time shows that the file was not rewritten, which equal content alone would not
    // prove.
    EXPECT_EQ(fs::last_write_time(waiting), before);

    // Without a set nothing is left out, so the waiting reconcile runs now and its file goes.
    engine->processInbox();
    EXPECT_TRUE(fs::is_empty(layout.inbox()));
}

TEST_F(InboxTest, WithoutAnInboxARunDoesNothing) {
    ASSERT_FALSE(fs::exists(layout.inbox()));
    engine->processInbox();
    EXPECT_TRUE(cleanedEvents().empty());
    EXPECT_FALSE(fs::exists(layout.inbox()));
}

TEST_F(InboxTest, ARunRefreshesTheStatusAfterEachCommand) {
    engine->writeStatus(); // caches the sums
    const auto before = engine->runtimeState().statusGeneration;
    send(RoomCommand(Op::cleaned, "x"));
    engine->processInbox();
    // Only growth is asked for, because the number of status writes during a run is not part of
    // the rule.
    EXPECT_GT(engine->runtimeState().statusGeneration, before);
}

TEST_F(InboxTest, ARunningEngineCarriesOutWhatIsSentToIt) {
    // As the serving process does: the folder's notification asks the engine for a pass.
    auto observer =
        notifications.observe({RoomCommand::notificationName("R1")}, [e = engine](const std::string&) { e->nudge(); });
    engine->start();
    send(RoomCommand(Op::cleaned, "sent while running", "npm", 12));
    // The event and the removal of the file are separate steps on the engine's side, so each one
    // is awaited.
    EXPECT_TRUE(vornhale::testing::eventually([&] { return cleanedPaths().size() == 1; }));
    EXPECT_TRUE(vornhale::testing::eventually([&] { return fs::is_empty(layout.inbox()); }));
    // The observer's callback holds its own reference to the engine, so it is let go before the
    // engine stops.
    observer.reset();
    engine->stop();
    EXPECT_EQ(cleanedPaths(), std::vector<std::string>{"sent while running"});
}

// ---- Entries that are no command: each goes, and nothing else is touched.

TEST_F(InboxTest, EntriesThatCannotBeReadAsCommandsAreRemovedWithoutEffect) {
    fs::create_directories(layout.inbox());
    // A valid command padded with spaces to one byte over largestFile, so nothing but its size
    // rules it out. The entry at the limit is padded the same way, one byte shorter.
    const std::string big = RoomCommand(Op::cleaned, "too big").encoded();
    const std::vector<std::pair<std::string, std::string>> entries = {
        {"1-garbage.json", "not a command"},
        {"2-unknown.json", R"({"operation":"erase","path":""})"},
        {"3-no-path.json", R"({"operation":"cleaned"})"},
        {"4-outside.json", R"({"operation":"cleaned","path":"../../etc"})"},
        {"5-absolute.json", R"({"operation":"cleaned","path":"/etc/passwd"})"},
        {"6-oversize.json", big + std::string(RoomCommand::largestFile + 1 - big.size(), ' ')},
        {"7-empty.json", ""},
    };
    for (const auto& [name, content] : entries) writeText(layout.inbox() / name, content);
    // At the limit a command is still read.
    writeText(layout.inbox() / "8-at-limit.json",
              RoomCommand(Op::cleaned, "fits").encoded() +
                  std::string(RoomCommand::largestFile - RoomCommand(Op::cleaned, "fits").encoded().size(), ' '));

    // The leading digits set the order, so the valid entry comes last and its event also proves
    // that no bad entry ended the run early.
    engine->processInbox();
    EXPECT_EQ(cleanedPaths(), std::vector<std::string>{"fits"});
    EXPECT_TRUE(fs::is_empty(layout.inbox()));
}

TEST_F(InboxTest, LinksAreRemovedAndNeverFollowed) {
    fs::create_directories(layout.inbox());
    // The link's target is a valid command, so following the link would leave a cleaned event and
    // be noticed.
    const fs::path outside = dir / "outside.json";
    writeText(outside, RoomCommand(Op::cleaned, "through a link").encoded());
    const fs::path outsideFolder = dir / "outside-folder";
    writeText(outsideFolder / "keep.txt", "mine");
    fs::create_symlink(outside, layout.inbox() / "a-link.json");
    fs::create_symlink(outsideFolder, layout.inbox() / "b-folder-link");
    // A link to nothing is still an entry of the folder, although fs::exists would report it as
    // missing.
    fs::create_symlink(dir / "nowhere", layout.inbox() / "c-dangling");

    engine->processInbox();
    EXPECT_TRUE(cleanedEvents().empty());
    EXPECT_TRUE(fs::is_empty(layout.inbox()));
    EXPECT_EQ(readText(outside), RoomCommand(Op::cleaned, "through a link").encoded());
    EXPECT_EQ(readText(outsideFolder / "keep.txt"), "mine");
}

TEST_F(InboxTest, AFifoNeitherBlocksTheRunNorStays) {
    fs::create_directories(layout.inbox());
    // The name starts with 0 and so sorts before the sent command, whose name starts with its time
    // in milliseconds. The run therefore has to get past the FIFO first.
    ASSERT_EQ(::mkfifo((layout.inbox() / "0-fifo").c_str(), 0600), 0);
    send(RoomCommand(Op::cleaned, "after the fifo"));
    engine->processInbox(); // would hang here if the FIFO were opened waiting for a writer
    EXPECT_EQ(cleanedPaths(), std::vector<std::string>{"after the fifo"});
    EXPECT_TRUE(fs::is_empty(layout.inbox()));
}

TEST_F(InboxTest, AFolderInTheInboxGoesWithWhatItHoldsButNotWhatItsLinksPointAt) {
    const fs::path outside = dir / "precious.txt";
    writeText(outside, "keep");
    // writeText creates the missing folders, the inbox included. The inner file is a valid
    // command, yet it must not run, because only direct entries of the inbox are read.
    writeText(layout.inbox() / "folder" / "inner.json", RoomCommand(Op::cleaned, "inner").encoded());
    fs::create_symlink(outside, layout.inbox() / "folder" / "link");
    // This link leads back to the test's whole folder, so a removal that followed it would delete
    // the room itself. The check for the database below would show that.
    fs::create_symlink(dir.path(), layout.inbox() / "folder" / "up");

    engine->processInbox();
    EXPECT_TRUE(cleanedEvents().empty());
    EXPECT_TRUE(fs::is_empty(layout.inbox()));
    EXPECT_EQ(readText(outside), "keep");
    EXPECT_TRUE(fs::exists(layout.database()));
}

TEST_F(InboxTest, AFileOfAnotherUserIsNotCarriedOut) {
    VORNHALE_REQUIRE_PEER(::geteuid() == 0, "root, to give a file to another user");
    // getpwnam returns null for an unknown user, and the result is dereferenced below, so it has
    // to be checked first.
    const passwd* nobody = ::getpwnam("nobody");
    VORNHALE_REQUIRE_PEER(nobody != nullptr, "a user named nobody");
    // The command itself is valid and only the file's owner differs. The file is removed all the
    // same, just not carried out.
    const auto foreign = send(RoomCommand(Op::cleaned, "planted"));
    ASSERT_EQ(::chown(foreign.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    send(RoomCommand(Op::cleaned, "own"));

    engine->processInbox();
    EXPECT_EQ(cleanedPaths(), std::vector<std::string>{"own"});
    EXPECT_TRUE(fs::is_empty(layout.inbox()));
}

TEST_F(InboxTest, AnOpenInboxIsClosedAndALinkedInboxIsNotRead) {
    // Sending creates the inbox, so there is a folder whose mode can be changed.
    send(RoomCommand(Op::cleaned, "x"));
    ::chmod(layout.inbox().c_str(), 0777);
    engine->processInbox();
    struct stat st {};
    ASSERT_EQ(::stat(layout.inbox().c_str(), &st), 0);
    // st_mode also holds the file type, so the mask keeps only the permission bits. The engine
    // took the rights of group and others away and still ran the command.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // An inbox replaced by a link to elsewhere is not read, and what lies there stays.
    const fs::path elsewhere = dir / "elsewhere";
    writeText(elsewhere / "1.json", RoomCommand(Op::cleaned, "elsewhere").encoded());
    // The real folder has to go first, because a link cannot be created under a name that exists.
    fs::remove_all(layout.inbox());
    fs::create_symlink(elsewhere, layout.inbox());
    EXPECT_FALSE(engine->hasWork(0)); // nor counted as work waiting
    engine->processInbox();
    // The one event is from the first run; a second would mean that the link was followed.
    EXPECT_EQ(cleanedPaths(), std::vector<std::string>{"x"});
    EXPECT_TRUE(fs::exists(elsewhere / "1.json"));
}

// ---- free

TEST_F(InboxTest, FreeingEverythingTakesLargeAndBuildFilesAndWithAllTheSmallOnesToo) {
    room.policy.frees = false; // an explicit request frees what the rules and kinds allow
    makeEngine();
    // 524,288 bytes, or 512 KiB, already count as large, while the 1000 bytes of the text file do
    // not. The object file has only 2000 bytes and goes because of its class.
    const auto large = synced("video.mov", 524288);
    const auto small = synced("notes.txt", 1000);
    const auto build = synced("app/main.o", 2000, FileClass::build);
    const auto empty = synced("empty.txt", 0);

    send(RoomCommand(Op::free, ""));
    engine->processInbox();
    EXPECT_EQ(stateOf(large), FileState::evicted);
    EXPECT_TRUE(host->isFreed(large));
    EXPECT_EQ(stateOf(build), FileState::evicted);
    EXPECT_EQ(stateOf(small), FileState::synced);
    EXPECT_TRUE(engine->hasFreedFiles());

    // The detail "all" drops the size limit, so the small text file left by the first command goes
    // now.
    send(RoomCommand(Op::free, "", "all"));
    engine->processInbox();
    EXPECT_EQ(stateOf(small), FileState::evicted);
    EXPECT_TRUE(host->isFreed(small));
    EXPECT_EQ(stateOf(empty), FileState::synced); // nothing to free in an empty file
}

TEST_F(InboxTest, FreeingAFolderTakesWhatLiesInsideItOnly) {
    const auto inside = synced("Photos/a.jpg", 600'000);
    const auto deeper = synced("Photos/2019/b.jpg", 600'000);
    const auto same = synced("Photos", 600'000); // a file at exactly the path
    // The name begins with the same letters, but the path ends before the 2, so a plain prefix
    // match would wrongly take it.
    const auto lookalike = synced("Photos2/c.jpg", 600'000);
    const auto other = synced("Music/d.mp3", 600'000);

    // The result is the number of bytes freed: three files of 600,000 each.
    EXPECT_EQ(engine->freeNow("Photos", false), 1'800'000);
    EXPECT_EQ(stateOf(inside), FileState::evicted);
    EXPECT_EQ(stateOf(deeper), FileState::evicted);
    EXPECT_EQ(stateOf(same), FileState::evicted);
    EXPECT_EQ(stateOf(lookalike), FileState::synced);
    EXPECT_EQ(stateOf(other), FileState::synced);
}

TEST_F(InboxTest, FreeingKeepsWhatTheFoldersRulesKeep) {
    room.policy.rules = {FolderRule{"keep/**", true, false}};
    makeEngine();
    // Both files have the same size and class, so only the rule's pattern can make the difference,
    // even against "all".
    const auto kept = synced("keep/big.bin", 600'000);
    const auto freed = synced("other/big.bin", 600'000);
    send(RoomCommand(Op::free, "", "all"));
    engine->processInbox();
    EXPECT_EQ(stateOf(kept), FileState::synced);
    EXPECT_EQ(stateOf(freed), FileState::evicted);
}

TEST_F(InboxTest, NothingIsFreedWhileTheNetworkIsPaused) {
    paused = true;
    makeEngine();
    // Large enough for a plain free to take it, so only the pause can be what keeps it.
    const auto large = synced("video.mov", 600'000);
    send(RoomCommand(Op::free, ""));
    engine->processInbox();
    EXPECT_EQ(stateOf(large), FileState::synced);
    EXPECT_TRUE(fs::is_empty(layout.inbox())); // the command was carried out: there was nothing to do
}

// ---- uploadNow and reconcile

TEST_F(InboxTest, UploadNowMakesDueAtOnceWhatWaitsOnlyForItsSpacing) {
    const std::int64_t now = clock->wallNow();
    FileRecord spaced;
    spaced.id = 7;
    spaced.path = "report.txt";
    spaced.size = 100;
    spaced.state = FileState::local;
    spaced.changed = now - 600;
    spaced.uploaded = now - 100;
    // A due time of exactly uploaded + minimumSpacing tells that the spacing is all the file waits
    // for.
    spaced.due = now - 100 + PolicyEvaluator::minimumSpacing; // waits only for the spacing
    FileRecord quiet = spaced;
    quiet.id = 8;
    quiet.path = "other.txt";
    quiet.due = now + 30; // waits for something else
    engine->store().save(spaced);
    engine->store().save(quiet);
    // Sets the column directly, so both rows hold this upload time in the database whatever save
    // does with the field.
    engine->store().db()->run("UPDATE files SET uploaded = ? WHERE id IN (7, 8)", now - 100);

    send(RoomCommand(Op::uploadNow, ""));
    engine->processInbox();
    // -1 lies before any present time, so the upload is due at once. The other file's due time
    // does not match its spacing and is left alone.
    EXPECT_EQ(engine->store().file(7)->due, -1);
    EXPECT_EQ(engine->store().file(8)->due, now + 30);
    EXPECT_TRUE(fs::is_empty(layout.inbox()));
}

TEST_F(InboxTest, ReconcileRecordsWhatTheHostHasAtOnce) {
    const auto id = host->add("found.txt", "found", 1'600'000'000'000'000'000);
    // Adding the file to the host alone records nothing; the reconcile has to find it.
    ASSERT_FALSE(engine->store().file(id));
    send(RoomCommand(Op::reconcile, ""));
    engine->processInbox();
    const auto row = engine->store().file(id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->path, "found.txt");
    EXPECT_EQ(row->size, 5);
}

// ---- Questions about work ahead.

TEST_F(InboxTest, AWaitingCommandIsWorkAlsoWhileTheNetworkIsPaused) {
    paused = true;
    makeEngine();
    // Asked before sending, so that the true answers below can only come from the command file.
    EXPECT_FALSE(engine->hasWork(600));
    send(RoomCommand(Op::uploadNow, ""));
    EXPECT_TRUE(engine->hasWork(600));
    EXPECT_TRUE(engine->hasWork(0));
}

TEST_F(InboxTest, WorkIsNearWhenAnUploadFallsDueWithinTheSpan) {
    const std::int64_t now = clock->wallNow();
    FileRecord r;
    r.id = 5;
    r.path = "draft.txt";
    r.size = 10;
    r.state = FileState::local;
    r.changed = now;
    r.due = now + 500;
    engine->store().save(r);

    EXPECT_EQ(engine->nextWork(), now + 500);
    // The end of the span counts: 500 reaches the due time and 499 does not. The extreme values
    // show that the sum is guarded, since now + INT64_MAX would overflow for any now above zero.
    const std::vector<std::pair<std::int64_t, bool>> spans = {{600, true}, {500, true},       {499, false},
                                                              {0, false},  {INT64_MAX, true}, {INT64_MIN, false}};
    for (const auto& [span, expected] : spans) EXPECT_EQ(engine->hasWork(span), expected) << span;

    // Pauses the existing engine in place. The record keeps its due time, but it no longer counts
    // as work.
    engine->apply(room, {localFolderEntry("disk", dir / "storage")}, true);
    EXPECT_FALSE(engine->nextWork()); // paused: none, even with a due upload
    EXPECT_FALSE(engine->hasWork(600));
}

TEST_F(InboxTest, AnUploadNeverDueIsNoWork) {
    FileRecord r;
    r.id = 6;
    r.path = "cache.bin";
    r.state = FileState::local;
    r.due = neverDue;
    engine->store().save(r);
    EXPECT_FALSE(engine->nextWork());
    // Even the longest span does not reach neverDue, so it must be told apart from a real due time
    // and not just compared as a large one.
    EXPECT_FALSE(engine->hasWork(INT64_MAX));
}

TEST_F(InboxTest, ReportedChangesAreWorkNow) {
    const auto id = host->add("a.txt", "x", 1);
    // The host already has the file, but the engine learns of it only through noteChange.
    EXPECT_FALSE(engine->hasWork(0));
    engine->noteChange(id);
    EXPECT_TRUE(engine->hasWork(0));
    // Turns the reported change into a record. From here on the work is the upload's due time and
    // no longer the report.
    engine->recordChanges();
    EXPECT_TRUE(engine->nextWork().has_value()); // the new file waits for its upload
}

// ---- fetch, over a real local-folder storage.

namespace {

using vornhale::testing::FaultyStorage;
using vornhale::testing::FetchFolder;

// Wraps a FetchFolder, which brings engine, host and storage. The tests first store their files
// and set the options, then call make, and only after that send commands. The stored files start
// out evicted, so there is something to fetch.
class InboxFetchTest : public ::testing::Test {
protected:
    FetchFolder folder;
    Notifications notifications{folder.dir / "Notify"};

    void send(const RoomCommand& command) { command.send(folder.layout, "R1", notifications); }
    // Both sides have to agree: the record says synced and the host no longer holds the file as
    // freed.
    bool back(std::uint64_t id) { return folder.state(id) == FileState::synced && !folder.host->isFreed(id); }
};

} // namespace

TEST_F(InboxFetchTest, FetchingAPathBringsBackTheFreedFilesInsideIt) {
    const auto inside = folder.storedFile("Photos/a.jpg", vornhale::testing::patterned(70'000, 1));
    const auto deeper = folder.storedFile("Photos/2019/b.jpg", vornhale::testing::patterned(5'000, 2));
    const auto lookalike = folder.storedFile("Photos2/c.jpg", vornhale::testing::patterned(6'000, 3));
    folder.make();

    send(RoomCommand(Op::fetch, "Photos"));
    folder.engine->processInbox();
    EXPECT_TRUE(back(inside));
    EXPECT_TRUE(back(deeper));
    EXPECT_EQ(folder.host->content(inside), vornhale::testing::patterned(70'000, 1));
    EXPECT_EQ(folder.state(lookalike), FileState::evicted);
    // Photos2/c.jpg is still freed, so the answer stays true until the fetch of the empty path,
    // which means the whole folder.
    EXPECT_TRUE(folder.engine->hasFreedFiles());

    send(RoomCommand(Op::fetch, ""));
    folder.engine->processInbox();
    EXPECT_TRUE(back(lookalike));
    EXPECT_FALSE(folder.engine->hasFreedFiles());
}

TEST_F(InboxFetchTest, AFetchTiedToGivingTheFolderBackRunsOnlyWhileItIsGivenBack) {
    const auto first = folder.storedFile("a.txt", "first");
    const auto second = folder.storedFile("b.txt", "second");
    const auto third = folder.storedFile("c.txt", "third");
    folder.options.downloadConcurrency = 2; // two files fetched at once
    folder.make();

    // Not being given back: nothing is fetched.
    send(RoomCommand(Op::fetch, "", "leaving"));
    folder.engine->processInbox();
    EXPECT_EQ(folder.state(first), FileState::evicted);
    EXPECT_EQ(folder.state(second), FileState::evicted);
    EXPECT_EQ(folder.state(third), FileState::evicted);

    // Called off while the first two files come back: they end, the rest stays freed.
    folder.room.leaving = Leaving(dateNow(), 0);
    folder.engine->apply(folder.room, {folder.entry()}, false);
    folder.storage->hold();
    send(RoomCommand(Op::fetch, "", "leaving"));
    // The run blocks while the storage holds its downloads, so it needs a thread of its own.
    std::thread run([&] { folder.engine->processInbox(); });
    // With two downloads at once, both waiting means that a.txt and b.txt are under way and c.txt
    // has not begun.
    ASSERT_TRUE(folder.storage->awaitWaiting(2));
    folder.room.leaving.reset();
    folder.engine->apply(folder.room, {folder.entry()}, false);
    // Released only after apply. The other way round, c.txt could start while the engine still
    // takes the folder as being given back.
    folder.storage->release();
    run.join();
    EXPECT_EQ(folder.state(first), FileState::synced);
    EXPECT_EQ(folder.state(second), FileState::synced);
    EXPECT_EQ(folder.state(third), FileState::evicted);
    // A fetch called off halfway still counts as carried out, so its file does not stay for
    // another run.
    EXPECT_TRUE(fs::is_empty(folder.layout.inbox()));
}

// A folder's files come back several at once and end together, after one wait for the disk.
// A file checked while another still comes back stays freed until then, read as it is without
// another download, and not holding its restore lock; one replaced meanwhile is not ended.
TEST_F(InboxFetchTest, AFolderFetchEndsItsFilesTogetherAndLeavesOneReplacedMeanwhile) {
    const auto first = folder.storedFile("a.txt", vornhale::testing::patterned(5'000, 1));
    const auto replaced = folder.storedFile("b.txt", vornhale::testing::patterned(6'000, 2));
    const auto late = folder.storedFile("z/late.txt", vornhale::testing::patterned(7'000, 3));
    folder.make();
    const auto hold = std::make_shared<FaultyStorage::Hold>();
    // Only a download under R1/z/ is held, so the other two files come back while the late one
    // keeps the fetch open.
    folder.storage->cue(FaultyStorage::Operation::download, FaultyStorage::Pause{hold}, 1, "R1/z/");
    send(RoomCommand(Op::fetch, ""));
    std::thread run([&] { folder.engine->processInbox(); });
    // Cleans up when a failed ASSERT returns early: destroying a joinable std::thread ends the
    // process, and joining before the release would wait forever. It is declared after run and so
    // is destroyed first. On the normal path the thread is already joined and the join is skipped.
    struct Joined {
        std::thread& run;
        std::shared_ptr<FaultyStorage::Hold> hold;
        ~Joined() {
            hold->release();
            if (run.joinable()) run.join();
        }
    } joined{run, hold};
    ASSERT_TRUE(hold->awaitArrival());
    const auto checked = [&](std::uint64_t id) {
        // Kept in a local, because the iterator found below points into it. An entry that is
        // checked but still in freed has its content back and waits for the common end.
        const auto hot = folder.engine->hotState();
        const auto entry = hot.freed.find(id);
        return entry != hot.freed.end() && entry->second.checked;
    };
    // Both files must have reached this state, or the read below could need a download and the
    // discard would hit a file still coming back.
    ASSERT_TRUE(vornhale::testing::eventually([&] { return checked(first) && checked(replaced); }));

    // Its chunks are all back: a read is served without another download.
    EXPECT_TRUE(folder.engine->isFreed(first));
    // Comparing the count before and after the read leaves the held download out of the matter.
    const auto asked = folder.storage->requests().size();
    folder.engine->beginRead(first, 0, 5'000);
    folder.engine->endAccess(first, false);
    EXPECT_EQ(folder.storage->requests().size(), asked);
    // The user replaces the second file's content: the discard takes its restore lock at once.
    folder.engine->beginWrite(replaced, false);
    folder.engine->discardContent(replaced);
    folder.engine->endAccess(replaced, true);
    // Nothing has been ended yet, because the held file belongs to the same fetch.
    EXPECT_TRUE(folder.host->batches().empty());

    hold->release();
    run.join();
    EXPECT_TRUE(back(first));
    EXPECT_TRUE(back(late));
    // Compared inside EXPECT_TRUE, so a mismatch does not print the 7,000 bytes.
    EXPECT_TRUE(folder.host->content(late) == vornhale::testing::patterned(7'000, 3));
    EXPECT_NE(folder.state(replaced), FileState::synced);
    // One batch of two: a.txt and z/late.txt end together, and the replaced b.txt is not among
    // them.
    EXPECT_EQ(folder.host->batches(), std::vector<std::size_t>{2});
    std::vector<std::string> fetched;
    for (const auto& event : folder.events(RoomEvent::Kind::fetched)) fetched.push_back(event.path);
    // Sorted, so the check does not depend on the order in which the events come.
    std::sort(fetched.begin(), fetched.end());
    EXPECT_EQ(fetched, (std::vector<std::string>{"a.txt", "z/late.txt"}));
}

TEST_F(InboxFetchTest, NothingIsFetchedWhileTheNetworkIsPaused) {
    const auto id = folder.storedFile("a.txt", "content");
    // Passing true makes the engine start with the network paused.
    folder.make(true);
    send(RoomCommand(Op::fetch, ""));
    folder.engine->processInbox();
    EXPECT_EQ(folder.state(id), FileState::evicted);
    // Not a single request reached the storage, so the pause is checked before anything is asked
    // of it.
    EXPECT_TRUE(folder.storage->requests().empty());
}
